// Fills a device buffer of any channel count from stereo frames, through a scratch
// buffer sized once per stream. Runs on the audio thread; real-time safe (no allocation).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/platform.hpp"

namespace quillotone::platform {

// Writes `frames` frames of `channels` channels to `out`. `render` fills a stereo span taken from
// `scratch`, in as many pieces as the scratch buffer needs, told how many frames came before it.
// One channel gets the left samples; wider outputs get left and right in their first two channels
// and silence in the rest.
template <class Render>
void fill(float* out, std::size_t frames, unsigned channels, std::span<float> scratch, Render&& render) {
    const std::size_t most = scratch.size() / 2;
    std::size_t done = 0;
    while (frames > 0) {
        const std::size_t n = std::min(frames, most);
        std::span<float> stereo = scratch.first(2 * n);
        render(stereo, done);
        if (channels == 1) {
            for (std::size_t i = 0; i < n; ++i) out[i] = stereo[2 * i];
        } else {
            std::fill(out, out + n * channels, 0.0f);
            for (std::size_t i = 0; i < n; ++i) {
                out[i * channels] = stereo[2 * i];
                out[i * channels + 1] = stereo[2 * i + 1];
            }
        }
        out += n * channels;
        frames -= n;
        done += n;
    }
}

// `time` moved on by `frames` frames: the output holds them too before the next one sounds.
inline RenderTime later(RenderTime time, std::size_t frames) {
    time.ahead += static_cast<std::uint32_t>(frames);
    time.sounds += frames_span(static_cast<std::int64_t>(frames), time.rate);
    return time;
}

// A device buffer filled from the link's render, its first frame sounding as `time` says; silence
// without a link (a stream that only keeps its sink running).
inline void render_link(const PlaybackLink* link, float* out, std::size_t frames, unsigned channels,
                        const RenderTime& time, std::span<float> scratch) {
    if (!link) {
        std::fill(out, out + frames * channels, 0.0f);
        return;
    }
    fill(out, frames, channels, scratch,
         [&](std::span<float> stereo, std::size_t before) { link->render(stereo, later(time, before)); });
}

}  // namespace quillotone::platform
