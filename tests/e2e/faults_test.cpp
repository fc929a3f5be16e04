// Faults between and inside two computers: the sender's network and the receiver's are joined only
// by a relay (a third host with a foot in each) that loses, delays, reorders, duplicates or cuts the
// datagrams; and sound servers (PulseAudio and PipeWire) that die under a running receiver or sender. The real executable on
// both sides, at its defaults; sound checked on the receiver's sink monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "child.hpp"
#include "computer.hpp"
#include "headless.hpp"
#include "netns.hpp"
#include "relay.hpp"
#include "signal.hpp"
#include "sound_server.hpp"
#include "stall_watch.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::eventually;
using testing::Impairment;
using testing::Passage;
using testing::Relay;
using testing::SoundServer;
using testing::Way;

constexpr unsigned rate = 48000;
const std::string relay_front_ip = "10.83.1.9";  // what the sender is pointed at
const std::string relay_back_ip = "10.83.2.9";   // where the receiver sees its sender

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The statistics lines of an activity log: counts summed, the jitter target as last written.
struct Statistics {
    long underruns = 0, lost_frames = 0, packets = 0, streams = 0;
    double target_ms = 0, avg_ms = 0;
    double delay_ms = 0;  // the last line's estimate, from arrival to the speakers
};
Statistics statistics(const std::string& log) {
    Statistics st;
    std::regex line(
        R"(jitter buffer target ([\d.]+) ms, avg ([\d.]+) ms; underruns (\d+), lost frames (-?\d+), packets (\d+),.*streams (\d+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        st.target_ms = std::stod((*it)[1]);
        st.avg_ms = std::stod((*it)[2]);
        st.underruns += std::stol((*it)[3]);
        st.lost_frames += std::stol((*it)[4]);
        st.packets += std::stol((*it)[5]);
        st.streams += std::stol((*it)[6]);
    }
    std::regex delay(R"(; delay (\d+) ms; )");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), delay); it != std::sregex_iterator(); ++it)
        st.delay_ms = std::stod((*it)[1]);
    return st;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A stretch of digital silence on the left channel: what the engine plays for missing audio.
struct Stretch {
    std::size_t at, length;
};
std::vector<Stretch> silences(const std::vector<float>& s, std::size_t from, std::size_t to, std::size_t shortest) {
    std::vector<Stretch> out;
    std::size_t run = 0;
    to = std::min(to, s.size() / 2);
    for (std::size_t f = from; f <= to; ++f) {
        if (f < to && std::fabs(s[2 * f]) < 1e-4f) {
            ++run;
            continue;
        }
        if (run >= shortest) out.push_back({f - run, run});
        run = 0;
    }
    return out;
}

// The left channel's level against a half-scale sine, in dB, over [from, from + frames).
double level_db(const std::vector<float>& s, std::size_t from, std::size_t frames) {
    if (2 * (from + frames) > s.size()) return -100;
    std::vector<float> part(s.begin() + long(2 * from), s.begin() + long(2 * (from + frames)));
    return testing::db(testing::rms(part, 0, 2) / (0.5 / std::sqrt(2.0)));
}

// What the relay handed the receiver. Sealed audio datagrams carry their stream id and packet
// counter in the clear (the first 16 and next 8 bytes) and are 44 bytes longer than their frames (8
// bytes each); hellos are 20 bytes long.
struct Carried {
    long delivered = 0, lost = 0, copies = 0;
    long accepted = 0;        // delivered with a counter above every earlier one of its stream
    long skipped_frames = 0;  // the frames of the counters missing between accepted ones
};
Carried carried(const std::vector<Passage>& passages) {
    auto audio = [](const Passage& p) { return p.size >= 52 && (p.size - 44) % 8 == 0; };
    auto stream = [](const Passage& p) { return std::string(p.head.begin(), p.head.begin() + 16); };
    auto counter = [](const Passage& p) {
        std::uint64_t c = 0;
        for (int i = 7; i >= 0; --i) c = c << 8 | p.head[16 + std::size_t(i)];
        return c;
    };
    std::map<std::pair<std::string, std::uint64_t>, long> frames;
    for (const auto& p : passages)
        if (audio(p)) frames[{stream(p), counter(p)}] = long(p.size - 44) / 8;
    Carried c;
    std::map<std::string, std::uint64_t> last;
    for (const auto& p : passages) {
        if (!audio(p)) continue;
        if (p.fate == Passage::lost) ++c.lost;
        if (p.fate != Passage::delivered) continue;
        ++c.delivered;
        if (p.copy) ++c.copies;
        const auto s = stream(p);
        const auto n = counter(p);
        auto seen = last.find(s);
        if (seen != last.end() && n <= seen->second) continue;
        if (seen != last.end())
            for (auto missing = seen->second + 1; missing < n; ++missing) c.skipped_frames += frames[{s, missing}];
        last[s] = n;
        ++c.accepted;
    }
    return c;
}

