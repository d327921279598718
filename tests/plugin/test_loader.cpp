// The impulse loader: FLAC decoding of the embedded streams, the request
// state shared with the audio thread, and what a tick does to the engine.

#include "BinaryData.h"
#include "Buffer.h"
#include "Convolver.h"
#include "ImpulseLoaderAsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using sonvo::Buffer;
using sonvo::Convolver;

using namespace qor;

namespace
{
struct EmbeddedImpulse
{
    int type;
    const char* data;
    int numBytes;
    int frames;
};

const EmbeddedImpulse embeddedImpulses[] = {
    { 1, BinaryData::impulse1_flac, BinaryData::impulse1_flacSize, 340317 },
    { 2, BinaryData::impulse2_flac, BinaryData::impulse2_flacSize, 338624 },
    { 3, BinaryData::impulse3_flac, BinaryData::impulse3_flacSize, 337851 },
    { 4, BinaryData::impulse4_flac, BinaryData::impulse4_flacSize, 277383 },
    { 5, BinaryData::impulse5_flac, BinaryData::impulse5_flacSize, 303342 },
    { 6, BinaryData::impulse6_flac, BinaryData::impulse6_flacSize, 94990 },
};

int framesOfType (int type)
{
    return embeddedImpulses[type - 1].frames;
}

// Runs one block through the convolver and returns channel 0 of the result.
std::vector<float> convolveBlock (Convolver& convolver, std::vector<float> left, std::vector<float> right)
{
    float* channels[] = { left.data(), right.data() };
    convolver.process (channels, 2, static_cast<int> (left.size()));
    left.insert (left.end(), right.begin(), right.end());
    return left;
}

std::vector<float> unitImpulse (int length)
{
    std::vector<float> v (static_cast<std::size_t> (length), 0.0f);
    v[0] = 1.0f;
    return v;
}

// A loader on its own convolver and impulse buffer. No message loop runs in
// these tests, so the timer never fires by itself: ticks are called by hand.
class LoaderTest : public ::testing::Test
{
protected:
    // A three-sample impulse that no embedded stream has: a tick that leaves
    // it in place decoded nothing.
    void markImpulseBuffer()
    {
        irBuffer.sampleRate = 44100;
        irBuffer.setSize (1, 3);
        irBuffer.samples.setSample (0, 0, 0.5f);
    }

    bool impulseBufferMarked() const
    {
        return irBuffer.samples.getNumChannels() == 1 && irBuffer.samples.getNumSamples() == 3 && irBuffer.samples.getSample (0, 0) == 0.5f;
    }

    // Starts a tick on a thread of its own, as the message thread would run
    // it, and returns once that tick holds the engine lock (or has finished
    // already). The caller joins the thread.
    std::thread startTickAndWaitForItsLock()
    {
        std::thread messageThread ([this]
                                   {
            loader.timerCallback();
            tickDone = true; });
        while (! tickDone)
        {
            if (! loader.engineLock.try_lock())
                break;
            loader.engineLock.unlock();
            std::this_thread::yield();
        }
        return messageThread;
    }

    Buffer irBuffer;
    Convolver convolver { irBuffer };
    ImpulseLoaderAsync loader { &convolver, &irBuffer };
    std::atomic<bool> tickDone { false };
};
} // namespace

TEST (DecodeFlacImpulse, EmbeddedStreamsHaveTheirShape)
{
    for (const auto& embedded : embeddedImpulses)
    {
        SCOPED_TRACE ("type " + std::to_string (embedded.type));
        Buffer decoded (1, 5, 48000);
        decodeFlacImpulse (embedded.data, static_cast<std::size_t> (embedded.numBytes), decoded);

        EXPECT_EQ (decoded.sampleRate, 44100);
        ASSERT_EQ (decoded.samples.getNumChannels(), 2);
        ASSERT_EQ (decoded.samples.getNumSamples(), embedded.frames);
        EXPECT_FALSE (decoded.samples.hasBeenCleared());

        // 24-bit samples at full scale +-1: audible, never above full scale.
        const float peak = decoded.samples.getMagnitude (0, embedded.frames);
        EXPECT_GT (peak, 0.01f);
        EXPECT_LE (peak, 1.0f);
        EXPECT_GT (decoded.samples.getMagnitude (1, 0, embedded.frames), 0.0f);
    }
}

TEST (DecodeFlacImpulse, DataThatIsNoFlacStreamLeavesTheDestination)
{
    Buffer destination (1, 4, 48000);
    destination.samples.setSample (0, 2, 0.75f);

    const char garbage[] = "fLaC but nothing that follows is a stream";
    decodeFlacImpulse (garbage, sizeof (garbage), destination);
    // A stream cut off inside its header yields no reader either.
    decodeFlacImpulse (BinaryData::impulse6_flac, 4, destination);

    EXPECT_EQ (destination.sampleRate, 48000);
    ASSERT_EQ (destination.samples.getNumChannels(), 1);
    ASSERT_EQ (destination.samples.getNumSamples(), 4);
    EXPECT_EQ (destination.samples.getSample (0, 2), 0.75f);
}

