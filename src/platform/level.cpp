/*
 * Multiplies captured stereo into a stack block, gliding from the previous chunk's gain to the
 * current target, and delivers each block.
 */
#include "platform/level.hpp"

#include <algorithm>

namespace quillotone::platform {

Level::Level(Deliver deliver, float gain) : deliver_(std::move(deliver)), gain_(gain), last_(gain) {}

void Level::capture(const float* samples, std::size_t count) {
    const float target = gain_.load(std::memory_order_relaxed);
    float block[block_values];
    count -= count % 2;  // whole frames only
    while (count > 0) {
        const std::size_t n = std::min(count, block_values);
        const std::size_t frames = n / 2;
        // From 1.0 to 0.5 over 160 frames, each frame adds -0.003125.
        const float step = (target - last_) / static_cast<float>(std::max<std::size_t>(frames, 1));
        float g = last_;
        for (std::size_t k = 0; k < frames; ++k) {
            g += step;
            block[2 * k] = samples ? samples[2 * k] * g : 0.0f;
            block[2 * k + 1] = samples ? samples[2 * k + 1] * g : 0.0f;
        }
        // Assigned rather than taken from g, so rounding never accumulates; further chunks of this
        // call get step 0.
        last_ = target;
        deliver_(block, n, 2);
        if (samples) samples += n;
        count -= n;
    }
}

}  // namespace quillotone::platform
