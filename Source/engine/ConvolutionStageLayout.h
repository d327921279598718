#pragma once

// The storage layout that the stage's set-up (ConvolutionStageSetUp.cpp) and
// its per-block path (ConvolutionStage.cpp) share. Internal to those two files.

#include "ConvolutionStage.h"

#include <algorithm>
#include <cstddef>

namespace qor::engine
{
namespace
{
constexpr int bytesPerSample = static_cast<int> (sizeof (float));
// Aligned content plus up to 15 floats of slack before the aligned start.
constexpr int alignmentSlackFloats = 15;
constexpr int largestFftSize = 32768;
// Largest sample count whose byte size still fits the queues' 32-bit sizes.
constexpr int maxSamplesPerCall = INT32_MAX / bytesPerSample;
constexpr double silenceThreshold = 1e-12;
constexpr double silentTapThreshold = 1e-15;

enum : unsigned char
{
    flagSilent = 0,
    flagShared = 1, // ring: computed once for two identical inputs; partition: only the paired channel
    flagOwn = 2     // ring: this channel alone (or a packed pair); partition: this channel
};

inline float* alignedFloats (const GrowableBuffer& buffer)
{
    if (buffer.size == 0)
        return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t> (buffer.data);
    return reinterpret_cast<float*> ((address + 15u) & ~static_cast<std::uintptr_t> (15u));
}

// Bytes of a spectrum buffer for `count` spectra of fftSize values, or -1 when
// that does not fit a 32-bit size.
inline int spectrumBufferBytes (int count, int fftSize)
{
    const std::int64_t content = static_cast<std::int64_t> (count) * fftSize;
    if (content <= 0)
        return 0;
    const std::int64_t bytes = (content * 2 + alignmentSlackFloats) * bytesPerSample;
    return bytes > INT32_MAX ? -1 : static_cast<int> (bytes);
}

inline int clampChannelCount (int numChannels)
{
    return std::min (std::max (numChannels, 0), 2);
}

inline void appendSamples (SampleQueue& queue, const float* source, int numSamples)
{
    void* destination = queue.append (source, numSamples * bytesPerSample);
    if (destination != nullptr && source == nullptr)
        std::memset (destination, 0, static_cast<std::size_t> (numSamples) * sizeof (float));
}

inline void appendZeroBytes (SampleQueue& queue, int numBytes)
{
    if (void* destination = queue.append (nullptr, numBytes))
        std::memset (destination, 0, static_cast<std::size_t> (numBytes));
}
} // namespace
} // namespace qor::engine
