// The scalar kernel set: the plain loops that every vector set matches bit for
// bit. The transforms are SplitRadixFft's own scalar code.

#include "Kernels.h"

#include "ConvolutionStage.h"
#include "ScalarSteps.h"

#include <cmath>

namespace qor::engine
{
namespace
{
// Size and Inverse are fixed at compile time, so each instance fits the plain void(Complex*) slot
// of the forward or inverse table; all the work is splitRadixScalarTransform's.
template <int Size, bool Inverse>
void scalarTransform (Complex* x)
{
    splitRadixScalarTransform (x, Size, Inverse);
}

// Slot k holds the transform of size 2^k: slots 0 and 1 stay null, so sizes 1 and 2 have no entry,
// and slot 15 is size 32768, matching k = 2..15.
#define KVO_SCALAR_TRANSFORMS(inverse)                                                                    \
 {                                                                                                        \
  nullptr, nullptr, &scalarTransform<4, inverse>, &scalarTransform<8, inverse>,                           \
      &scalarTransform<16, inverse>, &scalarTransform<32, inverse>, &scalarTransform<64, inverse>,        \
      &scalarTransform<128, inverse>, &scalarTransform<256, inverse>, &scalarTransform<512, inverse>,     \
      &scalarTransform<1024, inverse>, &scalarTransform<2048, inverse>, &scalarTransform<4096, inverse>,  \
      &scalarTransform<8192, inverse>, &scalarTransform<16384, inverse>, &scalarTransform<32768, inverse> \
 }

void multiplySpectraScalar (Complex* destination, const Complex* a, const Complex* b, int count)
{
    // An odd or too short count leaves destination untouched; count 3, for example, writes nothing
    // rather than two elements.
    if (count < 2 || (count & 1) != 0)
        return;
    for (int k = 0; k < count; ++k)
    {
        // Both products and their difference or sum follow the contract's order, which each vector
        // set must reproduce lane by lane to give the same bits.
        const float re = (a[k].re * b[k].re) - (a[k].im * b[k].im);
        const float im = (a[k].re * b[k].im) + (a[k].im * b[k].re);
        destination[k].re = re;
        destination[k].im = im;
    }
}

void multiplyAccumulateSpectraScalar (Complex* accumulator, const Complex* a, const Complex* b, int count)
{
    if (count < 2 || (count & 1) != 0)
        return;
    for (int k = 0; k < count; ++k)
    {
        const float re = (a[k].re * b[k].re) - (a[k].im * b[k].im);
        const float im = (a[k].re * b[k].im) + (a[k].im * b[k].re);
        // The whole product is formed first and then added, so each component of the accumulator
        // is rounded once per call.
        accumulator[k].re = accumulator[k].re + re;
        accumulator[k].im = accumulator[k].im + im;
    }
}

void accumulateTwoProductsScalar (Complex* accumulator, const Complex* a0, const Complex* b0, const Complex* a1,
                                  const Complex* b1, int count, bool first)
{
    // The flag decides whether the old contents are overwritten or kept; the second product is
    // then always added, giving (old +) a0 b0 + a1 b1 in that order.
    if (first)
        multiplySpectraScalar (accumulator, a0, b0, count);
    else
        multiplyAccumulateSpectraScalar (accumulator, a0, b0, count);
    multiplyAccumulateSpectraScalar (accumulator, a1, b1, count);
}

// Works backwards, so that element k never overwrites a sample not yet read.
bool spreadFlushedBlockScalar (float* slot, const float* second, int L)
{
    return spreadFlushedDownTo (0, slot, second, L);
}

void overlapAddScalar (const float* u, int part, float* overlap, float* out, int L)
{
    overlapAddFrom (0, u, part, overlap, out, L);
}

int directPairsScalar (const float* x, const float* s, int t, float* out, int numSamples)
{
    // Rounds t down to a multiple of four: t = 10 gives 8, so taps 0-7 form two groups and taps 8
    // and 9 are added one by one.
    const int groupEnd = t & ~3;
    int n = 0;
    // Only whole pairs are written: numSamples = 5 computes n = 0 and 2, stops at 4 and returns 4
    // as the first sample not written.
    for (; n + 1 < numSamples; n += 2)
    {
        // Pair n reads x up to index n + t + 1, so x must hold that many floats plus one.
        const float* xa = x + n + 1;
        const float* xb = x + n + 2;
        double sumA = 0.0;
        double sumB = 0.0;
        int k = 0;
        for (; k < groupEnd; k += 4)
        {
            const double s0 = s[k], s1 = s[k + 1], s2 = s[k + 2], s3 = s[k + 3];
            // Each group is summed inside its brackets before joining the running sum; any other
            // grouping changes the bits the vector sets must match.
            sumA += ((static_cast<double> (xa[k]) * s0 + static_cast<double> (xa[k + 1]) * s1) + static_cast<double> (xa[k + 2]) * s2) + static_cast<double> (xa[k + 3]) * s3;
            sumB += ((static_cast<double> (xb[k]) * s0 + static_cast<double> (xb[k + 1]) * s1) + static_cast<double> (xb[k + 2]) * s2) + static_cast<double> (xb[k + 3]) * s3;
        }
        for (; k < t; ++k)
        {
            sumA += static_cast<double> (xa[k]) * static_cast<double> (s[k]);
            sumB += static_cast<double> (xb[k]) * static_cast<double> (s[k]);
        }
        // Each sum is rounded to float only once, here at the end.
        out[n] = static_cast<float> (sumA);
        out[n + 1] = static_cast<float> (sumB);
    }
    return n;
}

void addSamplesScalar (float* sum, const float* source, int count)
{
    addSamplesFrom (0, sum, source, count);
}

void sincBatchScalar (float* destination, const float* const* in, const float* const* rowB, const float* const* rowA,
                      const double* g, int numTaps)
{
    // Each of the eight outputs has its own input and row pointers, so a batch can read from
    // unrelated positions.
    for (int j = 0; j < sincBatchOutputs; ++j)
    {
        double sumB = 0.0;
        double sumA = 0.0;
        for (int t = 0; t < numTaps; ++t)
        {
            // The product is rounded to float before widening, unlike directPairs, which
            // multiplies in double.
            sumB += static_cast<double> (in[j][t] * rowB[j][t]);
            sumA += static_cast<double> (in[j][t] * rowA[j][t]);
        }
        // g[j] blends the two sums: g = 0.25 gives 0.75 B + 0.25 A.
        destination[j] = static_cast<float> ((1.0 - g[j]) * sumB + g[j] * sumA);
    }
}

// Aggregate initialisation, so the entries must follow the field order of Kernels exactly.
const Kernels scalarTable = {
    "scalar",
    KVO_SCALAR_TRANSFORMS (false),
    KVO_SCALAR_TRANSFORMS (true),
    &multiplySpectraScalar,
    &multiplyAccumulateSpectraScalar,
    &accumulateTwoProductsScalar,
    &spreadFlushedBlockScalar,
    &overlapAddScalar,
    &directPairsScalar,
    &addSamplesScalar,
    &sincBatchScalar,
};
} // namespace

// A reference to this file's static table; choose() starts from it before looking at the wider
// sets.
const Kernels& scalarKernels() { return scalarTable; }
} // namespace qor::engine
