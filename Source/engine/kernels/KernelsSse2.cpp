// The SSE2 kernel set: the transforms, the spectrum products and the loops of
// the stages, the convolver and the rate converter on 4-lane registers.
// Compiled with only its own -m flags (Source/engine/CMakeLists.txt); the
// scalar build leaves it empty.

#include "Kernels.h"

#if defined(__SSE2__) && ! defined(KVO_SCALAR_ONLY)
 #include "VectorFft.h"
 #include "VectorSpectra.h"
 #include "VectorStage.h"

namespace qor::engine
{
namespace
{
const Kernels sse2Table = {
    "sse2",
    KVO_VECTOR_TRANSFORMS (Lanes4, forward),
    KVO_VECTOR_TRANSFORMS (Lanes4, inverse),
    &multiplySpectraVector<Lanes4>,
    &multiplyAccumulateSpectraVector<Lanes4>,
    &accumulateTwoProductsVector<Lanes4>,
    &spreadFlushedBlockVector<Lanes4>,
    &overlapAddVector<Lanes4>,
    &directPairsVector<Lanes4>,
    &addSamplesVector<Lanes4>,
    &sincBatchVector,
};
} // namespace

const Kernels* sse2Kernels() { return &sse2Table; }
} // namespace qor::engine
#else
namespace qor::engine
{
const Kernels* sse2Kernels() { return nullptr; }
} // namespace qor::engine
#endif
