#include "net/extension.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "net/key.hpp"
#include "net/packets.hpp"
#include "vectors.hpp"

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;
using testing::expect_vector;
using testing::vector_file;
using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
std::array<std::uint8_t, N> counting_from(std::uint8_t first) {
    std::array<std::uint8_t, N> a;
    std::iota(a.begin(), a.end(), first);
    return a;
}

std::vector<float> ramp(std::size_t frames) {
    std::vector<float> s(frames * 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / 512.0f - 0.3125f;
    return s;
}

Bytes offer_bytes(const Offer& o = {feature_repair, 48000}) {
    Bytes b(64);
    b.resize(write_offer(o, b));
    return b;
}
Bytes accept_bytes(const Accept& a = {feature_repair, 640}) {
    Bytes b(64);
    b.resize(write_accept(a, b));
    return b;
}
Bytes request_bytes(std::vector<RepairEntry> entries = {{1000, 160}, {0xffffff00u, 3}}) {
    Bytes b(64);
    b.resize(write_repair_request(entries, b));
    return b;
}
Bytes repair_bytes(std::size_t frames, std::uint32_t position = 0x12345678) {
    Bytes b(repair_plain_max_size);
    b.resize(write_repair(position, ramp(frames), b));
    return b;
}
Bytes clock_request_bytes(const ClockRequest& r = {0x0123456789abcdefu, 40000, true}) {
    Bytes b(64);
    b.resize(write_clock_request(r, b));
    return b;
}
Bytes clock_answer_bytes(const ClockAnswer& a = {0x0123456789abcdefu, 0xfedcba9876543210u, 0xfedcba9876a43210u}) {
    Bytes b(64);
    b.resize(write_clock_answer(a, b));
    return b;
}
Bytes timeline_bytes(const TimelinePoint& t = {0xfffffff0u, -12345, 0x1122334455667788u, 50000}) {
    Bytes b(64);
    b.resize(write_timeline(t, b));
    return b;
}

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The fixed inputs of the vector files (key, run id and stream as for the base datagrams).
struct Fixed {
    CipherKey key = *net::key("00112233445566778899aabbccddeeff");
    RunId run_id = counting_from<run_id_size>(0xa0);
    StreamId stream = counting_from<stream_id_size>(0xb0);
    std::uint64_t offer_counter = 9;
    Nonce accept_nonce = counting_from<nonce_size>(0x50);
    Nonce request_nonce = counting_from<nonce_size>(0x70);
    Nonce clock_request_nonce = counting_from<nonce_size>(0x30);

    Nonce offer_nonce() const { return stream_nonce(stream, offer_counter); }
    // Plaintext at 24, then sealed.
    Bytes to_receiver(const Bytes& plain, std::uint64_t counter) const {
        Bytes d(nonce_size + plain.size() + tag_size);
        std::copy(plain.begin(), plain.end(), d.begin() + nonce_size);
        EXPECT_EQ(seal_to_receiver(key, run_id, stream, counter, d, plain.size()), d.size());
        return d;
    }
    Bytes to_sender(const Bytes& plain, const Nonce& offer, std::optional<Nonce> nonce = std::nullopt) const {
        Bytes d(nonce_size + plain.size() + tag_size);
        std::copy(plain.begin(), plain.end(), d.begin() + nonce_size);
        const std::size_t n = nonce ? seal_to_sender(key, offer, *nonce, d, plain.size())
                                    : seal_to_sender(key, offer, d, plain.size());
        EXPECT_EQ(n, d.size());
        return d;
    }
};

// ---- Round trips

TEST(Extension, EachTypeRoundTripsAtItsLength) {
    const Offer offer{feature_repair | 0x8000, 0xfedcba98};  // a bit we do not know is kept
    auto o = parse_extension(offer_bytes(offer));
    ASSERT_TRUE(o && std::holds_alternative<Offer>(*o));
    EXPECT_EQ(std::get<Offer>(*o), offer);
    EXPECT_EQ(offer_bytes(offer).size(), 32u);
    EXPECT_TRUE(sent_by_sender(*o));

    const Accept accept{feature_repair, static_cast<std::uint16_t>(request_max_frames)};
    auto a = parse_extension(accept_bytes(accept));
    ASSERT_TRUE(a && std::holds_alternative<Accept>(*a));
    EXPECT_EQ(std::get<Accept>(*a), accept);
    EXPECT_EQ(accept_bytes(accept).size(), 32u);
    EXPECT_FALSE(sent_by_sender(*a));

    for (std::size_t count : {1u, 2u, 8u}) {
        std::vector<RepairEntry> entries;
        for (std::size_t i = 0; i < count; ++i)
            entries.push_back({static_cast<std::uint32_t>(0xfffffff0u + 160 * i), static_cast<std::uint16_t>(i + 1)});
        const Bytes bytes = request_bytes(entries);
        EXPECT_EQ(bytes.size(), 56u);
        auto r = parse_extension(bytes);
        ASSERT_TRUE(r && std::holds_alternative<RepairRequest>(*r)) << count;
        const auto used = std::get<RepairRequest>(*r).used();
        EXPECT_TRUE(std::equal(used.begin(), used.end(), entries.begin(), entries.end())) << count;
        EXPECT_FALSE(sent_by_sender(*r));
    }

    for (std::size_t frames : {1u, 2u, 3u, 159u, 160u}) {
        const Bytes bytes = repair_bytes(frames);
        EXPECT_EQ(bytes.size(), std::max<std::size_t>(32, 16 + 8 * frames)) << frames;
        auto p = parse_extension(bytes);
        ASSERT_TRUE(p && std::holds_alternative<Repair>(*p)) << frames;
        const Repair& r = std::get<Repair>(*p);
        EXPECT_EQ(r.position, 0x12345678u);
        EXPECT_EQ(r.frames, frames);
        ASSERT_EQ(r.samples(), 2 * frames);
        const auto expected = ramp(frames);
        for (std::size_t i = 0; i < r.samples(); ++i) EXPECT_EQ(r.sample(i), expected[i]) << frames << " " << i;
        EXPECT_TRUE(sent_by_sender(*p));
    }
}

// Each sync frame reads back as written at the edges of its fields, and goes the way it should.
template <class Frame>
void expect_round_trip(const Frame& frame, bool from_sender) {
    Bytes b(64);
    if constexpr (std::is_same_v<Frame, ClockRequest>) b.resize(write_clock_request(frame, b));
    if constexpr (std::is_same_v<Frame, ClockAnswer>) b.resize(write_clock_answer(frame, b));
    if constexpr (std::is_same_v<Frame, TimelinePoint>) b.resize(write_timeline(frame, b));
    EXPECT_EQ(b.size(), 32u);
    auto parsed = parse_extension(b);
    ASSERT_TRUE(parsed && std::holds_alternative<Frame>(*parsed));
    EXPECT_TRUE(std::get<Frame>(*parsed) == frame);
    EXPECT_EQ(sent_by_sender(*parsed), from_sender);
}

TEST(Extension, SyncTypesRoundTripAtTheEdgesOfTheirFields) {
    for (const ClockRequest& r : {ClockRequest{0, 0, false}, ClockRequest{u64_max, u32_max, true},
                                  ClockRequest{u64_max, 0, false}, ClockRequest{1, 1'000'000, true}})
        expect_round_trip(r, false);
    for (const ClockAnswer& a : {ClockAnswer{0, 0, 0}, ClockAnswer{u64_max, u64_max, u64_max},
                                 ClockAnswer{1, u64_max, 0}, ClockAnswer{u64_max - 1, 2, 3}})
        expect_round_trip(a, true);
    for (const TimelinePoint& t :
         {TimelinePoint{0, 0, 0, 1}, TimelinePoint{u32_max, 1'000'000, u64_max, 1'000'000},
          TimelinePoint{0x80000000u, -1'000'000, 1, 1}, TimelinePoint{12, -1, u64_max - 1, 999'999}})
        expect_round_trip(t, true);
}

// Sync without repair takes no request size; with repair it needs one.
TEST(Extension, AnAcceptHasRequestFramesExactlyWhenItTakesRepair) {
    for (const Accept& a : {Accept{feature_sync, 0}, Accept{feature_repair | feature_sync, 1},
                            Accept{feature_repair | feature_sync, static_cast<std::uint16_t>(request_max_frames)},
                            Accept{feature_repair, 1}}) {
        auto parsed = parse_extension(accept_bytes(a));
        ASSERT_TRUE(parsed && std::holds_alternative<Accept>(*parsed)) << a.features << " " << a.request_frames;
        EXPECT_EQ(std::get<Accept>(*parsed), a);
    }
}

// Peers that know only audio (remainder 4 modulo 8) and control requests (24 bytes) drop every
// extension frame after opening, before it touches anything.
TEST(Extension, APeerThatKnowsOnlyAudioAndControlDropsEveryFrame) {
    std::vector<Bytes> frames = {offer_bytes(),         accept_bytes(),       request_bytes(),
                                 clock_request_bytes(), clock_answer_bytes(), timeline_bytes()};
    for (std::size_t f = 1; f <= repair_max_frames; ++f) frames.push_back(repair_bytes(f));
    for (const Bytes& p : frames) {
        EXPECT_FALSE(audio_length(p.size())) << p.size();
        EXPECT_NE(p.size(), control_plain_size);
        EXPECT_FALSE(parse_audio(p)) << p.size();
        EXPECT_TRUE(parse_extension(p)) << p.size();
        EXPECT_LE(nonce_size + p.size() + tag_size, 1400u);
    }
}

// ---- Hostile plaintexts: each line breaks one rule of a valid frame.

struct Hostile {
    std::string rule;
    Bytes plaintext;
};

Bytes with(Bytes b, const std::function<void(Bytes&)>& change) {
    change(b);
    return b;
}

TEST(Extension, HostilePlaintextsAreRejected) {
    std::vector<Hostile> cases = {
        {"bad magic", with(offer_bytes(), [](Bytes& b) { b[3] = '2'; })},
        {"the control magic", with(request_bytes(), [](Bytes& b) { b[2] = 'C'; })},
        {"unknown version", with(accept_bytes(), [](Bytes& b) { b[5] = 1; })},
        {"flags set", with(repair_bytes(4), [](Bytes& b) { b[5] = 0x80; })},
        {"reserved byte 6", with(offer_bytes(), [](Bytes& b) { b[6] = 1; })},
        {"reserved byte 7", with(repair_bytes(160), [](Bytes& b) { b[7] = 1; })},
        {"type 0", with(offer_bytes(), [](Bytes& b) { b[4] = 0; })},
        {"type 8", with(offer_bytes(), [](Bytes& b) { b[4] = 8; })},
        {"type 255", with(repair_bytes(3), [](Bytes& b) { b[4] = 255; })},
        // The type decides the length: an offer's bytes read as another type are wrong for it.
        {"offer labelled repair request", with(offer_bytes(), [](Bytes& b) { b[4] = 3; })},
        {"offer labelled repair", with(offer_bytes(), [](Bytes& b) { b[4] = 4; })},
        {"offer: features none", with(offer_bytes(), [](Bytes& b) { b[8] = 0; })},
        {"offer: byte 10 not zero", with(offer_bytes(), [](Bytes& b) { b[10] = 1; })},
        {"offer: padding byte 16", with(offer_bytes(), [](Bytes& b) { b[16] = 1; })},
        {"offer: last padding byte", with(offer_bytes(), [](Bytes& b) { b[31] = 1; })},
        {"accept: features none", with(accept_bytes(), [](Bytes& b) { b[8] = 0; })},
        {"accept: unknown feature", with(accept_bytes(), [](Bytes& b) { b[8] |= 4; })},
        {"accept: unknown high feature", with(accept_bytes(), [](Bytes& b) { b[9] = 0x80; })},
        {"accept: request frames 0", with(accept_bytes(), [](Bytes& b) { store_u16(&b[10], 0); })},
        {"accept: request frames 1281", with(accept_bytes(), [](Bytes& b) { store_u16(&b[10], 1281); })},
        {"accept: padding byte 12", with(accept_bytes(), [](Bytes& b) { b[12] = 1; })},
        {"accept: last padding byte", with(accept_bytes(), [](Bytes& b) { b[31] = 1; })},
        {"request: no entry used", with(request_bytes(), [](Bytes& b) { std::fill(b.begin() + 8, b.end(), 0); })},
        {"request: entry of 161 frames", with(request_bytes(), [](Bytes& b) { store_u16(&b[12], 161); })},
        {"request: first entry 0 frames", with(request_bytes(), [](Bytes& b) { store_u16(&b[12], 0); })},
        {"request: unused entry's position", with(request_bytes(), [](Bytes& b) { b[20] = 1; })},
        {"request: last byte", with(request_bytes(), [](Bytes& b) { b[55] = 1; })},
        {"request: entry after an unused one",
         with(request_bytes({{1, 1}}), [](Bytes& b) { store_u16(&b[8 + 6 * 2 + 4], 5); })},
        {"repair: 0 frames", with(repair_bytes(2), [](Bytes& b) { store_u16(&b[12], 0); })},
        {"repair: 161 frames", with(repair_bytes(160), [](Bytes& b) { store_u16(&b[12], 161); })},
        {"repair: 161 frames at their length", with(repair_bytes(160), [](Bytes& b) {
             store_u16(&b[12], 161);
             b.resize(16 + 8 * 161, 0);
         })},
        {"repair: frames say one more", with(repair_bytes(5), [](Bytes& b) { store_u16(&b[12], 6); })},
        {"repair: frames say one fewer", with(repair_bytes(5), [](Bytes& b) { store_u16(&b[12], 4); })},
        {"repair: odd sample count", with(repair_bytes(5), [](Bytes& b) { b.resize(b.size() + 4, 0); })},
        {"repair: byte 14 not zero", with(repair_bytes(5), [](Bytes& b) { b[14] = 1; })},
        {"repair: byte 15 not zero", with(repair_bytes(160), [](Bytes& b) { b[15] = 1; })},
        {"repair: padding of one frame", with(repair_bytes(1), [](Bytes& b) { b[24] = 1; })},
        {"repair: last padding byte", with(repair_bytes(1), [](Bytes& b) { b[31] = 1; })},
        {"24 bytes: a control request's length", with(repair_bytes(1), [](Bytes& b) { b.resize(24); })},
        {"empty", {}},
        {"header only", with(offer_bytes(), [](Bytes& b) { b.resize(8); })},
        // Accepts of sync only: no repair, so no request size.
        {"accept: sync only, request frames 1",
         with(accept_bytes({feature_sync, 0}), [](Bytes& b) { store_u16(&b[10], 1); })},
        {"accept: sync only, request frames 1280",
         with(accept_bytes({feature_sync, 0}), [](Bytes& b) { store_u16(&b[10], 1280); })},
        {"accept: sync and repair, request frames 0",
         with(accept_bytes({feature_repair | feature_sync, 1}), [](Bytes& b) { store_u16(&b[10], 0); })},
        {"accept: sync and an unknown bit", with(accept_bytes({feature_sync, 0}), [](Bytes& b) { b[8] |= 4; })},
        {"clock request: reserved byte 6", with(clock_request_bytes(), [](Bytes& b) { b[6] = 1; })},
        {"clock request: flag bit 1", with(clock_request_bytes(), [](Bytes& b) { b[20] |= 2; })},
        {"clock request: flag bit 8", with(clock_request_bytes(), [](Bytes& b) { b[21] = 1; })},
        {"clock request: flag bit 31", with(clock_request_bytes(), [](Bytes& b) { b[23] = 0x80; })},
        {"clock request: padding byte 24", with(clock_request_bytes(), [](Bytes& b) { b[24] = 1; })},
        {"clock request: last padding byte", with(clock_request_bytes(), [](Bytes& b) { b[31] = 1; })},
        {"clock answer: reserved byte 7", with(clock_answer_bytes(), [](Bytes& b) { b[7] = 1; })},
        {"clock answer: version 1", with(clock_answer_bytes(), [](Bytes& b) { b[5] = 1; })},
        {"timeline: reserved byte 6", with(timeline_bytes(), [](Bytes& b) { b[6] = 0x80; })},
        {"timeline: rate 1000001", with(timeline_bytes(), [](Bytes& b) { store_u32(&b[12], 1'000'001); })},
        {"timeline: rate -1000001", with(timeline_bytes(), [](Bytes& b) {
             store_u32(&b[12], static_cast<std::uint32_t>(-1'000'001));
         })},
        {"timeline: rate most negative", with(timeline_bytes(), [](Bytes& b) { store_u32(&b[12], 0x80000000u); })},
        {"timeline: rate most positive", with(timeline_bytes(), [](Bytes& b) { store_u32(&b[12], 0x7fffffffu); })},
        {"timeline: D 0", with(timeline_bytes(), [](Bytes& b) { store_u32(&b[24], 0); })},
        {"timeline: D 1000001", with(timeline_bytes(), [](Bytes& b) { store_u32(&b[24], 1'000'001); })},
        {"timeline: D u32 max", with(timeline_bytes(), [](Bytes& b) { store_u32(&b[24], u32_max); })},
        {"timeline: padding byte 28", with(timeline_bytes(), [](Bytes& b) { b[28] = 1; })},
        {"timeline: last padding byte", with(timeline_bytes(), [](Bytes& b) { b[31] = 1; })},
        // A repair request's 56 bytes labelled as each 32-byte sync type.
        {"request labelled clock request", with(request_bytes(), [](Bytes& b) { b[4] = 5; })},
        {"request labelled clock answer", with(request_bytes(), [](Bytes& b) { b[4] = 6; })},
        {"request labelled timeline", with(request_bytes(), [](Bytes& b) { b[4] = 7; })},
    };
    // Every other length for each fixed-length type (multiples of 8, 24, remainder 4, too long),
    // the bytes zero-padded or cut.
    for (auto [name, valid] : {std::pair{"offer", offer_bytes()}, std::pair{"accept", accept_bytes()},
                               std::pair{"request", request_bytes()}, std::pair{"clock request", clock_request_bytes()},
                               std::pair{"clock answer", clock_answer_bytes()},
                               std::pair{"timeline", timeline_bytes()}}) {
        for (std::size_t n = 0; n <= 1400; ++n)
            if (n != valid.size())
                cases.push_back({std::string(name) + " of " + std::to_string(n) + " bytes",
                                 with(valid, [n](Bytes& b) { b.resize(n, 0); })});
    }
    // And for a repair of each frame count, every length but its own.
    for (std::size_t f : {1u, 2u, 3u, 100u, 160u}) {
        const Bytes valid = repair_bytes(f);
        for (std::size_t n = 0; n <= 1400; ++n)
            if (n != valid.size())
                cases.push_back({"repair of " + std::to_string(f) + " frames in " + std::to_string(n) + " bytes",
                                 with(valid, [n](Bytes& b) { b.resize(n, 0); })});
    }
    for (const Hostile& c : cases) EXPECT_FALSE(parse_extension(c.plaintext)) << c.rule;
}

// ---- Sealing and binding

TEST(Extension, SenderFramesOpenAsStreamDatagramsUnderTheRunIdAndCounter) {
    Fixed f;
    for (const Bytes& plain : {offer_bytes(), repair_bytes(1), repair_bytes(160), clock_answer_bytes(), timeline_bytes()}) {
        Bytes d = f.to_receiver(plain, 41);
        auto opened = open_stream(f.key, f.run_id, d);
        ASSERT_TRUE(opened) << plain.size();
        EXPECT_EQ(opened->stream, f.stream);
        EXPECT_EQ(opened->counter, 41u);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->plaintext.begin(), opened->plaintext.end()));
        EXPECT_TRUE(parse_extension(opened->plaintext));

        Bytes restarted = f.to_receiver(plain, 41);
        RunId other = f.run_id;
        other[0] ^= 1;
        EXPECT_FALSE(open_stream(f.key, other, restarted)) << plain.size();
    }
}

TEST(Extension, ReceiverFramesOpenOnlyAgainstTheOfferTheyAccepted) {
    Fixed f;
    const Nonce offer = f.offer_nonce();
    BoundBuffer scratch;
    for (const Bytes& plain : {accept_bytes(), request_bytes(), clock_request_bytes()}) {
        const Bytes d = f.to_sender(plain, offer);
        auto opened = open_from_receiver(f.key, offer, d, scratch);
        ASSERT_TRUE(opened) << plain.size();
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->begin(), opened->end()));

        // Another stream's offer, or the same stream's next offer (the binding renewed): it does not
        // open, and the datagram stays as it came for the control client to try.
        const Bytes copy = d;
        StreamId other_stream = f.stream;
        other_stream[15] ^= 1;
        EXPECT_FALSE(open_from_receiver(f.key, stream_nonce(other_stream, f.offer_counter), d, scratch));
        EXPECT_FALSE(open_from_receiver(f.key, stream_nonce(f.stream, f.offer_counter + 1), d, scratch));
        EXPECT_EQ(d, copy);
        // Nor under another key, nor at a length no receiver sends.
        EXPECT_FALSE(open_from_receiver(*net::key("ffeeddccbbaa99887766554433221100"), offer, d, scratch));
        Bytes longer = d;
        longer.push_back(0);
        EXPECT_FALSE(open_from_receiver(f.key, offer, longer, scratch));
    }
    // Fresh nonces: the same accept sealed twice differs.
    EXPECT_NE(f.to_sender(accept_bytes(), offer), f.to_sender(accept_bytes(), offer));
}

