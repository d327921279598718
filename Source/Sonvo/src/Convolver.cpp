#include "Convolver.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace sonvo
{
namespace
{
// The rate truncated toward zero; anything below 1 Hz (NaN included) maps to
// 0 and anything beyond an int to INT_MAX, so that the conversion's
// preconditions, not an undefined cast, decide what happens.
int truncatedRate (double rate)
{
    if (! (rate >= 1.0))
        return 0;
    if (rate >= static_cast<double> (INT_MAX))
        return INT_MAX;
    return static_cast<int> (rate);
}

void copyFromBuffer (qor::engine::ImpulseData& impulse, const Buffer& buffer)
{
    impulse.copyFrom (buffer.samples.getArrayOfReadPointers(), buffer.samples.getNumSamples(),
                      buffer.samples.getNumChannels());
}
} // namespace

Convolver::Convolver (Buffer& sourceBuffer)
    : currentSampleRate (static_cast<double> (sourceBuffer.sampleRate))
    , source (&sourceBuffer)
{
    copyFromBuffer (impulse, *source);
    engine.buildStages (impulse);
}

void Convolver::convertImpulse (const Buffer& from, double rate)
{
    // Converted aside and swapped in: an assignment that runs out of memory
    // would leave `resampled` pointing at freed samples.
    Buffer converted = Buffer::resampledCopy (from, truncatedRate (rate));
    converted.scale (static_cast<float> (static_cast<double> (from.sampleRate) / rate));
    std::swap (resampled.samples, converted.samples);
    resampled.sampleRate = converted.sampleRate;
    copyFromBuffer (impulse, resampled);
}

void Convolver::setProcessingShape (int numChannels, int maxBlockSize)
{
    shapeChannels = std::min (std::max (numChannels, 0), 2);
    shapeBlockSize = std::max (maxBlockSize, 0);
}

void Convolver::reserveEngine()
{
    if (shapeChannels > 0 && shapeBlockSize > 0)
        engine.reserve (shapeChannels, shapeBlockSize);
}

void Convolver::prepare (double hostSampleRate)
{
    engine.clearState();
    if (hostSampleRate != currentSampleRate)
    {
        try
        {
            convertImpulse (*source, hostSampleRate);
        }
        catch (...)
        {
            reserveEngine(); // the stages held stay, cleared
            throw;
        }
        engine.buildStages (impulse);
        currentSampleRate = hostSampleRate;
    }
    reserveEngine();
}

void Convolver::process (float** channelData, int numChannels, int numSamples)
{
    numChannels = std::min (std::max (numChannels, 0), 2);
    if (numSamples < 1 || numChannels < 1 || channelData == nullptr)
        return;

    engine.pushInput (channelData, numSamples, numChannels);
    engine.renderOutput (numSamples);
    float** wet = engine.getOutputChannels();

    bool complete = true;
    for (int c = 0; c < numChannels; ++c)
        complete = complete && wet[c] != nullptr && engine.outputs[c].available() >= numSamples * static_cast<int> (sizeof (float));
    if (complete)
    {
        copyChannelData (wet, channelData, numChannels, numSamples);
    }
    else
    {
        // Only after a failed allocation: what the engine has, then silence.
        for (int c = 0; c < numChannels; ++c)
        {
            const int ready = wet[c] != nullptr
                ? std::min (numSamples, engine.outputs[c].available() / static_cast<int> (sizeof (float)))
                : 0;
            if (ready > 0)
                std::memcpy (channelData[c], wet[c], static_cast<std::size_t> (ready) * sizeof (float));
            std::fill (channelData[c] + ready, channelData[c] + numSamples, 0.0f);
        }
    }
    engine.consumeOutput (numSamples);
}

void Convolver::loadImpulse (Buffer& newImpulse)
{
    if (static_cast<double> (newImpulse.sampleRate) == currentSampleRate)
        copyFromBuffer (impulse, newImpulse);
    else
        convertImpulse (newImpulse, currentSampleRate);
    engine.buildStages (impulse);
    reserveEngine();
}
} // namespace sonvo
