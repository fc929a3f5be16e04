// The receive loop's rules, driven datagram by datagram in virtual time: which stream plays, what
// is answered, what reaches the engine and the control server.
#include "net/receiver_dispatch.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "net/control/request.hpp"
#include "net/extension.hpp"
#include "net/key.hpp"
#include "net/nearby/derive.hpp"
#include "net/seal.hpp"

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

const std::string pairing_key = "00112233445566778899aabbccddeeff";
const Endpoint sender_a{IpAddress::v4(192, 168, 1, 20), 40000};
const Endpoint sender_b{IpAddress::v4(192, 168, 1, 30), 40001};
const Endpoint stranger{IpAddress::v4(203, 0, 113, 7), 40002};
const Instant t0 = Instant{} + 1000s;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One sender's side of a stream: its key, the run id it learned, its stream id and counter.
struct TestStream {
    CipherKey key;
    RunId run_id;
    StreamId id;
    std::uint64_t counter = 0;

    TestStream(const CipherKey& k, const RunId& r) : key(k), run_id(r) { randombytes_buf(id.data(), id.size()); }

    std::vector<std::uint8_t> audio(std::uint32_t position, std::size_t frames = 160) {
        Block b;
        b.len = frames * 2;
        b.position = position;
        for (std::size_t i = 0; i < b.len; ++i) b.samples[i] = 0.25f;
        std::vector<std::uint8_t> out(audio_max_size);
        out.resize(seal_audio(key, run_id, id, counter++, b, out));
        return out;
    }
    std::vector<std::uint8_t> control(std::optional<std::uint16_t> volume) {
        auto plain = control::build_request(volume, std::nullopt);
        auto nonce = stream_nonce(id, counter++);
        std::vector<std::uint8_t> out(control_size);
        std::memcpy(out.data(), nonce.data(), nonce_size);
        std::memcpy(out.data() + nonce_size, plain.data(), plain.size());
        out.resize(seal(key, out, nonce_size + plain.size(), run_id));
        return out;
    }
    // An extension frame (its plaintext built by the caller), sealed as the sender seals it.
    std::vector<std::uint8_t> extension(std::span<const std::uint8_t> plain) {
        std::vector<std::uint8_t> out(nonce_size + plain.size() + tag_size);
        std::memcpy(out.data() + nonce_size, plain.data(), plain.size());
        seal_to_receiver(key, run_id, id, counter++, out, plain.size());
        return out;
    }
};

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
    }
    Receiver make(Source s) {
        auto r = Receiver::create(std::move(s), run_ids, t0);
        EXPECT_TRUE(r);
        return std::move(r).value();
    }
    Receiver::Outcome send(Receiver& r, std::vector<std::uint8_t> d, const Endpoint& from, Instant at) {
        datagram = std::move(d);
        return r.dispatch(datagram, from, at);
    }
    // The run id a sender at `from` learns from its acknowledgement.
    RunId run_id(const Endpoint& from) { return run_ids.of(from); }
    RunIds run_ids;
    std::vector<std::uint8_t> datagram;  // outcomes point into it
};

TEST_F(ReceiverTest, PairingKeyModeAnswersHellosAndProbesAndRejectsWhatDoesNotOpen) {
    Receiver r = make(Source::key(pairing_key));
    CipherKey key = *net::key(pairing_key);

    Hello hello = Hello::pairing();
    auto ack = send(r, {hello.bytes().begin(), hello.bytes().end()}, sender_a, t0);
    ASSERT_EQ(ack.reply.size(), ack_size);
    EXPECT_EQ(open_ack(key, hello.bytes(), ack.reply), run_id(sender_a));

    auto answer = send(r, bytes("Quillotone?"), stranger, t0);
    EXPECT_EQ(std::string(answer.reply.begin(), answer.reply.end()), "Quillotone!");
    EXPECT_TRUE(send(r, bytes("Quillotone/2?"), sender_a, t0).reply.empty());

    // A nearby hello is just a 52-byte datagram here: it fails to open and gets nothing.
    auto agreement = nearby::client(nearby::public_key(nearby::StaticSecret{}));
    ASSERT_TRUE(agreement);
    Hello nearby_hello(agreement->prefix);
    auto o = send(r, {nearby_hello.bytes().begin(), nearby_hello.bytes().end()}, sender_a, t0);
    EXPECT_TRUE(o.reply.empty());
    EXPECT_FALSE(o.audio);

    // Audio under another run id, or another key, never opens.
    RunId other_run;
    randombytes_buf(other_run.data(), other_run.size());
    TestStream stale(key, other_run);
    EXPECT_FALSE(send(r, stale.audio(0), sender_a, t0).audio);
    TestStream foreign(*net::key("ffffffffffffffffffffffffffffffff"), run_id(sender_a));
    EXPECT_FALSE(send(r, foreign.audio(0), sender_a, t0).audio);

    // A control request that opens is still dropped: no control server in this mode.
    TestStream s(key, run_id(sender_a));
    ASSERT_TRUE(send(r, s.audio(0), sender_a, t0).audio);
    EXPECT_EQ(send(r, s.control(50), sender_a, t0 + 10ms).control, nullptr);
}

