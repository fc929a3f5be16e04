/*
 * Turns an X25519 exchange into a cipher key. The sender calls client, which draws an ephemeral
 * secret, runs derive on it and returns the key beside the hello prefix; a receiver reaches the
 * same key by running derive on its long-term secret and the ephemeral key from that prefix. Both
 * ends must pass the same two contexts in the same order.
 */
#include "net/nearby/derive.hpp"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "net/nearby/hkdf.hpp"

namespace quillotone::net::nearby {
namespace {

// Both ends mix this in, so changing it on one side alone makes their keys differ.
constexpr std::string_view salt = "Morvaine-k4q";

}  // namespace

PublicKey public_key(const StaticSecret& secret) {
    ensure_sodium();
    PublicKey out;
    crypto_scalarmult_base(out.data(), secret.data());
    return out;
}

std::optional<CipherKey> derive(const StaticSecret& secret, std::span<const std::uint8_t, 32> peer,
                                std::span<const std::uint8_t, 32> context_a,
                                std::span<const std::uint8_t, 32> context_b) {
    ensure_sodium();
    Secret<32> shared;
    // libsodium refuses small-order points itself (non-zero return); the zero test covers the rest.
    if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0 ||
        sodium_is_zero(shared.data(), shared.size()))
        return std::nullopt;
    const Secret<32> prk =
        hkdf_extract(std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), shared.span());
    // The two 32-byte contexts fill this exactly, so no length or separator is needed to tell them
    // apart.
    std::array<std::uint8_t, 64> info;
    std::copy(context_a.begin(), context_a.end(), info.begin());
    std::copy(context_b.begin(), context_b.end(), info.begin() + 32);
    CipherKey key;
    hkdf_expand(prk, info, key.span());
    return key;
}

Result<Agreement> client(std::span<const std::uint8_t, 32> peer) {
    ensure_sodium();
    StaticSecret ephemeral;
    randombytes_buf(ephemeral.data(), ephemeral.size());
    const PublicKey e_public = public_key(ephemeral);
    auto key = derive(ephemeral, peer, e_public, peer);
    if (!key) return Error("Invalid device");
    Agreement out{{}, *key};
    std::copy(hello_nearby_magic.begin(), hello_nearby_magic.end(), out.prefix.begin());
    std::copy(e_public.begin(), e_public.end(), out.prefix.begin() + magic_size);
    return out;
}

}  // namespace quillotone::net::nearby
