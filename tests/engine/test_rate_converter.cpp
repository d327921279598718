#include "ConvolutionReference.h"
#include "EngineAllocLimit.h"
#include "FloatBits.h"
#include "RateConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace qor::engine;

namespace
{
const float* tableOf (const RateConverter& rc)
{
    return reinterpret_cast<const float*> (rc.sincTable.data);
}

const float* areaOf (const RateConverter& rc)
{
    return reinterpret_cast<const float*> (rc.input.data);
}

struct Converter : RateConverter
{
    Converter (double inRate, double outRate)
    {
        configureSinc();
        setRates (inRate, outRate);
    }

    // One call pair, as a whole-buffer conversion makes it: announce, copy
    // what fits of x, produce. Returns produceOutput's count.
    int run (const std::vector<float>& x, float* destination, int outputs)
    {
        float* area = nullptr;
        const int announced = prepareInput (outputs, 1, &area);
        const int n = std::min (static_cast<int> (x.size()), announced);
        std::copy (x.begin(), x.begin() + n, area);
        return produceOutput (destination, static_cast<int> (x.size()), outputs, 1);
    }
};
} // namespace

TEST (RateConverter, StartsIdleAndTakesRatesOfAtLeastOne)
{
    RateConverter rc;
    EXPECT_EQ (rc.inputRate, 44100.0);
    EXPECT_EQ (rc.outputRate, 44100.0);
    EXPECT_EQ (rc.ratio, 1.0);
    EXPECT_EQ (rc.position, 0.0);
    EXPECT_EQ (rc.cutoff, -1.0);
    EXPECT_EQ (rc.tableTaps, 0);
    EXPECT_EQ (rc.tablePhases, 1);
    EXPECT_EQ (rc.pendingInput, 0);
    EXPECT_EQ (rc.heldSamples, 0);
    EXPECT_EQ (rc.input.size, 0);
    EXPECT_EQ (rc.input.granularity, 4096);
    EXPECT_EQ (rc.sincTable.size, 0);
    EXPECT_EQ (rc.sincTable.granularity, 4096);
    rc.configureSinc();
    EXPECT_EQ (rc.taps, 64);
    EXPECT_EQ (rc.phases, 32);

    rc.setRates (44100.0, 48000.0);
    EXPECT_EQ (rc.ratio, 44100.0 / 48000.0);
    EXPECT_EQ (rc.ratio, 0.91875);

    // Unchanged rates change nothing, not even a ratio set by hand; the
    // position and the history are never touched.
    rc.ratio = 7.0;
    rc.position = 0.25;
    rc.heldSamples = 31;
    rc.setRates (44100.0, 48000.0);
    EXPECT_EQ (rc.ratio, 7.0);
    EXPECT_EQ (rc.position, 0.25);
    EXPECT_EQ (rc.heldSamples, 31);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double in, out, storedIn, storedOut;
    } cases[] = { { 0.5, -3.0, 1.0, 1.0 }, { 0.0, 96000.0, 1.0, 96000.0 }, { nan, 8000.0, 1.0, 8000.0 }, { 22050.0, inf, 22050.0, 1.0 }, { 1.0, 1.0, 1.0, 1.0 } };
    for (const auto& c : cases)
    {
        rc.setRates (c.in, c.out);
        EXPECT_EQ (rc.inputRate, c.storedIn) << c.in;
        EXPECT_EQ (rc.outputRate, c.storedOut) << c.out;
        EXPECT_EQ (rc.ratio, c.storedIn / c.storedOut);
    }
}

// Full band: rows 0 and 32 are the centre tap alone; every row passes a
// constant at unit gain.
TEST (RateConverter, FullBandTableIsTheCentreTapAloneOnWholeSamples)
{
    RateConverter rc;
    rc.configureSinc();
    rc.buildSincTable (1.0);
    ASSERT_EQ (rc.tableTaps, 64);
    EXPECT_EQ (rc.tablePhases, 32);
    EXPECT_EQ (rc.cutoff, 1.0);
    ASSERT_EQ (rc.sincTable.size, 33 * 64 * 4);
    const float* table = tableOf (rc);

    EXPECT_EQ (table[32], 1.0000002f);
    EXPECT_EQ (table[32 * 64 + 31], 1.0000002f);
    for (int t = 0; t < 64; ++t)
    {
        if (t != 32)
        {
            EXPECT_LT (std::abs (table[t]), 1e-6f) << t;
        }
        if (t != 31)
        {
            EXPECT_LT (std::abs (table[32 * 64 + t]), 1e-6f) << t;
        }
    }
    // Row 16 is the kernel half-way between taps 31 and 32, symmetric about them.
    for (int t = 0; t < 32; ++t)
        EXPECT_NEAR (table[16 * 64 + t], table[16 * 64 + 63 - t], 1e-7f) << t;
    EXPECT_GT (table[16 * 64 + 31], 0.6f);
}

