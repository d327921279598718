#include "AllocCounter.h"
#include "ConvolutionReference.h"
#include "PageFaults.h"
#include "ZeroLatencyConvolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qor::engine;

namespace
{
const std::vector<int> irregularBlocks = { 1, 7, 64, 333, 4096 };

// Noise with a slow decay and a silent stretch (whole silent partitions).
std::vector<float> reverbLike (std::size_t length, unsigned seed)
{
    std::vector<float> h = noise (length, seed, 0.5f);
    for (std::size_t k = 0; k < length; ++k)
        h[k] *= static_cast<float> (std::exp (-static_cast<double> (k) / (0.5 * static_cast<double> (length) + 1.0)));
    for (std::size_t k = length / 3; k < length / 3 + length / 10; ++k)
        h[k] = 0.0f;
    return h;
}

// Per-sample tolerance for the engine's output against the double reference.
// For a float FFT convolution of size N the L2 norm of the error is bounded
// by about eps x log2(N) x ||x||2 x ||h||2 (constant of order one), and no
// single sample can exceed the L2 norm; the float sums of the partition
// products and of the (at most six) stage outputs add at most about as much
// again, hence 2 x eps x log2(32768) x ||x||2 x ||h||2 (plus a floor of 1e-30
// for silent signals). Measured errors stay near 1 % of it, while a missing
// partition, a wrong delay or a lost tail exceeds it many times over.
double toleranceFor (const std::vector<float>& x, const std::vector<float>& h)
{
    return 2.0 * 15.0 * floatEpsilon * norm (x) * norm (h) + 1e-30;
}

// Runs the engine as the Convolver does (push, render, read, consume) over
// the whole input, with block sizes taken in turn from `blocks`.
Channels runEngine (ZeroLatencyConvolver& engine, const Channels& input, const std::vector<int>& blocks)
{
    const int numChannels = static_cast<int> (input.size());
    const std::size_t length = input[0].size();
    Channels output (input.size(), std::vector<float> (length, 0.0f));
    std::size_t position = 0;
    for (std::size_t call = 0; position < length; ++call)
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (blocks[call % blocks.size()]),
                                                               length - position));
        const float* pointers[2] = { nullptr, nullptr };
        for (int c = 0; c < numChannels; ++c)
            pointers[c] = input[static_cast<std::size_t> (c)].data() + position;
        engine.pushInput (pointers, n, numChannels);
        EXPECT_EQ (engine.renderOutput (n), n);
        float** out = engine.getOutputChannels();
        for (int c = 0; c < numChannels; ++c)
            std::copy (out[c], out[c] + n, output[static_cast<std::size_t> (c)].begin() + static_cast<long> (position));
        engine.consumeOutput (n);
        position += static_cast<std::size_t> (n);
    }
    return output;
}

std::int64_t transformsOf (const ZeroLatencyConvolver& engine)
{
    std::int64_t total = 0;
    for (int i = 0; i < engine.stages.count(); ++i)
        total += engine.stages.at (i)->forwardTransforms + engine.stages.at (i)->inverseTransforms;
    return total;
}
} // namespace

// Correctness against the double-precision reference, for impulse lengths on
// every boundary of the schedule, mono / identical stereo / different stereo
// impulses, one or two audio channels and block sizes changing every call.
struct CorrectnessCase
{
    int length;
    int impulseKind; // 0 mono, 1 stereo identical, 2 stereo different
    int audioChannels;
};

class EngineCorrectness : public ::testing::TestWithParam<CorrectnessCase>
{
};

