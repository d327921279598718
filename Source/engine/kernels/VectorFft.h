#pragma once

// The split-radix transforms on float vectors, for the kernel files of the
// instruction sets: included (after VectorLanes.h) by KernelsSse2.cpp,
// KernelsAvx2.cpp and KernelsAvx512.cpp, each compiled with its own -m flags.
// Every name has internal linkage.
//
// Every lane repeats the scalar arithmetic of SplitRadixFft.cpp operation for
// operation (a - b is computed as a - b or as a + (-b), which IEEE defines as
// the same operation; negation is a sign flip; no FMA), so every width gives
// the scalar code's bits. Zero signs matter: no shortcut such as -(a - b) for
// (b - a).
//
// Twiddles: vectorTwiddles(width) (Kernels.h) holds, for every pass of size
// 32 to 32768, the twiddle of each j of [0, N/4) (the mirrored half of the
// large passes written out), in blocks of `width` j: the cosines, then the
// sines, each in the lane order of a deinterleaved register.

#include "Kernels.h"
#include "VectorLanes.h"

#include <cstdint>

namespace qor::engine
{
namespace
{
#define KVO_FFT_INLINE inline __attribute__ ((always_inline))

// What lane 0 of a step multiplies by: the general twiddle of the lane,
// nothing (j = 0) or (r, r) (j = N/8 of the large passes).
enum class FirstLane
{
    General,
    Plain,
    R
};

template <class V>
struct Passes
{
    using R = typename V::R;
    static constexpr int32_t W = V::width; // complex values per quarter and step

    static KVO_FFT_INLINE const float* twiddlesFor (int32_t eighth)
    {
        return vectorTwiddles (W) + vectorTwiddleOffset (8 * eighth);
    }

    static KVO_FFT_INLINE void twiddlesAt (const float* tw, int32_t j, R& c, R& s)
    {
        c = V::loadAligned (tw + 2 * j);
        s = V::loadAligned (tw + 2 * j + W);
    }

    // W consecutive complex values as two registers of (re, im) pairs.
    static KVO_FFT_INLINE void load2 (const Complex* p, R& lo, R& hi)
    {
        lo = V::load (&p->re);
        hi = V::load (&p->re + W);
    }

    static KVO_FFT_INLINE void store2 (Complex* p, R lo, R hi)
    {
        V::store (&p->re, lo);
        V::store (&p->re + W, hi);
    }

    // W products (re + i im)(c + i s), lane 0 as FirstLane says: (r, r) gives
    // ((re - im) r, (re + im) r).
    template <FirstLane Lane>
    static KVO_FFT_INLINE void timesTwiddle (R re, R im, R c, R s, R r, R& outRe, R& outIm)
    {
        outRe = V::sub (V::mul (re, c), V::mul (im, s));
        outIm = V::add (V::mul (im, c), V::mul (re, s));
        if constexpr (Lane == FirstLane::Plain)
        {
            outRe = V::firstLaneFrom (outRe, re);
            outIm = V::firstLaneFrom (outIm, im);
        }
        else if constexpr (Lane == FirstLane::R)
        {
            outRe = V::firstLaneFrom (outRe, V::mul (V::sub (re, im), r));
            outIm = V::firstLaneFrom (outIm, V::mul (V::add (re, im), r));
        }
    }

    // W products (re + i im)(c - i s), lane 0 as FirstLane says: (r, r) gives
    // ((re + im) r, (im - re) r).
    template <FirstLane Lane>
    static KVO_FFT_INLINE void timesConjugateTwiddle (R re, R im, R c, R s, R r, R& outRe, R& outIm)
    {
        outRe = V::add (V::mul (re, c), V::mul (im, s));
        outIm = V::sub (V::mul (im, c), V::mul (re, s));
        if constexpr (Lane == FirstLane::Plain)
        {
            outRe = V::firstLaneFrom (outRe, re);
            outIm = V::firstLaneFrom (outIm, im);
        }
        else if constexpr (Lane == FirstLane::R)
        {
            outRe = V::firstLaneFrom (outRe, V::mul (V::add (re, im), r));
            outIm = V::firstLaneFrom (outIm, V::mul (V::sub (im, re), r));
        }
    }

