// Key agreement between a sender and a nearby receiver: X25519 (libsodium's crypto_scalarmult)
// and HKDF-SHA-256. Pure functions, any thread: `derive` runs on the receive thread, `client` on
// the sender thread. Allocation-free except for `client`'s error text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/wire.hpp"

namespace quillotone::net::nearby {

using StaticSecret = Secret<32>;  // an X25519 secret, as drawn; clamping is X25519's business

// The public half: X25519(secret, 9).
PublicKey public_key(const StaticSecret& secret);

// HKDF-SHA-256(salt "Morvaine-k4q", X25519(secret, peer), info context_a ‖ context_b, 32 bytes).
// nullopt when the shared value is all zeros: the peer key has small order and the agreement
// would not depend on our secret.
std::optional<CipherKey> derive(const StaticSecret& secret, std::span<const std::uint8_t, 32> peer,
                                std::span<const std::uint8_t, 32> context_a,
                                std::span<const std::uint8_t, 32> context_b);

struct Agreement {
    std::array<std::uint8_t, hello_nearby_prefix_size> prefix;  // "QN02" ‖ ephemeral public key
    CipherKey key;
};

// The sender's side: a fresh ephemeral key pair, the hello prefix that carries its public half,
// and the key `derive` (e, peer, E, peer) agrees. Fails with "Invalid device" for a peer key of
// small order. The receiver gets the same key from derive (s, E, E, P).
Result<Agreement> client(std::span<const std::uint8_t, 32> peer);

}  // namespace quillotone::net::nearby
