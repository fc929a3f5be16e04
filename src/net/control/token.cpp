/*
 * Derives an output's token from its id by hashing, and checks whether a text has a token's form.
 */
#include "net/control/token.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/hex.hpp"
#include "net/wire.hpp"

namespace quillotone::control {

std::string token(std::string_view output_id) {
    // Hashing the empty id would give an ordinary-looking token and lose its meaning of following
    // the system output.
    if (output_id.empty()) return {};
    net::ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(output_id.data()), output_id.size());
    return hex::encode(std::span(digest).first(net::control_token_size));
}

bool token_text(std::string_view text) {
    // Two digits for each of the 16 token bytes.
    return text.size() == 2 * net::control_token_size && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace quillotone::control
