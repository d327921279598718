#pragma once

// The processor's convolution object: keeps the impulse response at the rate
// it was prepared for and replaces audio blocks by their convolution with it.
//
// - The impulse comes from a Buffer the owner keeps alive (`source`). When the
//   host rate differs from the impulse's own, the impulse is converted with
//   Buffer::resampledCopy (target: the host rate truncated to whole Hz) and
//   scaled by float(impulse rate / host rate) before the stages are built.
// - process: numChannels (1 or 2; others are clamped to 0..2) channels of
//   numSamples samples, in place, fully wet, zero latency.
// - Threads: process on the audio thread; prepare and loadImpulse elsewhere,
//   never overlapping each other or process. No locks.
// - Allocation: prepare and loadImpulse allocate freely. Once a processing
//   shape is set, they leave the engine ready for it: process with that
//   channel count and blocks up to that size allocates nothing and touches no
//   fresh pages, from the first block on. Otherwise process allocates during
//   the first blocks after a build, a clear or a channel-count change, and
//   nothing at a constant block size afterwards.
// - A conversion that fails a Buffer precondition throws gsl::fail_fast, and
//   one that runs out of memory std::bad_alloc, out of prepare / loadImpulse
//   before the held impulse or the rate change.

#include "Buffer.h"
#include "ImpulseData.h"
#include "ZeroLatencyConvolver.h"

namespace sonvo
{
class Convolver
{
public:
    explicit Convolver (Buffer& source);
    ~Convolver() = default;
    Convolver (const Convolver&) = delete;
    Convolver& operator= (const Convolver&) = delete;

    // Records the channel count process will be given and the largest block,
    // for which prepare and loadImpulse ready the engine from then on.
    void setProcessingShape (int numChannels, int maxBlockSize);

    // Clears the engine's audio; converts the impulse and rebuilds the stages
    // when hostSampleRate differs from the rate now held.
    void prepare (double hostSampleRate);

    // Replaces each block by its convolution with the impulse.
    void process (float** channelData, int numChannels, int numSamples);

    // Installs newImpulse, adapted to the rate now held, with fresh stages.
    void loadImpulse (Buffer& newImpulse);

    double getCurrentSampleRate() const { return currentSampleRate; }
    const qor::engine::ImpulseData& getImpulse() const { return impulse; }
    const qor::engine::ZeroLatencyConvolver& getEngine() const { return engine; }

private:
    // Converts `from` to currentRate-as-int Hz, scaled by its rate / rate.
    void convertImpulse (const Buffer& from, double rate);
    // Readies the engine for the processing shape, when one is set.
    void reserveEngine();

    double currentSampleRate;
    Buffer* source;
    Buffer resampled;
    qor::engine::ImpulseData impulse;
    qor::engine::ZeroLatencyConvolver engine;
    int shapeChannels = 0;
    int shapeBlockSize = 0;
};
} // namespace sonvo
