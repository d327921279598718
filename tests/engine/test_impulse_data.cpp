/*
 * Exercises ImpulseData, a holder of up to two float channels kept in growable byte buffers,
 * through copyFrom, setNumChannels, setLength and releaseChannelsFrom. The helpers build seeded
 * random channels, pass them as an array of per-channel pointers, and read a channel back by
 * taking its bytes as floats. FailingHeap installs engine allocation hooks that let a set number
 * of calls succeed and refuse the rest, so a copy can be made to fail part-way. Its counter is
 * static and the hooks are global, so one FailingHeap must end before the next begins.
 */
#include "AllocHook.h"
#include "ImpulseData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

using namespace qor::engine;

namespace
{
// Lets a number of engine allocations succeed, then fails every later one.
class FailingHeap
{
public:
    explicit FailingHeap (int successes)
    {
        // The count is set before the hooks go in, so the first call through them already sees the
        // new budget.
        successesLeft = successes;
        setEngineAllocHooks (&tryMalloc, &tryRealloc);
    }
    // Passing null for both hooks removes them when the scope ends, so later allocations are no
    // longer refused.
    ~FailingHeap() { setEngineAllocHooks (nullptr, nullptr); }
    // Copying is deleted because a copy's destructor would remove the hooks while the original
    // still expects them.
    FailingHeap (const FailingHeap&) = delete;
    FailingHeap& operator= (const FailingHeap&) = delete;

private:
    // Post-decrement: with successes = 1 the first call sees 1 and passes, and every later call
    // sees 0 or less and is refused.
    static bool allowed() { return successesLeft-- > 0; }
    static void* tryMalloc (std::size_t size) { return allowed() ? std::malloc (size) : nullptr; }
    // A refused realloc never reaches std::realloc, so the caller's old block is left as it was.
    static void* tryRealloc (void* block, std::size_t size) { return allowed() ? std::realloc (block, size) : nullptr; }
    // Static because the hooks are plain function pointers with no object to hold the count.
    static inline int successesLeft = 0;
};

// size / 4 turns the byte size into a float count, e.g. 4000 bytes give 1000 samples.
std::vector<float> samplesOf (const ImpulseData& impulse, int channel)
{
    const GrowableBuffer& buffer = impulse.channels[channel];
    const auto* first = reinterpret_cast<const float*> (buffer.data);
    return std::vector<float> (first, first + buffer.size / 4);
}

std::vector<std::vector<float>> randomChannels (int numChannels, int numSamples, unsigned seed)
{
    // Seeding from the caller makes each case's data repeatable, so a failed comparison reproduces
    // exactly.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<std::vector<float>> channels (static_cast<std::size_t> (numChannels));
    for (auto& channel : channels)
    {
        channel.resize (static_cast<std::size_t> (numSamples));
        for (float& v : channel)
            v = dist (rng);
    }
    return channels;
}

// The pointers are valid only while `channels` lives unchanged, so callers keep the source alive
// across copyFrom.
std::vector<const float*> pointersTo (const std::vector<std::vector<float>>& channels)
{
    std::vector<const float*> pointers;
    for (const auto& channel : channels)
        pointers.push_back (channel.data());
    return pointers;
}

// Fills `impulse` with seeded random channels and returns them.
std::vector<std::vector<float>> copyRandom (ImpulseData& impulse, int numChannels, int numSamples, unsigned seed)
{
    auto source = randomChannels (numChannels, numSamples, seed);
    // The temporary vector from pointersTo lives until the end of this full expression, which
    // covers the copyFrom call.
    impulse.copyFrom (pointersTo (source).data(), numSamples, numChannels);
    return source;
}
} // namespace

TEST (ImpulseData, StartsWithOneEmptyChannel)
{
    ImpulseData impulse;
    EXPECT_EQ (impulse.numChannels, 1);
    EXPECT_EQ (impulse.channels[0].size, 0);
    // Index 1 is readable even while numChannels is 1, so both slots exist from the start.
    EXPECT_EQ (impulse.channels[1].size, 0);
}

