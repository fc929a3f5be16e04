// Two (or three) computers on one machine: network namespaces on a private bridge, each with its
// own HOME and its own sound server with null sinks (PulseAudio, then PipeWire), running the real
// quillotone executable. Sound is played into the sender's server and checked on the receiver's
// sink monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <cstring>
#include <thread>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/udp.hpp"
#include "child.hpp"
#include "computer.hpp"
#include "state/run.hpp"
#include "net/control/token.hpp"
#include "net/nearby/nearby_discovery.hpp"
#include "net/nearby/identity.hpp"
#include "activity/sender_loop.hpp"
#include "netns.hpp"
#include "process.hpp"
#include "signal.hpp"
#include "sound_server.hpp"
#include "stall_watch.hpp"

namespace quillotone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::Host;
using testing::ServerKind;
using testing::SoundServer;

constexpr unsigned rate = 48000;

// The computers of these tests, and a host outside the private ranges.
struct Lan : ThreeComputers {
    explicit Lan(ServerKind server) : ThreeComputers("qte", "10.77.1", server), stranger(net.add_host("203.0.113.9/24")) {
        if (net.loopback())
            std::fprintf(stderr, "network namespaces unavailable (not root): every computer is this one, on 127.0.0.1\n");
    }
    Host stranger;
};

class TwoComputers : public ::testing::TestWithParam<ServerKind> {
protected:
    static void TearDownTestSuite() { lan_.drop(); }
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        lan = &lan_.on(GetParam());
        lan->reset();
        sender_ = &lan->sender;
        receiver_ = &lan->receiver;
        other_ = &lan->other;
    }
    void pair_with_receiver(Computer& sender) {
        ASSERT_EQ(receiver_->run({"keygen"}).exit_code, 0);
        fs::copy_file(receiver_->settings() / "key", sender.settings() / "key", fs::copy_options::overwrite_existing);
    }
    // The receiver's address as senders use it, and what it logs for a sender.
    std::string receiver_ip() const { return receiver_->host.ip; }
    bool loopback() const { return lan->net.loopback(); }

    // Starts a receiver and waits until it listens and its playback stream runs, at that stream's
    // pace.
    Child start_receiver(Computer& c, std::vector<std::string> argv) {
        const std::string err = c.home.path() + "/receiver.err";
        Child child = c.start(argv, err);
        EXPECT_TRUE(eventually([&] { return c.logged("Waiting for audio"); }, 5s)) << c.log();
        EXPECT_TRUE(eventually([&] { return !c.sound.sinks_playing("Quillotone").empty(); }, 5s));
        c.warm();
        return child;
    }

    // A tone of `seconds` into the computer's default sink (the capture sink while it sends).
    Child play_tone(const Computer& c, double frequency, double seconds, double amplitude, const std::string& name) {
        std::string wav = c.home.path() + "/" + name + ".wav";
        testing::write_wav(wav, testing::sine(frequency, amplitude, rate, std::size_t(seconds * rate), 2), rate, 2);
        return c.sound.play(wav, "", name);
    }

    static inline Shared<Lan> lan_;
    Lan* lan = nullptr;
    Computer *sender_ = nullptr, *receiver_ = nullptr, *other_ = nullptr;
};

// Underruns and lost frames summed over the statistics lines of an activity log.
std::pair<long, long> engine_trouble(const std::string& log) {
    long underruns = 0, lost = 0;
    std::regex line(R"(underruns (\d+), lost frames (-?\d+),)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        underruns += std::stol((*it)[1]);
        lost += std::stol((*it)[2]);
    }
    return {underruns, lost};
}

// Underruns a receiver may show without a fault of ours: one while the stream settles on a loaded
// machine, and one for every time a CPU stood still for longer than the margin the buffers keep (the
// host of a virtual machine takes its CPUs away for 4–26 ms several times a minute).
std::string underrun_excuse(const testing::StallWatch& w) {
    return "CPU stalls of 4 ms or more: " + std::to_string(w.count(4.0)) + ", longest " +
           std::to_string(w.longest_ms()) + " ms" + (w.realtime() ? "" : " (watcher not real-time)");
}
long underruns_allowed(const testing::StallWatch& w) { return 1 + static_cast<long>(w.count(4.0)); }

