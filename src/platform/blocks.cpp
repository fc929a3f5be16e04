/*
 * Cuts captured stereo into chunks without copying: each points into the caller's samples or a
 * shared array of zeros.
 */
#include "platform/blocks.hpp"

#include <algorithm>

namespace quillotone::platform {

namespace {

constexpr float silence[Blocks::block_values] = {};

}  // namespace

Blocks::Blocks(Deliver deliver) : deliver_(std::move(deliver)) {}

void Blocks::capture(const float* samples, std::size_t count) {
    count -= count % 2;  // whole frames only
    // 700 values leave as 320, 320 and 60.
    while (count > 0) {
        const std::size_t n = std::min(count, block_values);
        deliver_(samples ? samples : silence, n, 2);
        if (samples) samples += n;
        count -= n;
    }
}

}  // namespace quillotone::platform
