// The scalar kernel set: the plain loops that every vector set matches bit for
// bit. The transforms are SplitRadixFft's own scalar code.

#include "Kernels.h"

namespace
{
// Fixing size and direction as template arguments gives every table entry the plain Complex*
// signature.
template <int Size, bool Inverse>
void scalarTransform(Complex* x)
{
    splitRadixScalarTransform(x, Size, Inverse);
}

// Index k holds the transform of size 2^k, for example index 5 is size 32; indexes 0 and 1 stay
// null.
#define KVO_SCALAR_TRANSFORMS(inverse)                                                                         \
    {                                                                                                          \
        nullptr, nullptr, &scalarTransform<4, inverse>, &scalarTransform<8, inverse>,                          \
            &scalarTransform<16, inverse>, &scalarTransform<32, inverse>, &scalarTransform<64, inverse>,       \
            &scalarTransform<128, inverse>, &scalarTransform<256, inverse>, &scalarTransform<512, inverse>,    \
            &scalarTransform<1024, inverse>, &scalarTransform<2048, inverse>, &scalarTransform<4096, inverse>, \
            &scalarTransform<8192, inverse>, &scalarTransform<16384, inverse>, &scalarTransform<32768, inverse> \
    }

void multiplySpectraScalar(Complex* destination, const Complex* a, const Complex* b, int count)
{
    // An odd count, or one below 2, returns without writing anything, as the kernel contract
    // requires.
    if (count < 2 || (count & 1) != 0)
        return;
    for (int k = 0; k < count; ++k)
    {
        // Both parts go into locals before either is stored, so destination may be the same array
        // as a or b.
        const float re = (a[k].re * b[k].re) - (a[k].im * b[k].im);
        const float im = (a[k].re * b[k].im) + (a[k].im * b[k].re);
        destination[k].re = re;
        destination[k].im = im;
    }
}

void multiplyAccumulateSpectraScalar(Complex* accumulator, const Complex* a, const Complex* b, int count)
{
    if (count < 2 || (count & 1) != 0)
        return;
    for (int k = 0; k < count; ++k)
    {
        const float re = (a[k].re * b[k].re) - (a[k].im * b[k].im);
        const float im = (a[k].re * b[k].im) + (a[k].im * b[k].re);
        accumulator[k].re = accumulator[k].re + re;
        accumulator[k].im = accumulator[k].im + im;
    }
}

void accumulateTwoProductsScalar(Complex* accumulator, const Complex* a0, const Complex* b0, const Complex* a1,
                                 const Complex* b1, int count, bool first)
{
    // With first set, the accumulator is overwritten, so a caller can start a fresh sum without
    // clearing it.
    if (first)
        multiplySpectraScalar(accumulator, a0, b0, count);
    else
        multiplyAccumulateSpectraScalar(accumulator, a0, b0, count);
    // This is a second pass, but each element still gets the a0·b0 product added before the a1·b1
    // one.
    multiplyAccumulateSpectraScalar(accumulator, a1, b1, count);
}

const Kernels scalarTable = {
    "scalar",
    KVO_SCALAR_TRANSFORMS(false),
    KVO_SCALAR_TRANSFORMS(true),
    &multiplySpectraScalar,
    &multiplyAccumulateSpectraScalar,
    &accumulateTwoProductsScalar,
};
} // namespace

// The table has static storage in this file, so the returned reference stays valid for the whole
// program.
const Kernels& scalarKernels() { return scalarTable; }