// Amplitude of one frequency on the left channel (Goertzel over the whole span).
double tone_level(const std::vector<float>& s, double frequency) {
    double w = 2 * M_PI * frequency / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    std::size_t n = s.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        double v = s[2 * i] + c * s1 - s2;
        s2 = s1;
        s1 = v;
    }
    return 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / double(n);
}

// A dropout the sound server itself may cause on a loaded machine, when its 7.5 ms playback buffer
// runs dry for a moment; anything of ours (a lost packet, an engine underrun) shows in the
// statistics line instead, which the tests check for zero.
constexpr std::size_t server_dropout = 960;

// The longest run of exact digital silence on the left channel inside [from, to): its length and
// its first frame.
struct Silence {
    std::size_t frames = 0, from = 0;
};
Silence longest_silence(const std::vector<float>& s, std::size_t from, std::size_t to) {
    Silence longest;
    std::size_t run = 0;
    for (std::size_t f = from; f < to && 2 * f < s.size(); ++f) {
        run = std::fabs(s[2 * f]) < 1e-6f ? run + 1 : 0;
        if (run > longest.frames) longest = {run, f + 1 - run};
    }
    return longest;
}

TEST_P(TwoComputers, PairingKeyStreamCarriesATonePreciselyAndStopsCleanly) {
    pair_with_receiver(*sender_);
    testing::StallWatch stalls(4.0);
    Child receiver = start_receiver(*receiver_, {"receive"});
    std::string recording = receiver_->home.path() + "/monitor.raw";
    Child recorder = receiver_->sound.start_recording("speakers.monitor", rate, 2, recording);

    std::string sender_err = sender_->home.path() + "/send.err";
    Child sender = sender_->start({"send", receiver_ip()}, sender_err);
    ASSERT_TRUE(eventually([&] { return sender_->logged("Sending to " + receiver_ip()); }, 5s)) << sender_->log();
    // Capture holds the default output and its stream flows before the tone starts: "Sending to" says
    // only that the receiver answered, and a sound that starts before capture is up plays on the
    // sender's own speakers until capture takes it over (a second on a busy machine).
    ASSERT_TRUE(eventually([&] { return sender_->sound.default_sink() == "quillotone_capture"; }, 5s));
    ASSERT_TRUE(eventually([&] { return receiver_->logged("Playing from " + sender_->host.ip); }, 5s));
    Child tone = play_tone(*sender_, 997, 3.0, 0.5, "tone");
    EXPECT_EQ(tone.wait(10s), 0);
    SoundServer::holds(recording, 2, 0.1f, rate * 29 / 10, 3s);
    recorder.signal(SIGINT);
    recorder.wait(2s);

    sender.signal(SIGINT);
    receiver.signal(SIGTERM);
    EXPECT_EQ(sender.wait(5s), 0) << files::read(sender_err).value_or("");
    EXPECT_EQ(receiver.wait(5s), 0);
    stalls.stop();
    EXPECT_TRUE(receiver_->logged("Playing from " + sender_->host.ip));
    // Every packet reached the engine, and in time but for what the machine itself caused.
    auto [underruns, lost] = engine_trouble(receiver_->log());
    EXPECT_EQ(lost, 0) << receiver_->log();
    EXPECT_LE(underruns, underruns_allowed(stalls)) << receiver_->log() << underrun_excuse(stalls);

    // The tone arrives at its frequency and level, without a gap.
    auto s = SoundServer::recorded(recording);
    std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos) << "no sound reached the receiver's speakers";
    std::size_t body_from = start + rate / 10, body_to = start + rate * 27 / 10;  // 2.6 s inside the tone
    ASSERT_LE(2 * body_to, s.size());
    std::vector<float> body(s.begin() + long(2 * body_from), s.begin() + long(2 * body_to));
    // The engine trims its ratio by up to 0.4 % while it drains or fills its queue toward the
    // target; a stall of the loaded machine's sound server leaves it doing so for a while.
    EXPECT_NEAR(testing::frequency(body, 0, 2, rate), 997.0, 997.0 * 0.005);
    EXPECT_NEAR(testing::db(testing::steady_rms(body, 0, 2, rate) / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
    EXPECT_NEAR(testing::db(testing::steady_rms(body, 1, 2, rate) / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
    const Silence gap = longest_silence(s, body_from, body_to);
    EXPECT_LT(gap.frames, server_dropout) << "tone from frame " << start << " of " << s.size() / 2 << ", silent from "
                                          << gap.from << "\n" << receiver_->log() << sender_->log();

    // The sender's server is left as it was found: our capture sink is gone.
    for (auto& [name, index] : sender_->sound.sinks()) EXPECT_EQ(name.find("quillotone"), std::string::npos) << name;
}

// A receiver on a sound server that has just started, as after a user's sign-in: its sink asks
// for nothing for about a second after our stream connects (PulseAudio's null sink renders a long
// first block; a device slow to open does the same) while the sender already streams. Sound must
// start at the usual latency, not behind everything that arrived in that second.
TEST_P(TwoComputers, AFreshlyStartedOutputPlaysAtLowLatencyFromTheFirstClicks) {
    pair_with_receiver(*sender_);
    SoundServer fresh(GetParam(), {{"speakers", "Speakers F"}});
    Child::Env env = fresh.client_env();
    env["HOME"] = receiver_->home.path();
    const std::string err = receiver_->home.path() + "/receiver.err";
    Child receiver(receiver_->host.exec({QUILLOTONE_EXE, "receive"}), env, "", err);
    ASSERT_TRUE(eventually([&] { return !fresh.sinks_playing("Quillotone").empty(); }, 5s)) << receiver_->log();
    Child sender = sender_->start({"send", receiver_ip()});
    ASSERT_TRUE(eventually([&] { return sender_->logged("Sending to " + receiver_ip()); }, 5s)) << sender_->log();
    // The probe plays into the sender's default output: capture's, once it holds it.
    ASSERT_TRUE(eventually([&] { return sender_->sound.default_sink() == "quillotone_capture"; }, 5s));

    // Clicks from 2 s after the sender started, while the receiver's sink has only just begun to ask.
    testing::ProcessOptions o;
    o.timeout = 30s;
    auto probe = testing::run_process({LATENCY_PROBE, "--ref", sender_->sound.address(), "--out", fresh.address(),
                                       "--duration", "3", "--stall-ms", "0"},
                                      o);
    sender.signal(SIGINT);
    receiver.signal(SIGTERM);
    EXPECT_EQ(sender.wait(5s), 0);
    EXPECT_EQ(receiver.wait(5s), 0) << files::read(err).value_or("");
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    const auto r = nlohmann::json::parse(probe.out);
    EXPECT_GE(r["clicks_paired"].get<int>(), 10) << probe.out;
    ASSERT_TRUE(r["latency_ms"]["first10"].is_number()) << probe.out;
    EXPECT_LT(r["latency_ms"]["first10"].get<double>(), 60.0) << probe.out << receiver_->log();
}

TEST_P(TwoComputers, NoReceiverMeansComputerUnavailableAndARestartedReceiverDisconnects) {
    pair_with_receiver(*sender_);
    auto start = std::chrono::steady_clock::now();
    auto lonely = sender_->run({"send", receiver_ip()});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lonely.exit_code, 1);
    EXPECT_EQ(lonely.err, "Computer unavailable\n");
    EXPECT_LT(took, 4s);

    auto receiver = std::make_unique<Child>(receiver_->start({"receive"}));
    ASSERT_TRUE(eventually([&] { return receiver_->logged("Waiting for audio"); }, 5s));
    std::string err = sender_->home.path() + "/send.err";
    Child sender = sender_->start({"send", receiver_ip()}, err);
    ASSERT_TRUE(eventually([&] { return sender_->logged("Sending to"); }, 5s));
    receiver->signal(SIGTERM);
    EXPECT_EQ(receiver->wait(5s), 0);
    receiver = std::make_unique<Child>(receiver_->start({"receive"}));  // a new run id
    EXPECT_EQ(sender.wait(10s), 1);
    EXPECT_EQ(files::read(err).value_or(""), "Receiver disconnected\n");
}

TEST_P(TwoComputers, SecondSenderTakesOverAfterTwoSecondsOfSilence) {
    if (loopback()) GTEST_SKIP() << "needs three addresses (network namespaces)";
    pair_with_receiver(*sender_);
    fs::copy_file(sender_->settings() / "key", other_->settings() / "key");
    Child receiver = start_receiver(*receiver_, {"receive"});
    std::string recording = receiver_->home.path() + "/takeover.raw";
    Child recorder = receiver_->sound.start_recording("speakers.monitor", rate, 2, recording);
    Child first = sender_->start({"send", receiver_ip()});
    ASSERT_TRUE(eventually([&] { return receiver_->logged("Playing from 10.77.1.1"); }, 5s));
    Child second = other_->start({"send", receiver_ip()});
    ASSERT_TRUE(eventually([&] { return other_->logged("Sending to"); }, 5s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(receiver_->logged("Playing from 10.77.1.3"));  // held off while the first plays

    first.signal(SIGSTOP);  // the first goes quiet
    ASSERT_TRUE(eventually([&] { return receiver_->logged("Playing from 10.77.1.3"); }, 5s));
    first.signal(SIGCONT);
    // The first one's packets are dropped from now on: the second keeps playing its tone.
    Child tone = play_tone(*other_, 1500, 1.5, 0.5, "second");
    Child noise = play_tone(*sender_, 500, 1.5, 0.5, "first");
    tone.wait(5s);
    noise.wait(5s);
    SoundServer::holds(recording, 2, 0.1f, rate * 12 / 10, 3s);
    recorder.signal(SIGINT);
    recorder.wait(2s);
    auto s = SoundServer::recorded(recording);
    std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos);
    ASSERT_LE(2 * (start + rate), s.size());
    std::vector<float> body(s.begin() + long(2 * (start + rate / 10)), s.begin() + long(2 * (start + rate)));
    EXPECT_NEAR(testing::frequency(body, 0, 2, rate), 1500.0, 1500.0 * 0.005);
    EXPECT_NEAR(testing::steady_rms(body, 0, 2, rate), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_LT(tone_level(body, 500), 0.005);  // nothing of the first sender's tone
    for (Child* c : {&first, &second, &receiver}) c->signal(SIGINT);
}

TEST_P(TwoComputers, DiscoveryFindsReceiversOfBothKindsAndIgnoresStrangers) {
    if (loopback()) GTEST_SKIP() << "needs broadcasts between hosts (network namespaces)";
    pair_with_receiver(*sender_);
    Child pairing = receiver_->start({"receive"});
    ASSERT_EQ(other_->run({"configure", "receive"}).exit_code, 0);
    Child nearby = other_->start({"app", "--headless"});
    ASSERT_TRUE(eventually([&] { return receiver_->logged("Waiting for audio") && other_->logged("Waiting for audio"); }, 5s));

    auto found = sender_->run({"discover"});
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_EQ(found.out, "[\"10.77.1.2\"]\n");  // the nearby receiver does not answer this probe

    auto name = net::nearby::computer_name(testing::run_process({"/usr/bin/hostname"}).out);
    name.erase(name.find_last_not_of("\n") + 1);
    for (std::vector<std::string> args : {std::vector<std::string>{"nearby"}, std::vector<std::string>{"nearby", "10.77.1.3"}}) {
        auto listed = sender_->run(args);
        EXPECT_EQ(listed.exit_code, 0);
        EXPECT_EQ(listed.out, "[[\"" + name + "\",\"10.77.1.3\"]]\n");  // listed once, hint or not
    }
    // A computer outside the private ranges gets no answer.
    testing::ProcessOptions o;
    o.env["HOME"] = sender_->home.path();
    auto outside = testing::run_process(lan->stranger.exec({QUILLOTONE_EXE, "nearby"}), o);
    EXPECT_EQ(outside.out, "[]\n");
    pairing.signal(SIGINT);
    nearby.signal(SIGINT);
}

TEST_P(TwoComputers, NearbyStreamRemembersTheReceiverAndChangesItsSettings) {
    ASSERT_EQ(other_->run({"configure", "receive"}).exit_code, 0);
    Child receiver = start_receiver(*other_, {"app", "--headless"});

    // This process becomes the sender: its audio layer goes to the sender's server.
    sender_->sound.select();
    testing::InNamespace in(sender_->host);
    auto devices = net::nearby::discover(IpAddress::parse(other_->host.ip));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    quillotone::Run run("", sender_->settings() / "audio.log");
    Status result;
    std::thread sending([&] { result = activity::send_to(run.clone(), devices->front(), sender_->settings()).status; });

    ASSERT_TRUE(eventually([&] { return run.status_text().starts_with("Sending to"); }, 5s)) << run.status_text();
    EXPECT_EQ(files::read(sender_->settings() / "target").value_or(""), hex::encode(devices->front().public_key));
    EXPECT_EQ(files::read(sender_->settings() / "hint").value_or(""), other_->host.ip);

    // Open the remote section and wait for the receiver's state.
    run.remote().lock()->toggle();
    ASSERT_TRUE(eventually([&] { return run.remote().lock()->state.has_value(); }, 5s));
    auto state = *run.remote().lock()->state;
    ASSERT_EQ(state.outputs.size(), 2u);
    EXPECT_EQ(state.outputs[0].name, "Speakers O");
    EXPECT_EQ(state.outputs[1].name, "Headphones O");
    EXPECT_EQ(state.output, "");
    EXPECT_EQ(state.volume, 100);

    // Change both and wait for the confirming reply.
    {
        auto remote = run.remote().lock();
        remote->pick_output(control::token(other_->output_id("headphones")));
        remote->set_volume(150);
    }
    ASSERT_TRUE(eventually([&] {
        auto r = run.remote().lock();
        return !r->wanted_output && !r->wanted_volume && r->state && r->state->volume == 150;
    }, 5s));
    EXPECT_EQ(run.remote().lock()->state->output, control::token(other_->output_id("headphones")));
    EXPECT_EQ(files::read(other_->settings() / "output").value_or(""), other_->output_id("headphones"));
    EXPECT_EQ(files::read(other_->settings() / "volume").value_or(""), "150");
    // Asked once a try: the stream may leave a sink between two questions.
    EXPECT_TRUE(eventually([&] { return other_->sound.sinks_playing("Quillotone") == std::vector<std::string>{"headphones"}; },
                           3s));

    run.stop();
    sending.join();
    EXPECT_TRUE(result.ok()) << result.error().report();
    receiver.signal(SIGINT);
    EXPECT_EQ(receiver.wait(5s), 0) << files::read(other_->home.path() + "/receiver.err").value_or("");
}

TEST_P(TwoComputers, HostileTrafficGetsNoAnswerNoLogLineAndPlaybackContinues) {
    pair_with_receiver(*sender_);
    testing::StallWatch stalls(4.0);
    Child receiver = start_receiver(*receiver_, {"receive"});
    std::string recording = receiver_->home.path() + "/hostile.raw";
    Child recorder = receiver_->sound.start_recording("speakers.monitor", rate, 2, recording);
    Child sender = sender_->start({"send", receiver_ip()});
    ASSERT_TRUE(eventually([&] { return receiver_->logged("Playing from"); }, 5s));
    std::string log_before = receiver_->log();
    Child tone = play_tone(*sender_, 440, 2.0, 0.5, "tone");

    // From a third computer: everything a stranger might send, with a wrong key, run id or shape.
    testing::InNamespace in(other_->host);
    auto socket = UdpSocket::bind({IpAddress::v4(0, 0, 0, 0), 0});
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->set_timeout(100ms));
    Endpoint target{IpAddress::v4(10, 77, 1, 2), 48100};
    std::vector<std::vector<std::uint8_t>> hostile = {
        {}, {'Q'}, std::vector<std::uint8_t>(51, 0), std::vector<std::uint8_t>(52, 0),
        std::vector<std::uint8_t>(1324, 0xff), std::vector<std::uint8_t>(1400, 0x11),
        std::vector<std::uint8_t>(64, 0x22), std::vector<std::uint8_t>(20, 'Q'),
        {'Q', 'N', '0', '2'}, std::vector<std::uint8_t>(65000, 0x33),
    };
    // A hello with a small-order key and a replay of a real-looking datagram shape.
    std::vector<std::uint8_t> small_order(52, 0);
    std::memcpy(small_order.data(), "QN02", 4);
    hostile.push_back(small_order);
    for (int round = 0; round < 20; ++round) {
        for (auto& d : hostile) (void)socket->send_to(d, target);
        std::this_thread::sleep_for(5ms);
    }
    std::array<std::uint8_t, 2048> buf;
    EXPECT_EQ(socket->receive(buf).outcome, UdpSocket::Outcome::timeout);  // no answer to any of it

    tone.wait(5s);
    recorder.signal(SIGINT);
    recorder.wait(2s);
    // The stream's own lines (D as it is set) aside, nothing was logged for the hostile traffic.
    const auto own = [](std::string log) {
        static const std::regex schedule(R"(\d+ Schedule: [^\n]*\n)");
        return std::regex_replace(log, schedule, "");
    };
    EXPECT_EQ(own(receiver_->log()), own(log_before));
    sender.signal(SIGINT);
    receiver.signal(SIGINT);
    EXPECT_EQ(receiver.wait(5s), 0);
    stalls.stop();
    // Every packet reached the engine, and in time but for what the machine itself caused.
    auto [underruns, lost] = engine_trouble(receiver_->log());
    EXPECT_EQ(lost, 0) << receiver_->log();
    EXPECT_LE(underruns, underruns_allowed(stalls)) << receiver_->log() << underrun_excuse(stalls);
    auto s = SoundServer::recorded(recording);
    std::size_t start = testing::onset(s, 2, 0.1f);
    ASSERT_NE(start, std::string::npos);
    EXPECT_LT(longest_silence(s, start + rate / 10, start + rate * 18 / 10).frames, server_dropout);
}

QUILLOTONE_ON_BOTH_SERVERS(TwoComputers);

// Two computers joined by a cable, or on a LAN without a router: link-local addresses and no default
// route, where Linux refuses 255.255.255.255. Both discoveries find the receiver through the
// interface's own broadcast address.
TEST(NoRouter, DiscoveryFindsReceiversOnALinkLocalNetwork) {
    if (!testing::Network::available()) GTEST_SKIP() << "needs network namespaces";
    testing::Network net("qnr");
    Computer sender(net, "169.254.7.1/16", "S", testing::ServerKind::pulseaudio, false);
    Computer pairing(net, "169.254.7.2/16", "R", testing::ServerKind::pulseaudio, false);
    Computer nearby(net, "169.254.7.3/16", "N", testing::ServerKind::pulseaudio, false);
    ASSERT_EQ(pairing.run({"keygen"}).exit_code, 0);
    Child receiving = pairing.start({"receive"});
    ASSERT_EQ(nearby.run({"configure", "receive"}).exit_code, 0);
    Child listening = nearby.start({"app", "--headless"});
    ASSERT_TRUE(eventually([&] { return pairing.logged("Waiting for audio") && nearby.logged("Waiting for audio"); }, 5s));

    auto found = sender.run({"discover"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(found.out, "[\"169.254.7.2\"]\n");
    auto listed = sender.run({"nearby"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"169.254.7.3\"]]"), std::string::npos) << listed.out;
    receiving.signal(SIGINT);
    listening.signal(SIGINT);
}

}  // namespace
}  // namespace quillotone
