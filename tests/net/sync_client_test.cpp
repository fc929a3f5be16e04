// The receiver's side of sync in virtual time: a sender whose clock runs an hour and 100 ppm apart,
// answering over a path of 0.3 ms each way; when positions are due, and what the receiver needs.
#include "net/sync_client.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillotone::net {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;
std::int64_t ns(Instant t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The sender's clock: an hour ahead, 100 ppm fast.
struct SenderClock {
    std::int64_t at(Instant receiver) const {
        const std::int64_t r = ns(receiver) - ns(t0);
        return ns(t0) + 3'600'000'000'000 + r + r / 10'000;
    }
};

// Exchanges every 125 ms, then the timeline point of position 0 captured at `captured` (receiver
// time), D = 20 ms.
struct Exchanges {
    SyncClient sync;
    SenderClock sender;
    Instant t = t0;
    void exchanges(int n) {
        for (int i = 0; i < n; ++i) {
            while (!sync.request_due(t)) t += 1ms;
            const ClockRequest r = sync.request(t, 0, false);
            const Instant arrived = t + 300us, left = t + 350us;
            sync.answer({r.t1, static_cast<std::uint64_t>(sender.at(arrived)), static_cast<std::uint64_t>(sender.at(left))},
                        left + 300us);
        }
    }
};

TEST(SyncClient, AsksOftenUntilLockedThenLess) {
    Exchanges r;
    EXPECT_TRUE(r.sync.request_due(r.t));
    (void)r.sync.request(r.t, 0, false);
    EXPECT_FALSE(r.sync.request_due(r.t + 124ms));
    EXPECT_TRUE(r.sync.request_due(r.t + 125ms));
    r.t += 125ms;
    r.exchanges(16);  // 8 a second: 2 s
    EXPECT_TRUE(r.sync.locked());
    r.exchanges(1);
    EXPECT_FALSE(r.sync.request_due(r.t + 332ms));
    EXPECT_TRUE(r.sync.request_due(r.t + 333ms));
}

TEST(SyncClient, PlacesEachPositionAtItsCaptureOnOurClockPlusD) {
    Exchanges r;
    EXPECT_FALSE(r.sync.due_line());
    r.exchanges(16);
    ASSERT_TRUE(r.sync.locked());
    EXPECT_FALSE(r.sync.due_line());  // no timeline yet
    // Position 1000 was captured at receiver instant t0 + 1 s; the capture runs 20 ppm fast by the
    // sender's clock.
    const Instant captured = t0 + 1s;
    r.sync.timeline({1000, 20'000, static_cast<std::uint64_t>(r.sender.at(captured)), 20'000});
    const auto line = r.sync.due_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->position, 1000u);
    EXPECT_EQ(line->delay_us, 20'000u);
    EXPECT_NEAR(static_cast<double>(ns(line->due) - ns(captured + 20ms)), 0.0, 50'000.0);  // 50 µs
    // A frame of the capture on our clock: 1/48,000 s, 20 ppm shorter by the sender's clock, which
    // runs 100 ppm fast against ours.
    // (the clock's rate to a few ppm after 2 s).
    EXPECT_NEAR(line->frame_ns, 1e9 / 48000.0 / (1 + 20e-6) / (1 + 100e-6), 0.05);

    // An answer to a request never sent, or the same one twice, moves nothing.
    const auto before = r.sync.clock().mapping();
    r.sync.answer({12345, 1, 2}, r.t);
    EXPECT_EQ(r.sync.clock().mapping().offset, before.offset);
}

TEST(SyncClient, NeedsTheLatestArrivalAfterCaptureAndWhatTheOutputAndSpeakersAdd) {
    Exchanges r;
    r.exchanges(16);
    const Instant captured = t0 + 2s;
    // Captured at 48 kHz of our clock: 99.99 ppm slow by the sender's, which runs 100 ppm fast.
    r.sync.timeline({0, -99'990, static_cast<std::uint64_t>(r.sender.at(captured)), 15'000});
    EXPECT_EQ(r.sync.need_us(0, 0), 0u);  // nothing placed yet
    // Blocks of 160 frames arriving 4 ms after capture, one of them 9 ms.
    for (std::uint32_t b = 0; b < 300; ++b) {
        const Instant cap = captured + std::chrono::nanoseconds(static_cast<std::int64_t>(b) * 160 * 1'000'000'000 / 48000);
        r.sync.arrived(b * 160, cap + (b == 100 ? 9ms : 4ms));
    }
    // 9 ms, the 4 ms margin, 2 ms more while the arrivals span less than 10 s, 10 ms of output and
    // 3 ms of speakers: 28 ms, to the clock's precision.
    EXPECT_NEAR(r.sync.need_us(10'000'000, 3'000'000), 28'000.0, 100.0);
    // A speaker delay below zero gives some back.
    EXPECT_NEAR(r.sync.need_us(10'000'000, -5'000'000), 20'000.0, 100.0);
    // Without the start's margin (a stream that joins a D large enough already): 2 ms less.
    EXPECT_NEAR(r.sync.need_us(10'000'000, 3'000'000, 0, false), 26'000.0, 100.0);
    // Ten seconds on at 4 ms: the late one and the start's margin are behind, 4 + 4 + 10 + 3 ms.
    for (std::uint32_t b = 300; b < 3300; ++b) {
        const Instant cap = captured + std::chrono::nanoseconds(static_cast<std::int64_t>(b) * 160 * 1'000'000'000 / 48000);
        r.sync.arrived(b * 160, cap + 4ms);
    }
    EXPECT_NEAR(r.sync.need_us(10'000'000, 3'000'000), 21'000.0, 100.0);
}

}  // namespace
}  // namespace quillotone::net