TEST_F (LoaderTest, StartsIdleWithNothingRequested)
{
    EXPECT_EQ (loader.requestedType(), -1);
    EXPECT_FALSE (loader.loadPending());
    EXPECT_TRUE (loader.isTimerRunning());
    EXPECT_EQ (loader.getTimerInterval(), 500);

    markImpulseBuffer();
    loader.timerCallback();
    EXPECT_TRUE (impulseBufferMarked());
}

// Scripts of requests ('r' n), whole ticks ('t'), ticks cut in two around
// the load ('b': the tick reads the request; 'e': it loads what it read and
// releases) and prepares for a selected type ('p' n: what the processor's
// prepare runs under the engine lock, the audio callback stopped), with the
// state expected at the end and the types loaded.
TEST_F (LoaderTest, RequestStateTransitions)
{
    struct Step
    {
        char what;
        int type = 0;
    };
    struct Script
    {
        const char* name;
        std::vector<Step> steps;
        int finalType;
        bool finalPending;
        std::vector<int> loadedTypes;
    };

    const std::vector<Script> scripts = {
        { "first request of any type, even 1", { { 'r', 1 } }, 1, true, {} },
        { "the same type again changes nothing", { { 'r', 2 }, { 't' }, { 'r', 2 }, { 'r', 2 }, { 't' } }, 2, false, { 2 } },
        { "another type while idle", { { 'r', 2 }, { 't' }, { 'r', 5 } }, 5, true, { 2 } },
        { "only the last of two requests is loaded", { { 'r', 2 }, { 'r', 3 }, { 't' }, { 't' } }, 3, false, { 3 } },
        { "a type arriving during a load stays pending",
          { { 'r', 2 }, { 'b' }, { 'r', 3 }, { 'e' } },
          3,
          true,
          { 2 } },
        { "... and the next tick loads it",
          { { 'r', 2 }, { 'b' }, { 'r', 3 }, { 'e' }, { 't' }, { 't' } },
          3,
          false,
          { 2, 3 } },
        { "returning to the type being loaded releases it",
          { { 'r', 2 }, { 'b' }, { 'r', 3 }, { 'r', 2 }, { 'e' }, { 't' } },
          2,
          false,
          { 2 } },
        { "types outside 1..6 are released too", { { 'r', 0 }, { 't' }, { 'r', 7 }, { 't' } }, 7, false, {} },
        { "prepare installs the selected type; no tick loads it again",
          { { 'p', 4 }, { 't' }, { 'r', 4 }, { 't' } },
          4,
          false,
          { 4 } },
        { "prepare installs the selected type instead of a pending one",
          { { 'r', 2 }, { 'p', 5 }, { 't' } },
          5,
          false,
          { 5 } },
        { "prepare of the type held settles a pending request without a load",
          { { 'r', 2 }, { 't' }, { 'r', 3 }, { 'p', 2 }, { 't' } },
          2,
          false,
          { 2 } },
        { "a request after prepare is compared with the type prepared",
          { { 'p', 5 }, { 'r', 5 }, { 'r', 6 } },
          6,
          true,
          { 5 } },
    };

    for (const auto& script : scripts)
    {
        SCOPED_TRACE (script.name);
        Buffer impulse;
        Convolver scriptConvolver (impulse);
        ImpulseLoaderAsync scriptLoader (&scriptConvolver, &impulse);

        std::vector<int> loaded;
        int readType = 0;
        bool readPending = false;

        // Each tick starts on a marked buffer; the length it leaves tells
        // which stream, if any, it decoded.
        const auto tickBody = [&] (auto&& tick)
        {
            impulse.sampleRate = 44100;
            impulse.setSize (1, 3);
            tick();
            if (impulse.samples.getNumSamples() != 3)
                for (const auto& embedded : embeddedImpulses)
                    if (embedded.frames == impulse.samples.getNumSamples())
                        loaded.push_back (embedded.type);
        };

        for (const auto& step : script.steps)
        {
            switch (step.what)
            {
                case 'r': scriptLoader.requestImpulse (step.type); break;
                case 't':
                    tickBody ([&]
                              { scriptLoader.timerCallback(); });
                    break;
                case 'p':
                    tickBody ([&]
                              {
                        const std::lock_guard<std::mutex> lock (scriptLoader.engineLock);
                        scriptLoader.prepareConvolver (44100.0, step.type); });
                    break;
                case 'b':
                    readPending = scriptLoader.loadPending();
                    readType = scriptLoader.requestedType();
                    break;
                case 'e':
                    ASSERT_TRUE (readPending);
                    tickBody ([&]
                              {
                        {
                            const std::lock_guard<std::mutex> lock (scriptLoader.engineLock);
                            scriptLoader.loadEmbeddedImpulse (readType);
                        }
                        scriptLoader.releaseRequest (readType); });
                    break;
                default: FAIL();
            }
        }

        EXPECT_EQ (scriptLoader.requestedType(), script.finalType);
        EXPECT_EQ (scriptLoader.loadPending(), script.finalPending);
        EXPECT_EQ (loaded, script.loadedTypes);
    }
}