TEST_P (EngineCorrectness, MatchesDirectConvolution)
{
    const CorrectnessCase param = GetParam();
    const auto length = static_cast<std::size_t> (param.length);
    Channels h = { reverbLike (length, 100u + static_cast<unsigned> (param.length)) };
    if (param.impulseKind == 1)
        h.push_back (h[0]);
    if (param.impulseKind == 2)
        h.push_back (reverbLike (length, 200u + static_cast<unsigned> (param.length)));
    ImpulseData impulse;
    fillImpulse (impulse, h);

    // Input: bursts of noise in turn identical on both channels, different,
    // on channel 1 alone and identical again, spaced so that even the largest
    // stage sees them in different blocks; then silence for the whole tail.
    const std::size_t spacing = std::min<std::size_t> (std::max<std::size_t> (length / 3, 100), 20000);
    const std::size_t burst = std::min<std::size_t> (spacing / 2, length > 100000 ? 200 : 400);
    const std::size_t total = 4 * spacing + length + 50;
    Channels input (static_cast<std::size_t> (param.audioChannels), std::vector<float> (total, 0.0f));
    for (std::size_t window = 0; window < 4; ++window)
    {
        const std::vector<float> a = noise (burst, 300u + static_cast<unsigned> (window));
        const std::vector<float> b = noise (burst, 400u + static_cast<unsigned> (window));
        const std::size_t start = window * spacing;
        if (window != 2)
            std::copy (a.begin(), a.end(), input[0].begin() + static_cast<long> (start));
        if (param.audioChannels == 2)
            std::copy (window == 1 || window == 2 ? b.begin() : a.begin(), window == 1 || window == 2 ? b.end() : a.end(),
                       input[1].begin() + static_cast<long> (start));
    }

    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    const Channels output = runEngine (engine, input, irregularBlocks);

    for (int c = 0; c < param.audioChannels; ++c)
    {
        const auto& x = input[static_cast<std::size_t> (c)];
        const auto& hc = h[std::min<std::size_t> (static_cast<std::size_t> (c), h.size() - 1)];
        const std::vector<double> expected = convolve (x, hc, total);
        const double tolerance = toleranceFor (x, hc);
        double worst = 0.0;
        for (std::size_t k = 0; k < total; ++k)
        {
            const double error = std::fabs (output[static_cast<std::size_t> (c)][k] - expected[k]);
            worst = std::max (worst, error);
            ASSERT_LE (error, tolerance) << "channel " << c << " sample " << k;
        }
        RecordProperty ("worstErrorToTolerance" + std::to_string (c), std::to_string (worst / tolerance));
    }
}

std::vector<CorrectnessCase> correctnessCases()
{
    std::vector<CorrectnessCase> cases;
    // (Length 0 passes its input through: EmptyImpulsePassesInputUnchanged.)
    for (int length : { 1, 64, 128, 129, 640, 641, 2560, 2561, 10240, 10241, 40960, 40961, 340317 })
        for (int kind = 0; kind < 3; ++kind)
            for (int channels = 1; channels <= 2; ++channels)
                cases.push_back ({ length, kind, channels });
    return cases;
}

std::string correctnessCaseName (const ::testing::TestParamInfo<CorrectnessCase>& info)
{
    static const char* const kindNames[] = { "Mono", "StereoSame", "StereoDifferent" };
    return "Length" + std::to_string (info.param.length) + kindNames[info.param.impulseKind] + std::to_string (info.param.audioChannels) + "ch";
}

INSTANTIATE_TEST_SUITE_P (ScheduleBoundaries, EngineCorrectness, ::testing::ValuesIn (correctnessCases()),
                          correctnessCaseName);

TEST (ZeroLatency, EmptyImpulsePassesInputUnchanged)
{
    ImpulseData impulse;
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    ASSERT_EQ (engine.stages.count(), 1);
    const Channels input = { noise (5000, 1u), noise (5000, 2u) };
    EXPECT_EQ (runEngine (engine, input, irregularBlocks), input);
}

TEST (ZeroLatency, RenderBeforeAnyInputGivesNothing)
{
    ImpulseData impulse;
    fillImpulse (impulse, { noise (5000, 3u) });
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    EXPECT_EQ (engine.renderOutput (64), 0);
    float** out = engine.getOutputChannels();
    EXPECT_EQ (out[0], nullptr);
    EXPECT_EQ (out[1], nullptr);
}

