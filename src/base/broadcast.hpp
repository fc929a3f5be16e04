// Where a discovery probe goes on the local network. Linux refuses 255.255.255.255 without a default
// route, so a direct cable, a link-local network or a LAN without a router is reached only through
// each interface's own broadcast address. Any thread; blocking system calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/udp.hpp"

namespace quillotone {

// The broadcast address of every IPv4 interface that is up and not a loopback, in the order the
// system lists them, without repeats, then 255.255.255.255; each with `port`.
std::vector<Endpoint> broadcast_targets(std::uint16_t port);

// Sends `datagram` to each target. Succeeds when one send did; otherwise the last send's error.
Status send_to_any(UdpSocket& socket, std::span<const std::uint8_t> datagram, const std::vector<Endpoint>& targets);

}  // namespace quillotone