// The sender's network and the receiver's, the computers on them and the relay's feet, on one kind
// of sound server; none of it where namespaces cannot be made.
struct Joined {
    explicit Joined(testing::ServerKind server) : kind(server), near("qfn"), far("qff") {
        if (near.loopback()) return;
        sender = std::make_unique<Computer>(near, "10.83.1.1", "S", server);
        receiver = std::make_unique<Computer>(far, "10.83.2.2", "R", server);
        front = near.add_host(relay_front_ip);
        back = far.add_host(relay_back_ip);
    }
    testing::ServerKind kind;
    testing::Network near, far;
    std::unique_ptr<Computer> sender, receiver;
    std::optional<testing::Host> front, back;
};

class Faults : public ::testing::Test {
protected:
    static void TearDownTestSuite() { joined_.drop(); }
    // The sound servers the computers run: the network's faults do not depend on them.
    virtual testing::ServerKind kind() const { return testing::ServerKind::pulseaudio; }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        Joined& joined = joined_.on(kind());
        if (joined.near.loopback()) GTEST_SKIP() << "needs two networks joined by a relay (network namespaces, root)";
        sender_ = joined.sender.get();
        receiver_ = joined.receiver.get();
        for (Computer* c : {sender_, receiver_}) {
            fs::remove_all(c->settings());
            fs::create_directories(c->settings());
        }
        // Each test its own seed, however the tests are run: its name's FNV-1a hash.
        std::uint64_t seed = 0xcbf29ce484222325ull;
        for (char ch : std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            seed = (seed ^ std::uint8_t(ch)) * 0x100000001b3ull;
        relay_ = std::make_unique<Relay>(*joined.front, *joined.back, receiver_->host.ip, 48100, seed);
    }
    void TearDown() override { relay_.reset(); }

    static void pair() {
        ASSERT_EQ(receiver_->run({"keygen"}).exit_code, 0);
        fs::copy_file(receiver_->settings() / "key", sender_->settings() / "key", fs::copy_options::overwrite_existing);
    }
    static Child start_receiver() {
        Child child = receiver_->start({"receive"}, receiver_->home.path() + "/receive.err");
        EXPECT_TRUE(eventually([] { return receiver_->logged("Waiting for audio"); }, 5s)) << receiver_->log();
        EXPECT_TRUE(eventually([] { return !receiver_->sound.sinks_playing("Quillotone").empty(); }, 5s));
        receiver_->warm();
        return child;
    }
    // `send` to the relay, once it streams and its capture holds the default output (what plays
    // before that goes to the sender's own speakers).
    static Child start_sender(const std::string& err) {
        fs::remove(err);
        const auto before = count(sender_->log(), "Sending to " + relay_front_ip);
        Child child = sender_->start({"send", relay_front_ip}, err);
        EXPECT_TRUE(eventually([&] { return count(sender_->log(), "Sending to " + relay_front_ip) > before; }, 5s))
            << sender_->log();
        EXPECT_TRUE(eventually([] { return sender_->sound.default_sink() == "quillotone_capture"; }, 5s));
        return child;
    }
    static Child play(const Computer& c, const std::vector<float>& samples, const std::string& name) {
        const std::string wav = c.home.path() + "/" + name + ".wav";
        testing::write_wav(wav, samples, rate, 2);
        return c.sound.play(wav, "", name);
    }
    static Child record(const std::string& name) {
        return receiver_->sound.start_recording("speakers.monitor", rate, 2, receiver_->home.path() + "/" + name);
    }
    static std::vector<float> stop(Child& recorder, const std::string& name) {
        recorder.signal(SIGINT);
        recorder.wait(2s);
        return SoundServer::recorded(receiver_->home.path() + "/" + name);
    }

