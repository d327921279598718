/*
 * Tests sonvo::Convolver, which holds an impulse Buffer and convolves audio in place, block by
 * block, through a ZeroLatencyConvolver engine. prepare resamples the held source with
 * Buffer::resampledCopy and scales it by source rate over host rate; it converts only when the
 * rate changes but always clears the signal history. loadImpulse takes a new source and adapts it
 * to the prepared rate. Outputs are checked against direct double-precision sums, or bit for bit
 * against a fresh convolver. Engine allocation hooks and EngineAllocLimit make engine memory fail;
 * the output must then be silence, and sound must return after prepare or loadImpulse.
 */
#include "AllocHook.h"
#include "Buffer.h"
#include "Convolver.h"
#include "EngineAllocLimit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qor::engine;
using namespace sonvo;

namespace
{
// 2^-24 is the unit roundoff of single precision, used in the error bound below.
constexpr double floatEpsilon = 1.0 / (1 << 24);

// Uniform noise in ±0.5 is damped by exp(-k / 3000); the seed makes each buffer repeatable.
Buffer noiseBuffer (int numChannels, int numSamples, int sampleRate, unsigned seed)
{
    Buffer buffer (numChannels, numSamples, sampleRate);
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    for (int c = 0; c < numChannels; ++c)
        for (int k = 0; k < numSamples; ++k)
            buffer.samples.setSample (c, k, distribution (generator) * std::exp (-k / 3000.0f));
    return buffer;
}

std::vector<float> impulseChannel (const Convolver& convolver, int channel)
{
    // Reads the impulse copy that the convolver holds, not its source Buffer, so tests see the
    // converted and scaled impulse.
    const GrowableBuffer& data = convolver.getImpulse().channels[channel];
    const auto* first = reinterpret_cast<const float*> (data.data);
    // size is divided by 4, the byte width of a float, so it is read as a byte count.
    return std::vector<float> (first, first + data.size / 4);
}

std::vector<float> bufferChannel (const Buffer& buffer, int channel)
{
    const float* first = buffer.samples.getReadPointer (channel);
    return std::vector<float> (first, first + buffer.samples.getNumSamples());
}

// The impulse the convolver should hold for `source` at `rate`.
Buffer convertedAndScaled (const Buffer& source, double rate)
{
    // resampledCopy takes an int rate, so 44100.9 is truncated to 44100 while the gain below keeps
    // the fraction.
    Buffer expected = Buffer::resampledCopy (source, static_cast<int> (rate));
    // The gain is source rate over host rate; for example 44100 / 48000 = 0.91875.
    expected.scale (static_cast<float> (source.sampleRate / rate));
    return expected;
}

void expectImpulseIs (const Convolver& convolver, const Buffer& expected)
{
    ASSERT_EQ (convolver.getImpulse().numChannels, expected.samples.getNumChannels());
    // Each channel is compared as a whole vector, so its length and every value must match
    // exactly.
    for (int c = 0; c < expected.samples.getNumChannels(); ++c)
        EXPECT_EQ (impulseChannel (convolver, c), bufferChannel (expected, c)) << "channel " << c;
}

std::vector<std::vector<float>> noiseChannels (int numChannels, int numSamples, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<std::vector<float>> channels (static_cast<std::size_t> (numChannels),
                                              std::vector<float> (static_cast<std::size_t> (numSamples)));
    for (auto& channel : channels)
        for (float& sample : channel)
            sample = distribution (generator);
    return channels;
}

// Processes the signal in place, in blocks taken in turn from `blocks`.
void processAll (Convolver& convolver, std::vector<std::vector<float>>& audio, const std::vector<int>& blocks)
{
    // Every channel is taken to be as long as channel 0, and pointers has room for two, so audio
    // may have at most two channels.
    const std::size_t length = audio[0].size();
    std::size_t position = 0;
    for (std::size_t call = 0; position < length; ++call)
    {
        // Block sizes cycle through blocks, and the last block is cut to what remains: 3000
        // samples with {1, 7, 64, 333, 4096} go as 1, 7, 64, 333 and then 2595.
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blocks[call % blocks.size()]),
                                                               length - position));
        float* pointers[2] = { nullptr, nullptr };
        for (std::size_t c = 0; c < audio.size(); ++c)
            pointers[c] = audio[c].data() + position;
        convolver.process (pointers, static_cast<int> (audio.size()), n);
        position += static_cast<std::size_t> (n);
    }
}
} // namespace

