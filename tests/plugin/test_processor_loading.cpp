// The processor's hand-over with the impulse loader: what plays from the
// first block, live and offline type changes, prepare, loads that run out of
// memory, and threaded tests that are also meant to run under
// ThreadSanitizer.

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

// Whatever the host has selected when it prepares plays from the first block,
// with no tick of the loader: the constructor's type 1, a type set before the
// prepare, or one restored from a chunk (keeping type 1 or changing it), at
// the impulses' own rate and at others. Blocks of random sizes, bit for bit
// against a convolver built on the decoded impulse.
TEST (ProcessorStart, TheSelectedTypePlaysFromTheFirstBlock)
{
    struct Case
    {
        double rate;
        int type;
        bool throughChunk;
    };
    const Case cases[] = { { 44100.0, 1, false }, { 48000.0, 1, false }, { 44100.0, 3, false }, { 48000.0, 3, false }, { 44100.0, 1, true }, { 96000.0, 6, true } };

    std::mt19937 rng (41);
    std::uniform_int_distribution<int> blockSize (1, 700);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("type " + std::to_string (c.type) + " at " + std::to_string (c.rate) + (c.throughChunk ? " from a chunk" : ""));
        Processor processor;
        const float normalised = static_cast<float> (c.type - 1) / 5.0f;
        if (c.throughChunk)
        {
            Processor saved;
            saved.reverbTypeParam->setValue (normalised);
            juce::MemoryBlock chunk;
            saved.getStateInformation (chunk);
            processor.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
        }
        else
        {
            processor.reverbTypeParam->setValue (normalised);
        }
        ASSERT_EQ (processor.reverbTypeParam->value.load(), static_cast<float> (c.type));

        processor.prepareToPlay (c.rate, 512);
        EXPECT_FALSE (processor.impulseLoader.loadPending());
        processor.mixParam->value = 100.0f;

        ReferenceEngine reference (c.type, c.rate);
        for (int block = 0; block < 6; ++block)
        {
            const auto input = noiseBlock (rng, 2, blockSize (rng));
            ASSERT_TRUE (sameSamples (runBlock (processor, input), reference.process (input))) << "block " << block;
        }
        EXPECT_FALSE (processor.impulseLoader.loadPending());
    }
}

// A type change amid blocks of random sizes. Live, the block that brings it
// and those after it are quieted until the loader's tick installs the type;
// offline (the host says so) the callback installs it before that block, and
// no block is quieted. Bit for bit against a convolver that loads the same
// type where the processor's engine does.
TEST (ProcessorTypeChange, OfflineLoadsBeforeTheBlockLiveWaitsForTheTick)
{
    for (const bool offline : { true, false })
    {
        SCOPED_TRACE (offline ? "offline" : "live");
        Processor processor;
        processor.setNonRealtime (offline);
        processor.prepareToPlay (48000.0, 256);
        processor.mixParam->value = 100.0f;
        ReferenceEngine reference (1, 48000.0);

        std::mt19937 rng (offline ? 5 : 6);
        std::uniform_int_distribution<int> blockSize (1, 600);
        const std::pair<int, int> changes[] = { { 3, 4 }, { 9, 6 }, { 10, 2 } }; // block, type
        int quietedBlocks = 0;
        for (int block = 0; block < 16; ++block)
        {
            for (const auto& [at, type] : changes)
                if (at == block)
                {
                    processor.reverbTypeParam->value = static_cast<float> (type);
                    if (offline)
                        reference.load (type);
                }

            const auto input = noiseBlock (rng, 2, blockSize (rng));
            const auto out = runBlock (processor, input);
            if (processor.impulseLoader.loadPending())
            {
                ++quietedBlocks;
                ASSERT_TRUE (isQuieted (out, input)) << "block " << block;
                // The tick comes after the second quieted block of a change.
                if (quietedBlocks % 2 == 0)
                {
                    processor.impulseLoader.timerCallback();
                    reference.load (processor.impulseLoader.requestedType());
                }
                continue;
            }
            ASSERT_TRUE (sameSamples (out, reference.process (input))) << "block " << block;
        }
        // Live: two blocks for each of the first two changes; the third
        // arrives while the second is pending and replaces it.
        EXPECT_EQ (quietedBlocks, offline ? 0 : 4);
    }
}

