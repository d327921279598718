#pragma once

// Buffer: audio samples together with the rate they are meant to play at.
//
// - `samples` holds 1 or more channels of equal length (1 or more samples) of
//   32-bit floats; `sampleRate` is in Hz and above 0 after construction. Both
//   are public fields; writers keep these invariants.
// - Copying or assigning makes a deep copy with the source's rate.
// - setSize always leaves silence and allocates only when the shape changes.
// - Preconditions (SONVO_EXPECTS) throw gsl::fail_fast with a fixed text
//   naming "..\..\Source\Sonvo\src\Buffer" and the line of the check; a throw
//   leaves the buffer as it was.
// - One thread at a time. resampledCopy allocates freely: prepare and impulse
//   loading only, never the audio thread.

#include "GslPrecondition.h"

#include <juce_audio_basics/juce_audio_basics.h>

// The Sonvo module is `sonvo`, beside the plug-in's `qor` and its engine's `qor::engine`.
namespace sonvo
{
class Buffer
{
public:
    // 44100 Hz, one channel of one silent sample.
    Buffer();
    // Silent; throws unless sampleRate > 0, then unless numChannels >= 1, then
    // unless numSamples > 0.
    Buffer (int numChannels, int numSamples, int sampleRate);
    Buffer (const Buffer& other);
    Buffer& operator= (const Buffer& other);
    ~Buffer();

    // New shape, every sample 0.0; the rate stays. Throws unless
    // numChannels >= 1, then unless numSamples > 0.
    void setSize (int numChannels, int numSamples);

    // sample = gain * sample in single precision, with no shortcut for 0 or 1.
    Buffer& scale (float gain);

    // The source converted to targetRate by a 64-tap windowed sinc, aligned in
    // time (output k is the source at position k * sourceRate / targetRate).
    // Length truncate(L * (targetRate / sourceRate)); when that equals L the
    // result is an exact copy at the source's own rate. Throws, with the
    // constructor's texts, unless targetRate > 0, the source has a channel
    // and the new length is at least 1 and fits an int.
    static Buffer resampledCopy (const Buffer& source, int targetRate);

    int sampleRate = -1;
    juce::AudioBuffer<float> samples;
};

// Copies numSamples floats of channels 0 .. numChannels - 1 from source[c] to
// destination[c], bit for bit. Nothing happens when either count is 0 or
// less; no pointer is tested and nothing is allocated, so it is safe on the
// audio thread. Channels must not overlap.
void copyChannelData (const float* const* source, float* const* destination, int numChannels,
                      int numSamples);
} // namespace sonvo
