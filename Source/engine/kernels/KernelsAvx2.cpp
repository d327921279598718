// The AVX2 kernel set: the transforms, the spectrum products and the loops of
// the stages, the convolver and the rate converter on 8-lane registers.
// Compiled with only its own -m flags (Source/engine/CMakeLists.txt); the
// scalar build leaves it empty.

#include "Kernels.h"

#if defined(__AVX2__) && ! defined(KVO_SCALAR_ONLY)
 #include "VectorFft.h"
 #include "VectorSpectra.h"
 #include "VectorStage.h"

namespace qor::engine
{
namespace
{
const Kernels avx2Table = {
    "avx2",
    KVO_VECTOR_TRANSFORMS (Lanes8, forward),
    KVO_VECTOR_TRANSFORMS (Lanes8, inverse),
    &multiplySpectraVector<Lanes8>,
    &multiplyAccumulateSpectraVector<Lanes8>,
    &accumulateTwoProductsVector<Lanes8>,
    &spreadFlushedBlockVector<Lanes8>,
    &overlapAddVector<Lanes8>,
    &directPairsVector<Lanes8>,
    &addSamplesVector<Lanes8>,
    &sincBatchVector,
};
} // namespace

const Kernels* avx2Kernels() { return &avx2Table; }
} // namespace qor::engine
#else
namespace qor::engine
{
const Kernels* avx2Kernels() { return nullptr; }
} // namespace qor::engine
#endif
