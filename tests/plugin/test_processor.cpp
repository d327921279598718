// The processor: host-facing values, the audio callback's branches and
// arithmetic, and its real-time behaviour (no heap, no locks once running).

#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace qor;
using namespace qor::test;

TEST_F (ProcessorTest, HostFacingConfiguration)
{
    // This is what the host is told: the name, a zero tail, no MIDI in or out, single precision
    // only, no latency and one unnamed program.
    EXPECT_EQ (processor.getName(), "QuarnelKVOstravelundReverb");
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
    EXPECT_EQ (processor.getLatencySamples(), 0);
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");

    // Parameter order is fixed. Each parameter's host index matches its position and its member
    // pointer, and the ids are the attribute names the preset file uses.
    const auto& params = processor.getParameters();
    ASSERT_EQ (params.size(), 4);
    const qor::ParamStep* expected[] = { processor.bypassParam, processor.reverbTypeParam,
                                         processor.mixParam, processor.gainParam };
    const char* ids[] = { "bypassID", "revTypeID", "mixID", "gainID" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (params[i], expected[i]);
        EXPECT_EQ (params[i]->getParameterIndex(), i);
        EXPECT_EQ (expected[i]->paramID, ids[i]);
    }
    // The plain range of the reverb type ends at 6.
    EXPECT_EQ (processor.reverbTypeParam->range.end, 6.0f);
    EXPECT_EQ (processor.gainParam->label, "dB");

    // Until the host picks a layout: 2 in, 2 out.
    EXPECT_EQ (processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);

    // The editor is owned here and destroyed at the end of the test.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 550);
    EXPECT_EQ (editor->getHeight(), 500);
}

TEST_F (ProcessorTest, AcceptsOnlyTheThreeChannelConfigurations)
{
    struct Case
    {
        int ins, outs;
        bool supported;
    };
    // Only 1 in 1 out, 1 in 2 out and 2 in 2 out are accepted. Stereo into mono, zero channels on
    // either side and three channels are refused.
    const Case cases[] = { { 1, 1, true }, { 1, 2, true }, { 2, 2, true }, { 2, 1, false }, { 0, 2, false }, { 2, 0, false }, { 0, 0, false }, { 3, 3, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.ins) + " in " + std::to_string (c.outs) + " out");
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::canonicalChannelSet (c.ins));
        layout.outputBuses.add (juce::AudioChannelSet::canonicalChannelSet (c.outs));
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported);
    }
}

TEST_F (ProcessorTest, StateGoesThroughTheHostChunk)
{
    juce::MemoryBlock chunk;
    processor.getStateInformation (chunk);
    // The chunk is 80 bytes. The 71 characters of settings XML start at offset 8, and the bytes
    // before and after them are not compared.
    ASSERT_EQ (chunk.getSize(), 80u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (chunk.getData()) + 8, 71),
               "<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\"/>");

    // The chunk is taken at normalized 0.4, and the value is then moved to 1.0. Restoring the
    // chunk brings back 0.4, which is plain type 3.
    processor.reverbTypeParam->setValue (0.4f);
    processor.getStateInformation (chunk);
    processor.reverbTypeParam->setValue (1.0f);
    processor.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    EXPECT_EQ (processor.reverbTypeParam->getValue(), 0.4f);
    EXPECT_EQ (processor.reverbTypeParam->value.load(), 3.0f);
}

// The constructor installs impulse 1 and leaves the loader's request idle on
// it, so blocks with type 1 reach the engine at once.
TEST_F (ProcessorTest, ConstructorInstallsImpulse1WithoutARequest)
{
    // Type 1 is both requested and installed, so no load is pending. Its impulse has two channels
    // of 340317 samples at 44100 Hz.
    EXPECT_EQ (processor.impulseLoader.requestedType(), 1);
    EXPECT_FALSE (processor.impulseLoader.loadPending());
    EXPECT_EQ (processor.irBuffer.sampleRate, 44100);
    ASSERT_EQ (processor.irBuffer.samples.getNumChannels(), 2);
    EXPECT_EQ (processor.irBuffer.samples.getNumSamples(), 340317);
}

