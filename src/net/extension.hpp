// Extension frames for loss repair and playing in sync: the codec of offer, accept, repair request
// and repair, clock request and answer, and the timeline point; the sealing of each direction, and the binding that says which offer the receiver's frames answer.
// Pure functions on caller-owned buffers, any thread; nothing allocates (real-time safe). Readers
// check length before any cryptography and reject every byte they do not know.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "base/clock.hpp"
#include "base/secret.hpp"
#include "net/link_timing.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

// The type byte (plaintext offset 4).
enum class ExtensionType : std::uint8_t {
    offer = 1,           // sender → receiver: "I speak the extension"
    accept = 2,          // receiver → sender: the features it takes, bound to one offer
    repair_request = 3,  // receiver → sender: stream positions it is missing
    repair = 4,          // sender → receiver: the samples of one missing run
    clock_request = 5,   // receiver → sender: its clock, and the delay it needs
    clock_answer = 6,    // sender → receiver: the request's instants on the sender's clock
    timeline = 7,        // sender → receiver: when a position was captured, the capture's rate, D
};

// The most frames one repair request can ask for: every entry full.
inline constexpr std::size_t request_max_frames = repair_request_entries * repair_max_frames;  // 1280

struct Offer {
    std::uint16_t features = feature_repair;  // non-zero; bits we do not know are kept, not refused
    std::uint32_t history_frames = 0;         // how far behind its newest position it can still repair
    bool operator==(const Offer&) const = default;
};

struct Accept {
    std::uint16_t features = feature_repair;  // non-zero, only bits we know (and the offer had)
    // With repair: 1 to 1280, the most frames one of its requests asks for; without: 0.
    std::uint16_t request_frames = 0;
    bool operator==(const Accept&) const = default;
};

struct RepairEntry {
    std::uint32_t position = 0;  // first missing frame, as audio positions count
    std::uint16_t frames = 0;    // 1 to 160
    bool operator==(const RepairEntry&) const = default;
};

struct RepairRequest {
    std::array<RepairEntry, repair_request_entries> entries{};
    std::size_t count = 0;  // 1 to 8: entries in use
    std::span<const RepairEntry> used() const { return std::span(entries).first(count); }
};

// The samples travel as in an audio packet; payload points into the plaintext.
struct Repair {
    std::uint32_t position = 0;
    std::uint16_t frames = 0;  // 1 to 160
    std::span<const std::uint8_t> payload;  // 2 × frames little-endian binary32, padding left out

    std::size_t samples() const { return payload.size() / sample_size; }
    float sample(std::size_t i) const { return load_f32(payload.data() + i * sample_size); }
};

// Nanoseconds of CLOCK_MONOTONIC on the computer that stamps them; the two computers' bases differ.
struct ClockRequest {
    std::uint64_t t1 = 0;       // the receiver's, as it sent this
    std::uint32_t need_us = 0;  // the delay D it needs, capture to its speakers; 0: not known yet
    bool scheduled = false;     // it plays on the schedule now
    bool operator==(const ClockRequest&) const = default;
};

struct ClockAnswer {
    std::uint64_t t1 = 0;  // echoed
    std::uint64_t t2 = 0;  // the sender's, as the request arrived
    std::uint64_t t3 = 0;  // the sender's, as this left
    bool operator==(const ClockAnswer&) const = default;
};

// Stream position `position` was captured at `captured` on the sender's clock, the capture runs at
// 48,000 × (1 + rate_ppb × 1e-9) frames a second of that clock, and each position plays D after it
// was captured.
struct TimelinePoint {
    std::uint32_t position = 0;
    std::int32_t rate_ppb = 0;  // within ±1,000,000 (0.1 %)
    std::uint64_t captured = 0;
    std::uint32_t delay_us = 0;  // 1 to 1,000,000
    bool operator==(const TimelinePoint&) const = default;
};

using Extension = std::variant<Offer, Accept, RepairRequest, Repair, ClockRequest, ClockAnswer, TimelinePoint>;

// True for the types a sender sends (offer, repair, clock answer, timeline); a receiver drops the
// others, and a sender these.
bool sent_by_sender(const Extension& frame);

