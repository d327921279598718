#pragma once

// The engine's copy of an impulse response: one or two channels of 32-bit
// float samples, all channels in use equally long (channels[c].size / 4
// samples). Channels at or above `numChannels` are empty.
//
// A failed allocation leaves every channel empty (length 0); an engine built
// from empty data passes its input through. Plain data, one thread at a time.

#include "GrowableBuffer.h"

#include <cstdint>

namespace qor::engine
{
class ImpulseData
{
public:
    // Makes this a copy of numChannelsToCopy (clamped to 1..2) channels of
    // numSamples samples each. A null channel pointer copies as silence.
    void copyFrom (const float* const* channelData, int numSamples, int numChannelsToCopy);

    // Sizes every channel in use to numSamples samples, new samples 0.0.
    // Returns the new length, or 0 after a failure (all channels emptied).
    int setLength (int numSamples);

    // Sets the channel count, clamped to 1..2. An added channel becomes a
    // copy of channel 0; a dropped one is emptied.
    void setNumChannels (int count);

    // Empties the channels from index first up to 1 (capacity kept).
    void releaseChannelsFrom (int first);

    GrowableBuffer channels[2];
    std::int32_t numChannels = 1;
};
} // namespace qor::engine
