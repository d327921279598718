/*
 * Tests the direct-form path of ConvolutionStage, which loadPartitions selects when its last
 * argument is true, together with flushDenormal. Each test feeds input through StageRunner or
 * straight through pushInput and renderOutput, then compares the collected output exactly. The
 * expected values come from directFormOf, which is given the same call splits, because an output's
 * precision depends on where it falls within a call.
 */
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

TEST (FlushDenormal, KeepsExactlyTheFiniteValuesFromTwoToTheMinus54)
{
    // Magnitudes of at least 2^-54 survive; the float just below that, and every normal and
    // subnormal value under it, flush to zero.
    const float smallestKept = std::ldexp (1.0f, -54);
    struct Case
    {
        float input;
        bool kept;
    };
    const Case cases[] = {
        { 1.0f, true },
        { -3.5e20f, true },
        { std::numeric_limits<float>::max(), true },
        { smallestKept, true },
        { -smallestKept, true },
        { std::nextafter (smallestKept, 0.0f), false },
        { 1e-17f, false },
        { std::numeric_limits<float>::min(), false },
        { std::numeric_limits<float>::denorm_min(), false },
        { -1e-40f, false },
        { 0.0f, false },
        { std::numeric_limits<float>::infinity(), false },
        { -std::numeric_limits<float>::infinity(), false },
        { std::numeric_limits<float>::quiet_NaN(), false },
        { floatFromBits (0xffc00001u), false },
    };
    // Kept inputs must come back bit-identical; every other input, including infinities and NaNs,
    // must become exactly 0.
    for (const Case& c : cases)
    {
        const float flushed = flushDenormal (c.input);
        if (c.kept)
            EXPECT_EQ (flushed, c.input) << c.input;
        else
            EXPECT_EQ (flushed, 0.0f) << c.input;
    }
}

TEST (DirectForm, SummationOrderAndPrecisionAreExact)
{
    for (int t : { 1, 3, 4, 7, 64 })
    {
        const std::vector<float> taps = noise (t, 11u + static_cast<unsigned> (t));
        // These call sizes sum to 417, so the calls mix odd and even lengths, with single samples
        // at both ends.
        const std::vector<int> calls = { 1, 7, 64, 2, 5, 333, 4, 1 };
        int total = 0;
        for (int n : calls)
            total += n;
        const std::vector<float> input = noise (total, 99u);

        ImpulseData impulse;
        fillImpulse (impulse, { taps });
        ConvolutionStage stage;
        // A return of 0 with fftSize 0 shows that no FFT partitions are set up on this path.
        EXPECT_EQ (stage.loadPartitions (impulse, 128, 0, 0, true), 0);
        EXPECT_EQ (stage.fftSize, 0);
        StageRunner runner (stage, 1);
        std::size_t begin = 0;
        for (int n : calls)
        {
            runner.run ({ input }, begin, static_cast<std::size_t> (n));
            begin += static_cast<std::size_t> (n);
        }

        // Because directFormOf takes the call sizes, equality holds only if the stage rounds
        // exactly as each call's position requires.
        const std::vector<float> expected = directFormOf (taps, input, calls);
        ASSERT_EQ (runner.collected[0].size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ (runner.collected[0][i], expected[i]) << "taps " << t << ", output " << i;

        // The single-precision outputs really differ from an all-double evaluation.
        if (t == 64)
        {
            // Split 416 + 1 so that every compared output (the loop stops before the last) is
            // evaluated as part of a pair, unlike the uneven splits above.
            const std::vector<float> allPairs = directFormOf (taps, input, { total - 1, 1 });
            int differences = 0;
            for (std::size_t i = 0; i + 1 < expected.size(); ++i)
                differences += allPairs[i] != expected[i] ? 1 : 0;
            EXPECT_GT (differences, 0);
        }
    }
}

TEST (DirectForm, OddLastOutputRoundsProductsInSinglePrecision)
{
    // Taps (-1, 1 + 2^-12, 0, 0), input (1 + 2^-12, 1 + 2^-11): the second
    // output is (1 + 2^-12)^2 - (1 + 2^-11) = 2^-24 in double, but 0 when the
    // product is rounded to float first.
    const float a = 1.0f + std::ldexp (1.0f, -12);
    const std::vector<float> taps = { -1.0f, a, 0.0f, 0.0f };
    const std::vector<float> input = { a, 1.0f + std::ldexp (1.0f, -11) };
    ImpulseData impulse;
    fillImpulse (impulse, { taps });
    // In calls of 1, each output is the odd last of its call and rounds its products to float,
    // giving 0. In calls of 2, the pair keeps 2^-24.
    for (int callSize : { 1, 2 })
    {
        ConvolutionStage stage;
        stage.loadPartitions (impulse, 0, 0, 0, true);
        StageRunner runner (stage, 1);
        runner.runAll ({ input }, callSize);
        ASSERT_EQ (runner.collected[0].size(), 2u);
        EXPECT_EQ (runner.collected[0][0], -a);
        EXPECT_EQ (runner.collected[0][1], callSize == 1 ? 0.0f : std::ldexp (1.0f, -24)) << callSize;
    }
}

TEST (DirectForm, UnitInputAfterClearGivesTheTapsOnBothChannels)
{
    const std::vector<float> taps = noise (37, 5u);
    ImpulseData impulse;
    fillImpulse (impulse, { taps });
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 0, 0, 0, true);

    Channels input (2, std::vector<float> (60, 0.0f));
    input[1][0] = 0.25f;
    // The warm-up leaves noisy history in the stage; clearState must erase it, or the first 37
    // outputs would carry old input.
    StageRunner warmUp (stage, 2);
    warmUp.runAll (Channels (2, noise (50, 6u)), 13);
    stage.clearState();

    input[0][0] = 1.0f;
    StageRunner runner (stage, 2);
    runner.runAll (input, 7);
    // Outputs past tap 36 must be exactly zero, and channel 1, driven by 0.25, must scale every
    // tap exactly.
    for (std::size_t i = 0; i < 60; ++i)
    {
        const float tap = i < taps.size() ? taps[i] : 0.0f;
        EXPECT_EQ (runner.collected[0][i], tap) << i;
        EXPECT_EQ (runner.collected[1][i], 0.25f * tap) << i;
    }
}

TEST (DirectForm, WithoutTapsPassesInputAndSilence)
{
    ImpulseData impulse; // empty
    ConvolutionStage stage;
    stage.loadPartitions (impulse, 0, 0, 0, true);
    const std::vector<float> input = noise (9, 3u);
    // Channel 1 has a null pointer and is expected to render as silence, while channel 0, with no
    // taps, passes through unchanged.
    const float* pointers[2] = { input.data(), nullptr };
    stage.pushInput (pointers, 9, 2);
    EXPECT_EQ (stage.renderOutput (9), 9);
    float** out = stage.getOutputChannels();
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ (out[0][i], input[static_cast<std::size_t> (i)]);
        EXPECT_EQ (out[1][i], 0.0f);
    }
}
