// The remote-settings client, driven by an injected clock: no sleeping.
#include "net/control/remote.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "net/control/request.hpp"
#include "net/seal.hpp"
#include "vectors.hpp"

namespace quillotone::control {
namespace {

using namespace std::chrono_literals;
using testing::expect_vector;

// Exercises Remote as a state machine whose stream id, packet counter and time all come in as
// arguments. The window calls record what the user wants, next() decides whether a request is due
// and remembers it as pending, and reply() applies an answer only if it belongs to that pending
// request. A test therefore has to keep the buffer next() returned, since its nonce is needed to
// seal a matching answer. The closing tests hold the size limit and the exact bytes of both
// datagrams.
const std::string speakers = "eed0ea46fc72090bc339c9dea10661a3";
const std::string studio = "0123456789abcdef0123456789abcdef";

CipherKey test_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> k;
    k.fill(fill);
    return CipherKey(std::span<const std::uint8_t, 32>(k));
}

std::string reply_json(std::uint16_t volume = 100, const std::string& output = "") {
    return write_reply(Reply{volume, output, {{speakers, "Speakers"}, {studio, "Studio"}}, ""});
}

// value() throws when seal_reply refuses the text, so an oversized reply fails the test at once.
// The request must hold at least nonce_size bytes.
std::vector<std::uint8_t> sealed_reply(const CipherKey& key, std::span<const std::uint8_t> request_nonce,
                                       const std::string& json) {
    return seal_reply(key, request_nonce.first<net::nonce_size>(), json).value();
}

// A sender loop in miniature: a stream, its counter and a clock the test moves.
class Client : public ::testing::Test {
protected:
    // The counter moves only when a request was made. It is part of the nonce, so two requests
    // never share one, and an answer can be told apart from the answer to an earlier copy.
    std::optional<RequestBuffer> next() {
        auto r = remote.next(stream, counter, now);
        if (r) ++counter;
        return r;
    }
    // Answers `request` the way a receiver would.
    void answer(const RequestBuffer& request, const std::string& json = reply_json()) {
        remote.reply(key, sealed_reply(key, std::span(request).first(net::nonce_size), json), now);
    }
    // next() returns the nonce followed by plaintext that is not sealed yet, so the body can be
    // parsed without the key.
    static std::optional<RequestBody> body(const RequestBuffer& r) {
        return parse_request(std::span(r).subspan(net::nonce_size));
    }

    Remote remote;
    CipherKey key = test_key(0x42);
    net::StreamId stream{0xb0, 0xb1, 0xb2};
    std::uint64_t counter = 1;  // requests only follow the first audio packet
    Instant t0 = Instant{} + 1000s;
    Instant now = t0;
};

TEST_F(Client, ClosedWithNothingWantedNeverAsks) {
    for (auto at : {0s, 1s, 10s, 1000s}) {
        now = t0 + at;
        EXPECT_FALSE(next());
    }
    // An old reply alone makes no refresh due while the section is closed.
    remote.last_reply = t0 - 1h;
    EXPECT_FALSE(next());
}

TEST_F(Client, OpenSectionRefreshesAboutEverySecond) {
    remote.toggle();
    auto first = next();
    ASSERT_TRUE(first);
    // Nonce: the stream id, then the packet counter little-endian.
    EXPECT_EQ(hex::encode(std::span(*first).first(24)), "b0b1b200000000000000000000000000" "0100000000000000");
    EXPECT_EQ(body(*first), RequestBody{});  // a pure refresh
    ASSERT_TRUE(remote.pending);

    // The answer comes 300 ms after the request to show which of them the refresh counts from: the
    // next one is due at 300 + 1000 = 1300 ms, not at 1000.
    now = t0 + 300ms;
    answer(*first);
    ASSERT_TRUE(remote.state);
    EXPECT_FALSE(remote.pending);
    EXPECT_EQ(remote.last_reply, now);

    now = t0 + 1299ms;  // 999 ms after the reply: still the same whole second
    EXPECT_FALSE(next());
    now = t0 + 1300ms;
    EXPECT_TRUE(next());
}

TEST_F(Client, UnansweredRequestIsRepeatedEvery1100Ms) {
    remote.toggle();
    ASSERT_TRUE(next());
    now = t0 + 1099ms;
    EXPECT_FALSE(next());
    now = t0 + 1100ms;
    auto retry = next();
    ASSERT_TRUE(retry);
    EXPECT_EQ(remote.pending->sent, now);
    // If a retry moved this too, the five seconds would start over every 1.1 s and a silent
    // receiver would never be given up.
    EXPECT_EQ(remote.first_unanswered, t0);  // the give-up clock keeps running
}

TEST_F(Client, AChangeGoesOut75MsAfterThePendingRequest) {
    remote.toggle();
    ASSERT_TRUE(next());
    now = t0 + 10ms;
    remote.pick_output(studio);
    remote.set_volume(80);
    now = t0 + 74ms;
    EXPECT_FALSE(next());
    // The 75 ms run from the sending of the pending request at t0, not from the change at 10 ms,
    // which would give 85. Both changes travel in one request.
    now = t0 + 75ms;
    auto change = next();
    ASSERT_TRUE(change);
    auto b = body(*change);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->volume, 80);
    EXPECT_EQ(b->output_token(), studio);
}

