// Concealment of missing packets: a hole in the stream is filled with a continuation of the sound
// before it instead of silence. The continuation repeats the stretch one period back (the lag, up
// to 50 ms, whose waveform best matches the last 10 ms), scaled as that stretch best fits them,
// holds for 10 ms, fades to silence over the next 30 ms, and the first 2 ms of real audio after the
// hole are cross-faded from it, so that neither edge of the hole steps. Too early in a stream to
// find a period, the last frame fades out within 2 ms instead. Works on the queue's 48 kHz frames,
// before volume and resampling. Owned by one engine, used under its lock; allocates only when
// constructed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/frame_queue.hpp"

namespace quillotone::engine {

class Concealer {
public:
    static constexpr std::size_t history_frames = 4096;  // frames remembered (a power of two)
    static constexpr std::size_t window_frames = 480;    // 10 ms compared to find the period
    static constexpr std::size_t shortest_lag = 32;
    // 50 ms: the common period of a chord, not just one note's.
    static constexpr std::size_t longest_lag = 2400;
    static constexpr std::size_t hold_frames = 480;   // 10 ms at full level
    static constexpr std::size_t fade_frames = 1440;  // then 30 ms down to silence
    static constexpr std::size_t blend_frames = 96;   // 2 ms cross-fade into the real audio

    Concealer();

    // A new stream: nothing before it to continue.
    void clear();

    // Remembers one frame appended to the queue (every one is).
    void remember(float left, float right) {
        const std::size_t slot = end_ & (history_frames - 1);
        left_[slot] = left;
        right_[slot] = right;
        ++end_;
        if (known_ < history_frames) ++known_;
    }

    // Appends `missing` frames to `queue` that continue the sound before, and remembers them;
    // silence where too little came before to find a period. Returns how many frames carry
    // sound. The audio appended next is then cross-faded from the continuation.
    std::size_t fill(FrameQueue& queue, std::size_t missing);
    // Takes the last `count` frames of the last fill back off the end of `queue` (nothing may have
    // been appended after them, and they must not have played) and forgets them: the audio appended
    // next cross-fades from where the continuation now ends. Returns how many it took.
    std::size_t retract(FrameQueue& queue, std::size_t count);
    // Appends `count` silent frames after a fill that has faded out, and remembers them.
    void silence(FrameQueue& queue, std::size_t count) {
        queue.append(count, [this](std::size_t, float& left, float& right) {
            left = right = 0.0f;
            remember(0.0f, 0.0f);
        });
    }

    // Whether the frames appended next still cross-fade from a continuation.
    bool blending() const { return blend_at_ < blend_frames; }
    // Cross-fades the next real frame from the continuation, in place.
    void blend(float& left, float& right) {
        const float w = ramp_[blend_at_];
        left = w * left + (1.0f - w) * tail_left_[blend_at_];
        right = w * right + (1.0f - w) * tail_right_[blend_at_];
        ++blend_at_;
    }

    // The continuation the next blended frame fades from.
    std::array<float, 2> blend_source() const { return {tail_left_[blend_at_], tail_right_[blend_at_]}; }
    // The weight of the real audio `k` frames into the cross-fade (k < blend_frames).
    float ramp(std::size_t k) const { return ramp_[k]; }

    // Frames remembered in all: the index the next remembered frame gets.
    std::uint64_t remembered() const { return end_; }
    // Puts the frame `frame` remembered back as it should have been (real audio that came after
    // all); one no longer held is left alone.
    void rewrite(std::uint64_t frame, float left, float right) {
        if (frame >= end_ || end_ - frame > known_) return;
        const std::size_t slot = frame & (history_frames - 1);
        left_[slot] = left;
        right_[slot] = right;
    }

    // The lag of the last fill, in frames (0: it filled silence). For tests and diagnostics.
    std::size_t last_lag() const { return lag_; }

private:
    // The stretch to repeat: the lag with the best normalised correlation of the last window_frames
    // (mono) with those `lag` frames earlier (lag 0 when too little is remembered), and
    // the gain that best scales the earlier frames onto the last ones (a fading note goes on
    // fading), at most 1.
    struct Match {
        std::size_t lag = 0;
        float shift = 0.0f;  // the true period is lag - shift frames (-0.5 to 0.5)
        float gain = 0.0f;
    };
    Match find_period();
    float mono(std::uint64_t frame) const {
        const std::size_t slot = frame & (history_frames - 1);
        return left_[slot] + right_[slot];
    }
    // The continuation's level `i` frames into the hole.
    float level(std::size_t i) const;
    // Frame `i` of the last fill's continuation.
    void continued(std::size_t i, float& left, float& right) const;
    // The continuation's next blend_frames after `filled`, for the audio that follows to fade from.
    void prepare_blend(std::size_t filled);

    std::vector<float> left_, right_;
    // find_period's scratch: the history in mono, its running energy, every 4th frame of it.
    std::vector<float> line_;
    std::vector<double> energy_;
    std::vector<float> coarse_;
    std::uint64_t end_ = 0;   // frames remembered in all
    std::size_t known_ = 0;   // of which still held
    // The last fill: its period, where it began in the history, how much of it is queued, and the
    // frame it fades from when there is no period.
    std::size_t lag_ = 0;
    float shift_ = 0.0f;
    float gain_ = 0.0f;
    std::uint64_t fill_end_ = 0;
    std::size_t filled_ = 0;
    float last_left_ = 0.0f, last_right_ = 0.0f;
    std::array<float, fade_frames> fade_{};
    std::array<float, blend_frames> ramp_{};
    std::array<float, blend_frames> tail_left_{}, tail_right_{};
    std::size_t blend_at_ = blend_frames;
};

}  // namespace quillotone::engine
