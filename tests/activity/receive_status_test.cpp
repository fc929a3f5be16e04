// The receive loop's status writer: a note the loop decided before playback said its output was
// lost never overwrites playback's word, however the writer thread is scheduled.
#include "activity/receive_status.hpp"

#include <gtest/gtest.h>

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
        run.status("");
    }
    // Decided after playback spoke, the loop's word wins and clears the flag.
    ReceiveStatus status(run.clone());
    status.output_lost("Waiting for output · gone");
    status.playing_from(from);
    ASSERT_TRUE(testing::eventually([&] { return run.status_text() == "Playing from 10.0.0.2"; }, 5s));
    EXPECT_FALSE(status.output_missing());
    EXPECT_TRUE(status.shows_playing());
}

}  // namespace
}  // namespace quillotone::activity