TEST (Convolver, SilentImpulseGivesSilence)
{
    // The default Buffer is one silent sample at 44100, so without prepare the convolver reports
    // that rate and every output is exactly zero.
    Buffer impulse;
    Convolver convolver (impulse);
    EXPECT_EQ (convolver.getCurrentSampleRate(), 44100.0);
    auto audio = noiseChannels (2, 3000, 1u);
    processAll (convolver, audio, { 1, 7, 64, 333, 4096 });
    for (const auto& channel : audio)
        for (float sample : channel)
            ASSERT_EQ (sample, 0.0f);
}

TEST (Convolver, MatchesDirectConvolutionAtTheHostRate)
{
    Buffer source = noiseBuffer (2, 5000, 44100, 2u);
    Convolver convolver (source);
    // Converts the 5000-sample impulse; 5442 is 5000 × 48000 / 44100 = 5442.2 without its
    // fraction.
    convolver.prepare (48000.0);
    // The reference uses the impulse the convolver actually holds, so this check covers the
    // convolution and not the resampling.
    const std::vector<float> h[2] = { impulseChannel (convolver, 0), impulseChannel (convolver, 1) };
    ASSERT_EQ (h[0].size(), 5442u);

    const auto input = noiseChannels (2, 12000, 3u);
    auto audio = input;
    processAll (convolver, audio, { 1, 7, 64, 333, 4096 });
    for (int c = 0; c < 2; ++c)
    {
        // Float FFT convolution: error per sample within about
        // eps x log2(N) x ||x||2 x ||h||2; twice that covers the float sums.
        double normX = 0.0, normH = 0.0;
        for (float v : input[static_cast<std::size_t> (c)])
            normX += static_cast<double> (v) * v;
        for (float v : h[c])
            normH += static_cast<double> (v) * v;
        const double tolerance = 2.0 * 15.0 * floatEpsilon * std::sqrt (normX * normH);
        for (std::size_t t = 0; t < 12000; ++t)
        {
            double expected = 0.0;
            // Direct convolution summed in double, taking silence before t = 0; terms with k > t
            // would fall before the input starts.
            for (std::size_t k = 0; k < h[c].size() && k <= t; ++k)
                expected += static_cast<double> (h[c][k]) * input[static_cast<std::size_t> (c)][t - k];
            ASSERT_NEAR (audio[static_cast<std::size_t> (c)][t], expected, tolerance) << c << " " << t;
        }
    }
}

TEST (Convolver, PrepareConvertsOnlyWhenTheRateChanges)
{
    Buffer source = noiseBuffer (2, 2000, 44100, 4u);
    Convolver convolver (source);
    convolver.prepare (44100.0);
    EXPECT_EQ (convolver.getCurrentSampleRate(), 44100.0);
    // At the source's own rate the held impulse equals the source bit for bit.
    expectImpulseIs (convolver, source);

    struct Case
    {
        double rate;
        float gain;
    };
    // Each gain is 44100 / rate: 0.91875, 0.459375, 0.5 and 2.0; 44100.9 gives a gain just under 1
    // while the resampling uses the int rate 44100.
    for (const Case& c : { Case { 48000.0, 0.91875f }, Case { 96000.0, 0.459375f }, Case { 88200.0, 0.5f },
                           Case { 22050.0, 2.0f }, Case { 44100.9, static_cast<float> (44100.0 / 44100.9) } })
    {
        convolver.prepare (c.rate);
        EXPECT_EQ (convolver.getCurrentSampleRate(), c.rate);
        Buffer expected = Buffer::resampledCopy (source, static_cast<int> (c.rate));
        expected.scale (c.gain);
        expectImpulseIs (convolver, expected);
        convolver.prepare (c.rate); // the same rate again: nothing converted
        // Equality after the repeat shows that the impulse was neither rebuilt differently nor
        // scaled twice.
        expectImpulseIs (convolver, expected);
    }

    // Back to the source's own rate: a plain copy scaled by 1.0.
    convolver.prepare (96000.0);
    // Going through 96000 first shows the convolver rebuilds from the held source, since
    // converting the 96000 impulse back would not give these exact bits.
    convolver.prepare (44100.0);
    expectImpulseIs (convolver, source);
}

