#pragma once

// Convolution of one or two audio channels with a whole impulse response,
// with no added latency.
//
// The impulse is cut into consecutive segments, each given to a
// ConvolutionStage: taps 0-63 to a direct stage (the whole impulse when it has
// at most 128 taps), then FFT stages of block length L = 64, 256, 1024, 4096,
// 16384 starting at tap L (FFT size 2L), each nominally three blocks long,
// the last stage taking the rest (the 32768-point stage always does). Every
// FFT stage is pre-filled with L zeros, which is exactly the delay at which
// its taps act, so its block lag never holds back the sum: after each
// pushInput(n) a renderOutput(n) returns n, from the first block on, for any
// sequence of block sizes. The middle FFT stages are primed with a quarter
// block of silence (dropped once from their output) so that no two stages
// complete a block at the same input sample.
//
// Channels: at most two (counts are clamped to 0..2). Threads: one at a time;
// pushInput/renderOutput/getOutputChannels/consumeOutput on the audio thread,
// buildStages/clearState elsewhere while the audio thread keeps away.
// Allocation: buildStages and reserve allocate freely; after reserve, calls
// within its channel count and block size allocate nothing and touch no fresh
// pages. Without it, on the audio thread the first blocks after building or
// clearing (and a channel-count change) grow rings and queues; a constant
// block size allocates nothing afterwards. A stage that cannot deliver (its
// memory could not be had) silences the sum, and every stage still moves on,
// so nothing grows meanwhile; clearState tries its set-up again.

#include "ConvolutionStage.h"
#include "ImpulseData.h"
#include "PointerArray.h"
#include "SampleQueue.h"

#include <cstdint>

// The engine is `qor::engine`: the plug-in's own code is `qor`, the Sonvo module `sonvo`.
namespace qor::engine
{
class ZeroLatencyConvolver
{
public:
    ZeroLatencyConvolver() = default;
    ~ZeroLatencyConvolver();
    ZeroLatencyConvolver (const ZeroLatencyConvolver&) = delete;
    ZeroLatencyConvolver& operator= (const ZeroLatencyConvolver&) = delete;

    // Replaces every stage by the schedule for `impulse`; priming pending.
    // Returns the first stage's block latency (always 0).
    int buildStages (const ImpulseData& impulse);

    // Hands numSamples samples of numChannels channels to every stage (a null
    // array is silence). The first call after building or clearing primes.
    void pushInput (const float* const* channels, int numSamples, int numChannels);

    // Sums the stages' outputs into `outputs`; returns the samples ready per
    // channel (at most numSamples).
    int renderOutput (int numSamples);

    // Read pointers of the channels in use (null when nothing is unread);
    // valid until the next renderOutput, consumeOutput or clearState.
    float** getOutputChannels();
    void consumeOutput (int numSamples);

    // Forgets all audio, keeps the stages; priming pending.
    void clearState();

    // Off the audio thread, after buildStages or clearState: sets every stage
    // up for numChannels and sizes every queue for calls of up to maxBlockSize
    // samples, writing the storage those calls use once. Output unchanged.
    void reserve (int numChannels, int maxBlockSize);

    PointerArray<ConvolutionStage> stages;
    SampleQueue outputs[2];
    float* outputPointers[2] = { nullptr, nullptr };
    std::int32_t numChannels = 2;
    bool needsPriming = true;
    // Samples pushed and not yet rendered.
    std::int64_t unrenderedSamples = 0;
};
} // namespace qor::engine
