// HKDF with SHA-256 (RFC 5869) on libsodium's HMAC-SHA-256, which 1.0.18 offers without HKDF.
// Pure functions, any thread; no allocation.
#pragma once

#include <cstdint>
#include <span>

#include "base/secret.hpp"

namespace quillotone::net::nearby {

// PRK = HMAC-SHA-256(salt, input keying material). An empty salt acts as 32 zero bytes.
Secret<32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// Fills `out` (at most 255 × 32 bytes; more is a programming error and aborts) with
// T(1) ‖ T(2) ‖ …, T(i) = HMAC-SHA-256(PRK, T(i−1) ‖ info ‖ i).
void hkdf_expand(const Secret<32>& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace quillotone::net::nearby
