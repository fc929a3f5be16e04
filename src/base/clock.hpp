// The monotonic clock every timing rule is measured with. Code that decides by elapsed time takes
// an Instant as a parameter, so tests can drive it without sleeping.
#pragma once

#include <chrono>

namespace quillotone {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Millis = std::chrono::milliseconds;

inline Instant now() { return Clock::now(); }

}  // namespace quillotone