TEST_F(ReceiverTest, OneStreamAtATimeAndAReplacedStreamNeverReturns) {
    Receiver r = make(Source::key(pairing_key));
    CipherKey key = *net::key(pairing_key);
    TestStream a(key, run_id(sender_a)), b(key, run_id(sender_b));

    auto first = send(r, a.audio(0), sender_a, t0);
    ASSERT_TRUE(first.audio);
    EXPECT_TRUE(first.resumed);  // the first packet follows silence
    EXPECT_EQ(first.audio->position, 0u);
    EXPECT_EQ(first.audio->samples(), 320u);
    EXPECT_FALSE(send(r, a.audio(160), sender_a, t0 + 3ms).resumed);

    // B is dropped while A plays, even from A's address (sealed for it).
    EXPECT_FALSE(send(r, b.audio(0), sender_b, t0 + 1s).audio);
    TestStream b_at_a(key, run_id(sender_a));
    b_at_a.id = b.id;
    EXPECT_FALSE(send(r, b_at_a.audio(0), sender_a, t0 + 1s).audio);
    // After 2 s of silence B takes over...
    auto takeover = send(r, b.audio(160), sender_b, t0 + 3ms + 2s);
    ASSERT_TRUE(takeover.audio);
    EXPECT_TRUE(takeover.resumed);
    // ...and A never plays again in this run, even after another silence.
    EXPECT_FALSE(send(r, a.audio(320), sender_a, t0 + 3s).audio);
    EXPECT_FALSE(send(r, a.audio(480), sender_a, t0 + 10s).audio);
}

TEST_F(ReceiverTest, CountersDropDuplicatesAndLatePacketsAndAddressChangesWaitForSilence) {
    Receiver r = make(Source::key(pairing_key));
    TestStream a(*net::key(pairing_key), run_id(sender_a));
    auto p0 = a.audio(0);
    auto p1 = a.audio(160);
    auto p2 = a.audio(320);
    EXPECT_TRUE(send(r, p0, sender_a, t0).audio);
    EXPECT_TRUE(send(r, p2, sender_a, t0 + 1ms).audio);
    EXPECT_FALSE(send(r, p1, sender_a, t0 + 2ms).audio);  // older counter, late
    EXPECT_FALSE(send(r, p2, sender_a, t0 + 3ms).audio);  // duplicate
    // The same stream from another address (which was answered, so it knows its run id there) plays
    // only after silence.
    a.run_id = run_id(sender_b);
    EXPECT_FALSE(send(r, a.audio(480), sender_b, t0 + 1s).audio);
    EXPECT_TRUE(send(r, a.audio(640), sender_b, t0 + 3s).audio);
}

TEST_F(ReceiverTest, MalformedAndOversizedDatagramsAreDropped) {
    Receiver r = make(Source::key(pairing_key));
    TestStream a(*net::key(pairing_key), run_id(sender_a));
    auto good = a.audio(0);
    std::vector<std::vector<std::uint8_t>> bad = {
        {},
        bytes("QN01"),                                     // short hello
        std::vector<std::uint8_t>(51, 0),                  // below the smallest sealed datagram
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),  // truncated
        std::vector<std::uint8_t>(2048, 0x5a),             // oversized junk
    };
    auto flipped = good;
    flipped[30] ^= 1;
    bad.push_back(flipped);
    for (auto& d : bad) {
        auto o = send(r, d, sender_a, t0);
        EXPECT_TRUE(o.reply.empty());
        EXPECT_FALSE(o.audio);
        EXPECT_EQ(o.control, nullptr);
    }
    EXPECT_TRUE(send(r, good, sender_a, t0).audio);  // nothing above changed the state
}

