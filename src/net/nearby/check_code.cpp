/*
 * Hashes a public key and spells the front of the digest as eight characters in two groups.
 */
#include "net/nearby/check_code.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace quillotone::net::nearby {

std::string check_code(const PublicKey& key) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    std::uint64_t bits = 0;
    for (int i = 0; i < 5; ++i) bits = bits << 8 | digest[static_cast<std::size_t>(i)];
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string code;
    // Most significant group first: i = 7 shifts by 35 bits, and the dash follows the fourth
    // character, at i = 4.
    for (int i = 7; i >= 0; --i) {
        code += alphabet[(bits >> (5 * i)) & 31];
        if (i == 4) code += '-';
    }
    return code;
}

}  // namespace quillotone::net::nearby
