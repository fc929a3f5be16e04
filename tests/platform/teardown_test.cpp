// Capture and playback started and stopped over and over while the graph runs: a stop must never
// let the audio thread reach a stream, or the object around it, that is being dropped. The
// sanitizer build turns such a callback into a failure; the normal build may just crash.
//
// PipeWire natively only: there the process callbacks run on a data thread of their own, which the
// thread loop's lock (held by every teardown) does not hold back. libpulse calls its stream
// callbacks on the mainloop thread, under the lock its teardown holds.
#include <atomic>
#include <thread>

#include "capturing.hpp"
#include "player.hpp"

namespace quillotone::platform {
namespace {

class StartStop : public ServerTest {};

// Bounded in time, so that a slow server ends the test rather than the CI run.
constexpr int capture_cycles = 1000;
constexpr auto budget = 60s;

// Threads that run beside the test until it ends, however it ends.
class Beside {
public:
    ~Beside() {
        done_ = true;
        for (auto& t : threads_) t.join();
    }
    // Runs `step` over and over until the test ends.
    void run(std::function<void()> step) {
        threads_.emplace_back([this, step = std::move(step)] {
            while (!done_.load(std::memory_order_relaxed)) step();
        });
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// A capture on its own thread that counts what arrives. (A consumer slower than a quantum keeps the
// audio thread inside the callback when a stop begins, which hides the fault instead: the callback
// then read its stream before the stop.)
class CountingCapture {
public:
    explicit CountingCapture(const std::string& log)
        : run_("", log), thread_([this, r = run_.clone()] {
              result_ = capture([&r] { return r.running(); },
                                CaptureTarget{[](std::uint32_t) {},
                                              [this](const float*, std::size_t, unsigned, Instant) { ++deliveries_; }});
              done_ = true;
          }) {}
    ~CountingCapture() { (void)stop(); }
    // True once sound arrived, or capture ended by itself.
    bool flowing() const { return deliveries_ > 0 || done_; }
    Status stop() {
        run_.stop();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    Run run_;
    Status result_;
    std::atomic<int> deliveries_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_P(StartStop, CaptureAndPlaybackStopCleanlyWhileSoundFlows) {
    auto& s = start({{"speakers", "Speakers"}, {"phones", "Headphones"}});
    const auto deadline = std::chrono::steady_clock::now() + budget;

    std::atomic<int> played{0};
    std::atomic<bool> done{false};
    // Playback on a sink of its own, stopped and started beside the captures (its stop waits out
    // the playback watcher's step, so it cycles less often).
    std::thread playing([&] {
        while (!done) {
            Player p(id(played % 2 ? "phones" : "speakers"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * (played % 5)));
            p.stop();
            ++played;
        }
    });

    int captured = 0;
    Status failed;
    for (; failed && captured < capture_cycles && std::chrono::steady_clock::now() < deadline; ++captured) {
        CountingCapture c(file("audio.log"));
        // Every other cycle stops before the first sound arrives: the teardown of a stream that is
        // still being linked.
        if (captured % 2 == 0 && !testing::eventually([&] { return c.flowing(); }, 10s))
            failed = Error("no sound within 10 s");
        if (auto result = c.stop(); !result) failed = result;
        if (!failed) failed = Error("cycle " + std::to_string(captured), failed.error());
    }
    done = true;
    playing.join();
    std::printf("[ figures  ] %d capture and %d playback starts and stops\n", captured, played.load());
    ASSERT_TRUE(failed) << failed.error().report();
    EXPECT_GE(captured, 20);
    EXPECT_EQ(s.default_sink(), "speakers");
}

INSTANTIATE_TEST_SUITE_P(Servers, StartStop, ::testing::Values(Stack{ServerKind::pipewire, true}), stack_name);

}  // namespace
}  // namespace quillotone::platform