    static inline Shared<Joined> joined_;
    static inline Computer *sender_ = nullptr, *receiver_ = nullptr;
    std::unique_ptr<Relay> relay_;
};

// The faults of the sound servers, on PulseAudio and on PipeWire.
class ServerFaults : public Faults, public ::testing::WithParamInterface<testing::ServerKind> {
protected:
    testing::ServerKind kind() const override { return GetParam(); }
};

// A lossy, jittery path (5 to 25 ms on the way, 5 % lost, both ways): every datagram that arrives is
// played, every lost one is filled with as much audio, and the tone plays on without holes: the
// fills continue it, and only the queue running dry in the jitter leaves a silence.
TEST_F(Faults, FivePercentLossAndTenMillisecondsOfJitterKeepPlaying) {
    pair();
    const Impairment path{.delay = 15ms, .jitter = 10ms, .loss = 0.05};
    relay_->impair(Way::forward, path);
    relay_->impair(Way::back, path);
    testing::StallWatch stalls(4.0);
    Child receiver = start_receiver();
    Child recorder = record("lossy.raw");
    const std::string err = sender_->home.path() + "/send.err";
    Child sender = start_sender(err);
    Child tone = play(*sender_, testing::sine(997, 0.5, rate, rate * 12, 2), "tone");
    EXPECT_EQ(tone.wait(20s), 0);
    std::this_thread::sleep_for(300ms);
    auto s = stop(recorder, "lossy.raw");
    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(5s), 0) << files::read(err).value_or("");  // it never gave up
    std::this_thread::sleep_for(100ms);
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);
    stalls.stop();

    const auto st = statistics(receiver_->log());
    const auto c = carried(relay_->passages());
    const std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos) << "no sound reached the receiver's speakers";
    const std::size_t from = start + rate / 2, to = start + rate * 23 / 2;  // 11 s inside the tone
    ASSERT_LE(2 * to, s.size());
    const auto gaps = silences(s, from, to, 8);
    std::size_t silent = 0, longest = 0;
    for (const auto& g : gaps) {
        silent += g.length;
        longest = std::max(longest, g.length);
    }
    std::printf("5 %% loss, 10 ms jitter: %ld of %ld audio datagrams lost on the way; engine: lost frames %ld "
                "(%.1f ms), underruns %ld, target %.1f ms (avg %.1f ms), delay %.0f ms, packets %ld; in 11 s of tone "
                "%zu gaps, %.1f ms silent in all (%.1f %%), longest %.1f ms; %zu CPU stalls of 4 ms or more\n",
                c.lost, c.lost + c.delivered, st.lost_frames, double(st.lost_frames) / 48.0, st.underruns,
                st.target_ms, st.avg_ms, st.delay_ms, st.packets, gaps.size(), double(silent) / 48.0,
                100.0 * double(silent) / double(to - from), double(longest) / 48.0,
                stalls.count(4.0));

    // Every datagram that arrived was played and every lost one was filled with as much audio.
    EXPECT_EQ(st.packets, c.accepted);
    EXPECT_EQ(st.lost_frames, c.skipped_frames);
    EXPECT_EQ(st.streams, 1);
    // The tone plays on: its frequency, its level but for the losses, no long hole.
    std::vector<float> body(s.begin() + long(2 * from), s.begin() + long(2 * to));
    EXPECT_NEAR(testing::frequency(body, 0, 2, rate), 997.0, 997.0 * 0.005);
    EXPECT_GT(level_db(s, from, to - from), -1.0);
    EXPECT_LT(double(silent) / double(to - from), 0.02);  // 4 % when lost blocks were silence
    EXPECT_LT(longest, rate / 20) << "a hole of more than 50 ms";
    // The delay shown: the queue, and the sink's buffer after it (about 10 ms on a PulseAudio null sink).
    EXPECT_GT(st.delay_ms, st.target_ms);
    EXPECT_LT(st.delay_ms, st.avg_ms + 60.0);
}

