// The heap-call counter's definitions live in this one file of the sonvo tests.
#define KVO_ALLOC_COUNTER_IMPLEMENTATION
#include "AllocCounter.h"

#include "AllocHook.h"
#include "Buffer.h"
#include "Convolver.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <random>
#include <vector>

using namespace qor::engine;
using namespace sonvo;

namespace
{
// A stereo impulse of decaying noise, its channels different.
Buffer decayingStereoNoise (int numSamples, unsigned seed)
{
    Buffer impulse (2, numSamples, 44100);
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < numSamples; ++k)
            impulse.samples.setSample (c, k, distribution (generator) * std::exp (-k / 8000.0f));
    return impulse;
}

// One block of the same noise through both convolvers; true when the outputs
// are equal bit for bit.
bool sameOutput (Convolver& a, Convolver& b, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    std::vector<std::vector<float>> x (2, std::vector<float> (1000)), y;
    for (auto& channel : x)
        for (auto& v : channel)
            v = distribution (generator);
    y = x;
    float* px[] = { x[0].data(), x[1].data() };
    float* py[] = { y[0].data(), y[1].data() };
    a.process (px, 2, 1000);
    b.process (py, 2, 1000);
    return x == y;
}
} // namespace

// After the first blocks at a constant block size, Convolver::process makes
// no heap call at all: stereo impulse of the full schedule (six stages),
// stereo input that is identical, different and silent in turn.
TEST (ConvolverAllocation, ProcessMakesNoHeapCallsAfterTheFirstBlocks)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the heap belongs to a sanitizer";

    Buffer source (2, 340317, 44100);
    std::mt19937 generator (1u);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 340317; ++k)
            source.samples.setSample (c, k, distribution (generator) * std::exp (-k / 60000.0f));
    Convolver convolver (source);
    convolver.prepare (44100.0);

    for (int blockSize : { 64, 333, 4096 })
    {
        convolver.prepare (44100.0); // clears: the first blocks may allocate again
        const int numSamples = 200000;
        std::vector<std::vector<float>> audio (2, std::vector<float> (static_cast<std::size_t> (numSamples)));
        for (int k = 0; k < numSamples; ++k)
        {
            const int section = (k / 20000) % 3; // identical, different, silent
            const float a = distribution (generator);
            audio[0][static_cast<std::size_t> (k)] = section == 2 ? 0.0f : a;
            audio[1][static_cast<std::size_t> (k)] = section == 0 ? a : (section == 1 ? distribution (generator) : 0.0f);
        }

        const int warmUpSamples = 2 * 32768 + 4 * blockSize;
        int position = 0;
        AllocCounter::Counts counts;
        while (position + blockSize <= numSamples)
        {
            float* pointers[2] = { audio[0].data() + position, audio[1].data() + position };
            const bool counting = position >= warmUpSamples;
            if (counting)
                AllocCounter::start();
            convolver.process (pointers, 2, blockSize);
            if (counting)
            {
                const AllocCounter::Counts call = AllocCounter::stop();
                counts.mallocs += call.mallocs;
                counts.reallocs += call.reallocs;
                counts.frees += call.frees;
                counts.news += call.news;
                counts.deletes += call.deletes;
                counts.callocs += call.callocs;
                counts.alignedAllocs += call.alignedAllocs;
            }
            position += blockSize;
        }
        EXPECT_EQ (counts.total(), 0) << "block size " << blockSize << ": " << counts.mallocs << " malloc, "
                                      << counts.reallocs << " realloc, " << counts.frees << " free";
    }
}