// Mix, output gain and bypass against the reference, over random block sizes
// that sometimes exceed twice the prepared size (the dry copy then allocates
// but the mix stays exact).
TEST_F (ProcessorTest, MixGainAndBypassArithmetic)
{
    // The processor is prepared for 256 samples, and random sizes up to 700 go past twice that.
    processor.prepareToPlay (44100.0, 256);
    installTestImpulse (processor);

    struct Case
    {
        float bypass, mix, db;
    };
    const Case cases[] = {
        { 0.0f, 50.0f, 0.0f },
        { 0.0f, 0.0f, 0.0f },
        { 0.0f, 100.0f, 0.0f },
        { 0.0f, 66.6667f, 0.0f },
        { 0.0f, 25.0f, -18.0f },
        { 0.0f, 75.0f, 18.0f },
        { 0.0f, 50.0f, -6.5f },
        { 0.0f, 50.0f, -99.9f },
        { 0.0f, 50.0f, -100.0f },
        { 0.0f, 50.0f, -500.0f },
        { 0.0f, 150.0f, 3.0f },
        { 0.4999f, 50.0f, 6.0f },
        { 0.5f, 50.0f, 6.0f },
        { 1.0f, 0.0f, -18.0f },
        { 0.0f, -20.0f, 0.0f },
    };

    // A fixed seed makes the block sizes and inputs repeat on every run.
    std::mt19937 rng (2024);
    std::uniform_int_distribution<int> blockSize (1, 700);
    // One reference serves every case and block, and is fed each sample in the same order the
    // processor sees it.
    ReferenceCallback reference;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("bypass " + std::to_string (c.bypass) + " mix " + std::to_string (c.mix) + " dB " + std::to_string (c.db));
        processor.bypassParam->value = c.bypass;
        processor.mixParam->value = c.mix;
        processor.gainParam->value = c.db;
        // Bypass is on from 0.5 upward, so 0.4999 still processes. Bypassed output must equal the
        // input exactly.
        const bool bypassed = c.bypass >= 0.5f;

        for (int block = 0; block < 4; ++block)
        {
            const int n = blockSize (rng);
            const auto input = dyadicBlock (rng, 2, n);
            const auto out = runBlock (processor, input);
            for (int i = 0; i < n; ++i)
                for (int ch = 0; ch < 2; ++ch)
                {
                    const float dry = input.getSample (ch, i);
                    // The check is exact equality, not a tolerance. Mix values outside 0..100 and
                    // gains at or below -100 dB must also match the reference.
                    const float want = bypassed ? dry : reference.sample (ch, dry, c.mix, c.db);
                    ASSERT_EQ (out.getSample (ch, i), want) << "block " << block << " ch " << ch << " sample " << i;
                }
        }
    }

    // The gain law itself: 10^(dB/20), silent from -100 dB down.
    EXPECT_NEAR (ReferenceCallback::outputGain (-18.0f), 0.125893f, 1e-6f);
    EXPECT_NEAR (ReferenceCallback::outputGain (18.0f), 7.943283f, 1e-5f);
    EXPECT_GT (ReferenceCallback::outputGain (-99.9f), 0.0f);
    EXPECT_EQ (ReferenceCallback::outputGain (-100.0f), 0.0f);
}

TEST (ProcessorChannels, MonoInputFeedsBothOutputs)
{
    struct Case
    {
        int ins, outs;
        bool bypassed;
    };
    const Case cases[] = { { 1, 2, false }, { 1, 2, true }, { 1, 1, false }, { 2, 2, false }, { 2, 2, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.ins) + " in " + std::to_string (c.outs) + " out" + (c.bypassed ? ", bypassed" : ""));
        // Each case gets a fresh processor, because the layout is set before prepareToPlay.
        Processor processor;
        setLayout (processor, c.ins, c.outs);
        processor.prepareToPlay (44100.0, 128);
        installTestImpulse (processor);
        processor.bypassParam->value = c.bypassed ? 1.0f : 0.0f;
        processor.mixParam->value = 25.0f;
        processor.gainParam->value = 6.0f;

        // The host hands the unused output of a mono-to-stereo slot with
        // whatever it held: here 3.0, which must never reach the output.
        std::mt19937 rng (5);
        // The buffer is as wide as the larger bus: two channels for 1 in 2 out, one channel for 1
        // in 1 out.
        const int numChannels = std::max (c.ins, c.outs);
        ReferenceCallback reference;
        for (int block = 0; block < 3; ++block)
        {
            auto input = dyadicBlock (rng, numChannels, 100);
            if (c.ins == 1 && c.outs == 2)
                for (int i = 0; i < 100; ++i)
                    input.setSample (1, i, 3.0f);

            const auto out = runBlock (processor, input);
            for (int i = 0; i < 100; ++i)
                for (int ch = 0; ch < numChannels; ++ch)
                {
                    // With one input, every output channel's dry sample comes from input channel
                    // 0. The 3.0 on channel 1 therefore never shows, even when bypassed.
                    const float dry = input.getSample (c.ins == 1 ? 0 : ch, i);
                    const float want = c.bypassed ? dry : reference.sample (ch, dry, 25.0f, 6.0f);
                    ASSERT_EQ (out.getSample (ch, i), want) << "ch " << ch << " sample " << i;
                }
        }
    }
}