// An accept, a clock request and a control reply of 32 bytes of JSON are all 72 bytes on the wire:
// only opening, and then the type, tells them apart.
TEST(Extension, SeventyTwoBytesBackAreToldApartOnlyByTheOpenedType) {
    Fixed f;
    const Nonce offer = f.offer_nonce();
    const Bytes accept = f.to_sender(accept_bytes({feature_repair | feature_sync, 640}), offer);
    const Bytes clock = f.to_sender(clock_request_bytes(), offer);
    ASSERT_EQ(accept.size(), accept_size);
    ASSERT_EQ(clock.size(), accept_size);
    ASSERT_EQ(clock_request_size, accept_size);

    BoundBuffer scratch;
    auto a = open_from_receiver(f.key, offer, accept, scratch);
    ASSERT_TRUE(a);
    auto parsed_accept = parse_extension(*a);
    ASSERT_TRUE(parsed_accept && std::holds_alternative<Accept>(*parsed_accept));
    auto c = open_from_receiver(f.key, offer, clock, scratch);
    ASSERT_TRUE(c);
    auto parsed_clock = parse_extension(*c);
    ASSERT_TRUE(parsed_clock && std::holds_alternative<ClockRequest>(*parsed_clock));
    EXPECT_EQ(std::get<ClockRequest>(*parsed_clock), (ClockRequest{0x0123456789abcdefu, 40000, true}));

    // A reply bound to a control request's nonce does not open against the offer, and stays as it came.
    Bytes reply(accept_size);
    const std::string json = R"([100,"",[],"thirty-two bytes.."])";
    ASSERT_EQ(json.size() + sealing_overhead, accept_size);
    std::copy(json.begin(), json.end(), reply.begin() + nonce_size);
    seal_to_sender(f.key, stream_nonce(f.stream, f.offer_counter + 1), counting_from<nonce_size>(0xe0), reply,
                   json.size());
    const Bytes copy = reply;
    EXPECT_FALSE(open_from_receiver(f.key, offer, reply, scratch));
    EXPECT_EQ(reply, copy);
}