TEST_F(Client, OnlyTheAnswerToTheLastRequestCounts) {
    remote.toggle();
    auto first = next();
    now = t0 + 1100ms;
    auto second = next();
    ASSERT_TRUE(first && second);

    // The retry took counter 2 and replaced the pending nonce, so an answer sealed for counter 1
    // no longer matches and must leave the pending request alone.
    answer(*first);  // the reply to the replaced copy
    EXPECT_FALSE(remote.state);
    EXPECT_TRUE(remote.pending);
    answer(*second);
    EXPECT_TRUE(remote.state);
    EXPECT_FALSE(remote.pending);
}

TEST_F(Client, ASilentReceiverMakesItUnavailableAfterFiveSeconds) {
    remote.set_volume(120);
    remote.pick_output(studio);
    ASSERT_TRUE(next());
    int sent = 1;
    // Steps of 1 ms catch the retries at the exact moment they fall due; a sixth would come at 5.5
    // s, after the limit.
    for (now = t0 + 1ms; now < t0 + 5000ms; now += 1ms) sent += next().has_value();
    EXPECT_EQ(sent, 5);  // at 0, 1.1, 2.2, 3.3 and 4.4 s
    EXPECT_FALSE(remote.unavailable);

    now = t0 + 5000ms;
    // Giving up happens inside next(), so it needs the loop to keep calling. The wishes are
    // dropped with the pending request; otherwise a closed section would go on asking for them.
    EXPECT_FALSE(next());
    EXPECT_TRUE(remote.unavailable);
    EXPECT_FALSE(remote.wanted_volume);
    EXPECT_FALSE(remote.wanted_output);
    EXPECT_FALSE(remote.pending);
    EXPECT_FALSE(remote.state);
    EXPECT_TRUE(remote.display().unavailable);
    // Closed and nothing wanted any more: it stays quiet.
    now += 10s;
    EXPECT_FALSE(next());
}

TEST_F(Client, AfterGivingUpAnOpenSectionStartsAgain) {
    remote.toggle();
    ASSERT_TRUE(next());
    now = t0 + 5s;
    EXPECT_FALSE(next());
    EXPECT_TRUE(remote.unavailable);
    // The call that gives up sends nothing, but it leaves nothing pending, so the next call at the
    // same instant may send.
    auto again = next();
    ASSERT_TRUE(again);
    answer(*again);
    EXPECT_FALSE(remote.unavailable);
    EXPECT_TRUE(remote.state);
}

TEST_F(Client, AReplyConfirmsOnlyWhatThePendingRequestAskedFor) {
    remote.set_volume(80);
    auto request = next();
    ASSERT_TRUE(request);
    remote.set_volume(90);  // the user moved on while the request was in flight
    answer(*request, reply_json(80));
    // The reply confirms 80, which is no longer the wish, so 90 survives and display() shows it
    // over the receiver's value.
    EXPECT_EQ(remote.wanted_volume, 90);
    EXPECT_EQ(remote.display().state->volume, 90);
    auto follow_up = next();  // at once: nothing is pending
    ASSERT_TRUE(follow_up);
    EXPECT_EQ(body(*follow_up)->volume, 90);
    answer(*follow_up, reply_json(90));
    EXPECT_FALSE(remote.wanted_volume);
    EXPECT_FALSE(next());  // closed and nothing wanted
}

TEST_F(Client, IgnoresRepliesThatAreNotValid) {
    remote.toggle();
    auto request = next();
    ASSERT_TRUE(request);
    const auto nonce = std::span(*request).first(net::nonce_size);
    const std::string bad_token = write_reply(Reply{100, "", {{studio.substr(1), "Studio"}}, ""});  // 31 digits
    const std::string loud = "[201,\"\",[],\"\"]";
    for (const auto& d : {
             // The last entry is one byte shorter than a 24-byte nonce plus a 16-byte tag, so it
             // cannot hold even an empty message.
             sealed_reply(key, nonce, bad_token),
             sealed_reply(key, nonce, loud),
             sealed_reply(key, nonce, "not json"),
             sealed_reply(test_key(0x43), nonce, reply_json()),  // other key
             std::vector<std::uint8_t>(39, 0),
         }) {
        remote.reply(key, d, now);
        EXPECT_FALSE(remote.state);
        // Junk must not use up the pending request, or the real answer after the loop would be
        // ignored.
        EXPECT_TRUE(remote.pending);
    }
    answer(*request);
    EXPECT_TRUE(remote.state);
    // With nothing pending, even a well-formed reply is ignored.
    remote.state.reset();
    answer(*request);
    EXPECT_FALSE(remote.state);
}

