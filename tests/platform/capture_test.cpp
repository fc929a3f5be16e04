// Capture against real servers: a played signal arrives at the right rate and level, the desktop
// volume acts exactly once, and the server is left as it was found, also after SIGKILL.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "capturing.hpp"
#include "player.hpp"
#include "signal.hpp"

namespace quillotone::platform {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr const char* ours = "quillotone_capture";

// A tone for paplay: 1 kHz at amplitude 0.5, at 44.1 kHz so that the server has to convert it.
std::string tone_file(const SoundServer& s, std::chrono::milliseconds length) {
    const std::string path = s.dir() + "/tone.wav";
    testing::write_wav(path, testing::sine(1000, 0.5, 44100, static_cast<std::size_t>(44.1 * double(length.count())), 2),
                       44100, 2);
    return path;
}

// Root mean square of a 1 kHz sine of amplitude 0.5.
const double full_level = 0.5 / std::sqrt(2.0);

// The level of a steady 1 kHz tone: the median over 10 ms blocks (ten whole periods each). A wrong
// gain moves every block; one dropout while the virtual machine's host holds a CPU moves one or two.
double steady_level(std::span<const float> s, unsigned channel) {
    constexpr std::size_t block = 480 * 2;
    std::vector<double> levels;
    for (std::size_t at = 0; at + block <= s.size(); at += block) levels.push_back(testing::rms(s.subspan(at, block), channel, 2));
    if (levels.empty()) return 0;
    std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// The linear gain of a sink volume given in percent (the servers' cubic scale).
double cubic(double percent) { return std::pow(percent / 100.0, 3); }

class Capture : public ServerTest {};

// Destroys a node by name with PipeWire's own tool, as another client of the daemon would.
void destroy_node(const SoundServer& s, const std::string& name) {
    auto listed = testing::run_process({"/usr/bin/pw-cli", "ls", "Node"}, {s.client_env(), "", 5s});
    std::istringstream lines(listed.out);
    std::string line, id;
    while (std::getline(lines, line)) {
        if (auto at = line.find("id "); at != std::string::npos && line.find("type PipeWire:Interface:Node") != std::string::npos)
            id = line.substr(at + 3, line.find(',') - at - 3);
        if (line.find("node.name = \"" + name + "\"") != std::string::npos) break;
    }
    ASSERT_FALSE(id.empty()) << listed.out;
    auto destroyed = testing::run_process({"/usr/bin/pw-cli", "destroy", id}, {s.client_env(), "", 5s});
    ASSERT_EQ(destroyed.exit_code, 0) << destroyed.err;
}

TEST_P(Capture, APlayedToneArrivesAtTheMonitorsRateAndLevelMutedLocally) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    const auto wav = tone_file(s, 400ms);
    Capturing c(file("audio.log"));
    ASSERT_TRUE(c.wait_active(s)) << c.stop().error().report();
    // Our sink is no output to choose.
    auto list = outputs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);

    auto paplay = s.play(wav);
    // Played to the default, which is ours: nothing reaches the speakers.
    EXPECT_TRUE(testing::eventually([&] { return s.sinks_playing("paplay") == std::vector<std::string>{ours}; }, 2s));
    EXPECT_EQ(paplay.wait(5s), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.stop());

    const auto& got = c.collected();
    EXPECT_EQ(got.rate(), 48000u);
    EXPECT_FALSE(got.delivered_before_rate());
    EXPECT_FALSE(got.odd_channels());
    if (testing::can_realtime()) {
        EXPECT_FALSE(got.on_a_normal_thread());
    }
    EXPECT_LE(got.largest_chunk(), 320u);
    auto samples = got.all();
    const std::size_t start = testing::onset(samples, 2, 0.05f);
    ASSERT_NE(start, static_cast<std::size_t>(-1)) << "the tone never arrived";
    // 200 ms from 50 ms into the tone.
    ASSERT_GE(samples.size() / 2, start + 12000);
    std::span<const float> steady(samples.begin() + (start + 2400) * 2, 9600 * 2);
    for (unsigned ch : {0u, 1u}) {
        SCOPED_TRACE(ch);
        EXPECT_NEAR(testing::frequency(steady, ch, 2, 48000), 1000.0, 2.0);
        EXPECT_NEAR(testing::db(steady_level(steady, ch) / full_level), 0.0, 0.2);
    }
}

