// The instants the seam gives with each render and each delivery, on real servers and on the null
// backend: one callback's instant follows from the one before at the stream's rate, and each lies
// about the server's latency after (playback) or around (capture) the moment of the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "null_backend.hpp"
#include "platform/platform.hpp"
#include "server_test.hpp"

namespace quillotone::platform {
namespace {

using namespace std::chrono_literals;
using testing::ServerTest;

// One callback: its instant, how many frames it carried, its `ahead`, and when it was called.
struct Call {
    Instant at{};
    std::size_t frames = 0;
    std::uint32_t ahead = 0;
    Instant called{};
};

// Callbacks noted into room made beforehand (the audio thread allocates nothing).
class Calls {
public:
    void note(const Call& c) {
        const std::size_t k = count_.load(std::memory_order_relaxed);
        if (k == calls_.size()) return;
        calls_[k] = c;
        count_.store(k + 1, std::memory_order_release);
    }
    std::vector<Call> taken() const {
        return {calls_.begin(), calls_.begin() + static_cast<long>(count_.load(std::memory_order_acquire))};
    }

private:
    std::vector<Call> calls_ = std::vector<Call>(4096);
    std::atomic<std::size_t> count_{0};
};

std::vector<Call> played_for(Clock::duration span) {
    Calls calls;
    std::atomic<bool> running{true};
    Guarded<std::string> output{std::string()};
    const PlaybackLink link{[&] { return running.load(); }, output,
                            [&](std::span<float> stereo, const RenderTime& t) {
                                std::fill(stereo.begin(), stereo.end(), 0.0f);
                                calls.note({t.sounds, stereo.size() / 2, t.ahead, now()});
                            }};
    std::thread player([&] {
        while (running) (void)play(link, "");
    });
    std::this_thread::sleep_for(span);
    running = false;
    player.join();
    return calls.taken();
}

std::vector<Call> captured_for(Clock::duration span) {
    Calls calls;
    std::atomic<bool> running{true};
    CaptureTarget target{[](std::uint32_t) {}, [&](const float*, std::size_t count, unsigned channels, Instant at) {
                             calls.note({at, count / channels, 0, now()});
                         }};
    std::thread capturing([&] { (void)capture([&] { return running.load(); }, target); });
    std::this_thread::sleep_for(span);
    running = false;
    capturing.join();
    return calls.taken();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How far each call's instant lies from the one before moved on by the frames it carried, in ms,
// from the `skip`th call on (the first ones may come before the server's first timing report).
std::vector<double> steps(const std::vector<Call>& calls, std::uint32_t rate, std::size_t skip) {
    std::vector<double> out;
    for (std::size_t i = std::max<std::size_t>(skip, 1); i < calls.size(); ++i)
        out.push_back(ms(calls[i].at - (calls[i - 1].at + frames_span(static_cast<std::int64_t>(calls[i - 1].frames), rate))));
    return out;
}

// The first call past the start, when a fresh PulseAudio null sink has rendered its first 2-second
// block and the servers have reported their timing.
std::size_t settled(const std::vector<Call>& calls) {
    std::size_t i = 0;
    while (i < calls.size() && calls[i].called < calls.front().called + 2500ms) ++i;
    return i;
}

double median_abs(std::vector<double> v) {
    for (double& x : v) x = std::abs(x);
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

class Timing : public ServerTest {};

TEST_P(Timing, RenderInstantsAdvanceByTheFramesRenderedAndLieOneLatencyAhead) {
    start({{"speakers", "Speakers"}});
    const auto calls = played_for(4000ms);
    const std::size_t from = settled(calls);
    ASSERT_GT(calls.size(), from + 100);
    const auto s = steps(calls, 48000, from);
    // The servers interpolate their reports: a step may be off by a little, never by much, and
    // typically by almost nothing (pipewire-pulse's reports jitter most, by a few ms).
    EXPECT_LT(median_abs(s), 0.5);
    for (double d : s) EXPECT_LT(std::abs(d), 10.0);
    for (std::size_t i = from; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const double lead = ms(c.at - c.called), latency = c.ahead / 48.0;
        EXPECT_GT(lead, 0.0);
        EXPECT_LT(lead, 100.0);
        // PipeWire's instant adds the cycle being filled, and counts from the cycle's start.
        EXPECT_NEAR(lead, latency, 10.0) << "call " << i;
    }
}

TEST_P(Timing, CaptureInstantsAdvanceByTheFramesDeliveredAndLieNearTheirArrival) {
    start({{"speakers", "Speakers"}});
    auto sound = server().play_silence("desktop");
    const auto calls = captured_for(4000ms);
    const std::size_t from = settled(calls);
    ASSERT_GT(calls.size(), from + 100);
    const auto s = steps(calls, 48000, from);
    EXPECT_LT(median_abs(s), 0.5);
    for (double d : s) EXPECT_LT(std::abs(d), 10.0);
    // A monitor's frame was captured as the sink played it: on PulseAudio up to a sink's block after
    // the monitor passed it on, on PipeWire just before.
    for (std::size_t i = from; i < calls.size(); ++i) EXPECT_NEAR(ms(calls[i].at - calls[i].called), 0.0, 20.0);
}

QUILLOTONE_ON_EVERY_SERVER(Timing);

// The null backend's instants come from its own pacing: exact to the nanosecond's rounding.
TEST(NullTiming, InstantsFollowThePacingExactly) {
    auto null = std::make_shared<NullBackend>();
    use_backend(null);
    const auto played = played_for(300ms), captured = captured_for(300ms);
    use_backend(nullptr);
    ASSERT_GT(played.size(), 20u);
    ASSERT_GT(captured.size(), 20u);
    for (double d : steps(played, 48000, 0)) EXPECT_LT(std::abs(d), 1e-5);
    for (double d : steps(captured, 48000, 0)) EXPECT_LT(std::abs(d), 1e-5);
    // Each pull is due when it is called; each block was captured over the block before.
    for (const Call& c : played) EXPECT_LE(c.at, c.called);
    for (const Call& c : captured) EXPECT_LE(c.at + frames_span(160, 48000), c.called);
}

}  // namespace
}  // namespace quillotone::platform
