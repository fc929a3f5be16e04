// The control request plaintext (24 bytes, "QNC1"): built by the sender's Remote, read by the
// receiver. Pure functions, any thread; parse_request allocates nothing, so the receive loop
// can call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/wire.hpp"

namespace quillotone::control {

using RequestPlaintext = std::array<std::uint8_t, net::control_plain_size>;

// What a request asks for.
struct RequestBody {
    enum class Output : std::uint8_t { keep = 0, system = 1, token = 2 };

    std::optional<std::uint16_t> volume;  // none: leave unchanged; else 0 to 200 percent
    Output output = Output::keep;
    std::array<std::uint8_t, net::control_token_size> token{};  // for Output::token

    // As the control server works with it: none = leave unchanged, "" = follow the system output,
    // else the 32 lower-case digits of the token.
    std::optional<std::string> output_token() const;

    bool operator==(const RequestBody&) const = default;
};

// "QNC1", the volume (65535 for none), the output kind and token, a zero byte. An output that is
// neither "" nor 32 hexadecimal digits goes as kind 0 (unchanged). A volume above 200 is sent as
// it is (and ignored by the receiver).
RequestPlaintext build_request(std::optional<std::uint16_t> volume, const std::optional<std::string>& output);

// Reads an opened plaintext: exactly 24 bytes beginning "QNC1", volume 0 to 200 or 65535, output
// kind 0, 1 or 2. Anything else gives nullopt (the request is ignored).
std::optional<RequestBody> parse_request(std::span<const std::uint8_t> plaintext);

}  // namespace quillotone::control