TEST_P(Capture, TheDesktopVolumeActsOnceAndGoesBackToTheSpeakers) {
    auto& s = start({{"speakers", "Speakers"}});
    s.pactl({"set-sink-volume", "speakers", "50%"});
    const auto wav = tone_file(s, 3000ms);
    Capturing c(file("audio.log"));
    ASSERT_TRUE(c.wait_active(s)) << c.stop().error().report();
    auto paplay = s.play(wav);
    auto& got = c.collected();
    ASSERT_TRUE(testing::eventually([&] { return testing::peak(got.last(480), 0, 2) > 0.01; }, 3s));
    // The level after a change has settled: the last 100 ms, a quarter second later.
    auto level = [&] {
        std::this_thread::sleep_for(250ms);
        return testing::rms(got.last(4800), 0, 2);
    };

    // Our sink took over the speakers' 50 %, applied once by the server.
    EXPECT_NEAR(testing::db(level() / (full_level * cubic(50))), 0.0, 0.3);
    // The volume keys act on the default sink, which is ours.
    s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "100%"});
    EXPECT_NEAR(testing::db(level() / full_level), 0.0, 0.3);
    s.pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"});
    EXPECT_LT(level(), 1e-6);
    s.pactl({"set-sink-mute", "@DEFAULT_SINK@", "0"});
    s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "30%"});
    EXPECT_NEAR(testing::db(level() / (full_level * cubic(30))), 0.0, 0.3);
    ASSERT_TRUE(c.stop());

    // The user's last setting is the speakers' now.
    EXPECT_TRUE(testing::eventually([&] { return s.state().volumes.at("speakers") == "30% 30% on"; }, 2s))
        << describe(s.state());
}

// Two streams that outlive the capture: one on the default, one on another sink.
struct Streams {
    explicit Streams(const SoundServer& s)
        : on_default(s.play_silence("follower")), on_phones(s.play_silence("pinned", "phones")) {
        if (!testing::eventually([&] { return s.sinks_playing("follower").size() == 1 &&
                                              s.sinks_playing("pinned").size() == 1; },
                                 5s))
            throw std::runtime_error("the streams did not start");
    }
    testing::Child on_default, on_phones;
};

TEST_P(Capture, TakesOverEveryStreamAndLeavesTheServerAsItFoundIt) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    Streams streams(s);
    // Our own playback on the default sink: the default switch must not drag it along.
    Player own(id("speakers"));
    ASSERT_TRUE(testing::eventually([&] { return s.sinks_playing("Quillotone").size() == 1; }, 5s));
    const auto before = s.state();

    Capturing c(file("audio.log"));
    ASSERT_TRUE(c.wait_active(s)) << c.stop().error().report();
    EXPECT_TRUE(testing::eventually([&] { return s.sinks_playing("follower") == std::vector<std::string>{ours} &&
                                                 s.sinks_playing("pinned") == std::vector<std::string>{ours}; },
                                    2s));
    EXPECT_THAT(s.sinks_playing("Quillotone"), ElementsAre("speakers"));
    EXPECT_EQ(own.failures(), 0);
    // A stream that starts during the capture, on either sink, is taken over too.
    auto late = s.play_silence("late", "phones");
    EXPECT_TRUE(testing::eventually([&] { return s.sinks_playing("late") == std::vector<std::string>{ours}; }, 3s));
    ASSERT_TRUE(c.stop());

    // The late stream plays on as the others do, on the sink it asked for. (PipeWire's session
    // manager moves streams a moment after it is told.)
    EXPECT_TRUE(testing::eventually([&] { return s.sinks_playing("late") == std::vector<std::string>{"phones"}; }, 2s))
        << describe(s.state());
    late.stop();
    EXPECT_TRUE(testing::eventually([&] { return s.state() == before; }, 2s))
        << "before:\n" << describe(before) << "after:\n" << describe(s.state());
}

TEST_P(Capture, ACaptureWhoseSinkIsRemovedEndsAndStillRestores) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    Streams streams(s);
    const auto before = s.state();
    Capturing c(file("audio.log"));
    ASSERT_TRUE(c.wait_active(s)) << c.stop().error().report();
    if (native()) {
        // Not a module there: an object of the capture's connection, which another client destroys.
        destroy_node(s, ours);
    } else {
        s.unload_module(s.module_of(ours));
    }
    ASSERT_TRUE(testing::eventually([&] { return c.done(); }, 3s));
    auto result = c.stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), native() ? "Recording stopped: the capture sink was removed"
                                                : "Recording stopped: Entity killed");
    EXPECT_TRUE(testing::eventually([&] { return s.state() == before; }, 2s)) << describe(s.state());
}

// The watchdog of a capturing process: its child whose argv[0] names it.
pid_t watchdog_of(pid_t parent) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == parent) return static_cast<pid_t>(std::stol(e.path().filename()));
    }
    return -1;
}