    // Forward step of W j on registers: (a, b, c, d) of each j in, (a + c,
    // b + d, z1 w^j, z3 w^-j) out, every quarter as two interleaved registers.
    template <FirstLane Lane>
    static KVO_FFT_INLINE void forwardCore (R& a0, R& a1, R& b0, R& b1, R& c0, R& c1, R& d0, R& d1, R c, R s, R r)
    {
        const R u0 = V::sub (a0, c0), u1 = V::sub (a1, c1);
        const R v0 = V::sub (b0, d0), v1 = V::sub (b1, d1);
        a0 = V::add (a0, c0);
        a1 = V::add (a1, c1);
        b0 = V::add (b0, d0);
        b1 = V::add (b1, d1);
        const R ur = V::evens (u0, u1), ui = V::odds (u0, u1);
        const R vr = V::evens (v0, v1), vi = V::odds (v0, v1);
        const R z1r = V::sub (ur, vi), z1i = V::add (ui, vr);
        const R z3r = V::add (ur, vi), z3i = V::sub (ui, vr);
        R o1r, o1i, o3r, o3i;
        timesTwiddle<Lane> (z1r, z1i, c, s, r, o1r, o1i);
        timesConjugateTwiddle<Lane> (z3r, z3i, c, s, r, o3r, o3i);
        c0 = V::interleaveLow (o1r, o1i);
        c1 = V::interleaveHigh (o1r, o1i);
        d0 = V::interleaveLow (o3r, o3i);
        d1 = V::interleaveHigh (o3r, o3i);
    }

    // Inverse step of W j on registers: (a, b, c, d) in, with A = c w^-j and
    // B = d w^j: (a + (A + B), b - i(A - B), a - (A + B), b + i(A - B)) out.
    template <FirstLane Lane>
    static KVO_FFT_INLINE void inverseCore (R& a0, R& a1, R& b0, R& b1, R& c0, R& c1, R& d0, R& d1, R c, R s, R r)
    {
        const R pr = V::evens (c0, c1), pi = V::odds (c0, c1);
        const R qr = V::evens (d0, d1), qi = V::odds (d0, d1);
        R ar, ai, br, bi;
        timesConjugateTwiddle<Lane> (pr, pi, c, s, r, ar, ai);
        timesTwiddle<Lane> (qr, qi, c, s, r, br, bi);
        const R sr = V::add (ar, br), si = V::add (ai, bi);
        const R di = V::sub (ai, bi), dr = V::sub (br, ar);
        const R s0 = V::interleaveLow (sr, si), s1 = V::interleaveHigh (sr, si);
        const R t0 = V::interleaveLow (di, dr), t1 = V::interleaveHigh (di, dr);
        c0 = V::sub (a0, s0);
        c1 = V::sub (a1, s1);
        a0 = V::add (a0, s0);
        a1 = V::add (a1, s1);
        d0 = V::sub (b0, t0);
        d1 = V::sub (b1, t1);
        b0 = V::add (b0, t0);
        b1 = V::add (b1, t1);
    }

    // The pass of size N fused with the pass of size N/2 on the first half:
    // with h = N/8, the steps of size N at j and j + h produce the four
    // quarters of the size-N/2 step at j (x[j], x[j + h], x[j + 2h],
    // x[j + 3h]), which therefore never leave the registers in between. Every
    // element sees the same operations as in the two separate passes.
    template <FirstLane LaneJ, FirstLane LaneJH, FirstLane LaneHalf>
    static KVO_FFT_INLINE void fusedForwardStep (Complex* x, int32_t j, int32_t h, const float* tw, const float* twHalf,
                                                 R r)
    {
        R r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, ca, cb, da, db, c, s;
        load2 (x + j, r0a, r0b);
        load2 (x + j + 2 * h, r2a, r2b);
        load2 (x + j + 4 * h, ca, cb);
        load2 (x + j + 6 * h, da, db);
        twiddlesAt (tw, j, c, s);
        forwardCore<LaneJ> (r0a, r0b, r2a, r2b, ca, cb, da, db, c, s, r);
        store2 (x + j + 4 * h, ca, cb);
        store2 (x + j + 6 * h, da, db);
        load2 (x + j + h, r1a, r1b);
        load2 (x + j + 3 * h, r3a, r3b);
        load2 (x + j + 5 * h, ca, cb);
        load2 (x + j + 7 * h, da, db);
        twiddlesAt (tw, j + h, c, s);
        forwardCore<LaneJH> (r1a, r1b, r3a, r3b, ca, cb, da, db, c, s, r);
        store2 (x + j + 5 * h, ca, cb);
        store2 (x + j + 7 * h, da, db);
        twiddlesAt (twHalf, j, c, s);
        forwardCore<LaneHalf> (r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, c, s, r);
        store2 (x + j, r0a, r0b);
        store2 (x + j + h, r1a, r1b);
        store2 (x + j + 2 * h, r2a, r2b);
        store2 (x + j + 3 * h, r3a, r3b);
    }

