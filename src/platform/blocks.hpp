// Hands captured audio on in chunks of at most 320 values (one wire block of stereo), with silence
// where the server reported a hole, each chunk with the instant its first frame was captured.
// capture() runs on the audio thread and is real-time safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/clock.hpp"

namespace quillotone::platform {

class Blocks {
public:
    using Deliver = std::function<void(const float* samples, std::size_t count, unsigned channels, Instant captured)>;
    static constexpr std::size_t block_values = 320;

    explicit Blocks(Deliver deliver);

    // Interleaved stereo samples at `rate`, the first frame captured at `captured`; `samples` may be
    // null for a stretch of silence. A trailing half frame is dropped.
    void capture(const float* samples, std::size_t count, std::uint32_t rate, Instant captured);

private:
    Deliver deliver_;
};

}  // namespace quillotone::platform