TEST_F (ProcessorTest, PendingLoadPassesTheQuietedInputWithoutMixOrGain)
{
    processor.prepareToPlay (44100.0, 64);
    installTestImpulse (processor);
    // Mix 0 and +18 dB would each change the output. The expected factor of 0.25 below shows that
    // both are ignored while a load is pending.
    processor.mixParam->value = 0.0f;
    processor.gainParam->value = 18.0f;

    // Type 7 decodes nothing: the tick rebuilds the engine from the held
    // two-tap impulse, which also drops its history.
    processor.reverbTypeParam->value = 7.0f;
    std::mt19937 rng (9);
    for (const bool bypassed : { false, true, false })
    {
        processor.bypassParam->value = bypassed ? 1.0f : 0.0f;
        const auto input = dyadicBlock (rng, 2, 64);
        const auto out = runBlock (processor, input);
        // Type 7 keeps the load pending through all three blocks, and bypassed blocks pass the
        // input unchanged.
        ASSERT_TRUE (processor.impulseLoader.loadPending());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (out.getSample (ch, i), bypassed ? input.getSample (ch, i) : input.getSample (ch, i) * 0.25f);
    }

    // The tick is called directly on the test thread to settle the request. The check then expects
    // fully wet output from an engine with no history.
    processor.impulseLoader.timerCallback();
    processor.bypassParam->value = 0.0f;
    processor.mixParam->value = 100.0f;
    processor.gainParam->value = 0.0f;
    ASSERT_NO_FATAL_FAILURE (checkFullyWetFromACleanEngine (processor, dyadicBlock (rng, 2, 64)));
}

TEST_F (ProcessorTest, ReverbTypeIsTruncatedTowardZero)
{
    const std::pair<float, int> cases[] = {
        { 1.0f, 1 },
        { 3.9f, 3 },
        { 0.5f, 0 },
        { 6.999f, 6 },
        { -0.5f, 0 },
        { 2.0000002f, 2 },
        { 7.0f, 7 },
        { -3.7f, -3 },
        // No int holds these: they count as type 0.
        { 1e10f, 0 },
        { -1e10f, 0 },
        { std::numeric_limits<float>::quiet_NaN(), 0 },
        { std::numeric_limits<float>::infinity(), 0 },
    };
    for (const auto& [real, type] : cases)
    {
        SCOPED_TRACE (real);
        // The type is first set to 4 and run, so each case is a change away from 4 and posts a
        // fresh request.
        processor.reverbTypeParam->value = 4.0f;
        runBlock (processor, silentBlock (2, 8));
        processor.reverbTypeParam->value = real;
        runBlock (processor, silentBlock (2, 8));
        // Truncation works like this: 3.9 gives 3 and -3.7 gives -3, while 7 passes through even
        // though the range ends at 6.
        EXPECT_EQ (processor.impulseLoader.requestedType(), type);
    }

    // A block of no samples still posts a request.
    processor.reverbTypeParam->value = 5.0f;
    runBlock (processor, silentBlock (2, 0));
    EXPECT_EQ (processor.impulseLoader.requestedType(), 5);
    // The request stays pending until the loader's tick runs.
    EXPECT_TRUE (processor.impulseLoader.loadPending());
}

