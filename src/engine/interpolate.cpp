#include "engine/interpolate.hpp"

#include <array>

#include "engine/filter.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#define QUILLOTONE_X86 1
#include <immintrin.h>
#endif

namespace quillotone::engine {

namespace {

void interpolate_scalar(const Batch& batch, const float* table, float* out) {
    for (std::size_t j = 0; j < batch.count; ++j) {
        const float* h = table + std::size_t{batch.rows[j]} * filter_taps;
        const float* l = batch.left + batch.starts[j];
        const float* r = batch.right + batch.starts[j];
        float sum_l = 0.0f;
        float sum_r = 0.0f;
        for (std::size_t k = 0; k < filter_taps; ++k) {
            sum_l += l[k] * h[k];
            sum_r += r[k] * h[k];
        }
        out[2 * j] = sum_l;
        out[2 * j + 1] = sum_r;
    }
}

#ifdef QUILLOTONE_X86

static_assert(filter_taps == 48, "the vector kernels are unrolled for 48 taps");

// The x86-64 baseline: twelve 4-wide products per channel, two accumulators each.
void interpolate_sse2(const Batch& batch, const float* table, float* out) {
    for (std::size_t j = 0; j < batch.count; ++j) {
        const float* h = table + std::size_t{batch.rows[j]} * filter_taps;
        const float* l = batch.left + batch.starts[j];
        const float* r = batch.right + batch.starts[j];
        __m128 l0 = _mm_mul_ps(_mm_loadu_ps(l), _mm_load_ps(h));
        __m128 l1 = _mm_mul_ps(_mm_loadu_ps(l + 4), _mm_load_ps(h + 4));
        __m128 r0 = _mm_mul_ps(_mm_loadu_ps(r), _mm_load_ps(h));
        __m128 r1 = _mm_mul_ps(_mm_loadu_ps(r + 4), _mm_load_ps(h + 4));
        for (std::size_t k = 8; k < filter_taps; k += 8) {
            const __m128 h0 = _mm_load_ps(h + k);
            const __m128 h1 = _mm_load_ps(h + k + 4);
            l0 = _mm_add_ps(l0, _mm_mul_ps(_mm_loadu_ps(l + k), h0));
            l1 = _mm_add_ps(l1, _mm_mul_ps(_mm_loadu_ps(l + k + 4), h1));
            r0 = _mm_add_ps(r0, _mm_mul_ps(_mm_loadu_ps(r + k), h0));
            r1 = _mm_add_ps(r1, _mm_mul_ps(_mm_loadu_ps(r + k + 4), h1));
        }
        const __m128 sl = _mm_add_ps(l0, l1);  // l0 l1 l2 l3
        const __m128 sr = _mm_add_ps(r0, r1);  // r0 r1 r2 r3
        // (l0+l2, r0+r2, l1+l3, r1+r3), then fold the upper pair onto the lower: (L, R, .., ..).
        const __m128 t = _mm_add_ps(_mm_unpacklo_ps(sl, sr), _mm_unpackhi_ps(sl, sr));
        const __m128 lr = _mm_add_ps(t, _mm_movehl_ps(t, t));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * j), lr);
    }
}

// Six 8-wide fused multiply-adds per channel in two chains of three.
__attribute__((target("avx2,fma"))) void interpolate_avx2(const Batch& batch, const float* table, float* out) {
    for (std::size_t j = 0; j < batch.count; ++j) {
        const float* h = table + std::size_t{batch.rows[j]} * filter_taps;
        const float* l = batch.left + batch.starts[j];
        const float* r = batch.right + batch.starts[j];
        const __m256 h0 = _mm256_load_ps(h);
        const __m256 h1 = _mm256_load_ps(h + 8);
        const __m256 h2 = _mm256_load_ps(h + 16);
        const __m256 h3 = _mm256_load_ps(h + 24);
        const __m256 h4 = _mm256_load_ps(h + 32);
        const __m256 h5 = _mm256_load_ps(h + 40);
        __m256 l0 = _mm256_mul_ps(_mm256_loadu_ps(l), h0);
        __m256 l1 = _mm256_mul_ps(_mm256_loadu_ps(l + 8), h1);
        __m256 r0 = _mm256_mul_ps(_mm256_loadu_ps(r), h0);
        __m256 r1 = _mm256_mul_ps(_mm256_loadu_ps(r + 8), h1);
        l0 = _mm256_fmadd_ps(_mm256_loadu_ps(l + 16), h2, l0);
        l1 = _mm256_fmadd_ps(_mm256_loadu_ps(l + 24), h3, l1);
        r0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 16), h2, r0);
        r1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 24), h3, r1);
        l0 = _mm256_fmadd_ps(_mm256_loadu_ps(l + 32), h4, l0);
        l1 = _mm256_fmadd_ps(_mm256_loadu_ps(l + 40), h5, l1);
        r0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 32), h4, r0);
        r1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + 40), h5, r1);
        // (l01 l23 r01 r23 | l45 l67 r45 r67) -> fold halves -> (L R L R).
        const __m256 pairs = _mm256_hadd_ps(_mm256_add_ps(l0, l1), _mm256_add_ps(r0, r1));
        const __m128 quads = _mm_add_ps(_mm256_castps256_ps128(pairs), _mm256_extractf128_ps(pairs, 1));
        const __m128 lr = _mm_hadd_ps(quads, quads);
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * j), lr);
    }
}

#endif  // QUILLOTONE_X86

constexpr Kernel scalar{"scalar", interpolate_scalar};

struct Supported {
    std::array<Kernel, 3> list{};
    std::size_t count = 0;

    Supported() {
        list[count++] = scalar;
#ifdef QUILLOTONE_X86
        list[count++] = Kernel{"sse2", interpolate_sse2};
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
            list[count++] = Kernel{"avx2+fma", interpolate_avx2};
        }
#endif
    }
};

const Supported& supported() {
    // Built once, even if several threads make the first call together, so references and spans
    // into it stay valid while the process runs.
    static const Supported s;
    return s;
}

}  // namespace

const Kernel& scalar_kernel() { return scalar; }

const Kernel& best_kernel() {
    const Supported& s = supported();
    return s.list[s.count - 1];
}

std::span<const Kernel> supported_kernels() {
    const Supported& s = supported();
    return {s.list.data(), s.count};
}

}  // namespace quillotone::engine
