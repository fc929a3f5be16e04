// The control reply: a compact JSON array [volume, output token, [[token, name], …], message].
// Written by the receiver's control server, read by the sender's Remote. Any thread; allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "net/wire.hpp"

namespace quillotone::control {

struct OutputEntry {
    std::string token;  // 32 lower-case hexadecimal digits
    std::string name;
    bool operator==(const OutputEntry&) const = default;
};

struct Reply {
    std::uint16_t volume = 0;          // percent, 0 to 200
    std::string output;                // token of the selection; "" = following the system output
    std::vector<OutputEntry> outputs;  // in the receiver's list order
    std::string message;               // for the user; "" when there is nothing to report
    bool operator==(const Reply&) const = default;
};

// No spaces or line breaks; strings escaped as JSON requires, ill-formed UTF-8 replaced by U+FFFD.
std::string write_reply(const Reply& reply);

// The reply datagram for the request whose 24-byte nonce is given: a fresh random nonce, the JSON
// sealed with the request's key and bound to its nonce, the tag. nullopt when nonce and JSON
// together would exceed 32,000 bytes (no reply is sent then).
std::optional<std::vector<std::uint8_t>> seal_reply(const CipherKey& key,
                                                    std::span<const std::uint8_t, net::nonce_size> request_nonce,
                                                    std::string_view json);
// The same with a given nonce (fixed vectors).
std::optional<std::vector<std::uint8_t>> seal_reply(const CipherKey& key,
                                                    std::span<const std::uint8_t, net::nonce_size> request_nonce,
                                                    std::string_view json, const net::Nonce& nonce);

// Any valid JSON text of exactly that shape: an array of four values — an integer 0 to 200, a
// string, an array of two-string arrays whose first strings are 32 hexadecimal digits, a string.
// Everything else (other types, extra or missing members, fractions, invalid UTF-8) is nullopt.
std::optional<Reply> parse_reply(std::string_view json);

}  // namespace quillotone::control
