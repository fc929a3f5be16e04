// The control server on the null audio backend, answering over real UDP sockets on 127.0.0.1:
// its queue, its age limit, its pace per stream, its outputs cache, and every message a reply can
// carry, checked against the run state, the settings files and the engine afterwards; the cache
// also against real PulseAudio and PipeWire servers, and the pace against the sender's own client.
#include "activity/control_server.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity/request_pacing.hpp"
#include "base/files.hpp"
#include "net/control/remote.hpp"
#include "net/control/reply.hpp"
#include "net/control/request.hpp"
#include "net/control/token.hpp"
#include "net/seal.hpp"
#include "null_backend.hpp"
#include "child.hpp"
#include "process.hpp"
#include "server_test.hpp"

namespace quillotone::activity {

using namespace control;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const platform::Output speakers{"null:speakers", "Null Speakers"};
const platform::Output headphones{"null:headphones", "Null Headphones"};
const platform::Output studio{"null:studio", "Studio"};

std::vector<OutputEntry> entries(const std::vector<platform::Output>& outputs) {
    std::vector<OutputEntry> out;
    for (const auto& o : outputs) out.push_back({token(o.id), o.name});
    return out;
}

// What the sender's Remote would send: built and parsed as on the wire.
RequestBody body(std::optional<std::uint16_t> volume, std::optional<std::string> output = std::nullopt) {
    auto parsed = parse_request(build_request(volume, output));
    EXPECT_TRUE(parsed);
    return parsed.value_or(RequestBody{});
}

// A receiver's control server with the peer that asks it, each on its own socket; on the null
// backend unless given another.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<platform::Backend> backend = nullptr)
        : run_("", fs::path(home_.path()) / "audio.log") {
        EXPECT_GE(sodium_init(), 0);
        run_.start_engine();
        platform::use_backend(backend ? backend : backend_);
        auto socket = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
        auto peer = UdpSocket::bind({IpAddress::v4(127, 0, 0, 1), 0});
        EXPECT_TRUE(socket && peer);
        peer_.emplace(std::move(*peer));
        EXPECT_TRUE(peer_->set_timeout(5s));
        peer_endpoint_ = *peer_->local_endpoint();
        server_.emplace(run_.clone(), std::move(*socket));
    }
    ~Receiver() {
        server_.reset();
        platform::use_backend(nullptr);
    }

    // Offers a request of the current stream, as the receive loop does (dropped when the queue is
    // full); returns its number, by which its reply is known.
    int ask(const RequestBody& request, Instant received = now()) { return offer(request, received, false); }
    // The same, offered again until the queue takes it.
    int ask_queued(const RequestBody& request) { return offer(request, now(), true); }
    // Requests from now on belong to a stream of their own, with an allowance of its own.
    void new_stream() { ++stream_[0]; }
    // With the nonce and key a sender's client gave.
    void ask_as(const RequestBody& request, const net::Nonce& nonce, const CipherKey& key) {
        while (!server_->enqueue(peer_endpoint_, key, nonce, request, now())) std::this_thread::yield();
    }
    // The next datagram at the peer as it arrived, or nothing after `wait`.
    std::optional<std::vector<std::uint8_t>> datagram(std::chrono::milliseconds wait) {
        EXPECT_TRUE(peer_->set_timeout(wait));
        std::vector<std::uint8_t> buffer(65536);
        auto got = peer_->receive(buffer);
        EXPECT_TRUE(peer_->set_timeout(5s));
        if (got.outcome != UdpSocket::Outcome::datagram) return std::nullopt;
        buffer.resize(got.size);
        return buffer;
    }

