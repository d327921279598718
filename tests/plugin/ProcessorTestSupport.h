#pragma once

// Shared by the processor tests: blocks and layouts, a two-tap test impulse
// whose output is predictable bit for bit, reference engines on the decoded
// impulses, failure injection for the engine's allocations, and counting of
// the lock calls a thread makes (ProcessorTestSupport.cpp).

#include "AllocCounter.h"
#include "AllocHook.h"
#include "BinaryData.h"
#include "Processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

// Sanitizers intercept the lock functions themselves, so counting is off
// under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define KVO_COUNT_LOCKS 0
#else
 #define KVO_COUNT_LOCKS 1
#endif

namespace qor::test
{
using qor::engine::setEngineAllocHooks;
using sonvo::Buffer;
using sonvo::Convolver;

// Counts the lock calls of the calling thread between the two.
void startCountingLocks();
long stopCountingLocks();

// Runs `body` on a thread of its own and returns once that thread has made
// its first lock call, so that it waits there for a lock the caller holds;
// where a sanitizer owns the lock functions, once the thread has started
// (any order of the two is then a valid interleaving). The caller joins.
std::thread startAndWaitForItsFirstLock (std::function<void()> body);

inline juce::AudioBuffer<float> silentBlock (int numChannels, int numSamples)
{
    juce::AudioBuffer<float> block (numChannels, numSamples);
    block.clear();
    return block;
}

inline juce::AudioBuffer<float> runBlock (Processor& processor, juce::AudioBuffer<float> block)
{
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    return block;
}

inline void setLayout (Processor& processor, int ins, int outs)
{
    const auto set = [] (int n)
    { return n == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(); };
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set (ins));
    layout.outputBuses.add (set (outs));
    ASSERT_TRUE (processor.setBusesLayout (layout));
}

// Samples k / 8 with |k| <= 8: every product with the test impulse's taps
// and every sum of two of them is exact in float, so the engine's output can
// be predicted bit for bit whatever order it adds in.
inline juce::AudioBuffer<float> dyadicBlock (std::mt19937& rng, int numChannels, int numSamples)
{
    std::uniform_int_distribution<int> k (-8, 8);
    juce::AudioBuffer<float> block (numChannels, numSamples);
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            block.setSample (ch, i, static_cast<float> (k (rng)) / 8.0f);
    return block;
}

// Two taps per channel: left {0.5, 0.25}, right {-0.5, 0.125}.
constexpr float testTaps[2][2] = { { 0.5f, 0.25f }, { -0.5f, 0.125f } };

// Puts the two-tap impulse into the processor's impulse buffer and lets the
// loader install it through a type outside 1..6, which rebuilds the engine
// from the impulse held. Leaves the loader idle on type 0.
inline void installTestImpulse (Processor& processor)
{
    processor.irBuffer.sampleRate = 44100;
    processor.irBuffer.setSize (2, 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2; ++i)
            processor.irBuffer.samples.setSample (ch, i, testTaps[ch][i]);

    processor.reverbTypeParam->value = 0.0f;
    runBlock (processor, silentBlock (2, 1));
    ASSERT_TRUE (processor.impulseLoader.loadPending());
    processor.impulseLoader.timerCallback();
    ASSERT_FALSE (processor.impulseLoader.loadPending());
    ASSERT_EQ (processor.impulseLoader.requestedType(), 0);
}

// The callback's arithmetic on top of the two-tap engine, sample by sample in
// the same single-precision steps: wet * w, plus dry * (1 - w), times g. The
// engine's history moves only in blocks that reach the engine.
struct ReferenceCallback
{
    float lastInput[2] = { 0.0f, 0.0f };

    static float outputGain (float db) { return db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f; }

    float sample (int ch, float dry, float mix, float db)
    {
        const float wet = testTaps[ch][0] * dry + testTaps[ch][1] * lastInput[ch];
        lastInput[ch] = dry;
        const float w = mix / 100.0f;
        const float sum = wet * w + dry * (1.0f - w);
        return sum * outputGain (db);
    }
};

// Runs `input` through the processor, set to mix 100 % and 0 dB, and checks
// every sample against a reference that starts from silence: the engine holds
// the test impulse and nothing of earlier blocks.
inline void checkFullyWetFromACleanEngine (Processor& processor, const juce::AudioBuffer<float>& input)
{
    const auto out = runBlock (processor, input);
    ReferenceCallback fresh;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (ch, i), fresh.sample (ch, input.getSample (ch, i), 100.0f, 0.0f));
}

// Channel-wise response of the processor to a unit impulse, in blocks.
inline std::vector<std::vector<float>> unitImpulseResponse (Processor& processor, int numSamples, int blockSize)
{
    std::vector<std::vector<float>> out (2);
    for (int start = 0; start < numSamples; start += blockSize)
    {
        auto block = silentBlock (2, blockSize);
        if (start == 0)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample (ch, 0, 1.0f);
        block = runBlock (processor, block);
        for (int ch = 0; ch < 2; ++ch)
            out[static_cast<std::size_t> (ch)].insert (out[static_cast<std::size_t> (ch)].end(),
                                                       block.getReadPointer (ch), block.getReadPointer (ch) + blockSize);
    }
    return out;
}

