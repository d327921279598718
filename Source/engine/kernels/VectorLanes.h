/*
 * Lanes4, Lanes8 and Lanes16 wrap SSE2, AVX2 and AVX-512 float registers behind the same static
 * members, so the templated kernels can be written once against V. Each struct offers loads and
 * stores, add/sub/mul, the deinterleaving shuffles, firstLaneFrom for the special first lane of an
 * FFT step, a denormal flush, and a double-precision half (D) for direct-form sums. Lanes8 and
 * Lanes16 name a Narrower width, which VectorFft uses to drop sizes that are too small for the
 * width. Lanes4 has none, so VectorFft<Lanes4> is specialised and stops the chain at the
 * register-resident sizes 4 to 32.
 */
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

namespace qor::engine
{
namespace
{
// always_inline makes these one-instruction wrappers disappear into the kernels, so each kernel
// compiles to the bare intrinsics with no call overhead.
#define KVO_LANES_INLINE inline __attribute__ ((always_inline))

struct Lanes4
{
    using R = __m128;
    // Floats per register; Passes takes it as W, so load2 reads 2W floats, which are W complex
    // values.
    static constexpr int width = 4;
    static KVO_LANES_INLINE R load (const float* p) { return _mm_loadu_ps (p); }
    // _mm_load_ps needs a 16-byte aligned address. Only the twiddle tables are read through it (tw
    // + 2j, with j a multiple of W).
    static KVO_LANES_INLINE R loadAligned (const float* p) { return _mm_load_ps (p); }
    static KVO_LANES_INLINE void store (float* p, R v) { _mm_storeu_ps (p, v); }
    static KVO_LANES_INLINE R set1 (float x) { return _mm_set1_ps (x); }
    static KVO_LANES_INLINE R zero() { return _mm_setzero_ps(); }
    static KVO_LANES_INLINE R add (R a, R b) { return _mm_add_ps (a, b); }
    static KVO_LANES_INLINE R sub (R a, R b) { return _mm_sub_ps (a, b); }
    static KVO_LANES_INLINE R mul (R a, R b) { return _mm_mul_ps (a, b); }
    // (a0, a2, b0, b2): from (re0, im0, re1, im1) and (re2, im2, re3, im3) it gives (re0, re1,
    // re2, re3). With 4 lanes this is already natural order; odds gives the imaginary parts the
    // same way.
    static KVO_LANES_INLINE R evens (R a, R b) { return _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)); }
    static KVO_LANES_INLINE R odds (R a, R b) { return _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)); }
    // (a0, b0, a1, b1) and (a2, b2, a3, b3): given the real and imaginary registers, these rebuild
    // complex values 0-1 and 2-3.
    static KVO_LANES_INLINE R interleaveLow (R a, R b) { return _mm_unpacklo_ps (a, b); }
    static KVO_LANES_INLINE R interleaveHigh (R a, R b) { return _mm_unpackhi_ps (a, b); }
    // Lane 0 from b, the others from a.
    static KVO_LANES_INLINE R firstLaneFrom (R a, R b) { return _mm_move_ss (a, b); }
    // (x0, x0, x2, x2, ...), (x1, x1, x3, x3, ...), (x1, x0, x3, x2, ...).
    static KVO_LANES_INLINE R duplicateEvens (R a) { return _mm_shuffle_ps (a, a, _MM_SHUFFLE (2, 2, 0, 0)); }
    static KVO_LANES_INLINE R duplicateOdds (R a) { return _mm_shuffle_ps (a, a, _MM_SHUFFLE (3, 3, 1, 1)); }
    static KVO_LANES_INLINE R swapPairs (R a) { return _mm_shuffle_ps (a, a, _MM_SHUFFLE (2, 3, 0, 1)); }
    // The sign of every even lane flipped.
    static KVO_LANES_INLINE R negateEvens (R a) { return _mm_xor_ps (a, _mm_castsi128_ps (_mm_set1_epi64x (0x80000000))); }
    // Real and imaginary parts of two registers of (re, im) pairs, and back,
    // in natural order.
    static KVO_LANES_INLINE R realParts (R a, R b) { return evens (a, b); }
    static KVO_LANES_INLINE R imagParts (R a, R b) { return odds (a, b); }
    // Undoes realParts/imagParts: the result is (re0, im0, re1, im1) and (re2, im2, re3, im3).
    static KVO_LANES_INLINE void interleave (R re, R im, R& lo, R& hi)
    {
        lo = _mm_unpacklo_ps (re, im);
        hi = _mm_unpackhi_ps (re, im);
    }
    // flushDenormal lane by lane: 0 where the exponent field, plus one, is
    // below 74 or wraps (infinities, NaN).
    static KVO_LANES_INLINE R flushTiny (R x)
    {
        // Adding 0x800000 raises the exponent field by one. Field 255 (infinity, NaN) carries into
        // the sign bit, and the mask then leaves 0, so those lanes count as tiny. After the mask
        // every value is non-negative, so the signed compare is exact. Example: 1e-20f has field
        // 60, and 61 < 74, so it is cleared; 1e-16f has field 73, and 74 is not below 74, so it is
        // kept.
        const __m128i bits = _mm_castps_si128 (x);
        const __m128i exponent =
            _mm_and_si128 (_mm_add_epi32 (bits, _mm_set1_epi32 (0x800000)), _mm_set1_epi32 (0x7f800000));
        // The compare gives all ones in tiny lanes, and andnot clears every bit there, sign
        // included, so a flushed lane is +0.0 as in flushDenormal.
        return _mm_andnot_ps (_mm_castsi128_ps (_mm_cmplt_epi32 (exponent, _mm_set1_epi32 (0x25000000))), x);
    }
    // Clears only the sign bit; a NaN stays a NaN.
    static KVO_LANES_INLINE R magnitude (R x) { return _mm_and_ps (x, _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff))); }
    // maxps returns its second operand when either lane is a NaN, so the operand order matters.
    static KVO_LANES_INLINE R max (R a, R b) { return _mm_max_ps (a, b); }

    // Doubles: one lane per output of the direct form.
    using D = __m128d;
    // Double lanes per D register, half the float width; each D operation handles that many
    // direct-form outputs.
    static constexpr int doubles = 2;
    static KVO_LANES_INLINE D widen (const float* p)
    {
        // Reads only 8 bytes (p[0], p[1]) and widens them exactly to double.
        return _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (p))));
    }
    static KVO_LANES_INLINE D set1 (double x) { return _mm_set1_pd (x); }
    static KVO_LANES_INLINE D zeroDoubles() { return _mm_setzero_pd(); }
    static KVO_LANES_INLINE D add (D a, D b) { return _mm_add_pd (a, b); }
    static KVO_LANES_INLINE D mul (D a, D b) { return _mm_mul_pd (a, b); }
    static KVO_LANES_INLINE void storeNarrowed (float* p, D v)
    {
        // Rounds both doubles to float and writes only those two floats.
        _mm_storel_epi64 (reinterpret_cast<__m128i*> (p), _mm_castps_si128 (_mm_cvtpd_ps (v)));
    }
};

