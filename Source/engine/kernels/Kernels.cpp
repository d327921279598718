#include "Kernels.h"

namespace qor::engine
{
namespace
{
// Sizes 32 to 32768 at N / 2 floats each: offsets 0 to 32752.
constexpr int32_t vectorTwiddleFloats = 32752;
alignas (64) float twiddles4[vectorTwiddleFloats];
alignas (64) float twiddles8[vectorTwiddleFloats];
alignas (64) float twiddles16[vectorTwiddleFloats];

// The lane that holds complex value i (0 <= i < width) of a step once two
// registers of (re, im) pairs are deinterleaved inside their 128-bit blocks:
// block b takes values 2b, 2b + 1 of the first register, then 2b, 2b + 1 of
// the second (width / 2 further on).
int laneOf (int i, int width)
{
    const int half = width / 2;
    const int inRegister = i < half ? i : i - half;
    return 4 * (inRegister / 2) + (i < half ? 0 : 2) + inRegister % 2;
}

void fillFor (float* out, int width)
{
    const Complex* tables[] = { SplitRadixFft::twiddles32, SplitRadixFft::twiddles64, SplitRadixFft::twiddles128,
                                SplitRadixFft::twiddles256, SplitRadixFft::twiddles512, SplitRadixFft::twiddles1024,
                                SplitRadixFft::twiddles2048, SplitRadixFft::twiddles4096, SplitRadixFft::twiddles8192,
                                SplitRadixFft::twiddles16384, SplitRadixFft::twiddles32768 };
    const float r = SplitRadixFft::twiddles16[1].re;
    int32_t n = 32;
    for (const Complex* t : tables)
    {
        const int32_t q = n / 4;
        const int32_t eighth = n / 8;
        float* pass = out + vectorTwiddleOffset (n);
        for (int32_t j = 0; q >= width && j < q; ++j)
        {
            // j = 0 and the (r, r) step are special lanes the passes never
            // read from here.
            float c = 1.0f, s = 0.0f;
            if (j == 0)
                ;
            else if (n <= 512 || j < eighth)
                c = t[j - 1].re, s = t[j - 1].im;
            else if (j == eighth)
                c = r, s = r;
            else
                c = t[q - j - 1].im, s = t[q - j - 1].re;
            float* block = pass + (j / width) * 2 * width;
            block[laneOf (j % width, width)] = c;
            block[width + laneOf (j % width, width)] = s;
        }
        n *= 2;
    }
}

// The sets in order of width, each with the test that this processor (and its
// OS) runs it. A set's table is constant data: naming it runs none of its code.
struct Candidate
{
    const Kernels* (*set)();
    bool (*runs)();
};

bool always() { return true; }
#if defined(__x86_64__) || defined(__i386__)
bool hasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
}
bool hasAvx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx512f");
}
#else
bool hasAvx2()
{
    return false;
}
bool hasAvx512() { return false; }
#endif

const Kernels* scalarSet()
{
    return &scalarKernels();
}

const Candidate candidates[] = { { scalarSet, always },
                                 { sse2Kernels, always },
                                 { avx2Kernels, hasAvx2 },
                                 { avx512Kernels, hasAvx512 } };

const Kernels& choose()
{
    const Kernels* widest = &scalarKernels();
    for (const Candidate& candidate : candidates)
        if (candidate.runs() && candidate.set() != nullptr)
            widest = candidate.set();
    return *widest;
}
} // namespace

const Kernels& activeKernels()
{
    static const Kernels& chosen = choose();
    return chosen;
}

int runnableKernels (const Kernels** sets, int capacity)
{
    int count = 0;
    for (const Candidate& candidate : candidates)
        if (count < capacity && candidate.runs() && candidate.set() != nullptr)
            sets[count++] = candidate.set();
    return count;
}

const float* vectorTwiddles (int width)
{
    return width == 16 ? twiddles16 : (width == 8 ? twiddles8 : twiddles4);
}

void fillVectorTwiddles()
{
    fillFor (twiddles4, 4);
    fillFor (twiddles8, 8);
    fillFor (twiddles16, 16);
}
} // namespace qor::engine