TEST_P(Capture, AKilledCaptureLeavesNothingMuted) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    Streams streams(s);
    const auto before = s.state();
    auto capturing = [&] {
        return s.default_sink() == ours && s.sinks_playing("pinned") == std::vector<std::string>{ours};
    };
    const std::vector<std::string> helper_args = {CAPTURE_HELPER, file("audio.log"), native() ? "pipewire" : "pulse"};

    // The watchdog restores everything, stream placement included, and the speakers get the volume
    // the volume keys set last.
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        testing::Child helper(helper_args, s.client_env(), "", file("helper.log"));
        ASSERT_TRUE(testing::eventually(capturing, 10s));
        s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "40%"});
        std::this_thread::sleep_for(200ms);
        helper.signal(sig);
        auto expected = before;
        expected.volumes["speakers"] = "40% 40% on";
        EXPECT_TRUE(testing::eventually([&] { return s.state() == expected; }, 5s)) << describe(s.state());
        s.pactl({"set-sink-volume", "speakers", "100%"});
    }

    // Without the watchdog, the next capture removes what was left behind.
    testing::Child helper(helper_args, s.client_env(), "", file("helper.log"));
    ASSERT_TRUE(testing::eventually(capturing, 10s));
    const pid_t watchdog = watchdog_of(helper.pid());
    ASSERT_GT(watchdog, 0);
    s.pactl({"set-sink-volume", "@DEFAULT_SINK@", "60%"});
    std::this_thread::sleep_for(200ms);
    ::kill(watchdog, SIGKILL);
    helper.signal(SIGKILL);
    std::this_thread::sleep_for(300ms);
    // PipeWire removes the sink with its process; the default it replaced stays configured away.
    if (native()) {
        EXPECT_NE(s.default_sink(), ours);
    } else {
        EXPECT_EQ(s.default_sink(), ours);
    }

    {
        Capturing c(file("audio.log"));
        ASSERT_TRUE(c.wait_active(s)) << c.stop().error().report();
        ASSERT_TRUE(c.stop());
    }
    // The volume the keys set last reaches the speakers here too.
    auto expected = before;
    expected.volumes["speakers"] = "60% 60% on";
    if (native()) {
        // The note in the metadata held every change: all of it goes back.
        EXPECT_TRUE(testing::eventually([&] { return s.state() == expected; }, 2s)) << describe(s.state());
        return;
    }
    auto after = s.state();
    EXPECT_EQ(after.default_sink, before.default_sink);
    EXPECT_EQ(after.modules, before.modules);
    EXPECT_EQ(after.volumes, expected.volumes);
    // The left-behind sink kept only the default it replaced: every stream goes there.
    EXPECT_THAT(s.sinks_playing("follower"), ElementsAre("speakers"));
    EXPECT_THAT(s.sinks_playing("pinned"), ElementsAre("speakers"));
}

// The node of PipeWire's graph (pw-dump) whose properties hold `key` = `value`.
nlohmann::json pipewire_node(const SoundServer& s, const std::string& key, const std::string& value) {
    auto dumped = testing::run_process({"/usr/bin/pw-dump"}, {s.client_env(), "", 5s});
    for (const auto& o : nlohmann::json::parse(dumped.out, nullptr, false))
        if (o.value("type", "") == "PipeWire:Interface:Node" && o.contains("info") && o["info"].is_object() &&
            o["info"].contains("props") && o["info"]["props"].value(key, "") == value)
            return o;
    return nullptr;
}

// A capture killed with its watchdog leaves its note behind, and the daemon hands the ids of the
// streams it moved to new objects. A stream that now has one of those ids is another program's:
// the next capture's clean-up leaves it where it plays.
TEST_P(Capture, AStaleNoteLeavesAStreamWithAReusedIdAlone) {
    if (!native()) GTEST_SKIP() << "the note is PipeWire's";
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    testing::Child other = s.play_silence("other");
    nlohmann::json stream;
    ASSERT_TRUE(testing::eventually([&] { return !(stream = pipewire_node(s, "application.name", "other")).is_null(); }, 5s));
    const auto phones = pipewire_node(s, "node.name", "phones");
    ASSERT_FALSE(phones.is_null());
    const std::uint32_t id = stream["id"];
    const auto serial = std::stoul(stream["info"]["props"]["object.serial"].dump());
    // The note of a process that is gone, for a stream that had this id, aimed at the headphones before.
    testing::Child gone({"/bin/true"});
    gone.wait(5s);
    const std::string note = "{\"pid\":" + std::to_string(gone.pid()) + ",\"serial\":1,\"configured\":null,\"targets\":[[" +
                             std::to_string(id) + "," + std::to_string(serial + 1000) +
                             ",{\"type\":\"Spa:Id\",\"value\":\"" + phones["info"]["props"]["object.serial"].dump() +
                             "\"}]]}";
    auto written = testing::run_process({"/usr/bin/pw-metadata", "-n", "default", "0", "quillotone.capture", note,
                                         "Spa:String:JSON"},
                                        {s.client_env(), "", 5s});
    ASSERT_EQ(written.exit_code, 0) << written.err;

    {
        Capturing c(file("audio.log"));
        ASSERT_TRUE(c.wait_active(s)) << c.stop().error().report();
        ASSERT_TRUE(c.stop());
    }
    EXPECT_TRUE(testing::eventually([&] { return s.sinks_playing("other") == std::vector<std::string>{"speakers"}; }, 2s))
        << s.inputs().dump();
}

QUILLOTONE_ON_EVERY_SERVER(Capture);

}  // namespace
}  // namespace quillotone::platform
