#include "StageTestSupport.h"
#include "FloatBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace qor::engine;
using namespace qor::test;

TEST (FftForm, UnitTapReproducesInputAndSkipsSilentBlocks)
{
    // One tap of 1.0: the output is the input within transform rounding.
    // Blocks of L = 64: 0 noise, 1 silent, 2 all within 1e-12, 3 one sample
    // of 2e-12 among values of 1e-30 (below 2^-54), 4 noise with NaN/Inf.
    std::vector<float> tap (1, 1.0f);
    ImpulseData impulse;
    fillImpulse (impulse, { tap });
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 128, 0, 0, false);

    std::vector<float> input = noise (64, 4u);
    input.resize (64 * 5, 0.0f);
    for (int k = 128; k < 192; ++k)
        input[static_cast<std::size_t> (k)] = k % 2 == 0 ? 1e-12f : -0.9e-12f;
    for (int k = 192; k < 256; ++k)
        input[static_cast<std::size_t> (k)] = 1e-30f;
    input[200] = 2e-12f;
    const std::vector<float> tail = noise (64, 5u);
    std::copy (tail.begin(), tail.end(), input.begin() + 256);
    input[260] = std::numeric_limits<float>::quiet_NaN();
    input[261] = std::numeric_limits<float>::infinity();

    StageRunner runner (stage, 1);
    std::int64_t transformsBefore = stage.forwardTransforms;
    std::vector<std::int64_t> forwardPerBlock;
    for (int block = 0; block < 5; ++block)
    {
        runner.run ({ input }, static_cast<std::size_t> (block) * 64, 64);
        forwardPerBlock.push_back (stage.forwardTransforms - transformsBefore);
        transformsBefore = stage.forwardTransforms;
    }
    EXPECT_EQ (forwardPerBlock, (std::vector<std::int64_t> { 1, 0, 0, 1, 1 }));

    const std::vector<float>& out = runner.collected[0];
    ASSERT_EQ (out.size(), 320u);
    for (std::size_t k = 0; k < 320; ++k)
    {
        float expected = input[k];
        if (k >= 64 && k < 192)
            expected = 0.0f;
        if (std::fabs (expected) < std::ldexp (1.0f, -54) || ! std::isfinite (expected))
            expected = 0.0f;
        if (k >= 128 && k < 192)
            EXPECT_EQ (out[k], 0.0f) << k; // only silence in the ring: exactly nothing
        else if (k >= 192 && k < 256)
            EXPECT_NEAR (out[k], expected, 1e-18) << k;
        else
            EXPECT_NEAR (out[k], expected, 1e-6) << k;
    }
    EXPECT_NEAR (out[200], 2e-12f, 2e-18);
}

TEST (FftForm, RenderComputesOnlyWhatIsAskedAndNeedsWholeBlocks)
{
    ImpulseData impulse;
    fillImpulse (impulse, { noise (300, 12u) });
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 128, 0, 0, false);
    EXPECT_EQ (stage.renderOutput (10), 10); // no channels yet
    const std::vector<float> input = noise (200, 13u);
    const float* pointers[1] = { input.data() };
    stage.pushInput (pointers, 63, 1);
    EXPECT_EQ (stage.renderOutput (10), 0);
    EXPECT_EQ (stage.getOutputChannels()[0], nullptr);
    stage.pushInput (pointers, 137, 1);
    EXPECT_EQ (stage.renderOutput (10), 64); // one block is enough for 10
    EXPECT_EQ (stage.forwardTransforms, 1);
    EXPECT_EQ (stage.renderOutput (64), 64);
    EXPECT_EQ (stage.renderOutput (65), 128);
    EXPECT_EQ (stage.renderOutput (1000), 192); // every whole block queued, no more
    stage.consumeOutput (5000);
    EXPECT_EQ (stage.getOutputChannels()[0], nullptr);
    stage.padOutput (3, 2); // pads only the stage's one channel
    EXPECT_EQ (stage.outputs[0].available(), 12);
    EXPECT_EQ (stage.outputs[1].available(), 0);
}

