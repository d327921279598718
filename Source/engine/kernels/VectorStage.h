#pragma once

// The stage's, the convolver's and the rate converter's loops on float
// vectors, for the kernel files of the instruction sets (after
// VectorLanes.h); internal linkage. Each lane performs the scalar set's
// operations (KernelsScalar.cpp) in the same order, so the bits agree. A
// width takes whole registers and hands the rest to the next narrower one;
// the scalar remainder is the scalar code.

#include "Kernels.h"
#include "ScalarSteps.h"
#include "VectorLanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qor::engine
{
namespace
{
template <class V>
struct StageLoops
{
    using R = typename V::R;
    using D = typename V::D;
    static constexpr int W = V::width;

    // The groups of W samples below k, from the top down to `end`, spread
    // into (re, im) pairs in place; the largest flushed magnitude seen is
    // kept in `loudest`.
    static KVO_LANES_INLINE void spreadDown (float* slot, const float* second, int k, int end, R& loudest)
    {
        for (; k - W >= end; k -= W)
        {
            const R re = V::flushTiny (V::load (slot + k - W));
            const R im = second != nullptr ? V::flushTiny (V::load (second + k - W)) : V::zero();
            loudest = V::max (loudest, V::max (V::magnitude (re), V::magnitude (im)));
            R lo, hi;
            V::interleave (re, im, lo, hi);
            V::store (slot + 2 * (k - W), lo);
            V::store (slot + 2 * (k - W) + W, hi);
        }
    }

    static KVO_LANES_INLINE void overlapAddUp (const float* u, int part, float* overlap, float* out, int L, int& k)
    {
        for (; k + W <= L; k += W)
        {
            R current = V::zero();
            R next = V::zero();
            if (u != nullptr)
            {
                const R c0 = V::load (u + 2 * k), c1 = V::load (u + 2 * k + W);
                const R n0 = V::load (u + 2 * (L + k)), n1 = V::load (u + 2 * (L + k) + W);
                current = part == 0 ? V::realParts (c0, c1) : V::imagParts (c0, c1);
                next = part == 0 ? V::realParts (n0, n1) : V::imagParts (n0, n1);
            }
            const R sum = V::add (current, V::load (overlap + k));
            V::store (overlap + k, next);
            if (out != nullptr)
                V::store (out + k, sum);
        }
        if constexpr (W > 4)
            StageLoops<typename V::Narrower>::overlapAddUp (u, part, overlap, out, L, k);
    }

    // Direct-form outputs n, n + 1, ... in lanes, as many whole lane groups as
    // fit below `pairsEnd` (an even count); each lane is one output's chain.
    static KVO_LANES_INLINE int directOutputs (const float* x, const float* s, int t, float* out, int n, int pairsEnd)
    {
        constexpr int lanes = V::doubles;
        const int groupEnd = t & ~3;
        for (; n + lanes <= pairsEnd; n += lanes)
        {
            const float* xa = x + n + 1; // lane i reads xa[k + i]
            D sum = V::zeroDoubles();
            int k = 0;
            for (; k < groupEnd; k += 4)
            {
                D group = V::mul (V::widen (xa + k), V::set1 (static_cast<double> (s[k])));
                group = V::add (group, V::mul (V::widen (xa + k + 1), V::set1 (static_cast<double> (s[k + 1]))));
                group = V::add (group, V::mul (V::widen (xa + k + 2), V::set1 (static_cast<double> (s[k + 2]))));
                group = V::add (group, V::mul (V::widen (xa + k + 3), V::set1 (static_cast<double> (s[k + 3]))));
                sum = V::add (sum, group);
            }
            for (; k < t; ++k)
                sum = V::add (sum, V::mul (V::widen (xa + k), V::set1 (static_cast<double> (s[k]))));
            V::storeNarrowed (out + n, sum);
        }
        if constexpr (W > 4)
            return StageLoops<typename V::Narrower>::directOutputs (x, s, t, out, n, pairsEnd);
        return n;
    }

    static KVO_LANES_INLINE void addUp (float* sum, const float* source, int count, int& k)
    {
        for (; k + W <= count; k += W)
            V::store (sum + k, V::add (V::load (sum + k), V::load (source + k)));
        if constexpr (W > 4)
            StageLoops<typename V::Narrower>::addUp (sum, source, count, k);
    }
};

template <class V>
bool spreadFlushedBlockVector (float* slot, const float* second, int L)
{
    const int vectorEnd = L & ~3;
    // The samples past the last group of four first, moved to their places.
    bool nonSilent = spreadFlushedDownTo (vectorEnd, slot, second, L);
    // Then whole registers downwards: the widest from the top, narrower ones
    // for the groups of four below what the widest takes.
    const int wideEnd = vectorEnd & ~(V::width - 1);
    if constexpr (V::width > 4)
    {
        __m128 narrowLoudest = _mm_setzero_ps();
        StageLoops<Lanes4>::spreadDown (slot, second, vectorEnd, wideEnd, narrowLoudest);
        float lanes[4];
        _mm_storeu_ps (lanes, narrowLoudest);
        for (float value : lanes)
            nonSilent = nonSilent || exceedsSilence (value);
    }
    typename V::R loudest = V::zero();
    StageLoops<V>::spreadDown (slot, second, wideEnd, 0, loudest);
    float lanes[V::width];
    V::store (lanes, loudest);
    for (float value : lanes)
        nonSilent = nonSilent || exceedsSilence (value);
    return nonSilent;
}

template <class V>
void overlapAddVector (const float* u, int part, float* overlap, float* out, int L)
{
    int k = 0;
    StageLoops<V>::overlapAddUp (u, part, overlap, out, L, k);
    overlapAddFrom (k, u, part, overlap, out, L);
}

template <class V>
int directPairsVector (const float* x, const float* s, int t, float* out, int numSamples)
{
    return StageLoops<V>::directOutputs (x, s, t, out, 0, numSamples & ~1);
}

template <class V>
void addSamplesVector (float* sum, const float* source, int count)
{
    int k = 0;
    StageLoops<V>::addUp (sum, source, count, k);
    addSamplesFrom (k, sum, source, count);
}

// Adds the four single-precision products in `first` (lane j: tap t + j of
// one output) and `second` (the same taps of another output) to the two lanes
// of `sum`, tap by tap, each widened to double: lane 0 carries the first
// output's running sum, lane 1 the second's.
KVO_LANES_INLINE __m128d addProducts (__m128d sum, __m128 first, __m128 second)
{
    const __m128 low = _mm_unpacklo_ps (first, second);  // taps t, t + 1
    const __m128 high = _mm_unpackhi_ps (first, second); // taps t + 2, t + 3
    sum = _mm_add_pd (sum, _mm_cvtps_pd (low));
    sum = _mm_add_pd (sum, _mm_cvtps_pd (_mm_movehl_ps (low, low)));
    sum = _mm_add_pd (sum, _mm_cvtps_pd (high));
    return _mm_add_pd (sum, _mm_cvtps_pd (_mm_movehl_ps (high, high)));
}

// The rate converter's batch of sinc outputs (numTaps a multiple of four):
// lane pairs of outputs (0, 1), (2, 3), ..., separate chains for the rows.
void sincBatchVector (float* destination, const float* const* in, const float* const* rowB, const float* const* rowA,
                      const double* g, int numTaps)
{
    constexpr int pairs = sincBatchOutputs / 2;
    __m128d sumB[pairs];
    __m128d sumA[pairs];
    for (int j = 0; j < pairs; ++j)
    {
        sumB[j] = _mm_setzero_pd();
        sumA[j] = _mm_setzero_pd();
    }
    for (int t = 0; t < numTaps; t += 4)
        for (int j = 0; j < pairs; ++j)
        {
            const __m128 x0 = _mm_loadu_ps (in[2 * j] + t);
            const __m128 x1 = _mm_loadu_ps (in[2 * j + 1] + t);
            sumB[j] = addProducts (sumB[j], _mm_mul_ps (x0, _mm_loadu_ps (rowB[2 * j] + t)),
                                   _mm_mul_ps (x1, _mm_loadu_ps (rowB[2 * j + 1] + t)));
            sumA[j] = addProducts (sumA[j], _mm_mul_ps (x0, _mm_loadu_ps (rowA[2 * j] + t)),
                                   _mm_mul_ps (x1, _mm_loadu_ps (rowA[2 * j + 1] + t)));
        }
    double b[sincBatchOutputs];
    double a[sincBatchOutputs];
    for (int j = 0; j < pairs; ++j)
    {
        _mm_storeu_pd (b + 2 * j, sumB[j]);
        _mm_storeu_pd (a + 2 * j, sumA[j]);
    }
    for (int j = 0; j < sincBatchOutputs; ++j)
        destination[j] = static_cast<float> ((1.0 - g[j]) * b[j] + g[j] * a[j]);
}
} // namespace
} // namespace qor::engine
