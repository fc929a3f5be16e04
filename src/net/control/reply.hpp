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

// What one reply may carry, so that a 64-byte request draws a bounded answer: the first outputs of
// the list (far more than a computer has), each name and the message cut to a JSON form of at
// most so many bytes, escapes included.
inline constexpr std::size_t reply_max_outputs = 32;
inline constexpr std::size_t reply_max_name_bytes = 64;
inline constexpr std::size_t reply_max_message_bytes = 64;
// The longest JSON that write_reply gives for tokens as token() makes them:
// [200,"<32 digits>",[ ["<32 digits>","<name>"], … ],"<message>"]
inline constexpr std::size_t reply_max_json_size =
    1 + 3 + 1 + (2 + 2 * net::control_token_size) + 1 + 1 +
    reply_max_outputs * (2 + 2 * net::control_token_size + 3 + reply_max_name_bytes + 2) + (reply_max_outputs - 1) +
    1 + 1 + (2 + reply_max_message_bytes) + 1;
// The largest reply datagram: fresh nonce, sealed JSON, tag.
inline constexpr std::size_t reply_max_size = net::nonce_size + reply_max_json_size + net::tag_size;
static_assert(reply_max_size == 3477 && net::nonce_size + reply_max_json_size <= net::reply_max_unsealed_size);

// No spaces or line breaks; strings escaped as JSON requires, ill-formed UTF-8 replaced by U+FFFD.
// Only the first reply_max_outputs outputs are written; a name or message longer than its limit is
// cut at a character and ends with "…".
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