TEST (Convolver, PrepareClearsTheAudio)
{
    Buffer source = noiseBuffer (2, 20000, 44100, 5u);
    Convolver convolver (source);
    // 30000 input samples against a 20000-sample impulse leave a long tail still ringing when the
    // first run ends.
    auto first = noiseChannels (2, 30000, 6u);
    const auto input = first;
    processAll (convolver, first, { 333 });
    convolver.prepare (44100.0);
    auto second = input;
    processAll (convolver, second, { 333 });
    // The outputs match only if prepare at the unchanged rate dropped that tail and all other
    // running state.
    EXPECT_EQ (first, second);
}

TEST (Convolver, LoadImpulseAdaptsToThePreparedRate)
{
    Buffer source = noiseBuffer (2, 3000, 44100, 7u);
    Convolver convolver (source);

    Buffer next = noiseBuffer (1, 2500, 44100, 8u);
    // The source Buffer is overwritten and then passed in, so loadImpulse uses the buffer's
    // contents at the time of the call.
    source = next;
    convolver.loadImpulse (source); // before any prepare: at its own rate
    EXPECT_EQ (convolver.getCurrentSampleRate(), 44100.0);
    // With no prepare yet, the new impulse is held unconverted at its own 44100 rate.
    expectImpulseIs (convolver, next);

    convolver.prepare (48000.0);
    expectImpulseIs (convolver, convertedAndScaled (next, 48000.0));
    source = noiseBuffer (2, 4000, 44100, 9u);
    // Loading after prepare converts to the prepared 48000 at once, and the reported rate stays.
    convolver.loadImpulse (source);
    EXPECT_EQ (convolver.getCurrentSampleRate(), 48000.0);

    // Bit for bit what prepare would have built from the same source.
    Buffer sameSource = source;
    // A fresh convolver built from a copy of the same source and prepared at 48000 serves as the
    // bit-exact reference.
    Convolver prepared (sameSource);
    prepared.prepare (48000.0);
    ASSERT_EQ (convolver.getImpulse().numChannels, 2);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (impulseChannel (convolver, c), impulseChannel (prepared, c));
}

TEST (Convolver, NewImpulseSoundsAtOnceAndTheOldTailIsGone)
{
    Buffer source = noiseBuffer (2, 30000, 44100, 10u);
    Convolver convolver (source);
    auto audio = noiseChannels (2, 5000, 11u);
    processAll (convolver, audio, { 256 }); // the old impulse rings

    // The sparse impulse has 0.5 and -0.25 on channel 0 at samples 0 and 3, and 2.0 on channel 1
    // at sample 7.
    Buffer next (2, 100, 44100);
    next.samples.setSample (0, 0, 0.5f);
    next.samples.setSample (0, 3, -0.25f);
    next.samples.setSample (1, 7, 2.0f);
    source = next;
    convolver.loadImpulse (source);

    // A unit pulse at sample 0 of each channel makes the output the new impulse itself, so exact
    // equality shows no trace of the old impulse in this first block.
    std::vector<std::vector<float>> pulse (2, std::vector<float> (64, 0.0f));
    pulse[0][0] = 1.0f;
    pulse[1][0] = 1.0f;
    float* pointers[2] = { pulse[0].data(), pulse[1].data() };
    convolver.process (pointers, 2, 64);
    for (int k = 0; k < 64; ++k)
    {
        EXPECT_EQ (pulse[0][static_cast<std::size_t> (k)], k < 100 ? next.samples.getSample (0, k) : 0.0f) << k;
        EXPECT_EQ (pulse[1][static_cast<std::size_t> (k)], k < 100 ? next.samples.getSample (1, k) : 0.0f) << k;
    }
}

