// One sender, several receivers: three computers in network namespaces, each with its own sound
// server, the sender playing to the other two with one pairing key. Both rooms play the capture; a
// receiver that is not there, restarts or loses its link for a moment costs the other one nothing:
// no gap, and its sound does not move (the phase of a steady tone on its speakers, against the line
// it followed before).
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "activity/sender_loop.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "net/nearby/nearby_discovery.hpp"
#include "state/run.hpp"
#include "child.hpp"
#include "computer.hpp"
#include "netns.hpp"
#include "process.hpp"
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
using testing::ServerKind;
using testing::SoundServer;

constexpr unsigned rate = 48000;
constexpr double tone_hz = 997;

struct Rooms : ThreeComputers {
    explicit Rooms(ServerKind server) : ThreeComputers("qtr", "10.79.1", server) {}
};

// The tone's phase (radians) over `frames` from `at` of the left channel, against a 997 Hz line that
// starts at frame 0: its slope is the frequency's offset, its steps are where the sound moved.
double phase(const std::vector<float>& s, std::size_t at, std::size_t frames) {
    std::complex<double> sum;
    for (std::size_t f = at; f < at + frames && 2 * f < s.size(); ++f)
        sum += double(s[2 * f]) * std::polar(1.0, -2 * M_PI * tone_hz * double(f) / rate);
    return std::arg(sum);
}

// The largest step of the tone around frame `at` (ms), from 0.5 s before it to 2 s after: the
// phase over 10 ms windows, each window's advance on the one before against the median advance (the
// two clocks' rates). What a fault would cause (a re-prime, a dropped or doubled stretch, a jump to
// a new schedule) is a step; a change of D ramps by a few µs a window, every room alike.
double step_ms(const std::vector<float>& s, std::size_t at) {
    const std::size_t window = rate / 100;
    std::vector<double> advance;
    double last = phase(s, at - rate / 2, window);
    for (std::size_t f = at - rate / 2 + window; f + window < at + 2 * rate; f += window) {
        const double p = phase(s, f, window);
        advance.push_back(std::remainder(p - last, 2 * M_PI));
        last = p;
    }
    std::vector<double> sorted = advance;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double worst = 0;
    for (double a : advance) worst = std::max(worst, std::fabs(std::remainder(a - median, 2 * M_PI)));
    return worst / (2 * M_PI * tone_hz) * 1000;
}

// Frames of hard silence between two frames, in runs of 8 frames or more (a tone crosses zero
// between two frames): what a receiver plays for audio that did not come.
std::size_t silent_frames(const std::vector<float>& s, std::size_t from, std::size_t to) {
    to = std::min(to, s.size() / 2);
    return from < to ? testing::hard_silence(std::span(s).subspan(2 * from, 2 * (to - from))) : 0;
}

class SeveralRooms : public ::testing::TestWithParam<ServerKind> {
protected:
    static void TearDownTestSuite() { rooms_.drop(); }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        rooms = &rooms_.on(GetParam());
        if (rooms->net.loopback()) GTEST_SKIP() << "needs three addresses (network namespaces)";
        rooms->reset();
        sender = &rooms->sender;
        a = &rooms->receiver;
        b = &rooms->other;
        // One pairing key for all.
        ASSERT_EQ(a->run({"keygen"}).exit_code, 0);
        for (Computer* c : {sender, b}) fs::copy_file(a->settings() / "key", c->settings() / "key", fs::copy_options::overwrite_existing);
    }
    Child start_receiver(Computer& c) {
        const std::size_t before = count(c.log(), "Waiting for audio");
        Child child = c.start({"receive"}, c.home.path() + "/receiver.err");
        EXPECT_TRUE(eventually([&] { return count(c.log(), "Waiting for audio") > before; }, 5s)) << c.log();
        c.warm();
        return child;
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    Child play_tone(double seconds) {
        const std::string wav = sender->home.path() + "/tone.wav";
        testing::write_wav(wav, testing::sine(tone_hz, 0.5, rate, std::size_t(seconds * rate), 2), rate, 2);
        return sender->sound.play(wav, "", "tone");
    }
    Child record(Computer& c, const std::string& file) {
        return c.sound.start_recording("speakers.monitor", rate, 2, c.home.path() + "/" + file);
    }
    static std::vector<float> stop(Computer& c, Child& recorder, const std::string& file) {
        recorder.signal(SIGINT);
        recorder.wait(2s);
        return SoundServer::recorded(c.home.path() + "/" + file);
    }

    static inline Shared<Rooms> rooms_;
    Rooms* rooms = nullptr;
    Computer *sender = nullptr, *a = nullptr, *b = nullptr;
};

