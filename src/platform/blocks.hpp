// Hands captured audio on in chunks of at most 320 values (one wire block of stereo), with silence
// where the server reported a hole. capture() runs on the audio thread and is real-time safe.
#pragma once

#include <cstddef>
#include <functional>

namespace quillotone::platform {

class Blocks {
public:
    using Deliver = std::function<void(const float* samples, std::size_t count, unsigned channels)>;
    static constexpr std::size_t block_values = 320;

    explicit Blocks(Deliver deliver);

    // Interleaved stereo samples; `samples` may be null for a stretch of silence. A trailing half
    // frame is dropped.
    void capture(const float* samples, std::size_t count);

private:
    Deliver deliver_;
};

}  // namespace quillotone::platform