#if defined(__AVX2__)
// Narrower sends VectorFft sizes below 8 x 8 = 64 to the 4-lane code.
struct Lanes8
{
    using R = __m256;
    using Narrower = Lanes4;
    static constexpr int width = 8;
    static KVO_LANES_INLINE R load (const float* p) { return _mm256_loadu_ps (p); }
    static KVO_LANES_INLINE R loadAligned (const float* p) { return _mm256_load_ps (p); }
    static KVO_LANES_INLINE void store (float* p, R v) { _mm256_storeu_ps (p, v); }
    static KVO_LANES_INLINE R set1 (float x) { return _mm256_set1_ps (x); }
    static KVO_LANES_INLINE R zero() { return _mm256_setzero_ps(); }
    static KVO_LANES_INLINE R add (R a, R b) { return _mm256_add_ps (a, b); }
    static KVO_LANES_INLINE R sub (R a, R b) { return _mm256_sub_ps (a, b); }
    static KVO_LANES_INLINE R mul (R a, R b) { return _mm256_mul_ps (a, b); }
    // Works inside each 128-bit block: the pairs of values 0-3 and 4-7 give the real parts in lane
    // order (r0, r1, r4, r5, r2, r3, r6, r7). Lane 0 still holds value 0.
    static KVO_LANES_INLINE R evens (R a, R b) { return _mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)); }
    static KVO_LANES_INLINE R odds (R a, R b) { return _mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)); }
    // Per block: (r0, r1, r4, r5 | r2, r3, r6, r7) with the matching imaginary parts gives values
    // 0-3 in lo and 4-7 in hi, reversing evens/odds.
    static KVO_LANES_INLINE R interleaveLow (R a, R b) { return _mm256_unpacklo_ps (a, b); }
    static KVO_LANES_INLINE R interleaveHigh (R a, R b) { return _mm256_unpackhi_ps (a, b); }
    // Immediate 1 takes only lane 0 from b.
    static KVO_LANES_INLINE R firstLaneFrom (R a, R b) { return _mm256_blend_ps (a, b, 1); }
    static KVO_LANES_INLINE R duplicateEvens (R a) { return _mm256_moveldup_ps (a); }
    static KVO_LANES_INLINE R duplicateOdds (R a) { return _mm256_movehdup_ps (a); }
    static KVO_LANES_INLINE R swapPairs (R a) { return _mm256_permute_ps (a, _MM_SHUFFLE (2, 3, 0, 1)); }
    // Each 64-bit element holds the float sign bit in its low half, which is the even float lane.
    static KVO_LANES_INLINE R negateEvens (R a)
    {
        return _mm256_xor_ps (a, _mm256_castsi256_ps (_mm256_set1_epi64x (0x80000000)));
    }
    // Swaps the middle two 64-bit chunks: [r0 r1][r4 r5][r2 r3][r6 r7] becomes [r0 r1][r2 r3][r4
    // r5][r6 r7].
    static KVO_LANES_INLINE R naturalOrder (R v)
    {
        return _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (v), _MM_SHUFFLE (3, 1, 2, 0)));
    }
    static KVO_LANES_INLINE R realParts (R a, R b) { return naturalOrder (evens (a, b)); }
    static KVO_LANES_INLINE R imagParts (R a, R b) { return naturalOrder (odds (a, b)); }
    // Unpacking natural-order parts gives values 0,1,4,5 and 2,3,6,7. Selector 0x20 joins the low
    // blocks (values 0-3) and 0x31 joins the high blocks (values 4-7).
    static KVO_LANES_INLINE void interleave (R re, R im, R& lo, R& hi)
    {
        const R low = _mm256_unpacklo_ps (re, im), high = _mm256_unpackhi_ps (re, im);
        lo = _mm256_permute2f128_ps (low, high, 0x20);
        hi = _mm256_permute2f128_ps (low, high, 0x31);
    }
    static KVO_LANES_INLINE R flushTiny (R x)
    {
        const __m256i bits = _mm256_castps_si256 (x);
        const __m256i exponent =
            _mm256_and_si256 (_mm256_add_epi32 (bits, _mm256_set1_epi32 (0x800000)), _mm256_set1_epi32 (0x7f800000));
        // AVX2 has only a greater-than integer compare, so the operands are swapped to test
        // exponent < 0x25000000.
        const __m256i tiny = _mm256_cmpgt_epi32 (_mm256_set1_epi32 (0x25000000), exponent);
        return _mm256_andnot_ps (_mm256_castsi256_ps (tiny), x);
    }
    static KVO_LANES_INLINE R magnitude (R x)
    {
        return _mm256_and_ps (x, _mm256_castsi256_ps (_mm256_set1_epi32 (0x7fffffff)));
    }
    static KVO_LANES_INLINE R max (R a, R b) { return _mm256_max_ps (a, b); }

    using D = __m256d;
    static constexpr int doubles = 4;
    // Reads four floats, unaligned, and widens them exactly.
    static KVO_LANES_INLINE D widen (const float* p) { return _mm256_cvtps_pd (_mm_loadu_ps (p)); }
    static KVO_LANES_INLINE D set1 (double x) { return _mm256_set1_pd (x); }
    static KVO_LANES_INLINE D zeroDoubles() { return _mm256_setzero_pd(); }
    static KVO_LANES_INLINE D add (D a, D b) { return _mm256_add_pd (a, b); }
    static KVO_LANES_INLINE D mul (D a, D b) { return _mm256_mul_pd (a, b); }
    static KVO_LANES_INLINE void storeNarrowed (float* p, D v) { _mm_storeu_ps (p, _mm256_cvtpd_ps (v)); }
};
#endif