// Copies keep the source's first one or two channels; copying again over an
// existing copy leaves no trace of it, whatever the channel counts.
TEST (ImpulseData, CopyKeepsAtMostTwoChannels)
{
    struct Case
    {
        int sourceChannels;
        int numSamples;
        int expectedChannels;
    };
    // Each case is {source channels, samples, expected channels}: 3 sources keep 2, and 0 sources
    // still give one channel equal to source[0].
    const Case cases[] = { { 1, 1000, 1 }, { 2, 777, 2 }, { 3, 1500, 2 }, { 1, 1, 1 }, { 0, 20, 1 }, { 2, 300000, 2 } };

    ImpulseData reused;
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.sourceChannels << " x " << c.numSamples);
        // At least one channel is generated so the 0-channel case still has a pointer to read; the
        // sample count doubles as the seed.
        const auto source = randomChannels (std::max (c.sourceChannels, 1), c.numSamples, static_cast<unsigned> (c.numSamples));
        const auto pointers = pointersTo (source);
        ImpulseData fresh;
        // The same copy goes into a fresh object and into one reused across all cases, so
        // leftovers of an earlier copy would show only in `reused`.
        for (ImpulseData* impulse : { &fresh, &reused })
        {
            impulse->copyFrom (pointers.data(), c.numSamples, c.sourceChannels);
            ASSERT_EQ (impulse->numChannels, c.expectedChannels);
            for (int ch = 0; ch < c.expectedChannels; ++ch)
                EXPECT_EQ (samplesOf (*impulse, ch), source[static_cast<std::size_t> (ch)]) << "channel " << ch;
            // After a one-channel copy over a two-channel one, the second slot must be emptied
            // rather than keep the old samples.
            if (c.expectedChannels == 1)
            {
                EXPECT_EQ (impulse->channels[1].size, 0);
            }
        }
    }
}

TEST (ImpulseData, CopyOfNoSamplesLeavesEveryChannelEmpty)
{
    const auto source = randomChannels (2, 100, 1);
    const auto pointers = pointersTo (source);
    ImpulseData impulse;
    impulse.copyFrom (pointers.data(), 100, 2);
    // A zero-sample copy keeps the channel count it was given but leaves every size at 0.
    impulse.copyFrom (pointers.data(), 0, 2);
    EXPECT_EQ (impulse.numChannels, 2);
    EXPECT_EQ (impulse.channels[0].size, 0);
    EXPECT_EQ (impulse.channels[1].size, 0);
    impulse.copyFrom (pointers.data(), -5, 1);
    EXPECT_EQ (impulse.channels[0].size, 0);
}

TEST (ImpulseData, NullChannelCopiesAsSilence)
{
    const std::vector<float> left (50, 0.25f);
    // A null per-channel pointer gives zeros of the requested length rather than a skipped
    // channel.
    const float* pointers[2] = { left.data(), nullptr };
    ImpulseData impulse;
    impulse.copyFrom (pointers, 50, 2);
    EXPECT_EQ (samplesOf (impulse, 0), left);
    EXPECT_EQ (samplesOf (impulse, 1), std::vector<float> (50, 0.0f));
    impulse.copyFrom (nullptr, 10, 1);
    EXPECT_EQ (samplesOf (impulse, 0), std::vector<float> (10, 0.0f));
}

TEST (ImpulseData, ChannelCountIsClampedAndCopiedOrReleased)
{
    ImpulseData impulse;
    const auto source = copyRandom (impulse, 1, 600, 5);

    // Counts are clamped to 1..2: 0 becomes 1 and 5 becomes 2.
    impulse.setNumChannels (0);
    EXPECT_EQ (impulse.numChannels, 1);
    impulse.setNumChannels (5);
    EXPECT_EQ (impulse.numChannels, 2);
    EXPECT_EQ (samplesOf (impulse, 1), source[0]); // the new channel copies channel 0

    // Recorded before shrinking, to show the dropped channel keeps its allocation while its size
    // goes to 0.
    const int capacity = impulse.channels[1].allocatedBytes;
    impulse.setNumChannels (1);
    EXPECT_EQ (impulse.numChannels, 1);
    EXPECT_EQ (impulse.channels[1].size, 0);
    EXPECT_EQ (impulse.channels[1].allocatedBytes, capacity); // kept for reuse
    EXPECT_EQ (samplesOf (impulse, 0), source[0]);

    impulse.releaseChannelsFrom (0);
    EXPECT_EQ (impulse.channels[0].size, 0);
    impulse.releaseChannelsFrom (2); // no such channel: nothing happens
}

