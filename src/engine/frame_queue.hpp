// The queue of stereo frames waiting to be played, kept as two planar rings (left, right). The
// first 47 slots of each ring are mirrored past its end, so the 48 frames that start at any slot
// lie contiguously in memory and the interpolator never wraps. Owned by one engine, used under its
// lock; real-time safe while it stays within its reserved capacity (it grows only when full).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillotone::engine {

class FrameQueue {
public:
    // Frames every read window spans; slots 0..kWindow-2 are mirrored after the last slot.
    static constexpr std::size_t kWindow = 48;

    // Room for at least `capacity` frames (rounded up to a power of two).
    explicit FrameQueue(std::size_t capacity);

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return mask_ + 1; }

    void clear() { head_ = size_ = 0; }

    // Appends `count` frames, growing the rings first if they would overflow.
    void push_silence(std::size_t count);
    // Appends one frame; the caller has made room with reserve().
    void push_unchecked(float left, float right) {
        const std::size_t slot = (head_ + size_) & mask_;
        left_[slot] = left;
        right_[slot] = right;
        if (slot < kWindow - 1) {
            left_[slot + capacity()] = left;
            right_[slot + capacity()] = right;
        }
        ++size_;
    }
    // Ensures room for `count` more frames (allocates only when the rings are full).
    void reserve(std::size_t count) {
        if (size_ + count > capacity()) grow(size_ + count);
    }

    // Removes up to `count` frames from the front.
    void pop(std::size_t count);

    // The ring slot of the frame `offset` places behind the front; the 48 frames from that slot
    // are left()[slot..slot+47] and right()[slot..slot+47].
    std::uint32_t slot(std::size_t offset) const { return static_cast<std::uint32_t>((head_ + offset) & mask_); }
    const float* left() const { return left_.data(); }
    const float* right() const { return right_.data(); }

    // The frame `offset` places behind the front (offset < size()).
    float left_at(std::size_t offset) const { return left_[slot(offset)]; }
    float right_at(std::size_t offset) const { return right_[slot(offset)]; }

private:
    void grow(std::size_t needed);

    std::vector<float> left_;
    std::vector<float> right_;
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quillotone::engine