TEST (FftForm, PairedChannelsWithMonoImpulseShareTransforms)
{
    const std::vector<float> h = noise (700, 21u);
    ImpulseData impulse;
    fillImpulse (impulse, { h });
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 128, 0, 0, false);
    const Channels input = { noise (1280, 22u), noise (1280, 23u) };
    StageRunner runner (stage, 2);
    runner.runAll (input, 64);
    EXPECT_EQ (stage.forwardTransforms, 20); // one per block for both channels
    EXPECT_EQ (stage.inverseTransforms, 20);

    // The error of a float FFT convolution of size N is bounded (L2 norm, so
    // per sample too) by about eps x log2(N) x ||x||2 x ||h||2; twice that
    // also covers the float sums of the partition products.
    for (int c = 0; c < 2; ++c)
    {
        const std::vector<double> expected = convolve (input[static_cast<std::size_t> (c)], h, 1280);
        const double tolerance = 2 * 7 * floatEpsilon * norm (input[static_cast<std::size_t> (c)]) * norm (h);
        for (std::size_t k = 0; k < 1280; ++k)
            ASSERT_NEAR (runner.collected[static_cast<std::size_t> (c)][k], expected[k], tolerance) << c << " " << k;
    }
}

class SharedInputTest : public ::testing::Test
{
protected:
    // Stereo impulse, P = 6 partitions of 64 taps.
    void SetUp() override
    {
        h0 = noise (384, 31u);
        h1 = noise (384, 32u);
        fillImpulse (impulse, { h0, h1 });
        stage.loadPartitions (impulse, 128, 0, 0, false);
        ASSERT_EQ (stage.impulseChannels, 2);
    }

    void expectConvolution (const StageRunner& runner, const Channels& input) const
    {
        const std::size_t length = input[0].size();
        for (int c = 0; c < 2; ++c)
        {
            const auto& x = input[static_cast<std::size_t> (c)];
            const auto& h = c == 0 ? h0 : h1;
            const std::vector<double> expected = convolve (x, h, length);
            const double tolerance = 2 * 7 * floatEpsilon * norm (x) * norm (h);
            ASSERT_EQ (runner.collected[static_cast<std::size_t> (c)].size(), length);
            for (std::size_t k = 0; k < length; ++k)
                ASSERT_NEAR (runner.collected[static_cast<std::size_t> (c)][k], expected[k], tolerance)
                    << "channel " << c << " sample " << k;
        }
    }

    std::vector<float> h0, h1;
    ImpulseData impulse;
    ConvolutionStage stage;
};

TEST_F (SharedInputTest, IdenticalInputUsesOneTransformForBothImpulseChannels)
{
    const std::vector<float> x = noise (64 * 10, 33u);
    const Channels input = { x, x };
    StageRunner runner (stage, 2);
    runner.runAll (input, 64);
    EXPECT_EQ (stage.forwardTransforms, 10);
    EXPECT_EQ (stage.inverseTransforms, 10);
    expectConvolution (runner, input);
}

TEST_F (SharedInputTest, DifferingBlockSplitsChannelsUntilTheRingHasForgottenIt)
{
    // Blocks: 0-1 identical, 2 differs, 3-7 silent (P - 1 = 5), 8-9 identical.
    const std::vector<float> x = noise (64 * 10, 34u);
    Channels input = { x, x };
    for (int k = 128; k < 192; ++k)
        input[1][static_cast<std::size_t> (k)] = -input[1][static_cast<std::size_t> (k)];
    for (int k = 192; k < 512; ++k)
        input[0][static_cast<std::size_t> (k)] = input[1][static_cast<std::size_t> (k)] = 0.0f;

    StageRunner runner (stage, 2);
    std::vector<int> forward;
    for (int block = 0; block < 10; ++block)
    {
        const std::int64_t before = stage.forwardTransforms;
        runner.run (input, static_cast<std::size_t> (block) * 64, 64);
        forward.push_back (static_cast<int> (stage.forwardTransforms - before));
        const unsigned char slotFlag = stage.historyFlags[0].data[stage.historyPosition[0]];
        if (block == 8)
        {
            EXPECT_EQ (slotFlag, 1); // shared again
        }
    }
    EXPECT_EQ (forward, (std::vector<int> { 1, 1, 2, 0, 0, 0, 0, 0, 1, 1 }));
    expectConvolution (runner, input);
}