    template <FirstLane LaneJ, FirstLane LaneJH, FirstLane LaneHalf>
    static KVO_FFT_INLINE void fusedInverseStep (Complex* x, int32_t j, int32_t h, const float* tw, const float* twHalf,
                                                 R r)
    {
        R r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, ca, cb, da, db, c, s;
        load2 (x + j, r0a, r0b);
        load2 (x + j + h, r1a, r1b);
        load2 (x + j + 2 * h, r2a, r2b);
        load2 (x + j + 3 * h, r3a, r3b);
        twiddlesAt (twHalf, j, c, s);
        inverseCore<LaneHalf> (r0a, r0b, r1a, r1b, r2a, r2b, r3a, r3b, c, s, r);
        load2 (x + j + 4 * h, ca, cb);
        load2 (x + j + 6 * h, da, db);
        twiddlesAt (tw, j, c, s);
        inverseCore<LaneJ> (r0a, r0b, r2a, r2b, ca, cb, da, db, c, s, r);
        store2 (x + j, r0a, r0b);
        store2 (x + j + 2 * h, r2a, r2b);
        store2 (x + j + 4 * h, ca, cb);
        store2 (x + j + 6 * h, da, db);
        load2 (x + j + 5 * h, ca, cb);
        load2 (x + j + 7 * h, da, db);
        twiddlesAt (tw, j + h, c, s);
        inverseCore<LaneJH> (r1a, r1b, r3a, r3b, ca, cb, da, db, c, s, r);
        store2 (x + j + h, r1a, r1b);
        store2 (x + j + 3 * h, r3a, r3b);
        store2 (x + j + 5 * h, ca, cb);
        store2 (x + j + 7 * h, da, db);
    }