TEST (ZeroLatency, SingleTapDelaysByExactlyItsIndexFromTheFirstBlock)
{
    for (int k : { 0, 1, 63, 64, 65, 100, 255, 256, 1023, 1024, 4095, 4096, 16383, 16384, 16385, 50000 })
    {
        std::vector<float> h (static_cast<std::size_t> (std::max (k + 1, 20000)), 0.0f);
        h[static_cast<std::size_t> (k)] = 1.0f;
        ImpulseData impulse;
        fillImpulse (impulse, { h });
        ZeroLatencyConvolver engine;
        engine.buildStages (impulse);

        // A unit pulse at 0 and noise later, in blocks of 1 first.
        std::vector<float> x (static_cast<std::size_t> (k) + 3000, 0.0f);
        x[0] = 1.0f;
        const std::vector<float> later = noise (500, static_cast<unsigned> (k));
        std::copy (later.begin(), later.end(), x.begin() + 2000);
        const std::vector<float> y = runEngine (engine, { x }, { 1, 1, 1, 7, 64, 333, 4096 })[0];
        for (std::size_t t = 0; t < y.size(); ++t)
        {
            const float expected = t >= static_cast<std::size_t> (k) ? x[t - static_cast<std::size_t> (k)] : 0.0f;
            ASSERT_NEAR (y[t], expected, 2e-6) << "tap " << k << " sample " << t;
        }
        if (k < 64)
        {
            EXPECT_EQ (y[static_cast<std::size_t> (k)], 1.0f); // the direct stage is exact
        }
    }
}

TEST (ZeroLatency, BlockSizeDoesNotChangeTheResultBeyondRounding)
{
    ImpulseData impulse;
    const std::vector<float> h = reverbLike (20000, 5u);
    fillImpulse (impulse, { h });
    const std::vector<float> x = noise (30000, 6u);
    ZeroLatencyConvolver whole;
    whole.buildStages (impulse);
    ZeroLatencyConvolver pieces;
    pieces.buildStages (impulse);
    const std::vector<float> a = runEngine (whole, { x }, { 4096 })[0];
    const std::vector<float> b = runEngine (pieces, { x }, { 64 })[0];
    const double tolerance = 2 * toleranceFor (x, h);
    for (std::size_t t = 0; t < x.size(); ++t)
        ASSERT_NEAR (a[t], b[t], tolerance) << t;
}

TEST (ZeroLatency, ClearStateReproducesTheSameOutput)
{
    ImpulseData impulse;
    fillImpulse (impulse, { reverbLike (45000, 11u), reverbLike (45000, 12u) });
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    Channels input = { noise (60000, 13u), noise (60000, 14u) };
    std::copy (input[0].begin(), input[0].begin() + 20000, input[1].begin());
    const Channels first = runEngine (engine, input, irregularBlocks);
    engine.clearState();
    EXPECT_TRUE (engine.needsPriming);
    const Channels second = runEngine (engine, input, irregularBlocks);
    EXPECT_EQ (first, second);
}