// The same interleaving with the tick on a thread of its own: the request
// for 3 is posted once the tick holds the engine lock. The tick reads the
// request under the lock, so it may have read type 2 (then it loads 2 and 3
// stays pending for the next tick) or, when the request came first, type 3
// (then it loads 3 and releases). Never may it leave type 2 in the buffer
// with nothing pending, and after the next tick type 3 plays either way.
TEST_F (LoaderTest, RequestDuringARealTickStaysPending)
{
    loader.requestImpulse (2);

    std::thread messageThread = startTickAndWaitForItsLock();
    loader.requestImpulse (3);
    messageThread.join();

    EXPECT_EQ (loader.requestedType(), 3);
    EXPECT_EQ (irBuffer.samples.getNumSamples(), framesOfType (loader.loadPending() ? 2 : 3));

    loader.timerCallback();
    EXPECT_EQ (irBuffer.samples.getNumSamples(), framesOfType (3));
    EXPECT_FALSE (loader.loadPending());
}

TEST_F (LoaderTest, TypeOutsideTheTableRebuildsFromTheHeldImpulse)
{
    // The convolver was built on one silent sample: silence out.
    const auto before = convolveBlock (convolver, unitImpulse (8), unitImpulse (8));
    EXPECT_EQ (std::count (before.begin(), before.end(), 0.0f), 16);

    for (int type : { 0, 7, -5 })
    {
        SCOPED_TRACE (type);
        markImpulseBuffer();
        loader.requestImpulse (type);
        loader.timerCallback();

        EXPECT_TRUE (impulseBufferMarked());
        EXPECT_FALSE (loader.loadPending());
        // Rebuilt from the held (mono) impulse {0.5, 0, 0}: both channels.
        const auto out = convolveBlock (convolver, unitImpulse (8), unitImpulse (8));
        EXPECT_EQ (out[0], 0.5f);
        EXPECT_EQ (out[8], 0.5f);
        EXPECT_EQ (std::count (out.begin(), out.end(), 0.0f), 14);
    }
}

TEST_F (LoaderTest, LoadAfterPrepareMatchesWhatPrepareBuilds)
{
    convolver.prepare (48000.0);
    loader.requestImpulse (6);
    loader.timerCallback();
    ASSERT_EQ (irBuffer.samples.getNumSamples(), framesOfType (6));

    // Reference: a convolver that decodes the same stream at 44100 Hz and is
    // then prepared for 48000 Hz, converting and scaling it itself.
    Buffer referenceImpulse;
    decodeFlacImpulse (BinaryData::impulse6_flac, BinaryData::impulse6_flacSize, referenceImpulse);
    Convolver reference (referenceImpulse);
    reference.prepare (48000.0);

    const int blockSize = 1024;
    for (int block = 0; block < 8; ++block)
    {
        auto input = block == 0 ? unitImpulse (blockSize) : std::vector<float> (blockSize, 0.0f);
        input[static_cast<std::size_t> (block * 37 % blockSize)] += 0.25f;
        const auto got = convolveBlock (convolver, input, input);
        const auto want = convolveBlock (reference, input, input);
        ASSERT_EQ (got, want) << "block " << block;
    }
}

// Holding the engine lock keeps a prepare out of a running load: the prepare
// waits and then converts the impulse that the load installed.
TEST_F (LoaderTest, PrepareDuringALoadWaitsAndPreparesTheNewImpulse)
{
    loader.requestImpulse (6);

    std::thread messageThread = startTickAndWaitForItsLock();
    {
        const std::lock_guard<std::mutex> lock (loader.engineLock);
        convolver.prepare (48000.0);
    }
    messageThread.join();

    Buffer referenceImpulse;
    decodeFlacImpulse (BinaryData::impulse6_flac, BinaryData::impulse6_flacSize, referenceImpulse);
    Convolver reference (referenceImpulse);
    reference.prepare (48000.0);

    const auto input = unitImpulse (4096);
    EXPECT_EQ (convolveBlock (convolver, input, input), convolveBlock (reference, input, input));
}