    // Passes N and N/2 (N >= 8 W, so that h is a whole number of steps).
    // Special lanes: the size-N steps at j = 0 (plain) and j = h (the first
    // iteration's second step; (r, r) for N >= 1024), the size-N/2 steps at
    // j = 0 (plain) and j = h/2 ((r, r) for N/2 >= 1024, where h / 2 is a
    // whole number of steps; below that the step there is a general one, so
    // h = W needs a single step).
    template <int N, bool Inverse>
    static KVO_FFT_INLINE void fusedPasses (Complex* x)
    {
        static_assert (N >= 8 * W, "the pass needs whole steps");
        constexpr int32_t h = N / 8;
        constexpr FirstLane atH = N >= 1024 ? FirstLane::R : FirstLane::General;
        constexpr FirstLane atHalfEighth = N / 2 >= 1024 ? FirstLane::R : FirstLane::General;
        static_assert (atHalfEighth == FirstLane::General || (h / 2) % W == 0, "(r, r) lanes start a step");
        constexpr FirstLane G = FirstLane::General, P = FirstLane::Plain;
        const float* tw = twiddlesFor (h);
        const float* twHalf = twiddlesFor (h / 2);
        const R r = V::set1 (SplitRadixFft::twiddles16[1].re);
        if constexpr (h == W && Inverse)
            fusedInverseStep<P, atH, P> (x, 0, h, tw, twHalf, r);
        else if constexpr (h == W)
            fusedForwardStep<P, atH, P> (x, 0, h, tw, twHalf, r);
        else if constexpr (Inverse)
        {
            fusedInverseStep<P, atH, P> (x, 0, h, tw, twHalf, r);
            for (int32_t j = W; j < h / 2; j += W)
                fusedInverseStep<G, G, G> (x, j, h, tw, twHalf, r);
            fusedInverseStep<G, G, atHalfEighth> (x, h / 2, h, tw, twHalf, r);
            for (int32_t j = h / 2 + W; j < h; j += W)
                fusedInverseStep<G, G, G> (x, j, h, tw, twHalf, r);
        }
        else
        {
            fusedForwardStep<P, atH, P> (x, 0, h, tw, twHalf, r);
            for (int32_t j = W; j < h / 2; j += W)
                fusedForwardStep<G, G, G> (x, j, h, tw, twHalf, r);
            fusedForwardStep<G, G, atHalfEighth> (x, h / 2, h, tw, twHalf, r);
            for (int32_t j = h / 2 + W; j < h; j += W)
                fusedForwardStep<G, G, G> (x, j, h, tw, twHalf, r);
        }
    }
};

// Sizes 4 to 32 on 4-lane registers.

using P4 = Passes<Lanes4>;

// Sizes 4 to 16: the whole block in registers, two complex values per
// register (re, im, re, im). Register k holds elements 2k and 2k + 1, so a
// register pair of the combining pass of size 8 or 16 is two consecutive j.

KVO_FFT_INLINE __m128 signMask (float l0, float l1, float l2, float l3) { return _mm_setr_ps (l0, l1, l2, l3); }
KVO_FFT_INLINE __m128 negRe() { return signMask (-0.0f, 0.0f, -0.0f, 0.0f); }
KVO_FFT_INLINE __m128 negIm() { return signMask (0.0f, -0.0f, 0.0f, -0.0f); }
KVO_FFT_INLINE __m128 negHigh() { return signMask (0.0f, 0.0f, -0.0f, -0.0f); }
KVO_FFT_INLINE __m128 swapParts (__m128 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)); }
// Low complex from a, high complex from b.
KVO_FFT_INLINE __m128 lowHigh (__m128 a, __m128 b) { return _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 2, 1, 0)); }
// p * w and p * conj(w) with w = (c, s) broadcast: (re c - im s, im c + re s)
// and (re c + im s, im c - re s).
KVO_FFT_INLINE __m128 pairMulW (__m128 p, __m128 c, __m128 s)
{
    return _mm_add_ps (_mm_mul_ps (p, c), _mm_xor_ps (_mm_mul_ps (swapParts (p), s), negRe()));
}
KVO_FFT_INLINE __m128 pairMulConjW (__m128 p, __m128 c, __m128 s)
{
    return _mm_add_ps (_mm_mul_ps (p, c), _mm_xor_ps (_mm_mul_ps (swapParts (p), s), negIm()));
}
// ((re - im) r, (re + im) r) and ((re + im) r, (im - re) r).
KVO_FFT_INLINE __m128 pairMulR (__m128 p, __m128 r)
{
    return _mm_mul_ps (_mm_add_ps (p, _mm_xor_ps (swapParts (p), negRe())), r);
}
KVO_FFT_INLINE __m128 pairMulConjR (__m128 p, __m128 r)
{
    return _mm_mul_ps (_mm_add_ps (p, _mm_xor_ps (swapParts (p), negIm())), r);
}

// Sum and difference of the two complex values in a register.
KVO_FFT_INLINE __m128 pairButterfly2 (__m128 p)
{
    return _mm_add_ps (_mm_movelh_ps (p, p), _mm_xor_ps (_mm_movehl_ps (p, p), negHigh()));
}

// Forward butterfly of two consecutive j: a, b, c, d in, (a + c, b + d) out in
// place, (u + iv, u - iv) returned untwiddled.
KVO_FFT_INLINE void pairForwardButterfly (__m128& a, __m128& b, __m128 c, __m128 d, __m128& z1, __m128& z3)
{
    const __m128 u = _mm_sub_ps (a, c);
    const __m128 v = _mm_sub_ps (b, d);
    a = _mm_add_ps (a, c);
    b = _mm_add_ps (b, d);
    // m = (-v.im, v.re): z1 = u + m, z3 = u - m = (u.re + v.im, u.im - v.re).
    const __m128 m = _mm_xor_ps (swapParts (v), negRe());
    z1 = _mm_add_ps (u, m);
    z3 = _mm_sub_ps (u, m);
}