// Duplicated and reordered datagrams: a rising ramp never falls on the receiver's speakers (no block
// played twice or late), every fill stands for exactly the audio that was missing, and the engine
// took exactly the datagrams whose counter was new.
TEST_F(Faults, DuplicatesAndLateDatagramsAreNeverPlayed) {
    pair();
    relay_->impair(Way::forward, {.delay = 1ms, .reorder = 0.05, .hold = 8ms, .duplicate = 0.10});
    Child receiver = start_receiver();
    Child recorder = record("ramp.raw");
    Child sender = start_sender(sender_->home.path() + "/send.err");
    // 0.2 to 0.65 over 2.5 s: a block played twice falls back by 0.0006, 20 steps of the sink's 16
    // bits; and where the interpolator rings around a silence, the limiter (at 0.98) stays out of it.
    const std::size_t frames = rate * 5 / 2;
    const double slope = 0.45 / double(frames);
    std::vector<float> ramp(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) ramp[2 * f] = ramp[2 * f + 1] = float(0.2 + slope * double(f));
    Child played = play(*sender_, ramp, "ramp");
    EXPECT_EQ(played.wait(10s), 0);
    std::this_thread::sleep_for(300ms);
    auto s = stop(recorder, "ramp.raw");
    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(5s), 0);
    std::this_thread::sleep_for(100ms);
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);

    const auto st = statistics(receiver_->log());
    const auto c = carried(relay_->passages());
    EXPECT_EQ(st.packets, c.accepted);
    EXPECT_EQ(st.lost_frames, c.skipped_frames);

    // Each recorded frame of the ramp tells which frame of the source it plays, so how far behind the
    // source the speakers are. A block played twice or late puts them 160 frames further behind for
    // good, a block missing without its fill puts them ahead, and the queue running dry puts them
    // behind by its silence. A missing block's fill repeats earlier sound but has as many frames as
    // it, so once the ramp is back on its line the delay is what it was. So between two stretches
    // where the ramp lies on its line (600 frames within 2e-4 of a straight line, above 0.15), the
    // delay may grow by what was silent between them, give or take 100 frames (a fill from 50
    // frames back or less passes for the line; the silence's edges ring; the rate control moves),
    // and by nothing else.
    const std::size_t start = testing::onset(s, 2, 0.1f), end = testing::ending(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos) << "no sound reached the receiver's speakers";
    ASSERT_GT(end, start + rate * 2);
    constexpr std::size_t line = 600;
    const auto on_line = [&](std::size_t f) {
        const double a = s[2 * (f - line)], b = s[2 * f];
        for (std::size_t g = f - line; g <= f; g += 4) {
            const double v = s[2 * g];
            if (v < 0.15 || std::fabs(v - (a + (b - a) * double(g + line - f) / double(line))) > 2e-4) return false;
        }
        return true;
    };
    const auto delay = [&](std::size_t f) { return double(f) - (double(s[2 * f]) - 0.2) / slope; };
    std::size_t falls = 0, skips = 0, crossed = 0, last = 0;
    double worst = 0;
    for (std::size_t f = start + line; f < end; ++f) {
        if (!on_line(f)) continue;
        if (last != 0 && f != last + 1) {
            std::size_t silent = 0;
            for (std::size_t g = last; g < f; ++g) silent += s[2 * g] < 0.15f ? 1 : 0;
            const double off = delay(f) - delay(last) - double(silent);
            ++crossed;
            if (off > 100) {
                ++falls;
                worst = std::max(worst, off);
            }
            if (off < -100) ++skips;
        }
        last = f;
    }
    std::printf("duplicates 10 %%, reordering 5 %% by 8 ms: %ld audio datagrams delivered (%ld copies), %ld taken, "
                "%ld frames missing; %zu disturbances crossed in the ramp, %zu falls (worst %.0f frames behind), %zu skips\n",
                c.delivered, c.copies, c.accepted, c.skipped_frames, crossed, falls, worst, skips);
    EXPECT_GT(c.copies, 20);
    EXPECT_GT(c.skipped_frames, 10 * 160);
    EXPECT_EQ(falls, 0u) << "audio played twice or out of order";
    EXPECT_EQ(skips, 0u) << "audio missing without its fill";
}

