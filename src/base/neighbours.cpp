#include "base/neighbours.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cstring>

namespace quillotone {

bool Neighbours::known(const IpAddress& ip, int interface) {
    if (ip.v6 || interface <= 0) return false;
    if (interface != cached_interface_) {
        char name[IF_NAMESIZE];
        if (!::if_indextoname(static_cast<unsigned>(interface), name)) return false;
        std::memcpy(cached_name_.data(), name, sizeof name);
        cached_interface_ = interface;
    }
    arpreq request{};
    auto* address = reinterpret_cast<sockaddr_in*>(&request.arp_pa);
    address->sin_family = AF_INET;
    std::memcpy(&address->sin_addr.s_addr, ip.bytes.data(), 4);
    static_assert(sizeof request.arp_dev >= IF_NAMESIZE);
    std::memcpy(request.arp_dev, cached_name_.data(), IF_NAMESIZE);
    if (::ioctl(fd_, SIOCGARP, &request) != 0) return false;
    return (request.arp_flags & ATF_COM) != 0;
}

}  // namespace quillotone
