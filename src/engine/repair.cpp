// Real audio put back into holes that were concealed and have not played yet.
#include <algorithm>

#include "engine/engine.hpp"
#include "engine/samples.hpp"

namespace quillotone::engine {

namespace {

constexpr std::uint32_t blend_frames = Hole::blend_frames;

// The first frame a render has not read: every output frame reads the 48 from the queue's front.
std::uint64_t first_unread(const FrameQueue& frames) { return frames.front_index() + filter_taps; }

}  // namespace

void Engine::log_hole(std::uint32_t position, std::size_t frames, std::size_t bridged, std::size_t sound,
                      bool real_before) {
    Hole hole;
    hole.position = position;
    hole.frames = static_cast<std::uint32_t>(frames);
    hole.queued_at = frames_.appended() - frames;
    hole.remembered_at = conceal_.remembered() - frames;
    hole.bridged = static_cast<std::uint32_t>(bridged);
    hole.lost_from = hole.bridged;
    hole.lost_to = hole.frames;
    hole.sound = static_cast<std::uint32_t>(sound);
    hole.real_before = real_before;
    stats_.concealed_frames += holes_.add(hole);
}

void Engine::settle_holes() {
    const std::uint64_t unread = first_unread(frames_);
    for (Hole& h : holes_.all()) {
        if (h.settled || h.queued_at + h.lost_to > unread) continue;
        h.settled = true;
        stats_.concealed_frames += h.concealed();
    }
}

void Engine::put(const Hole& hole, std::uint32_t index, float left, float right) {
    frames_.set(static_cast<std::size_t>(hole.queued_at + index - frames_.front_index()), left, right);
    conceal_.rewrite(hole.remembered_at + index, left, right);
}

float Engine::queued_left(const Hole& hole, std::uint32_t index) const {
    return frames_.left_at(static_cast<std::size_t>(hole.queued_at + index - frames_.front_index()));
}

float Engine::queued_right(const Hole& hole, std::uint32_t index) const {
    return frames_.right_at(static_cast<std::size_t>(hole.queued_at + index - frames_.front_index()));
}

Engine::Repair Engine::repair(std::uint32_t position, std::span<const std::uint8_t> payload) {
    const std::size_t count = payload.size() / 8;
    Hole* found = nullptr;
    std::int64_t from = 0;
    for (Hole& h : holes_.all()) {
        // Where the block begins relative to the hole, in wrapping stream positions.
        const std::int64_t at = static_cast<std::int32_t>(position - h.position);
        if (at < static_cast<std::int64_t>(h.frames) && at + static_cast<std::int64_t>(count) > 0) {
            found = &h;
            from = at;
            break;
        }
    }
    if (!found || count == 0 || from < 0 || from + static_cast<std::int64_t>(count) > found->frames)
        return Repair::not_a_hole;
    Hole& h = *found;
    const auto x = static_cast<std::uint32_t>(from);
    const auto y = static_cast<std::uint32_t>(from + static_cast<std::int64_t>(count));
    if (x < h.bridged) return Repair::too_late;
    if (x < h.lost_from || y > h.lost_to) return Repair::duplicate;
    if (h.settled) return Repair::too_late;
    // Real audio joins real audio at an edge: at the hole's start only when what played before it
    // was real; at the end of what is still concealed always (the real audio after it is kept).
    const bool joins_before = x == h.lost_from && h.real_before;
    const bool joins_after = y == h.lost_to;
    if (!joins_before && !joins_after) return Repair::not_at_edge;
    if (&h == holes_.collecting() && conceal_.blending()) return Repair::early;
    const std::uint32_t first_changed = joins_before ? h.lost_from - h.before : x;
    if (h.queued_at + first_changed < first_unread(frames_)) return Repair::too_late;

    const std::uint8_t* p = payload.data();
    const auto real_left = [&](std::uint32_t i) { return sample(p + 8 * (i - x)); };
    const auto real_right = [&](std::uint32_t i) { return sample(p + 8 * (i - x) + 4); };

    if (joins_before && joins_after) {
        // The whole of what was still concealed: real audio throughout, the edges as they came.
        for (std::uint32_t j = 0; j < h.before; ++j)
            put(h, h.lost_from - h.before + j, h.before_left[j], h.before_right[j]);
        for (std::uint32_t i = x; i < y; ++i) put(h, i, real_left(i), real_right(i));
        for (std::uint32_t k = 0; k < h.after; ++k) put(h, h.lost_to + k, h.real_left[k], h.real_right[k]);
        h.lost_from = h.lost_to = x;
        h.before = h.after = 0;
    } else if (joins_after) {
        // The end of the concealed part: its real audio, and what was real after it already, now
        // cross-fade from the concealment at the block's start, as the concealer's own fill would.
        std::array<float, blend_frames> rl, rr, cl, cr;
        const std::uint32_t run = y - x + h.after;
        const std::uint32_t n = std::min(blend_frames, run);
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t i = x + k;
            const bool inside = i < h.lost_to;
            rl[k] = inside ? real_left(i) : h.real_left[i - h.lost_to];
            rr[k] = inside ? real_right(i) : h.real_right[i - h.lost_to];
            cl[k] = inside ? queued_left(h, i) : h.cont_left[i - h.lost_to];
            cr[k] = inside ? queued_right(h, i) : h.cont_right[i - h.lost_to];
        }
        for (std::uint32_t k = 0; k < run; ++k) {
            const std::uint32_t i = x + k;
            if (k < n) {
                const float w = conceal_.ramp(k);
                put(h, i, w * rl[k] + (1.0f - w) * cl[k], w * rr[k] + (1.0f - w) * cr[k]);
            } else if (i < h.lost_to) {
                put(h, i, real_left(i), real_right(i));
            } else {
                put(h, i, h.real_left[i - h.lost_to], h.real_right[i - h.lost_to]);
            }
        }
        h.real_left = rl;
        h.real_right = rr;
        h.cont_left = cl;
        h.cont_right = cr;
        h.after = n;
        h.lost_to = x;
    } else {
        // The start of the concealed part: its real audio, whose last frames fade into the
        // concealment that stays after it.
        for (std::uint32_t j = 0; j < h.before; ++j)
            put(h, h.lost_from - h.before + j, h.before_left[j], h.before_right[j]);
        const std::uint32_t n = std::min(blend_frames, y - x);
        for (std::uint32_t i = x; i < y - n; ++i) put(h, i, real_left(i), real_right(i));
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::uint32_t i = y - n + j;
            const float w = conceal_.ramp(n - 1 - j);
            h.before_left[j] = real_left(i);
            h.before_right[j] = real_right(i);
            put(h, i, w * h.before_left[j] + (1.0f - w) * queued_left(h, i),
                w * h.before_right[j] + (1.0f - w) * queued_right(h, i));
        }
        h.before = n;
        h.lost_from = y;
    }
    if (h.lost_from == h.lost_to) h.settled = true;
    stats_.recovered_frames += count;
    return Repair::filled;
}

Engine::OpenHoles Engine::open_holes() const {
    OpenHoles open;
    const auto unread = static_cast<std::int64_t>(first_unread(frames_));
    for (const Hole& h : holes_.all()) {
        if (h.settled) continue;
        open.holes[open.count++] = {h.position + h.lost_from, h.lost_to - h.lost_from,
                                    static_cast<std::int64_t>(h.queued_at + h.lost_from - h.before) - unread};
    }
    return open;
}

}  // namespace quillotone::engine