    struct Answer {
        int request = -1;  // which request it answers; -1 for none that opens
        Reply reply;
    };
    // The next datagram at the peer, or nullopt after five seconds without one.
    std::optional<Answer> next() {
        auto d = datagram(5s);
        if (!d) return std::nullopt;
        return open(*d);
    }
    // A datagram opened as a reply to one of the requests asked.
    Answer open(const std::vector<std::uint8_t>& datagram) {
        for (std::size_t i = 0; i < asked_.size(); ++i) {
            std::vector<std::uint8_t> copy = datagram;  // a failed open clears what it tried
            auto plain = net::open(asked_[i].key, copy, asked_[i].nonce);
            if (!plain) continue;
            auto reply = parse_reply(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            EXPECT_TRUE(reply) << "request " << i << " answered with a malformed reply";
            return Answer{static_cast<int>(i), reply.value_or(Reply{})};
        }
        return Answer{};
    }
    // The reply to request `n`, which must be the next datagram.
    Reply reply_to(int n) {
        auto a = next();
        EXPECT_TRUE(a) << "no reply to request " << n;
        if (!a) return {};
        EXPECT_EQ(a->request, n);
        return a->reply;
    }

    fs::path home() const { return fs::path(home_.path()); }
    std::string setting(const std::string& name) const { return files::read(home() / name).value_or("<missing>"); }
    float engine_volume() const { return (*run_.engine().lock())->volume(); }

    testing::TempDir home_;
    Run run_;
    std::shared_ptr<platform::NullBackend> backend_ = std::make_shared<platform::NullBackend>();

private:
    int offer(const RequestBody& request, Instant received, bool retry) {
        const int n = static_cast<int>(asked_.size());
        std::array<std::uint8_t, 32> bytes;
        bytes.fill(static_cast<std::uint8_t>(n + 1));
        const net::Nonce nonce = net::stream_nonce(stream_, counter_++);
        asked_.push_back({CipherKey(std::span<const std::uint8_t, 32>(bytes)), nonce});
        while (!server_->enqueue(peer_endpoint_, asked_.back().key, nonce, request, received) && retry)
            std::this_thread::yield();
        return n;
    }

    struct Asked {
        CipherKey key;
        net::Nonce nonce;
    };
    std::vector<Asked> asked_;
    net::StreamId stream_{0x51};
    std::uint64_t counter_ = 1;
    std::optional<UdpSocket> peer_;
    Endpoint peer_endpoint_;
    std::optional<ControlServer> server_;
};

TEST(ControlServer, EachMessageAndWhatItLeavesBehind) {
    const std::string unknown = token("null:gone");
    struct Case {
        const char* rule;
        std::function<void(Receiver&)> prepare;
        RequestBody request;
        const char* message;
        std::uint16_t volume;  // the run state's, the reply's and (in percent) the engine's afterwards
        std::string output;    // the run state's afterwards
        std::string volume_file;  // the settings files afterwards
        std::string output_file;
        std::vector<platform::Output> listed;
    } cases[] = {
        {"a pure refresh changes nothing", {}, body(std::nullopt), "", 100, "", "<missing>", "<missing>",
         {speakers, headphones}},
        {"a new volume is saved, stored and heard", {}, body(150), "", 150, "", "150", "<missing>",
         {speakers, headphones}},
        {"a listed output is saved and stored", {}, body(std::nullopt, token(headphones.id)), "", 100,
         headphones.id, "<missing>", headphones.id, {speakers, headphones}},
        {"output and volume together", {}, body(0, token(speakers.id)), "", 0, speakers.id, "0", speakers.id,
         {speakers, headphones}},
        {"the empty token follows the system output",
         [](Receiver& r) { *r.run_.output().lock() = headphones.id; }, body(std::nullopt, ""), "", 100, "",
         "<missing>", "", {speakers, headphones}},
        {"the selection already made writes nothing",
         [](Receiver& r) { *r.run_.output().lock() = headphones.id; }, body(std::nullopt, token(headphones.id)),
         "", 100, headphones.id, "<missing>", "<missing>", {speakers, headphones}},
        {"an unknown token changes nothing, the volume neither", {}, body(150, unknown), "Speaker unavailable",
         100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"no outputs at all", [](Receiver& r) { r.backend_->set_outputs({}); },
         body(std::nullopt, token(speakers.id)), "Speaker unavailable", 100, "", "<missing>", "<missing>", {}},
        {"a volume above 200 that got this far", {}, RequestBody{.volume = 201}, "Invalid volume", 100, "",
         "<missing>", "<missing>", {speakers, headphones}},
        {"an unwritable volume setting",
         [](Receiver& r) { fs::create_directory(r.home() / "volume"); }, body(150), "Couldn’t save receiver settings",
         100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"an unwritable output setting leaves the volume unapplied",
         [](Receiver& r) { fs::create_directory(r.home() / "output"); }, body(150, token(speakers.id)),
         "Couldn’t save receiver settings", 100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"a failed listing, the volume still applied", [](Receiver& r) { r.backend_->set_listing_fails(true); },
         body(150), "Couldn’t list speakers", 150, "", "150", "<missing>", {}},
        {"a failed listing, then the token is unknown", [](Receiver& r) { r.backend_->set_listing_fails(true); },
         body(std::nullopt, token(speakers.id)), "Speaker unavailable", 100, "", "<missing>", "<missing>", {}},
        {"playback waiting for its output",
         [](Receiver& r) { r.run_.status(Phase::waiting_for_output, "Waiting for output · Output unavailable"); }, body(std::nullopt),
         "Waiting for the selected speaker", 100, "", "<missing>", "<missing>", {speakers, headphones}},
        {"a failure tells more than the waiting",
         [](Receiver& r) { r.run_.status(Phase::waiting_for_output, "Waiting for output · Output unavailable"); }, body(std::nullopt, unknown),
         "Speaker unavailable", 100, "", "<missing>", "<missing>", {speakers, headphones}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Receiver r;
        if (c.prepare) c.prepare(r);
        const Reply reply = r.reply_to(r.ask(c.request));
        EXPECT_EQ(reply, (Reply{c.volume, token(c.output), entries(c.listed), c.message}));
        EXPECT_EQ(*r.run_.volume().lock(), c.volume);
        EXPECT_EQ(*r.run_.output().lock(), c.output);
        EXPECT_FLOAT_EQ(r.engine_volume(), c.volume / 100.0f);
        EXPECT_EQ(r.setting("volume"), c.volume_file);
        EXPECT_EQ(r.setting("output"), c.output_file);
    }
}

// One stream's replies on an injected clock: what is answered at once, what waits and in what
// form it is answered at its turn, what is dropped.
TEST(RequestPacing, ABurstOfFourThenOneEachTurnNothingAskedLost) {
    using V = RequestPacing::Verdict;
    struct Step {
        int at_ms;
        std::optional<RequestBody> offered;  // none: only ask for what is due
        V verdict = V::answer;               // of an offer
        bool changes = true;
        std::uint8_t stream = 1;
        std::optional<std::uint64_t> taken;  // of a take: the counter of the request answered
        std::optional<RequestBody> taken_body;
    };
    auto offer = [](int at, RequestBody b, V v, bool changes = true, std::uint8_t stream = 1) {
        return Step{at, b, v, changes, stream, std::nullopt, std::nullopt};
    };
    auto take = [](int at, std::optional<std::uint64_t> counter = std::nullopt,
                   std::optional<RequestBody> b = std::nullopt) {
        return Step{at, std::nullopt, V::answer, true, 1, counter, b};
    };
    const RequestBody refresh = body(std::nullopt);
    auto four = [&](int at) {
        std::vector<Step> s;
        for (std::uint16_t v = 1; v <= 4; ++v) s.push_back(offer(at, body(v), V::answer));
        return s;
    };
    auto with = [](std::vector<Step> a, std::vector<Step> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* rule;
        std::vector<Step> steps;  // offers are counted 1, 2, … in their nonces
    } cases[] = {
        {"four at once; the fifth waits for the next turn, 250 ms on",
         with(four(0), {offer(0, body(5), V::waits), take(249), take(250, 5, body(5)), take(250)})},
        {"behind a waiting request all wait, answered as the newest with each setting's newest value",
         with(four(0), {offer(10, body(10), V::waits), offer(20, body(std::nullopt, ""), V::waits),
                        offer(30, body(30), V::waits), take(250, 7, body(30, ""))})},
        {"one that changes nothing and comes too soon is dropped",
         with(four(0), {offer(10, refresh, V::dropped, false), take(250)})},
        {"behind a waiting one it waits, and the change is answered under its nonce",
         with(four(0), {offer(10, body(50), V::waits), offer(20, refresh, V::waits, false), take(250, 6, body(50))})},
        {"another stream has its own allowance; what the old one left waiting is dropped",
         with(four(0), {offer(10, body(50), V::waits), offer(20, refresh, V::answer, false, 2), take(250)})},
        {"a second after a burst, four more at once", with(four(0), four(1000))},
    };
    const Instant t0 = Instant{} + 1000s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        RequestPacing pacing;
        std::uint64_t counter = 0;
        for (const Step& step : c.steps) {
            const Instant at = t0 + std::chrono::milliseconds(step.at_ms);
            if (step.offered) {
                ControlRequest r{*step.offered, at, {}, net::stream_nonce(net::StreamId{step.stream}, ++counter), {}};
                r.key.data()[0] = 1;
                EXPECT_EQ(pacing.offer(r, step.changes, at), step.verdict) << "offer " << counter;
                if (step.verdict == V::dropped) {
                    EXPECT_EQ(r.key, CipherKey{}) << "a dropped key is wiped";
                }
                continue;
            }
            auto taken = pacing.take_due(at);
            ASSERT_EQ(taken.has_value(), step.taken.has_value()) << "at " << step.at_ms << " ms";
            if (!taken) continue;
            EXPECT_EQ(taken->nonce, net::stream_nonce(net::StreamId{1}, *step.taken));
            EXPECT_EQ(taken->received, t0 + std::chrono::milliseconds(c.steps[*step.taken - 1].at_ms));
            EXPECT_EQ(taken->body, *step.taken_body);
        }
    }
}

// A slider dragged for two seconds, a request every 20 ms: twelve replies, and the last one
// carries the last value, 20 ms after it was asked.
TEST(RequestPacing, ADragIsAnsweredFourTimesASecondEndingAtItsLastValue) {
    RequestPacing pacing;
    const Instant t0 = Instant{} + 1000s;
    std::vector<std::pair<int, std::uint16_t>> answered;  // when, which volume
    std::uint64_t counter = 0;
    for (int ms = 0; ms <= 3000; ms += 10) {
        const Instant at = t0 + std::chrono::milliseconds(ms);
        if (ms < 2000 && ms % 20 == 0) {
            ControlRequest r{body(static_cast<std::uint16_t>(100 + ms / 20)), at, {},
                             net::stream_nonce(net::StreamId{1}, ++counter), {}};
            if (pacing.offer(r, true, at) == RequestPacing::Verdict::answer) answered.push_back({ms, *r.body.volume});
        }
        if (auto due = pacing.take_due(at)) answered.push_back({ms, *due->body.volume});
    }
    ASSERT_EQ(answered.size(), 12u);  // 4 at once, then at 250, 500, … 2000 ms
    EXPECT_EQ(answered.back(), (std::pair<int, std::uint16_t>{2000, 199}));
}

// Requests faster than the allowance, all taken by the queue: four answered at once, the rest
// merged into one answered at the next turn (a slower machine gets a turn or two more), with the
// last value asked.
TEST(ControlServer, ABurstIsAnsweredFourAtOnceThenOnceEachTurn) {
    Receiver r;
    const auto start = now();
    int last = -1;
    for (std::uint16_t v = 101; v <= 130; ++v) last = r.ask_queued(body(v));
    int replies = 0;
    std::optional<Reply> final;
    while (!final) {
        auto a = r.next();
        ASSERT_TRUE(a) << "the last request got no reply";
        ++replies;
        if (a->request == last) final = a->reply;
    }
    const double seconds = std::chrono::duration<double>(now() - start).count();
    EXPECT_EQ(final->volume, 130);
    EXPECT_EQ(*r.run_.volume().lock(), 130);
    EXPECT_FLOAT_EQ(r.engine_volume(), 1.3f);
    EXPECT_GE(replies, 5);
    EXPECT_LE(static_cast<double>(replies), 4 + 1 + 4 * seconds) << seconds;
}

// The sender's own client against the paced server: a volume dragged for a second ends at the
// value last asked for, confirmed before the client would have had to repeat its request.
TEST(ControlServer, ADraggedVolumeEndsAtTheLastValueTheSenderAsked) {
    Receiver r;
    control::Remote remote;
    const CipherKey key = [] {
        CipherKey k;
        k.data()[0] = 0x42;
        return k;
    }();
    const net::StreamId stream{0x77};
    std::uint64_t counter = 1;
    int sent = 0;
    // One pass of the sender loop: a request if the client has one, then every reply waiting.
    auto pass = [&] {
        if (auto request = remote.next(stream, counter, now())) {
            ++counter;
            ++sent;
            net::Nonce nonce;
            std::copy_n(request->begin(), nonce.size(), nonce.begin());
            auto b = parse_request(std::span(*request).subspan(net::nonce_size));
            ASSERT_TRUE(b);
            r.ask_as(*b, nonce, key);
        }
        while (auto d = r.datagram(2ms)) remote.reply(key, *d, now());
    };
    remote.toggle();
    for (std::uint16_t v = 100; v <= 200; v += 2) {
        remote.set_volume(v);
        pass();
        std::this_thread::sleep_for(10ms);
    }
    const auto released = now();
    while (remote.wanted_volume && now() - released < 3s) pass();
    const auto confirmed = now() - released;
    EXPECT_FALSE(remote.wanted_volume);
    ASSERT_TRUE(remote.state);
    EXPECT_EQ(remote.state->volume, 200);
    EXPECT_EQ(*r.run_.volume().lock(), 200);
    EXPECT_FALSE(remote.unavailable);
    EXPECT_LT(confirmed, 1100ms) << "confirmed only after a repeat";
    ::testing::Test::RecordProperty("confirmed_ms",
                                    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(confirmed).count()));
    ::testing::Test::RecordProperty("requests_sent", sent);
}

