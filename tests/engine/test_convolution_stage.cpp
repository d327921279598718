/*
 * Tests a stage that convolves one or two audio channels with an impulse response, either in a
 * direct form (chosen when the last argument of loadPartitions is true) or as a partitioned FFT
 * convolution working in blocks of half the FFT size. StageRunner drives the stage through the
 * cycle pushInput, renderOutput, getOutputChannels, consumeOutput and gathers everything it emits,
 * and directFormOf recomputes the direct form's exact arithmetic so its output can be compared bit
 * for bit. The FFT-form results are checked against convolve within a bound built from
 * floatEpsilon and norm, or against a second run of the same stage. Other tests pin down how taps
 * are flushed, partitioned and flagged, when channels share one transform, and that state changes
 * and call sizes leave the output unchanged.
 */
#include "ConvolutionReference.h"
#include "ConvolutionStage.h"
#include "FloatBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace qor::engine;

namespace
{
// Feeds a stage block by block (each call pushes `blockSize` samples per
// channel and renders them) and collects everything it outputs.
class StageRunner
{
public:
    // The stage is held by reference and must outlive the runner. collected gets one vector per
    // channel here, so run can append without checking its size.
    explicit StageRunner(ConvolutionStage& stageToRun, int channels) : stage(stageToRun), numChannels(channels)
    {
        collected.resize(static_cast<std::size_t>(channels));
    }

    // Pushes `count` samples per channel starting at `begin`, asks for `count` rendered samples
    // and appends however many the stage reports ready. In FFT form that can be 0 (less than a
    // whole block queued) or more than `count` (a whole block), so collected may run ahead of or
    // behind the input until the end.
    void run(const Channels& input, std::size_t begin, std::size_t count)
    {
        // Room for two channel pointers only; entries past numChannels stay null.
        const float* pointers[2] = { nullptr, nullptr };
        for (int c = 0; c < numChannels; ++c)
            pointers[c] = input[static_cast<std::size_t>(c)].data() + begin;
        stage.pushInput(pointers, static_cast<int>(count), numChannels);
        // The returned count, not `count`, is what may be read from the output channels.
        const int ready = stage.renderOutput(static_cast<int>(count));
        float** out = stage.getOutputChannels();
        for (int c = 0; c < numChannels; ++c)
            if (ready > 0)
                collected[static_cast<std::size_t>(c)].insert(collected[static_cast<std::size_t>(c)].end(), out[c],
                                                              out[c] + ready);
        // Consuming exactly what was copied means the next call's getOutputChannels starts after
        // these samples, so nothing is collected twice.
        stage.consumeOutput(ready);
    }

    // Cuts every channel into calls of blockSize, the last one shorter; 60 samples at 7 give eight
    // calls of 7 and one of 4. Channel 0's length is taken for all channels.
    void runAll(const Channels& input, int blockSize)
    {
        for (std::size_t begin = 0; begin < input[0].size(); begin += static_cast<std::size_t>(blockSize))
            run(input, begin, std::min<std::size_t>(static_cast<std::size_t>(blockSize), input[0].size() - begin));
    }

    ConvolutionStage& stage;
    int numChannels;
    // One vector per channel: every output sample in the order it was rendered.
    Channels collected;
};

// The spectra of a stage's buffer, from its first 16-byte-aligned address.
const Complex* alignedSpectra(const GrowableBuffer& buffer)
{
    // The buffers carry 15 spare floats, so rounding the address up to a multiple of 16 stays
    // inside them; 0x1003 becomes (0x1003 + 15) & ~15 = 0x1010.
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.data);
    return reinterpret_cast<const Complex*>((address + 15u) & ~static_cast<std::uintptr_t>(15u));
}

// The direct form's arithmetic: pairs of outputs in double, an odd last
// output with single-precision products and four-term group sums.
std::vector<float> directFormOf(const std::vector<float>& taps, const std::vector<float>& input,
                                const std::vector<int>& callSizes)
{
    // s holds the taps reversed, so s[k] multiplies x[k] where x[t - 1] is the newest input sample
    // and takes taps[0].
    const int t = static_cast<int>(taps.size());
    std::vector<float> s(taps.rbegin(), taps.rend());
    // The last t input samples from earlier calls, zero before the first call, which is how the
    // result carries over call boundaries.
    std::vector<float> history(static_cast<std::size_t>(t), 0.0f);
    std::vector<float> out;
    std::size_t position = 0;
    for (int n : callSizes)
    {
        // window is history followed by this call's input, so output i reads window[i + 1] through
        // window[i + t], ending on input sample i at window[t + i].
        std::vector<float> window(history);
        window.insert(window.end(), input.begin() + static_cast<long>(position),
                      input.begin() + static_cast<long>(position) + n);
        for (int i = 0; i < n; ++i)
        {
            const float* x = window.data() + i + 1;
            // Only the last output of a call with an odd size is computed in single precision;
            // with sizes { 1, 7, 64 } the outputs at positions 0, 7 and 71 are single, the rest
            // come in pairs in double.
            const bool single = (n % 2 == 1) && i == n - 1;
            double sum = 0.0;
            int k = 0;
            // Each group of four is summed as ((a + b) + c) + d. In single mode the group is
            // formed in float and only then widened; otherwise every product is made in double.
            for (; k + 4 <= t; k += 4)
            {
                if (single)
                    sum += static_cast<double>(((x[k] * s[k] + x[k + 1] * s[k + 1]) + x[k + 2] * s[k + 2])
                                               + x[k + 3] * s[k + 3]);
                else
                    sum += ((static_cast<double>(x[k]) * s[k] + static_cast<double>(x[k + 1]) * s[k + 1])
                            + static_cast<double>(x[k + 2]) * s[k + 2])
                           + static_cast<double>(x[k + 3]) * s[k + 3];
            }
            // Fewer than four taps left: one term at a time, e.g. t = 7 has one group and three
            // single terms, t = 1 none and one.
            for (; k < t; ++k)
                sum += single ? static_cast<double>(x[k] * s[k]) : static_cast<double>(x[k]) * s[k];
            out.push_back(static_cast<float>(sum));
        }
        // The window always has at least t entries, so the last t become the history for the next
        // call.
        history.assign(window.end() - t, window.end());
        position += static_cast<std::size_t>(n);
    }
    return out;
}
} // namespace