TEST (Convolver, ProcessesOnlyTheChannelsItIsGiven)
{
    Buffer source = noiseBuffer (2, 500, 44100, 12u);
    Convolver convolver (source);
    const auto input = noiseChannels (2, 256, 13u);
    auto audio = input;
    float* pointers[2] = { audio[0].data(), audio[1].data() };
    // Only one channel is passed, so audio[1] must come back untouched.
    convolver.process (pointers, 1, 256);
    EXPECT_EQ (audio[1], input[1]);

    // One audio channel hears impulse channel 0 only (these outputs come from
    // the direct stage, whose double-precision sums are nearly exact).
    for (std::size_t k = 0; k < 64; ++k)
    {
        double expected = 0.0;
        // Compared against channel 0 of the source, because at 44100 the held impulse is the
        // source itself.
        for (std::size_t j = 0; j <= k; ++j)
            expected += static_cast<double> (source.samples.getSample (0, static_cast<int> (j))) * input[0][k - j];
        EXPECT_NEAR (audio[0][k], expected, 1e-6) << k;
    }
    // Both channels are processed now, and channel 0 carries on from its state after the first
    // call.
    convolver.process (pointers, 2, 256);
    EXPECT_NE (audio[1], input[1]);
}

TEST (Convolver, FailedConversionThrowsAndChangesNothing)
{
    Buffer source = noiseBuffer (1, 1000, 44100, 14u);
    Convolver convolver (source);
    convolver.prepare (48000.0);
    const std::vector<float> before = impulseChannel (convolver, 0);
    // A rate below 1, zero, a negative rate and NaN each throw gsl::fail_fast.
    for (double rate : { 0.5, 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN() })
    {
        EXPECT_THROW (convolver.prepare (rate), gsl::fail_fast) << rate;
        EXPECT_EQ (convolver.getCurrentSampleRate(), 48000.0);
        EXPECT_EQ (impulseChannel (convolver, 0), before);
    }
}

TEST (Convolver, EngineOutOfMemoryGivesSilenceNotGarbage)
{
    Buffer source = noiseBuffer (2, 50000, 44100, 15u);
    Convolver convolver (source);

    // Every engine allocation fails while the first blocks would size the
    // rings and queues: nothing can be computed, and the block becomes silence.
    setEngineAllocHooks ([] (std::size_t) -> void*
                         { return nullptr; },
                         [] (void*, std::size_t) -> void*
                         { return nullptr; });
    // During these eight 512-sample blocks every engine malloc and realloc returns null.
    auto audio = noiseChannels (2, 4096, 16u);
    processAll (convolver, audio, { 512 });
    // The hooks are cleared before any ASSERT can return from the test with allocation still
    // failing.
    setEngineAllocHooks (nullptr, nullptr);
    for (const auto& channel : audio)
        for (float sample : channel)
            ASSERT_EQ (sample, 0.0f);

    // Memory back: still no garbage, and a prepare brings the sound back.
    audio = noiseChannels (2, 4096, 17u);
    // With memory back, the output need not be sound yet; it only has to be finite.
    processAll (convolver, audio, { 512 });
    for (const auto& channel : audio)
        for (float sample : channel)
            ASSERT_TRUE (std::isfinite (sample));
    // A prepare at a new rate rebuilds the engine, and channel 1's energy over 4096 samples must
    // then exceed 1.
    convolver.prepare (48000.0);
    audio = noiseChannels (2, 4096, 18u);
    processAll (convolver, audio, { 512 });
    double energy = 0.0;
    for (float sample : audio[1])
        energy += static_cast<double> (sample) * sample;
    EXPECT_GT (energy, 1.0);
}

