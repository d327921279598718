// The heap-call counter's definitions live in this one file of the sonvo tests.
#define KVO_ALLOC_COUNTER_IMPLEMENTATION
#include "AllocCounter.h"

#include "Buffer.h"
#include "Convolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

// After the first blocks at a constant block size, Convolver::process makes
// no heap call at all: stereo impulse of the full schedule (six stages),
// stereo input that is identical, different and silent in turn.
TEST(ConvolverAllocation, ProcessMakesNoHeapCallsAfterTheFirstBlocks)
{
    if (!AllocCounter::isSupported())
        GTEST_SKIP() << "the heap belongs to a sanitizer";

    Buffer source(2, 340317, 44100);
    std::mt19937 generator(1u);
    std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 340317; ++k)
            source.samples.setSample(c, k, distribution(generator) * std::exp(-k / 60000.0f));
    Convolver convolver(source);
    convolver.prepare(44100.0);

    for (int blockSize : { 64, 333, 4096 })
    {
        convolver.prepare(44100.0); // clears: the first blocks may allocate again
        const int numSamples = 200000;
        std::vector<std::vector<float>> audio(2, std::vector<float>(static_cast<std::size_t>(numSamples)));
        for (int k = 0; k < numSamples; ++k)
        {
            const int section = (k / 20000) % 3; // identical, different, silent
            const float a = distribution(generator);
            audio[0][static_cast<std::size_t>(k)] = section == 2 ? 0.0f : a;
            audio[1][static_cast<std::size_t>(k)] = section == 0 ? a : (section == 1 ? distribution(generator) : 0.0f);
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
            convolver.process(pointers, 2, blockSize);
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
        EXPECT_EQ(counts.total(), 0) << "block size " << blockSize << ": " << counts.mallocs << " malloc, "
                                     << counts.reallocs << " realloc, " << counts.frees << " free";
    }
}
