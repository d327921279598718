#pragma once

// Spectrum products on float vectors, for the kernel files of the
// instruction sets (after VectorLanes.h); internal linkage. Each product is
// formed as the scalar loop forms it: re = (a.re b.re) - (a.im b.im), the
// subtraction as the addition of the negated product (which rounds the
// same), im = (a.re b.im) + (a.im b.re); then the accumulator's value added.
// A width takes whole registers and hands the rest to the next narrower one.

#include "Kernels.h"
#include "VectorLanes.h"

namespace qor::engine
{
namespace
{
template <class V>
KVO_LANES_INLINE typename V::R complexProducts (typename V::R a, typename V::R b)
{
    const typename V::R straight = V::mul (V::duplicateEvens (a), b);              // a.re b.re, a.re b.im
    const typename V::R crossed = V::mul (V::duplicateOdds (a), V::swapPairs (b)); // a.im b.im, a.im b.re
    return V::add (straight, V::negateEvens (crossed));
}

template <class V>
struct SpectrumLoops
{
    using R = typename V::R;
    static constexpr int W = V::width;

    // Floats [k, floats) of the products, stored or added onto the destination.
    template <bool Accumulate>
    static KVO_LANES_INLINE void products (float* d, const float* x, const float* y, int k, int floats)
    {
        for (; k + W <= floats; k += W)
        {
            R p = complexProducts<V> (V::load (x + k), V::load (y + k));
            if constexpr (Accumulate)
                p = V::add (V::load (d + k), p);
            V::store (d + k, p);
        }
        if constexpr (W > 4)
            SpectrumLoops<typename V::Narrower>::template products<Accumulate> (d, x, y, k, floats);
    }

    // d = x0 y0 + x1 y1 (first), else (d + x0 y0) + x1 y1.
    template <bool First>
    static KVO_LANES_INLINE void twoProducts (float* d, const float* x0, const float* y0, const float* x1,
                                              const float* y1, int k, int floats)
    {
        for (; k + W <= floats; k += W)
        {
            R sum = complexProducts<V> (V::load (x0 + k), V::load (y0 + k));
            if constexpr (! First)
                sum = V::add (V::load (d + k), sum);
            V::store (d + k, V::add (sum, complexProducts<V> (V::load (x1 + k), V::load (y1 + k))));
        }
        if constexpr (W > 4)
            SpectrumLoops<typename V::Narrower>::template twoProducts<First> (d, x0, y0, x1, y1, k, floats);
    }
};

template <class V>
void multiplySpectraVector (Complex* destination, const Complex* a, const Complex* b, int count)
{
    if (count < 2 || (count & 1) != 0)
        return;
    SpectrumLoops<V>::template products<false> (&destination->re, &a->re, &b->re, 0, 2 * count);
}

template <class V>
void multiplyAccumulateSpectraVector (Complex* accumulator, const Complex* a, const Complex* b, int count)
{
    if (count < 2 || (count & 1) != 0)
        return;
    SpectrumLoops<V>::template products<true> (&accumulator->re, &a->re, &b->re, 0, 2 * count);
}

template <class V>
void accumulateTwoProductsVector (Complex* accumulator, const Complex* a0, const Complex* b0, const Complex* a1,
                                  const Complex* b1, int count, bool first)
{
    if (count < 2 || (count & 1) != 0)
        return;
    if (first)
        SpectrumLoops<V>::template twoProducts<true> (&accumulator->re, &a0->re, &b0->re, &a1->re, &b1->re, 0,
                                                      2 * count);
    else
        SpectrumLoops<V>::template twoProducts<false> (&accumulator->re, &a0->re, &b0->re, &a1->re, &b1->re, 0,
                                                       2 * count);
}
} // namespace
} // namespace qor::engine
