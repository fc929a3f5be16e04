// Builders and readers of the stream datagrams: hello, acknowledgement, sealed and plain audio.
// Pure functions on caller-owned buffers, any thread. Sealing and opening audio allocate nothing
// (real-time safe); readers check kind and length before any cryptography.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret.hpp"
#include "net/block.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

// ---- Stream hello (sender)

// The hello a sender repeats: its fixed prefix ("QN01", or "QN02" and the ephemeral public key)
// followed by a hello nonce that is fresh for every transmission.
class Hello {
public:
    // From a prefix of 4 bytes ("QN01") or 36 ("QN02" and the key, as `nearby::client` gives it),
    // with a first hello nonce drawn. Any other prefix length is a programming error and aborts.
    explicit Hello(std::span<const std::uint8_t> prefix);
    // The pairing-key form.
    static Hello pairing();

    // Draws a new hello nonce; the bytes that an acknowledgement must be bound to change with it.
    void renew();
    void renew(std::span<const std::uint8_t, hello_nonce_size> nonce);

    // The datagram: 20 or 52 bytes.
    std::span<const std::uint8_t> bytes() const { return std::span(bytes_).first(size_); }

private:
    std::array<std::uint8_t, hello_max_size> bytes_{};
    std::size_t size_ = 0;
};

// ---- Stream hello (receiver)

// True for a pairing-key hello: 20 bytes beginning "QN01".
bool is_pairing_hello(std::span<const std::uint8_t> datagram);

// The sender's ephemeral public key of a nearby hello (52 bytes beginning "QN02"), else nullopt.
std::optional<PublicKey> nearby_hello_key(std::span<const std::uint8_t> datagram);

// ---- Hello acknowledgement

// Writes the 56-byte acknowledgement of `hello` (the whole hello datagram as received): a fresh
// random nonce and the run id, sealed with the hello as associated data.
void seal_ack(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
              std::span<std::uint8_t, ack_size> out);
// The same with a given nonce (fixed vectors).
void seal_ack(const CipherKey& key, std::span<const std::uint8_t> hello, const RunId& run_id,
              const Nonce& nonce, std::span<std::uint8_t, ack_size> out);

// The run id in an acknowledgement of exactly this hello transmission, else nullopt.
std::optional<RunId> open_ack(const CipherKey& key, std::span<const std::uint8_t> hello,
                              std::span<const std::uint8_t> datagram);

// ---- Audio

// Writes the sealed audio packet of `block` into `out` (at least audio_max_size bytes) and
// returns its length: 28 + 4 × len + 16, so 52 for one frame and 1324 for a full block. A block
// whose len is odd, zero or above 320, or a short buffer, is a programming error and aborts.
std::size_t seal_audio(const CipherKey& key, const RunId& run_id, const StreamId& stream, std::uint64_t counter,
                       const Block& block, std::span<std::uint8_t> out);

// A stream datagram (audio or control request) after opening.
struct Opened {
    StreamId stream;
    std::uint64_t counter;
    std::span<const std::uint8_t, nonce_size> nonce;  // bytes 0..24 of the datagram
    std::span<const std::uint8_t> plaintext;          // decrypted in place
};

// Opens a stream datagram (at least 52 bytes) in place under the receiver's run id. nullopt when
// it is too short or does not authenticate (its ciphertext is then wiped: drop it).
std::optional<Opened> open_stream(const CipherKey& key, const RunId& run_id, std::span<std::uint8_t> datagram);

// An audio plaintext: position, then the samples as they travel (little-endian binary32).
struct Audio {
    std::uint32_t position;
    std::span<const std::uint8_t> payload;

    std::size_t samples() const { return payload.size() / sample_size; }
    float sample(std::size_t i) const { return load_f32(payload.data() + i * sample_size); }
};

// Reads an opened audio plaintext, or a plain audio packet (address mode): 12 to 1284 bytes,
// remainder 4 modulo 8. Anything else gives nullopt.
std::optional<Audio> parse_audio(std::span<const std::uint8_t> plaintext);

}  // namespace quillotone::net
