// The receiving activity's playback thread against real servers: which sink plays, following the
// selection and the default, a fresh engine per stream at the volume set, a sink that goes away and
// comes back, the engine's sound on the sink's monitor, and the wait while no server answers.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "activity/playback.hpp"
#include "base/files.hpp"
#include "platform/backend.hpp"
#include "process.hpp"
#include "server_test.hpp"
#include "signal.hpp"
#include "state/run.hpp"

namespace quillotone::activity {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using testing::SoundServer;

// The playback thread, saying on the run's status line when its output is lost, as the receiving
// activity runs it.
void play_run(const Run& run) {
    playback(run, [&](std::string_view text) { run.status(Phase::waiting_for_output, text); });
}

// A receiving run: it has an engine.
Run receiving(const std::string& selection, const std::string& log) {
    Run run(selection, log);
    run.start_engine();
    return run;
}

// The playback thread of one run, stopped and joined when dropped.
class Playback {
public:
    Playback(const std::string& selection, const std::string& log)
        : run_(receiving(selection, log)), thread_([r = run_.clone()] { play_run(r); }) {}
    ~Playback() { stop(); }
    Run& run() { return run_; }
    void select(const std::string& selection) { *run_.output().lock() = selection; }
    void stop() {
        run_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    Run run_;
    std::thread thread_;
};

constexpr const char* gone =
    "Waiting for output · The requested device is no longer available. For example, it has been unplugged.";

std::string read(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The sample format of our playback stream as the server reports it.
std::string stream_format(const SoundServer& s) {
    for (const auto& i : s.inputs())
        if (i["properties"].value("application.name", "") == "Quillotone") return i["sample_specification"];
    return "";
}

class Playing : public testing::ServerTest {};

TEST_P(Playing, FollowsTheSelectionAndTheDefaultAndKeepsTheVolume) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}, {"mono", "Mono speaker", 1, 44100}});
    // On PipeWire a selection saved by the PulseAudio backend names the same sink.
    Playback p(native() ? "pulse:phones" : id("phones"), file("audio.log"));
    (*p.run().engine().lock())->restore_volume(0.7f);
    (*p.run().engine().lock())->push(0, std::vector<std::uint8_t>(160 * 8), now());
    const engine::Engine* first = p.run().engine().lock()->get();

    auto playing = [&] { return s.sinks_playing("Quillotone"); };
    ASSERT_TRUE(testing::eventually([&] { return playing() == std::vector<std::string>{"phones"}; }, 5s));
    // The thread of the stream's callbacks (this process has no other in real time).
    if (testing::can_realtime()) {
        EXPECT_TRUE(testing::eventually([] { return testing::realtime_threads() >= 1; }, 1s));
    }

    // A new selection: the stream moves within the watch step, at the sink's own rate and channels.
    p.select(id("mono"));
    ASSERT_TRUE(testing::eventually([&] { return playing() == std::vector<std::string>{"mono"}; }, 2s));
    EXPECT_EQ(stream_format(s), "float32le 1ch 44100Hz");
    {
        auto engine = p.run().engine().lock();
        EXPECT_NE(engine->get(), first);  // a fresh engine per stream
        EXPECT_EQ((*engine)->volume(), 0.7f);
        EXPECT_EQ((*engine)->stats().packets, 1u);  // what the run's statistics line has not said yet
    }

    // The empty selection follows the server's default, also when it changes.
    p.select("");
    ASSERT_TRUE(testing::eventually([&] { return playing() == std::vector<std::string>{"speakers"}; }, 2s));
    s.set_default_sink("phones");
    ASSERT_TRUE(testing::eventually([&] { return playing() == std::vector<std::string>{"phones"}; }, 2s));
    EXPECT_EQ(p.run().status_text(), "");

    p.stop();
    EXPECT_THAT(playing(), IsEmpty());
}

TEST_P(Playing, ASinkThatGoesAwayIsReportedAndPlayedAgainWhenItReturns) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    Playback p(id("phones"), file("audio.log"));
    auto playing = [&] { return s.sinks_playing("Quillotone"); };
    ASSERT_TRUE(testing::eventually([&] { return playing() == std::vector<std::string>{"phones"}; }, 5s));

    // Not moved to the default: the stream fails and says why.
    s.unload_module(s.module_of("phones"));
    EXPECT_TRUE(testing::eventually([&] { return p.run().status_text() == gone; }, 2s));
    EXPECT_THAT(playing(), IsEmpty());
    // The retry two seconds later finds no such output.
    EXPECT_TRUE(testing::eventually(
        [&] { return p.run().status_text() == "Waiting for output · Output unavailable"; }, 4s));

    s.load_sink({"phones", "Headphones"});
    EXPECT_TRUE(testing::eventually([&] { return playing() == std::vector<std::string>{"phones"}; }, 4s));
    // Each distinct status reached the activity log once.
    EXPECT_THAT(read(file("audio.log")), ::testing::HasSubstr(std::string(" ") + gone + "\n"));
}

