#include "net/extension.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/udp.hpp"
#include "net/seal.hpp"

namespace quillotone::net {

// The largest frame arrives whole in the receive loop's buffer.
static_assert(extension_max_size <= UdpSocket::Batch::datagram_capacity);
static_assert(request_max_frames <= 0xffff);

namespace {

// Plaintext offsets.
constexpr std::size_t type_at = 4;
constexpr std::size_t version_at = 5;
constexpr std::size_t reserved_at = 6;
constexpr std::size_t body_at = extension_header_size;  // 8

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Zeroes the frame's whole length and writes the header: everything not written after is padding.
std::uint8_t* start(std::span<std::uint8_t> out, ExtensionType type, std::size_t length) {
    if (out.size() < length) std::abort();
    std::memset(out.data(), 0, length);
    std::memcpy(out.data(), extension_magic.data(), magic_size);
    out[type_at] = static_cast<std::uint8_t>(type);
    out[version_at] = extension_version;
    return out.data() + body_at;
}

// Only features we know, at least one; a request size exactly when repair is taken.
bool valid_accept(std::uint16_t features, std::uint16_t request_frames) {
    if (features == 0 || (features & ~known_features) != 0) return false;
    if (!(features & feature_repair)) return request_frames == 0;
    return request_frames >= 1 && request_frames <= request_max_frames;
}

constexpr std::uint32_t scheduled_flag = 1u << 0;
constexpr std::int32_t max_rate_ppb = 1'000'000;
constexpr std::uint32_t max_delay_us = 1'000'000;

bool valid_timeline(const TimelinePoint& t) {
    return t.rate_ppb >= -max_rate_ppb && t.rate_ppb <= max_rate_ppb && t.delay_us >= 1 && t.delay_us <= max_delay_us;
}

bool valid_frames(std::size_t frames) { return frames >= 1 && frames <= repair_max_frames; }

std::optional<Extension> parse_offer(std::span<const std::uint8_t> p) {
    if (p.size() != offer_plain_size) return std::nullopt;
    Offer o{load_u16(p.data() + 8), load_u32(p.data() + 12)};
    if (o.features == 0 || !all_zero(p.subspan(10, 2)) || !all_zero(p.subspan(16))) return std::nullopt;
    return o;
}

std::optional<Extension> parse_accept(std::span<const std::uint8_t> p) {
    if (p.size() != accept_plain_size) return std::nullopt;
    Accept a{load_u16(p.data() + 8), load_u16(p.data() + 10)};
    if (!valid_accept(a.features, a.request_frames) || !all_zero(p.subspan(12))) return std::nullopt;
    return a;
}

std::optional<Extension> parse_request(std::span<const std::uint8_t> p) {
    if (p.size() != repair_request_plain_size) return std::nullopt;
    RepairRequest r;
    for (std::size_t i = 0; i < repair_request_entries; ++i) {
        const auto entry = p.subspan(body_at + i * repair_entry_size, repair_entry_size);
        const RepairEntry e{load_u32(entry.data()), load_u16(entry.data() + position_size)};
        if (e.frames == 0) {
            // The first unused entry ends the list: it and all after it are zeros.
            if (!all_zero(p.subspan(body_at + i * repair_entry_size))) return std::nullopt;
            break;
        }
        if (e.frames > repair_max_frames) return std::nullopt;
        r.entries[r.count++] = e;
    }
    if (r.count == 0) return std::nullopt;
    return r;
}

std::optional<Extension> parse_repair(std::span<const std::uint8_t> p) {
    Repair r;
    r.position = load_u32(p.data() + 8);
    r.frames = load_u16(p.data() + 12);
    if (!valid_frames(r.frames) || !all_zero(p.subspan(14, 2))) return std::nullopt;
    if (p.size() != repair_plain_size(r.frames)) return std::nullopt;
    const std::size_t end = repair_header_size + r.frames * frame_size;
    if (!all_zero(p.subspan(end))) return std::nullopt;
    r.payload = p.subspan(repair_header_size, r.frames * frame_size);
    return r;
}

std::optional<Extension> parse_clock_request(std::span<const std::uint8_t> p) {
    if (p.size() != clock_request_plain_size) return std::nullopt;
    const std::uint32_t flags = load_u32(p.data() + 20);
    if ((flags & ~scheduled_flag) != 0 || !all_zero(p.subspan(24))) return std::nullopt;
    return ClockRequest{load_u64(p.data() + 8), load_u32(p.data() + 16), (flags & scheduled_flag) != 0};
}

std::optional<Extension> parse_clock_answer(std::span<const std::uint8_t> p) {
    if (p.size() != clock_answer_plain_size) return std::nullopt;
    return ClockAnswer{load_u64(p.data() + 8), load_u64(p.data() + 16), load_u64(p.data() + 24)};
}

std::optional<Extension> parse_timeline(std::span<const std::uint8_t> p) {
    if (p.size() != timeline_plain_size || !all_zero(p.subspan(28))) return std::nullopt;
    const TimelinePoint t{load_u32(p.data() + 8), static_cast<std::int32_t>(load_u32(p.data() + 12)),
                          load_u64(p.data() + 16), load_u32(p.data() + 24)};
    if (!valid_timeline(t)) return std::nullopt;
    return t;
}

}  // namespace

bool sent_by_sender(const Extension& frame) {
    return std::holds_alternative<Offer>(frame) || std::holds_alternative<Repair>(frame) ||
           std::holds_alternative<ClockAnswer>(frame) || std::holds_alternative<TimelinePoint>(frame);
}

std::size_t write_clock_request(const ClockRequest& request, std::span<std::uint8_t> out) {
    std::uint8_t* body = start(out, ExtensionType::clock_request, clock_request_plain_size);
    store_u64(body, request.t1);
    store_u32(body + 8, request.need_us);
    store_u32(body + 12, request.scheduled ? scheduled_flag : 0);
    return clock_request_plain_size;
}

std::size_t write_clock_answer(const ClockAnswer& answer, std::span<std::uint8_t> out) {
    std::uint8_t* body = start(out, ExtensionType::clock_answer, clock_answer_plain_size);
    store_u64(body, answer.t1);
    store_u64(body + 8, answer.t2);
    store_u64(body + 16, answer.t3);
    return clock_answer_plain_size;
}

std::size_t write_timeline(const TimelinePoint& point, std::span<std::uint8_t> out) {
    if (!valid_timeline(point)) std::abort();
    std::uint8_t* body = start(out, ExtensionType::timeline, timeline_plain_size);
    store_u32(body, point.position);
    store_u32(body + 4, static_cast<std::uint32_t>(point.rate_ppb));
    store_u64(body + 8, point.captured);
    store_u32(body + 16, point.delay_us);
    return timeline_plain_size;
}

std::size_t write_offer(const Offer& offer, std::span<std::uint8_t> out) {
    if (offer.features == 0) std::abort();
    std::uint8_t* body = start(out, ExtensionType::offer, offer_plain_size);
    store_u16(body, offer.features);
    store_u32(body + 4, offer.history_frames);
    return offer_plain_size;
}

std::size_t write_accept(const Accept& accept, std::span<std::uint8_t> out) {
    if (!valid_accept(accept.features, accept.request_frames)) std::abort();
    std::uint8_t* body = start(out, ExtensionType::accept, accept_plain_size);
    store_u16(body, accept.features);
    store_u16(body + 2, accept.request_frames);
    return accept_plain_size;
}

std::size_t write_repair_request(std::span<const RepairEntry> entries, std::span<std::uint8_t> out) {
    if (entries.empty() || entries.size() > repair_request_entries) std::abort();
    std::uint8_t* body = start(out, ExtensionType::repair_request, repair_request_plain_size);
    for (const RepairEntry& e : entries) {
        if (!valid_frames(e.frames)) std::abort();
        store_u32(body, e.position);
        store_u16(body + position_size, e.frames);
        body += repair_entry_size;
    }
    return repair_request_plain_size;
}

std::size_t write_repair(std::uint32_t position, std::span<const float> samples, std::span<std::uint8_t> out) {
    const std::size_t frames = samples.size() / 2;
    if (samples.size() % 2 != 0 || !valid_frames(frames)) std::abort();
    const std::size_t length = repair_plain_size(frames);
    std::uint8_t* body = start(out, ExtensionType::repair, length);
    store_u32(body, position);
    store_u16(body + 4, static_cast<std::uint16_t>(frames));
    std::uint8_t* p = out.data() + repair_header_size;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, samples.data(), samples.size_bytes());
    } else {
        for (float s : samples) {
            store_f32(p, s);
            p += sample_size;
        }
    }
    return length;
}

