/*
 * Tests ConvolutionStage on its own. loadPartitions is fed impulses built by fillImpulse, and the
 * tests read back the stage's public fields: kept channel count, tap count, per-partition flags
 * and spectra. They also check queuedInputDiffers against a BlockQueue and the two spectrum
 * product helpers. Before reading partitions, the spectrum checks round the buffer's address up to
 * 16 bytes, and they invert partitions with SplitRadixFft to recover the stored taps.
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

TEST (LoadPartitions, IdenticalChannelsLoadAsOne)
{
    std::vector<float> left = noise (300, 1u);
    // An exact copy, so the two channels match bit for bit.
    std::vector<float> right = left;
    ImpulseData impulse;
    ConvolutionStage same;
    fillImpulse (impulse, { left, right });
    // fftSize 128 with the first 64 taps skipped: the 64 returned is 128 / 2, impulseLength is 300
    // - 64 = 236, and with one channel kept the second spectrum buffer stays empty.
    EXPECT_EQ (same.loadPartitions (impulse, 128, 64, 0, false), 64);
    EXPECT_EQ (same.impulseChannels, 1);
    EXPECT_EQ (same.numChannels, -1);
    EXPECT_EQ (same.impulseLength, 236);
    EXPECT_EQ (same.impulseSpectra[1].size, 0);

    // A one-ulp change on the very last tap is enough to keep two channels, so channels must match
    // exactly, not within a tolerance.
    right[299] = std::nextafter (right[299], 1.0f);
    fillImpulse (impulse, { left, right });
    ConvolutionStage different;
    different.loadPartitions (impulse, 128, 64, 0, false);
    EXPECT_EQ (different.impulseChannels, 2);
}

TEST (LoadPartitions, FlagsFollowTheUnscaledTaps)
{
    // fftSize 8: partitions of 4 taps. Partition by partition:
    // 0: ordinary taps; 1: channel 0 just below 1e-15, channel 1 at 1e-14;
    // 2: silent in both; 3: a NaN on channel 0 only; 4: an infinity on channel 0;
    // 5: one tap (partial partition).
    std::vector<float> left (21, 0.0f);
    std::vector<float> right (21, 0.0f);
    left[0] = 0.5f;
    right[1] = -0.25f;
    left[5] = 9.9e-16f;
    right[6] = 1e-14f;
    // 1e-16 alone in partition 2 still leaves that partition's flag at 0.
    left[9] = 1e-16f;
    left[13] = std::numeric_limits<float>::quiet_NaN();
    left[17] = std::numeric_limits<float>::infinity();
    left[20] = 0.125f;

    ImpulseData impulse;
    fillImpulse (impulse, { left, right });
    ConvolutionStage stage;
    // As with 128 giving 64 above, the return is half of fftSize.
    EXPECT_EQ (stage.loadPartitions (impulse, 8, 0, 0, false), 4);
    ASSERT_EQ (stage.impulseBlockFlags[0].size, 6);
    ASSERT_EQ (stage.impulseBlockFlags[1].size, 6);
    // Read off the taps: a tap of 1e-14 or above gives 2, 9.9e-16 gives 1, and 1e-16 or nothing
    // gives 0. The NaN partition flags 0, the infinity 2, and partition 5's 0.125 gives 2.
    const unsigned char expected0[] = { 2, 1, 0, 0, 2, 2 };
    const unsigned char expected1[] = { 2, 2, 0, 0, 0, 0 };
    for (int j = 0; j < 6; ++j)
    {
        EXPECT_EQ (stage.impulseBlockFlags[0].data[j], expected0[j]) << j;
        EXPECT_EQ (stage.impulseBlockFlags[1].data[j], expected1[j]) << j;
    }

    // Partition 4 holds the infinity as 0 and partition 5 its one tap scaled
    // by 1/8 and zero-padded: the inverse transform gives 8 x the stored taps.
    const auto aligned = [] (const GrowableBuffer& buffer)
    {
        // Rounds up to the next multiple of 16; an address 3 past a multiple moves up 13 bytes.
        const auto address = reinterpret_cast<std::uintptr_t> (buffer.data);
        return reinterpret_cast<Complex*> ((address + 15u) & ~static_cast<std::uintptr_t> (15u));
    };
    Complex* partitions = aligned (stage.impulseSpectra[0]);
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (partitions) % 16u, 0u);
    // Six partitions of 8 complex values of two 4-byte floats, plus 15 x 4 bytes.
    EXPECT_EQ (stage.impulseSpectra[0].size, (6 * 8 * 2 + 15) * 4);
    std::vector<Complex> partition (partitions + 4 * 8, partitions + 6 * 8);
    SplitRadixFft::transform (partition.data(), 8, true);
    SplitRadixFft::transform (partition.data() + 8, 8, true);
    for (int k = 0; k < 16; ++k)
    {
        // Index 8 is tap 0 of partition 5, the 0.125 from left[20]; everything else, all of
        // partition 4 included, is 0.
        const float expected = k == 8 ? 0.125f : 0.0f;
        EXPECT_NEAR (partition[static_cast<std::size_t> (k)].re, expected, 1e-7) << k;
        EXPECT_NEAR (partition[static_cast<std::size_t> (k)].im, 0.0f, 1e-7) << k;
    }
}

// A tap below 2^-54 x fftSize becomes 0 once scaled by 1/fftSize, also in a
// partition that other taps make non-silent, while it still counts for the
// flags (which look at the unscaled taps); one at the bound is kept.
TEST (LoadPartitions, TinyTapsAreFlushedAfterScaling)
{
    struct Case
    {
        int fftSize;
        float tiny;
        bool kept;
    };
    // For 128 the bound is 2^-54 x 2^7 = 2^-47. For 32768 it is 2^-54 x 2^15 = 2^-39, about
    // 1.8e-12, which 1e-12 falls below.
    const Case cases[] = {
        { 128, std::nextafter (std::ldexp (1.0f, -47), 0.0f), false },
        { 128, std::ldexp (1.0f, -47), true },
        { 32768, 1e-12f, false },
        { 32768, std::ldexp (1.0f, -39), true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.tiny);
        // Partition 0: an ordinary tap and the tiny one; partition 1: the tiny
        // tap alone.
        const int L = c.fftSize / 2;
        std::vector<float> taps (static_cast<std::size_t> (2 * L), 0.0f);
        taps[0] = 0.5f;
        taps[3] = c.tiny;
        taps[static_cast<std::size_t> (L) + 5] = c.tiny;
        // The same taps without the tiny ones, loaded into a reference stage for a byte
        // comparison.
        std::vector<float> without = taps;
        without[3] = without[static_cast<std::size_t> (L) + 5] = 0.0f;

        ImpulseData impulse;
        fillImpulse (impulse, { taps });
        ConvolutionStage stage;
        stage.loadPartitions (impulse, c.fftSize, 0, 0, false);
        fillImpulse (impulse, { without });
        ConvolutionStage reference;
        reference.loadPartitions (impulse, c.fftSize, 0, 0, false);

        ASSERT_EQ (stage.impulseBlockFlags[0].size, 2);
        // Partition 1 also flags 2 although its only tap is the tiny one.
        EXPECT_EQ (stage.impulseBlockFlags[0].data[0], 2);
        EXPECT_EQ (stage.impulseBlockFlags[0].data[1], 2);
        const std::size_t spectrumBytes = static_cast<std::size_t> (c.fftSize) * sizeof (Complex);
        const Complex* spectra = alignedSpectra (stage.impulseSpectra[0]);
        // Partition 0 equals the reference byte for byte exactly when the tiny tap was flushed.
        EXPECT_EQ (std::memcmp (spectra, alignedSpectra (reference.impulseSpectra[0]), spectrumBytes) == 0, ! c.kept);
        const std::vector<Complex> zeros (static_cast<std::size_t> (c.fftSize), Complex { 0.0f, 0.0f });
        // Partition 1 starts fftSize complex values later and is all zeros exactly when its lone
        // tap was flushed.
        EXPECT_EQ (std::memcmp (spectra + c.fftSize, zeros.data(), spectrumBytes) == 0, ! c.kept);
    }
}

TEST (LoadPartitions, SegmentLimitsAndSingleTap)
{
    ImpulseData impulse;
    fillImpulse (impulse, { noise (1000, 2u) });
    ConvolutionStage stage;
    // 1000 - 256 = 744 taps follow the offset and all are kept with 768 as third argument; at 256
    // taps per partition that is 3 partitions, the last holding 232.
    stage.loadPartitions (impulse, 512, 256, 768, false);
    EXPECT_EQ (stage.impulseLength, 744);
    EXPECT_EQ (stage.impulseBlockFlags[0].size, 3);

    ConvolutionStage single;
    // An offset of 999 leaves just the last tap, still one partition.
    single.loadPartitions (impulse, 128, 999, 0, false);
    EXPECT_EQ (single.impulseLength, 1);
    EXPECT_EQ (single.impulseBlockFlags[0].size, 1);
}

TEST (QueuedInputDiffers, ComparesWithinOneTrillionthAcrossBlocks)
{
    BlockQueue queue;
    const std::vector<float> first = noise (20000, 8u);
    const std::vector<float> second = noise (20000, 9u);
    queue.append (first.data(), 20000 * 4);
    queue.append (second.data(), 20000 * 4); // 160000 bytes: spans three blocks
    // Drops 10000 floats, so the queue holds first[10000..] then second, 30000 floats, as block
    // rebuilds.
    queue.consume (10000 * 4);
    std::vector<float> block (first.begin() + 10000, first.end());
    block.insert (block.end(), second.begin(), second.end());
    const int bytes = static_cast<int> (block.size()) * 4;

    EXPECT_FALSE (ConvolutionStage::queuedInputDiffers (queue, block.data(), bytes));
    EXPECT_FALSE (ConvolutionStage::queuedInputDiffers (queue, block.data(), 0));
    // Four bytes more than are queued counts as a difference.
    EXPECT_TRUE (ConvolutionStage::queuedInputDiffers (queue, block.data(), bytes + 4));

    std::vector<float> tiny (block.size(), 0.0f);
    BlockQueue zeros;
    zeros.append (tiny.data(), bytes);
    tiny[17000] = 0.9e-12f;
    // Against zero, 0.9e-12 is within one trillionth and 2e-12 is not.
    EXPECT_FALSE (ConvolutionStage::queuedInputDiffers (zeros, tiny.data(), bytes));
    tiny[17000] = 2e-12f;
    EXPECT_TRUE (ConvolutionStage::queuedInputDiffers (zeros, tiny.data(), bytes));
    tiny[17000] = std::numeric_limits<float>::quiet_NaN();
    // A NaN is not reported as differing, while an infinity is.
    EXPECT_FALSE (ConvolutionStage::queuedInputDiffers (zeros, tiny.data(), bytes));
    tiny[17000] = std::numeric_limits<float>::infinity();
    EXPECT_TRUE (ConvolutionStage::queuedInputDiffers (zeros, tiny.data(), bytes));

    std::vector<float> changed = block;
    changed[29000] = -changed[29000] + 1.0f; // in the last of the three blocks
    EXPECT_TRUE (ConvolutionStage::queuedInputDiffers (queue, changed.data(), bytes));
    // The first 29000 floats stop just before the changed one.
    EXPECT_FALSE (ConvolutionStage::queuedInputDiffers (queue, changed.data(), 29000 * 4));
    // Comparing leaves the queue as it was: 120000 bytes still queued.
    EXPECT_EQ (queue.queuedBytes, bytes); // nothing consumed
}

TEST (SpectrumProducts, SinglePrecisionComplexProductsOnPairs)
{
    alignas (16) Complex a[4] = { { 1.5f, -2.0f }, { 3.0f, 0.5f }, { -1.0f, 4.0f }, { 0.25f, 0.75f } };
    alignas (16) Complex b[4] = { { 2.0f, 1.0f }, { -0.5f, 2.5f }, { 3.0f, -1.0f }, { 8.0f, 4.0f } };
    alignas (16) Complex product[4] = {};
    ConvolutionStage::multiplySpectra (product, a, b, 4);
    for (int k = 0; k < 4; ++k)
    {
        // Each result must equal the float expressions bit for bit, not just approximately.
        EXPECT_EQ (product[k].re, a[k].re * b[k].re - a[k].im * b[k].im);
        EXPECT_EQ (product[k].im, a[k].re * b[k].im + a[k].im * b[k].re);
    }
    alignas (16) Complex sum[4] = { { 1.0f, 1.0f }, { 1.0f, 1.0f }, { 1.0f, 1.0f }, { 1.0f, 1.0f } };
    ConvolutionStage::multiplyAccumulateSpectra (sum, a, b, 4);
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ (sum[k].re, 1.0f + product[k].re);
        EXPECT_EQ (sum[k].im, 1.0f + product[k].im);
    }
    alignas (16) Complex untouched[4] = {};
    // Counts of 3 and 1 leave every entry at zero, as the loop below expects.
    ConvolutionStage::multiplySpectra (untouched, a, b, 3);
    ConvolutionStage::multiplyAccumulateSpectra (untouched, a, b, 1);
    for (const Complex& value : untouched)
        EXPECT_TRUE (value.re == 0.0f && value.im == 0.0f);
}
