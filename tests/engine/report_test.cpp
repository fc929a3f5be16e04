#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "feed.hpp"

namespace quillotone::engine {
namespace {

using testing::constant;
using testing::ms;

// The statistics line as the receive loop logs it: taken (and cleared), then formatted.
std::string report(Engine& e) {
    const std::uint64_t target = e.target();
    return format_report(e.take_stats(), target);
}

TEST(EngineReport, AFreshEngineReportsZerosAndDividesTheAverageByOne) {
    Engine e;
    EXPECT_EQ(report(e),
              "jitter buffer target 8.0 ms, avg 0.0 ms; underruns 0, lost frames 0, packets 0, "
              "longest gap between packets 0.0 ms; input peak -120.0 dBFS; streams 0; late 0, concealed 0 ms, recovered 0 ms");
}

TEST(EngineReport, ReportsTheStatisticsOnceThenClearsThemButNotTheTarget) {
    Engine e;
    e.push(1000, constant(0.5f), ms(0));
    e.push(1260, constant(0.5f), ms(10.3));  // 100 frames missing
    e.push(1260, constant(0.5f), ms(11));     // duplicate: not played, counted as late
    std::vector<float> out(2 * 64);
    // 396 usable, 12 beyond the target: 12 frames of 0.5 play and the average reads 384 frames.
    e.render(out, 48000);
    EXPECT_EQ(report(e),
              "jitter buffer target 8.0 ms, avg 8.0 ms; underruns 0, lost frames 100, packets 2, "
              "longest gap between packets 10.3 ms; input peak -6.0 dBFS; streams 1; late 1, concealed 0 ms, recovered 0 ms");
    EXPECT_EQ(report(e),
              "jitter buffer target 8.0 ms, avg 0.0 ms; underruns 0, lost frames 0, packets 0, "
              "longest gap between packets 0.0 ms; input peak -120.0 dBFS; streams 0; late 0, concealed 0 ms, recovered 0 ms");

    // A raised target survives the report.
    std::vector<float> long_out(2 * 1024);
    e.render(long_out, 48000);                       // runs dry
    e.push(1420, constant(0.5f), ms(110.3));         // 100 ms after the last accepted packet
    EXPECT_EQ(e.target(), 4992u);
    const std::string line = report(e);
    EXPECT_NE(line.find("target 104.0 ms"), std::string::npos) << line;
    EXPECT_NE(line.find("underruns 1,"), std::string::npos) << line;
    EXPECT_NE(report(e).find("target 104.0 ms"), std::string::npos);
}

// Statistics taken under the lock and formatted after it: the counts as they stood, cleared in the
// engine by the taking.
TEST(EngineReport, TakenStatisticsHoldTheCountsAndAreCleared) {
    Engine e;
    e.push(1000, constant(0.5f), ms(0));
    e.push(1260, constant(0.5f), ms(10.3));  // 100 frames missing
    std::vector<float> out(2 * 64);
    e.render(out, 48000);
    const std::uint64_t target = e.target();
    const Engine::Stats stats = e.take_stats();
    EXPECT_EQ(stats.packets, 2u);
    EXPECT_EQ(stats.lost_frames, 100u);
    EXPECT_EQ(format_report(stats, target),
              "jitter buffer target 8.0 ms, avg 8.0 ms; underruns 0, lost frames 100, packets 2, "
              "longest gap between packets 10.3 ms; input peak -6.0 dBFS; streams 1; late 0, concealed 0 ms, recovered 0 ms");
    const Engine::Stats again = e.take_stats();
    EXPECT_EQ(again.packets, 0u);
    EXPECT_EQ(again.lost_frames, 0u);
}

// The run's totals: every line's counts added up, lost as a share of all blocks of the stream.
TEST(EngineReport, TotalsAddUpTheCountsOfEveryLine) {
    Engine::Stats first, second, total;
    first.packets = 190;
    first.frames = 190 * 160;
    first.lost_frames = 1600;  // 10 blocks
    first.late = 2;
    first.concealed_frames = 960;
    first.underruns = 1;
    second.packets = 300;
    second.frames = 300 * 160;
    second.concealed_frames = 480;
    second.lost_frames = 480;  // all of it came again in time
    second.recovered_frames = 480;
    EXPECT_EQ(format_totals(total), "since start: packets 0, lost 0.0 %, late 0, concealed 0 ms, recovered 0 ms, underruns 0");
    add_counts(total, first);
    add_counts(total, second);
    EXPECT_EQ(format_totals(total), "since start: packets 490, lost 2.6 %, late 2, concealed 30 ms, recovered 10 ms, underruns 1");
}

}  // namespace
}  // namespace quillotone::engine