std::optional<Extension> parse_extension(std::span<const std::uint8_t> plaintext) {
    if (!extension_length(plaintext.size())) return std::nullopt;
    if (!starts_with(plaintext, extension_magic) || plaintext[version_at] != extension_version ||
        !all_zero(plaintext.subspan(reserved_at, 2)))
        return std::nullopt;
    switch (plaintext[type_at]) {
        case static_cast<std::uint8_t>(ExtensionType::offer): return parse_offer(plaintext);
        case static_cast<std::uint8_t>(ExtensionType::accept): return parse_accept(plaintext);
        case static_cast<std::uint8_t>(ExtensionType::repair_request): return parse_request(plaintext);
        case static_cast<std::uint8_t>(ExtensionType::repair): return parse_repair(plaintext);
        case static_cast<std::uint8_t>(ExtensionType::clock_request): return parse_clock_request(plaintext);
        case static_cast<std::uint8_t>(ExtensionType::clock_answer): return parse_clock_answer(plaintext);
        case static_cast<std::uint8_t>(ExtensionType::timeline): return parse_timeline(plaintext);
        default: return std::nullopt;
    }
}

std::size_t seal_to_receiver(const CipherKey& key, const RunId& run_id, const StreamId& stream,
                             std::uint64_t counter, std::span<std::uint8_t> buffer, std::size_t plain_length) {
    if (buffer.size() < nonce_size) std::abort();
    const Nonce nonce = stream_nonce(stream, counter);
    std::memcpy(buffer.data(), nonce.data(), nonce.size());
    return seal(key, buffer, nonce_size + plain_length, run_id);
}

