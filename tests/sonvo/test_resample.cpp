#include "Buffer.h"
#include "BufferPreconditions.h"
#include "EngineAllocLimit.h"
#include "FloatBits.h"
#include "RateConverter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qor::engine;
using namespace sonvo;

namespace
{
constexpr double pi = 3.141592653589793;

Buffer randomBuffer (int channels, int length, int rate, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> value (-1.0f, 1.0f);
    Buffer b (channels, length, rate);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            b.samples.setSample (c, i, value (random));
    return b;
}

Buffer toneBuffer (double frequency, int length, int rate)
{
    Buffer b (1, length, rate);
    for (int i = 0; i < length; ++i)
        b.samples.setSample (0, i, static_cast<float> (std::sin (2.0 * pi * frequency * i / rate)));
    return b;
}

// The kernel table a conversion between these rates uses, built by the
// converter itself: row r starts at entry r * 64.
std::vector<float> kernelTable (int sourceRate, int targetRate)
{
    RateConverter converter;
    converter.configureSinc();
    converter.setRates (sourceRate, targetRate);
    const double ratio = static_cast<double> (sourceRate) / targetRate;
    converter.buildSincTable (ratio > 1.0 ? 1.0 / (ratio * 1.03) : 1.0);
    const auto* table = reinterpret_cast<const float*> (converter.sincTable.data);
    return std::vector<float> (table, table + 33 * 64);
}

// Amplitude and phase of the component at `frequency` in x[first .. first + count),
// by projection; count spans whole periods, so sine and cosine are orthogonal.
void measureTone (const float* x, int first, int count, double frequency, int rate,
                  double& amplitude, double& phase)
{
    double s = 0.0, c = 0.0;
    for (int k = first; k < first + count; ++k)
    {
        const double angle = 2.0 * pi * frequency * k / rate;
        s += x[k] * std::sin (angle);
        c += x[k] * std::cos (angle);
    }
    s *= 2.0 / count;
    c *= 2.0 / count;
    amplitude = std::hypot (s, c);
    phase = std::atan2 (c, s);
}
} // namespace

// Impulse response 1 is 340317 frames at 44100 Hz; these are the lengths at the
// host rates it meets. An impulse at each end also shows that output 0 is the
// kernel's centre (no delay) and that the end is neither cut nor padded.
TEST (ResampledCopy, LengthsOfThe340317FrameImpulse)
{
    constexpr int length = 340317;
    Buffer source (1, length, 44100);
    source.samples.setSample (0, 0, 1.0f);
    source.samples.setSample (0, length - 1, 1.0f);

    const struct
    {
        int rate, newLength;
    } cases[] = { { 8000, 61735 }, { 22050, 170158 }, { 32000, 246942 }, { 44100, 340317 }, { 48000, 370413 }, { 88200, 680634 }, { 96000, 740826 }, { 192000, 1481652 } };
    for (const auto& c : cases)
    {
        const Buffer result = Buffer::resampledCopy (source, c.rate);
        ASSERT_EQ (result.samples.getNumSamples(), c.newLength) << c.rate;
        EXPECT_EQ (result.samples.getNumChannels(), 1);
        if (c.rate == 44100)
        {
            // No conversion: the copy is exact.
            EXPECT_EQ (result.samples.getSample (0, 0), 1.0f);
            EXPECT_EQ (result.samples.getSample (0, length - 1), 1.0f);
            continue;
        }
        EXPECT_EQ (result.sampleRate, c.rate);
        const float centre = kernelTable (44100, c.rate)[32 * 64 + 31];
        EXPECT_EQ (bitsOf (result.samples.getSample (0, 0)), bitsOf (centre)) << c.rate;
    }

    // The worked case: the last of the 370413 outputs lies at 340316.025,
    // a fortieth of a sample past the last impulse.
    const Buffer at48k = Buffer::resampledCopy (source, 48000);
    EXPECT_EQ (at48k.samples.getSample (0, 0), 1.0000002f);
    EXPECT_GT (at48k.samples.getSample (0, 370412), 0.99f);
    EXPECT_LT (at48k.samples.getSample (0, 370412), 1.0f);
}

