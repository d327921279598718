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

#include "SplitRadixFft.h"

#include <cstdint>

struct Kernels
{
    const char* name;
    void (*forward[16])(Complex*);
    void (*inverse[16])(Complex*);
    void (*multiplySpectra)(Complex* destination, const Complex* a, const Complex* b, int count);
    void (*multiplyAccumulateSpectra)(Complex* accumulator, const Complex* a, const Complex* b, int count);
    void (*accumulateTwoProducts)(Complex* accumulator, const Complex* a0, const Complex* b0, const Complex* a1,
                                  const Complex* b1, int count, bool first);
};

// The set this processor runs; chosen on the first call (thread-safe).
const Kernels& activeKernels();

// The scalar set, and every set compiled in that this processor can run,
// narrowest first (the scalar one included); for the tests and benches.
const Kernels& scalarKernels();
int runnableKernels(const Kernels** sets, int capacity);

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
const float* vectorTwiddles(int width);
inline int32_t vectorTwiddleOffset(int32_t size) { return size / 2 - 16; }
void fillVectorTwiddles();