TEST_F (SharedInputTest, ChannelOneTailSurvivesWhenBothFallSilent)
{
    // Channel 0 silent, channel 1 sounds for one block, then both are silent
    // (and so identical): channel 1's tail must ring on in full.
    Channels input (2, std::vector<float> (64 * 12, 0.0f));
    const std::vector<float> burst = noise (64, 35u);
    std::copy (burst.begin(), burst.end(), input[1].begin() + 64);
    StageRunner runner (stage, 2);
    runner.runAll (input, 64);
    expectConvolution (runner, input);
    double tailEnergy = 0.0;
    for (std::size_t k = 192; k < 448; ++k)
        tailEnergy += static_cast<double> (runner.collected[1][k]) * runner.collected[1][k];
    EXPECT_GT (tailEnergy, 1.0);

    // The same with block sizes that mix shared and separate blocks in one call.
    ConvolutionStage again;
    again.loadPartitions (impulse, 128, 0, 0, false);
    Channels longer (2, std::vector<float> (64 * 40, 0.0f));
    for (int start : { 64, 64 * 12, 64 * 13 + 7 })
    {
        const std::vector<float> more = noise (64, static_cast<unsigned> (start));
        std::copy (more.begin(), more.end(), longer[1].begin() + start);
    }
    std::copy (burst.begin(), burst.end(), longer[0].begin() + 64 * 20);
    std::copy (burst.begin(), burst.end(), longer[1].begin() + 64 * 20);
    StageRunner mixed (again, 2);
    mixed.runAll (longer, 192);
    expectConvolution (mixed, longer);
}

TEST_F (SharedInputTest, VetoedBlockEndsSharingForTheRestOfTheCall)
{
    // Blocks 0-3 identical, 4 on channel 0 alone, then silence; calls of four
    // blocks. In the call of blocks 8-11 the ring still holds block 4's own
    // spectrum for 8 and 9, and sharing may resume at 10, while channel 1 has
    // not yet taken blocks 8 and 9: pairing them would shift channel 1 by two
    // blocks and drop the tail of its block 3.
    Channels input (2, std::vector<float> (64 * 16, 0.0f));
    const std::vector<float> x = noise (64 * 5, 36u);
    std::copy (x.begin(), x.begin() + 256, input[0].begin());
    std::copy (x.begin(), x.begin() + 256, input[1].begin());
    std::copy (x.begin() + 256, x.end(), input[0].begin() + 256);
    StageRunner runner (stage, 2);
    runner.runAll (input, 256);
    expectConvolution (runner, input);
}

TEST (FftForm, ChannelCountChangesResizeRingsAndLevelOutputs)
{
    ImpulseData impulse;
    fillImpulse (impulse, { noise (500, 41u) });
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 128, 0, 0, false);
    const int ringBytes = (8 * 128 * 2 + 15) * 4;
    const Channels input = { noise (100, 42u), noise (100, 43u) };
    const float* pointers[2] = { input[0].data(), input[1].data() };

    stage.pushInput (pointers, 40, 2);
    EXPECT_EQ (stage.history[0].size, ringBytes);
    EXPECT_EQ (stage.history[1].size, ringBytes);
    EXPECT_EQ (stage.overlap[1].size, 64 * 4);

    stage.pushInput (pointers, 30, 1);
    EXPECT_EQ (stage.numChannels, 1);
    EXPECT_EQ (stage.history[1].size, 0);
    EXPECT_EQ (stage.overlap[1].size, 0);
    EXPECT_EQ (stage.inputs[1].queuedBytes, 0);
    EXPECT_EQ (stage.inputs[0].queuedBytes, 70 * 4); // queued input survives
    EXPECT_EQ (stage.historyFlags[1].size, 8);

    stage.padOutput (5, 2);
    stage.pushInput (pointers, 10, 2);
    EXPECT_EQ (stage.history[1].size, ringBytes);
    // Channel 1 is brought level with channel 0's pending 75 samples.
    EXPECT_EQ (stage.outputs[1].available(), 75 * 4);
    EXPECT_EQ (stage.inputs[1].queuedBytes, 10 * 4);
    // Channel 0 renders one block (5 + 64), channel 1 lacks a whole block.
    EXPECT_EQ (stage.renderOutput (80), 69);
    EXPECT_EQ (stage.outputs[1].available(), 75 * 4);
}

