/*
 * Holds an impulse response as one or two float channels in GrowableBuffers, and never stores a
 * length: it is always read back from a buffer's byte size divided by 4. copyFrom sizes the
 * channels with setLength, then sets the count with setNumChannels, which calls setLength again so
 * that any added channel gets channel 0's length. Any failure inside setLength empties both
 * channels, so callers see a length of 0 rather than a partial state.
 */
#include "ImpulseData.h"

#include <algorithm>
#include <cstring>

namespace qor::engine
{
namespace
{
constexpr int bytesPerSample = static_cast<int> (sizeof (float));

int lengthOf (const GrowableBuffer& channel)
{
    return channel.size / bytesPerSample;
}
} // namespace

void ImpulseData::copyFrom (const float* const* channelData, int numSamples, int numChannelsToCopy)
{
    setLength (numSamples);
    setNumChannels (numChannelsToCopy);
    // Channel 0 is empty when numSamples is 0 or an allocation failed, so nothing is copied.
    if (lengthOf (channels[0]) == 0)
        return;

    const auto numBytes = static_cast<std::size_t> (numSamples) * sizeof (float);
    for (int c = 0; c < numChannels; ++c)
    {
        const float* source = channelData != nullptr ? channelData[c] : nullptr;
        if (source != nullptr)
            std::memcpy (channels[c].data, source, numBytes);
        else
            std::memset (channels[c].data, 0, numBytes);
    }
}

int ImpulseData::setLength (int numSamples)
{
    numSamples = std::max (numSamples, 0);
    // With 4-byte samples, 536870911 samples is the most that fits; 536870912 would need 2^31
    // bytes.
    if (numSamples > INT32_MAX / bytesPerSample)
    {
        // Too long for the buffers' 32-bit sizes: as a failed allocation.
        channels[0].resize (0, true);
        channels[1].resize (0, true);
        return 0;
    }

    for (int c = 0; c < numChannels; ++c)
    {
        GrowableBuffer& channel = channels[c];
        const int oldLength = lengthOf (channel);
        if (oldLength == numSamples)
            continue;

        // allowShrink is false, so shortening keeps the capacity.
        channel.resize (numSamples * bytesPerSample, false);
        // A failed resize leaves the old size, which shows up here as a length mismatch.
        if (lengthOf (channel) != numSamples)
        {
            channels[0].resize (0, true);
            channels[1].resize (0, true);
            return 0;
        }
        if (numSamples > oldLength)
            std::fill (reinterpret_cast<float*> (channel.data) + oldLength, reinterpret_cast<float*> (channel.data) + numSamples, 0.0f);
    }
    return lengthOf (channels[0]);
}

void ImpulseData::setNumChannels (int count)
{
    const int n = std::clamp (count, 1, 2);
    const int oldCount = numChannels;

    if (n > oldCount)
    {
        numChannels = n;
        // Channel 0 already has this length and is skipped, so only the new channels are allocated
        // and zero-filled.
        const int length = setLength (lengthOf (channels[0]));
        if (length > 0)
        {
            // With oldCount 1 and n 2, c = 1 maps to index 0, so channel 1 copies channel 0.
            for (int c = oldCount; c < n; ++c)
                std::memcpy (channels[c].data, channels[(c - oldCount) % oldCount].data,
                             static_cast<std::size_t> (length) * sizeof (float));
        }
    }
    else if (n < oldCount)
    {
        numChannels = n;
        releaseChannelsFrom (n);
    }
}

void ImpulseData::releaseChannelsFrom (int first)
{
    for (int c = std::max (first, 0); c < 2; ++c)
        channels[c].resize (0, false);
}
} // namespace qor::engine
