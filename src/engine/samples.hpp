// Samples as packets carry them: interleaved little-endian 32-bit floats, 8 bytes a stereo frame.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quillotone::engine {

inline constexpr float sample_limit = 4.0f;

// One little-endian sample from the wire, made finite and clamped.
inline float sample(const std::uint8_t* p) {
    std::uint32_t bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    if ((bits & 0x7f800000u) == 0x7f800000u) return 0.0f;  // infinite or NaN
    return std::clamp(std::bit_cast<float>(bits), -sample_limit, sample_limit);
}

}  // namespace quillotone::engine