class NearbyTest : public ReceiverTest {
protected:
    void SetUp() override {
        ReceiverTest::SetUp();
        randombytes_buf(secret.data(), secret.size());
        identity.secret = secret;
        identity.announcement = nearby::make_announcement(nearby::public_key(secret), "studio");
    }
    // A sender's hello and the key it agreed.
    std::pair<std::vector<std::uint8_t>, CipherKey> hello() {
        auto agreement = nearby::client(nearby::public_key(secret));
        Hello h(agreement->prefix);
        return {{h.bytes().begin(), h.bytes().end()}, agreement->key};
    }
    nearby::StaticSecret secret;
    nearby::Identity identity;
};

TEST_F(NearbyTest, AnswersOnlyLocalIpv4Sources) {
    Receiver r = make(Source::nearby(identity));
    auto local = send(r, bytes("Quillotone/2?"), sender_a, t0);
    EXPECT_EQ(std::vector<std::uint8_t>(local.reply.begin(), local.reply.end()), identity.announcement);
    const Endpoint v6{*IpAddress::parse("fe80::1"), 40000};
    for (const Endpoint& from : {stranger, v6}) {
        EXPECT_TRUE(send(r, bytes("Quillotone/2?"), from, t0).reply.empty());
        EXPECT_TRUE(send(r, hello().first, from, t0).reply.empty());
    }
    // A hello whose key has small order agrees nothing and gets no answer.
    std::vector<std::uint8_t> small_order(hello_nearby_size, 0);
    std::memcpy(small_order.data(), "QN02", 4);
    EXPECT_TRUE(send(r, small_order, sender_a, t0).reply.empty());
    // Pairing-key traffic gets no answer in this mode.
    EXPECT_TRUE(send(r, bytes("Quillotone?"), sender_a, t0).reply.empty());
    Hello pairing = Hello::pairing();
    EXPECT_TRUE(send(r, {pairing.bytes().begin(), pairing.bytes().end()}, sender_a, t0).reply.empty());
}

TEST_F(NearbyTest, AgreesPerPeerAndKeepsThePlayingPeer) {
    Receiver r = make(Source::nearby(identity));
    auto [hello_a, key_a] = hello();
    auto ack = send(r, hello_a, sender_a, t0);
    ASSERT_EQ(open_ack(key_a, hello_a, ack.reply), run_id(sender_a));

    TestStream a(key_a, run_id(sender_a));
    ASSERT_TRUE(send(r, a.audio(0), sender_a, t0 + 1ms).audio);

    // The periodic repeat (same ephemeral key, new hello nonce) is acknowledged while playing.
    auto repeat = hello_a;
    randombytes_buf(repeat.data() + hello_nearby_prefix_size, hello_nonce_size);
    auto again = send(r, repeat, sender_a, t0 + 1s);
    EXPECT_EQ(open_ack(key_a, repeat, again.reply), run_id(sender_a));

    // Another sender's hello waits for silence; then its key replaces A's.
    auto [hello_b, key_b] = hello();
    EXPECT_TRUE(send(r, hello_b, sender_b, t0 + 1s).reply.empty());
    auto later = send(r, hello_b, sender_b, t0 + 1ms + 2s);
    EXPECT_EQ(open_ack(key_b, hello_b, later.reply), run_id(sender_b));
    EXPECT_FALSE(send(r, a.audio(160), sender_a, t0 + 3s).audio);
    TestStream b(key_b, run_id(sender_b));
    EXPECT_TRUE(send(r, b.audio(0), sender_b, t0 + 3s).audio);
}

TEST_F(NearbyTest, ControlRequestsOnlyFromTheCurrentStreamWhilePlaying) {
    Receiver r = make(Source::nearby(identity));
    auto [h, key] = hello();
    send(r, h, sender_a, t0);
    TestStream a(key, run_id(sender_a));
    ASSERT_TRUE(send(r, a.audio(0), sender_a, t0).audio);

    auto request = send(r, a.control(150), sender_a, t0 + 100ms);
    ASSERT_NE(request.control, nullptr);
    EXPECT_EQ(request.control->body.volume, 150);
    EXPECT_EQ(request.control->peer, sender_a);
    EXPECT_EQ(request.control->nonce, stream_nonce(a.id, a.counter - 1));

    // Replayed: its counter is no longer ahead.
    auto replay = datagram;
    EXPECT_EQ(r.dispatch(replay, sender_a, t0 + 200ms).control, nullptr);
    // More than 2 s after the last audio: dropped.
    EXPECT_EQ(send(r, a.control(100), sender_a, t0 + 2s).control, nullptr);
}

