// The holes an engine concealed, kept while their real audio may still come in time: where each lies
// in the stream, in the queue and in the concealer's history, what of it is still concealed, and the
// frames at the edges of that part that cross-fade between real audio and the concealment, so that
// the real audio can be put back exactly. Owned by one engine, used under its lock; fixed storage.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/conceal.hpp"

namespace quillotone::engine {

struct Hole {
    static constexpr std::size_t blend_frames = Concealer::blend_frames;

    std::uint32_t position = 0;       // the stream position of its first frame
    std::uint32_t frames = 0;
    std::uint64_t queued_at = 0;      // the queue's index (FrameQueue::appended) of its first frame
    std::uint64_t remembered_at = 0;  // the concealer's history index of its first frame
    // Frames [0, bridged) of it played as an underrun's bridge before it was known to be lost.
    std::uint32_t bridged = 0;
    // Frames [lost_from, lost_to) of it are still concealed.
    std::uint32_t lost_from = 0;
    std::uint32_t lost_to = 0;
    // Frames [0, sound) of its concealment carry sound; the rest is silence.
    std::uint32_t sound = 0;
    // The audio before it is real. After an underrun it is the bridge's continuation, which has
    // played: real audio put at the hole's start would step from it.
    bool real_before = true;
    // Its concealment is counted in the statistics: its last concealed frame has been read, it was
    // repaired whole, or it left the log.
    bool settled = false;
    // The `before` real frames just before lost_from fade into the concealment; their real values.
    std::uint32_t before = 0;
    std::array<float, blend_frames> before_left{}, before_right{};
    // The `after` frames from lost_to on fade from the concealment into real audio: their real
    // values and the concealment's.
    std::uint32_t after = 0;
    std::array<float, blend_frames> real_left{}, real_right{}, cont_left{}, cont_right{};

    // Frames of sound still standing in for the lost audio.
    std::uint32_t concealed() const {
        const std::uint32_t end = std::min(lost_to, sound);
        return end > lost_from ? end - lost_from : 0;
    }
};

class HoleLog {
public:
    static constexpr std::size_t kept = 8;

    void clear() {
        next_ = count_ = 0;
        collecting_ = false;
    }

    // Logs `hole`, in place of the oldest when full; the frames after it now arrive cross-faded
    // from its concealment (collect). Returns the concealed frames of a displaced hole that was not
    // settled yet: they will play.
    std::uint32_t add(const Hole& hole) {
        Hole& slot = holes_[next_];
        const std::uint32_t displaced = count_ == kept && !slot.settled ? slot.concealed() : 0;
        slot = hole;
        next_ = (next_ + 1) % kept;
        count_ = std::min(count_ + 1, kept);
        collecting_ = true;
        return displaced;
    }

    // The latest hole, while the frames after it are still being cross-faded from its
    // concealment; null once another fill has begun.
    Hole* collecting() { return collecting_ ? &holes_[(next_ + kept - 1) % kept] : nullptr; }
    void stop_collecting() { collecting_ = false; }
    // Notes one real frame that arrived cross-faded from the collecting hole's concealment.
    void collect(float left, float right, const std::array<float, 2>& cont) {
        Hole& h = holes_[(next_ + kept - 1) % kept];
        if (h.after >= Hole::blend_frames) return;
        h.real_left[h.after] = left;
        h.real_right[h.after] = right;
        h.cont_left[h.after] = cont[0];
        h.cont_right[h.after] = cont[1];
        ++h.after;
    }

    // The logged holes, in no particular order.
    std::span<Hole> all() { return std::span(holes_).first(count_); }
    std::span<const Hole> all() const { return std::span(holes_).first(count_); }

private:
    std::array<Hole, kept> holes_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    bool collecting_ = false;
};

}  // namespace quillotone::engine