TEST (ZeroLatency, NonFiniteAndTinyInputIsFlushedInTheFftStages)
{
    const std::vector<float> h = reverbLike (20000, 21u);
    ImpulseData impulse;
    fillImpulse (impulse, { h });
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);

    std::vector<float> x = noise (30000, 22u);
    const std::size_t bad = 1000;
    x[bad] = std::numeric_limits<float>::quiet_NaN();
    x[bad + 1] = std::numeric_limits<float>::infinity();
    x[bad + 2] = -std::numeric_limits<float>::infinity();
    x[bad + 3] = std::numeric_limits<float>::denorm_min();
    x[bad + 4] = 1e-30f;
    const std::vector<float> y = runEngine (engine, { x }, irregularBlocks)[0];

    // The direct stage shows the non-finite samples for its 64 taps, no longer;
    // the FFT stages take every one of them as 0.
    std::vector<float> cleaned = x;
    for (std::size_t k = bad; k < bad + 5; ++k)
        cleaned[k] = 0.0f;
    const std::vector<double> expected = convolve (cleaned, h, x.size());
    const double tolerance = toleranceFor (cleaned, h);
    for (std::size_t t = 0; t < x.size(); ++t)
    {
        if (t >= bad && t < bad + 3 + 64)
            continue;
        ASSERT_TRUE (std::isfinite (y[t])) << t;
        ASSERT_NEAR (y[t], expected[t], tolerance) << t;
    }
    EXPECT_FALSE (std::isfinite (y[bad]));

    // Input of nothing but subnormals costs no transform at all.
    ZeroLatencyConvolver quiet;
    quiet.buildStages (impulse);
    const std::vector<float> subnormal (30000, std::numeric_limits<float>::denorm_min() * 7.0f);
    const std::vector<float> z = runEngine (quiet, { subnormal }, irregularBlocks)[0];
    EXPECT_EQ (transformsOf (quiet), 0);
    for (float value : z)
        ASSERT_LT (std::fabs (value), 1e-37f);
}

TEST (ZeroLatency, SilenceCostsNoTransforms)
{
    ImpulseData impulse;
    fillImpulse (impulse, { reverbLike (50000, 31u), reverbLike (50000, 32u) });
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);

    runEngine (engine, Channels (2, std::vector<float> (70000, 0.0f)), irregularBlocks);
    EXPECT_EQ (transformsOf (engine), 0);

    // After a burst the tail rings for one impulse length plus a block of the
    // largest stage; after that silence is free again and the output exactly 0.
    Channels burst (2, std::vector<float> (200000, 0.0f));
    const std::vector<float> a = noise (1000, 33u);
    std::copy (a.begin(), a.end(), burst[0].begin());
    std::copy (a.begin(), a.end(), burst[1].begin());
    const Channels out = runEngine (engine, burst, irregularBlocks);
    const std::int64_t afterBurst = transformsOf (engine);
    EXPECT_GT (afterBurst, 0);
    for (int c = 0; c < 2; ++c)
        for (std::size_t t = 1000 + 50000 + 16384 * 2; t < 200000; ++t)
            ASSERT_EQ (out[static_cast<std::size_t> (c)][t], 0.0f) << t;
    runEngine (engine, Channels (2, std::vector<float> (70000, 0.0f)), irregularBlocks);
    EXPECT_EQ (transformsOf (engine), afterBurst);
}

TEST (ZeroLatency, ChannelCountChangesKeepOutputCorrect)
{
    const Channels h = { reverbLike (3000, 41u), reverbLike (3000, 42u) };
    ImpulseData impulse;
    fillImpulse (impulse, h);
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);

    // Two channels, then one, then two again; each phase 20000 samples.
    const Channels x = { noise (60000, 43u), noise (60000, 44u) };
    Channels out (2, std::vector<float> (60000, 0.0f));
    for (int phase = 0; phase < 3; ++phase)
    {
        const int channels = phase == 1 ? 1 : 2;
        Channels part;
        for (int c = 0; c < channels; ++c)
            part.emplace_back (x[static_cast<std::size_t> (c)].begin() + phase * 20000,
                               x[static_cast<std::size_t> (c)].begin() + (phase + 1) * 20000);
        const Channels result = runEngine (engine, part, irregularBlocks);
        for (int c = 0; c < channels; ++c)
            std::copy (result[static_cast<std::size_t> (c)].begin(), result[static_cast<std::size_t> (c)].end(),
                       out[static_cast<std::size_t> (c)].begin() + phase * 20000);
    }

    // Channel 0 is convolved throughout; a change drops the tail of blocks
    // already processed, so it is checked once that tail has passed. Channel 1
    // starts again from silence when it comes back.
    for (int c = 0; c < 2; ++c)
    {
        std::vector<float> source = x[static_cast<std::size_t> (c)];
        if (c == 1)
            std::fill (source.begin(), source.begin() + 40000, 0.0f);
        const std::vector<double> expected = convolve (source, h[static_cast<std::size_t> (c)], 60000);
        const double tolerance = toleranceFor (source, h[static_cast<std::size_t> (c)]);
        for (std::size_t t = 0; t < 60000; ++t)
        {
            const bool settled =
                c == 1 ? t >= 40000 : (t < 20000 || (t >= 23000 + 1024 && t < 40000) || t >= 43000 + 1024);
            if (! settled)
                continue;
            ASSERT_NEAR (out[static_cast<std::size_t> (c)][t], expected[t], tolerance) << c << " " << t;
        }
    }
}

