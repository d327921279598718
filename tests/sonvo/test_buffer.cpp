/*
 * Tests sonvo::Buffer, which pairs a sample rate with a multichannel sample store, and the free
 * function copyChannelData. Construction and setSize check their arguments through precondition
 * failures, whose texts are matched with failureText, and a failed call must leave the buffer as
 * it was. setSize always leaves silence: it keeps storage when the shape is unchanged and also
 * clears values written through pointers taken earlier. scale must give the plain float product
 * for each sample, and copies must own their storage. Most sample checks compare raw bits through
 * bitsOf, so the sign of a zero counts.
 */
#include "Buffer.h"
#include "BufferPreconditions.h"
#include "FloatBits.h"

#include <gsl/narrow> // GSL 4 owns Expects; SONVO_EXPECTS must live beside it

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace sonvo;

namespace
{
// Writes start + c × 1000 + i, so each sample differs while buffers stay under 1000 long; with
// start 1, channel 1 sample 5 holds 1006.
void fillRamp (Buffer& b, float start)
{
    for (int c = 0; c < b.samples.getNumChannels(); ++c)
        for (int i = 0; i < b.samples.getNumSamples(); ++i)
            b.samples.setSample (c, i, start + static_cast<float> (c * 1000 + i));
}

// Compares bits rather than values, so a leftover -0.0 fails just as a nonzero sample does; ASSERT
// stops at the first bad sample.
void expectSilent (const Buffer& b)
{
    for (int c = 0; c < b.samples.getNumChannels(); ++c)
        for (int i = 0; i < b.samples.getNumSamples(); ++i)
            ASSERT_EQ (bitsOf (b.samples.getSample (c, i)), 0u) << "channel " << c << " sample " << i;
}
} // namespace

TEST (Buffer, DefaultIsOneSilentSampleAt44100)
{
    // A default Buffer is one channel of one sample at 44100, not an empty buffer.
    const Buffer b;
    EXPECT_EQ (b.sampleRate, 44100);
    EXPECT_EQ (b.samples.getNumChannels(), 1);
    EXPECT_EQ (b.samples.getNumSamples(), 1);
    expectSilent (b);
}

TEST (Buffer, ConstructorGivesSilenceOfTheAskedShape)
{
    // The arguments are channels, length, rate, and every sample must start as positive zero.
    const Buffer b (2, 300, 96000);
    EXPECT_EQ (b.sampleRate, 96000);
    EXPECT_EQ (b.samples.getNumChannels(), 2);
    EXPECT_EQ (b.samples.getNumSamples(), 300);
    expectSilent (b);
}

// The rate is tested first, then the channels, then the length; each failure
// names its own line.
TEST (Buffer, ConstructorPreconditionsThrowInOrderWithFixedTexts)
{
    struct Case
    {
        int channels, length, rate, line;
    };
    // The first row breaks all three checks yet expects the rate's text, and the fourth breaks
    // channels and length yet expects the channels' text; negative values and INT_MIN fail just as
    // zero does.
    const Case cases[] = {
        { 0, 0, 0, 52 },
        { 1, 1, -44100, 52 },
        { 2, 10, std::numeric_limits<int>::min(), 52 },
        { 0, 0, 44100, 43 },
        { -1, 5, 1, 43 },
        { 2, 0, 48000, 44 },
        { 1, -7, 48000, 44 },
    };
    // The text caught from each failing construction is compared with failureText, so both which
    // check fired and its wording are tested.
    for (const auto& c : cases)
        EXPECT_EQ (preconditionFailure ([&]
                                        { Buffer b (c.channels, c.length, c.rate); }),
                   failureText (c.line))
            << c.channels << " x " << c.length << " at " << c.rate;

    // The exception is GSL's classic one: a std::logic_error.
    EXPECT_THROW (Buffer (1, 1, 0), std::logic_error);
}

TEST (Buffer, SetSizeClearsAndKeepsStorageForTheSameShape)
{
    Buffer b (2, 100, 48000);
    fillRamp (b, 1.0f);
    // Storage addresses are taken before setSize, because an unchanged shape must reuse them
    // rather than reallocate.
    const float* left = b.samples.getReadPointer (0);
    const float* right = b.samples.getReadPointer (1);

    // The 2 × 100 shape is unchanged, yet the ramp written just before must still be wiped.
    b.setSize (2, 100);
    EXPECT_EQ (b.samples.getReadPointer (0), left);
    EXPECT_EQ (b.samples.getReadPointer (1), right);
    expectSilent (b);

    fillRamp (b, 1.0f);
    // A change of length by one sample still clears, whether or not the storage moves.
    b.setSize (2, 101);
    EXPECT_EQ (b.samples.getNumSamples(), 101);
    expectSilent (b);

    // setSize takes no rate, so the 48000 from construction stays through every reshape.
    b.setSize (3, 7);
    EXPECT_EQ (b.samples.getNumChannels(), 3);
    EXPECT_EQ (b.samples.getNumSamples(), 7);
    EXPECT_EQ (b.sampleRate, 48000);
    expectSilent (b);
}

