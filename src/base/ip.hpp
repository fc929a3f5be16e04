// IP addresses as plain values: parsed from text, printed in their usual form, converted to and
// from socket addresses. Pure functions, any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillotone {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        IpAddress ip;
        ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
        return ip;
    }

    // Dotted IPv4 or IPv6 text; nullopt for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

// An IP address with a port, as socket calls want it.
struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;

    static std::optional<Endpoint> from_sockaddr(const sockaddr_storage& sa);
    // Fills `sa` and returns its length.
    socklen_t to_sockaddr(sockaddr_storage& sa) const;

    bool operator==(const Endpoint&) const = default;
};

// The message for text that is not an IP address.
inline constexpr std::string_view invalid_ip_message = "invalid IP address syntax";

}  // namespace quillotone
