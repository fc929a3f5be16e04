#include "net/seal.hpp"

#include <cstdlib>

#include "net/wire.hpp"

namespace quillotone::net {

std::size_t seal(const CipherKey& key, std::span<std::uint8_t> buffer, std::size_t length,
                 std::span<const std::uint8_t> associated) {
    // Checked in every build: a wrong size here would write past the caller's buffer.
    if (length < nonce_size || buffer.size() < length + tag_size) std::abort();
    ensure_sodium();
    std::uint8_t* text = buffer.data() + nonce_size;
    const std::size_t text_len = length - nonce_size;
    // In place: libsodium encrypts with m == c and writes the tag separately.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text, buffer.data() + length, nullptr, text, text_len,
                                                        associated.data(), associated.size(), nullptr,
                                                        buffer.data(), key.data());
    return length + tag_size;
}

std::optional<std::span<std::uint8_t>> open(const CipherKey& key, std::span<std::uint8_t> datagram,
                                            std::span<const std::uint8_t> associated) {
    if (datagram.size() < sealing_overhead) return std::nullopt;
    ensure_sodium();
    const std::size_t text_len = datagram.size() - sealing_overhead;
    std::uint8_t* text = datagram.data() + nonce_size;
    // The tag is verified before anything is decrypted; on failure libsodium zeroes the output.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(text, nullptr, text, text_len, text + text_len,
                                                            associated.data(), associated.size(),
                                                            datagram.data(), key.data()) != 0)
        return std::nullopt;
    return datagram.subspan(nonce_size, text_len);
}

}  // namespace quillotone::net