TEST (ResampledCopy, UnchangedLengthGivesAnExactCopyAtTheSourceRate)
{
    const struct
    {
        int length, sourceRate, targetRate, newLength, newRate;
    } cases[] = { { 11, 44100, 48000, 11, 44100 }, { 12, 44100, 48000, 13, 48000 }, { 100, 44100, 44100, 100, 44100 }, { 1, 48000, 48000, 1, 48000 }, { 3, 96000, 64000, 2, 64000 } };
    for (const auto& c : cases)
    {
        const Buffer source = randomBuffer (2, c.length, c.sourceRate, 7u);
        const Buffer result = Buffer::resampledCopy (source, c.targetRate);
        EXPECT_EQ (result.samples.getNumSamples(), c.newLength) << c.length << " at " << c.targetRate;
        EXPECT_EQ (result.sampleRate, c.newRate) << c.length << " at " << c.targetRate;
        EXPECT_EQ (result.samples.getNumChannels(), 2);
        if (c.newLength != c.length)
            continue;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.length; ++i)
                EXPECT_EQ (bitsOf (result.samples.getSample (ch, i)), bitsOf (source.samples.getSample (ch, i)));
    }
}

// The result's constructor reports every bad request: the rate first, then
// the channels, then a length below 1 or beyond an int.
TEST (ResampledCopy, BadRequestsFailWithTheBufferTexts)
{
    const Buffer oneSample (1, 1, 44100);
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (oneSample, 32000); }),
               failureText (44));
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (oneSample, 0); }),
               failureText (52));
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (oneSample, -48000); }),
               failureText (52));

    Buffer noChannels (1, 10, 44100);
    noChannels.samples.setSize (0, 10);
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (noChannels, 48000); }),
               failureText (43));
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (noChannels, 0); }),
               failureText (52));

    Buffer noSamples (1, 10, 44100);
    noSamples.samples.setSize (1, 0);
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (noSamples, 48000); }),
               failureText (44));

    // sampleRate is a plain field: a rate of 0 or below gives no length.
    for (const int badRate : { 0, -44100 })
    {
        Buffer badSource (1, 100, 44100);
        badSource.sampleRate = badRate;
        EXPECT_EQ (preconditionFailure ([&]
                                        { Buffer::resampledCopy (badSource, 48000); }),
                   failureText (44))
            << badRate;
    }

    // 1000 samples at 1 Hz to INT_MAX Hz would need more samples than an int counts.
    Buffer slow (1, 1000, 1);
    EXPECT_EQ (preconditionFailure ([&]
                                    { Buffer::resampledCopy (slow, INT_MAX); }),
               failureText (44));
}

// Doubling the rate puts every even output on a source sample (row 32 alone:
// the sample times the centre tap 1.0000002) and every odd one half-way (row 16 alone).
TEST (ResampledCopy, DoublingTheRateUsesRows32And16Alone)
{
    constexpr int length = 1000;
    const Buffer source = randomBuffer (1, length, 44100, 11u);
    const Buffer result = Buffer::resampledCopy (source, 88200);
    ASSERT_EQ (result.samples.getNumSamples(), 2 * length);

    const std::vector<float> table = kernelTable (44100, 88200);
    const float* row32 = table.data() + 32 * 64;
    const float* row16 = table.data() + 16 * 64;
    EXPECT_EQ (row32[31], 1.0000002f);

    // Source sample j sits at area index j + 31, with zeros outside the source.
    std::vector<float> area (31 + length + 64, 0.0f);
    for (int j = 0; j < length; ++j)
        area[31 + j] = source.samples.getSample (0, j);

    for (int m = 0; m < length; ++m)
    {
        double even = 0.0, odd = 0.0;
        for (int t = 0; t < 64; ++t)
        {
            even += static_cast<double> (area[m + t] * row32[t]);
            odd += static_cast<double> (area[m + t] * row16[t]);
        }
        ASSERT_EQ (result.samples.getSample (0, 2 * m), static_cast<float> (even)) << m;
        ASSERT_EQ (result.samples.getSample (0, 2 * m + 1), static_cast<float> (odd)) << m;
        ASSERT_NEAR (result.samples.getSample (0, 2 * m), source.samples.getSample (0, m) * 1.0000002, 1e-6)
            << m;
    }
}