// A host may announce blocks of up to 2^28 samples, for which the dry copy
// would take 4 GiB. When that allocation fails, prepare throws nothing, the
// dry buffer keeps the storage it had (none, or that of an earlier prepare),
// and the callback still mixes exactly, allocating the copy of any block that
// does not fit.
TEST (ProcessorFailures, ADryBufferThatCannotBeAllocatedKeepsItsStorage)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the sanitizer owns the heap";

    for (const bool preparedBefore : { false, true })
    {
        SCOPED_TRACE (preparedBefore ? "prepared for 300 before" : "first prepare");
        Processor processor;
        if (preparedBefore)
            processor.prepareToPlay (44100.0, 300);
        const int samplesBefore = processor.dryBuffer.getNumSamples();
        const float* storageBefore = samplesBefore > 0 ? processor.dryBuffer.getReadPointer (0) : nullptr;

        AllocCounter::failFrom (std::size_t { 1 } << 30);
        EXPECT_NO_THROW (processor.prepareToPlay (44100.0, 1 << 28));
        EXPECT_EQ (AllocCounter::stopFailing(), 1);
        ASSERT_EQ (processor.dryBuffer.getNumSamples(), samplesBefore);
        if (samplesBefore > 0)
        {
            EXPECT_EQ (processor.dryBuffer.getReadPointer (0), storageBefore);
        }

        installTestImpulse (processor);
        processor.mixParam->value = 30.0f;
        processor.gainParam->value = -6.0f;
        std::mt19937 rng (17);
        ReferenceCallback reference;
        for (const int n : { 200, 600, 2000, 37 })
        {
            const auto input = dyadicBlock (rng, 2, n);
            const auto out = runBlock (processor, input);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (out.getSample (ch, i), reference.sample (ch, input.getSample (ch, i), 30.0f, -6.0f))
                        << "block of " << n << ", ch " << ch << ", sample " << i;
        }
    }
}

// A tick whose load runs out of memory throws nothing into the message loop:
// each allocation of the decode and of the conversion to the host rate fails
// in turn (the engine's own containers never fail here), and each time the
// request stays pending, so the callback keeps quieting and never touches the
// engine; the tick after the failures installs the type as if none had been.
// Afterwards the impulse buffer holds that type too: a prepare for another
// rate converts the right impulse.
TEST (ProcessorFailures, ATickThatRunsOutOfMemoryLeavesTheRequestForTheNext)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the sanitizer owns the heap";

    Processor processor;
    processor.prepareToPlay (48000.0, 256);
    processor.mixParam->value = 100.0f;
    processor.reverbTypeParam->value = 6.0f;
    std::mt19937 rng (23);

    const EngineAllocationsNeverFail engineAllocations;
    int failedTicks = 0;
    for (int skip = 0; skip < 100; ++skip)
    {
        const auto input = noiseBlock (rng, 2, 256);
        ASSERT_TRUE (isQuieted (runBlock (processor, input), input)) << "after " << failedTicks << " failed ticks";

        // Requests of 256 kB and more: the decoded and the converted impulse.
        AllocCounter::failFrom (256 * 1024, skip);
        processor.impulseLoader.timerCallback();
        if (AllocCounter::stopFailing() == 0)
            break;
        ++failedTicks;
        ASSERT_TRUE (processor.impulseLoader.loadPending());
        ASSERT_EQ (processor.impulseLoader.requestedType(), 6);
    }
    EXPECT_GE (failedTicks, 2); // at least the decode and the conversion
    ASSERT_FALSE (processor.impulseLoader.loadPending());

    for (const double rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE (rate);
        processor.prepareToPlay (rate, 256);
        ReferenceEngine reference (6, rate);
        for (int block = 0; block < 4; ++block)
        {
            const auto input = noiseBlock (rng, 2, 256);
            ASSERT_TRUE (sameSamples (runBlock (processor, input), reference.process (input))) << "block " << block;
        }
    }
}

