#include "net/repair_ring.hpp"

namespace quillotone::net {

void RepairRing::keep(const Block& block) {
    blocks_[next_] = block;
    next_ = (next_ + 1) % kept;
    if (count_ < kept) ++count_;
}

std::uint32_t RepairRing::history_frames() const {
    if (count_ == 0) return 0;
    const Block& oldest = blocks_[(next_ + kept - count_) % kept];
    const Block& newest = blocks_[(next_ + kept - 1) % kept];
    return newest.position + static_cast<std::uint32_t>(newest.frames()) - oldest.position;
}

}  // namespace quillotone::net
