#include "net/nearby/nearby_discovery.hpp"

#include <array>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "base/udp.hpp"
#include "net/wire.hpp"

namespace quillotone::net::nearby {

bool local(const IpAddress& ip) {
    return !ip.v6 && local(Ipv4{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
}

Result<std::vector<Device>> discover(const std::optional<IpAddress>& hint) {
    std::vector<Endpoint> targets = broadcast_targets(receiver_port);
    if (hint && local(*hint)) targets.push_back({*hint, receiver_port});

    auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    if (!socket) return socket.error();
    if (auto s = socket->set_broadcast(true); !s) return s.error();
    if (auto s = socket->set_timeout(Millis(100)); !s) return s.error();

    auto probe = std::span(reinterpret_cast<const std::uint8_t*>(nearby_probe.data()), nearby_probe.size());
    std::vector<Device> devices;
    std::array<std::uint8_t, 512> buffer;
    for (int pass = 0; pass < 2; ++pass) {
        if (auto sent = send_to_any(*socket, probe, targets); !sent)
            return Error("Cannot reach the local network", sent.error());
        const Instant start = now();
        while (now() - start < Millis(400)) {
            auto r = socket->receive(buffer);
            if (r.outcome == UdpSocket::Outcome::timeout) continue;
            if (r.outcome == UdpSocket::Outcome::error) return Error::from_errno(r.err);
            sockaddr_storage source;
            r.from.to_sockaddr(source);
            if (auto device = accept_answer(std::span(buffer).first(r.size), source))
                add_device(devices, std::move(*device));
        }
    }
    sort_devices(devices);
    return devices;
}

}  // namespace quillotone::net::nearby