// Inverse butterfly of two consecutive j with A, B already twiddled:
// a + (A + B), b + (A.im - B.im, B.re - A.re), a - (A + B), b - (...).
KVO_FFT_INLINE void pairInverseButterfly (__m128& a, __m128& b, __m128& p, __m128& q, __m128 A, __m128 B)
{
    const __m128 sum = _mm_add_ps (A, B);
    // (-A.re) - (-B.re) is B.re - A.re exactly (zero signs included), so one
    // subtraction of sign-flipped values gives (B.re - A.re, A.im - B.im).
    const __m128 diff = swapParts (_mm_sub_ps (_mm_xor_ps (A, negRe()), _mm_xor_ps (B, negRe())));
    p = _mm_sub_ps (a, sum);
    q = _mm_sub_ps (b, diff);
    a = _mm_add_ps (a, sum);
    b = _mm_add_ps (b, diff);
}

KVO_FFT_INLINE void regForward4 (__m128& x01, __m128& x23)
{
    const __m128 sums = _mm_add_ps (x01, x23);  // (a + c, b + d)
    const __m128 diffs = _mm_sub_ps (x01, x23); // (u, v)
    const __m128 uu = _mm_movelh_ps (diffs, diffs);
    const __m128 vv = _mm_shuffle_ps (diffs, diffs, _MM_SHUFFLE (2, 3, 2, 3)); // (v.im, v.re, v.im, v.re)
    x23 = _mm_add_ps (uu, _mm_xor_ps (vv, signMask (-0.0f, 0.0f, 0.0f, -0.0f)));
    x01 = pairButterfly2 (sums);
}

KVO_FFT_INLINE void regInverse4 (__m128& x01, __m128& x23)
{
    const __m128 ab = pairButterfly2 (x01);                                   // (a, b)
    const __m128 sum = _mm_add_ps (x23, _mm_movehl_ps (x23, x23));            // A + B low
    const __m128 imRe = _mm_shuffle_ps (x23, x23, _MM_SHUFFLE (0, 0, 2, 1));  // (A.im, B.re)
    const __m128 reIm2 = _mm_shuffle_ps (x23, x23, _MM_SHUFFLE (0, 0, 0, 3)); // (B.im, A.re)
    const __m128 sd = _mm_movelh_ps (sum, _mm_sub_ps (imRe, reIm2));          // (A + B, diff)
    x01 = _mm_add_ps (ab, sd);
    x23 = _mm_sub_ps (ab, sd);
}

KVO_FFT_INLINE void regForward8 (__m128& x01, __m128& x23, __m128& x45, __m128& x67, __m128 r)
{
    __m128 z1, z3;
    pairForwardButterfly (x01, x23, x45, x67, z1, z3);
    x45 = pairButterfly2 (lowHigh (z1, pairMulR (z1, r)));
    x67 = pairButterfly2 (lowHigh (z3, pairMulConjR (z3, r)));
    regForward4 (x01, x23);
}

KVO_FFT_INLINE void regInverse8 (__m128& x01, __m128& x23, __m128& x45, __m128& x67, __m128 r)
{
    regInverse4 (x01, x23);
    const __m128 p = pairButterfly2 (x45);
    const __m128 q = pairButterfly2 (x67);
    pairInverseButterfly (x01, x23, x45, x67, lowHigh (p, pairMulConjR (p, r)), lowHigh (q, pairMulR (q, r)));
}

KVO_FFT_INLINE __m128 loadPair (const Complex* p) { return _mm_loadu_ps (&p->re); }
KVO_FFT_INLINE void storePair (Complex* p, __m128 v) { _mm_storeu_ps (&p->re, v); }

KVO_FFT_INLINE void smallForward4 (Complex* x)
{
    __m128 x01 = loadPair (x), x23 = loadPair (x + 2);
    regForward4 (x01, x23);
    storePair (x, x01);
    storePair (x + 2, x23);
}

KVO_FFT_INLINE void smallInverse4 (Complex* x)
{
    __m128 x01 = loadPair (x), x23 = loadPair (x + 2);
    regInverse4 (x01, x23);
    storePair (x, x01);
    storePair (x + 2, x23);
}