// The same in prepare, each allocation of the decode failing in turn: the
// type selected while the host was stopped is left pending, so the callback
// quiets until a tick installs it. The engine and the impulse buffer keep the
// impulse they held: when the host goes back to that type and prepares for
// another rate, the right impulse is converted.
TEST (ProcessorFailures, APrepareWhoseLoadFailsKeepsTheHeldImpulse)
{
    if (! AllocCounter::isSupported())
        GTEST_SKIP() << "the sanitizer owns the heap";

    Processor processor;
    processor.mixParam->value = 100.0f;
    processor.reverbTypeParam->value = 6.0f;
    processor.prepareToPlay (44100.0, 256);
    std::mt19937 rng (29);
    const auto expectEngine = [&] (int type, double rate)
    {
        ReferenceEngine reference (type, rate);
        for (int block = 0; block < 3; ++block)
        {
            const auto input = noiseBlock (rng, 2, 256);
            ASSERT_TRUE (sameSamples (runBlock (processor, input), reference.process (input)))
                << "type " << type << " at " << rate << ", block " << block;
        }
    };

    const EngineAllocationsNeverFail engineAllocations;
    int failedPrepares = 0;
    for (int skip = 0; skip < 100; ++skip)
    {
        processor.reverbTypeParam->value = 2.0f;
        AllocCounter::failFrom (256 * 1024, skip);
        EXPECT_NO_THROW (processor.prepareToPlay (44100.0, 256));
        if (AllocCounter::stopFailing() == 0)
            break;
        ++failedPrepares;
        ASSERT_TRUE (processor.impulseLoader.loadPending());
        ASSERT_EQ (processor.impulseLoader.requestedType(), 2);
        const auto input = noiseBlock (rng, 2, 256);
        ASSERT_TRUE (isQuieted (runBlock (processor, input), input));

        processor.reverbTypeParam->value = 6.0f;
        processor.prepareToPlay (48000.0, 256);
        ASSERT_FALSE (processor.impulseLoader.loadPending());
        ASSERT_NO_FATAL_FAILURE (expectEngine (6, 48000.0));
        processor.prepareToPlay (44100.0, 256);
    }
    EXPECT_GE (failedPrepares, 1);
    ASSERT_FALSE (processor.impulseLoader.loadPending());
    expectEngine (2, 44100.0);
}

// A tick that waits for the engine lock while a prepare holds it reads the
// request only once it has the lock. By then the prepare has installed the
// type the host selected while stopped and settled the request, so the tick
// loads nothing, least of all the type that was pending before the prepare.
TEST (ProcessorThreads, ATickWaitingForAPrepareLoadsNothingStale)
{
    Processor processor;
    processor.prepareToPlay (44100.0, 256);
    processor.reverbTypeParam->value = 2.0f;
    runBlock (processor, silentBlock (2, 256));
    ASSERT_TRUE (processor.impulseLoader.loadPending());

    // The host stops, selects type 5 and prepares; a tick comes meanwhile.
    processor.reverbTypeParam->value = 5.0f;
    std::thread messageThread;
    {
        const std::lock_guard<std::mutex> lock (processor.impulseLoader.engineLock);
        messageThread = startAndWaitForItsFirstLock ([&processor]
                                                     { processor.impulseLoader.timerCallback(); });
        // What prepareToPlay runs under the lock.
        processor.impulseLoader.prepareConvolver (44100.0, 5);
    }
    messageThread.join();

    EXPECT_FALSE (processor.impulseLoader.loadPending());
    EXPECT_EQ (processor.impulseLoader.requestedType(), 5);
    EXPECT_EQ (processor.irBuffer.samples.getNumSamples(), 303342);

    processor.mixParam->value = 100.0f;
    ReferenceEngine reference (5, 44100.0);
    std::mt19937 rng (31);
    for (int block = 0; block < 4; ++block)
    {
        const auto input = noiseBlock (rng, 2, 256);
        ASSERT_TRUE (sameSamples (runBlock (processor, input), reference.process (input))) << "block " << block;
    }
}

