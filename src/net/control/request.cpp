/*
 * Packs the wanted volume and output into a fixed 24-byte plaintext and unpacks it on the other
 * side, where a request is accepted whole or not at all. Both directions share one layout: magic
 * in bytes 0 to 3, volume in 4 and 5, output kind in 6, token in 7 to 22.
 */
#include "net/control/request.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "net/control/token.hpp"

namespace quillotone::control {

std::optional<std::string> RequestBody::output_token() const {
    switch (output) {
    case Output::keep: return std::nullopt;
    case Output::system: return std::string();
    case Output::token: return hex::encode(token);
    }
    return std::nullopt;
}

RequestPlaintext build_request(std::optional<std::uint16_t> volume, const std::optional<std::string>& output) {
    // Zero filling does real work: kind 0 means keep, so an absent or malformed output needs no
    // code of its own.
    RequestPlaintext p{};
    std::copy(net::control_magic.begin(), net::control_magic.end(), p.begin());
    net::store_u16(p.data() + 4, volume.value_or(net::volume_unchanged));
    if (output && output->empty()) {
        p[6] = static_cast<std::uint8_t>(RequestBody::Output::system);
    } else if (output && token_text(*output)) {
        // token_text has already checked the digits and the length, so the decoding result can be
        // dropped.
        p[6] = static_cast<std::uint8_t>(RequestBody::Output::token);
        (void)hex::decode_into(*output, std::span(p).subspan(7, net::control_token_size));
    }
    return p;
}

std::optional<RequestBody> parse_request(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() != net::control_plain_size || !net::starts_with(plaintext, net::control_magic))
        return std::nullopt;
    RequestBody body;
    const std::uint16_t volume = net::load_u16(plaintext.data() + 4);
    // Tested before the range, because the marker 65535 would otherwise be refused as above 200.
    if (volume != net::volume_unchanged) {
        if (volume > net::volume_max) return std::nullopt;
        body.volume = volume;
    }
    switch (plaintext[6]) {
    case 0: break;
    case 1: body.output = RequestBody::Output::system; break;
    case 2:
        body.output = RequestBody::Output::token;
        std::copy_n(plaintext.begin() + 7, body.token.size(), body.token.begin());
        break;
    default: return std::nullopt;
    }
    return body;
}

}  // namespace quillotone::control
