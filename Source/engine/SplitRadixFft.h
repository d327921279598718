#pragma once

// Split-radix FFT (conjugate-pair form), in place, single precision.
//
// Contract:
// - Sizes: powers of two from 2 to 32768. `transform` ignores any other size.
// - Data: an array of N `Complex` (2N consecutive floats); float alignment is
//   enough.
// - Order: the forward transform leaves its output in the scrambled order of
//   the split-radix recursion; the inverse takes exactly that order and returns
//   natural order. Element-wise products of two forward outputs are therefore
//   meaningful, individual bins are not.
// - Signs and scaling: forward X[m] = sum x[n] e^(+2 pi i n m / N), inverse
//   uses e^(-...). Neither direction scales: inverse(forward(x)) == N * x.
// - Tables: `initialiseTables` must have completed before any transform of
//   size 8 or more. It is thread-safe and cheap after the first call.
// - Threads: the transforms are reentrant (they write only the caller's array
//   and read only the tables). No allocation, no locks, no trigonometry.
// - Paths: this file states the algorithm in scalar code; the transforms run
//   the kernel set of the processor (Kernels.h: SSE2, AVX2 or AVX-512), whose
//   results are the scalar code's bits.

#include <atomic>
#include <cstdint>

namespace qor::engine
{
// One complex value; arrays of it are interleaved (re, im) float pairs.
struct Complex
{
    float re;
    float im;
};

class SplitRadixFft
{
public:
    SplitRadixFft() = delete;

    // Fills the twiddle tables on the first call; later calls return at once.
    // Safe to call from several threads at the same time.
    static void initialiseTables();

    // Forward (inverse == false) or inverse transform of `size` elements in
    // place. Sizes other than 2, 4, ..., 32768 leave the data untouched.
    static void transform (Complex* data, int32_t size, bool inverse);

    // (x0, x1) -> (x0 + x1, x0 - x1): the size-2 transform in both directions.
    static void butterfly2 (Complex* x);

    static void forward4 (Complex* x);
    static void forward8 (Complex* x);
    static void forward16 (Complex* x);
    static void forward32 (Complex* x);
    static void forward64 (Complex* x);
    static void forward128 (Complex* x);
    static void forward256 (Complex* x);
    static void forward512 (Complex* x);
    static void forward1024 (Complex* x);
    static void forward2048 (Complex* x);
    static void forward4096 (Complex* x);
    static void forward8192 (Complex* x);
    static void forward16384 (Complex* x);
    static void forward32768 (Complex* x);

    static void inverse4 (Complex* x);
    static void inverse8 (Complex* x);
    static void inverse16 (Complex* x);
    static void inverse32 (Complex* x);
    static void inverse64 (Complex* x);
    static void inverse128 (Complex* x);
    static void inverse256 (Complex* x);
    static void inverse512 (Complex* x);
    static void inverse1024 (Complex* x);
    static void inverse2048 (Complex* x);
    static void inverse4096 (Complex* x);
    static void inverse8192 (Complex* x);
    static void inverse16384 (Complex* x);
    static void inverse32768 (Complex* x);

    // Twiddle tables: entry k of twiddlesN is (cos t, sin t), t = (k + 1) 2 pi / N.
    // Up to 512 they cover angles below pi/2 (N/4 - 1 entries), from 1024
    // only angles below pi/4 (N/8 - 1 entries; the passes mirror the rest).
    // Written only by initialiseTables, read-only afterwards.
    static Complex twiddles16[3];
    static Complex twiddles32[7];
    static Complex twiddles64[15];
    static Complex twiddles128[31];
    static Complex twiddles256[63];
    static Complex twiddles512[127];
    static Complex twiddles1024[127];
    static Complex twiddles2048[255];
    static Complex twiddles4096[511];
    static Complex twiddles8192[1023];
    static Complex twiddles16384[2047];
    static Complex twiddles32768[4095];

    // True once every entry of every table is written (release/acquire).
    static std::atomic<bool> tablesInitialised;

private:
    // Combining passes over a block of N = 8 * eighth elements. The small
    // passes (N = 32..512) read the table for every j; the large ones
    // (N = 1024..32768) mirror their eighth-circle table about pi/4.
    static void forwardPass (Complex* x, const Complex* twiddles, int32_t eighth);
    static void inversePass (Complex* x, const Complex* twiddles, int32_t eighth);
    static void forwardPassLarge (Complex* x, const Complex* twiddles, int32_t eighth);
    static void inversePassLarge (Complex* x, const Complex* twiddles, int32_t eighth);

    struct Recursion;
    friend void splitRadixScalarTransform (Complex*, int32_t, bool);
};

// The same transforms computed with the plain scalar code, whatever kernel set
// the processor runs (Kernels.h). Every set must match it bit for bit; tests
// compare them.
void splitRadixScalarTransform (Complex* data, int32_t size, bool inverse);
} // namespace qor::engine