// An offline render switches types while the message thread ticks: the
// callback and the tick load under the same lock, whichever comes first, and
// no block is quieted. Each block after a change must play the new type.
TEST (ProcessorThreads, OfflineTypeChangesWhileTheLoaderTicks)
{
    Processor processor;
    processor.setNonRealtime (true);
    processor.prepareToPlay (44100.0, 512);
    processor.mixParam->value = 100.0f;

    std::atomic<bool> stopTicking { false };
    std::thread message ([&]
                         {
        while (! stopTicking)
        {
            processor.impulseLoader.timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        } });

    std::mt19937 rng (37);
    std::uniform_int_distribution<int> typeDistribution (1, 6);
    std::uniform_int_distribution<int> blockSize (1, 512);
    int lastType = 1;
    int quietedBlocks = 0;
    for (int block = 0; block < 120; ++block)
    {
        if (block % 10 == 0)
        {
            lastType = typeDistribution (rng);
            processor.reverbTypeParam->value = static_cast<float> (lastType);
        }
        const auto input = noiseBlock (rng, 2, blockSize (rng));
        const auto out = runBlock (processor, input);
        if (processor.impulseLoader.loadPending() || isQuieted (out, input))
            ++quietedBlocks;
    }
    stopTicking = true;
    message.join();

    EXPECT_EQ (quietedBlocks, 0);
    EXPECT_EQ (processor.impulseLoader.requestedType(), lastType);
    processor.prepareToPlay (44100.0, 512);
    const auto response = unitImpulseResponse (processor, responseLength, 512);
    EXPECT_LT (relativeDeviation (response, decodedImpulse (lastType)), responseTolerance);
}

// The audio thread switches reverb types while a second thread ticks the
// loader (as the message thread) and a third prepares at alternating rates
// (as the host, never during a block). Outputs stay finite; once the requests
// settle, the engine plays the last type requested.
TEST (ProcessorThreads, TypeChangesWhileTheLoaderTicksAndPrepareRuns)
{
    Processor processor;
    std::mutex hostSerial; // the host's suspend/resume never overlaps a block
    const int blockSize = 256;
    {
        const std::lock_guard<std::mutex> lock (hostSerial);
        processor.prepareToPlay (44100.0, blockSize);
    }
    processor.mixParam->value = 60.0f;

    std::atomic<bool> audioDone { false };
    std::atomic<int> blocksDone { 0 };
    std::atomic<bool> stopTicking { false };
    std::atomic<int> nonFiniteBlocks { 0 };
    int lastType = 1;

    std::thread audio ([&]
                       {
        std::mt19937 rng (77);
        std::uniform_int_distribution<int> type (1, 6);
        std::uniform_real_distribution<float> noise (-0.1f, 0.1f);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < 600; ++b)
        {
            if (b % 30 == 0)
            {
                lastType = type (rng);
                processor.reverbTypeParam->value = static_cast<float> (lastType);
            }
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (ch, i, noise (rng));
            {
                const std::lock_guard<std::mutex> lock (hostSerial);
                processor.processBlock (block, midi);
            }
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    if (! std::isfinite (block.getSample (ch, i)))
                    {
                        ++nonFiniteBlocks;
                        ch = 2;
                        break;
                    }
            ++blocksDone;
        }
        audioDone = true; });

    // Paced by the audio thread's progress, not by time, so that a slow
    // (instrumented) build runs as many prepares per block as a fast one.
    std::thread host ([&]
                      {
        const double rates[] = { 48000.0, 44100.0, 96000.0 };
        int nextPrepare = 0;
        for (int i = 0; ! audioDone;)
        {
            if (blocksDone < nextPrepare)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                continue;
            }
            {
                const std::lock_guard<std::mutex> lock (hostSerial);
                processor.prepareToPlay (rates[i++ % 3], blockSize);
            }
            nextPrepare = blocksDone + 16;
        } });

    std::thread message ([&]
                         {
        while (! stopTicking)
        {
            processor.impulseLoader.timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        } });

    audio.join();
    host.join();

    // The audio thread keeps running blocks (here on the test thread) until the
    // loader has taken the last request; the bound only guards against a hang.
    juce::AudioBuffer<float> silence (2, blockSize);
    juce::MidiBuffer midi;
    for (int b = 0; b < 200000 && processor.impulseLoader.loadPending(); ++b)
    {
        silence.clear();
        processor.processBlock (silence, midi);
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    stopTicking = true;
    message.join();

    EXPECT_EQ (nonFiniteBlocks.load(), 0);
    ASSERT_FALSE (processor.impulseLoader.loadPending());
    EXPECT_EQ (processor.impulseLoader.requestedType(), lastType);

    processor.prepareToPlay (44100.0, blockSize);
    processor.mixParam->value = 100.0f;
    const auto response = unitImpulseResponse (processor, responseLength, blockSize);
    EXPECT_EQ (closestType (response), lastType);
    EXPECT_LT (relativeDeviation (response, decodedImpulse (lastType)), responseTolerance);
}