// flushDenormal keeps a finite value unchanged when its magnitude is at least 2^-54 and returns 0
// for anything smaller, including the smallest normal float, for zero, for both infinities and for
// NaNs, one of them given as a raw bit pattern.
TEST(FlushDenormal, KeepsExactlyTheFiniteValuesFromTwoToTheMinus54)
{
    const float smallestKept = std::ldexp(1.0f, -54);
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
        { std::nextafter(smallestKept, 0.0f), false },
        { 1e-17f, false },
        { std::numeric_limits<float>::min(), false },
        { std::numeric_limits<float>::denorm_min(), false },
        { -1e-40f, false },
        { 0.0f, false },
        { std::numeric_limits<float>::infinity(), false },
        { -std::numeric_limits<float>::infinity(), false },
        { std::numeric_limits<float>::quiet_NaN(), false },
        { floatFromBits(0xffc00001u), false },
    };
    for (const Case& c : cases)
    {
        const float flushed = flushDenormal(c.input);
        if (c.kept)
            EXPECT_EQ(flushed, c.input) << c.input;
        else
            EXPECT_EQ(flushed, 0.0f) << c.input;
    }
}

// For each tap count, the stage's output over an irregular series of calls must match directFormOf
// exactly, including which outputs are rounded in single precision.
TEST(DirectForm, SummationOrderAndPrecisionAreExact)
{
    for (int t : { 1, 3, 4, 7, 64 })
    {
        const std::vector<float> taps = noise(t, 11u + static_cast<unsigned>(t));
        // These sizes total 417; the calls of 1, 7, 5, 333 and the last 1 are odd, so five outputs
        // take the single-precision path.
        const std::vector<int> calls = { 1, 7, 64, 2, 5, 333, 4, 1 };
        int total = 0;
        for (int n : calls)
            total += n;
        const std::vector<float> input = noise(total, 99u);

        ImpulseData impulse;
        fillImpulse(impulse, { taps });
        ConvolutionStage stage;
        // In direct form loadPartitions returns 0 and sets fftSize to 0 even when 128 is passed
        // for the size.
        EXPECT_EQ(stage.loadPartitions(impulse, 128, 0, 0, true), 0);
        EXPECT_EQ(stage.fftSize, 0);
        StageRunner runner(stage, 1);
        std::size_t begin = 0;
        for (int n : calls)
        {
            runner.run({ input }, begin, static_cast<std::size_t>(n));
            begin += static_cast<std::size_t>(n);
        }

        const std::vector<float> expected = directFormOf(taps, input, calls);
        ASSERT_EQ(runner.collected[0].size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(runner.collected[0][i], expected[i]) << "taps " << t << ", output " << i;

        // The single-precision outputs really differ from an all-double evaluation.
        if (t == 64)
        {
            // Call sizes { total - 1, 1 } are 416 and 1: every output but the very last is
            // computed as a double pair, so comparing all but the last shows that the odd-call
            // outputs in expected differ from the double results.
            const std::vector<float> allPairs = directFormOf(taps, input, { total - 1, 1 });
            int differences = 0;
            for (std::size_t i = 0; i + 1 < expected.size(); ++i)
                differences += allPairs[i] != expected[i] ? 1 : 0;
            EXPECT_GT(differences, 0);
        }
    }
}

// With calls of 1 every call is odd, so both outputs take float products; one call of 2 is even
// and both outputs come from double.
TEST(DirectForm, OddLastOutputRoundsProductsInSinglePrecision)
{
    // Taps (-1, 1 + 2^-12, 0, 0), input (1 + 2^-12, 1 + 2^-11): the second
    // output is (1 + 2^-12)^2 - (1 + 2^-11) = 2^-24 in double, but 0 when the
    // product is rounded to float first.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    const std::vector<float> taps = { -1.0f, a, 0.0f, 0.0f };
    const std::vector<float> input = { a, 1.0f + std::ldexp(1.0f, -11) };
    ImpulseData impulse;
    fillImpulse(impulse, { taps });
    for (int callSize : { 1, 2 })
    {
        ConvolutionStage stage;
        stage.loadPartitions(impulse, 0, 0, 0, true);
        StageRunner runner(stage, 1);
        runner.runAll({ input }, callSize);
        ASSERT_EQ(runner.collected[0].size(), 2u);
        // The first output only meets the tap -1 on input a, giving -a exactly on either path.
        EXPECT_EQ(runner.collected[0][0], -a);
        EXPECT_EQ(runner.collected[0][1], callSize == 1 ? 0.0f : std::ldexp(1.0f, -24)) << callSize;
    }
}

// clearState must drop the history left by the noisy warm-up: a unit impulse then reproduces the
// taps on channel 0, and 0.25 (a power of two, so exact) times them on channel 1, over 60 outputs
// with zeros past the 37 taps.
TEST(DirectForm, UnitInputAfterClearGivesTheTapsOnBothChannels)
{
    const std::vector<float> taps = noise(37, 5u);
    ImpulseData impulse;
    fillImpulse(impulse, { taps });
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 0, 0, 0, true);

    Channels input(2, std::vector<float>(60, 0.0f));
    // Set before the warm-up, but the warm-up runs on its own noise input, so this only takes
    // effect in the second run.
    input[1][0] = 0.25f;
    StageRunner warmUp(stage, 2);
    warmUp.runAll(Channels(2, noise(50, 6u)), 13);
    stage.clearState();

    input[0][0] = 1.0f;
    StageRunner runner(stage, 2);
    runner.runAll(input, 7);
    for (std::size_t i = 0; i < 60; ++i)
    {
        const float tap = i < taps.size() ? taps[i] : 0.0f;
        EXPECT_EQ(runner.collected[0][i], tap) << i;
        EXPECT_EQ(runner.collected[1][i], 0.25f * tap) << i;
    }
}