// The list is read once and then only after the server announced a change; each line asks on a
// stream of its own, so that the replies' pace plays no part.
TEST(ControlServer, ListsOutputsOnlyWhenTheServerAnnouncesAChange) {
    const std::string gone = token("null:gone");
    struct Case {
        const char* rule;
        std::function<void(Receiver&)> before;
        RequestBody request;
        std::vector<platform::Output> listed;
        const char* message;
        int listings;  // in all, afterwards
    } cases[] = {
        {"the first request lists the outputs", {}, body(std::nullopt), {speakers, headphones}, "", 1},
        {"a refresh is served from the list", {}, body(std::nullopt), {speakers, headphones}, "", 1},
        {"so is a listed token", {}, body(std::nullopt, token(headphones.id)), {speakers, headphones}, "", 1},
        {"a token the list lacks is unavailable, without listing again", {}, body(150, gone),
         {speakers, headphones}, "Speaker unavailable", 1},
        {"again and again", {}, body(std::nullopt, gone), {speakers, headphones}, "Speaker unavailable", 1},
        {"an announced change is in the next reply",
         [](Receiver& r) { r.backend_->set_outputs({speakers, studio}); }, body(std::nullopt), {speakers, studio},
         "", 2},
        {"and the token it brought is found", {}, body(std::nullopt, token(studio.id)), {speakers, studio}, "", 2},
        {"a listing that fails leaves no list",
         [](Receiver& r) {
             r.backend_->set_listing_fails(true);
             r.backend_->set_outputs({speakers});
         },
         body(std::nullopt), {}, "Couldn’t list speakers", 3},
        {"and the next request tries again", [](Receiver& r) { r.backend_->set_listing_fails(false); },
         body(std::nullopt), {speakers}, "", 4},
        {"the selection that left is still selected, and unavailable", {}, body(std::nullopt, token(studio.id)),
         {speakers}, "Speaker unavailable", 4},
    };
    Receiver r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        if (c.before) c.before(r);
        r.new_stream();
        const Reply reply = r.reply_to(r.ask(c.request));
        EXPECT_EQ(reply.outputs, entries(c.listed));
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(r.backend_->listings(), c.listings);
    }
    EXPECT_EQ(r.backend_->watches(), 1);
    EXPECT_EQ(*r.run_.volume().lock(), 100);
    EXPECT_EQ(*r.run_.output().lock(), studio.id);
}