TEST_P(SeveralRooms, OneCapturePlaysInBothRoomsInSync) {
    Child ra = start_receiver(*a);
    Child rb = start_receiver(*b);
    const std::string err = sender->home.path() + "/send.err";
    Child send = sender->start({"send", a->host.ip, b->host.ip}, err);
    ASSERT_TRUE(eventually([&] { return sender->logged("Sending to 2 computers"); }, 5s)) << sender->log();
    testing::StallWatch stalls(4.0);
    Child rec_a = record(*a, "a.raw"), rec_b = record(*b, "b.raw");
    Child tone = play_tone(6);
    // Each receiver's state, one line each as it changes; both end in sync.
    for (Computer* c : {a, b})
        EXPECT_TRUE(eventually([&] { return sender->logged(c->host.ip + ": In sync"); }, 5s)) << sender->log();
    EXPECT_EQ(tone.wait(10s), 0);
    std::this_thread::sleep_for(300ms);
    stalls.stop();
    for (auto [c, rec, file] : {std::tuple{a, &rec_a, "a.raw"}, std::tuple{b, &rec_b, "b.raw"}}) {
        const auto s = stop(*c, *rec, file);
        const std::size_t start = testing::onset(s, 2, 0.1f), end = testing::ending(s, 2, 0.1f);
        ASSERT_NE(start, std::string::npos) << c->host.ip << " played nothing";
        EXPECT_GT(end - start, rate * 55 / 10) << c->host.ip;
        // A gap is the program's unless the machine itself stalled meanwhile.
        if (stalls.count(4.0) == 0) {
            EXPECT_EQ(silent_frames(s, start, end), 0u) << c->host.ip;
        }
        EXPECT_TRUE(c->logged("Playing from " + sender->host.ip));
    }
    send.signal(SIGINT);
    EXPECT_EQ(send.wait(5s), 0) << files::read(err).value_or("");
    for (Child* r : {&ra, &rb}) {
        r->signal(SIGTERM);
        EXPECT_EQ(r->wait(5s), 0);
    }
}

