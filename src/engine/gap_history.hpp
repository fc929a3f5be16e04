// Records of long gaps between packets (when, and how much audio would have covered them), oldest
// first, as a ring that grows only when full. Owned by one engine, used under its lock; real-time
// safe within its reserved capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/clock.hpp"

namespace quillotone::engine {

struct GapRecord {
    Instant at;
    std::uint64_t demand;  // frames
};

class GapHistory {
public:
    explicit GapHistory(std::size_t capacity) : records_(capacity == 0 ? 1 : capacity) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }

    void push_back(GapRecord record) {
        if (size_ == records_.size()) grow();
        records_[(head_ + size_) % records_.size()] = record;
        ++size_;
    }
    const GapRecord& front() const { return records_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) % records_.size();
        --size_;
    }

    // The largest demand on record, or `floor` if that is larger.
    std::uint64_t largest_demand(std::uint64_t floor) const {
        for (std::size_t i = 0; i < size_; ++i) {
            const std::uint64_t d = records_[(head_ + i) % records_.size()].demand;
            if (d > floor) floor = d;
        }
        return floor;
    }

private:
    void grow() {
        std::vector<GapRecord> bigger(records_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = records_[(head_ + i) % records_.size()];
        records_.swap(bigger);
        head_ = 0;
    }

    std::vector<GapRecord> records_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quillotone::engine
