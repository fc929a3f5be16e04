// Nearby discovery's pure rules: reading an announcement, which sources count as local, and the
// list of computers found. Any thread; `local` and `parse_announcement`'s checks allocate nothing
// (the receive loop calls `local` for every probe and hello).
#pragma once

#include "base/ip.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/wire.hpp"

namespace quillotone::net::nearby {

using Ipv4 = std::array<std::uint8_t, 4>;  // in network order, so arrays compare numerically

struct Device {
    std::string name;      // trimmed, 1 to 60 characters, no control characters
    PublicKey public_key;  // identifies the computer: the same key is the same computer
    Ipv4 address;          // where the announcement came from; always local

    IpAddress ip() const { return IpAddress::v4(address[0], address[1], address[2], address[3]); }
    bool operator==(const Device&) const = default;
};

// 10/8, 172.16/12, 192.168/16, 127/8 and 169.254/16.
bool local(const Ipv4& address);
// The same for a socket address; IPv6 (IPv4-mapped included) is never local.
bool local(const sockaddr_storage& address);

struct Announcement {
    std::string name;
    PublicKey public_key;
};

// An announcement: at least 45 bytes, "Quillotone/2!", the key, then a name that is valid UTF-8
// and, once surrounding white space is removed, 1 to 60 characters without control characters.
std::optional<Announcement> parse_announcement(std::span<const std::uint8_t> datagram);

// A discovery answer as a Device: the announcement must be valid and come from port 48100 of a
// local IPv4 address.
std::optional<Device> accept_answer(std::span<const std::uint8_t> datagram, const sockaddr_storage& source);

// The most computers one discovery lists: far more than a home or office has receiving at once, and
// a bound on what a host that answers with ever new keys can make of the list and the window.
inline constexpr std::size_t max_devices = 64;

// Adds `device` unless the list has one with the same key already (the first answer wins) or is
// full (max_devices).
void add_device(std::vector<Device>& devices, Device device);

// Stable order: by name (bytewise, a prefix first), then by address numerically.
void sort_devices(std::vector<Device>& devices);

}  // namespace quillotone::net::nearby