TEST (ResampledCopy, ConstantPassesAtUnitGainWhereTheKernelIsInside)
{
    constexpr int length = 3000;
    Buffer ones (1, length, 44100);
    for (int i = 0; i < length; ++i)
        ones.samples.setSample (0, i, 1.0f);

    for (const int rate : { 8000, 22050, 32000, 48000, 88200, 96000, 192000 })
    {
        const Buffer result = Buffer::resampledCopy (ones, rate);
        const double ratio = 44100.0 / rate;
        int checked = 0;
        for (int k = 0; k < result.samples.getNumSamples(); ++k)
        {
            const double position = k * ratio;
            if (position < 32.0 || position > length - 34)
                continue;
            ASSERT_NEAR (result.samples.getSample (0, k), 1.0, 1e-6) << rate << " output " << k;
            ++checked;
        }
        EXPECT_GT (checked, 0);
    }
}

// Output k is the source signal at position k x ratio. A sum of tones well
// inside the passband is known between samples, so the outputs can be checked
// against the tones themselves. Error budget, relative to the peak: the linear
// blend between 32 phases droops as (pi f / (32 fs))^2 / 3 < 4e-5 at 4.4 kHz
// and leaks images near 32 fs at (f / (32 fs))^2 < 1e-5; float rounding of 64
// products and of the table adds < 1e-5. Tolerance 1e-4.
TEST (ResampledCopy, OutputsAreTheSourceSignalAtTheirPositions)
{
    constexpr int length = 6000;
    std::mt19937 random (2024u);
    for (const int rate : { 8000, 22050, 32000, 48000, 88200, 96000, 192000 })
    {
        const double maxFrequency = 0.1 * std::min (44100, rate);
        std::uniform_real_distribution<double> frequency (20.0, maxFrequency);
        std::uniform_real_distribution<double> phase (0.0, 2.0 * pi);
        double f[3], ph[3];
        for (int i = 0; i < 3; ++i)
        {
            f[i] = frequency (random);
            ph[i] = phase (random);
        }
        auto signal = [&] (double t)
        {
            double sum = 0.0;
            for (int i = 0; i < 3; ++i)
                sum += std::sin (2.0 * pi * f[i] * t + ph[i]) / 3.0;
            return sum;
        };

        Buffer source (1, length, 44100);
        for (int j = 0; j < length; ++j)
            source.samples.setSample (0, j, static_cast<float> (signal (j / 44100.0)));
        const Buffer result = Buffer::resampledCopy (source, rate);

        double worst = 0.0;
        for (int k = 0; k < result.samples.getNumSamples(); ++k)
        {
            const double position = k * (44100.0 / rate);
            if (position < 32.0 || position > length - 34)
                continue;
            worst = std::max (worst, std::abs (result.samples.getSample (0, k) - signal (position / 44100.0)));
        }
        EXPECT_LT (worst, 1e-4) << rate;
    }
}

TEST (ResampledCopy, ImpulseAtTheStartIsNotDelayed)
{
    Buffer impulse (1, 200, 44100);
    impulse.samples.setSample (0, 0, 1.0f);
    const Buffer result = Buffer::resampledCopy (impulse, 48000);
    ASSERT_EQ (result.samples.getNumSamples(), 217);
    EXPECT_EQ (result.samples.getSample (0, 0), 1.0000002f);
    // The neighbours are the kernel's tail at 0.91875, 1.8375, ... samples away.
    EXPECT_GT (std::abs (result.samples.getSample (0, 1)), 1e-3f);
    for (int k = 1; k < 217; ++k)
        EXPECT_LT (std::abs (result.samples.getSample (0, k)), 0.2f) << k;
}

