#pragma once

// Shared by the convolution tests: seeded noise, loading channels into an
// ImpulseData, and the plain reference they are checked against (direct
// convolution in double precision).

#include "ImpulseData.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

using Channels = std::vector<std::vector<float>>;

constexpr double floatEpsilon = 1.0 / (1 << 24);

// One or two channels of equal length.
inline void fillImpulse (qor::engine::ImpulseData& impulse, const Channels& channels)
{
    const float* pointers[2] = { channels.front().data(), channels.back().data() };
    impulse.copyFrom (pointers, static_cast<int> (channels[0].size()), static_cast<int> (channels.size()));
}

// Uniform in [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> noise (std::size_t length, unsigned seed, float amplitude = 1.0f)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-amplitude, amplitude);
    std::vector<float> samples (length);
    for (float& sample : samples)
        sample = distribution (generator);
    return samples;
}

// Full convolution in double precision over the first `length` outputs,
// visiting only the non-zero input samples.
inline std::vector<double> convolve (const std::vector<float>& x, const std::vector<float>& h, std::size_t length)
{
    std::vector<double> y (length, 0.0);
    for (std::size_t i = 0; i < x.size() && i < length; ++i)
    {
        if (x[i] == 0.0f)
            continue;
        const double xi = x[i];
        const std::size_t end = std::min (h.size(), length - i);
        double* out = y.data() + i;
        for (std::size_t k = 0; k < end; ++k)
            out[k] += xi * h[k];
    }
    return y;
}

inline double norm (const std::vector<float>& v)
{
    double sum = 0.0;
    for (float value : v)
        sum += static_cast<double> (value) * value;
    return std::sqrt (sum);
}
