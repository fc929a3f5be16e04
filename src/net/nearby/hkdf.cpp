/*
 * Derives keys in two steps: hkdf_extract condenses salt and input into one pseudorandom key, and
 * hkdf_expand stretches that key to the output length asked for. Both run on Hmac, which takes its
 * key on construction, then input in pieces, then one final call. An Hmac serves a single message,
 * so hkdf_expand builds a new one for every block.
 */
#include "net/nearby/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace quillotone::net::nearby {
namespace {

// libsodium declares its pointers non-null even for zero lengths; an empty span has none.
const std::uint8_t* nonnull(std::span<const std::uint8_t> bytes) {
    static const std::uint8_t none = 0;
    return bytes.empty() ? &none : bytes.data();
}

// The HMAC state holds key-derived pads: wipe it like any other secret.
struct Hmac {
    crypto_auth_hmacsha256_state state;
    explicit Hmac(std::span<const std::uint8_t> key) { crypto_auth_hmacsha256_init(&state, nonnull(key), key.size()); }
    ~Hmac() { sodium_memzero(&state, sizeof state); }
    void update(std::span<const std::uint8_t> bytes) { crypto_auth_hmacsha256_update(&state, nonnull(bytes), bytes.size()); }
    void final(std::uint8_t* out) { crypto_auth_hmacsha256_final(&state, out); }
};

}  // namespace

Secret<32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    static_assert(crypto_auth_hmacsha256_BYTES == 32);
    Secret<32> prk;
    Hmac h(salt);
    h.update(ikm);
    h.final(prk.data());
    return prk;
}

void hkdf_expand(const Secret<32>& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    if (out.size() > 255 * 32) std::abort();
    Secret<32> t;
    std::size_t done = 0;
    // i is hashed into each block as a single byte, hence the limit of 255 blocks; it wraps to 0
    // only after the last of them, when the loop ends.
    for (std::uint8_t i = 1; done < out.size(); ++i) {
        Hmac h(prk.span());
        if (i > 1) h.update(t.span());
        h.update(info);
        h.update(std::span(&i, 1));
        h.final(t.data());
        // A 40-byte output takes 32 bytes from the first block and 8 from the second.
        const std::size_t n = std::min<std::size_t>(32, out.size() - done);
        std::copy_n(t.data(), n, out.data() + done);
        done += n;
    }
}

}  // namespace quillotone::net::nearby
