// Every constant and byte layout of what travels to and from port 48100, in one place, with the
// little-endian helpers that encode it. Pure constants and inline functions: any thread,
// real-time safe.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace quillotone::net {

// ---- Stream basics
inline constexpr std::uint16_t receiver_port = 48100;
inline constexpr std::uint32_t wire_rate = 48000;     // frames per second on the wire
inline constexpr std::size_t block_capacity = 320;    // samples: 160 stereo frames, 3⅓ ms
inline constexpr std::size_t sample_size = 4;         // IEEE-754 binary32, little-endian

// ---- Sealing: XChaCha20-Poly1305 (IETF), nonce in clear in front, tag behind.
inline constexpr std::size_t key_size = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
inline constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
inline constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
inline constexpr std::size_t sealing_overhead = nonce_size + tag_size;  // smallest sealed datagram
static_assert(key_size == 32 && nonce_size == 24 && tag_size == 16);

// ---- Identifiers
inline constexpr std::size_t run_id_size = 16;       // drawn once per receive run
inline constexpr std::size_t stream_id_size = 16;    // drawn once per stream; nonce bytes 0..16
inline constexpr std::size_t counter_size = 8;       // packet counter; nonce bytes 16..24
inline constexpr std::size_t hello_nonce_size = 16;  // fresh for every hello transmission
static_assert(stream_id_size + counter_size == nonce_size);

using RunId = std::array<std::uint8_t, run_id_size>;
using StreamId = std::array<std::uint8_t, stream_id_size>;
using Nonce = std::array<std::uint8_t, nonce_size>;
using PublicKey = std::array<std::uint8_t, crypto_scalarmult_BYTES>;  // X25519
static_assert(crypto_scalarmult_BYTES == 32 && crypto_scalarmult_SCALARBYTES == 32);

// ---- Magics, compared byte for byte
inline constexpr std::size_t magic_size = 4;
inline constexpr std::string_view hello_pairing_magic = "QN01";
inline constexpr std::string_view hello_nearby_magic = "QN02";
inline constexpr std::string_view control_magic = "QNC1";

// ---- Stream hello: magic [+ ephemeral public key] + hello nonce
inline constexpr std::size_t hello_pairing_prefix_size = magic_size;                               // 4
inline constexpr std::size_t hello_nearby_prefix_size = magic_size + sizeof(PublicKey);            // 36
inline constexpr std::size_t hello_pairing_size = hello_pairing_prefix_size + hello_nonce_size;    // 20
inline constexpr std::size_t hello_nearby_size = hello_nearby_prefix_size + hello_nonce_size;      // 52
inline constexpr std::size_t hello_max_size = hello_nearby_size;

// ---- Hello acknowledgement: the run id sealed, bound to the hello it answers
inline constexpr std::size_t ack_size = nonce_size + run_id_size + tag_size;  // 56

// ---- Audio: position (u32) + samples, sealed under the stream's nonce with the run id as AD.
// The plaintext length always leaves remainder 4 modulo 8, which a control request (24) never
// does: that is how a receiver tells them apart after opening.
inline constexpr std::size_t position_size = 4;
inline constexpr std::size_t audio_min_samples = 2;
inline constexpr std::size_t audio_plain_min_size = position_size + audio_min_samples * sample_size;  // 12
inline constexpr std::size_t audio_plain_max_size = position_size + block_capacity * sample_size;     // 1284
inline constexpr std::size_t audio_min_size = nonce_size + audio_plain_min_size + tag_size;            // 52
inline constexpr std::size_t audio_max_size = nonce_size + audio_plain_max_size + tag_size;            // 1324
static_assert(audio_min_size == 52 && audio_max_size == 1324);

// True for a plaintext (sealed audio) or datagram (plain audio) length that audio can have.
constexpr bool audio_length(std::size_t n) {
    return n >= audio_plain_min_size && n <= audio_plain_max_size && n % 8 == 4;
}

