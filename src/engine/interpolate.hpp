// The 48-tap inner products that turn queued frames into output frames: a scalar reference and
// vector versions for the processor found at run time. Called by render on the audio thread;
// real-time safe (no allocation, no locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillotone::engine {

// A run of output frames to interpolate. Output frame j reads the 48 frames that start at
// starts[j] in the planar channel arrays (contiguous: the queue mirrors its wrap-around) and
// weights them with filter row rows[j].
struct Batch {
    const float* left;
    const float* right;
    const std::uint32_t* starts;
    const std::uint16_t* rows;
    std::size_t count;
};

// Writes batch.count interleaved stereo frames to out.
using InterpolateFn = void (*)(const Batch& batch, const float* table, float* out);

struct Kernel {
    const char* name;
    InterpolateFn interpolate;
};

// Sums taps 0..47 in order in 32-bit float, per channel: the reference the vector kernels are
// checked against.
const Kernel& scalar_kernel();

// The fastest kernel this processor supports (AVX2 with FMA, else SSE2 on x86-64).
const Kernel& best_kernel();

// Every kernel this processor supports, the scalar reference first.
std::span<const Kernel> supported_kernels();

}  // namespace quillotone::engine