// A writer that keeps a channel pointer across a clear (as a decoder or an
// engine may) writes behind the AudioBuffer's back; setSize must still clear.
TEST (Buffer, SetSizeClearsWritesMadeThroughOlderPointers)
{
    Buffer b (1, 4, 44100);
    // The pointer is taken before the first setSize, and the write below lands after that clear,
    // so only the second setSize can remove it.
    float* kept = b.samples.getWritePointer (0);
    b.setSize (1, 4);
    kept[2] = 5.0f;
    b.setSize (1, 4);
    expectSilent (b);
}

TEST (Buffer, FailedSetSizeChangesNothing)
{
    Buffer b (2, 50, 32000);
    fillRamp (b, 0.25f);
    const float* left = b.samples.getReadPointer (0);

    // Channels are checked before length, so (0, 0) reports the channels' text, and a negative
    // length fails just as zero does.
    EXPECT_EQ (preconditionFailure ([&]
                                    { b.setSize (0, 10); }),
               failureText (43));
    EXPECT_EQ (preconditionFailure ([&]
                                    { b.setSize (0, 0); }),
               failureText (43));
    EXPECT_EQ (preconditionFailure ([&]
                                    { b.setSize (2, 0); }),
               failureText (44));
    EXPECT_EQ (preconditionFailure ([&]
                                    { b.setSize (1, -3); }),
               failureText (44));

    // After four failed calls the rate, shape, storage address and every ramp value must be as
    // fillRamp left them.
    EXPECT_EQ (b.sampleRate, 32000);
    EXPECT_EQ (b.samples.getNumChannels(), 2);
    EXPECT_EQ (b.samples.getNumSamples(), 50);
    EXPECT_EQ (b.samples.getReadPointer (0), left);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ (b.samples.getSample (c, i), 0.25f + static_cast<float> (c * 1000 + i));
}

TEST (Buffer, ScaleIsThePlainSinglePrecisionProduct)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float denormal = floatFromBits (0x00000005u);
    // The inputs include infinity, a negative zero, a denormal and a large negative value; channel
    // 1 holds each one negated.
    const float values[] = { 1.0f, -3.0f, inf, -0.0f, denormal, 0.1f, -7.5e30f };

    // Gain 0 turns infinity into NaN and a negative value into -0.0, so scale cannot be a clear;
    // gain 3.3 checks that rounding matches a single float multiply.
    for (const float gain : { 0.5f, 1.0f, 0.0f, -2.0f, 3.3f })
    {
        Buffer b (2, 7, 44100);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 7; ++i)
                b.samples.setSample (c, i, c == 0 ? values[i] : -values[i]);

        // scale returns the buffer itself, which allows chained calls.
        Buffer& returned = b.scale (gain);
        EXPECT_EQ (&returned, &b);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 7; ++i)
            {
                const float v = c == 0 ? values[i] : -values[i];
                // The reference is computed the same way, with one float multiply, so the bits
                // must match exactly; a NaN is checked only as NaN because its bits may differ.
                const float expected = gain * v;
                const float got = b.samples.getSample (c, i);
                if (std::isnan (expected))
                    EXPECT_TRUE (std::isnan (got)) << "gain " << gain << " value " << v;
                else
                    EXPECT_EQ (bitsOf (got), bitsOf (expected)) << "gain " << gain << " value " << v;
            }
    }

    // The named cases: halving, and 0 x infinity giving NaN rather than a clear.
    Buffer b (1, 3, 44100);
    b.samples.setSample (0, 0, 1.0f);
    b.samples.setSample (0, 1, -3.0f);
    b.samples.setSample (0, 2, inf);
    b.scale (0.5f);
    EXPECT_EQ (b.samples.getSample (0, 0), 0.5f);
    EXPECT_EQ (b.samples.getSample (0, 1), -1.5f);
    // Sample 1 is now -1.5 and sample 2 is still infinity, so zero gain must give -0.0 and NaN.
    b.scale (0.0f);
    EXPECT_EQ (bitsOf (b.samples.getSample (0, 1)), bitsOf (-0.0f));
    EXPECT_TRUE (std::isnan (b.samples.getSample (0, 2)));
}