// However fast the outputs change, and however many streams ask, the list is read four times at
// once and four times a second after at the most; the last change still reaches a reply.
TEST(ControlServer, ListsAFewTimesASecondAtMostHoweverFastTheOutputsChange) {
    Receiver r;
    const auto start = now();
    for (int i = 0; i < 40; ++i) {
        r.backend_->set_outputs(i % 2 ? std::vector{speakers, studio} : std::vector{speakers, headphones});
        r.new_stream();
        r.reply_to(r.ask(body(std::nullopt)));
    }
    const double seconds = std::chrono::duration<double>(now() - start).count();
    EXPECT_LE(static_cast<double>(r.backend_->listings()), 4 + 4 * seconds) << seconds;
    EXPECT_TRUE(testing::eventually(
        [&] {
            r.new_stream();
            return r.reply_to(r.ask(body(std::nullopt))).outputs == entries({speakers, studio});
        },
        2s));
}

// Where nothing is announced (or the watch went), the list is read again once it is a second
// old, and a watch is sought each time; a watch found serves from then on.
TEST(ControlServer, WithoutAnnouncementsListsOnceASecondAtMost) {
    Receiver r;
    r.backend_->set_announces(false);
    const auto start = now();
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt))).outputs, entries({speakers, headphones}));
    r.backend_->set_outputs({speakers, studio});
    ASSERT_TRUE(testing::eventually(
        [&] {
            r.new_stream();
            return r.reply_to(r.ask(body(std::nullopt))).outputs == entries({speakers, studio});
        },
        3s));
    const double seconds = std::chrono::duration<double>(now() - start).count();
    EXPECT_EQ(r.backend_->watches(), 0);
    EXPECT_LE(static_cast<double>(r.backend_->listings()), 1 + seconds) << seconds;
    EXPECT_GE(r.backend_->listings(), 2);

    // Announced again: the next listing finds a watch, and a change reaches the very next reply.
    r.backend_->set_announces(true);
    ASSERT_TRUE(testing::eventually([&] {
        r.new_stream();
        r.reply_to(r.ask(body(std::nullopt)));
        return r.backend_->watches() == 1;
    }, 3s));
    const int listed = r.backend_->listings();
    r.backend_->set_outputs({studio});
    r.new_stream();
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt))).outputs, entries({studio}));
    EXPECT_EQ(r.backend_->listings(), listed + 1);

    // A watch that stops hearing the server is given up for the bounded refresh.
    r.backend_->set_announces(false);
    r.backend_->set_outputs({headphones});
    ASSERT_TRUE(testing::eventually(
        [&] {
            r.new_stream();
            return r.reply_to(r.ask(body(std::nullopt))).outputs == entries({headphones});
        },
        3s));
}