std::size_t seal_to_sender(const CipherKey& key, std::span<const std::uint8_t, nonce_size> offer_nonce,
                           std::span<std::uint8_t> buffer, std::size_t plain_length) {
    Nonce nonce;
    ensure_sodium();
    randombytes_buf(nonce.data(), nonce.size());
    return seal_to_sender(key, offer_nonce, nonce, buffer, plain_length);
}

std::size_t seal_to_sender(const CipherKey& key, std::span<const std::uint8_t, nonce_size> offer_nonce,
                           const Nonce& nonce, std::span<std::uint8_t> buffer, std::size_t plain_length) {
    if (buffer.size() < nonce_size) std::abort();
    std::memcpy(buffer.data(), nonce.data(), nonce.size());
    return seal(key, buffer, nonce_size + plain_length, offer_nonce);
}

std::optional<std::span<const std::uint8_t>> open_from_receiver(const CipherKey& key,
                                                                std::span<const std::uint8_t, nonce_size> offer_nonce,
                                                                std::span<const std::uint8_t> datagram,
                                                                BoundBuffer& scratch) {
    // Only what a receiver sends back is worth opening.
    if (datagram.size() != accept_size && datagram.size() != repair_request_size) return std::nullopt;
    std::copy(datagram.begin(), datagram.end(), scratch.begin());
    auto plain = open(key, std::span(scratch).first(datagram.size()), offer_nonce);
    if (!plain) return std::nullopt;
    return std::span<const std::uint8_t>(*plain);
}

}  // namespace quillotone::net
