// The precondition failure texts are part of the module's interface: they name the path below and
// the line of each check (43, 44, 52), so the checks stay put; SONVO_EXPECTS_ON_LINE stops the build on a move.

#include "Buffer.h"
#include "RateConverter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#define SONVO_SOURCE_PATH "..\\..\\Source\\Sonvo\\src\\Buffer"

namespace sonvo
{
void copyChannelData (const float* const* source, float* const* destination, int numChannels, int numSamples)
{
    if (numChannels <= 0 || numSamples <= 0)
        return;

    // memcpy moves the bits untouched, signalling NaNs included.
    const auto numBytes = static_cast<std::size_t> (numSamples) * sizeof (float);
    for (int c = 0; c < numChannels; ++c)
        std::memcpy (destination[c], source[c], numBytes);
}

Buffer& Buffer::scale (float gain)
{
    // No shortcut for a gain of 0 or 1 (AudioBuffer::applyGain has both):
    // 0 x infinity must give NaN, as the plain product does.
    const int numSamples = samples.getNumSamples();
    for (int c = 0; c < samples.getNumChannels(); ++c)
    {
        float* channel = samples.getWritePointer (c);
        for (int i = 0; i < numSamples; ++i)
            channel[i] = gain * channel[i];
    }
    return *this;
}

void Buffer::setSize (int numChannels, int numSamples)
{
    SONVO_EXPECTS_ON_LINE (numChannels >= 1, 43);
    SONVO_EXPECTS_ON_LINE (numSamples > 0, 44);
    samples.setSize (numChannels, numSamples);
    samples.setNotClear(); // clear() trusts a flag that misses writes through older pointers
    samples.clear();
}

Buffer::Buffer (int numChannels, int numSamples, int rate)
{
    SONVO_EXPECTS_ON_LINE (rate > 0, 52);
    sampleRate = rate;
    setSize (numChannels, numSamples);
}

Buffer::Buffer()
    : Buffer (1, 1, 44100)
{
}

// The AudioBuffer's own copy trusts its clear flag, which misses writes made
// through pointers taken before a clear; copy the values themselves instead.
Buffer::Buffer (const Buffer& other)
    : sampleRate (other.sampleRate)
    , samples (other.samples.getNumChannels(), other.samples.getNumSamples())
{
    copyChannelData (other.samples.getArrayOfReadPointers(), samples.getArrayOfWritePointers(),
                     samples.getNumChannels(), samples.getNumSamples());
}

Buffer& Buffer::operator= (const Buffer& other)
{
    if (this != &other)
    {
        samples.setSize (other.samples.getNumChannels(), other.samples.getNumSamples());
        copyChannelData (other.samples.getArrayOfReadPointers(), samples.getArrayOfWritePointers(),
                         samples.getNumChannels(), samples.getNumSamples());
        sampleRate = other.sampleRate;
    }
    return *this;
}

Buffer::~Buffer() = default;

Buffer Buffer::resampledCopy (const Buffer& source, int targetRate)
{
    const int numChannels = source.samples.getNumChannels();
    const int length = source.samples.getNumSamples();

    // A length that does not fit an int, or none at all (a source rate of 0
    // or below), counts as 0, which the constructor reports as too short.
    const double exactLength = static_cast<double> (length) * (static_cast<double> (targetRate) / source.sampleRate);
    const double truncatedLength = std::trunc (exactLength);
    const int newLength = (truncatedLength >= 1.0 && truncatedLength <= INT_MAX)
        ? static_cast<int> (truncatedLength)
        : 0;

    Buffer result (numChannels, newLength, targetRate);
    if (newLength == length)
    {
        // Nothing to convert: keep the samples and their rate as they are.
        result = source;
        return result;
    }

    qor::engine::RateConverter converter;
    converter.configureSinc();
    converter.setRates (source.sampleRate, targetRate);
    for (int c = 0; c < numChannels; ++c)
    {
        float* area = nullptr;
        const int announced = converter.prepareInput (newLength, 1, &area);
        // Fewer announced samples than the source holds happens only far down
        // in rate or when memory runs short; the outputs they cannot reach
        // stay silent.
        const int numToCopy = std::min (length, announced);
        if (numToCopy > 0)
            std::memcpy (area, source.samples.getReadPointer (c),
                         static_cast<std::size_t> (numToCopy) * sizeof (float));
        converter.produceOutput (result.samples.getWritePointer (c), length, newLength, 1);
        // Every channel starts from the same state; the table is kept.
        converter.resetPosition (0.0);
    }
    return result;
}
} // namespace sonvo