TEST_F (ProcessorTest, PrepareSizesTheDryBufferOnce)
{
    processor.prepareToPlay (44100.0, 300);
    // The dry buffer has two channels of twice the block size, so 300 gives 600.
    ASSERT_EQ (processor.dryBuffer.getNumChannels(), 2);
    ASSERT_EQ (processor.dryBuffer.getNumSamples(), 600);
    const float* storage = processor.dryBuffer.getReadPointer (0);

    // Preparing again with the same block size at a new rate keeps the same storage.
    processor.prepareToPlay (48000.0, 300);
    EXPECT_EQ (processor.dryBuffer.getReadPointer (0), storage);

    // One more sample resizes it to 2 × 301 = 602.
    processor.prepareToPlay (48000.0, 301);
    EXPECT_EQ (processor.dryBuffer.getNumSamples(), 602);
}

// A host may announce a rate that no impulse converts to; the engine then
// keeps the rate it holds (its audio cleared) and the callback goes on.
TEST_F (ProcessorTest, PrepareWithAnUnusableRateKeepsTheEngine)
{
    processor.prepareToPlay (44100.0, 64);
    installTestImpulse (processor);
    // The output is fully wet, so any audio left in the engine would show.
    processor.mixParam->value = 100.0f;

    // Each of these rates is announced in turn, and no new impulse is installed between them.
    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 0.5 })
    {
        SCOPED_TRACE (rate);
        EXPECT_NO_THROW (processor.prepareToPlay (rate, 64));

        std::mt19937 rng (3);
        // The seed is reset for each rate, so every rate gets the same input.
        ASSERT_NO_FATAL_FAILURE (checkFullyWetFromACleanEngine (processor, dyadicBlock (rng, 2, 64)));
    }
}

// After the first blocks at a constant size, the callback takes nothing from
// the heap and no lock: in convolving, bypassed and quieted (pending) blocks.
TEST_F (ProcessorTest, NoHeapAndNoLockAfterTheFirstBlocks)
{
    if (! AllocCounter::isSupported() || ! KVO_COUNT_LOCKS)
        GTEST_SKIP() << "the sanitizer owns the heap and the lock functions";

    const int blockSize = 512;
    // Type 6 is set at 48000 Hz. The first block posts the request, and the tick below loads it on
    // this thread.
    processor.prepareToPlay (48000.0, blockSize);
    processor.reverbTypeParam->value = 6.0f;
    processor.mixParam->value = 40.0f;
    processor.gainParam->value = -6.0f;

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (3);
    const auto fill = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, random.nextFloat() - 0.5f);
    };

    fill();
    processor.processBlock (block, midi);
    processor.impulseLoader.timerCallback();
    ASSERT_FALSE (processor.impulseLoader.loadPending());

    // Warm-up past the whole impulse (94990 samples at 44100 Hz, about
    // 103400 at 48000 Hz), so that every stage of the engine has run.
    for (int b = 0; b < 250; ++b)
    {
        fill();
        processor.processBlock (block, midi);
    }

    // fill runs once before counting starts. From then on each measured block processes the
    // previous block's output in place.
    fill();
    AllocCounter::start();
    startCountingLocks();
    for (int b = 0; b < 300; ++b)
    {
        // Every 50th block is bypassed, so the bypass branch runs six times among the 300.
        processor.bypassParam->value = (b % 50 == 49) ? 1.0f : 0.0f;
        processor.processBlock (block, midi);
    }
    // A type change: the following blocks wait for the loader.
    processor.reverbTypeParam->value = 2.0f;
    // These ten blocks run the quieted branch with the load pending. No tick runs, so it is still
    // pending afterwards.
    for (int b = 0; b < 10; ++b)
        processor.processBlock (block, midi);
    const long locks = stopCountingLocks();
    const auto heap = AllocCounter::stop();

    // Mallocs, news, frees and deletes must all be zero.
    EXPECT_EQ (heap.total(), 0) << heap.mallocs << " mallocs, " << heap.news << " news, " << heap.frees
                                << " frees, " << heap.deletes << " deletes";
    EXPECT_EQ (locks, 0);
    EXPECT_TRUE (processor.impulseLoader.loadPending());
    // After 310 blocks that feed output back in as input, every sample must still be finite.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
}

// Sanity of the lock counter itself: a std::mutex is counted.
TEST (LockCounter, CountsAMutex)
{
    if (! KVO_COUNT_LOCKS)
        GTEST_SKIP() << "the sanitizer owns the lock functions";
    std::mutex mutex;
    startCountingLocks();
    // One lock and unlock pair counts as one.
    mutex.lock();
    mutex.unlock();
    EXPECT_EQ (stopCountingLocks(), 1);
}