// With no taps at all the stage passes channel 0 through unchanged, and a null pointer for channel
// 1 is read as silence.
TEST(DirectForm, WithoutTapsPassesInputAndSilence)
{
    ImpulseData impulse; // empty
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 0, 0, 0, true);
    const std::vector<float> input = noise(9, 3u);
    const float* pointers[2] = { input.data(), nullptr };
    stage.pushInput(pointers, 9, 2);
    EXPECT_EQ(stage.renderOutput(9), 9);
    float** out = stage.getOutputChannels();
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ(out[0][i], input[static_cast<std::size_t>(i)]);
        EXPECT_EQ(out[1][i], 0.0f);
    }
}

// Two channels with bit-identical taps load as a single impulse channel and leave the second
// spectrum empty; the start offset 64 removes the first 64 of 300 taps, leaving 236. numChannels
// stays -1 as no input has been pushed yet.
TEST(LoadPartitions, IdenticalChannelsLoadAsOne)
{
    std::vector<float> left = noise(300, 1u);
    std::vector<float> right = left;
    ImpulseData impulse;
    ConvolutionStage same;
    fillImpulse(impulse, { left, right });
    // In both FFT loads in these tests the return value is half the fftSize (64 here, 4 below).
    EXPECT_EQ(same.loadPartitions(impulse, 128, 64, 0, false), 64);
    EXPECT_EQ(same.impulseChannels, 1);
    EXPECT_EQ(same.numChannels, -1);
    EXPECT_EQ(same.impulseLength, 236);
    EXPECT_EQ(same.impulseSpectra[1].size, 0);

    // A one-ulp change in the last tap is enough to keep the channels apart.
    right[299] = std::nextafter(right[299], 1.0f);
    fillImpulse(impulse, { left, right });
    ConvolutionStage different;
    different.loadPartitions(impulse, 128, 64, 0, false);
    EXPECT_EQ(different.impulseChannels, 2);
}

// With these taps the flag is 2 for a partition holding a tap of 1e-14 or more or an infinity, 1
// for the one whose largest tap is 9.9e-16, and 0 for a partition whose only tap is 1e-16, a NaN,
// or nothing.
TEST(LoadPartitions, FlagsFollowTheUnscaledTaps)
{
    // fftSize 8: partitions of 4 taps. Partition by partition:
    // 0: ordinary taps; 1: channel 0 just below 1e-15, channel 1 at 1e-14;
    // 2: silent in both; 3: a NaN on channel 0 only; 4: an infinity on channel 0;
    // 5: one tap (partial partition).
    std::vector<float> left(21, 0.0f);
    std::vector<float> right(21, 0.0f);
    left[0] = 0.5f;
    right[1] = -0.25f;
    left[5] = 9.9e-16f;
    right[6] = 1e-14f;
    left[9] = 1e-16f;
    left[13] = std::numeric_limits<float>::quiet_NaN();
    left[17] = std::numeric_limits<float>::infinity();
    left[20] = 0.125f;

    ImpulseData impulse;
    fillImpulse(impulse, { left, right });
    ConvolutionStage stage;
    EXPECT_EQ(stage.loadPartitions(impulse, 8, 0, 0, false), 4);
    ASSERT_EQ(stage.impulseBlockFlags[0].size, 6);
    ASSERT_EQ(stage.impulseBlockFlags[1].size, 6);
    const unsigned char expected0[] = { 2, 1, 0, 0, 2, 2 };
    const unsigned char expected1[] = { 2, 2, 0, 0, 0, 0 };
    for (int j = 0; j < 6; ++j)
    {
        EXPECT_EQ(stage.impulseBlockFlags[0].data[j], expected0[j]) << j;
        EXPECT_EQ(stage.impulseBlockFlags[1].data[j], expected1[j]) << j;
    }

    // Partition 4 holds the infinity as 0 and partition 5 its one tap scaled
    // by 1/8 and zero-padded: the inverse transform gives 8 x the stored taps.
    const auto aligned = [](const GrowableBuffer& buffer) {
        const auto address = reinterpret_cast<std::uintptr_t>(buffer.data);
        return reinterpret_cast<Complex*>((address + 15u) & ~static_cast<std::uintptr_t>(15u));
    };
    Complex* partitions = aligned(stage.impulseSpectra[0]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(partitions) % 16u, 0u);
    // Six partitions of 8 complex values, two floats each, plus 15 floats for alignment, at 4
    // bytes per float.
    EXPECT_EQ(stage.impulseSpectra[0].size, (6 * 8 * 2 + 15) * 4);
    // Partitions 4 and 5 only: complex values 32 through 47 of the aligned spectra.
    std::vector<Complex> partition(partitions + 4 * 8, partitions + 6 * 8);
    SplitRadixFft::transform(partition.data(), 8, true);
    SplitRadixFft::transform(partition.data() + 8, 8, true);
    for (int k = 0; k < 16; ++k)
    {
        // Index 8 is partition 5's first tap: 0.125 scaled by 1/8 on loading and multiplied by 8
        // by the inverse transform. Partition 4 inverts to all zeros because its infinity was
        // stored as 0.
        const float expected = k == 8 ? 0.125f : 0.0f;
        EXPECT_NEAR(partition[static_cast<std::size_t>(k)].re, expected, 1e-7) << k;
        EXPECT_NEAR(partition[static_cast<std::size_t>(k)].im, 0.0f, 1e-7) << k;
    }
}