// Halving the rate: cutoff 0.48544 of the old Nyquist frequency, 10.7 kHz.
TEST (ResampledCopy, DownToHalfTheRateStopsAt15kHzAndPasses1kHz)
{
    constexpr int length = 44100;
    constexpr int rate = 22050;
    // Skip the ends, where the kernel reaches outside the tone; 441 outputs
    // hold whole periods of 1 kHz.
    constexpr int first = 100;
    constexpr int count = 441 * 40;

    const Buffer high = Buffer::resampledCopy (toneBuffer (15000.0, length, 44100), rate);
    double energy = 0.0;
    for (int k = first; k < first + count; ++k)
        energy += static_cast<double> (high.samples.getSample (0, k)) * high.samples.getSample (0, k);
    const double highLevel = 20.0 * std::log10 (std::sqrt (2.0 * energy / count));
    RecordProperty ("stopband_15kHz_dB", std::to_string (highLevel));
    EXPECT_LT (highLevel, -100.0);

    const Buffer low = Buffer::resampledCopy (toneBuffer (1000.0, length, 44100), rate);
    double amplitude, phase;
    measureTone (low.samples.getReadPointer (0), first, count, 1000.0, rate, amplitude, phase);
    const double lowLevel = 20.0 * std::log10 (amplitude);
    RecordProperty ("passband_1kHz_dB", std::to_string (lowLevel));
    EXPECT_LT (std::abs (lowLevel), 0.001);
    EXPECT_LT (std::abs (phase), 1e-4); // aligned in time: no delay
    std::printf ("15 kHz at 22050 Hz: %.2f dB, 1 kHz: %.6f dB, phase %.2e rad\n", highLevel, lowLevel, phase);
}

TEST (ResampledCopy, ChannelsAreConvertedIndependently)
{
    const Buffer stereo = randomBuffer (2, 5000, 44100, 99u);
    for (const int rate : { 22050, 48000 })
    {
        const Buffer both = Buffer::resampledCopy (stereo, rate);
        for (int c = 0; c < 2; ++c)
        {
            Buffer mono (1, 5000, 44100);
            copyChannelData (stereo.samples.getArrayOfReadPointers() + c, mono.samples.getArrayOfWritePointers(),
                             1, 5000);
            const Buffer alone = Buffer::resampledCopy (mono, rate);
            ASSERT_EQ (alone.samples.getNumSamples(), both.samples.getNumSamples());
            for (int k = 0; k < alone.samples.getNumSamples(); ++k)
                ASSERT_EQ (bitsOf (both.samples.getSample (c, k)), bitsOf (alone.samples.getSample (0, k)))
                    << rate << " channel " << c << " output " << k;
        }
    }
}

// When the input area cannot grow to hold the whole source, the outputs that
// the input that fits can reach are unchanged and the rest stay silent.
TEST (ResampledCopy, ShortOfMemoryTheUnreachedOutputsStaySilent)
{
    const Buffer source = randomBuffer (2, 20000, 44100, 5u);
    const Buffer full = Buffer::resampledCopy (source, 48000);
    Buffer limited;
    {
        // Room for the kernel table (8448 bytes) but not for 20000 samples.
        const EngineAllocLimit limit (16384);
        limited = Buffer::resampledCopy (source, 48000);
    }
    ASSERT_EQ (limited.samples.getNumSamples(), full.samples.getNumSamples());
    for (int c = 0; c < 2; ++c)
    {
        int reached = 0;
        while (reached < full.samples.getNumSamples() && bitsOf (limited.samples.getSample (c, reached)) == bitsOf (full.samples.getSample (c, reached)))
            ++reached;
        EXPECT_GT (reached, 100) << c;
        EXPECT_LT (reached, full.samples.getNumSamples() / 2) << c;
        for (int k = reached; k < limited.samples.getNumSamples(); ++k)
            ASSERT_EQ (bitsOf (limited.samples.getSample (c, k)), 0u) << c << " output " << k;
    }
}
