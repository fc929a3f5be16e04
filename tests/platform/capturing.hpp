// Capture on a thread of its own against a real server and what it delivered, and the fixture that
// starts the server.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "process.hpp"
#include "server_test.hpp"
#include "state/run.hpp"

namespace quillotone::platform {

using testing::ServerKind;
using testing::ServerTest;
using testing::SinkSpec;
using testing::SoundServer;
using testing::Stack;
using testing::stack_name;
using namespace std::chrono_literals;

// What capture delivered, collected for inspection.
class Collected {
public:
    CaptureTarget target() {
        return CaptureTarget{
            [this](std::uint32_t rate) { rate_ = rate; },
            [this](const float* samples, std::size_t count, unsigned channels, Instant) {
                std::lock_guard lock(mutex_);
                if (rate_ == 0) early_ = true;
                largest_ = std::max(largest_, count);
                if (channels != 2) odd_channels_ = true;
                if ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_FIFO) normal_thread_ = true;
                samples_.insert(samples_.end(), samples, samples + count);
            }};
    }
    std::uint32_t rate() const { return rate_; }
    bool delivered_before_rate() const { std::lock_guard lock(mutex_); return early_; }
    bool odd_channels() const { std::lock_guard lock(mutex_); return odd_channels_; }
    // Whether some audio came on a thread that was not scheduled in real time.
    bool on_a_normal_thread() const { std::lock_guard lock(mutex_); return normal_thread_; }
    std::size_t largest_chunk() const { std::lock_guard lock(mutex_); return largest_; }
    std::size_t frames() const { std::lock_guard lock(mutex_); return samples_.size() / 2; }
    std::vector<float> all() const { std::lock_guard lock(mutex_); return samples_; }
    // The most recent frames.
    std::vector<float> last(std::size_t frames) const {
        std::lock_guard lock(mutex_);
        std::size_t n = std::min(frames * 2, samples_.size());
        return std::vector<float>(samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end());
    }

private:
    mutable std::mutex mutex_;
    std::atomic<std::uint32_t> rate_{0};
    bool early_ = false;
    bool odd_channels_ = false;
    bool normal_thread_ = false;
    std::size_t largest_ = 0;
    std::vector<float> samples_;
};

// A capture on its own thread; stop() clears the run's flag and returns capture's result.
class Capturing {
public:
    explicit Capturing(const std::string& log)
        : run_("", log), thread_([this, r = run_.clone()] {
              result_ = capture([&r] { return r.running(); }, collected_.target());
              done_ = true;
          }) {}
    ~Capturing() { (void)stop(); }
    Collected& collected() { return collected_; }
    // True once capture returned by itself.
    bool done() const { return done_; }
    Status stop() {
        run_.stop();
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    // Waits until the capture sink is the default and audio flows; false when capture ended.
    bool wait_active(const SoundServer& server) {
        return testing::eventually(
                   [&] { return done_ || (collected_.frames() > 0 && server.default_sink() == "quillotone_capture"); },
                   10s) &&
               !done_;
    }

private:
    Run run_;
    Collected collected_;
    Status result_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace quillotone::platform