TEST (Buffer, CopyChannelDataCopiesEveryBit)
{
    // Each pattern goes to channel 0 and its twin with the top bit toggled goes to channel 1; all
    // are compared as raw bits.
    const std::uint32_t patterns[] = { 0x7fa00001u, 0xffc12345u, 0x80000000u, 0x00000001u,
                                       0x7f800000u, 0x3f800000u, 0xc2f60000u };
    std::vector<float> src0, src1;
    for (const auto bits : patterns)
    {
        src0.push_back (floatFromBits (bits));
        src1.push_back (floatFromBits (bits ^ 0x80000000u));
    }
    // The destinations are one sample longer than the copy, and there is a third channel; all are
    // prefilled with 9 to catch overruns.
    std::vector<float> dst0 (8, 9.0f), dst1 (8, 9.0f), dst2 (8, 9.0f);
    const float* source[] = { src0.data(), src1.data(), src0.data() };
    float* destination[] = { dst0.data(), dst1.data(), dst2.data() };

    // Copies 2 channels of 7 samples, so source[2] and destination[2] exist only to be left alone.
    copyChannelData (source, destination, 2, 7);
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_EQ (bitsOf (dst0[i]), patterns[i]);
        EXPECT_EQ (bitsOf (dst1[i]), patterns[i] ^ 0x80000000u);
    }
    EXPECT_EQ (dst0[7], 9.0f); // nothing past numSamples
    EXPECT_EQ (dst1[7], 9.0f);
    for (const float v : dst2) // nothing past numChannels
        EXPECT_EQ (v, 9.0f);
}

TEST (Buffer, CopyChannelDataWithoutWorkTouchesNothing)
{
    std::vector<float> src (4, 1.0f), dst (4, 2.0f);
    const float* source[] = { src.data() };
    float* destination[] = { dst.data() };
    // A zero or negative channel count or sample count each means no work, and no destination
    // sample may change.
    copyChannelData (source, destination, 1, 0);
    copyChannelData (source, destination, 0, 4);
    copyChannelData (source, destination, -1, 4);
    copyChannelData (source, destination, 1, -4);
    for (const float v : dst)
        EXPECT_EQ (v, 2.0f);
    // No pointer is looked at when there is nothing to copy.
    copyChannelData (nullptr, nullptr, 0, 100);
    copyChannelData (nullptr, nullptr, 2, 0);
}

TEST (Buffer, CopiesAreIndependentAndCarryTheRate)
{
    Buffer source (2, 64, 22050);
    fillRamp (source, -3.0f);

    // A copy owns new storage: its channel pointer differs, and scaling it must leave the source's
    // ramp intact.
    Buffer copy (source);
    EXPECT_EQ (copy.sampleRate, 22050);
    EXPECT_NE (copy.samples.getReadPointer (0), source.samples.getReadPointer (0));
    copy.scale (2.0f);
    for (int i = 0; i < 64; ++i)
    {
        // Channel 1 holds -3 + 1000 + i, so sample 0 is 997 in the source and 1994 in the copy.
        EXPECT_EQ (source.samples.getSample (1, i), -3.0f + static_cast<float> (1000 + i));
        EXPECT_EQ (copy.samples.getSample (1, i), 2.0f * (-3.0f + static_cast<float> (1000 + i)));
    }

    Buffer assigned (1, 3, 8000);
    // Assignment replaces both the shape and the rate, so 1 × 3 at 8000 becomes 2 × 64 at 22050.
    assigned = source;
    EXPECT_EQ (assigned.sampleRate, 22050);
    EXPECT_EQ (assigned.samples.getNumChannels(), 2);
    EXPECT_EQ (assigned.samples.getNumSamples(), 64);
    // Zeroing the source shows the assigned buffer shares nothing with it: channel 0 sample 5
    // stays at -3 + 5 = 2.
    source.scale (0.0f);
    EXPECT_EQ (assigned.samples.getSample (0, 5), 2.0f);

    assigned = *&assigned; // self-assignment keeps everything
    EXPECT_EQ (assigned.samples.getSample (0, 5), 2.0f);
    EXPECT_EQ (assigned.sampleRate, 22050);
}

// Signal written through a pointer taken before a clear must survive a copy.
TEST (Buffer, CopiesTakeValuesWrittenThroughOlderPointers)
{
    Buffer source (1, 8, 44100);
    // The write happens after setSize cleared the buffer, through a pointer from before, and both
    // the copy constructor and assignment must carry it.
    float* kept = source.samples.getWritePointer (0);
    source.setSize (1, 8);
    kept[3] = 0.75f;

    const Buffer copy (source);
    EXPECT_EQ (copy.samples.getSample (0, 3), 0.75f);
    // A default one-sample Buffer is grown to the source's shape by the assignment.
    Buffer assigned;
    assigned = source;
    EXPECT_EQ (assigned.samples.getSample (0, 3), 0.75f);
}