TEST (RateConverter, EveryRowSumsToOneAtEveryCutoff)
{
    for (const double ratio : { 1.0, 1.378125, 2.0, 5.5125 })
    {
        RateConverter rc;
        rc.configureSinc();
        const double cutoff = ratio > 1.0 ? 1.0 / (ratio * 1.03) : 1.0;
        rc.buildSincTable (cutoff);
        ASSERT_EQ (rc.tableTaps, 64);
        const float* table = tableOf (rc);
        for (int r = 0; r <= 32; ++r)
        {
            double sum = 0.0;
            for (int t = 0; t < 64; ++t)
                sum += table[r * 64 + t];
            EXPECT_NEAR (sum, 1.0, 1e-6) << "cutoff " << cutoff << " row " << r;
        }
        // The normalisation factor, seen at row 0's centre, is close to the cutoff.
        EXPECT_NEAR (table[32], cutoff, 0.01 * cutoff);
    }
}

TEST (RateConverter, TableIsBuiltOnlyForANewCutoff)
{
    RateConverter rc;
    rc.configureSinc();
    rc.buildSincTable (0.5);
    auto* table = reinterpret_cast<float*> (rc.sincTable.data);
    table[0] = 42.0f;
    rc.buildSincTable (0.5);
    EXPECT_EQ (table[0], 42.0f);
    rc.buildSincTable (0.25);
    EXPECT_EQ (rc.cutoff, 0.25);
    EXPECT_NE (tableOf (rc)[0], 42.0f);
}

// The cutoff each host rate gets when impulse response 1 (44100 Hz) is converted.
TEST (RateConverter, CutoffFollowsTheRatio)
{
    const struct
    {
        double rate, ratio, cutoff;
    } cases[] = { { 8000, 5.5125, 0.17612 }, { 22050, 2.0, 0.48544 }, { 32000, 1.378125, 0.70449 }, { 48000, 0.91875, 1.0 }, { 88200, 0.5, 1.0 }, { 96000, 0.459375, 1.0 }, { 192000, 0.2296875, 1.0 } };
    for (const auto& c : cases)
    {
        Converter rc (44100.0, c.rate);
        EXPECT_EQ (rc.ratio, c.ratio) << c.rate;
        std::vector<float> out (16);
        rc.run (std::vector<float> (100, 0.0f), out.data(), 16);
        EXPECT_NEAR (rc.cutoff, c.cutoff, 5e-6) << c.rate;
        if (c.ratio <= 1.0)
        {
            EXPECT_EQ (rc.cutoff, 1.0) << c.rate;
        }
    }
}

TEST (RateConverter, PrepareInputPutsHistoryFirstAndAnnouncesWhatOutputsNeed)
{
    Converter rc (44100.0, 48000.0);
    // The worked case: 370413 outputs need 37 + truncate(370413 x 0.91875) samples.
    float* area = nullptr;
    EXPECT_EQ (rc.prepareInput (370413, 1, &area), 340353);
    EXPECT_EQ (rc.pendingInput, 340353);
    EXPECT_EQ (rc.heldSamples, 31);
    EXPECT_EQ (area, areaOf (rc) + 31);
    EXPECT_GE (rc.input.size, (31 + 340353) * 4);

    // After a run and a reset the history is zeros again, whatever the area held.
    std::fill_n (area, 340353, 0.5f);
    std::vector<float> out (100);
    rc.produceOutput (out.data(), 340353, 100, 1);
    rc.resetPosition (0.0);
    EXPECT_EQ (rc.heldSamples, 0);
    EXPECT_EQ (rc.pendingInput, 0);
    EXPECT_EQ (rc.position, 0.0);
    EXPECT_EQ (rc.prepareInput (10, 1, &area), 37 + 9);
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ (areaOf (rc)[i], 0.0f) << i;

    // Channel counts other than 1 do nothing.
    Converter idle (44100.0, 48000.0);
    for (const int channels : { 0, -1, 2 })
    {
        area = nullptr;
        EXPECT_EQ (idle.prepareInput (100, channels, &area), 0);
        EXPECT_EQ (area, nullptr);
        EXPECT_EQ (idle.produceOutput (out.data(), 100, 100, channels), 0);
        EXPECT_EQ (idle.heldSamples, 0);
        EXPECT_EQ (idle.input.size, 0);
    }
    // A negative start position would read before the history.
    idle.resetPosition (-3.5);
    EXPECT_EQ (idle.position, 0.0);
}

