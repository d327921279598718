#pragma once

// The per-sample steps that the scalar kernels run whole and the vector
// kernels run on their remainders, so both are one code. Internal linkage:
// each instruction-set file compiles its own copy with its own flags, and the
// linker never swaps one set's copy for another's.

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qor::engine
{
namespace
{
// Replaces zeros, subnormals, normals below 2^-54, infinities and NaN by 0;
// every other value passes unchanged.
inline float flushDenormal (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return ((bits + 0x800000u) & 0x7f800000u) < 0x25000000u ? 0.0f : x;
}

inline bool exceedsSilence (float value) { return std::fabs (static_cast<double> (value)) > 1e-12; }

// Overlap-add of samples k .. L - 1 (see overlapAdd in Kernels.h).
inline void overlapAddFrom (int k, const float* u, int part, float* overlap, float* out, int L)
{
    for (; k < L; ++k)
    {
        const float current = u != nullptr ? u[2 * k + part] : 0.0f;
        const float next = u != nullptr ? u[2 * (L + k) + part] : 0.0f;
        const float sum = current + overlap[k];
        overlap[k] = next;
        if (out != nullptr)
            out[k] = sum;
    }
}

// Spreads samples L - 1 down to end into (re, im) pairs in place, flushed;
// true when one of them is above silence.
inline bool spreadFlushedDownTo (int end, float* slot, const float* second, int L)
{
    bool nonSilent = false;
    for (int k = L - 1; k >= end; --k)
    {
        const float re = flushDenormal (slot[k]);
        const float im = second != nullptr ? flushDenormal (second[k]) : 0.0f;
        slot[2 * k] = re;
        slot[2 * k + 1] = im;
        nonSilent = nonSilent || exceedsSilence (re) || exceedsSilence (im);
    }
    return nonSilent;
}

inline void addSamplesFrom (int k, float* sum, const float* source, int count)
{
    for (; k < count; ++k)
        sum[k] += source[k];
}
} // namespace
} // namespace qor::engine
