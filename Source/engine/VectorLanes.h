#pragma once

// Float vectors of 4, 8 and 16 lanes behind one face, for the kernel files of
// the instruction sets (KernelsSse2.cpp, KernelsAvx2.cpp, KernelsAvx512.cpp).
// Included only by those files, each compiled with its own -m flags; every
// name has internal linkage, so no vector code leaks into another file.
//
// Operations are the plain IEEE ones lane by lane (no FMA anywhere).
// evens/odds and interleaveLow/High work inside each 128-bit block, as
// shufps/unpcklps do: deinterleaving two registers of (re, im) pairs gives
// the complex values in the lane order laneOrder() describes, and
// interleaving puts them back. Lane 0 always holds the first complex value.

#include <immintrin.h>

namespace
{
#define KVO_LANES_INLINE inline __attribute__((always_inline))

struct Lanes4
{
    using R = __m128;
    static constexpr int width = 4;
    static KVO_LANES_INLINE R load(const float* p) { return _mm_loadu_ps(p); }
    static KVO_LANES_INLINE R loadAligned(const float* p) { return _mm_load_ps(p); }
    static KVO_LANES_INLINE void store(float* p, R v) { _mm_storeu_ps(p, v); }
    static KVO_LANES_INLINE R set1(float x) { return _mm_set1_ps(x); }
    static KVO_LANES_INLINE R zero() { return _mm_setzero_ps(); }
    static KVO_LANES_INLINE R add(R a, R b) { return _mm_add_ps(a, b); }
    static KVO_LANES_INLINE R sub(R a, R b) { return _mm_sub_ps(a, b); }
    static KVO_LANES_INLINE R mul(R a, R b) { return _mm_mul_ps(a, b); }
    static KVO_LANES_INLINE R evens(R a, R b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static KVO_LANES_INLINE R odds(R a, R b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static KVO_LANES_INLINE R interleaveLow(R a, R b) { return _mm_unpacklo_ps(a, b); }
    static KVO_LANES_INLINE R interleaveHigh(R a, R b) { return _mm_unpackhi_ps(a, b); }
    // Lane 0 from b, the others from a.
    static KVO_LANES_INLINE R firstLaneFrom(R a, R b) { return _mm_move_ss(a, b); }
    // (x0, x0, x2, x2, ...), (x1, x1, x3, x3, ...), (x1, x0, x3, x2, ...).
    static KVO_LANES_INLINE R duplicateEvens(R a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0)); }
    static KVO_LANES_INLINE R duplicateOdds(R a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1)); }
    static KVO_LANES_INLINE R swapPairs(R a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)); }
    // The sign of every even lane flipped.
    static KVO_LANES_INLINE R negateEvens(R a) { return _mm_xor_ps(a, _mm_castsi128_ps(_mm_set1_epi64x(0x80000000))); }
};

#if defined(__AVX2__)
struct Lanes8
{
    using R = __m256;
    using Narrower = Lanes4;
    static constexpr int width = 8;
    static KVO_LANES_INLINE R load(const float* p) { return _mm256_loadu_ps(p); }
    static KVO_LANES_INLINE R loadAligned(const float* p) { return _mm256_load_ps(p); }
    static KVO_LANES_INLINE void store(float* p, R v) { _mm256_storeu_ps(p, v); }
    static KVO_LANES_INLINE R set1(float x) { return _mm256_set1_ps(x); }
    static KVO_LANES_INLINE R zero() { return _mm256_setzero_ps(); }
    static KVO_LANES_INLINE R add(R a, R b) { return _mm256_add_ps(a, b); }
    static KVO_LANES_INLINE R sub(R a, R b) { return _mm256_sub_ps(a, b); }
    static KVO_LANES_INLINE R mul(R a, R b) { return _mm256_mul_ps(a, b); }
    static KVO_LANES_INLINE R evens(R a, R b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static KVO_LANES_INLINE R odds(R a, R b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static KVO_LANES_INLINE R interleaveLow(R a, R b) { return _mm256_unpacklo_ps(a, b); }
    static KVO_LANES_INLINE R interleaveHigh(R a, R b) { return _mm256_unpackhi_ps(a, b); }
    static KVO_LANES_INLINE R firstLaneFrom(R a, R b) { return _mm256_blend_ps(a, b, 1); }
    static KVO_LANES_INLINE R duplicateEvens(R a) { return _mm256_moveldup_ps(a); }
    static KVO_LANES_INLINE R duplicateOdds(R a) { return _mm256_movehdup_ps(a); }
    static KVO_LANES_INLINE R swapPairs(R a) { return _mm256_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)); }
    static KVO_LANES_INLINE R negateEvens(R a)
    {
        return _mm256_xor_ps(a, _mm256_castsi256_ps(_mm256_set1_epi64x(0x80000000)));
    }
};
#endif

#if defined(__AVX512F__)
struct Lanes16
{
    using R = __m512;
    using Narrower = Lanes8;
    static constexpr int width = 16;
    static KVO_LANES_INLINE R load(const float* p) { return _mm512_loadu_ps(p); }
    static KVO_LANES_INLINE R loadAligned(const float* p) { return _mm512_load_ps(p); }
    static KVO_LANES_INLINE void store(float* p, R v) { _mm512_storeu_ps(p, v); }
    static KVO_LANES_INLINE R set1(float x) { return _mm512_set1_ps(x); }
    static KVO_LANES_INLINE R zero() { return _mm512_setzero_ps(); }
    static KVO_LANES_INLINE R add(R a, R b) { return _mm512_add_ps(a, b); }
    static KVO_LANES_INLINE R sub(R a, R b) { return _mm512_sub_ps(a, b); }
    static KVO_LANES_INLINE R mul(R a, R b) { return _mm512_mul_ps(a, b); }
    static KVO_LANES_INLINE R evens(R a, R b) { return _mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static KVO_LANES_INLINE R odds(R a, R b) { return _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static KVO_LANES_INLINE R interleaveLow(R a, R b) { return _mm512_unpacklo_ps(a, b); }
    static KVO_LANES_INLINE R interleaveHigh(R a, R b) { return _mm512_unpackhi_ps(a, b); }
    static KVO_LANES_INLINE R firstLaneFrom(R a, R b) { return _mm512_mask_mov_ps(a, 1, b); }
    static KVO_LANES_INLINE R duplicateEvens(R a) { return _mm512_moveldup_ps(a); }
    static KVO_LANES_INLINE R duplicateOdds(R a) { return _mm512_movehdup_ps(a); }
    static KVO_LANES_INLINE R swapPairs(R a) { return _mm512_permute_ps(a, _MM_SHUFFLE(2, 3, 0, 1)); }
    static KVO_LANES_INLINE R negateEvens(R a)
    {
        return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi64(0x80000000)));
    }
};
#endif
} // namespace
