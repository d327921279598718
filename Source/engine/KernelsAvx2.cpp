// The AVX2 kernel set: the vector paths of the transforms and the spectrum
// products on 8-lane registers. Compiled with only its own -m flags (see
// Source/engine/CMakeLists.txt); the scalar build leaves it empty.

#include "Kernels.h"

#if defined(__AVX2__) && !defined(KVO_SCALAR_ONLY)
#include "VectorFft.h"
#include "VectorSpectra.h"

namespace
{
const Kernels avx2Table = {
    "avx2",
    KVO_VECTOR_TRANSFORMS(Lanes8, forward),
    KVO_VECTOR_TRANSFORMS(Lanes8, inverse),
    &multiplySpectraVector<Lanes8>,
    &multiplyAccumulateSpectraVector<Lanes8>,
    &accumulateTwoProductsVector<Lanes8>,
};
} // namespace

const Kernels* avx2Kernels() { return &avx2Table; }
#else
const Kernels* avx2Kernels() { return nullptr; }
#endif