// A tap below 2^-54 x fftSize becomes 0 once scaled by 1/fftSize, also in a
// partition that other taps make non-silent, while it still counts for the
// flags (which look at the unscaled taps); one at the bound is kept.
TEST(LoadPartitions, TinyTapsAreFlushedAfterScaling)
{
    // The bound is 2^-54 times fftSize: 2^-47 for 128 and 2^-39 (about 1.8e-12) for 32768, so
    // 1e-12 falls below it.
    struct Case
    {
        int fftSize;
        float tiny;
        bool kept;
    };
    const Case cases[] = {
        { 128, std::nextafter(std::ldexp(1.0f, -47), 0.0f), false },
        { 128, std::ldexp(1.0f, -47), true },
        { 32768, 1e-12f, false },
        { 32768, std::ldexp(1.0f, -39), true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.tiny);
        // Partition 0: an ordinary tap and the tiny one; partition 1: the tiny
        // tap alone.
        const int L = c.fftSize / 2;
        std::vector<float> taps(static_cast<std::size_t>(2 * L), 0.0f);
        taps[0] = 0.5f;
        taps[3] = c.tiny;
        taps[static_cast<std::size_t>(L) + 5] = c.tiny;
        // The reference stage loads the same taps without the tiny ones; a flushed tiny tap must
        // leave partition 0 bit-identical to it and partition 1 all zeros.
        std::vector<float> without = taps;
        without[3] = without[static_cast<std::size_t>(L) + 5] = 0.0f;

        ImpulseData impulse;
        fillImpulse(impulse, { taps });
        ConvolutionStage stage;
        stage.loadPartitions(impulse, c.fftSize, 0, 0, false);
        fillImpulse(impulse, { without });
        ConvolutionStage reference;
        reference.loadPartitions(impulse, c.fftSize, 0, 0, false);

        ASSERT_EQ(stage.impulseBlockFlags[0].size, 2);
        // Both partitions are flagged 2 even where partition 1 holds only the tiny tap, because
        // the flags are taken from the unscaled taps.
        EXPECT_EQ(stage.impulseBlockFlags[0].data[0], 2);
        EXPECT_EQ(stage.impulseBlockFlags[0].data[1], 2);
        const std::size_t spectrumBytes = static_cast<std::size_t>(c.fftSize) * sizeof(Complex);
        const Complex* spectra = alignedSpectra(stage.impulseSpectra[0]);
        // The bytes compare equal exactly when the tiny tap was flushed.
        EXPECT_EQ(std::memcmp(spectra, alignedSpectra(reference.impulseSpectra[0]), spectrumBytes) == 0, !c.kept);
        const std::vector<Complex> zeros(static_cast<std::size_t>(c.fftSize), Complex { 0.0f, 0.0f });
        EXPECT_EQ(std::memcmp(spectra + c.fftSize, zeros.data(), spectrumBytes) == 0, !c.kept);
    }
}

TEST(LoadPartitions, SegmentLimitsAndSingleTap)
{
    ImpulseData impulse;
    fillImpulse(impulse, { noise(1000, 2u) });
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 512, 256, 768, false);
    EXPECT_EQ(stage.impulseLength, 744);
    EXPECT_EQ(stage.impulseBlockFlags[0].size, 3);

    ConvolutionStage single;
    single.loadPartitions(impulse, 128, 999, 0, false);
    EXPECT_EQ(single.impulseLength, 1);
    EXPECT_EQ(single.impulseBlockFlags[0].size, 1);
}

// queuedInputDiffers compares the front of a queue with a plain array over a given byte count,
// without consuming it.
TEST(QueuedInputDiffers, ComparesWithinOneTrillionthAcrossBlocks)
{
    BlockQueue queue;
    const std::vector<float> first = noise(20000, 8u);
    const std::vector<float> second = noise(20000, 9u);
    queue.append(first.data(), 20000 * 4);
    queue.append(second.data(), 20000 * 4); // 160000 bytes: spans three blocks
    // Dropping the first 10000 floats makes the queue start at first[10000], which is where
    // `block` starts.
    queue.consume(10000 * 4);
    std::vector<float> block(first.begin() + 10000, first.end());
    block.insert(block.end(), second.begin(), second.end());
    const int bytes = static_cast<int>(block.size()) * 4;

    EXPECT_FALSE(ConvolutionStage::queuedInputDiffers(queue, block.data(), bytes));
    // Comparing zero bytes finds no difference; asking for more bytes than are queued does.
    EXPECT_FALSE(ConvolutionStage::queuedInputDiffers(queue, block.data(), 0));
    EXPECT_TRUE(ConvolutionStage::queuedInputDiffers(queue, block.data(), bytes + 4));

    std::vector<float> tiny(block.size(), 0.0f);
    BlockQueue zeros;
    zeros.append(tiny.data(), bytes);
    // Against zeros, 0.9e-12 does not count as a difference and 2e-12 does; a NaN does not and an
    // infinity does.
    tiny[17000] = 0.9e-12f;
    EXPECT_FALSE(ConvolutionStage::queuedInputDiffers(zeros, tiny.data(), bytes));
    tiny[17000] = 2e-12f;
    EXPECT_TRUE(ConvolutionStage::queuedInputDiffers(zeros, tiny.data(), bytes));
    tiny[17000] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(ConvolutionStage::queuedInputDiffers(zeros, tiny.data(), bytes));
    tiny[17000] = std::numeric_limits<float>::infinity();
    EXPECT_TRUE(ConvolutionStage::queuedInputDiffers(zeros, tiny.data(), bytes));

    std::vector<float> changed = block;
    changed[29000] = -changed[29000] + 1.0f; // in the last of the three blocks
    EXPECT_TRUE(ConvolutionStage::queuedInputDiffers(queue, changed.data(), bytes));
    // The changed float is at index 29000, so a comparison of the first 29000 floats stops just
    // short of it.
    EXPECT_FALSE(ConvolutionStage::queuedInputDiffers(queue, changed.data(), 29000 * 4));
    EXPECT_EQ(queue.queuedBytes, bytes); // nothing consumed
}

