// The first blocks after a reverb-type change or a prepare: the loader and
// prepareToPlay leave the engine ready, so the audio thread neither takes
// anything from the heap nor touches a fresh page (minor page faults of the
// calling thread, getrusage RUSAGE_THREAD) while every stage computes its
// first blocks of the new impulse.

#include "AllocCounter.h"
#include "PageFaults.h"
#include "Processor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qor;

namespace
{
struct Counts
{
    std::int64_t heapCalls = 0;
    long minorFaults = 0;
};

class RealTimeStart : public ::testing::TestWithParam<double>
{
protected:
    void SetUp() override
    {
        if (! AllocCounter::isSupported())
            GTEST_SKIP() << "the sanitizer owns the heap";
        std::mt19937 rng (5);
        std::uniform_real_distribution<float> value (-0.5f, 0.5f);
        for (auto& channel : noise)
            for (float& sample : channel)
                sample = value (rng);
    }

    // One block of noise (a different stretch each time), as the host's
    // audio thread hands it over.
    void runBlock()
    {
        const int start = (position += blockSize) % (noiseLength - blockSize);
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom (ch, 0, noise[static_cast<std::size_t> (ch)].data() + start, blockSize);
        processor.processBlock (block, midi);
    }

    // Lets a pending load finish: the audio thread keeps posting blocks (they
    // leave quieted) while the loader ticks on a thread of its own, as JUCE's
    // message thread would.
    void finishLoad()
    {
        runBlock();
        if (processor.impulseLoader.loadPending())
            std::thread ([this]
                         { processor.impulseLoader.timerCallback(); })
                .join();
        ASSERT_FALSE (processor.impulseLoader.loadPending());
    }

    // Counts over the blocks in which every stage computes its first blocks
    // of input (two blocks of the largest stage, with the priming stagger).
    Counts countFirstBlocks()
    {
        const int blocks = (2 * 16384 + 1024) / blockSize + 2;
        const long faultsBefore = minorFaultsOfThisThread();
        AllocCounter::start();
        for (int b = 0; b < blocks; ++b)
            runBlock();
        const auto heap = AllocCounter::stop();
        return { heap.total(), minorFaultsOfThisThread() - faultsBefore };
    }

    static constexpr int blockSize = 256;
    static constexpr int noiseLength = 1 << 16;
    std::vector<std::vector<float>> noise { 2, std::vector<float> (noiseLength) };
    Processor processor;
    juce::AudioBuffer<float> block { 2, blockSize };
    juce::MidiBuffer midi;
    int position = 0;
};

TEST_P (RealTimeStart, FirstBlocksAfterATypeChangeOrAPrepareAllocateNothingAndFaultNoPage)
{
    const double rate = GetParam();
    // Another rate first, so that the prepare below rebuilds the engine.
    processor.prepareToPlay (rate == 44100.0 ? 48000.0 : 44100.0, blockSize);
    processor.mixParam->value = 50.0f;
    ASSERT_NO_FATAL_FAILURE (finishLoad());
    // Noise through every stage, so that the code and the stack the engine
    // runs on are resident, as in a session that is playing.
    for (int b = 0; b < 400; ++b)
        runBlock();

    processor.prepareToPlay (rate, blockSize);
    const bool faultsAreFreshPages = faultsCountFreshPagesOnly();
    const Counts afterPrepare = countFirstBlocks();
    EXPECT_EQ (afterPrepare.heapCalls, 0);
    if (faultsAreFreshPages)
    {
        EXPECT_EQ (afterPrepare.minorFaults, 0);
    }

    for (int type : { 6, 3 })
    {
        processor.reverbTypeParam->value = static_cast<float> (type);
        ASSERT_NO_FATAL_FAILURE (finishLoad());
        const Counts afterLoad = countFirstBlocks();
        EXPECT_EQ (afterLoad.heapCalls, 0) << "type " << type;
        if (faultsAreFreshPages)
        {
            EXPECT_EQ (afterLoad.minorFaults, 0) << "type " << type;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, RealTimeStart, ::testing::Values (44100.0, 48000.0, 96000.0),
                          [] (const ::testing::TestParamInfo<double>& param)
                          {
                              return std::to_string (static_cast<int> (param.param)) + "Hz";
                          });
} // namespace