// However large the list, a reply stays within reply_max_size: the first outputs, the selected
// one among them, names cut at a character.
TEST(ControlServer, AReplyNamesAtMostSoManyOutputsTheSelectedAmongThem) {
    std::vector<platform::Output> many;
    // Names whose JSON form is six times their bytes: control characters.
    for (int i = 0; i < 100; ++i) many.push_back({"null:" + std::to_string(i), std::string(200, '\x01') + std::to_string(i)});
    Receiver r;
    r.backend_->set_outputs(many);
    *r.run_.output().lock() = many[70].id;
    const int n = r.ask(body(std::nullopt));
    auto d = r.datagram(5s);
    ASSERT_TRUE(d);
    EXPECT_LE(d->size(), reply_max_size);
    const auto answer = r.open(*d);
    ASSERT_EQ(answer.request, n);
    const Reply& reply = answer.reply;
    ASSERT_EQ(reply.outputs.size(), reply_max_outputs);
    EXPECT_EQ(reply.outputs.front().token, token(many[0].id));
    EXPECT_EQ(reply.outputs[reply_max_outputs - 2].token, token(many[reply_max_outputs - 2].id));
    EXPECT_EQ(reply.outputs.back().token, token(many[70].id));
    EXPECT_EQ(reply.output, token(many[70].id));
    for (const auto& o : reply.outputs) EXPECT_TRUE(o.name.ends_with("…")) << o.name;
}

