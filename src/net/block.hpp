// A run of captured sound at the wire rate, from the input adapter (capture callback) through
// the block queue to the sender loop. A plain value, copied in and out; real-time safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.hpp"
#include "net/wire.hpp"

namespace quillotone::net {

struct Block {
    std::array<float, block_capacity> samples{};  // interleaved stereo; the first `len` are valid
    std::size_t len = 0;                          // even, 2 to 320 once offered
    std::uint32_t position = 0;                   // first frame's index since the adapter began; wraps
    Instant captured{};                           // when its first frame entered the capture, as told

    std::span<const float> valid() const { return std::span(samples).first(len); }
    std::size_t frames() const { return len / 2; }
};

}  // namespace quillotone::net