// A 3 s outage: the receiver waits for audio after 2 s, the sender holds on (acknowledgements may
// stay away up to 4 s), and sound returns by itself as soon as the link does.
TEST_F(Faults, AThreeSecondOutageHealsByItself) {
    pair();
    Child receiver = start_receiver();
    Child recorder = record("outage3.raw");
    const std::string err = sender_->home.path() + "/send.err";
    Child sender = start_sender(err);
    Child tone = play(*sender_, testing::sine(997, 0.5, rate, rate * 9, 2), "tone");
    ASSERT_TRUE(eventually([] { return receiver_->logged("Playing from " + relay_back_ip); }, 5s)) << receiver_->log();
    std::this_thread::sleep_for(1500ms);

    const auto cut = Clock::now();
    relay_->cut(3000ms);
    ASSERT_TRUE(eventually([] { return count(receiver_->log(), "Waiting for audio") == 2; }, 4s)) << receiver_->log();
    const double waiting = seconds(Clock::now() - cut);
    ASSERT_TRUE(eventually([] { return count(receiver_->log(), "Playing from " + relay_back_ip) == 2; }, 4s))
        << receiver_->log();
    const double playing = seconds(Clock::now() - cut);
    EXPECT_EQ(tone.wait(10s), 0);
    auto s = stop(recorder, "outage3.raw");
    EXPECT_TRUE(sender.running()) << files::read(err).value_or("");
    EXPECT_FALSE(sender_->logged("Receiver disconnected"));
    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(5s), 0) << files::read(err).value_or("");
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);

    const std::size_t start = testing::onset(s, 2, 0.1f), end = testing::ending(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos);
    const auto holes = silences(s, start, end, rate / 2);
    ASSERT_EQ(holes.size(), 1u) << "one silence, the outage's";
    const auto& hole = holes.front();
    const double hole_s = double(hole.length) / rate;
    std::printf("3 s outage: receiver \"Waiting for audio\" after %.2f s, \"Playing from\" again after %.2f s; "
                "silence on its speakers %.3f s\n",
                waiting, playing, hole_s);
    EXPECT_GE(waiting, 1.9);
    EXPECT_LE(waiting, 2.6);
    EXPECT_NEAR(hole_s, 3.0, 0.25) << "sound returns with the link";
    EXPECT_NEAR(level_db(s, hole.at + hole.length + rate / 10, rate / 2), 0.0, 0.5);
}

// A 6 s outage: the sender gives up ("Receiver disconnected", status 1) about 5 s after the last
// acknowledgement; the receiver waits for audio and takes the next sender's stream.
TEST_F(Faults, ASixSecondOutageDisconnectsTheSenderAndTheReceiverWaits) {
    pair();
    Child receiver = start_receiver();
    Child recorder = record("outage6.raw");
    const std::string err = sender_->home.path() + "/send.err";
    Child sender = start_sender(err);
    Child tone = play(*sender_, testing::sine(997, 0.5, rate, rate * 14, 2), "tone");
    ASSERT_TRUE(eventually([] { return receiver_->logged("Playing from " + relay_back_ip); }, 5s)) << receiver_->log();
    std::this_thread::sleep_for(1s);

    const auto cut = Clock::now();
    relay_->cut(6000ms);
    EXPECT_EQ(sender.wait(8s), 1);
    const double gave_up = seconds(Clock::now() - cut);
    EXPECT_EQ(files::read(err).value_or(""), "Receiver disconnected\n");
    EXPECT_EQ(count(receiver_->log(), "Waiting for audio"), 2u) << receiver_->log();
    std::this_thread::sleep_for(cut + 6500ms - Clock::now());
    // The link is back, nobody sends: the receiver still waits, and plays the next stream.
    EXPECT_TRUE(receiver.running());
    EXPECT_EQ(count(receiver_->log(), "Playing from"), 1u) << receiver_->log();
    const auto again = Clock::now();
    Child next = start_sender(err);
    EXPECT_TRUE(eventually([] { return count(receiver_->log(), "Playing from " + relay_back_ip) == 2; }, 5s))
        << receiver_->log();
    const double resumed = seconds(Clock::now() - again);
    std::this_thread::sleep_for(1500ms);
    auto s = stop(recorder, "outage6.raw");
    next.signal(SIGINT);
    EXPECT_EQ(next.wait(5s), 0);
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);
    std::printf("6 s outage: sender gave up after %.2f s (\"Receiver disconnected\"); a new sender played after "
                "%.2f s\n",
                gave_up, resumed);
    EXPECT_GE(gave_up, 4.0);
    EXPECT_LE(gave_up, 6.0);

    const std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos);
    const auto holes = silences(s, start, s.size() / 2, rate / 2);
    ASSERT_FALSE(holes.empty());
    const auto& hole = holes.front();
    EXPECT_GT(double(hole.length) / rate, 6.0);
    EXPECT_NEAR(level_db(s, hole.at + hole.length + rate / 10, rate / 2), 0.0, 0.5) << "the new stream's tone";
}

