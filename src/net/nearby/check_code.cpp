#include "net/nearby/check_code.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace quillotone::net::nearby {

std::string check_code(const PublicKey& key) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    // The first 64 bits, big-endian; the code takes their top 60.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | digest[i];
    static_assert(check_code_chars * 5 <= 64);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string code;
    for (int i = 0; i < check_code_chars; ++i) {
        if (i > 0 && i % 4 == 0) code += '-';
        code += alphabet[(bits >> (64 - 5 * (i + 1))) & 31];
    }
    return code;
}

}  // namespace quillotone::net::nearby