KVO_FFT_INLINE void smallForward8 (Complex* x)
{
    const __m128 r = _mm_set1_ps (SplitRadixFft::twiddles16[1].re);
    __m128 x01 = loadPair (x), x23 = loadPair (x + 2), x45 = loadPair (x + 4), x67 = loadPair (x + 6);
    regForward8 (x01, x23, x45, x67, r);
    storePair (x, x01);
    storePair (x + 2, x23);
    storePair (x + 4, x45);
    storePair (x + 6, x67);
}

KVO_FFT_INLINE void smallInverse8 (Complex* x)
{
    const __m128 r = _mm_set1_ps (SplitRadixFft::twiddles16[1].re);
    __m128 x01 = loadPair (x), x23 = loadPair (x + 2), x45 = loadPair (x + 4), x67 = loadPair (x + 6);
    regInverse8 (x01, x23, x45, x67, r);
    storePair (x, x01);
    storePair (x + 2, x23);
    storePair (x + 4, x45);
    storePair (x + 6, x67);
}

KVO_FFT_INLINE void regForward16 (__m128& x0, __m128& x1, __m128& x2, __m128& x3, __m128& x4, __m128& x5, __m128& x6,
                                  __m128& x7)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const __m128 c = _mm_set1_ps (w.re), s = _mm_set1_ps (w.im);
    const __m128 r = _mm_set1_ps (SplitRadixFft::twiddles16[1].re);
    __m128 z1, z3;
    // j = 0, 1: no multiplication, then w.
    pairForwardButterfly (x0, x2, x4, x6, z1, z3);
    x4 = lowHigh (z1, pairMulW (z1, c, s));
    x6 = lowHigh (z3, pairMulConjW (z3, c, s));
    // j = 2, 3: (r, r), then w with its parts exchanged.
    pairForwardButterfly (x1, x3, x5, x7, z1, z3);
    x5 = lowHigh (pairMulR (z1, r), pairMulW (z1, s, c));
    x7 = lowHigh (pairMulConjR (z3, r), pairMulConjW (z3, s, c));
    regForward8 (x0, x1, x2, x3, r);
    regForward4 (x4, x5);
    regForward4 (x6, x7);
}

KVO_FFT_INLINE void regInverse16 (__m128& x0, __m128& x1, __m128& x2, __m128& x3, __m128& x4, __m128& x5, __m128& x6,
                                  __m128& x7)
{
    const Complex w = SplitRadixFft::twiddles16[0];
    const __m128 c = _mm_set1_ps (w.re), s = _mm_set1_ps (w.im);
    const __m128 r = _mm_set1_ps (SplitRadixFft::twiddles16[1].re);
    regInverse8 (x0, x1, x2, x3, r);
    regInverse4 (x4, x5);
    regInverse4 (x6, x7);
    // j = 0, 1: no multiplication, then w.
    pairInverseButterfly (x0, x2, x4, x6, lowHigh (x4, pairMulConjW (x4, c, s)), lowHigh (x6, pairMulW (x6, c, s)));
    // j = 2, 3: (r, r), then w with its parts exchanged.
    pairInverseButterfly (x1, x3, x5, x7, lowHigh (pairMulConjR (x5, r), pairMulConjW (x5, s, c)),
                          lowHigh (pairMulR (x7, r), pairMulW (x7, s, c)));
}

KVO_FFT_INLINE void smallForward16 (Complex* x)
{
    __m128 x0, x1, x2, x3, x4, x5, x6, x7;
    P4::load2 (x, x0, x1);
    P4::load2 (x + 4, x2, x3);
    P4::load2 (x + 8, x4, x5);
    P4::load2 (x + 12, x6, x7);
    regForward16 (x0, x1, x2, x3, x4, x5, x6, x7);
    P4::store2 (x, x0, x1);
    P4::store2 (x + 4, x2, x3);
    P4::store2 (x + 8, x4, x5);
    P4::store2 (x + 12, x6, x7);
}

KVO_FFT_INLINE void smallInverse16 (Complex* x)
{
    __m128 x0, x1, x2, x3, x4, x5, x6, x7;
    P4::load2 (x, x0, x1);
    P4::load2 (x + 4, x2, x3);
    P4::load2 (x + 8, x4, x5);
    P4::load2 (x + 12, x6, x7);
    regInverse16 (x0, x1, x2, x3, x4, x5, x6, x7);
    P4::store2 (x, x0, x1);
    P4::store2 (x + 4, x2, x3);
    P4::store2 (x + 8, x4, x5);
    P4::store2 (x + 12, x6, x7);
}