// The application sending to a nearby computer keeps trying: after a 6 s outage it says so, finds the
// receiver again through the same relay and streams on, with no one acting.
TEST_F(Faults, TheNearbySenderRetriesThroughAnOutageAndStreamsAgain) {
    auto receiver = receiving(*receiver_);
    Headless sender(*sender_, {"send", relay_front_ip}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Sending to ", 10s)) << sender.out.text() << sender.errors();
    ASSERT_TRUE(receiver->out.shows(0, "Playing from " + relay_back_ip, 5s)) << receiver->out.text();

    std::size_t seen = sender.out.lines().size(), heard = receiver->out.lines().size();
    const auto cut = Clock::now();
    relay_->cut(6000ms);
    ASSERT_TRUE(receiver->out.shows(heard, "Waiting for audio", 4s)) << receiver->out.text();
    ASSERT_TRUE(sender.out.shows(seen, "Receiver disconnected · Retrying", 8s)) << sender.out.text();
    const double retrying = seconds(Clock::now() - cut);
    ASSERT_TRUE(sender.out.shows(seen, "Sending to ", 10s)) << sender.out.text();
    const double streaming = seconds(Clock::now() - cut);
    ASSERT_TRUE(receiver->out.shows(heard, "Playing from " + relay_back_ip, 5s)) << receiver->out.text();
    std::printf("nearby, 6 s outage: \"Receiver disconnected · Retrying\" after %.2f s, \"Sending to\" again after "
                "%.2f s\n",
                retrying, streaming);
    EXPECT_GE(streaming, 6.0);
    EXPECT_NEAR(tone_level_db(*sender_, *receiver_), 0.0, 0.5);

    sender.child->signal(SIGTERM);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->errors();
}

// Over a link that loses one datagram in twenty, the headless receiver prints with its first
// statistics line (30 s in) how the link does: the delay to its speakers, the share of the sound
// that went missing, and what helps. The way back is slow (40 ms), so no lost block comes again in
// time; the next test has the same loss with a quick way back.
TEST_F(Faults, AWeakLinkIsToldWithTheStatistics) {
    relay_->impair(Way::forward, {.delay = 2ms, .loss = 0.05});
    relay_->impair(Way::back, {.delay = 40ms});
    auto receiver = receiving(*receiver_);
    Headless sender(*sender_, {"send", relay_front_ip}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Sending to ", 10s)) << sender.out.text() << sender.errors();
    ASSERT_TRUE(receiver->out.shows(0, "Playing from " + relay_back_ip, 5s)) << receiver->out.text();
    ASSERT_TRUE(receiver->out.shows(0, " % lost", 40s)) << receiver->out.text();

    const std::regex told(R"((\d+) ms · ([\d.]+) % lost( · in sync)? · Weak link: try a wired connection or 5 GHz Wi-Fi)");
    std::smatch m;
    std::string line;
    for (const auto& l : receiver->out.lines())
        if (l.find(" % lost") != std::string::npos) line = l;
    std::printf("5 %% loss: the receiver printed \"%s\"\n", line.c_str());
    ASSERT_TRUE(std::regex_match(line, m, told)) << receiver->out.text();
    EXPECT_GT(std::stod(m[1]), 5.0);  // the queue and the sink's buffer at least
    EXPECT_LT(std::stod(m[1]), 200.0);
    EXPECT_GT(std::stod(m[2]), 2.5);
    EXPECT_LT(std::stod(m[2]), 8.0);

    sender.child->signal(SIGTERM);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->errors();
}

// The same loss both ways over a wired LAN's round trip: lost blocks are asked for and come again
// before they play, so what stays lost is a small share, the link is not weak, and the statistics
// say how much came back.
TEST_F(Faults, LostBlocksComeAgainInTime) {
    relay_->impair(Way::forward, {.delay = 500us, .loss = 0.05});
    relay_->impair(Way::back, {.delay = 500us, .loss = 0.05});
    auto receiver = receiving(*receiver_);
    Headless sender(*sender_, {"send", relay_front_ip}, "sender");
    ASSERT_TRUE(sender.out.shows(0, "Sending to ", 10s)) << sender.out.text() << sender.errors();
    ASSERT_TRUE(receiver->out.shows(0, "Playing from " + relay_back_ip, 5s)) << receiver->out.text();
    ASSERT_TRUE(receiver->out.shows(0, " % lost", 40s)) << receiver->out.text();

    const std::regex told(R"((\d+) ms · ([\d.]+) % lost · in sync)");
    const std::regex stats(R"(lost frames (\d+), .*concealed (\d+) ms, recovered (\d+) ms;)");
    std::smatch m;
    std::string line;
    for (const auto& l : receiver->out.lines())
        if (l.find(" % lost") != std::string::npos) line = l;
    std::printf("5 %% loss both ways: the receiver printed \"%s\"\n", line.c_str());
    ASSERT_TRUE(std::regex_match(line, m, told)) << receiver->out.text();
    EXPECT_LT(std::stod(m[2]), 1.0);
    const std::string log = receiver_->log();
    ASSERT_TRUE(std::regex_search(log, m, stats)) << log;
    std::printf("statistics: lost frames %s, concealed %s ms, recovered %s ms\n", m[1].str().c_str(),
                m[2].str().c_str(), m[3].str().c_str());
    const double lost_ms = std::stod(m[1]) / 48.0;
    EXPECT_GT(std::stod(m[3]), 0.8 * lost_ms);
    EXPECT_LT(std::stod(m[2]), 0.2 * lost_ms);

    sender.child->signal(SIGTERM);
    receiver->child->signal(SIGTERM);
    EXPECT_EQ(sender.child->wait(5s), 0) << sender.errors();
    EXPECT_EQ(receiver->child->wait(5s), 0) << receiver->errors();
}

// The receiver's sound server dies and comes back at the same address: the status says what is
// missing, and the sound plays again by itself within about 3 s (playback retries every 2 s).
TEST_P(ServerFaults, AReceiverWhoseSoundServerRestartsPlaysAgainByItself) {
    pair();
    Child receiver = start_receiver();
    Child sender = start_sender(sender_->home.path() + "/send.err");
    Child tone = play(*sender_, testing::sine(997, 0.5, rate, rate * 12, 2), "tone");
    ASSERT_TRUE(eventually([] { return receiver_->logged("Playing from " + relay_back_ip); }, 5s)) << receiver_->log();
    std::this_thread::sleep_for(1s);

    receiver_->sound.crash();
    ASSERT_TRUE(eventually([] { return receiver_->logged("Waiting for output · "); }, 3s)) << receiver_->log();
    std::this_thread::sleep_for(500ms);
    receiver_->sound.restart();
    const auto up = Clock::now();
    Child recorder = record("restart.raw");
    const double recording_from = seconds(Clock::now() - up);
    std::this_thread::sleep_for(4s);
    auto s = stop(recorder, "restart.raw");
    EXPECT_TRUE(receiver.running());
    // The status says so too, and a sender's remote settings no longer hear "Waiting for the selected speaker".
    const auto log = receiver_->log();
    EXPECT_NE(log.find("Playing from " + relay_back_ip, log.find("Waiting for output · ")), std::string::npos) << log;
    sender.signal(SIGINT);
    EXPECT_EQ(sender.wait(5s), 0);
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);

    const std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos) << "no sound after the server came back\n" << receiver_->log();
    const double back = recording_from + double(start) / rate;
    std::printf("receiver's sound server killed and restarted: sound again %.2f s after it was up\n", back);
    EXPECT_LT(back, 3.0);
    EXPECT_NEAR(level_db(s, start + rate / 10, rate / 2), 0.0, 0.5);
}

