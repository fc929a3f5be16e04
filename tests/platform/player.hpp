// A playback stream of this process against a real server: a quiet 440 Hz tone on the selected
// output, opened again whenever play() returns, until dropped.
#pragma once

#include <atomic>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "platform/platform.hpp"

namespace quillotone::platform {

class Player {
public:
    explicit Player(const std::string& selection) : output_(selection), thread_([this] { play_on(); }) {}
    ~Player() { stop(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // How many times play() failed.
    int failures() const { return failures_; }

private:
    void play_on() {
        const PlaybackLink link{[this] { return running_.load(); }, output_,
                                [this](std::span<float> stereo, const RenderTime& time) { tone(stereo, time.rate); }};
        while (running_) {
            const std::string selection = *output_.lock();
            if (!play(link, selection)) {
                ++failures_;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    void tone(std::span<float> stereo, std::uint32_t rate) {
        for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
            stereo[i] = stereo[i + 1] = 0.1f * static_cast<float>(std::sin(phase_));
            phase_ = std::fmod(phase_ + 2 * std::numbers::pi * 440.0 / rate, 2 * std::numbers::pi);
        }
    }

    std::atomic<bool> running_{true};
    Guarded<std::string> output_;
    double phase_ = 0;  // the audio thread's
    std::atomic<int> failures_{0};
    std::thread thread_;
};

}  // namespace quillotone::platform