// A sender that asks for change after change, each on a stream of its own so that every one is
// answered, is heard at once, but the settings are written a few times a second at the most,
// refreshes between the changes included; what was heard is saved once the requests pause.
TEST(ControlServer, ChangesAreHeardAtOnceAndWrittenAFewTimesASecond) {
    Receiver r;
    const auto start = now();
    std::set<std::string> seen;
    for (std::uint16_t v = 101; v <= 140; ++v) {
        r.new_stream();
        EXPECT_EQ(r.reply_to(r.ask(body(v))).volume, v);
        EXPECT_FLOAT_EQ(r.engine_volume(), v / 100.0f);
        seen.insert(r.setting("volume"));
        r.reply_to(r.ask(body(std::nullopt)));
        seen.insert(r.setting("volume"));
    }
    const double seconds = std::chrono::duration<double>(now() - start).count();
    EXPECT_LE(static_cast<double>(seen.size()), 4 + 4 * seconds + 1) << seconds;
    // A change of speaker among them plays at once too.
    r.new_stream();
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt, token(headphones.id)))).output, token(headphones.id));
    EXPECT_EQ(*r.run_.output().lock(), headphones.id);
    EXPECT_TRUE(testing::eventually([&] { return r.setting("volume") == "140" && r.setting("output") == headphones.id; }, 3s))
        << r.setting("volume") << " " << r.setting("output");
}

