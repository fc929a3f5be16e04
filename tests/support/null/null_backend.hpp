// A backend without a sound server, for tests of everything above the audio layer: capture
// delivers a steady tone (or silence) at a chosen rate, playback pulls the render callback on a steady clock
// and keeps what it played. Its threads are plain timed loops, not real-time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/backend.hpp"

namespace quillotone::platform {

struct NullAudio {
    std::vector<Output> outputs{{"null:speakers", "Null Speakers"}, {"null:headphones", "Null Headphones"}};
    double tone_hz = 0.0;          // what capture delivers; 0 for silence
    float tone_amplitude = 0.5f;
    std::uint32_t capture_rate = 48000;
    std::uint32_t playback_rate = 48000;
    std::size_t period_frames = 240;  // one pull: 5 ms at 48 kHz
    std::size_t keep_frames = 48000 * 30;  // how much of what played is kept, the newest last
};

class NullBackend final : public Backend {
public:
    explicit NullBackend(NullAudio config = {});

    Result<std::vector<Output>> outputs() override;
    // Announces every set_outputs() that changes the list, like a server's sink events, unless
    // set_announces(false) came first.
    Result<std::unique_ptr<OutputWatch>> watch_outputs() override;
    Status play(const PlaybackLink& link, const std::string& selection) override;
    Status pace(const std::string& name) override;
    Status capture(const std::function<bool()>& running, CaptureTarget target) override;

    // Interleaved stereo frames played so far (up to keep_frames, the newest last), and the output
    // id each play call used, in order.
    std::vector<float> played() const;
    std::vector<std::string> opened() const;
    // The outputs from now on (an output that leaves makes the playing one fail).
    void set_outputs(std::vector<Output> outputs);
    // From now on, listing the outputs fails (true) or works again (false).
    void set_listing_fails(bool fails);
    // From now on, watch_outputs() gives watches (true) or fails (false); watches given earlier
    // stop hearing changes when it is false.
    void set_announces(bool announces);
    // How many times the outputs were listed, and watches opened.
    int listings() const;
    int watches() const;

private:
    bool listed(const std::string& id) const;

    const NullAudio config_;
    mutable std::mutex mutex_;
    std::vector<Output> outputs_;    // mutex_
    bool listing_fails_ = false;     // mutex_
    bool announces_ = true;          // mutex_
    int listings_ = 0;               // mutex_
    int watches_ = 0;                // mutex_
    // Shared with the watches, which may outlive the backend.
    struct Announced {
        std::atomic<std::uint64_t> changes{0};
        std::atomic<bool> live{true};
    };
    std::shared_ptr<Announced> announced_ = std::make_shared<Announced>();  // replaced under mutex_
    std::vector<float> played_;      // mutex_
    std::vector<std::string> opened_;  // mutex_
};

}  // namespace quillotone::platform