// ---- Building. Each writes the whole plaintext (header, body, zero padding) into `out` and returns
// its length. A short buffer or a value outside its stated range is a programming error and aborts.

std::size_t write_offer(const Offer& offer, std::span<std::uint8_t> out);          // 32
std::size_t write_accept(const Accept& accept, std::span<std::uint8_t> out);       // 32
// 1 to 8 entries, each of 1 to 160 frames; the unused entries are written as zeros.
std::size_t write_repair_request(std::span<const RepairEntry> entries, std::span<std::uint8_t> out);  // 56
// `samples`: interleaved stereo, an even count from 2 to 320. 32 bytes for one or two frames, else
// 16 + 8 × frames (1296 for 160).
std::size_t write_repair(std::uint32_t position, std::span<const float> samples, std::span<std::uint8_t> out);

std::size_t write_clock_request(const ClockRequest& request, std::span<std::uint8_t> out);  // 32
std::size_t write_clock_answer(const ClockAnswer& answer, std::span<std::uint8_t> out);     // 32
std::size_t write_timeline(const TimelinePoint& point, std::span<std::uint8_t> out);        // 32

// ---- Reading

// An opened plaintext of either direction, or nullopt for anything not exactly as written above:
// a length not a multiple of 8 or outside 32..1296, another magic, version or type, a length not
// the type's, non-zero reserved or padding bytes, values outside their ranges.
std::optional<Extension> parse_extension(std::span<const std::uint8_t> plaintext);

// ---- Sender → receiver: sealed as audio is

// `buffer[24, 24 + plain_length)` holds a plaintext; writes the stream nonce (stream id, counter)
// in front, seals with the run id as associated data, and returns the datagram's length. The
// counter is the stream's one packet counter, shared with audio and control requests. The receiver
// opens these with open_stream.
std::size_t seal_to_receiver(const CipherKey& key, const RunId& run_id, const StreamId& stream,
                             std::uint64_t counter, std::span<std::uint8_t> buffer, std::size_t plain_length);

// ---- Receiver → sender: fresh nonce, bound to the accepted offer's 24-byte nonce

// The longest receiver → sender frame on the wire, and room to open one apart from the datagram.
inline constexpr std::size_t bound_max_size = repair_request_size;  // 96
using BoundBuffer = std::array<std::uint8_t, bound_max_size>;

// `buffer[24, 24 + plain_length)` holds a plaintext; draws a fresh nonce in front, seals it bound to
// `offer_nonce` and returns the datagram's length.
std::size_t seal_to_sender(const CipherKey& key, std::span<const std::uint8_t, nonce_size> offer_nonce,
                           std::span<std::uint8_t> buffer, std::size_t plain_length);
// The same with a given nonce (fixed vectors).
std::size_t seal_to_sender(const CipherKey& key, std::span<const std::uint8_t, nonce_size> offer_nonce,
                           const Nonce& nonce, std::span<std::uint8_t> buffer, std::size_t plain_length);

// Opens a datagram that came back to a sender, if it is an accept's, a clock request's or a repair
// request's length (72 or 96) and is bound to `offer_nonce`. It is opened in `scratch`, so `datagram` stays as received: a
// control reply of the same length can still be tried. The plaintext (in scratch), or nullopt.
std::optional<std::span<const std::uint8_t>> open_from_receiver(const CipherKey& key,
                                                                std::span<const std::uint8_t, nonce_size> offer_nonce,
                                                                std::span<const std::uint8_t> datagram,
                                                                BoundBuffer& scratch);

// ---- The binding

// The offer that a receiver accepted, as each end keeps it: its nonce, which binds every receiver →
// sender frame, and when the accept was made (the receiver: sent; the sender: arrived). A newer
// accepted offer replaces it; after extension_binding_lifetime without one it no longer counts, and
// neither side sends extension frames other than the offer.
struct Binding {
    Nonce offer{};
    Instant accepted{};

    bool live(Instant now) const { return now - accepted < extension_binding_lifetime; }
};

}  // namespace quillotone::net
