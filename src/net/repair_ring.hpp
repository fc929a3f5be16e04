// The sender's side of loss repair: the blocks it sent last, kept so that a receiver that lost one
// can have it again, and the allowance that keeps repairs a small share of the stream whatever a
// receiver asks. Owned by one stream's loop; fixed storage, allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/clock.hpp"
#include "base/rate.hpp"
#include "net/block.hpp"
#include "net/extension.hpp"

namespace quillotone::net {

class RepairRing {
public:
    // About 107 ms of 160-frame blocks: more than a receiver's buffer holds, so nothing it can still
    // use is gone.
    static constexpr std::size_t kept = 32;

    // Keeps a block just sent, in place of the oldest.
    void keep(const Block& block);
    void clear() { count_ = 0; }

    // How far behind the newest position sent the kept blocks reach, in frames: the offer's history.
    std::uint32_t history_frames() const;

    // Calls `each(position, samples)` for every kept piece of the frames `entry` asks for, in the
    // order they were sent; what is no longer kept (or never was) is left out.
    template <class Each>
    void find(const RepairEntry& entry, Each&& each) const {
        for (std::size_t i = 0; i < count_; ++i) {
            const Block& b = blocks_[(next_ + kept - count_ + i) % kept];
            // Offsets from the entry's start, modulo 2^32 as positions wrap.
            const std::int64_t begin = static_cast<std::int32_t>(b.position - entry.position);
            const std::int64_t end = begin + static_cast<std::int64_t>(b.frames());
            const std::int64_t from = begin > 0 ? begin : 0;
            const std::int64_t to = end < entry.frames ? end : static_cast<std::int64_t>(entry.frames);
            if (from >= to) continue;
            const auto skip = static_cast<std::size_t>(from - begin);
            each(entry.position + static_cast<std::uint32_t>(from),
                 b.valid().subspan(skip * 2, static_cast<std::size_t>(to - from) * 2));
        }
    }

private:
    std::array<Block, kept> blocks_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

// Repairs are held to a twelfth of the stream's 48,000 frames a second, counted in frames, with one
// whole request's worth at once: a receiver (or a link that loses everything) cannot make repairs a
// flood, and 5 % loss asked for twice stays well within it.
using RepairAllowance = RateBucket<static_cast<int>(request_max_frames), 250>;

}  // namespace quillotone::net