// With the processing shape recorded, prepare and loadImpulse leave the
// engine ready: process makes no heap call from the very first block, at any
// block size up to the one announced, and gives the same bits as a convolver
// that sets itself up in its first blocks.
TEST (ConvolverAllocation, WithAProcessingShapeProcessMakesNoHeapCallsFromTheFirstBlock)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the heap belongs to a sanitizer";

    const auto decayingNoise = [] (unsigned seed)
    {
        Buffer buffer (2, 100000, 44100);
        std::mt19937 generator (seed);
        std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < 100000; ++k)
                buffer.samples.setSample (c, k, distribution (generator) * std::exp (-k / 20000.0f));
        return buffer;
    };
    Buffer readySource = decayingNoise (2u);
    Buffer plainSource = readySource;
    Convolver ready (readySource);
    Convolver plain (plainSource);
    const int largestBlock = 512;
    ready.setProcessingShape (2, largestBlock);

    std::mt19937 generator (3u);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    std::uniform_int_distribution<int> blockSize (1, largestBlock);
    std::vector<std::vector<float>> audio (2, std::vector<float> (largestBlock));
    std::vector<std::vector<float>> expected (2, std::vector<float> (largestBlock));
    for (int phase = 0; phase < 2; ++phase)
    {
        if (phase == 0)
        {
            ready.prepare (48000.0); // converts and rebuilds
            plain.prepare (48000.0);
        }
        else
        {
            readySource = plainSource = decayingNoise (4u);
            ready.loadImpulse (readySource);
            plain.loadImpulse (plainSource);
        }
        std::int64_t heapCalls = 0;
        bool same = true;
        for (int done = 0; done < 2 * 32768 + 4 * largestBlock;)
        {
            const int n = blockSize (generator);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < n; ++k)
                    audio[c][k] = expected[c][k] = distribution (generator);
            float* pointers[2] = { audio[0].data(), audio[1].data() };
            AllocCounter::start();
            ready.process (pointers, 2, n);
            heapCalls += AllocCounter::stop().total();
            float* expectedPointers[2] = { expected[0].data(), expected[1].data() };
            plain.process (expectedPointers, 2, n);
            same = same && audio == expected;
            done += n;
        }
        EXPECT_EQ (heapCalls, 0) << "phase " << phase;
        EXPECT_TRUE (same) << "phase " << phase;
    }
}

// A conversion that runs out of memory, at each of its allocations in turn,
// throws std::bad_alloc out of prepare and changes nothing: the rate and the
// impulse held stay, and so do the convolver's own buffers, so converting the
// same impulse to the held rate again (into buffers of the very shape they
// had) plays what a convolver that never failed plays. The engine's
// containers, which report a failure by their size, are kept out of it.
TEST (ConvolverAllocation, AConversionThatRunsOutOfMemoryChangesNothing)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the heap belongs to a sanitizer";

    // Freed blocks of 64 kB and more go straight back to the system, so that
    // a use of freed samples faults at once.
    mallopt (M_MMAP_THRESHOLD, 64 * 1024);
    setEngineAllocHooks (&AllocCounter::uncountedMalloc, &AllocCounter::uncountedRealloc);

    Buffer source = decayingStereoNoise (50000, 3u);
    Convolver convolver (source);
    convolver.prepare (48000.0);
    Buffer referenceSource (source);
    Convolver reference (referenceSource);

    int failures = 0;
    for (int skip = 0; skip < 100; ++skip)
    {
        AllocCounter::failFrom (128 * 1024, skip);
        bool threw = false;
        try
        {
            convolver.prepare (96000.0);
        }
        catch (const std::bad_alloc&)
        {
            threw = true;
        }
        if (AllocCounter::stopFailing() == 0)
        {
            EXPECT_FALSE (threw);
            break;
        }
        ++failures;
        ASSERT_TRUE (threw);
        ASSERT_EQ (convolver.getCurrentSampleRate(), 48000.0);

        convolver.loadImpulse (source);
        reference.prepare (48000.0);
        reference.loadImpulse (referenceSource);
        ASSERT_TRUE (sameOutput (convolver, reference, static_cast<unsigned> (skip))) << "after failure " << failures;
    }
    setEngineAllocHooks (nullptr, nullptr);

    EXPECT_GE (failures, 1);
    EXPECT_EQ (convolver.getCurrentSampleRate(), 96000.0);
    reference.prepare (96000.0);
    convolver.prepare (96000.0);
    EXPECT_TRUE (sameOutput (convolver, reference, 99u));
}