// Feeds the engine 160-frame packets of a 1 kHz sine in real time, as the receive loop would: left
// at amplitude 0.5, right at 0.25, so that a swap shows.
class Feeder {
public:
    explicit Feeder(Run run) : run_(std::move(run)), thread_([this] { feed(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void feed() {
        const auto tone = testing::sine(1000, 1.0, 48000, 48000, 1);  // one second, looped
        std::vector<std::uint8_t> payload(320 * sizeof(float));
        auto next = now();
        for (std::uint32_t position = 0; !stop_; position += 160) {
            for (std::size_t i = 0; i < 320; ++i) {
                float v = tone[(position + i / 2) % tone.size()] * (i % 2 ? 0.25f : 0.5f);
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                for (int b = 0; b < 4; ++b) payload[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
            }
            (*run_.engine().lock())->push(position, payload, now());
            next += std::chrono::microseconds(3333);
            std::this_thread::sleep_until(next);
        }
    }
    Run run_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The positions of a source's channels, e.g. {"front-left", "front-right"}.
std::vector<std::string> positions(const SoundServer& s, const std::string& source) {
    std::string map;
    for (const auto& src : s.pactl_json({"list", "sources"}))
        if (src["name"] == source) map = src["channel_map"];
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= map.size();) {
        auto comma = std::min(map.find(',', at), map.size());
        out.push_back(map.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

TEST_P(Playing, TheEnginesSoundReachesTheSinksMonitorOnEveryLayout) {
    // PulseAudio orders six channels FL, FLC, FC, FR, FRC, RC: left and right go by position.
    auto& s = start({{"stereo", "Stereo", 2, 48000}, {"mono", "Mono", 1, 44100}, {"surround", "Surround", 6, 48000}});
    for (const char* sink : {"stereo", "mono", "surround"}) {
        SCOPED_TRACE(sink);
        const std::string monitor = std::string(sink) + ".monitor";
        const auto layout = positions(s, monitor);
        const auto channels = static_cast<unsigned>(layout.size());
        // Recording first: the sink then runs at the recorder's latency before our stream arrives.
        const std::string raw = file(std::string(sink) + ".raw");
        auto parec = s.start_recording(monitor, 48000, channels, raw);
        {
            Playback p(id(sink), file("audio.log"));
            ASSERT_TRUE(testing::eventually(
                [&] { return s.sinks_playing("Quillotone") == std::vector<std::string>{sink}; }, 5s));
            Feeder feeder(p.run().clone());
            std::this_thread::sleep_for(1200ms);
            // The server says how much it holds before our frames sound: part of the delay shown.
            const double output = (*p.run().engine().lock())->output_delay_ms();
            std::printf("[ figures  ] %s: the output holds %.1f ms\n", sink, output);
            EXPECT_GT(output, 1.0);
            EXPECT_LT(output, 200.0);
        }
        parec.stop();
        auto recorded = SoundServer::recorded(raw);
        // Half a second that ends 0.1 s before the sound stopped: steady whatever the engine's
        // start-up delay.
        const std::size_t end = testing::ending(recorded, channels, 0.01f);
        ASSERT_GT(end, 28800u) << recorded.size() / channels << " frames recorded, sound until " << end << "\n"
                               << files::read(file("audio.log")).value_or("");
        std::span<const float> tail(recorded.begin() + (end - 28800) * channels, 24000 * channels);
        // Left and right go to the sink's front-left and front-right. Without those positions
        // (PipeWire's six channels are aux0..aux5) our stream's first two channels carry them, and
        // the server wires such channels as it likes (now and then aux0 to aux2 on PipeWire): then
        // one channel each carries left and right, and the others nothing.
        const bool positioned = std::ranges::count(layout, "front-left") == 1;
        std::vector<double> levels, wanted;
        for (unsigned c = 0; c < channels; ++c) {
            SCOPED_TRACE(layout[c]);
            const bool left = positioned ? layout[c] == "front-left" : c == 0;
            const bool right = positioned ? layout[c] == "front-right" : c == 1;
            const double expected = (left ? 0.5 : right ? 0.25 : 0.0) / std::sqrt(2.0);
            const double level = testing::rms(tail, c, channels);
            levels.push_back(level);
            wanted.push_back(expected);
            if (positioned) {
                EXPECT_NEAR(level, expected, 0.02);
            }
            if (level > 0.1) {
                EXPECT_NEAR(testing::frequency(tail, c, channels, 48000), 1000.0, 5.0);
            }
        }
        if (!positioned) {
            std::ranges::sort(levels);
            std::ranges::sort(wanted);
            for (unsigned c = 0; c < channels; ++c) EXPECT_NEAR(levels[c], wanted[c], 0.02) << c;
        }
    }
}

QUILLOTONE_ON_EVERY_SERVER(Playing);

// Without a server the thread keeps waiting, with the reason on the status line.
TEST(NoServer, PlaybackWaitsAndSaysWhy) {
    testing::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + dir.path() + "/missing").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    for (const auto& [backend, reason] : {std::pair{platform::pulse_backend(), "Connection refused"},
                                          std::pair{platform::pipewire_backend(), "PipeWire is not running"}}) {
        SCOPED_TRACE(reason);
        platform::use_backend(backend);
        Playback p("", dir.path() + "/audio.log");
        EXPECT_TRUE(testing::eventually(
            [&] { return p.run().status_text() == std::string("Waiting for output · No sound server (") + reason + ")"; },
            5s))
            << p.run().status_text();
    }
    platform::use_backend(nullptr);
}

}  // namespace
}  // namespace quillotone::activity
