#include "net/key_discovery.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "base/udp.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

Result<std::vector<std::string>> discover() {
    auto socket = UdpSocket::bind(Endpoint{IpAddress::v4(0, 0, 0, 0), 0});
    if (!socket) return socket.error();
    if (auto s = socket->set_broadcast(true); !s) return s.error();
    auto probe = std::span(reinterpret_cast<const std::uint8_t*>(pairing_probe.data()), pairing_probe.size());
    if (auto s = send_to_any(*socket, probe, broadcast_targets(receiver_port)); !s) return s.error();
    if (auto s = socket->set_timeout(Millis(120)); !s) return s.error();

    std::vector<std::string> found;
    const Instant start = now();
    std::array<std::uint8_t, 64> buffer;
    while (now() - start < Millis(900)) {
        auto r = socket->receive(buffer);
        if (r.outcome != UdpSocket::Outcome::datagram) continue;
        if (r.size != pairing_answer.size() || std::memcmp(buffer.data(), pairing_answer.data(), r.size) != 0) continue;
        std::string address = r.from.ip.to_string();
        if (found.size() < max_receivers && std::find(found.begin(), found.end(), address) == found.end())
            found.push_back(std::move(address));
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace quillotone::net
