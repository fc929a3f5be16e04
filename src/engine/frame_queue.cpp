#include "engine/frame_queue.hpp"

#include <algorithm>
#include <bit>

namespace quillotone::engine {

FrameQueue::FrameQueue(std::size_t capacity) {
    const std::size_t rounded = std::bit_ceil(std::max<std::size_t>(capacity, window_frames));
    left_.assign(rounded + window_frames - 1, 0.0f);
    right_.assign(rounded + window_frames - 1, 0.0f);
    mask_ = rounded - 1;
}

void FrameQueue::pop(std::size_t count) {
    count = std::min(count, size_);
    head_ = (head_ + count) & mask_;
    size_ -= count;
}

void FrameQueue::grow(std::size_t needed) {
    const std::size_t rounded = std::bit_ceil(needed);
    std::vector<float> left(rounded + window_frames - 1, 0.0f);
    std::vector<float> right(rounded + window_frames - 1, 0.0f);
    for (std::size_t i = 0; i < size_; ++i) {
        left[i] = left_at(i);
        right[i] = right_at(i);
    }
    std::copy_n(left.begin(), window_frames - 1, left.begin() + static_cast<std::ptrdiff_t>(rounded));
    std::copy_n(right.begin(), window_frames - 1, right.begin() + static_cast<std::ptrdiff_t>(rounded));
    left_.swap(left);
    right_.swap(right);
    mask_ = rounded - 1;
    head_ = 0;
}

}  // namespace quillotone::engine