TEST(SpectrumProducts, SinglePrecisionComplexProductsOnPairs)
{
    alignas(16) Complex a[4] = { { 1.5f, -2.0f }, { 3.0f, 0.5f }, { -1.0f, 4.0f }, { 0.25f, 0.75f } };
    alignas(16) Complex b[4] = { { 2.0f, 1.0f }, { -0.5f, 2.5f }, { 3.0f, -1.0f }, { 8.0f, 4.0f } };
    alignas(16) Complex product[4] = {};
    ConvolutionStage::multiplySpectra(product, a, b, 4);
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(product[k].re, a[k].re * b[k].re - a[k].im * b[k].im);
        EXPECT_EQ(product[k].im, a[k].re * b[k].im + a[k].im * b[k].re);
    }
    alignas(16) Complex sum[4] = { { 1.0f, 1.0f }, { 1.0f, 1.0f }, { 1.0f, 1.0f }, { 1.0f, 1.0f } };
    ConvolutionStage::multiplyAccumulateSpectra(sum, a, b, 4);
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(sum[k].re, 1.0f + product[k].re);
        EXPECT_EQ(sum[k].im, 1.0f + product[k].im);
    }
    alignas(16) Complex untouched[4] = {};
    // With counts of 3 and 1 neither function writes anything, as the all-zero check after them
    // shows.
    ConvolutionStage::multiplySpectra(untouched, a, b, 3);
    ConvolutionStage::multiplyAccumulateSpectra(untouched, a, b, 1);
    for (const Complex& value : untouched)
        EXPECT_TRUE(value.re == 0.0f && value.im == 0.0f);
}

// One partition of one tap, fftSize 128, so blocks of 64 samples.
TEST(FftForm, UnitTapReproducesInputAndSkipsSilentBlocks)
{
    // One tap of 1.0: the output is the input within transform rounding.
    // Blocks of L = 64: 0 noise, 1 silent, 2 all within 1e-12, 3 one sample
    // of 2e-12 among values of 1e-30 (below 2^-54), 4 noise with NaN/Inf.
    std::vector<float> tap(1, 1.0f);
    ImpulseData impulse;
    fillImpulse(impulse, { tap });
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 128, 0, 0, false);

    std::vector<float> input = noise(64, 4u);
    input.resize(64 * 5, 0.0f);
    for (int k = 128; k < 192; ++k)
        input[static_cast<std::size_t>(k)] = k % 2 == 0 ? 1e-12f : -0.9e-12f;
    for (int k = 192; k < 256; ++k)
        input[static_cast<std::size_t>(k)] = 1e-30f;
    input[200] = 2e-12f;
    const std::vector<float> tail = noise(64, 5u);
    std::copy(tail.begin(), tail.end(), input.begin() + 256);
    input[260] = std::numeric_limits<float>::quiet_NaN();
    input[261] = std::numeric_limits<float>::infinity();

    StageRunner runner(stage, 1);
    // Counters are read before and after each block, so every entry of forwardPerBlock is the
    // number of forward transforms that block took.
    std::int64_t transformsBefore = stage.forwardTransforms;
    std::vector<std::int64_t> forwardPerBlock;
    for (int block = 0; block < 5; ++block)
    {
        runner.run({ input }, static_cast<std::size_t>(block) * 64, 64);
        forwardPerBlock.push_back(stage.forwardTransforms - transformsBefore);
        transformsBefore = stage.forwardTransforms;
    }
    // Silent block 1 and block 2, whose samples all stay within 1e-12, take no transform; block 3
    // does because of its one 2e-12 sample.
    EXPECT_EQ(forwardPerBlock, (std::vector<std::int64_t>{ 1, 0, 0, 1, 1 }));

    const std::vector<float>& out = runner.collected[0];
    ASSERT_EQ(out.size(), 320u);
    for (std::size_t k = 0; k < 320; ++k)
    {
        float expected = input[k];
        // Blocks 1 and 2 are expected silent, since block 2 was skipped as near-silent.
        if (k >= 64 && k < 192)
            expected = 0.0f;
        // The stage flushes input below 2^-54 and non-finite input to 0, so block 3's 1e-30 values
        // and block 4's NaN and infinity are expected as 0.
        if (std::fabs(expected) < std::ldexp(1.0f, -54) || !std::isfinite(expected))
            expected = 0.0f;
        if (k >= 128 && k < 192)
            EXPECT_EQ(out[k], 0.0f) << k; // only silence in the ring: exactly nothing
        else if (k >= 192 && k < 256)
            EXPECT_NEAR(out[k], expected, 1e-18) << k;
        else
            EXPECT_NEAR(out[k], expected, 1e-6) << k;
    }
    // The lone 2e-12 sample must come through at close to its own value, not be lost among the
    // flushed ones.
    EXPECT_NEAR(out[200], 2e-12f, 2e-18);
}