// Given less input than announced, the converter runs on into a tail of zeros
// but counts only the outputs whose position the real input backs.
TEST (RateConverter, OutputsMadeFromTheTailAreWrittenButNotCounted)
{
    const struct
    {
        double inRate, outRate;
        int length, outputs, counted;
    } cases[] = { { 44100, 44100, 100, 200, 100 },
                  { 44100, 88200, 100, 400, 200 },
                  { 88200, 44100, 100, 100, 50 },
                  { 44100, 48000, 1000, 1200, 1088 } };
    for (const auto& c : cases)
    {
        Converter rc (c.inRate, c.outRate);
        const std::vector<float> x = noise (c.length, 3u);
        std::vector<float> out (static_cast<std::size_t> (c.outputs) + 1,
                                std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ (rc.run (x, out.data(), c.outputs), c.counted) << c.inRate << " to " << c.outRate;
        for (int k = 0; k < c.outputs; ++k)
            ASSERT_FALSE (std::isnan (out[k])) << k;
        EXPECT_TRUE (std::isnan (out[c.outputs]));
        // Far enough past the end the kernel sees only zeros.
        EXPECT_EQ (out[c.outputs - 1], 0.0f);
        // Nothing is held over: the run consumed the input and the tail.
        EXPECT_EQ (rc.heldSamples, 0);
    }

    // Asked for more outputs than were announced, the run goes on through the
    // whole tail, 2 x (64 + 237 - 100) = 402 zeros after 31 + 100 samples: the
    // kernel's last start is area sample 533 - 65 = 467.
    Converter rc (44100.0, 44100.0);
    float* area = nullptr;
    ASSERT_EQ (rc.prepareInput (200, 1, &area), 237);
    const std::vector<float> x = noise (100, 3u);
    std::copy (x.begin(), x.end(), area);
    std::vector<float> out (1000, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ (rc.produceOutput (out.data(), 100, 1000, 1), 100);
    const auto written = std::find_if (out.begin(), out.end(), [] (float v)
                                       { return std::isnan (v); });
    EXPECT_EQ (written - out.begin(), 468);
}

// Streamed in blocks of random size, the converter gives the outputs of one
// whole run. With a ratio that is a power of two every position is exact and
// so is every output. Otherwise the running position sums differ by rounding
// (1e-9 of a sample here, which moves an output by less than 1e-7), and a
// position that lands on a whole sample in one run and just below it in the
// other reads the kernel's first tap (q = 0) one sample early instead of its
// last tap (q = 64) one sample late: the outputs then differ by at most the
// sum of those two end taps, for inputs within +-1.
TEST (RateConverter, StreamingInBlocksGivesTheWholeRunsOutputs)
{
    constexpr int length = 9000;
    const std::vector<float> x = noise (length, 17u);
    const struct
    {
        double inRate, outRate;
        bool exact;
    } cases[] = { { 44100, 88200, true }, { 88200, 44100, true }, { 44100, 11025, true }, { 44100, 48000, false }, { 44100, 32000, false } };
    std::mt19937 random (8u);
    for (const auto& c : cases)
    {
        const double ratio = c.inRate / c.outRate;
        const int outputs = static_cast<int> (length / ratio);
        Converter whole (c.inRate, c.outRate);
        std::vector<float> expected (static_cast<std::size_t> (outputs));
        whole.run (x, expected.data(), outputs);
        const float* table = tableOf (whole);
        const double tolerance = std::abs (table[0]) + std::abs (table[32 * 64 + 63]) + 1e-7;

        Converter streamed (c.inRate, c.outRate);
        std::vector<float> got (static_cast<std::size_t> (outputs) + 1024);
        std::uniform_int_distribution<int> blockSize (1, 700);
        int done = 0;
        int fed = 0;
        while (done < outputs)
        {
            const int block = std::min (blockSize (random), outputs - done);
            float* area = nullptr;
            const int announced = streamed.prepareInput (block, 1, &area);
            const int n = std::min (announced, length - fed);
            std::copy (x.begin() + fed, x.begin() + fed + n, area);
            fed += n;
            const int produced = streamed.produceOutput (got.data() + done, n, block, 1);
            if (n == announced)
            {
                ASSERT_EQ (produced, block) << "full input gives every output asked for";
            }
            if (produced == 0)
                break;
            done += produced;
        }

        int compared = 0;
        for (int k = 0; k < outputs && k * ratio <= length - 34; ++k, ++compared)
        {
            if (c.exact)
            {
                ASSERT_EQ (bitsOf (got[k]), bitsOf (expected[k])) << c.outRate << " output " << k;
            }
            else
            {
                ASSERT_NEAR (got[k], expected[k], tolerance) << c.outRate << " output " << k;
            }
        }
        EXPECT_GT (compared, outputs * 9 / 10);
    }
}

TEST (RateConverter, WithoutMemoryForTheHistoryNothingIsAnnounced)
{
    Converter rc (44100.0, 48000.0);
    const EngineAllocLimit limit (0);
    float* area = reinterpret_cast<float*> (&rc);
    EXPECT_EQ (rc.prepareInput (100, 1, &area), 0);
    EXPECT_EQ (area, nullptr);
    std::vector<float> out (100, 5.0f);
    EXPECT_EQ (rc.produceOutput (out.data(), 100, 100, 1), 0);
    EXPECT_EQ (out[0], 5.0f);
}

// The area's first allocation (31 samples) gets the smallest capacity, 4000
// bytes; a request that cannot grow it is halved until it fits there:
// 10037 -> 5018 -> 2509 -> 1254 -> 627, and 31 + 627 <= 1000 samples.
TEST (RateConverter, ShortOfMemoryTheAnnouncedInputIsHalvedUntilItFits)
{
    Converter rc (44100.0, 44100.0);
    const EngineAllocLimit limit (4000);
    float* area = nullptr;
    EXPECT_EQ (rc.prepareInput (10000, 1, &area), 627);
    EXPECT_EQ (rc.pendingInput, 627);
    EXPECT_EQ (area, areaOf (rc) + 31);
}

// Without room for the tail the run stops where the kernel would leave the
// real input; what it made is what a run with the tail makes there.
TEST (RateConverter, ShortOfMemoryForTheTailTheRunStopsEarlier)
{
    const std::vector<float> x = noise (2000, 4u);
    Converter normal (44100.0, 44100.0);
    std::vector<float> expected (4000);
    EXPECT_EQ (normal.run (x, expected.data(), 4000), 2000);

    Converter rc (44100.0, 44100.0);
    float* area = nullptr;
    ASSERT_EQ (rc.prepareInput (4000, 1, &area), 4037);
    std::copy (x.begin(), x.end(), area);
    std::vector<float> out (4000, 9.0f);
    int produced = 0;
    {
        // The area holds 31 + 4037 samples; the tail would take 4202 more.
        const EngineAllocLimit limit (static_cast<std::size_t> (rc.input.allocatedBytes));
        produced = rc.produceOutput (out.data(), 2000, 4000, 1);
    }
    // Positions 0 .. 1965: the last reads area samples 1965 .. 2028 of 2031.
    EXPECT_EQ (produced, 1966);
    for (int k = 0; k < produced; ++k)
        ASSERT_EQ (bitsOf (out[k]), bitsOf (expected[k])) << k;
    for (int k = produced; k < 4000; ++k)
        ASSERT_EQ (out[k], 9.0f) << k;
}

// Without a table every output of the call is 0.0; the next call builds it.
TEST (RateConverter, WithoutMemoryForTheTableOutputsAreSilentUntilTheNextCall)
{
    const std::vector<float> x = noise (300, 6u);
    Converter rc (44100.0, 48000.0);
    float* area = nullptr;
    const int announced = rc.prepareInput (100, 1, &area);
    std::copy (x.begin(), x.begin() + announced, area);
    std::vector<float> out (100, 9.0f);
    int produced = 0;
    {
        const EngineAllocLimit limit (0);
        produced = rc.produceOutput (out.data(), announced, 100, 1);
    }
    EXPECT_EQ (rc.tableTaps, 0);
    EXPECT_EQ (produced, 100);
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ (bitsOf (out[k]), 0u) << k;

    const int more = rc.prepareInput (100, 1, &area);
    ASSERT_GT (more, 0);
    std::copy (x.begin() + announced, x.begin() + announced + more, area);
    rc.produceOutput (out.data(), more, 100, 1);
    EXPECT_EQ (rc.tableTaps, 64);
    EXPECT_NE (out[50], 0.0f);
}