// ---- Control request: 24-byte plaintext, sealed like audio (64 bytes on the wire)
inline constexpr std::size_t control_plain_size = 24;
inline constexpr std::size_t control_size = nonce_size + control_plain_size + tag_size;  // 64
inline constexpr std::size_t control_token_size = 16;
inline constexpr std::uint16_t volume_unchanged = 65535;
inline constexpr std::uint16_t volume_max = 200;
// Bytes 24..48 are what gets sealed; the sender builds nonce and plaintext together.
inline constexpr std::size_t control_unsealed_size = nonce_size + control_plain_size;    // 48
static_assert(!audio_length(control_plain_size));

// ---- Control reply: fresh nonce + sealed JSON; nonce and JSON together at most this
inline constexpr std::size_t reply_max_unsealed_size = 32000;

// ---- Extension frames (repair, sync). Sealed datagrams whose plaintext length is a multiple of 8 and at
// least 32: never audio (remainder 4), never a control request (24), so a peer that knows only
// those drops them after opening, before they touch anything. Plaintext: "QNX1", type, version 0,
// two zero bytes, the type's body, zero padding to the type's length. Sender → receiver frames are
// sealed like audio (stream nonce, run id as AD, the same packet counter); receiver → sender frames
// carry a fresh nonce and are bound to the 24-byte nonce of the offer that the receiver accepted.
inline constexpr std::string_view extension_magic = "QNX1";
inline constexpr std::size_t extension_header_size = 8;  // magic, type, version, 2 reserved
inline constexpr std::size_t extension_min_plain_size = 32;
inline constexpr std::uint8_t extension_version = 0;
// Feature bits of an offer and an accept.
inline constexpr std::uint16_t feature_repair = 1u << 0;
inline constexpr std::uint16_t feature_sync = 1u << 1;  // the clock exchange and the timeline
inline constexpr std::uint16_t known_features = feature_repair | feature_sync;

// Offer (sender → receiver): features u16, 2 zero bytes, history u32 (frames it can still repair).
inline constexpr std::size_t offer_plain_size = 32;
// Accept (receiver → sender): features u16, request frames u16 (the most one request asks for).
inline constexpr std::size_t accept_plain_size = 32;
// Repair request (receiver → sender): a fixed table of (position u32, frames u16) entries, used
// ones first, unused ones all zero; one fixed length whatever it asks for.
inline constexpr std::size_t repair_entry_size = position_size + 2;
inline constexpr std::size_t repair_request_entries = 8;
inline constexpr std::size_t repair_request_plain_size =
    extension_header_size + repair_request_entries * repair_entry_size;  // 56
// Repair (sender → receiver): position u32, frames u16, 2 zero bytes, then 2 × frames samples as in
// an audio packet, so the samples start 8-aligned and the length stays a multiple of 8. One frame
// would make 24 bytes, the control request's length: it is padded to the smallest extension length.
inline constexpr std::size_t repair_header_size = extension_header_size + 8;  // 16
inline constexpr std::size_t repair_max_frames = block_capacity / 2;          // 160
inline constexpr std::size_t frame_size = 2 * sample_size;
constexpr std::size_t repair_plain_size(std::size_t frames) {
    const std::size_t n = repair_header_size + frames * frame_size;
    return n < extension_min_plain_size ? extension_min_plain_size : n;
}
inline constexpr std::size_t repair_plain_max_size = repair_plain_size(repair_max_frames);  // 1296
// Clock request (receiver → sender): its send instant t1 u64 ns, the delay it needs u32 µs, flags u32
// (bit 0: it plays on the schedule), 8 zero bytes.
inline constexpr std::size_t clock_request_plain_size = 32;
// Clock answer (sender → receiver): t1 echoed, t2 (the request's arrival) and t3 (the answer's
// departure) on the sender's clock, u64 ns each.
inline constexpr std::size_t clock_answer_plain_size = 32;
// Timeline (sender → receiver): position u32, rate i32 (parts per billion off 48,000 frames a
// second of the sender's clock), the instant that position was captured u64 ns, the delay D u32 µs
// at which it plays, 4 zero bytes.
inline constexpr std::size_t timeline_plain_size = 32;
inline constexpr std::size_t extension_plain_max_size = repair_plain_max_size;