TEST(SealReply, StaysWithinTheSizeLimit) {
    const CipherKey key = test_key(1);
    const net::Nonce request{};
    // The limit covers nonce and text: 24 + 31976 = 32000, and the 16-byte tag brings the datagram
    // to 32016. One more character gives no datagram.
    EXPECT_EQ(seal_reply(key, request, std::string(32000 - 24, 'x'))->size(), 32016u);
    EXPECT_FALSE(seal_reply(key, request, std::string(32000 - 23, 'x')));
}

TEST_F(Client, WindowOperations) {
    remote.toggle();
    auto request = next();
    answer(*request, reply_json(100, speakers));

    // Picking what is shown changes nothing; picking something else is wanted until confirmed.
    remote.pick_output(speakers);
    EXPECT_FALSE(remote.wanted_output);
    remote.pick_output(studio);
    remote.set_volume(250);  // above what a receiver accepts
    // parse_request refuses a volume of 201 or more along with the rest of the request, so an
    // unclamped value would lose the output choice too.
    EXPECT_EQ(remote.wanted_volume, 200);
    auto shown = remote.display();
    ASSERT_TRUE(shown.state);
    EXPECT_EQ(shown.state->output, studio);
    EXPECT_EQ(shown.state->volume, 200);
    // display() lays the wishes over a copy; the state keeps what the receiver last reported.
    EXPECT_EQ(remote.state->output, speakers);

    // Closing keeps the wish; reopening forgets the state but not the pending wish.
    remote.toggle();
    EXPECT_FALSE(remote.open);
    remote.toggle();
    EXPECT_FALSE(remote.state);
    EXPECT_FALSE(remote.display().unavailable);
    EXPECT_TRUE(remote.wanted_output);

    remote.hide();
    EXPECT_FALSE(remote.open);
}

TEST_F(Client, ReopeningWithNothingWantedAsksAtOnce) {
    remote.toggle();
    ASSERT_TRUE(next());
    now = t0 + 500ms;  // the request is pending and would wait for 1.1 s
    remote.toggle();
    remote.toggle();
    // Had the pending request survived the reopening, next() would hold back until t0 + 1100 ms.
    EXPECT_FALSE(remote.pending);
    EXPECT_TRUE(next());
}

// Fixed vectors of the two control datagrams.
TEST(ControlVectors, RequestAndReplyAreByteForByteTheSame) {
    const CipherKey key = [] {
        // sha256 of the pairing key 00112233445566778899aabbccddeeff, as the stream vectors use.
        auto k = testing::from_hex("a8faed6abbf35c12a4b26e40f6feb19d736d90045c83b9f9a31f638d323e6811");
        return CipherKey(std::span<const std::uint8_t, 32>(k.data(), 32));
    }();
    net::RunId run_id;
    net::StreamId stream;
    // Bytes that count up from different starts make a swapped or shifted id show in the vector.
    for (int i = 0; i < 16; ++i) {
        run_id[i] = static_cast<std::uint8_t>(0xa0 + i);
        stream[i] = static_cast<std::uint8_t>(0xb0 + i);
    }
    Remote remote;
    remote.set_volume(150);
    remote.pick_output(speakers);
    // The section was never opened; the two wishes alone make a request due.
    auto request = remote.next(stream, 5, Instant{});
    ASSERT_TRUE(request);
    std::array<std::uint8_t, net::control_size> datagram{};
    std::copy(request->begin(), request->end(), datagram.begin());
    // Sealing is done in place and adds the tag: 24 nonce + 24 plaintext + 16 = 64 bytes.
    ASSERT_EQ(net::seal(key, datagram, request->size(), run_id), 64u);
    expect_vector("request.hex", datagram);

    const std::string json = write_reply(
        Reply{150, speakers, {{speakers, "MacBook Pro Speakers"}, {studio, "Studio \u201cMonitor\u201d"}}, ""});
    net::Nonce nonce;
    // A nonce passed in makes the sealed reply repeatable; the other tests leave that argument
    // out.
    for (std::size_t i = 0; i < net::nonce_size; ++i) nonce[i] = static_cast<std::uint8_t>(0xe0 + i);
    auto reply = seal_reply(key, std::span(*request).first<net::nonce_size>(), json, nonce);
    ASSERT_TRUE(reply);
    expect_vector("reply.hex", *reply);

    // The stored bytes are read back rather than the reply just built, so the reading side is
    // checked against the vector as well. It matches because the request with counter 5 is still
    // pending.
    remote.reply(key, testing::vector_file("reply.hex"), Instant{});
    ASSERT_TRUE(remote.state);
    EXPECT_EQ(remote.state->outputs.at(1).name, "Studio \u201cMonitor\u201d");
    EXPECT_FALSE(remote.wanted_volume);
    EXPECT_FALSE(remote.wanted_output);
}

}  // namespace
}  // namespace quillotone::control
