#include "platform/blocks.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace quillotone::platform {

namespace {

constexpr float silence[Blocks::block_values] = {};

}  // namespace

Blocks::Blocks(Deliver deliver) : deliver_(std::move(deliver)) {}

void Blocks::capture(const float* samples, std::size_t count, std::uint32_t rate, Instant captured) {
    count -= count % 2;  // whole frames only
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, block_values);
        deliver_(samples ? samples + done : silence, n, 2,
                 captured + frames_span(static_cast<std::int64_t>(done / 2), rate));
        done += n;
    }
}

}  // namespace quillotone::platform
