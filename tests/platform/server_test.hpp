// Shared pieces of the audio-layer tests that run against real servers: a parametrised fixture
// that starts one private server per test (PulseAudio or PipeWire) and points this process at it
// through one backend (libpulse, or libpipewire for PipeWire), and the playback and capture
// activities on their own threads.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "activity/playback.hpp"
#include "state/run.hpp"
#include "platform/backend.hpp"
#include "platform/platform.hpp"
#include "process.hpp"
#include "sound_server.hpp"

namespace quillotone::platform {

using testing::ServerKind;
using testing::SinkSpec;
using testing::SoundServer;
using namespace std::chrono_literals;

// A sound server and the backend this process reaches it with.
struct Stack {
    ServerKind server;
    bool native = false;  // PipeWire through libpipewire, not through pipewire-pulse
};

class ServerTest : public ::testing::TestWithParam<Stack> {
protected:
    SoundServer& start(const std::vector<SinkSpec>& sinks) {
        server_ = std::make_unique<SoundServer>(GetParam().server, sinks);
        server_->select();
        use_backend(native() ? pipewire_backend() : pulse_backend());
        return *server_;
    }
    void TearDown() override { use_backend(nullptr); }
    SoundServer& server() { return *server_; }
    std::string file(const std::string& name) const { return server_->dir() + "/" + name; }
    bool native() const { return GetParam().native; }
    // The output id of a sink as this process's backend lists it.
    std::string id(const std::string& sink) const { return (native() ? "pipewire:" : "pulse:") + sink; }
    // As the program lists it, which takes PipeWire natively wherever it runs.
    std::string program_id(const std::string& sink) const {
        return (GetParam().server == ServerKind::pipewire ? "pipewire:" : "pulse:") + sink;
    }

private:
    std::unique_ptr<SoundServer> server_;
};

inline std::string stack_name(const ::testing::TestParamInfo<Stack>& info) {
    return std::string(testing::kind_name(info.param.server)) + (info.param.native ? "Native" : "");
}

// PulseAudio, PipeWire through pipewire-pulse, PipeWire natively.
#define QUILLOTONE_ON_EVERY_SERVER(Suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Servers, Suite,                                                               \
                             ::testing::Values(Stack{ServerKind::pulseaudio}, Stack{ServerKind::pipewire}, \
                                               Stack{ServerKind::pipewire, true}),                         \
                             stack_name)

// The receiver's playback thread, as the receiving activity runs it, saying on the run's status line
// when its output is lost.
inline void play_run(const Run& run) {
    activity::playback(run, [&](std::string_view text) { run.status(text); });
}

// A receiving run: it has an engine.
inline Run receiving(const std::string& selection, const std::string& log) {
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

// What capture delivered, collected for inspection.
class Collected {
public:
    CaptureTarget target() {
        return CaptureTarget{
            [this](std::uint32_t rate) { rate_ = rate; },
            [this](const float* samples, std::size_t count, unsigned channels) {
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
