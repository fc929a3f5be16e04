// The sealing shared by every protected datagram: nonce ‖ XChaCha20-Poly1305 ciphertext ‖ tag,
// done in place in caller-owned buffers. Any thread; real-time safe (no allocation, no locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret.hpp"

namespace quillotone::net {

// Seals in place: buffer[0, 24) holds the nonce and buffer[24, length) the plaintext; on return
// buffer[24, length) holds the ciphertext and buffer[length, length + 16) the tag. Returns the
// datagram's length, length + 16. A length below 24 or a buffer without room for the tag is a
// programming error and aborts.
std::size_t seal(const CipherKey& key, std::span<std::uint8_t> buffer, std::size_t length,
                 std::span<const std::uint8_t> associated);

// Opens a whole datagram in place: nonce = first 24 bytes, tag = last 16. On success returns the
// plaintext (datagram[24, size - 16)), decrypted where the ciphertext was. Shorter than 40 bytes
// gives nullopt at once; a wrong key or wrong associated data gives nullopt after libsodium has
// cleared the ciphertext region (it never leaves unauthenticated plaintext behind), so a datagram
// that failed to open is only good for dropping.
std::optional<std::span<std::uint8_t>> open(const CipherKey& key, std::span<std::uint8_t> datagram,
                                            std::span<const std::uint8_t> associated);

}  // namespace quillotone::net