// Size 32: the pass of size 32 (steps at j = 0 and 4) hands the first half
// to the size-16 code in registers: its quarters x[0, 4), x[4, 8), x[8, 12)
// and x[12, 16) are the a and b outputs of the two steps.
KVO_FFT_INLINE void smallForward32 (Complex* x)
{
    const float* tw = P4::twiddlesFor (4);
    const __m128 r = _mm_set1_ps (SplitRadixFft::twiddles16[1].re);
    __m128 x0, x1, x2, x3, x4, x5, x6, x7, ca, cb, da, db, c, s;
    P4::load2 (x, x0, x1);
    P4::load2 (x + 8, x4, x5);
    P4::load2 (x + 16, ca, cb);
    P4::load2 (x + 24, da, db);
    P4::twiddlesAt (tw, 0, c, s);
    P4::forwardCore<FirstLane::Plain> (x0, x1, x4, x5, ca, cb, da, db, c, s, r);
    P4::store2 (x + 16, ca, cb);
    P4::store2 (x + 24, da, db);
    P4::load2 (x + 4, x2, x3);
    P4::load2 (x + 12, x6, x7);
    P4::load2 (x + 20, ca, cb);
    P4::load2 (x + 28, da, db);
    P4::twiddlesAt (tw, 4, c, s);
    P4::forwardCore<FirstLane::General> (x2, x3, x6, x7, ca, cb, da, db, c, s, r);
    P4::store2 (x + 20, ca, cb);
    P4::store2 (x + 28, da, db);
    regForward16 (x0, x1, x2, x3, x4, x5, x6, x7);
    P4::store2 (x, x0, x1);
    P4::store2 (x + 4, x2, x3);
    P4::store2 (x + 8, x4, x5);
    P4::store2 (x + 12, x6, x7);
    smallForward8 (x + 16);
    smallForward8 (x + 24);
}

KVO_FFT_INLINE void smallInverse32 (Complex* x)
{
    const float* tw = P4::twiddlesFor (4);
    const __m128 r = _mm_set1_ps (SplitRadixFft::twiddles16[1].re);
    smallInverse8 (x + 16);
    smallInverse8 (x + 24);
    __m128 x0, x1, x2, x3, x4, x5, x6, x7, ca, cb, da, db, c, s;
    P4::load2 (x, x0, x1);
    P4::load2 (x + 4, x2, x3);
    P4::load2 (x + 8, x4, x5);
    P4::load2 (x + 12, x6, x7);
    regInverse16 (x0, x1, x2, x3, x4, x5, x6, x7);
    P4::load2 (x + 16, ca, cb);
    P4::load2 (x + 24, da, db);
    P4::twiddlesAt (tw, 0, c, s);
    P4::inverseCore<FirstLane::Plain> (x0, x1, x4, x5, ca, cb, da, db, c, s, r);
    P4::store2 (x, x0, x1);
    P4::store2 (x + 8, x4, x5);
    P4::store2 (x + 16, ca, cb);
    P4::store2 (x + 24, da, db);
    P4::load2 (x + 20, ca, cb);
    P4::load2 (x + 28, da, db);
    P4::twiddlesAt (tw, 4, c, s);
    P4::inverseCore<FirstLane::General> (x2, x3, x6, x7, ca, cb, da, db, c, s, r);
    P4::store2 (x + 4, x2, x3);
    P4::store2 (x + 12, x6, x7);
    P4::store2 (x + 20, ca, cb);
    P4::store2 (x + 28, da, db);
}

// Sizes up to 32 are inlined into the transform that needs them; larger ones
// are functions of their own.
template <class Fft, int N>
KVO_FFT_INLINE void forwardPart (Complex* x)
{
    if constexpr (N == 4)
        smallForward4 (x);
    else if constexpr (N == 8)
        smallForward8 (x);
    else if constexpr (N == 16)
        smallForward16 (x);
    else if constexpr (N == 32)
        smallForward32 (x);
    else
        Fft::template forward<N> (x);
}

template <class Fft, int N>
KVO_FFT_INLINE void inversePart (Complex* x)
{
    if constexpr (N == 4)
        smallInverse4 (x);
    else if constexpr (N == 8)
        smallInverse8 (x);
    else if constexpr (N == 16)
        smallInverse16 (x);
    else if constexpr (N == 32)
        smallInverse32 (x);
    else
        Fft::template inverse<N> (x);
}

