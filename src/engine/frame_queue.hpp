// The queue of stereo frames waiting to be played, kept as two planar rings (left, right). The
// first 47 slots of each ring are mirrored past its end, so the 48 frames that start at any slot
// lie contiguously in memory and the interpolator never wraps. Owned by one engine, used under its
// lock; real-time safe while it stays within its reserved capacity (it grows only when full).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillotone::engine {

class FrameQueue {
public:
    // Frames every read window spans; slots 0..window_frames-2 are mirrored after the last slot.
    static constexpr std::size_t window_frames = 48;

    // Room for at least `capacity` frames (rounded up to a power of two).
    explicit FrameQueue(std::size_t capacity);

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return mask_ + 1; }

    void clear() { head_ = size_ = 0; }

    // Appends `count` silent frames, growing the rings first if they would overflow.
    void push_silence(std::size_t count) {
        append(count, [](std::size_t, float& left, float& right) { left = right = 0.0f; });
    }

    // Appends `count` frames, writing frame i through fill(i, left, right); grows the rings first
    // if they would overflow.
    template <class Fill>
    void append(std::size_t count, Fill&& fill) {
        if (size_ + count > capacity()) grow(size_ + count);
        for (std::size_t done = 0; done < count;) {
            const std::size_t slot = (head_ + size_) & mask_;
            const std::size_t run = std::min(count - done, capacity() - slot);
            float* left = left_.data() + slot;
            float* right = right_.data() + slot;
            for (std::size_t k = 0; k < run; ++k) fill(done + k, left[k], right[k]);
            mirror(slot, run);
            size_ += run;
            done += run;
        }
        appended_ += count;
    }

    // Removes up to `count` frames from the front.
    void pop(std::size_t count);
    // Removes up to `count` frames from the back (the ones appended last).
    void pop_back(std::size_t count) {
        count = std::min(count, size_);
        size_ -= count;
        appended_ -= count;
    }

    // Frames appended in all, less those taken back off the end: the index the next frame appended
    // gets. It names a frame for as long as it is queued, through pops, growth and clears.
    std::uint64_t appended() const { return appended_; }
    // The index of the front frame, in the same count.
    std::uint64_t front_index() const { return appended_ - size_; }

    // Overwrites the frame `offset` places behind the front (offset < size()).
    void set(std::size_t offset, float left, float right) {
        const std::size_t at = slot(offset);
        left_[at] = left;
        right_[at] = right;
        mirror(at, 1);
    }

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
    // Copies whatever of slots [slot, slot + count) lies in the mirrored head to past the end.
    void mirror(std::size_t slot, std::size_t count) {
        for (std::size_t i = slot; i < window_frames - 1 && i < slot + count; ++i) {
            left_[i + capacity()] = left_[i];
            right_[i + capacity()] = right_[i];
        }
    }

    std::vector<float> left_;
    std::vector<float> right_;
    std::size_t mask_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::uint64_t appended_ = 0;
};

}  // namespace quillotone::engine