// fftSize 128: renderOutput only produces whole blocks of 64, and only as many as are needed to
// cover the request.
TEST(FftForm, RenderComputesOnlyWhatIsAskedAndNeedsWholeBlocks)
{
    ImpulseData impulse;
    fillImpulse(impulse, { noise(300, 12u) });
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 128, 0, 0, false);
    EXPECT_EQ(stage.renderOutput(10), 10); // no channels yet
    const std::vector<float> input = noise(200, 13u);
    const float* pointers[1] = { input.data() };
    stage.pushInput(pointers, 63, 1);
    // 63 samples are one short of a block: nothing is rendered and the output pointer is null.
    EXPECT_EQ(stage.renderOutput(10), 0);
    EXPECT_EQ(stage.getOutputChannels()[0], nullptr);
    stage.pushInput(pointers, 137, 1);
    // After 200 samples three whole blocks are queued, but a request for 10 renders only the
    // first.
    EXPECT_EQ(stage.renderOutput(10), 64); // one block is enough for 10
    EXPECT_EQ(stage.forwardTransforms, 1);
    EXPECT_EQ(stage.renderOutput(64), 64);
    EXPECT_EQ(stage.renderOutput(65), 128);
    // The counts grow by whole blocks, and unconsumed output stays available, up to the 192
    // samples the three queued blocks give.
    EXPECT_EQ(stage.renderOutput(1000), 192); // every whole block queued, no more
    // Consuming more than is available empties the output.
    stage.consumeOutput(5000);
    EXPECT_EQ(stage.getOutputChannels()[0], nullptr);
    stage.padOutput(3, 2); // pads only the stage's one channel
    // available() counts bytes: 3 padded floats are 12 bytes.
    EXPECT_EQ(stage.outputs[0].available(), 12);
    EXPECT_EQ(stage.outputs[1].available(), 0);
}

// A mono impulse of 700 taps (11 partitions of 64) with stereo input: 1280 samples make 20 blocks,
// and each takes one forward and one inverse transform for both channels together.
TEST(FftForm, PairedChannelsWithMonoImpulseShareTransforms)
{
    const std::vector<float> h = noise(700, 21u);
    ImpulseData impulse;
    fillImpulse(impulse, { h });
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 128, 0, 0, false);
    const Channels input = { noise(1280, 22u), noise(1280, 23u) };
    StageRunner runner(stage, 2);
    runner.runAll(input, 64);
    EXPECT_EQ(stage.forwardTransforms, 20); // one per block for both channels
    EXPECT_EQ(stage.inverseTransforms, 20);

    // The error of a float FFT convolution of size N is bounded (L2 norm, so
    // per sample too) by about eps x log2(N) x ||x||2 x ||h||2; twice that
    // also covers the float sums of the partition products.
    for (int c = 0; c < 2; ++c)
    {
        const std::vector<double> expected = convolve(input[static_cast<std::size_t>(c)], h, 1280);
        // log2(128) = 7 gives the 7; the tolerance is twice eps × log2(N) × ||x||2 × ||h||2.
        const double tolerance = 2 * 7 * floatEpsilon * norm(input[static_cast<std::size_t>(c)]) * norm(h);
        for (std::size_t k = 0; k < 1280; ++k)
            ASSERT_NEAR(runner.collected[static_cast<std::size_t>(c)][k], expected[k], tolerance) << c << " " << k;
    }
}

// Each test gets a fresh stage loaded with a two-channel impulse that really stays two channels,
// and compares every collected sample with convolve within the same bound as above.
class SharedInputTest : public ::testing::Test
{
protected:
    // Stereo impulse, P = 6 partitions of 64 taps.
    void SetUp() override
    {
        h0 = noise(384, 31u);
        h1 = noise(384, 32u);
        fillImpulse(impulse, { h0, h1 });
        stage.loadPartitions(impulse, 128, 0, 0, false);
        ASSERT_EQ(stage.impulseChannels, 2);
    }

    void expectConvolution(const StageRunner& runner, const Channels& input) const
    {
        const std::size_t length = input[0].size();
        for (int c = 0; c < 2; ++c)
        {
            const auto& x = input[static_cast<std::size_t>(c)];
            const auto& h = c == 0 ? h0 : h1;
            const std::vector<double> expected = convolve(x, h, length);
            const double tolerance = 2 * 7 * floatEpsilon * norm(x) * norm(h);
            // The output must have exactly the input's length, which holds when the input is a
            // whole number of blocks.
            ASSERT_EQ(runner.collected[static_cast<std::size_t>(c)].size(), length);
            for (std::size_t k = 0; k < length; ++k)
                ASSERT_NEAR(runner.collected[static_cast<std::size_t>(c)][k], expected[k], tolerance)
                    << "channel " << c << " sample " << k;
        }
    }

    std::vector<float> h0, h1;
    ImpulseData impulse;
    ConvolutionStage stage;
};

// Identical input on both channels: ten blocks, ten forward and ten inverse transforms serving
// both impulse channels.
TEST_F(SharedInputTest, IdenticalInputUsesOneTransformForBothImpulseChannels)
{
    const std::vector<float> x = noise(64 * 10, 33u);
    const Channels input = { x, x };
    StageRunner runner(stage, 2);
    runner.runAll(input, 64);
    EXPECT_EQ(stage.forwardTransforms, 10);
    EXPECT_EQ(stage.inverseTransforms, 10);
    expectConvolution(runner, input);
}