TEST (FftForm, ClearStateReproducesTheSameOutput)
{
    const Channels impulseChannels = { noise (900, 51u), noise (900, 52u) };
    ImpulseData impulse;
    fillImpulse (impulse, impulseChannels);
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 256, 0, 0, false);
    Channels input = { noise (3000, 53u), noise (3000, 54u) };
    std::copy (input[0].begin(), input[0].begin() + 500, input[1].begin()); // shared at first

    StageRunner first (stage, 2);
    first.runAll (input, 100);
    stage.clearState();
    EXPECT_EQ (stage.historyPosition[0], 0);
    EXPECT_EQ (stage.outputs[0].available(), 0);
    StageRunner second (stage, 2);
    second.runAll (input, 100);
    EXPECT_EQ (first.collected, second.collected);
}

// The older partitions' products are summed ahead of time, a share in every
// call as the next block's input arrives; the result must not depend on how
// the input is cut into calls. Input with stretches that are identical on
// both channels (shared transforms), different, silent and on channel 1
// alone, each longer than the ring, so that the sums formed ahead are
// dropped and formed again and ring positions come round again; channel 0's
// impulse has a silent partition, which counts only for shared blocks.
TEST (FftForm, SumsFormedAheadGiveTheSameBitsForAnyCallSizes)
{
    struct Case
    {
        int impulseChannels;
        int audioChannels;
        int taps; // 8 or 2 partitions of 256
        std::size_t phase;
    };
    const Case cases[] = { { 2, 2, 1800, 2600 }, { 2, 2, 300, 700 }, { 2, 2, 300, 1100 }, { 2, 2, 1800, 700 }, { 1, 2, 1800, 2600 }, { 2, 1, 1800, 2600 } };
    for (const Case& test : cases)
    {
        const std::size_t total = 8 * test.phase + 2000;
        Channels input = { noise (total, 61u), noise (total, 62u) };
        for (std::size_t k = 0; k < total; ++k)
        {
            const std::size_t phase = (k / test.phase) % 4;
            if (phase == 0)
                input[1][k] = input[0][k];
            if (phase == 2)
                input[0][k] = input[1][k] = 0.0f;
            if (phase == 3)
                input[0][k] = 0.0f;
        }
        const auto taps = static_cast<std::size_t> (test.taps);
        Channels impulseChannels = { noise (taps, 63u) };
        std::fill (impulseChannels[0].begin() + 256, impulseChannels[0].begin() + std::min<long> (512, test.taps), 0.0f);
        if (test.impulseChannels == 2)
            impulseChannels.push_back (noise (taps, 64u));
        ImpulseData impulse;
        fillImpulse (impulse, impulseChannels);
        Channels collected[2];
        const std::vector<int> callSizes[2] = { { 4096 }, { 1, 7, 64, 333, 2, 50, 1000 } };
        for (int run = 0; run < 2; ++run)
        {
            ConvolutionStage stage;
            stage.loadPartitions (impulse, 512, 0, 0, false);
            StageRunner runner (stage, test.audioChannels);
            const std::vector<int>& sizes = callSizes[run];
            for (std::size_t begin = 0, call = 0; begin < total; ++call)
            {
                const auto n = std::min<std::size_t> (static_cast<std::size_t> (sizes[call % sizes.size()]), total - begin);
                runner.run (input, begin, n);
                begin += n;
            }
            collected[run] = runner.collected;
        }
        ASSERT_EQ (collected[0][0].size(), collected[1][0].size());
        EXPECT_EQ (collected[0], collected[1]) << test.impulseChannels << " impulse channels, " << test.audioChannels
                                               << " audio channels, " << test.taps << " taps, phases of " << test.phase;
    }
}