// The sender's sound server dies: `send` ends at once with one clear line and status 1, and leaves
// no process behind.
TEST_P(ServerFaults, ASenderWhoseSoundServerDiesEndsWithAClearError) {
    pair();
    SoundServer own(GetParam(), {{"speakers", "Speakers K"}});
    auto env = own.client_env();
    env["HOME"] = sender_->home.path();
    Child receiver = start_receiver();
    const std::string err = sender_->home.path() + "/send.err";
    Child sender(sender_->host.exec({QUILLOTONE_EXE, "send", relay_front_ip}), env, "", err);
    ASSERT_TRUE(eventually([] { return sender_->logged("Sending to " + relay_front_ip); }, 5s)) << sender_->log();
    ASSERT_TRUE(eventually([&] { return own.default_sink() == "quillotone_capture"; }, 5s));
    // Audio arriving: the capture has started (the default switch comes before its stream).
    ASSERT_TRUE(eventually([] { return receiver_->logged("Playing from " + relay_back_ip); }, 5s)) << receiver_->log();
    std::vector<pid_t> helpers;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent && parent == sender.pid()) helpers.push_back(pid_t(std::stol(e.path().filename())));
    }

    const auto killed = Clock::now();
    own.crash();
    EXPECT_EQ(sender.wait(3s), 1);
    const double ended = seconds(Clock::now() - killed);
    const std::string message = files::read(err).value_or("");
    std::printf("sender's sound server killed: send ended after %.2f s with \"%s\"\n", ended,
                message.substr(0, message.find('\n')).c_str());
    EXPECT_TRUE(message.starts_with("Recording stopped: ")) << message;
    EXPECT_EQ(count(message, "\n"), 1u) << message;
    EXPECT_TRUE(message.ends_with("\n"));
    EXPECT_TRUE(files::read(sender_->settings() / "error.log").value_or("").find(message.substr(0, message.size() - 1)) !=
                std::string::npos);
    for (pid_t helper : helpers)
        EXPECT_TRUE(eventually([&] { return ::kill(helper, 0) != 0; }, 2s)) << "process " << helper << " stayed";
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);
}