#if defined(__AVX512F__)
// Narrower sends sizes below 8 x 16 = 128 to the 8-lane code.
struct Lanes16
{
    using R = __m512;
    using Narrower = Lanes8;
    static constexpr int width = 16;
    static KVO_LANES_INLINE R load (const float* p) { return _mm512_loadu_ps (p); }
    static KVO_LANES_INLINE R loadAligned (const float* p) { return _mm512_load_ps (p); }
    static KVO_LANES_INLINE void store (float* p, R v) { _mm512_storeu_ps (p, v); }
    static KVO_LANES_INLINE R set1 (float x) { return _mm512_set1_ps (x); }
    static KVO_LANES_INLINE R zero() { return _mm512_setzero_ps(); }
    static KVO_LANES_INLINE R add (R a, R b) { return _mm512_add_ps (a, b); }
    static KVO_LANES_INLINE R sub (R a, R b) { return _mm512_sub_ps (a, b); }
    static KVO_LANES_INLINE R mul (R a, R b) { return _mm512_mul_ps (a, b); }
    // As with the narrower widths, this shuffle stays inside each of the four 128-bit blocks.
    static KVO_LANES_INLINE R evens (R a, R b) { return _mm512_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)); }
    static KVO_LANES_INLINE R odds (R a, R b) { return _mm512_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1)); }
    static KVO_LANES_INLINE R interleaveLow (R a, R b) { return _mm512_unpacklo_ps (a, b); }
    static KVO_LANES_INLINE R interleaveHigh (R a, R b) { return _mm512_unpackhi_ps (a, b); }
    static KVO_LANES_INLINE R firstLaneFrom (R a, R b) { return _mm512_mask_mov_ps (a, 1, b); }
    static KVO_LANES_INLINE R duplicateEvens (R a) { return _mm512_moveldup_ps (a); }
    static KVO_LANES_INLINE R duplicateOdds (R a) { return _mm512_movehdup_ps (a); }
    static KVO_LANES_INLINE R swapPairs (R a) { return _mm512_permute_ps (a, _MM_SHUFFLE (2, 3, 0, 1)); }
    static KVO_LANES_INLINE R negateEvens (R a)
    {
        return _mm512_castsi512_ps (_mm512_xor_si512 (_mm512_castps_si512 (a), _mm512_set1_epi64 (0x80000000)));
    }
    // Indices 0-15 pick from a and 16-31 from b, so the real parts come out in natural order with
    // no fix-up step.
    static KVO_LANES_INLINE R realParts (R a, R b)
    {
        const __m512i index = _mm512_setr_epi32 (0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        return _mm512_permutex2var_ps (a, index, b);
    }
    static KVO_LANES_INLINE R imagParts (R a, R b)
    {
        const __m512i index = _mm512_setr_epi32 (1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        return _mm512_permutex2var_ps (a, index, b);
    }
    static KVO_LANES_INLINE void interleave (R re, R im, R& lo, R& hi)
    {
        // Alternates re[k] and im[k], for k = 0..7 in lo and k = 8..15 in hi.
        const __m512i low = _mm512_setr_epi32 (0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i high = _mm512_setr_epi32 (8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        lo = _mm512_permutex2var_ps (re, low, im);
        hi = _mm512_permutex2var_ps (re, high, im);
    }
    static KVO_LANES_INLINE R flushTiny (R x)
    {
        const __m512i bits = _mm512_castps_si512 (x);
        const __m512i exponent =
            _mm512_and_si512 (_mm512_add_epi32 (bits, _mm512_set1_epi32 (0x800000)), _mm512_set1_epi32 (0x7f800000));
        // A mask bit is set for each tiny lane; maskz_mov with the inverted mask zeroes those
        // lanes and keeps the others.
        const __mmask16 tiny = _mm512_cmplt_epi32_mask (exponent, _mm512_set1_epi32 (0x25000000));
        return _mm512_maskz_mov_ps (static_cast<__mmask16> (~tiny), x);
    }
    static KVO_LANES_INLINE R magnitude (R x)
    {
        return _mm512_castsi512_ps (_mm512_and_si512 (_mm512_castps_si512 (x), _mm512_set1_epi32 (0x7fffffff)));
    }
    static KVO_LANES_INLINE R max (R a, R b) { return _mm512_max_ps (a, b); }

    using D = __m512d;
    static constexpr int doubles = 8;
    // Reads eight floats, unaligned, and widens them exactly.
    static KVO_LANES_INLINE D widen (const float* p) { return _mm512_cvtps_pd (_mm256_loadu_ps (p)); }
    static KVO_LANES_INLINE D set1 (double x) { return _mm512_set1_pd (x); }
    static KVO_LANES_INLINE D zeroDoubles() { return _mm512_setzero_pd(); }
    static KVO_LANES_INLINE D add (D a, D b) { return _mm512_add_pd (a, b); }
    static KVO_LANES_INLINE D mul (D a, D b) { return _mm512_mul_pd (a, b); }
    static KVO_LANES_INLINE void storeNarrowed (float* p, D v) { _mm256_storeu_ps (p, _mm512_cvtpd_ps (v)); }
};
#endif
} // namespace
} // namespace qor::engine