// The recursion, resolved at compile time into one function per size. A
// width takes the sizes of at least 8 steps; smaller sizes go to the next
// narrower width, and 4 lanes handle sizes 4 to 32 in registers.
template <class V>
struct VectorFft
{
    template <int N>
    static void forward (Complex* x)
    {
        if constexpr (N < 8 * V::width)
            VectorFft<typename V::Narrower>::template forward<N> (x);
        else
        {
            // Passes N and N/2 together, then the rest of the size-N/2 transform.
            Passes<V>::template fusedPasses<N, false> (x);
            forwardPart<VectorFft, N / 4> (x);
            forwardPart<VectorFft, N / 8> (x + N / 4);
            forwardPart<VectorFft, N / 8> (x + 3 * N / 8);
            forwardPart<VectorFft, N / 4> (x + N / 2);
            forwardPart<VectorFft, N / 4> (x + 3 * N / 4);
        }
    }

    template <int N>
    static void inverse (Complex* x)
    {
        if constexpr (N < 8 * V::width)
            VectorFft<typename V::Narrower>::template inverse<N> (x);
        else
        {
            // The size-N/2 transform up to its own pass, then passes N/2 and N together.
            inversePart<VectorFft, N / 4> (x);
            inversePart<VectorFft, N / 8> (x + N / 4);
            inversePart<VectorFft, N / 8> (x + 3 * N / 8);
            inversePart<VectorFft, N / 4> (x + N / 2);
            inversePart<VectorFft, N / 4> (x + 3 * N / 4);
            Passes<V>::template fusedPasses<N, true> (x);
        }
    }
};

template <>
struct VectorFft<Lanes4>
{
    template <int N>
    static void forward (Complex* x)
    {
        if constexpr (N == 4)
            smallForward4 (x);
        else if constexpr (N == 8)
            smallForward8 (x);
        else if constexpr (N == 16)
            smallForward16 (x);
        else if constexpr (N == 32)
            smallForward32 (x);
        else
        {
            P4::fusedPasses<N, false> (x);
            forwardPart<VectorFft, N / 4> (x);
            forwardPart<VectorFft, N / 8> (x + N / 4);
            forwardPart<VectorFft, N / 8> (x + 3 * N / 8);
            forwardPart<VectorFft, N / 4> (x + N / 2);
            forwardPart<VectorFft, N / 4> (x + 3 * N / 4);
        }
    }

    template <int N>
    static void inverse (Complex* x)
    {
        if constexpr (N == 4)
            smallInverse4 (x);
        else if constexpr (N == 8)
            smallInverse8 (x);
        else if constexpr (N == 16)
            smallInverse16 (x);
        else if constexpr (N == 32)
            smallInverse32 (x);
        else
        {
            inversePart<VectorFft, N / 4> (x);
            inversePart<VectorFft, N / 8> (x + N / 4);
            inversePart<VectorFft, N / 8> (x + 3 * N / 8);
            inversePart<VectorFft, N / 4> (x + N / 2);
            inversePart<VectorFft, N / 4> (x + 3 * N / 4);
            P4::fusedPasses<N, true> (x);
        }
    }
};

// The kernel table's transform entries of a width, index log2(N): a constant
// initialiser, so that building a table runs no code of its instruction set.
#define KVO_VECTOR_TRANSFORMS(V, direction)                                                                 \
 {                                                                                                          \
  nullptr, nullptr, &VectorFft<V>::direction<4>, &VectorFft<V>::direction<8>, &VectorFft<V>::direction<16>, \
      &VectorFft<V>::direction<32>, &VectorFft<V>::direction<64>, &VectorFft<V>::direction<128>,            \
      &VectorFft<V>::direction<256>, &VectorFft<V>::direction<512>, &VectorFft<V>::direction<1024>,         \
      &VectorFft<V>::direction<2048>, &VectorFft<V>::direction<4096>, &VectorFft<V>::direction<8192>,       \
      &VectorFft<V>::direction<16384>, &VectorFft<V>::direction<32768>                                      \
 }
} // namespace
} // namespace qor::engine