// Extension frames from the playing stream open but are nothing this receiver knows: dropped before
// they touch the stream's counter or its silence, whatever their type.
// Loss repair with the playing stream: an offer is accepted with an accept bound to it, repairs then
// reach the engine while the binding lives, and the receiver's requests go out bound to that offer;
// everything else of the extension changes nothing, not even the counter.
TEST_F(NearbyTest, OffersAreAcceptedAndRepairsTakenOnlyWhileTheAcceptBinds) {
    Receiver r = make(Source::nearby(identity));
    auto [h, key] = hello();
    send(r, h, sender_a, t0);
    TestStream a(key, run_id(sender_a));
    ASSERT_TRUE(send(r, a.audio(0), sender_a, t0).audio);

    std::array<std::uint8_t, repair_plain_max_size> plain;
    const std::vector<float> samples(2 * repair_max_frames, 0.5f);
    const auto repair = [&](std::uint32_t position, std::size_t frames) {
        return a.extension(std::span(plain).first(write_repair(position, std::span(samples).first(2 * frames), plain)));
    };
    const auto offer = [&] { return a.extension(std::span(plain).first(write_offer({feature_repair, 5120}, plain))); };

    // Before any accept: a repair is dropped, and no request can be made.
    EXPECT_FALSE(send(r, repair(160, 160), sender_a, t0 + 10ms).repair);
    const RepairEntry asked{160, 160};
    EXPECT_TRUE(r.repair_request(std::span(&asked, 1), t0 + 10ms).datagram.empty());

    // Wrong-way types, an offer of features we do not know, and offers from elsewhere: nothing.
    std::vector<std::vector<std::uint8_t>> nothing;
    nothing.push_back(a.extension(std::span(plain).first(write_accept({feature_repair, 160}, plain))));
    nothing.push_back(a.extension(std::span(plain).first(write_repair_request(std::span(&asked, 1), plain))));
    nothing.push_back(a.extension(std::span(plain).first(write_offer({1u << 5, 5120}, plain))));
    for (std::size_t i = 0; i < nothing.size(); ++i) {
        auto o = send(r, nothing[i], sender_a, t0 + 20ms);
        EXPECT_TRUE(o.reply.empty() && !o.audio && !o.repair && !o.control) << i;
    }
    EXPECT_TRUE(send(r, offer(), sender_b, t0 + 20ms).reply.empty());  // another source

    // The offer: one accept, to the stream's own source, bound to the offer's nonce.
    const auto offered = offer();
    auto o = send(r, offered, sender_a, t0 + 30ms);
    ASSERT_EQ(o.reply.size(), accept_size);
    EXPECT_TRUE(o.proven);
    const auto offer_nonce = std::span(offered).first<nonce_size>();
    BoundBuffer scratch;
    auto accepted = open_from_receiver(key, offer_nonce, o.reply, scratch);
    ASSERT_TRUE(accepted);
    auto accept = parse_extension(*accepted);
    ASSERT_TRUE(accept && std::holds_alternative<Accept>(*accept));
    EXPECT_EQ(std::get<Accept>(*accept), (Accept{feature_repair, static_cast<std::uint16_t>(request_max_frames)}));
    // The frames before it moved no counter; the offer did: an audio packet behind it is stale.
    TestStream behind = a;
    behind.counter -= 1;
    EXPECT_FALSE(send(r, behind.audio(160), sender_a, t0 + 30ms).audio);

    // A repair now reaches the engine, pointing into the datagram; a request is bound to the offer.
    auto taken = send(r, repair(160, 150), sender_a, t0 + 40ms);
    ASSERT_TRUE(taken.repair);
    EXPECT_EQ(taken.repair->position, 160u);
    EXPECT_EQ(taken.repair->frames, 150u);
    EXPECT_EQ(taken.repair->sample(299), 0.5f);
    const RepairEntry entries[] = {{320, 160}, {800, 40}};
    auto request = r.repair_request(entries, t0 + 40ms);
    ASSERT_EQ(request.datagram.size(), repair_request_size);
    EXPECT_EQ(request.to, sender_a);
    auto opened = open_from_receiver(key, offer_nonce, request.datagram, scratch);
    ASSERT_TRUE(opened);
    auto parsed = parse_extension(*opened);
    ASSERT_TRUE(parsed && std::holds_alternative<RepairRequest>(*parsed));
    const auto used = std::get<RepairRequest>(*parsed).used();
    EXPECT_TRUE(std::equal(used.begin(), used.end(), std::begin(entries), std::end(entries)));

    // Keep the stream playing past the binding's lifetime without another offer: it lapses.
    for (int ms = 100; ms <= 5100; ms += 500) ASSERT_TRUE(send(r, a.audio(480 + ms), sender_a, t0 + std::chrono::milliseconds(ms)).audio);
    EXPECT_FALSE(send(r, repair(160, 160), sender_a, t0 + 5100ms).repair);
    EXPECT_TRUE(r.repair_request(entries, t0 + 5100ms).datagram.empty());
    // A new offer binds again.
    EXPECT_FALSE(send(r, offer(), sender_a, t0 + 5200ms).reply.empty());
    EXPECT_TRUE(send(r, repair(160, 160), sender_a, t0 + 5200ms).repair);

    // And they keep nothing alive: an offer 1.5 s after the last audio leaves the stream silent at 2 s,
    // when another sender takes over, and without the old stream's binding.
    EXPECT_FALSE(send(r, offer(), sender_a, t0 + 6600ms).reply.empty());
    auto [h2, key2] = hello();
    ASSERT_FALSE(send(r, h2, sender_b, t0 + 7200ms).reply.empty());
    TestStream b(key2, run_id(sender_b));
    EXPECT_TRUE(send(r, b.audio(0), sender_b, t0 + 7200ms).audio);
    EXPECT_FALSE(r.repairing(t0 + 7200ms));
    EXPECT_TRUE(r.repair_request(entries, t0 + 7200ms).datagram.empty());
}

