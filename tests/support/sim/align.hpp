// Reading one recording against another: a sound read between its frames, and where a received copy
// of it (delayed, its rate trimmed, with holes) stands against it frame by frame. Pure functions,
// single-threaded test code.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quillotone::sim {

// One channel of interleaved stereo at a fractional frame, by a Blackman-windowed sinc 32 frames
// wide; frames beyond either end count as silence.
double read_between(std::span<const float> sound, unsigned channel, double at);

// The offset (received frame − source frame) at every received frame, for the received frames
// [from, to): the two cross-correlated over 2400 frames around every 1200th frame, the lag placed
// between frames by a parabola and followed within ±400 frames of the last one (±4800 where that
// matches badly); a stretch that matches nothing takes its neighbours' offset. Both interleaved
// stereo, their channels summed; `first_guess` is where the search starts.
std::vector<double> align(std::span<const float> source, std::span<const float> received, long first_guess,
                          std::size_t from, std::size_t to);

}  // namespace quillotone::sim
