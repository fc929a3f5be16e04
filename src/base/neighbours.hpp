// Whether the system already knows the link-layer address of a host on one of its networks (its ARP
// entry is complete). An answer to a source address that no host holds waits in the kernel's queue
// for that neighbour, charged to the sending socket, until resolution fails seconds later: a flood
// from made-up addresses on the local network can fill the socket's send buffer that way, and then
// the answers to real senders find no room. A real sender has resolved us before it sent (and so the
// system learnt its address), so this tells the two apart. IPv4 only. One thread; a system call per
// question (about a microsecond); allocates nothing.
#pragma once

#include <array>

#include "base/ip.hpp"

namespace quillotone {

class Neighbours {
public:
    // `fd`: any IPv4 socket, for the queries.
    explicit Neighbours(int fd) : fd_(fd) {}
    // True when `ip`'s entry on interface `interface` (an index) is complete. An IPv6 address, an
    // unknown interface or a failed query are false.
    bool known(const IpAddress& ip, int interface);

private:
    int fd_;
    int cached_interface_ = 0;
    std::array<char, 16> cached_name_{};  // IFNAMSIZ
};

}  // namespace quillotone