inline const Buffer& decodedImpulse (int type)
{
    static std::vector<Buffer> decoded = []
    {
        const std::pair<const char*, int> streams[] = {
            { BinaryData::impulse1_flac, BinaryData::impulse1_flacSize },
            { BinaryData::impulse2_flac, BinaryData::impulse2_flacSize },
            { BinaryData::impulse3_flac, BinaryData::impulse3_flacSize },
            { BinaryData::impulse4_flac, BinaryData::impulse4_flacSize },
            { BinaryData::impulse5_flac, BinaryData::impulse5_flacSize },
            { BinaryData::impulse6_flac, BinaryData::impulse6_flacSize },
        };
        std::vector<Buffer> all (6);
        for (std::size_t i = 0; i < 6; ++i)
            decodeFlacImpulse (streams[i].first, static_cast<std::size_t> (streams[i].second), all[i]);
        return all;
    }();
    return decoded[static_cast<std::size_t> (type - 1)];
}

// Largest difference between a unit-impulse response and the first samples
// of a decoded impulse, relative to that impulse's peak over the window.
inline double relativeDeviation (const std::vector<std::vector<float>>& response, const Buffer& impulse)
{
    const int n = static_cast<int> (response[0].size());
    double peak = 0.0;
    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const double want = impulse.samples.getSample (ch, i);
            peak = std::max (peak, std::abs (want));
            worst = std::max (worst, std::abs (response[static_cast<std::size_t> (ch)][static_cast<std::size_t> (i)] - want));
        }
    return peak > 0.0 ? worst / peak : std::numeric_limits<double>::infinity();
}

// Up to 8192 samples, a unit impulse runs through the direct taps and FFT
// stages of at most 2^14 points. Float rounding in such a transform stays
// around 1e-6 of the impulse's peak; 1e-4 leaves room for the stages'
// overlap-add while distinct reverbs differ by tenths of their peak.
constexpr double responseTolerance = 1e-4;
constexpr int responseLength = 8192;

// The type whose decoded impulse the response matches best.
inline int closestType (const std::vector<std::vector<float>>& response)
{
    int best = 0;
    double bestDeviation = std::numeric_limits<double>::infinity();
    for (int type = 1; type <= 6; ++type)
    {
        const double d = relativeDeviation (response, decodedImpulse (type));
        if (d < bestDeviation)
        {
            bestDeviation = d;
            best = type;
        }
    }
    return best;
}

// A convolver on a copy of a type's decoded impulse, prepared for `rate`:
// what the processor's engine must give, bit for bit, at mix 100 % and 0 dB
// (the mix and the gain then leave the wet signal untouched).
struct ReferenceEngine
{
    ReferenceEngine (int type, double rate)
        : impulse (decodedImpulse (type))
    {
        convolver.prepare (rate);
    }

    // The same change that the loader makes: decode and install.
    void load (int type)
    {
        impulse = decodedImpulse (type);
        convolver.loadImpulse (impulse);
    }

    juce::AudioBuffer<float> process (juce::AudioBuffer<float> block)
    {
        convolver.process (const_cast<float**> (block.getArrayOfWritePointers()), block.getNumChannels(),
                           block.getNumSamples());
        return block;
    }

    Buffer impulse;
    Convolver convolver { impulse };
};

inline juce::AudioBuffer<float> noiseBlock (std::mt19937& rng, int numChannels, int numSamples)
{
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    juce::AudioBuffer<float> block (numChannels, numSamples);
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            block.setSample (ch, i, noise (rng));
    return block;
}

inline bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (! std::equal (a.getReadPointer (ch), a.getReadPointer (ch) + a.getNumSamples(), b.getReadPointer (ch)))
            return false;
    return true;
}

inline bool isQuieted (const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in)
{
    for (int ch = 0; ch < in.getNumChannels(); ++ch)
        for (int i = 0; i < in.getNumSamples(); ++i)
            if (out.getSample (ch, i) != in.getSample (ch, i) * 0.25f)
                return false;
    return true;
}

// The engine's containers report a failed allocation by their size rather
// than a throw; while an instance lives they take their memory from the C
// library directly, past the failure injection, so that only the allocations
// that throw (the framework's buffers, the decoder's) fail.
struct EngineAllocationsNeverFail
{
    EngineAllocationsNeverFail() { setEngineAllocHooks (&AllocCounter::uncountedMalloc, &AllocCounter::uncountedRealloc); }
    ~EngineAllocationsNeverFail() { setEngineAllocHooks (nullptr, nullptr); }
    EngineAllocationsNeverFail (const EngineAllocationsNeverFail&) = delete;
    EngineAllocationsNeverFail& operator= (const EngineAllocationsNeverFail&) = delete;
};

class ProcessorTest : public ::testing::Test
{
protected:
    Processor processor;
};

} // namespace qor::test