// Datagram sizes on the wire.
inline constexpr std::size_t offer_size = nonce_size + offer_plain_size + tag_size;                    // 72
inline constexpr std::size_t accept_size = nonce_size + accept_plain_size + tag_size;                  // 72
inline constexpr std::size_t repair_request_size = nonce_size + repair_request_plain_size + tag_size;  // 96
inline constexpr std::size_t repair_max_size = nonce_size + repair_plain_max_size + tag_size;          // 1336
inline constexpr std::size_t clock_request_size = nonce_size + clock_request_plain_size + tag_size;    // 72
inline constexpr std::size_t clock_answer_size = nonce_size + clock_answer_plain_size + tag_size;      // 72
inline constexpr std::size_t timeline_size = nonce_size + timeline_plain_size + tag_size;              // 72
inline constexpr std::size_t extension_max_size = repair_max_size;

// True for a plaintext length that an extension frame can have (the type fixes the exact one).
constexpr bool extension_length(std::size_t n) {
    return n >= extension_min_plain_size && n <= extension_plain_max_size && n % 8 == 0;
}

namespace detail {
// Every length an extension frame can have, told apart from audio and control by length alone.
constexpr bool extension_lengths_distinct() {
    for (std::size_t f = 1; f <= repair_max_frames; ++f) {
        const std::size_t n = repair_plain_size(f);
        if (!extension_length(n) || audio_length(n) || n == control_plain_size) return false;
    }
    for (std::size_t n : {offer_plain_size, accept_plain_size, repair_request_plain_size, clock_request_plain_size,
                          clock_answer_plain_size, timeline_plain_size})
        if (!extension_length(n) || audio_length(n) || n == control_plain_size) return false;
    return true;
}
}  // namespace detail
static_assert(detail::extension_lengths_distinct());
static_assert(!extension_length(control_plain_size) && extension_min_plain_size > control_plain_size);
static_assert(repair_request_plain_size == 56 && repair_plain_size(1) == 32 && repair_plain_size(2) == 32 &&
              repair_plain_max_size == 1296);
// The largest repair: a little over the largest audio packet and below common MTUs (1400 leaves room
// for IPv6 and UDP headers and a tunnel's under 1500). extension.cpp checks the receive buffer.
static_assert(repair_max_size == 1336 && repair_max_size <= 1400);
// What a receiver sends back is never the acknowledgement's length, so a sender's classification
// of an acknowledgement does not change.
static_assert(accept_size != ack_size && repair_request_size != ack_size);
static_assert(offer_size == 72 && accept_size == 72 && repair_request_size == 96);

// ---- Discovery texts (exact bytes, no terminator)
inline constexpr std::string_view pairing_probe = "Quillotone?";
inline constexpr std::string_view pairing_answer = "Quillotone!";
inline constexpr std::string_view nearby_probe = "Quillotone/2?";
inline constexpr std::string_view nearby_answer = "Quillotone/2!";
inline constexpr std::size_t announcement_header_size = nearby_answer.size() + sizeof(PublicKey);  // 45
inline constexpr std::size_t name_max_chars = 60;

// ---- Little-endian encoding
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32;
}
inline void store_f32(std::uint8_t* p, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    store_u32(p, bits);
}
inline float load_f32(const std::uint8_t* p) {
    std::uint32_t bits = load_u32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The nonce of every sealed stream datagram (audio and control requests): the stream id, then
// the packet counter little-endian. Never repeats within a stream.
inline Nonce stream_nonce(const StreamId& stream, std::uint64_t counter) {
    Nonce nonce;
    std::memcpy(nonce.data(), stream.data(), stream.size());
    store_u64(nonce.data() + stream_id_size, counter);
    return nonce;
}

// True when `bytes` starts with `text`.
inline bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text) {
    return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// libsodium picks its fastest code paths and seeds its generator here; idempotent and thread-safe.
inline void ensure_sodium() {
    static const int ready = sodium_init();
    (void)ready;
}

}  // namespace quillotone::net
