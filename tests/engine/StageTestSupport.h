#pragma once

// What the stage tests share: a runner that feeds a stage block by block, and
// the direct form's reference arithmetic.

#include "ConvolutionReference.h"
#include "ConvolutionStage.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace qor::test
{
using namespace qor::engine;

// Feeds a stage block by block (each call pushes `blockSize` samples per
// channel and renders them) and collects everything it outputs.
class StageRunner
{
public:
    explicit StageRunner (ConvolutionStage& stageToRun, int channels)
        : stage (stageToRun)
        , numChannels (channels)
    {
        collected.resize (static_cast<std::size_t> (channels));
    }

    void run (const Channels& input, std::size_t begin, std::size_t count)
    {
        const float* pointers[2] = { nullptr, nullptr };
        for (int c = 0; c < numChannels; ++c)
            pointers[c] = input[static_cast<std::size_t> (c)].data() + begin;
        stage.pushInput (pointers, static_cast<int> (count), numChannels);
        const int ready = stage.renderOutput (static_cast<int> (count));
        float** out = stage.getOutputChannels();
        for (int c = 0; c < numChannels; ++c)
            if (ready > 0)
                collected[static_cast<std::size_t> (c)].insert (collected[static_cast<std::size_t> (c)].end(), out[c],
                                                                out[c] + ready);
        stage.consumeOutput (ready);
    }

    void runAll (const Channels& input, int blockSize)
    {
        for (std::size_t begin = 0; begin < input[0].size(); begin += static_cast<std::size_t> (blockSize))
            run (input, begin, std::min<std::size_t> (static_cast<std::size_t> (blockSize), input[0].size() - begin));
    }

    ConvolutionStage& stage;
    int numChannels;
    Channels collected;
};

// The spectra of a stage's buffer, from its first 16-byte-aligned address.
inline const Complex* alignedSpectra (const GrowableBuffer& buffer)
{
    const auto address = reinterpret_cast<std::uintptr_t> (buffer.data);
    return reinterpret_cast<const Complex*> ((address + 15u) & ~static_cast<std::uintptr_t> (15u));
}

// The direct form's arithmetic: pairs of outputs in double, an odd last
// output with single-precision products and four-term group sums.
inline std::vector<float> directFormOf (const std::vector<float>& taps, const std::vector<float>& input,
                                        const std::vector<int>& callSizes)
{
    const int t = static_cast<int> (taps.size());
    std::vector<float> s (taps.rbegin(), taps.rend());
    std::vector<float> history (static_cast<std::size_t> (t), 0.0f);
    std::vector<float> out;
    std::size_t position = 0;
    for (int n : callSizes)
    {
        std::vector<float> window (history);
        window.insert (window.end(), input.begin() + static_cast<long> (position),
                       input.begin() + static_cast<long> (position) + n);
        for (int i = 0; i < n; ++i)
        {
            const float* x = window.data() + i + 1;
            const bool single = (n % 2 == 1) && i == n - 1;
            double sum = 0.0;
            int k = 0;
            for (; k + 4 <= t; k += 4)
            {
                if (single)
                    sum += static_cast<double> (((x[k] * s[k] + x[k + 1] * s[k + 1]) + x[k + 2] * s[k + 2]) + x[k + 3] * s[k + 3]);
                else
                    sum += ((static_cast<double> (x[k]) * s[k] + static_cast<double> (x[k + 1]) * s[k + 1]) + static_cast<double> (x[k + 2]) * s[k + 2]) + static_cast<double> (x[k + 3]) * s[k + 3];
            }
            for (; k < t; ++k)
                sum += single ? static_cast<double> (x[k] * s[k]) : static_cast<double> (x[k]) * s[k];
            out.push_back (static_cast<float> (sum));
        }
        history.assign (window.end() - t, window.end());
        position += static_cast<std::size_t> (n);
    }
    return out;
}
} // namespace qor::test
