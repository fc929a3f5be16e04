#include "base/broadcast.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace quillotone {

std::vector<Endpoint> broadcast_targets(std::uint16_t port) {
    std::vector<Endpoint> targets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, ::freeifaddrs);
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_BROADCAST)) continue;
            // An address given without a broadcast address has none: the system would send to its
            // subnet's last address as to one host, so there is nothing to probe there.
            if (!i->ifa_broadaddr || i->ifa_broadaddr->sa_family != AF_INET) continue;
            sockaddr_in broadcast;
            std::memcpy(&broadcast, i->ifa_broadaddr, sizeof broadcast);
            if (broadcast.sin_addr.s_addr == 0) continue;
            sockaddr_storage sa{};
            std::memcpy(&sa, &broadcast, sizeof broadcast);
            auto endpoint = Endpoint::from_sockaddr(sa);
            if (!endpoint) continue;
            endpoint->port = port;
            if (std::find(targets.begin(), targets.end(), *endpoint) == targets.end()) targets.push_back(*endpoint);
        }
    }
    const Endpoint everyone{IpAddress::v4(255, 255, 255, 255), port};
    if (std::find(targets.begin(), targets.end(), everyone) == targets.end()) targets.push_back(everyone);
    return targets;
}

Status send_to_any(UdpSocket& socket, std::span<const std::uint8_t> datagram, const std::vector<Endpoint>& targets) {
    std::optional<Error> last;
    bool sent = false;
    for (const Endpoint& t : targets) {
        auto s = socket.send_to(datagram, t);
        if (s) sent = true;
        else last = s.error();
    }
    if (sent || !last) return {};
    return *last;
}

}  // namespace quillotone
