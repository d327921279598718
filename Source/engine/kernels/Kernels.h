#pragma once

// The engine's inner loops, one table of functions per instruction set:
// scalar (KernelsScalar.cpp), SSE2, AVX2 and AVX-512 (KernelsSse2.cpp,
// KernelsAvx2.cpp, KernelsAvx512.cpp, each compiled with only its own -m
// flags and never FMA). activeKernels() picks the widest set the processor
// and the OS support, once; SSE2 is the baseline of x86-64 and the scalar
// set serves the scalar build (KVO_SCALAR_ONLY) and other processors.
//
// Every set performs the same operations per element in the same order as
// the scalar set, so all of them give the same bits; the tests compare each
// set the machine can run with the scalar one.
//
// Contract of the entries (sizes in elements; no alignment needed unless
// stated; none allocates, locks or keeps state; all are reentrant):
// - forward[k], inverse[k]: SplitRadixFft's transform of size 2^k (k = 2..15)
//   in place; sizes of 8 and more need SplitRadixFft::initialiseTables done.
// - multiplySpectra / multiplyAccumulateSpectra: destination[k] = a[k] b[k],
//   or accumulator[k] += a[k] b[k], re = (a.re b.re) - (a.im b.im), im =
//   (a.re b.im) + (a.im b.re); count even and >= 2, else nothing happens.
// - accumulateTwoProducts: the same as a multiply (first) or a multiply-
//   accumulate followed by a multiply-accumulate, in one pass.
// - spreadFlushedBlock: the L samples at the start of `slot` (and, when given,
//   the L samples of `second`) become L complex values in place: re =
//   flushDenormal(slot[k]), im = flushDenormal(second[k]) or 0; returns
//   whether any flushed value exceeds 1e-12 in magnitude (compared in double).
// - overlapAdd: out[k] = (part of u[k], or 0 without u) + overlap[k], then
//   overlap[k] = the same part of u[L + k] (or 0); part 0 takes real parts, 1
//   imaginary ones; a null out only advances the overlap.
// - directPairs: the direct form's outputs in pairs (n, n + 1) below
//   numSamples, y[n] = sum over k < t of x[n + 1 + k] s[k], products and sums
//   in double, taps in groups of four summed ((a + b) + c) + d and then added,
//   the t mod 4 taps left added one by one; returns the index after the last
//   pair.
// - addSamples: sum[k] += source[k], one float addition each.
// - sincBatch: sincBatchOutputs outputs of the rate converter (numTaps a
//   multiple of four): output j = (1 - g[j]) B + g[j] A, with B and A the
//   double sums, tap by tap in rising order, of the float products of in[j]
//   with rowB[j] and rowA[j].

#include "SplitRadixFft.h"

#include <cstdint>

namespace qor::engine
{
struct Kernels
{
    const char* name;
    void (*forward[16]) (Complex*);
    void (*inverse[16]) (Complex*);
    void (*multiplySpectra) (Complex* destination, const Complex* a, const Complex* b, int count);
    void (*multiplyAccumulateSpectra) (Complex* accumulator, const Complex* a, const Complex* b, int count);
    void (*accumulateTwoProducts) (Complex* accumulator, const Complex* a0, const Complex* b0, const Complex* a1,
                                   const Complex* b1, int count, bool first);
    bool (*spreadFlushedBlock) (float* slot, const float* second, int L);
    void (*overlapAdd) (const float* u, int part, float* overlap, float* out, int L);
    int (*directPairs) (const float* x, const float* s, int t, float* out, int numSamples);
    void (*addSamples) (float* sum, const float* source, int count);
    void (*sincBatch) (float* destination, const float* const* in, const float* const* rowB,
                       const float* const* rowA, const double* g, int numTaps);
};

// Outputs of one sincBatch call.
constexpr int sincBatchOutputs = 8;

// The set this processor runs; chosen on the first call (thread-safe).
const Kernels& activeKernels();

// The scalar set, and every set compiled in that this processor can run,
// narrowest first (the scalar one included); for the tests and benches.
const Kernels& scalarKernels();
int runnableKernels (const Kernels** sets, int capacity);

// The sets of the instruction-set files; null when not compiled in (the
// scalar build, another architecture).
const Kernels* sse2Kernels();
const Kernels* avx2Kernels();
const Kernels* avx512Kernels();

// Twiddles of the vector passes for a register of `width` floats (4, 8, 16),
// derived from SplitRadixFft's tables by SplitRadixFft::initialiseTables. The
// pass of size N (32 to 32768, N / 4 >= width) starts at float
// vectorTwiddleOffset(N): for each block of `width` j of [0, N/4) the
// cosines, then the sines, in the lane order of a deinterleaved register.
const float* vectorTwiddles (int width);
inline int32_t vectorTwiddleOffset (int32_t size) { return size / 2 - 16; }
void fillVectorTwiddles();
} // namespace qor::engine