// A reserved engine gives the same bits as a fresh one and, from its first
// block on, takes nothing from the heap and touches no fresh page, also where
// the queues' worst phase comes round late (463: after about 1.5 million
// samples without reserve; 1024: after 245760).
TEST (ZeroLatency, ReservedEngineMatchesAFreshOneWithoutHeapOrFreshPages)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the sanitizer owns the heap";
    struct Case
    {
        int channels;
        int blockSize;
        int length;
    };
    const Case cases[] = { { 2, 1, 40000 }, { 2, 64, 100000 }, { 1, 333, 100000 }, { 2, 463, 1600000 }, { 2, 1024, 260000 }, { 2, 4096, 200000 } };
    ImpulseData impulse;
    fillImpulse (impulse, { reverbLike (45000, 61u), reverbLike (45000, 62u) });
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.blockSize);
        // Identical, different and silent stretches.
        Channels input = { noise (static_cast<std::size_t> (c.length), 63u), noise (static_cast<std::size_t> (c.length), 64u) };
        for (std::size_t k = 0; k < input[0].size(); ++k)
        {
            if ((k / 7000) % 3 == 0)
                input[1][k] = input[0][k];
            if ((k / 7000) % 3 == 2)
                input[0][k] = input[1][k] = 0.0f;
        }
        ZeroLatencyConvolver fresh;
        fresh.buildStages (impulse);
        ZeroLatencyConvolver reserved;
        reserved.buildStages (impulse);
        reserved.reserve (c.channels, c.blockSize);

        const std::size_t compared = 100000;
        std::int64_t heapCalls = 0;
        long faults = 0;
        bool same = true;
        for (std::size_t position = 0; position + static_cast<std::size_t> (c.blockSize) <= input[0].size();
             position += static_cast<std::size_t> (c.blockSize))
        {
            const float* pointers[2] = { input[0].data() + position, input[1].data() + position };
            if (position < compared)
            {
                fresh.pushInput (pointers, c.blockSize, c.channels);
                fresh.renderOutput (c.blockSize);
            }
            const long faultsBefore = minorFaultsOfThisThread();
            AllocCounter::start();
            reserved.pushInput (pointers, c.blockSize, c.channels);
            reserved.renderOutput (c.blockSize);
            float** out = reserved.getOutputChannels();
            const AllocCounter::Counts counts = AllocCounter::stop();
            faults += minorFaultsOfThisThread() - faultsBefore;
            heapCalls += counts.total();
            if (position < compared)
            {
                float** expected = fresh.getOutputChannels();
                for (int ch = 0; ch < c.channels; ++ch)
                    same = same && std::memcmp (out[ch], expected[ch], static_cast<std::size_t> (c.blockSize) * 4) == 0;
                fresh.consumeOutput (c.blockSize);
            }
            reserved.consumeOutput (c.blockSize);
        }
        EXPECT_TRUE (same);
        EXPECT_EQ (heapCalls, 0);
        if (faultsCountFreshPagesOnly())
        {
            EXPECT_EQ (faults, 0);
        }
    }
}
