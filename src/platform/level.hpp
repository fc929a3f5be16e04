// Scales captured audio by the part of the system output gain that the captured stream does not
// carry yet, ramping across one chunk on a change, and hands it on in chunks of at most 320 values.
// capture() runs on the audio thread and is real-time safe; set_gain() may run on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

namespace quillotone::platform {

class Level {
public:
    using Deliver = std::function<void(const float* samples, std::size_t count, unsigned channels)>;
    static constexpr std::size_t block_values = 320;

    Level(Deliver deliver, float gain);

    // The gain cell: written whole, read once per capture() call.
    void set_gain(float gain) { gain_.store(gain, std::memory_order_relaxed); }

    // Interleaved stereo samples; `samples` may be null for a stretch of silence.
    void capture(const float* samples, std::size_t count);

private:
    Deliver deliver_;
    std::atomic<float> gain_;
    float last_;  // audio thread only
};

// The gain the backend's captured stream still lacks; none when there is no output to ask.
std::optional<float> output_gain();

}  // namespace quillotone::platform
