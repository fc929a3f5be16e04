// The receive loop's status writer: a note the loop decided before playback said its output was
// lost never overwrites playback's word, however the writer thread is scheduled.
#include "activity/receive_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "child.hpp"
#include "process.hpp"

namespace quillotone::activity {
namespace {

using namespace std::chrono_literals;

TEST(ReceiveStatus, ANoteDecidedBeforePlaybackSpokeIsDropped) {
    testing::TempDir home;
    quillotone::Run run("", home.path() + "/audio.log");
    run.start_engine();
    const IpAddress from = IpAddress::v4(10, 0, 0, 2);
    for (int i = 0; i < 200; ++i) {
        {
            ReceiveStatus status(run.clone());
            status.playing_from(from);
            status.output_lost("Waiting for output · gone");
            EXPECT_TRUE(status.output_missing());
            EXPECT_FALSE(status.shows_playing());
        }  // the writer has written everything queued
        ASSERT_EQ(run.status_text(), "Waiting for output · gone") << "round " << i;
        run.status(Phase::none, "");
    }
    // Decided after playback spoke, the loop's word wins and clears the flag.
    ReceiveStatus status(run.clone());
    status.output_lost("Waiting for output · gone");
    status.playing_from(from);
    ASSERT_TRUE(testing::eventually([&] { return run.status_text() == "Playing from 10.0.0.2"; }, 5s));
    EXPECT_FALSE(status.output_missing());
    EXPECT_TRUE(status.shows_playing());
}

// Each statistics line ends with the activity's counts so far, added up over the lines before.
TEST(ReceiveStatus, StatisticsLinesCarryTheTotalsSinceTheStart) {
    testing::TempDir home;
    quillotone::Run run("", home.path() + "/audio.log");
    run.start_engine();
    const std::vector<std::uint8_t> block(160 * 8);
    const auto push = [&](std::uint32_t position) { (*run.engine().lock())->push(position, block, now()); };
    const auto log = [&] { return files::read(home.path() + "/audio.log").value_or(""); };
    {
        ReceiveStatus status(run.clone());
        push(0);
        push(320);  // one block missing
        ASSERT_TRUE(status.statistics_due());
        ASSERT_TRUE(testing::eventually([&] { return log().find("since start") != std::string::npos; }, 5s));
        push(480);
        ASSERT_TRUE(status.statistics_due());
    }
    EXPECT_NE(log().find("; since start: packets 2, lost 33.3 %, late 0, concealed 0 ms, recovered 0 ms, underruns 0\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("; since start: packets 3, lost 25.0 %, late 0, concealed 0 ms, recovered 0 ms, underruns 0\n"),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("; delay 0 ms; since start"), std::string::npos) << log();
    // Whoever shows the link's line beside each statistics line knows there were three: two asked,
    // one at the end.
    EXPECT_EQ(run.link().lock()->reports, 3u);
}

// About once a second the writer reads the engine for the link's health: a stream missing one block
// in ten shows 10 % lost and a weak link; when it stops, no line.
TEST(ReceiveStatus, TheLinksHealthFollowsWhatTheEngineReceives) {
    testing::TempDir home;
    quillotone::Run run("", home.path() + "/audio.log");
    run.start_engine();
    std::atomic<int> wakes{0};
    run.set_wake([&] { ++wakes; });
    const std::vector<std::uint8_t> block(160 * 8);
    ReceiveStatus status(run.clone());
    std::uint32_t position = 0;
    const Instant start = now();
    for (int i = 0; now() - start < 7s; ++i) {
        if (i % 10 != 9) (*run.engine().lock())->push(position, block, now());
        position += 160;
        std::this_thread::sleep_for(std::chrono::microseconds(3333));
    }
    const engine::LinkHealth health = *run.link().lock();
    EXPECT_TRUE(health.playing);
    EXPECT_NEAR(health.lost_percent, 10.0, 1.0);
    EXPECT_TRUE(health.weak);
    EXPECT_GT(wakes.load(), 0);
    ASSERT_TRUE(testing::eventually([&] { return !run.link().lock()->playing; }, 5s));
}

}  // namespace
}  // namespace quillotone::activity
