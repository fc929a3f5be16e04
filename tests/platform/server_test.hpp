// Shared pieces of the audio-layer tests that run against real servers: a parametrised fixture
// that starts one private server per test (PulseAudio or PipeWire) and points this process at it,
// and the playback and capture activities on their own threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "state/run.hpp"
#include "platform/platform.hpp"
#include "sound_server.hpp"

namespace quillotone::platform {

using testing::ServerKind;
using testing::SinkSpec;
using testing::SoundServer;
using namespace std::chrono_literals;

class ServerTest : public ::testing::TestWithParam<ServerKind> {
protected:
    SoundServer& start(const std::vector<SinkSpec>& sinks) {
        server_ = std::make_unique<SoundServer>(GetParam(), sinks);
        server_->select();
        return *server_;
    }
    SoundServer& server() { return *server_; }
    std::string file(const std::string& name) const { return server_->dir() + "/" + name; }

private:
    std::unique_ptr<SoundServer> server_;
};

inline std::string server_kind_name(const ::testing::TestParamInfo<ServerKind>& info) {
    return testing::kind_name(info.param);
}

#define QUILLOTONE_ON_BOTH_SERVERS(Suite)                                                                   \
    INSTANTIATE_TEST_SUITE_P(Servers, Suite,                                                                \
                             ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire), server_kind_name)

// The run's members that playback shares; the functions keep the run's members alive.
inline PlaybackLink link_of(const Run& run) {
    return {[r = run.clone()] { return r.running(); }, run.output(), run.engine(),
            [r = run.clone()](std::string_view text) { r.status(text); }};
}

// The playback thread of one run, stopped and joined when dropped.
class Playback {
public:
    Playback(const std::string& selection, const std::string& log)
        : run_(selection, log), thread_([link = link_of(run_)] { playback(link); }) {}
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
                samples_.insert(samples_.end(), samples, samples + count);
            }};
    }
    std::uint32_t rate() const { return rate_; }
    bool delivered_before_rate() const { std::lock_guard lock(mutex_); return early_; }
    bool odd_channels() const { std::lock_guard lock(mutex_); return odd_channels_; }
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