TEST (ImpulseData, SetLengthZeroFillsGrowthAndKeepsPrefix)
{
    ImpulseData impulse;
    const auto source = copyRandom (impulse, 2, 400, 9);

    // setLength returns the new length in samples: growing 400 to 1000 keeps the first 400 and
    // zeroes the other 600.
    EXPECT_EQ (impulse.setLength (1000), 1000);
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto samples = samplesOf (impulse, ch);
        ASSERT_EQ (samples.size(), 1000u);
        EXPECT_TRUE (std::equal (source[static_cast<std::size_t> (ch)].begin(), source[static_cast<std::size_t> (ch)].end(), samples.begin()));
        EXPECT_TRUE (std::all_of (samples.begin() + 400, samples.end(), [] (float v)
                                  { return v == 0.0f; }));
    }

    // Shrinking and growing again within the kept capacity must not bring
    // old samples back.
    EXPECT_EQ (impulse.setLength (100), 100);
    // Growing back to 400 inside the kept capacity must zero samples 100..399 instead of exposing
    // the old data still in the buffer.
    EXPECT_EQ (impulse.setLength (400), 400);
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto samples = samplesOf (impulse, ch);
        EXPECT_TRUE (std::equal (samples.begin(), samples.begin() + 100, source[static_cast<std::size_t> (ch)].begin()));
        EXPECT_TRUE (std::all_of (samples.begin() + 100, samples.end(), [] (float v)
                                  { return v == 0.0f; }));
    }
}

// When any channel cannot be allocated, the data ends empty and channel
// storage that held samples is given back.
TEST (ImpulseData, FailedAllocationEmptiesEveryChannel)
{
    const auto source = randomChannels (2, 5000, 11);
    const auto pointers = pointersTo (source);
    // With 0 successes channel 0's allocation fails; with 1, channel 0 grows and channel 1 fails.
    for (int successes : { 0, 1 }) // fail on channel 0, or on channel 1 only
    {
        SCOPED_TRACE (successes);
        ImpulseData impulse;
        // This first copy runs without hooks, so both channels hold samples before the failing
        // copy.
        impulse.copyFrom (pointers.data(), 100, 2);
        {
            // The inner scope removes the hooks before the checks and the later copies, which then
            // allocate normally.
            FailingHeap heap (successes);
            impulse.copyFrom (pointers.data(), 5000, 2);
        }
        EXPECT_EQ (impulse.numChannels, 2);
        EXPECT_EQ (impulse.channels[0].size, 0);
        EXPECT_EQ (impulse.channels[1].size, 0);
        // allocatedBytes of 0 shows the storage was released, not only marked empty.
        EXPECT_EQ (impulse.channels[0].allocatedBytes, 0);
        EXPECT_EQ (impulse.channels[1].allocatedBytes, 0);

        // Growing the channel count of empty data allocates nothing and fails nothing.
        impulse.setNumChannels (1);
        {
            FailingHeap heap (0);
            EXPECT_EQ (impulse.setLength (0), 0);
            impulse.setNumChannels (2);
        }
        EXPECT_EQ (impulse.channels[1].size, 0);

        // The same copy succeeds once the hooks are gone, so a failure leaves the object usable.
        impulse.copyFrom (pointers.data(), 5000, 2); // recovers once memory is there
        EXPECT_EQ (samplesOf (impulse, 1), source[1]);
    }
}

TEST (ImpulseData, LengthBeyond32BitByteSizesFailsSafely)
{
    ImpulseData impulse;
    copyRandom (impulse, 1, 10, 2);
    // 0x40000000 samples times 4 bytes is 0x100000000, which does not fit in 32 bits; setLength
    // returns 0 and empties the channel.
    EXPECT_EQ (impulse.setLength (0x40000000), 0);
    EXPECT_EQ (impulse.channels[0].size, 0);
}
