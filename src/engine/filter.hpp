// The polyphase interpolation table shared by every engine: 513 phases of a 48-tap Blackman-windowed
// sinc. Built once per process on first use (the playback thread builds an engine before any audio
// thread renders); immutable afterwards, so any thread may read it. Real-time safe after first use.
#pragma once

#include <cstddef>
#include <span>

namespace quillotone::engine {

inline constexpr std::size_t filter_taps = 48;                 // frames one output frame is interpolated from
inline constexpr std::size_t filter_centre = 23;               // tap that holds the read position at phase 0
inline constexpr std::size_t filter_phases = 512;              // phase steps per frame
inline constexpr std::size_t filter_rows = filter_phases + 1;  // phases 0..512 inclusive

// Row a (0..512) weights the 48 frames from the queue front so as to interpolate the point
// 23 + a/512 frames behind the front. Each row has unit gain. Rows start on 64-byte boundaries.
std::span<const float, filter_rows * filter_taps> filter();

}  // namespace quillotone::engine
