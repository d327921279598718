#include "ZeroLatencyConvolver.h"

#include "kernels/Kernels.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qor::engine
{
namespace
{
constexpr int bytesPerSample = static_cast<int> (sizeof (float));
constexpr int maxSamplesPerCall = INT32_MAX / bytesPerSample;
constexpr int firstChunk = 64;
constexpr int largestFftSize = 32768;

// sum[k] += source[k], one float addition per sample.
void addSamples (float* sum, const float* source, int count)
{
    activeKernels().addSamples (sum, source, count);
}
} // namespace

ZeroLatencyConvolver::~ZeroLatencyConvolver()
{
    stages.deleteAll();
}

int ZeroLatencyConvolver::buildStages (const ImpulseData& impulse)
{
    needsPriming = true;
    unrenderedSamples = 0;
    stages.deleteAll();

    int remaining = impulse.channels[0].size / bytesPerSample;
    int chunk = firstChunk;
    int fftSize = firstChunk;
    int offset = 0;
    do
    {
        // A stage takes the whole rest rather than leave a remainder shorter
        // than twice (first stage) or three times (later ones) its chunk; the
        // largest FFT size always takes the rest.
        const std::int64_t factor = offset == 0 ? 2 : 3;
        if (factor * chunk >= remaining)
            chunk = remaining;
        if (fftSize >= largestFftSize)
        {
            chunk = remaining;
            fftSize = largestFftSize;
        }

        // A stage that cannot be created or listed is left out; the engine
        // then runs without that segment.
        if (auto* stage = new (std::nothrow) ConvolutionStage())
        {
            stage->loadPartitions (impulse, fftSize, offset, chunk, offset == 0);
            stage->stageOffset = offset;
            stage->staggerSamples = 0;
            if (stages.append (stage) == nullptr)
                delete stage;
        }

        remaining -= chunk;
        offset += chunk;
        chunk = 3 * offset;
        fftSize = 2 * offset;
    } while (remaining > 0);

    const ConvolutionStage* first = stages.at (0);
    return first != nullptr ? first->fftSize / 2 : 0;
}

void ZeroLatencyConvolver::pushInput (const float* const* channels, int numSamples, int newNumChannels)
{
    const bool priming = needsPriming;
    numChannels = std::min (std::max (newNumChannels, 0), 2);
    needsPriming = false;
    unrenderedSamples += std::max (numSamples, 0);

    const int count = stages.count();
    for (int i = 0; i < count; ++i)
    {
        ConvolutionStage* stage = stages.at (i);
        if (priming)
        {
            // Quarter-block stagger for the middle stages only.
            const int stagger = (i > 0 && i < count - 1) ? (stage->fftSize / 2) / 4 : 0;
            stage->staggerSamples = stagger;
            if (stagger > 0)
                stage->pushInput (nullptr, stagger, numChannels);
        }
        stage->pushInput (channels, numSamples, numChannels);
        if (priming)
            stage->padOutput (stage->stageOffset, numChannels);
    }
}

int ZeroLatencyConvolver::renderOutput (int numSamples)
{
    numSamples = std::min (numSamples, maxSamplesPerCall);
    const int count = stages.count();
    int ready = numSamples;
    for (int i = 0; i < count; ++i)
    {
        ConvolutionStage* stage = stages.at (i);
        const int stagger = stage->staggerSamples;
        const std::int64_t asked = static_cast<std::int64_t> (numSamples) + stagger;
        const int available = stage->renderOutput (static_cast<int> (std::min<std::int64_t> (asked, maxSamplesPerCall)));
        ready = std::min (ready, available - stagger);
    }

    // A stage that cannot deliver what was pushed (its memory could not be
    // had) holds the sum back; every stage still moves on by the samples
    // pushed, so that no queue grows while the engine cannot deliver.
    const int owed = static_cast<int> (std::min<std::int64_t> (numSamples, unrenderedSamples));
    const int advance = std::max ({ ready, owed, 0 });
    unrenderedSamples = std::max<std::int64_t> (unrenderedSamples - advance, 0);
    if (advance > 0)
    {
        float* sums[2] = { nullptr, nullptr };
        for (int c = 0; c < numChannels && ready > 0; ++c)
        {
            sums[c] = static_cast<float*> (outputs[c].append (nullptr, ready * bytesPerSample));
            if (sums[c] != nullptr)
                std::memset (sums[c], 0, static_cast<std::size_t> (ready) * sizeof (float));
        }
        for (int i = 0; i < count; ++i)
        {
            ConvolutionStage* stage = stages.at (i);
            if (stage->staggerSamples > 0)
            {
                stage->consumeOutput (stage->staggerSamples); // output of the priming silence, once
                stage->staggerSamples = 0;
            }
            float** stageOutputs = stage->getOutputChannels();
            const int stageChannels = std::min (numChannels, static_cast<int> (stage->numChannels));
            for (int c = 0; c < stageChannels; ++c)
            {
                const float* source = stageOutputs[c];
                float* sum = sums[c];
                if (source == nullptr || sum == nullptr)
                    continue;
                addSamples (sum, source, ready);
            }
            stage->consumeOutput (advance);
        }
    }
    return std::min (numSamples, outputs[0].available() / bytesPerSample);
}

float** ZeroLatencyConvolver::getOutputChannels()
{
    for (int c = 0; c < numChannels; ++c)
        outputPointers[c] = static_cast<float*> (outputs[c].readPointer());
    return outputPointers;
}

void ZeroLatencyConvolver::consumeOutput (int numSamples)
{
    numSamples = std::min (std::max (numSamples, 0), maxSamplesPerCall);
    for (int c = 0; c < numChannels; ++c)
        outputs[c].consume (numSamples * bytesPerSample);
}

void ZeroLatencyConvolver::clearState()
{
    const int count = stages.count();
    for (int i = 0; i < count; ++i)
        stages.at (i)->clearState();
    outputs[0].clear();
    outputs[1].clear();
    needsPriming = true;
    unrenderedSamples = 0;
}

void ZeroLatencyConvolver::reserve (int newNumChannels, int maxBlockSize)
{
    const int count = stages.count();
    for (int i = 0; i < count; ++i)
        stages.at (i)->reserve (newNumChannels, maxBlockSize);
    // At most one call's samples are unread between renderOutput and consumeOutput.
    const std::int64_t bytes = 2 * static_cast<std::int64_t> (std::max (maxBlockSize, 0)) * bytesPerSample;
    for (int c = 0; c < std::min (std::max (newNumChannels, 0), 2); ++c)
        outputs[c].storage.reserve (static_cast<int> (std::min<std::int64_t> (bytes, INT32_MAX)));
}
} // namespace qor::engine
