#include "engine/link_health.hpp"

#include <algorithm>

namespace quillotone::engine {

void LinkWatch::add(Instant at, const Engine::Stats& since_start, double delay_ms) {
    const bool before = count_ > 0;
    const Reading previous = before ? back(0) : Reading{};
    // Lost audio that a repair brought back in time came after all: only the rest counts as lost.
    const auto recovered = since_start.recovered_frames;
    readings_[next_] = {at, since_start.frames + recovered,
                        since_start.lost_frames - static_cast<std::int64_t>(recovered), since_start.underruns};
    next_ = (next_ + 1) % readings;
    count_ = std::min(count_ + 1, readings);

    // Nothing came since the last reading: no audio, nothing to judge; a stream that comes back is
    // judged afresh.
    if (!before || since_start.frames == previous.frames) {
        playing_since_ = at;
        health_.playing = false;
        health_.weak = false;
        health_.lost_percent = 0;
        health_.underruns = 0;
        health_.delay_ms = delay_ms;
        return;
    }

    // The oldest reading inside the window, but none from before this run of audio.
    const Instant from = std::max(at - window, playing_since_);
    std::size_t age = 0;
    while (age + 1 < count_ && back(age + 1).at >= from) ++age;
    const Reading& oldest = back(age);
    const Reading& newest = back(0);

    // As a share of the audio, which does not depend on how many frames the sender puts in a block.
    const double frames = static_cast<double>(newest.frames - oldest.frames);
    const double lost = static_cast<double>(std::max<std::int64_t>(newest.lost_frames - oldest.lost_frames, 0));
    health_.delay_ms = delay_ms;
    health_.lost_percent = frames + lost > 0 ? 100.0 * lost / (frames + lost) : 0.0;
    health_.underruns = newest.underruns - oldest.underruns;
    health_.playing = true;
    if (newest.at - oldest.at < shortest) {
        health_.weak = false;
    } else if (health_.weak) {
        health_.weak = !(health_.lost_percent < strong_loss_percent && health_.underruns <= strong_underruns);
    } else {
        health_.weak = health_.lost_percent >= weak_loss_percent || health_.underruns >= weak_underruns;
    }
}

}  // namespace quillotone::engine