TEST_F(SharedInputTest, DifferingBlockSplitsChannelsUntilTheRingHasForgottenIt)
{
    // Blocks: 0-1 identical, 2 differs, 3-7 silent (P - 1 = 5), 8-9 identical.
    const std::vector<float> x = noise(64 * 10, 34u);
    Channels input = { x, x };
    for (int k = 128; k < 192; ++k)
        input[1][static_cast<std::size_t>(k)] = -input[1][static_cast<std::size_t>(k)];
    for (int k = 192; k < 512; ++k)
        input[0][static_cast<std::size_t>(k)] = input[1][static_cast<std::size_t>(k)] = 0.0f;

    StageRunner runner(stage, 2);
    std::vector<int> forward;
    for (int block = 0; block < 10; ++block)
    {
        const std::int64_t before = stage.forwardTransforms;
        runner.run(input, static_cast<std::size_t>(block) * 64, 64);
        forward.push_back(static_cast<int>(stage.forwardTransforms - before));
        // The flag of the ring slot at the current position after this block; 1 marks a slot
        // holding a shared spectrum.
        const unsigned char slotFlag = stage.historyFlags[0].data[stage.historyPosition[0]];
        if (block == 8)
        {
            EXPECT_EQ(slotFlag, 1); // shared again
        }
    }
    // Block 2 needs a transform per channel, silent blocks 3-7 none, and once five silent blocks
    // have passed through the six-slot ring the channels share one transform again from block 8.
    EXPECT_EQ(forward, (std::vector<int>{ 1, 1, 2, 0, 0, 0, 0, 0, 1, 1 }));
    expectConvolution(runner, input);
}

TEST_F(SharedInputTest, ChannelOneTailSurvivesWhenBothFallSilent)
{
    // Channel 0 silent, channel 1 sounds for one block, then both are silent
    // (and so identical): channel 1's tail must ring on in full.
    Channels input(2, std::vector<float>(64 * 12, 0.0f));
    const std::vector<float> burst = noise(64, 35u);
    std::copy(burst.begin(), burst.end(), input[1].begin() + 64);
    StageRunner runner(stage, 2);
    runner.runAll(input, 64);
    expectConvolution(runner, input);
    double tailEnergy = 0.0;
    // Samples 192 to 447 are blocks 3 to 6, within the 384-tap tail of the block-1 burst, so
    // channel 1 must still carry energy there.
    for (std::size_t k = 192; k < 448; ++k)
        tailEnergy += static_cast<double>(runner.collected[1][k]) * runner.collected[1][k];
    EXPECT_GT(tailEnergy, 1.0);

    // The same with block sizes that mix shared and separate blocks in one call.
    ConvolutionStage again;
    again.loadPartitions(impulse, 128, 0, 0, false);
    Channels longer(2, std::vector<float>(64 * 40, 0.0f));
    for (int start : { 64, 64 * 12, 64 * 13 + 7 })
    {
        const std::vector<float> more = noise(64, static_cast<unsigned>(start));
        std::copy(more.begin(), more.end(), longer[1].begin() + start);
    }
    std::copy(burst.begin(), burst.end(), longer[0].begin() + 64 * 20);
    std::copy(burst.begin(), burst.end(), longer[1].begin() + 64 * 20);
    StageRunner mixed(again, 2);
    // Calls of 192 samples hold three blocks each, so one call can contain shared, separate and
    // silent blocks together.
    mixed.runAll(longer, 192);
    expectConvolution(mixed, longer);
}

TEST_F(SharedInputTest, VetoedBlockEndsSharingForTheRestOfTheCall)
{
    // Blocks 0-3 identical, 4 on channel 0 alone, then silence; calls of four
    // blocks. In the call of blocks 8-11 the ring still holds block 4's own
    // spectrum for 8 and 9, and sharing may resume at 10, while channel 1 has
    // not yet taken blocks 8 and 9: pairing them would shift channel 1 by two
    // blocks and drop the tail of its block 3.
    Channels input(2, std::vector<float>(64 * 16, 0.0f));
    const std::vector<float> x = noise(64 * 5, 36u);
    std::copy(x.begin(), x.begin() + 256, input[0].begin());
    std::copy(x.begin(), x.begin() + 256, input[1].begin());
    std::copy(x.begin() + 256, x.end(), input[0].begin() + 256);
    StageRunner runner(stage, 2);
    // Calls of 256 samples hold four blocks each.
    runner.runAll(input, 256);
    expectConvolution(runner, input);
}

// 500 taps give 8 partitions of 64 at fftSize 128; a ring is 8 slots of 128 complex values plus 15
// floats for alignment, in bytes.
TEST(FftForm, ChannelCountChangesResizeRingsAndLevelOutputs)
{
    ImpulseData impulse;
    fillImpulse(impulse, { noise(500, 41u) });
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 128, 0, 0, false);
    const int ringBytes = (8 * 128 * 2 + 15) * 4;
    const Channels input = { noise(100, 42u), noise(100, 43u) };
    const float* pointers[2] = { input[0].data(), input[1].data() };

    stage.pushInput(pointers, 40, 2);
    EXPECT_EQ(stage.history[0].size, ringBytes);
    EXPECT_EQ(stage.history[1].size, ringBytes);
    EXPECT_EQ(stage.overlap[1].size, 64 * 4);

    // Dropping to one channel frees channel 1's ring, overlap and queued input, while channel 0
    // keeps its 40 + 30 queued samples and channel 1 keeps its 8 history flags.
    stage.pushInput(pointers, 30, 1);
    EXPECT_EQ(stage.numChannels, 1);
    EXPECT_EQ(stage.history[1].size, 0);
    EXPECT_EQ(stage.overlap[1].size, 0);
    EXPECT_EQ(stage.inputs[1].queuedBytes, 0);
    EXPECT_EQ(stage.inputs[0].queuedBytes, 70 * 4); // queued input survives
    EXPECT_EQ(stage.historyFlags[1].size, 8);

    // Pads only channel 0, by 5 samples, since the stage now has one channel.
    stage.padOutput(5, 2);
    stage.pushInput(pointers, 10, 2);
    EXPECT_EQ(stage.history[1].size, ringBytes);
    // Channel 1 is brought level with channel 0's pending 75 samples.
    EXPECT_EQ(stage.outputs[1].available(), 75 * 4);
    EXPECT_EQ(stage.inputs[1].queuedBytes, 10 * 4);
    // Channel 0 renders one block (5 + 64), channel 1 lacks a whole block.
    EXPECT_EQ(stage.renderOutput(80), 69);
    EXPECT_EQ(stage.outputs[1].available(), 75 * 4);
}