// A forged source must not turn the receiver into an amplifier, nor take a sender's answers: a flood
// of probes or hellos from one address and port gets a burst of answers and then four a second,
// while the probes and hellos of another port of that address, and everything from other
// addresses, are answered as before.
TEST_F(ReceiverTest, AFloodFromOnePortGetsAFewAnswersAndLeavesItsOtherPortsAndOtherAddressesAnswered) {
    const CipherKey key = *net::key(pairing_key);
    const Endpoint forger{sender_a.ip, 50000};
    const Endpoint sender_a_probe{sender_a.ip, 40100};
    const auto probe = bytes("Quillotone?");
    const auto hello_bytes = [] {
        Hello h = Hello::pairing();
        return std::vector<std::uint8_t>(h.bytes().begin(), h.bytes().end());
    };
    struct Case {
        const char* flood;
        std::vector<std::uint8_t> datagram;
    };
    const Case cases[] = {{"probes", probe}, {"hellos", hello_bytes()}};
    for (const auto& c : cases) {
        Receiver r = make(Source::key(pairing_key));
        int flood_answers = 0;
        for (int ms = 0; ms < 10000; ++ms) {
            const Instant at = t0 + std::chrono::milliseconds(ms);
            flood_answers += !send(r, c.datagram, forger, at).reply.empty();
            if (ms % 1000 != 500) continue;
            for (const Endpoint& from : {sender_a, sender_b}) {
                const auto hello = hello_bytes();
                EXPECT_EQ(open_ack(key, hello, send(r, hello, from, at).reply), run_id(from)) << c.flood << " " << ms;
            }
            for (const Endpoint& from : {sender_b, sender_a_probe}) {
                const auto answer = send(r, probe, from, at).reply;
                EXPECT_EQ(std::string(answer.begin(), answer.end()), "Quillotone!") << c.flood << " " << ms;
            }
        }
        EXPECT_EQ(flood_answers, AnswerLimit::burst + 39) << c.flood;
        // Audio is not limited: a stream from the flooding address still plays.
        TestStream s(key, run_id(forger));
        for (std::uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(send(r, s.audio(160 * i), forger, t0 + 10s).audio) << c.flood;
    }
}

// Hellos from ever new sources (as many as a forger likes) are each within their own allowance: up to
// the receiver's cap every one is answered, so a new sender among them connects at once; beyond it the
// cap bounds what the receiver sends, and the playing stream's hellos are answered apart from it.
TEST_F(ReceiverTest, AFloodOfHellosFromEverNewSourcesIsAnsweredUpToTheReceiversCap) {
    const CipherKey key = *net::key(pairing_key);
    Hello forged = Hello::pairing();
    const std::vector<std::uint8_t> forged_bytes(forged.bytes().begin(), forged.bytes().end());
    std::uint32_t n = 0;
    const auto source = [&n] {
        ++n;
        return Endpoint{IpAddress::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                      static_cast<std::uint8_t>(n)),
                        static_cast<std::uint16_t>(1024 + n % 60000)};
    };
    struct Case {
        int per_ms;
        int answered;  // of the forged hellos in 10 s
    };
    const Case cases[] = {
        {5, 50'000},  // 5,000 a second: all
        {10, AnswersBucket::burst + static_cast<int>(9999ms / AnswersBucket::interval)},  // 10,000 a second: the cap
    };
    for (const auto& c : cases) {
        Receiver r = make(Source::key(pairing_key));
        TestStream s(key, run_id(sender_b));
        Hello own = Hello::pairing();
        int forged_answers = 0;
        for (int ms = 0; ms < 10000; ++ms) {
            const Instant at = t0 + std::chrono::milliseconds(ms);
            if (ms % 100 == 0 && ms >= 5000) {
                ASSERT_TRUE(send(r, s.audio(160 * static_cast<std::uint32_t>(ms / 100)), sender_b, at).audio);
            }
            for (int i = 0; i < c.per_ms; ++i) forged_answers += !send(r, forged_bytes, source(), at).reply.empty();
            if (ms == 2500 && c.per_ms == 5) {  // a new sender connects among them
                const std::vector<std::uint8_t> hello(own.bytes().begin(), own.bytes().end());
                EXPECT_EQ(open_ack(key, hello, send(r, hello, sender_a, at).reply), run_id(sender_a));
            }
            if (ms % 1000 == 500 && ms >= 5000) {  // the playing stream's hellos, above the cap too
                own.renew();
                const std::vector<std::uint8_t> hello(own.bytes().begin(), own.bytes().end());
                EXPECT_EQ(open_ack(key, hello, send(r, hello, sender_b, at).reply), run_id(sender_b)) << ms;
            }
        }
        EXPECT_EQ(forged_answers, c.answered) << c.per_ms;
    }
}

// A stranger who sees the traffic forges the playing sender's hellos from its very address and port:
// fresh ones, or its own sent again. The sender's own hello is answered every second; a replay is
// not; hellos from another port of its address use up that port's answers only.
TEST_F(ReceiverTest, HellosForgedFromThePlayingSendersAddressAndPortDoNotStarveItsOwn) {
    const CipherKey key = *net::key(pairing_key);
    const Endpoint other_port{sender_a.ip, 50000};
    for (const bool replays : {false, true}) {
        Receiver r = make(Source::key(pairing_key));
        TestStream s(key, run_id(sender_a));
        Hello own = Hello::pairing();
        std::vector<std::vector<std::uint8_t>> sent;  // the sender's hellos, for replaying
        int forged_answers = 0, other_port_answers = 0;
        for (int ms = 0; ms < 10000; ++ms) {
            const Instant at = t0 + std::chrono::milliseconds(ms);
            if (ms % 100 == 0) {
                ASSERT_TRUE(send(r, s.audio(160 * static_cast<std::uint32_t>(ms / 100)), sender_a, at).audio);
            }
            Hello fresh = Hello::pairing();
            const std::vector<std::uint8_t> forged =
                replays && !sent.empty() ? sent[static_cast<std::size_t>(ms) % sent.size()]
                                         : std::vector<std::uint8_t>(fresh.bytes().begin(), fresh.bytes().end());
            if (replays && sent.empty()) continue;
            forged_answers += !send(r, forged, sender_a, at).reply.empty();
            other_port_answers += !send(r, forged, other_port, at).reply.empty();
            if (ms % 1000 == 500) {
                own.renew();
                sent.emplace_back(own.bytes().begin(), own.bytes().end());
                EXPECT_EQ(open_ack(key, sent.back(), send(r, sent.back(), sender_a, at).reply), run_id(sender_a))
                    << replays << " " << ms;
            }
        }
        // Every fresh forgery is answered, to the sender alone; no replay is.
        EXPECT_EQ(forged_answers, replays ? 0 : 10'000) << replays;
        EXPECT_LE(other_port_answers, AnswerLimit::burst + 39) << replays;
    }
}

// A stranger learns the run id of its own source from an ordinary hello, then forges another
// computer's source: a hello with a key of its own making, audio and control requests sealed with
// that key. None of it opens there, so nothing plays and nothing is asked of the control server.
TEST_F(NearbyTest, AudioAndRequestsForgedFromAnotherSourceDoNotOpen) {
    Receiver r = make(Source::nearby(identity));
    const Endpoint attacker{IpAddress::v4(192, 168, 1, 66), 40000};
    auto [own_hello, own_key] = hello();
    const auto learned = open_ack(own_key, own_hello, send(r, own_hello, attacker, t0).reply);
    ASSERT_TRUE(learned);
    auto [forged_hello, forged_key] = hello();
    EXPECT_FALSE(send(r, forged_hello, sender_b, t0 + 1ms).reply.empty());  // its answer goes to B
    TestStream forged(forged_key, *learned);
    for (int i = 0; i < 10; ++i) {
        const Instant at = t0 + 10ms + i * 3ms;
        const auto audio = send(r, forged.audio(160 * static_cast<std::uint32_t>(i)), sender_b, at);
        EXPECT_FALSE(audio.audio);
        EXPECT_FALSE(audio.resumed);
        EXPECT_EQ(send(r, forged.control(5), sender_b, at).control, nullptr);
    }
    // B's own run id is unknown to the attacker; with it (as B would learn it) the same key opens.
    TestStream as_b(forged_key, run_id(sender_b));
    EXPECT_TRUE(send(r, as_b.audio(0), sender_b, t0 + 100ms).audio);
    EXPECT_NE(*learned, run_id(sender_b));
}

TEST_F(NearbyTest, AFloodOfProbesAndHellosFromOneAddressGetsAFewAnswersAndOthersAreStillAnswered) {
    Receiver r = make(Source::nearby(identity));
    auto [hello_a, key_a] = hello();
    int answered = 0;
    for (int i = 0; i < 1000; ++i)
        answered += !send(r, i % 2 ? hello_a : bytes("Quillotone/2?"), sender_a, t0).reply.empty();
    EXPECT_EQ(answered, 2 * AnswerLimit::burst);  // the probes' allowance and the hellos'
    EXPECT_EQ(send(r, bytes("Quillotone/2?"), sender_b, t0).reply.size(), identity.announcement.size());
    // The first sender's stream plays; another computer's discovery and the sender's own hello once
    // a second are answered all along, while its IP address, forged, keeps flooding.
    TestStream a(key_a, run_id(sender_a));
    const Endpoint forger{sender_a.ip, 50000};
    for (int second = 1; second <= 10; ++second) {
        const Instant at = t0 + std::chrono::seconds(second);
        EXPECT_TRUE(send(r, a.audio(160 * static_cast<std::uint32_t>(second)), sender_a, at).audio);
        for (int i = 0; i < 100; ++i) send(r, i % 2 ? hello_a : bytes("Quillotone/2?"), forger, at + i * 1ms);
        auto repeat = hello_a;
        randombytes_buf(repeat.data() + hello_nearby_prefix_size, hello_nonce_size);
        EXPECT_EQ(open_ack(key_a, repeat, send(r, repeat, sender_a, at + 100ms).reply), run_id(sender_a)) << second;
        for (int probe = 0; probe < 2; ++probe)
            EXPECT_FALSE(send(r, bytes("Quillotone/2?"), sender_b, at + probe * 400ms).reply.empty()) << second;
    }
}

// Each nearby hello with a new key costs a key agreement. While the receiver is idle, a flood of them
// from ever new sources, at 1,000 a second, is within the agreement rate: a sender that comes in the
// middle of it is answered and plays. Beyond
// the rate, agreements are capped; while a stream plays, new keys cost nothing, and the stream's
// hellos and discovery are answered beside the flood.
TEST_F(NearbyTest, AFloodOfNewKeysLeavesANewSenderItsKeyAndIsBoundedByTheAgreementRate) {
    Receiver r = make(Source::nearby(identity));
    std::vector<std::vector<std::uint8_t>> keys;
    for (int i = 0; i < 64; ++i) keys.push_back(hello().first);
    int agreed = 0;
    int sent = 0;
    const auto flood = [&](Instant at) {
        const Endpoint from{IpAddress::v4(192, 168, static_cast<std::uint8_t>(sent / 250 % 250),
                                          static_cast<std::uint8_t>(2 + sent % 250)),
                            static_cast<std::uint16_t>(10000 + sent % 40000)};
        agreed += !send(r, keys[static_cast<std::size_t>(sent) % keys.size()], from, at).reply.empty();
        ++sent;
    };
    // A comes in the middle and sends its first packet 50 ms (50 agreements with others) after its
    // answer; B only after 300 ms, when its agreement has been given up, so its packets are dropped
    // until its next hello (a sender repeats it every second) agrees again.
    auto [hello_a, key_a] = hello();
    auto [hello_b, key_b] = hello();
    TestStream a(key_a, run_id(sender_a)), b(key_b, run_id(sender_b));
    for (int ms = 0; ms < 5000; ++ms) {
        const Instant at = t0 + std::chrono::milliseconds(ms);
        flood(at);
        if (ms == 1000) {
            ASSERT_EQ(open_ack(key_b, hello_b, send(r, hello_b, sender_b, at).reply), run_id(sender_b));
        }
        if (ms == 1300) {
            EXPECT_FALSE(send(r, b.audio(0), sender_b, at).audio);
        }
        if (ms == 2000) {
            ASSERT_EQ(open_ack(key_b, hello_b, send(r, hello_b, sender_b, at).reply), run_id(sender_b));
        }
        if (ms == 2003) {
            EXPECT_TRUE(send(r, b.audio(160), sender_b, at).audio);
        }
        if (ms == 4950) {
            ASSERT_EQ(open_ack(key_a, hello_a, send(r, hello_a, sender_a, at).reply), run_id(sender_a));
        }
    }
    // Every one of them, but for the two seconds after B's packet (while it played, new keys waited).
    EXPECT_EQ(agreed, 5'000 - 1'999);
    const Instant start = t0 + 5s;
    ASSERT_TRUE(send(r, a.audio(0), sender_a, start).audio);

    agreed = 0;
    for (int ms = 1; ms < 10000; ++ms) {
        const Instant at = start + std::chrono::milliseconds(ms);
        if (ms % 100 == 0) {
            ASSERT_TRUE(send(r, a.audio(160 * static_cast<std::uint32_t>(ms / 100)), sender_a, at).audio) << ms;
        }
        for (int i = 0; i < 5; ++i) flood(at);
        if (ms % 1000 == 500) {
            auto repeat = hello_a;
            randombytes_buf(repeat.data() + hello_nearby_prefix_size, hello_nonce_size);
            EXPECT_EQ(open_ack(key_a, repeat, send(r, repeat, sender_a, at).reply), run_id(sender_a)) << ms;
            // Nor do the new keys use up the answers that discovery gets.
            EXPECT_FALSE(send(r, bytes("Quillotone/2?"), sender_b, at).reply.empty()) << ms;
        }
    }
    EXPECT_EQ(agreed, 0);

    // Idle again, 5,000 new keys a second for ten seconds meet the cap.
    agreed = 0;
    const Instant idle = start + 15s;
    for (int ms = 0; ms < 10000; ++ms)
        for (int i = 0; i < 5; ++i) flood(idle + std::chrono::milliseconds(ms));
    EXPECT_EQ(agreed, AgreementsBucket::burst + static_cast<int>(9999ms / AgreementsBucket::interval));
}

TEST_F(ReceiverTest, AddressModeTakesPlainAudioFromItsAddressOnly) {
    Receiver r = make(Source::address(sender_a.ip));
    std::vector<std::uint8_t> plain(4 + 8 * 10, 0);
    plain[0] = 7;
    auto o = send(r, plain, {sender_a.ip, 1}, t0);
    ASSERT_TRUE(o.audio);
    EXPECT_EQ(o.audio->position, 7u);
    EXPECT_FALSE(send(r, plain, sender_b, t0).audio);
    EXPECT_FALSE(send(r, std::vector<std::uint8_t>(4 + 8 * 10 + 2, 0), sender_a, t0).audio);  // not 4 mod 8
    EXPECT_TRUE(send(r, bytes("Quillotone?"), sender_a, t0).reply.empty());
}

TEST_F(ReceiverTest, BadPairingKeyFailsAtStartWithTheKeysMessage) {
    auto r = Receiver::create(Source::key("123"), run_ids, t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Enter the receiver's 32-character pairing key");
}

}  // namespace
}  // namespace quillotone::net
