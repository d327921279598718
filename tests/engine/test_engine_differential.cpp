// The engine against a direct convolution in double precision, with stereo
// input whose pattern (identical, different, left only, right only, silent)
// changes at arbitrary sample positions, under fixed host block sizes from 1
// to 4096 and per-call random sizes, over many seeds. The impulses reach every
// stage of the schedule; they are sparse (every direct tap, a few random taps
// per partition) so that the reference stays cheap, and their two channels
// differ, partitions silent in one channel or both included.

#include "ConvolutionReference.h"
#include "ZeroLatencyConvolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace qor::engine;

namespace
{
constexpr int largestBlockLength = 16384;

// Under a sanitizer the engine runs about eight times slower; a quarter of
// the seeds still takes it through every path, and the full count runs in
// the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned seedDivisor = 4;
#else
constexpr unsigned seedDivisor = 1;
#endif

// The block length of the stage that holds tap k in a full schedule (64 for
// the direct stage's taps).
int blockLengthAt (int k)
{
    int L = 64;
    while (L < largestBlockLength && 4 * L <= k)
        L *= 4;
    return L;
}

// Every one of the first 64 taps, then on average `perPartition` taps in
// each span of one block length, independently per channel.
Channels sparseImpulse (int length, int numChannels, double perPartition, std::mt19937& rng)
{
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    std::uniform_real_distribution<double> chance (0.0, 1.0);
    Channels h (static_cast<std::size_t> (numChannels), std::vector<float> (static_cast<std::size_t> (length), 0.0f));
    for (auto& channel : h)
        for (int k = 0; k < length; ++k)
            if (k < 64 || chance (rng) < perPartition / blockLengthAt (k))
                channel[static_cast<std::size_t> (k)] = value (rng);
    return h;
}

enum Pattern
{
    identical,
    different,
    leftOnly,
    rightOnly,
    silent
};

// Stereo noise, its pattern changing at random sample positions. Mostly
// episodes of silence, identical input, a short gap (or none), a burst of 1
// to 100 samples on one channel or different on both, and silence again: the
// moves between shared and separate rendering that the stages must get right
// wherever they fall in their blocks and in the host's calls (case (b) needs
// the silence first to come back). In between, segments of any pattern of up
// to 100, 3000 or 20000 samples.
Channels patternedInput (std::size_t length, std::mt19937& rng)
{
    Channels x (2, std::vector<float> (length, 0.0f));
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    const auto between = [&rng] (std::size_t low, std::size_t high)
    {
        return std::uniform_int_distribution<std::size_t> (low, high) (rng);
    };
    std::size_t position = 0;
    const auto add = [&] (int p, std::size_t count)
    {
        const std::size_t end = std::min (length, position + count);
        for (; position < end; ++position)
        {
            const float a = value (rng);
            const float b = value (rng);
            x[0][position] = p == identical || p == different || p == leftOnly ? a : 0.0f;
            x[1][position] = p == identical ? a : (p == different || p == rightOnly ? b : 0.0f);
        }
    };
    while (position < length)
    {
        if (std::bernoulli_distribution (0.7) (rng))
        {
            add (silent, between (0, 5000));
            add (identical, between (1, 3000));
            add (silent, between (0, 100));
            add (std::uniform_int_distribution<int> (different, rightOnly) (rng), between (1, 100));
            add (silent, between (1, 5000));
        }
        else
        {
            const std::size_t longest[] = { 100, 3000, 20000 };
            add (std::uniform_int_distribution<int> (identical, silent) (rng), between (1, longest[between (0, 2)]));
        }
    }
    return x;
}

// Host block sizes: a fixed size, or (0) a random size per call, as often
// small as large.
std::vector<int> callSizes (int blockSize, std::size_t length, std::mt19937& rng)
{
    std::vector<int> sizes;
    std::uniform_real_distribution<double> logSize (0.0, std::log (4096.5));
    for (std::size_t total = 0; total < length;)
    {
        const int n = blockSize > 0 ? blockSize : static_cast<int> (std::exp (logSize (rng)));
        sizes.push_back (n);
        total += static_cast<std::size_t> (n);
    }
    return sizes;
}

// The Convolver's cycle (push, render, read, consume) over the whole input.
Channels runEngine (ZeroLatencyConvolver& engine, const Channels& input, const std::vector<int>& sizes)
{
    const std::size_t length = input[0].size();
    Channels output (2, std::vector<float> (length, 0.0f));
    std::size_t position = 0;
    for (std::size_t call = 0; position < length; ++call)
    {
        const int n = static_cast<int> (std::min<std::size_t> (static_cast<std::size_t> (sizes[call]), length - position));
        const float* pointers[2] = { input[0].data() + position, input[1].data() + position };
        engine.pushInput (pointers, n, 2);
        if (engine.renderOutput (n) != n)
        {
            ADD_FAILURE() << "call " << call << " rendered fewer than " << n << " samples";
            break;
        }
        float** out = engine.getOutputChannels();
        for (int c = 0; c < 2; ++c)
            std::copy (out[c], out[c] + n, output[static_cast<std::size_t> (c)].begin() + static_cast<long> (position));
        engine.consumeOutput (n);
        position += static_cast<std::size_t> (n);
    }
    return output;
}

// The direct convolution in double precision over the non-zero taps only.
std::vector<double> convolveSparse (const std::vector<float>& x, const std::vector<float>& h)
{
    std::vector<double> y (x.size(), 0.0);
    for (std::size_t k = 0; k < h.size() && k < x.size(); ++k)
    {
        if (h[k] == 0.0f)
            continue;
        const double tap = h[k];
        for (std::size_t n = k; n < x.size(); ++n)
            y[n] += tap * x[n - k];
    }
    return y;
}

struct Deviation
{
    double worstShare = 0.0; // largest error as a share of its sample's bound
    std::size_t channel = 0;
    std::size_t sample = 0;
    double expected = 0.0;
    float actual = 0.0f;
};

// Compares each output sample with the reference. The bound is the float FFT
// convolution's, 2 x eps x log2(32768) x ||x|| x ||h|| (as in the engine's
// other correctness tests), with ||x|| taken only over the input that can
// reach the sample: the impulse's length back plus two blocks of the largest
// stage (its ring, overlap and stagger).
Deviation compare (const Channels& input, const Channels& h, const Channels& output)
{
    Deviation result;
    const std::size_t length = input[0].size();
    const std::size_t reach = h[0].size() + 2 * largestBlockLength;
    for (std::size_t c = 0; c < 2; ++c)
    {
        const std::vector<float>& x = input[c];
        const std::vector<float>& hc = h[std::min (c, h.size() - 1)];
        const std::vector<double> expected = convolveSparse (x, hc);
        std::vector<double> energy (length + 1, 0.0);
        for (std::size_t k = 0; k < length; ++k)
            energy[k + 1] = energy[k] + static_cast<double> (x[k]) * x[k];
        const double bound = 2.0 * 15.0 * floatEpsilon * norm (hc);
        for (std::size_t k = 0; k < length; ++k)
        {
            const double window = energy[k + 1] - energy[k + 1 > reach ? k + 1 - reach : 0];
            const double tolerance = bound * std::sqrt (window) + 1e-30;
            const double share = std::fabs (output[c][k] - expected[k]) / tolerance;
            if (share > result.worstShare)
                result = { share, c, k, expected[k], output[c][k] };
        }
    }
    return result;
}

// One seeded run: impulse length in one band of the schedule (two to six
// stages), stereo or (every third seed) mono impulse, patterned input.
Deviation runSeed (unsigned seed, int blockSize, std::string& description)
{
    std::mt19937 rng (seed);
    const int bands[][2] = { { 129, 640 }, { 641, 2560 }, { 2561, 10240 }, { 10241, 40960 }, { 40961, 50000 } };
    const auto& band = bands[seed % 5];
    const int length = std::uniform_int_distribution<int> (band[0], band[1]) (rng);
    const int impulseChannels = seed % 3 == 2 ? 1 : 2;
    const Channels h = sparseImpulse (length, impulseChannels, 3.0, rng);
    const std::size_t inputLength = std::min<std::size_t> (2 * static_cast<std::size_t> (length) + 20000, 90000);
    const Channels input = patternedInput (inputLength, rng);
    const std::vector<int> sizes = callSizes (blockSize, inputLength, rng);

    ImpulseData impulse;
    fillImpulse (impulse, h);
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    const Channels output = runEngine (engine, input, sizes);

    description = "seed " + std::to_string (seed) + ", impulse " + std::to_string (length) + " taps in " + std::to_string (impulseChannels) + " channel(s)";
    return compare (input, h, output);
}

class EngineDifferential : public ::testing::TestWithParam<int>
{
};

TEST_P (EngineDifferential, MatchesDirectConvolutionForEveryInputPattern)
{
    const int blockSize = GetParam();
    // Random sizes vary more from seed to seed, so they get more seeds.
    const unsigned seeds = (blockSize > 0 ? 16u : 48u) / seedDivisor;
    double worst = 0.0;
    for (unsigned seed = 0; seed < seeds; ++seed)
    {
        std::string description;
        const Deviation d = runSeed (seed, blockSize, description);
        worst = std::max (worst, d.worstShare);
        EXPECT_LE (d.worstShare, 1.0) << description << ": channel " << d.channel << " sample " << d.sample
                                      << " is " << d.actual << ", expected " << d.expected;
    }
    RecordProperty ("worstErrorToTolerance", std::to_string (worst));
}

INSTANTIATE_TEST_SUITE_P (HostBlocks, EngineDifferential,
                          ::testing::Values (1, 2, 3, 16, 63, 64, 65, 100, 127, 128, 129, 256, 333, 512, 1000, 1024,
                                             2048, 3001, 4096, 0),
                          [] (const ::testing::TestParamInfo<int>& param)
                          {
                              return param.param > 0 ? "Block" + std::to_string (param.param) : std::string ("RandomSizes");
                          });

// One long run: an impulse as long as the longest built-in one (six stages,
// 20 partitions in the last), denser, and 14 seconds of patterned input at
// random call sizes.
TEST (EngineDifferentialLong, FullLengthImpulseOverALongInput)
{
    std::mt19937 rng (2024u);
    const Channels h = sparseImpulse (340317, 2, 12.0, rng);
    const Channels input = patternedInput (620000, rng);
    const std::vector<int> sizes = callSizes (0, input[0].size(), rng);
    ImpulseData impulse;
    fillImpulse (impulse, h);
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);
    const Deviation d = compare (input, h, runEngine (engine, input, sizes));
    EXPECT_LE (d.worstShare, 1.0) << "channel " << d.channel << " sample " << d.sample << " is " << d.actual
                                  << ", expected " << d.expected;
    RecordProperty ("worstErrorToTolerance", std::to_string (d.worstShare));
}
} // namespace