TEST(Extension, ABindingCountsForFiveSecondsAfterItsAccept) {
    const Instant t0 = Instant{} + 100s;
    Binding b{Fixed{}.offer_nonce(), t0};
    EXPECT_TRUE(b.live(t0));
    EXPECT_TRUE(b.live(t0 + 4999ms));
    EXPECT_FALSE(b.live(t0 + 5s));  // stale: no extension frames but the offer until the next accept
    b.accepted = t0 + 5s;           // the next accept renews it
    EXPECT_TRUE(b.live(t0 + 9s));
}

// ---- Known-answer vectors (tests/net/vectors/check.py opens the same files on its own).

TEST(ExtensionVectors, EveryFrameIsByteForByteTheSame) {
    Fixed f;
    expect_vector("extension_offer.hex", f.to_receiver(offer_bytes({feature_repair, 48000}), f.offer_counter));
    expect_vector("extension_accept.hex", f.to_sender(accept_bytes({feature_repair, 640}), f.offer_nonce(),
                                                      f.accept_nonce));
    expect_vector("extension_request.hex", f.to_sender(request_bytes({{1000, 160}, {0xffffff00u, 3}}),
                                                       f.offer_nonce(), f.request_nonce));
    expect_vector("extension_repair_1frame.hex", f.to_receiver(repair_bytes(1, 7), 10));
    expect_vector("extension_repair_full.hex", f.to_receiver(repair_bytes(160, 0xfffffff0u), 11));
    expect_vector("extension_clock_request.hex",
                  f.to_sender(clock_request_bytes({0x0123456789abcdefu, 40000, true}), f.offer_nonce(),
                              f.clock_request_nonce));
    expect_vector("extension_clock_answer.hex",
                  f.to_receiver(clock_answer_bytes({0x0123456789abcdefu, 0xfedcba9876543210u, 0xfedcba9876a43210u}),
                                12));
    expect_vector("extension_timeline.hex",
                  f.to_receiver(timeline_bytes({0xfffffff0u, -12345, 0x1122334455667788u, 50000}), 13));
}

