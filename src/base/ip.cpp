/*
 * Converts addresses between text, plain values and socket structures. The v6 flag picks the
 * address family in each direction. Address bytes stay in network order throughout, while a port
 * is in host order inside an Endpoint and swapped on its way in or out.
 */
#include "base/ip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quillotone {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating zero, so any text that passes leaves room for the
    // one inet_pton needs and a string_view does not promise.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress ip;
    if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
    ip.v6 = true;
    if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<Endpoint> Endpoint::from_sockaddr(const sockaddr_storage& sa) {
    Endpoint e;
    if (sa.ss_family == AF_INET) {
        auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        // The other 12 bytes keep their initial zeros; the defaulted == compares all 16, so
        // leftovers there would make equal IPv4 addresses differ.
        std::memcpy(e.ip.bytes.data(), &in.sin_addr, 4);
        e.port = ntohs(in.sin_port);
        return e;
    }
    if (sa.ss_family == AF_INET6) {
        auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        e.ip.v6 = true;
        std::memcpy(e.ip.bytes.data(), &in6.sin6_addr, 16);
        e.port = ntohs(in6.sin6_port);
        return e;
    }
    return std::nullopt;
}

socklen_t Endpoint::to_sockaddr(sockaddr_storage& sa) const {
    std::memset(&sa, 0, sizeof sa);
    if (!ip.v6) {
        auto& in = reinterpret_cast<sockaddr_in&>(sa);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, ip.bytes.data(), 4);
        return sizeof in;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.bytes.data(), 16);
    return sizeof in6;
}

}  // namespace quillotone