TEST(ControlServer, AFifthRequestWhileFourWaitIsDropped) {
    Receiver r;
    {
        // The control thread takes the first request, saves its volume, then waits for the engine.
        auto engine = r.run_.engine().lock();
        r.ask(body(150));
        for (int i = 0; i < 500 && r.setting("volume") != "150"; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(r.setting("volume"), "150");
        // Each of another stream, so that each is answered at once.
        for (int i = 1; i <= 5; ++i) {
            r.new_stream();
            r.ask(body(std::nullopt));
        }
    }
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(r.reply_to(i).volume, 150);
    // Nothing came for the fifth: the next datagram answers the one after it.
    r.new_stream();
    EXPECT_EQ(r.reply_to(r.ask(body(std::nullopt))).message, "");
}

TEST(ControlServer, RequestsOlderThanASecondAreSkipped) {
    Receiver r;
    r.ask(body(150, token(headphones.id)), now() - 1100ms);
    const int fresh = r.ask(body(std::nullopt), now() - 500ms);
    const Reply reply = r.reply_to(fresh);
    EXPECT_EQ(reply.volume, 100);
    EXPECT_EQ(reply.output, "");
    EXPECT_EQ(r.setting("volume"), "<missing>");
    EXPECT_EQ(r.setting("output"), "<missing>");
}

// The audio layer of a real server, its listings counted and its watch's count readable by the test.
class CountingBackend final : public platform::Backend {
public:
    explicit CountingBackend(std::shared_ptr<platform::Backend> inner) : inner_(std::move(inner)) {}

    Result<std::vector<platform::Output>> outputs() override {
        ++listings_;
        return inner_->outputs();
    }
    Result<std::unique_ptr<platform::OutputWatch>> watch_outputs() override {
        auto w = inner_->watch_outputs();
        if (!w) return w.error();
        std::shared_ptr<platform::OutputWatch> shared = std::move(*w);
        {
            std::lock_guard lock(mutex_);
            watch_ = shared;
        }
        return std::unique_ptr<platform::OutputWatch>(std::make_unique<Shared>(shared));
    }
    Status play(const platform::PlaybackLink& link, const std::string& selection) override {
        return inner_->play(link, selection);
    }
    Status pace(const std::string& name) override { return inner_->pace(name); }
    Status capture(const std::function<bool()>& running, platform::CaptureTarget target) override {
        return inner_->capture(running, std::move(target));
    }
    std::string listed_id(const std::string& id) const override { return inner_->listed_id(id); }

    int listings() const { return listings_.load(); }
    // The count of the last watch given out; none before.
    std::optional<std::uint64_t> changes() const {
        std::lock_guard lock(mutex_);
        if (!watch_) return std::nullopt;
        return watch_->changes();
    }

private:
    struct Shared final : platform::OutputWatch {
        explicit Shared(std::shared_ptr<platform::OutputWatch> w) : watch(std::move(w)) {}
        std::uint64_t changes() const override { return watch->changes(); }
        bool live() const override { return watch->live(); }
        std::shared_ptr<platform::OutputWatch> watch;
    };
    std::shared_ptr<platform::Backend> inner_;
    std::atomic<int> listings_{0};
    mutable std::mutex mutex_;
    std::shared_ptr<platform::OutputWatch> watch_;  // mutex_
};

class OutputsOnARealServer : public testing::ServerTest {};

// A sink that comes or goes is in the next reply after the server announced it, and the list is
// read for nothing else.
TEST_P(OutputsOnARealServer, ASinkThatComesOrGoesIsInTheNextReply) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sound servers' client libraries are not instrumented";
#endif
    auto& server = start({{"speakers", "Speakers"}});
    auto backend = std::make_shared<CountingBackend>(platform::current_backend());
    Receiver r(backend);
    auto ask = [&](const RequestBody& request) {
        r.new_stream();
        return r.reply_to(r.ask(request));
    };
    const OutputEntry speakers_entry{token(id("speakers")), "Speakers"};
    const OutputEntry studio_entry{token(id("studio")), "Studio"};

    EXPECT_EQ(ask(body(std::nullopt)).outputs, std::vector{speakers_entry});
    ASSERT_EQ(backend->listings(), 1);
    ASSERT_TRUE(backend->changes()) << "no watch on " << kind_name(server.kind());
    const Reply unknown = ask(body(std::nullopt, token(id("studio"))));
    EXPECT_EQ(unknown.message, "Speaker unavailable");
    EXPECT_EQ(unknown.outputs, std::vector{speakers_entry});
    EXPECT_EQ(backend->listings(), 1);

    const std::uint64_t before = *backend->changes();
    const std::uint32_t module = server.load_sink({"studio", "Studio"});
    ASSERT_TRUE(testing::eventually([&] { return *backend->changes() != before; }, 5s)) << "no event for the new sink";
    const Reply added = ask(body(std::nullopt, token(id("studio"))));
    EXPECT_EQ(added.outputs, (std::vector{speakers_entry, studio_entry}));
    EXPECT_EQ(added.message, "");
    EXPECT_EQ(added.output, token(id("studio")));
    EXPECT_EQ(backend->listings(), 2);
    EXPECT_EQ(ask(body(std::nullopt)).outputs, (std::vector{speakers_entry, studio_entry}));
    EXPECT_EQ(backend->listings(), 2);

    const std::uint64_t listed = *backend->changes();
    server.unload_module(module);
    ASSERT_TRUE(testing::eventually([&] { return *backend->changes() != listed; }, 5s)) << "no event for the sink gone";
    // The events of one change may come one by one: the reply after the last shows it whole.
    std::uint64_t heard = *backend->changes();
    for (auto settled = now(); now() - settled < 200ms;) {
        std::this_thread::sleep_for(10ms);
        if (*backend->changes() != heard) heard = *backend->changes(), settled = now();
    }
    EXPECT_EQ(ask(body(std::nullopt)).outputs, std::vector{speakers_entry});
}

QUILLOTONE_ON_EVERY_SERVER(OutputsOnARealServer);

}  // namespace
}  // namespace quillotone::activity