TEST(ExtensionVectors, StoredFramesOpenAndParse) {
    Fixed f;
    auto offer = vector_file("extension_offer.hex");
    auto opened = open_stream(f.key, f.run_id, offer);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, f.offer_counter);
    auto o = parse_extension(opened->plaintext);
    ASSERT_TRUE(o && std::holds_alternative<Offer>(*o));
    EXPECT_EQ(std::get<Offer>(*o).history_frames, 48000u);

    BoundBuffer scratch;
    auto request = vector_file("extension_request.hex");
    auto plain = open_from_receiver(f.key, f.offer_nonce(), request, scratch);
    ASSERT_TRUE(plain);
    auto r = parse_extension(*plain);
    ASSERT_TRUE(r && std::holds_alternative<RepairRequest>(*r));
    ASSERT_EQ(std::get<RepairRequest>(*r).count, 2u);
    EXPECT_EQ(std::get<RepairRequest>(*r).entries[1], (RepairEntry{0xffffff00u, 3}));

    auto clock = vector_file("extension_clock_request.hex");
    plain = open_from_receiver(f.key, f.offer_nonce(), clock, scratch);
    ASSERT_TRUE(plain);
    auto c = parse_extension(*plain);
    ASSERT_TRUE(c && std::holds_alternative<ClockRequest>(*c));
    EXPECT_EQ(std::get<ClockRequest>(*c), (ClockRequest{0x0123456789abcdefu, 40000, true}));

    auto timeline = vector_file("extension_timeline.hex");
    opened = open_stream(f.key, f.run_id, timeline);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->counter, 13u);
    auto t = parse_extension(opened->plaintext);
    ASSERT_TRUE(t && std::holds_alternative<TimelinePoint>(*t));
    EXPECT_EQ(std::get<TimelinePoint>(*t), (TimelinePoint{0xfffffff0u, -12345, 0x1122334455667788u, 50000}));
}

}  // namespace
}  // namespace quillotone::net
