// The AVX-512 kernel set: the transforms, the spectrum products and the loops of
// the stages, the convolver and the rate converter on 16-lane registers.
// Compiled with only its own -m flags (Source/engine/CMakeLists.txt); the
// scalar build leaves it empty.

#include "Kernels.h"

#if defined(__AVX512F__) && ! defined(KVO_SCALAR_ONLY)
// GCC 12's own AVX-512 headers start some intrinsics from an undefined
// register and then warn about it.
 #pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
 #pragma GCC diagnostic ignored "-Wuninitialized"
 #include "VectorFft.h"
 #include "VectorSpectra.h"
 #include "VectorStage.h"

namespace qor::engine
{
namespace
{
const Kernels avx512Table = {
    "avx512",
    KVO_VECTOR_TRANSFORMS (Lanes16, forward),
    KVO_VECTOR_TRANSFORMS (Lanes16, inverse),
    &multiplySpectraVector<Lanes16>,
    &multiplyAccumulateSpectraVector<Lanes16>,
    &accumulateTwoProductsVector<Lanes16>,
    &spreadFlushedBlockVector<Lanes16>,
    &overlapAddVector<Lanes16>,
    &directPairsVector<Lanes16>,
    &addSamplesVector<Lanes16>,
    &sincBatchVector,
};
} // namespace

const Kernels* avx512Kernels() { return &avx512Table; }
} // namespace qor::engine
#else
namespace qor::engine
{
const Kernels* avx512Kernels() { return nullptr; }
} // namespace qor::engine
#endif