namespace
{
// Every queue capacity and block count of the engine, to see that nothing grows.
std::vector<long> queueCapacities (const ZeroLatencyConvolver& engine)
{
    // The list mixes byte counts and block counts; it is only ever compared whole, for equality.
    std::vector<long> capacities;
    for (int c = 0; c < 2; ++c)
        capacities.push_back (engine.outputs[c].storage.allocatedBytes);
    for (int i = 0; i < engine.stages.count(); ++i)
    {
        const ConvolutionStage* stage = engine.stages.at (i);
        for (int c = 0; c < 2; ++c)
        {
            capacities.push_back (stage->outputs[c].storage.allocatedBytes);
            capacities.push_back (stage->directHistory[c].storage.allocatedBytes);
            // Live and spare blocks are summed, so moving blocks between the two lists does not
            // count as growth.
            capacities.push_back (stage->inputs[c].blocks.count() + stage->inputs[c].spareBlocks.count());
        }
    }
    return capacities;
}
} // namespace

// Memory runs short where the largest stage's rings and scratch space are
// sized: in the first blocks (no processing shape) or while prepare readies
// the engine (with one). That stage is left out and the output is silent, but
// nothing grows, also once memory is back; a prepare at the same rate, or the
// next impulse load, gives the sound back exactly as a fresh convolver has it.
TEST (Convolver, AfterAFailedAllocationThePreparedRateOrANewImpulseRecovers)
{
    const Buffer impulse = noiseBuffer (2, 50000, 44100, 19u);
    const int blockSize = 256;
    // Four runs: with and without a recorded processing shape, each recovering either by prepare
    // or by loadImpulse.
    for (const bool shaped : { false, true })
        for (const bool byLoad : { false, true })
        {
            SCOPED_TRACE (std::string (shaped ? "shaped, " : "unshaped, ") + (byLoad ? "load" : "prepare"));
            Buffer source = impulse;
            Convolver convolver (source);
            if (shaped)
                convolver.setProcessingShape (2, blockSize);
            {
                // The largest stage's ring (3 x 786 KB) and workspace (512 KB) fail.
                EngineAllocLimit limit (300000);
                // Under the 300000-byte limit, the shaped convolver fails while prepare readies
                // the engine, and the unshaped one fails in its first blocks.
                convolver.prepare (44100.0);
                auto audio = noiseChannels (2, 100 * blockSize, 20u);
                processAll (convolver, audio, { blockSize });
            }

            // The limit is lifted at the end of the scope, yet channel 0 stays silent.
            auto audio = noiseChannels (2, 100 * blockSize, 21u);
            processAll (convolver, audio, { blockSize });
            for (float sample : audio[0])
                ASSERT_EQ (sample, 0.0f);
            const std::vector<long> capacities = queueCapacities (convolver.getEngine());
            audio = noiseChannels (2, 1000 * blockSize, 22u);
            processAll (convolver, audio, { blockSize });
            // A further 1000 blocks must leave every capacity as it was.
            EXPECT_EQ (queueCapacities (convolver.getEngine()), capacities);

            if (byLoad)
                convolver.loadImpulse (source);
            else
                convolver.prepare (44100.0);
            // A reference that never met the limit, set up the same way, must match the recovered
            // convolver bit for bit.
            Buffer referenceSource = impulse;
            Convolver reference (referenceSource);
            if (shaped)
                reference.setProcessingShape (2, blockSize);
            reference.prepare (44100.0);
            auto expected = noiseChannels (2, 200 * blockSize, 23u);
            audio = expected;
            // The reference processes expected in place, while the recovered convolver processes
            // audio, a copy of the same input.
            processAll (reference, expected, { blockSize });
            processAll (convolver, audio, { blockSize });
            EXPECT_EQ (audio, expected);
        }
}