// One receiver's faults while the other plays a steady tone: each event's moment is marked in the
// other's recording, which must hold the tone without a gap and without moving.
TEST_P(SeveralRooms, AReceiverThatIsAwayRestartsOrLosesItsLinkCostsTheOtherNothing) {
    Child ra = start_receiver(*a);
    std::optional<Child> rb;  // not there at first: its port is closed
    const std::string err = sender->home.path() + "/send.err";
    Child send = sender->start({"send", a->host.ip, b->host.ip}, err);
    ASSERT_TRUE(eventually([&] { return sender->logged(a->host.ip + ": In sync"); }, 6s)) << sender->log();
    EXPECT_TRUE(eventually([&] { return sender->logged(b->host.ip + ": Unavailable · retrying"); }, 5s)) << sender->log();

    testing::StallWatch stalls(4.0);
    Child rec = record(*a, "a.raw");
    const auto recording = Clock::now();
    Child tone = play_tone(24);
    std::this_thread::sleep_for(3s);

    struct Event {
        const char* what;
        std::function<void()> act;
        Clock::time_point at{};
    };
    const auto eth0 = [&](const char* state) {
        ASSERT_EQ(testing::run_process({"/usr/sbin/ip", "-n", b->host.netns, "link", "set", "eth0", state}).exit_code, 0);
    };
    const auto in_sync_again = [&] {
        const std::size_t before = count(sender->log(), b->host.ip + ": In sync");
        return [this, before] { return count(sender->log(), b->host.ip + ": In sync") > before; };
    };
    Event events[] = {
        {"nothing happens (the measure's own floor)", [] {}},
        {"the other receiver starts (its port was closed)",
         [&] {
             auto back = in_sync_again();
             rb.emplace(start_receiver(*b));
             EXPECT_TRUE(eventually(back, 8s)) << sender->log();
         }},
        {"the other receiver restarts with a new run id",
         [&] {
             auto back = in_sync_again();
             rb->signal(SIGTERM);
             EXPECT_EQ(rb->wait(5s), 0);
             rb.emplace(start_receiver(*b));
             EXPECT_TRUE(eventually(back, 8s)) << sender->log();
         }},
        {"the other receiver's link is out for 100 ms",
         [&] {
             eth0("down");
             std::this_thread::sleep_for(100ms);
             eth0("up");
             ASSERT_EQ(testing::run_process({"/usr/sbin/ip", "-n", b->host.netns, "route", "replace", "default", "dev", "eth0"}).exit_code, 0);
             std::this_thread::sleep_for(2s);
         }},
    };
    for (Event& e : events) {
        e.at = Clock::now();
        e.act();
        std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(tone.wait(30s), 0);
    const auto s = stop(*a, rec, "a.raw");
    stalls.stop();
    const std::size_t start = testing::onset(s, 2, 0.1f), end = testing::ending(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos);
    // A gap is the program's unless the machine itself stalled meanwhile.
    const std::size_t silent = silent_frames(s, start, end);
    if (stalls.count(4.0) == 0) {
        EXPECT_EQ(silent, 0u) << "the first receiver plays on through every fault";
    } else {
        std::printf("%zu frames silent, %zu CPU stalls of 4 ms or more (longest %.1f ms)\n", silent, stalls.count(4.0), stalls.longest_ms());
    }
    for (const Event& e : events) {
        // The recording's frame of the event: its clock from the recorder's start, near enough for
        // windows a second wide.
        const auto at = std::size_t(std::chrono::duration<double>(e.at - recording).count() * rate);
        ASSERT_LT(at + rate * 2, end) << e.what;
        const double moved = step_ms(s, at);
        // A step is the program's unless the machine stalled within the stretch measured.
        const double from = std::chrono::duration<double>(e.at.time_since_epoch()).count() - 0.5;
        const bool stalled = std::any_of(stalls.stalls().begin(), stalls.stalls().end(), [&](const auto& st) {
            return st.second >= 4e-3 && st.first + st.second >= from && st.first <= from + 2.5;
        });
        std::printf("%s: the first receiver's largest step %.3f ms%s\n", e.what, moved, stalled ? " (the machine stalled)" : "");
        if (!stalled) {
            EXPECT_LE(moved, 0.1) << e.what;
        }
    }
    if (HasFailure()) std::printf("sender:\n%s\nfirst receiver:\n%s", sender->log().c_str(), a->log().c_str());
    send.signal(SIGINT);
    EXPECT_EQ(send.wait(5s), 0) << files::read(err).value_or("");
    for (Child* r : {&ra, &*rb}) {
        r->signal(SIGTERM);
        EXPECT_EQ(r->wait(5s), 0);
    }
}

// A nearby send from the window: a second computer chosen while it plays joins without a new
// stream to the first; each has its own remote client; one taken out leaves, and with none left the
// send ends.
TEST_P(SeveralRooms, NearbyReceiversJoinAndLeaveARunningSend) {
    for (Computer* c : {a, b}) ASSERT_EQ(c->run({"configure", "receive"}).exit_code, 0);
    Child ra = a->start({"app", "--headless"}, a->home.path() + "/receiver.err");
    Child rb = b->start({"app", "--headless"}, b->home.path() + "/receiver.err");
    for (Computer* c : {a, b}) ASSERT_TRUE(eventually([&] { return c->logged("Waiting for audio"); }, 5s)) << c->log();

    // This process becomes the sender: its audio layer goes to the sender's server.
    sender->sound.select();
    testing::InNamespace in(sender->host);
    auto found_a = net::nearby::discover(IpAddress::parse(a->host.ip));
    auto found_b = net::nearby::discover(IpAddress::parse(b->host.ip));
    ASSERT_TRUE(found_a && found_b);
    const auto device = [](const std::vector<net::nearby::Device>& ds, const std::string& ip) {
        return *std::find_if(ds.begin(), ds.end(), [&](const auto& d) { return d.ip().to_string() == ip; });
    };
    const net::nearby::Device da = device(*found_a, a->host.ip), db = device(*found_b, b->host.ip);
    quillotone::Run run("", sender->settings() / "audio.log");
    auto wanted = std::make_shared<activity::WantedBox>();
    wanted->lock()->devices = {da};
    Status result;
    std::thread sending([&] { result = activity::send_to(run.clone(), std::span(&da, 1), sender->settings(), wanted).status; });
    ASSERT_TRUE(eventually([&] { return a->logged("Playing from " + sender->host.ip); }, 5s)) << a->log();
    EXPECT_EQ(files::read(sender->settings() / "targets").value_or(""), hex::encode(da.public_key) + "\n");
    EXPECT_EQ(files::read(sender->settings() / "hint").value_or(""), a->host.ip);

    {
        auto w = wanted->lock();
        w->devices = {da, db};
        ++w->changes;
    }
    ASSERT_TRUE(eventually([&] { return b->logged("Playing from " + sender->host.ip); }, 5s)) << b->log();
    ASSERT_TRUE(eventually([&] { return run.party().lock()->rows.size() == 2; }, 2s));
    EXPECT_TRUE(eventually([&] { return run.status_text() == "Sending to 2 computers"; }, 3s)) << run.status_text();
    EXPECT_EQ(count(a->log(), "Playing from"), 1u) << "the first plays on in the stream it had";

    // Rooms of the same name (every namespace is this machine, by its host name) by their addresses.
    if (da.name == db.name) {
        const Party party = *run.party().lock();
        EXPECT_EQ(party.rows[0].name, text::shown(da.name) + " (" + a->host.ip + ")");
        EXPECT_EQ(party.rows[1].name, text::shown(db.name) + " (" + b->host.ip + ")");
    }

    // The second one's own speakers, through its own remote client.
    const std::size_t slot_b = run.party().lock()->rows[1].slot;
    run.remote(slot_b).lock()->toggle();
    ASSERT_TRUE(eventually([&] { return run.remote(slot_b).lock()->state.has_value(); }, 5s));
    EXPECT_EQ(run.remote(slot_b).lock()->state->outputs.at(0).name, "Speakers O");
    EXPECT_FALSE(run.remote(run.party().lock()->rows[0].slot).lock()->state.has_value()) << "the first one's was not asked";

    {
        auto w = wanted->lock();
        w->devices = {db};
        ++w->changes;
    }
    EXPECT_TRUE(eventually([&] { return count(a->log(), "Waiting for audio") == 2; }, 5s)) << a->log();
    EXPECT_TRUE(eventually([&] { return run.status_text() == "Sending to " + db.name; }, 3s)) << run.status_text();
    EXPECT_EQ(count(b->log(), "Playing from"), 1u);
    {
        auto w = wanted->lock();
        w->devices.clear();
        ++w->changes;
    }
    sending.join();
    EXPECT_TRUE(result.ok()) << result.error().report();
    for (Child* r : {&ra, &rb}) {
        r->signal(SIGINT);
        EXPECT_EQ(r->wait(5s), 0);
    }
}

// Bad hosts among good ones are rows that retry; with none that answers, the send ends.
TEST_P(SeveralRooms, HostsThatDoNotAnswerAreRowsUnlessNoneAnswers) {
    if (GetParam() != ServerKind::pulseaudio) GTEST_SKIP() << "no sound server of its own is needed";
    std::vector<std::string> nine = {"send"};
    for (int i = 0; i < 9; ++i) nine.push_back("10.79.1." + std::to_string(100 + i));
    auto many = sender->run(nine);
    EXPECT_EQ(many.exit_code, 1);
    EXPECT_EQ(many.err, "At most 8 computers at once\n");
    auto twice = sender->run({"send", "10.79.1.100", "10.79.1.101", "10.79.1.100"});
    EXPECT_EQ(twice.exit_code, 1);
    EXPECT_EQ(twice.err, "10.79.1.100 is given twice\n");
    EXPECT_FALSE(sender->logged("Connecting")) << "refused before any network activity";

    const std::string nobody = "10.79.1.250", nobody_else = "10.79.1.251";
    auto none = sender->run({"send", nobody, nobody_else});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "Computers unavailable\n");

    Child ra = start_receiver(*a);
    const std::string err = sender->home.path() + "/send.err";
    Child send = sender->start({"send", nobody, a->host.ip}, err);
    EXPECT_TRUE(eventually([&] { return sender->logged(a->host.ip + ": In sync") || sender->logged("Sending to " + a->host.ip); }, 6s))
        << sender->log();
    EXPECT_TRUE(eventually([&] { return sender->logged(nobody + ": Unavailable · retrying"); }, 6s)) << sender->log();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(send.running()) << files::read(err).value_or("");
    EXPECT_FALSE(sender->logged(nobody + ": Joining…")) << "one that never answered stays unavailable through its rounds";
    send.signal(SIGINT);
    EXPECT_EQ(send.wait(5s), 0) << files::read(err).value_or("");
    ra.signal(SIGTERM);
    EXPECT_EQ(ra.wait(5s), 0);
}

QUILLOTONE_ON_BOTH_SERVERS(SeveralRooms);

}  // namespace
}  // namespace quillotone