// After clearState the same input must give bit-identical output, so no ring position, overlap,
// sharing state or pending output may survive it.
TEST(FftForm, ClearStateReproducesTheSameOutput)
{
    const Channels impulseChannels = { noise(900, 51u), noise(900, 52u) };
    ImpulseData impulse;
    fillImpulse(impulse, impulseChannels);
    ConvolutionStage stage;
    stage.loadPartitions(impulse, 256, 0, 0, false);
    Channels input = { noise(3000, 53u), noise(3000, 54u) };
    // The first 500 samples are identical on both channels, so the shared-transform path is in the
    // state that clearState must reset.
    std::copy(input[0].begin(), input[0].begin() + 500, input[1].begin()); // shared at first

    StageRunner first(stage, 2);
    first.runAll(input, 100);
    stage.clearState();
    EXPECT_EQ(stage.historyPosition[0], 0);
    EXPECT_EQ(stage.outputs[0].available(), 0);
    StageRunner second(stage, 2);
    second.runAll(input, 100);
    EXPECT_EQ(first.collected, second.collected);
}

// The older partitions' products are summed ahead of time, a share in every
// call as the next block's input arrives; the result must not depend on how
// the input is cut into calls. Input with stretches that are identical on
// both channels (shared transforms), different, silent and on channel 1
// alone, each longer than the ring, so that the sums formed ahead are
// dropped and formed again and ring positions come round again; channel 0's
// impulse has a silent partition, which counts only for shared blocks.
TEST(FftForm, SumsFormedAheadGiveTheSameBitsForAnyCallSizes)
{
    // taps of 1800 make 8 partitions of 256 at fftSize 512 and 300 make 2; phase is the length of
    // each stretch.
    struct Case
    {
        int impulseChannels;
        int audioChannels;
        int taps; // 8 or 2 partitions of 256
        std::size_t phase;
    };
    const Case cases[] = { { 2, 2, 1800, 2600 }, { 2, 2, 300, 700 }, { 2, 2, 300, 1100 }, { 2, 2, 1800, 700 },
                           { 1, 2, 1800, 2600 }, { 2, 1, 1800, 2600 } };
    for (const Case& test : cases)
    {
        // Two full cycles of the four kinds of stretch, plus 2000 samples into a third.
        const std::size_t total = 8 * test.phase + 2000;
        Channels input = { noise(total, 61u), noise(total, 62u) };
        for (std::size_t k = 0; k < total; ++k)
        {
            // Stretches cycle 0 identical, 1 different, 2 silent on both, 3 channel 1 alone.
            const std::size_t phase = (k / test.phase) % 4;
            if (phase == 0)
                input[1][k] = input[0][k];
            if (phase == 2)
                input[0][k] = input[1][k] = 0.0f;
            if (phase == 3)
                input[0][k] = 0.0f;
        }
        const auto taps = static_cast<std::size_t>(test.taps);
        Channels impulseChannels = { noise(taps, 63u) };
        // Zeroes partition 1 of channel 0's impulse: taps 256 to 511, or 256 to 299 when there are
        // only 300.
        std::fill(impulseChannels[0].begin() + 256, impulseChannels[0].begin() + std::min<long>(512, test.taps), 0.0f);
        if (test.impulseChannels == 2)
            impulseChannels.push_back(noise(taps, 64u));
        ImpulseData impulse;
        fillImpulse(impulse, impulseChannels);
        Channels collected[2];
        // One run uses calls of 4096 samples, the other a repeating series of irregular sizes;
        // each run has a fresh stage.
        const std::vector<int> callSizes[2] = { { 4096 }, { 1, 7, 64, 333, 2, 50, 1000 } };
        for (int run = 0; run < 2; ++run)
        {
            ConvolutionStage stage;
            stage.loadPartitions(impulse, 512, 0, 0, false);
            StageRunner runner(stage, test.audioChannels);
            const std::vector<int>& sizes = callSizes[run];
            for (std::size_t begin = 0, call = 0; begin < total; ++call)
            {
                // The sizes repeat by call index, and the last call is cut to what is left of the
                // input.
                const auto n = std::min<std::size_t>(static_cast<std::size_t>(sizes[call % sizes.size()]), total - begin);
                runner.run(input, begin, n);
                begin += n;
            }
            collected[run] = runner.collected;
        }
        // Equal lengths first, so that the exact comparison below only reports differing sample
        // values.
        ASSERT_EQ(collected[0][0].size(), collected[1][0].size());
        EXPECT_EQ(collected[0], collected[1]) << test.impulseChannels << " impulse channels, " << test.audioChannels
                                              << " audio channels, " << test.taps << " taps, phases of " << test.phase;
    }
}