// `send` killed outright while the user's streams play and the user has changed the volume: the
// server is left as found (default output, where each stream plays, modules), and the volume keys'
// last setting stays with the speakers.
TEST_P(ServerFaults, AKilledSenderLeavesItsSoundServerAsFound) {
    pair();
    auto& sound = sender_->sound;
    sound.pactl({"set-sink-volume", "speakers", "80%"});
    Child follower = sound.play_silence("follower");
    Child pinned = sound.play_silence("pinned", "headphones");
    ASSERT_TRUE(eventually([&] { return sound.sinks_playing("pinned") == std::vector<std::string>{"headphones"} &&
                                        sound.sinks_playing("follower") == std::vector<std::string>{"speakers"}; },
                           5s));
    const auto before = sound.state();
    Child receiver = start_receiver();
    Child sender = start_sender(sender_->home.path() + "/send.err");
    ASSERT_TRUE(eventually([&] { return sound.default_sink() == "quillotone_capture" &&
                                        sound.sinks_playing("pinned") == std::vector<std::string>{"quillotone_capture"}; },
                           5s));
    ASSERT_TRUE(eventually([] { return receiver_->logged("Playing from " + relay_back_ip); }, 5s));
    sound.pactl({"set-sink-volume", "@DEFAULT_SINK@", "50%"});  // the volume keys, while sending
    // pipewire-pulse answers before the node has taken the volume; the kill comes once the server shows it.
    ASSERT_TRUE(eventually([&] { return sound.state().volumes["quillotone_capture"] == "50% 50% on"; }, 2s))
        << describe(sound.state());

    sender.signal(SIGKILL);
    sender.wait(2s);
    auto expected = before;
    expected.volumes["speakers"] = "50% 50% on";
    EXPECT_TRUE(eventually([&] { return sound.state() == expected; }, 5s))
        << "found:\n" << describe(before) << "left:\n" << describe(sound.state());
    sound.pactl({"set-sink-volume", "speakers", "100%"});
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(5s), 0);
}

QUILLOTONE_ON_BOTH_SERVERS(ServerFaults);

}  // namespace
}  // namespace quillotone
