// The processor: host-facing values, the audio callback's branches and
// arithmetic, its hand-over with the impulse loader (prepare, live and
// offline type changes, loads that run out of memory), and its real-time
// behaviour (no heap, no locks once running; threaded tests that are also
// meant to run under ThreadSanitizer).

#define KVO_ALLOC_COUNTER_IMPLEMENTATION
#include "AllocCounter.h"

#include "AllocHook.h"
#include "BinaryData.h"
#include "Processor.h"

#include <gtest/gtest.h>

#include <pthread.h>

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

// ---- Lock counting ---------------------------------------------------------
// The executable's own pthread lock functions shadow the C library's, count
// the calls of the thread that asked for counting and forward. Sanitizers
// intercept these functions themselves, so counting is off under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVO_COUNT_LOCKS 0
#else
#define KVO_COUNT_LOCKS 1
#endif

namespace
{
thread_local bool lockCountingEnabled = false;
thread_local long lockCount = 0;
// Lock calls of the threads that set reportLockCalls, counted for all to see.
thread_local bool reportLockCalls = false;
std::atomic<long> reportedLockCalls { 0 };

void startCountingLocks()
{
    lockCount = 0;
    lockCountingEnabled = true;
}

long stopCountingLocks()
{
    lockCountingEnabled = false;
    return lockCount;
}
} // namespace

#if KVO_COUNT_LOCKS
// The C library keeps its own entry points under internal names, exported
// only in an old symbol version; binding to those avoids calling ourselves.
extern "C" {
int kvoLibcMutexLock (pthread_mutex_t*);
int kvoLibcMutexTrylock (pthread_mutex_t*);
int kvoLibcRwlockRdlock (pthread_rwlock_t*);
int kvoLibcRwlockWrlock (pthread_rwlock_t*);
}
__asm__ (".symver kvoLibcMutexLock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__ (".symver kvoLibcMutexTrylock, __pthread_mutex_trylock@GLIBC_2.2.5");
__asm__ (".symver kvoLibcRwlockRdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__ (".symver kvoLibcRwlockWrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");

namespace
{
// Counts the call if this thread asked for counting, then takes the lock
// through the C library's own entry point.
template <typename Lock>
int countedLock (int (*libcLock) (Lock*), Lock* lock)
{
    if (lockCountingEnabled)
        ++lockCount;
    if (reportLockCalls)
        ++reportedLockCalls;
    return libcLock (lock);
}
} // namespace

extern "C" {
int pthread_mutex_lock (pthread_mutex_t* mutex) noexcept { return countedLock (kvoLibcMutexLock, mutex); }
int pthread_mutex_trylock (pthread_mutex_t* mutex) noexcept { return countedLock (kvoLibcMutexTrylock, mutex); }
int pthread_rwlock_rdlock (pthread_rwlock_t* lock) noexcept { return countedLock (kvoLibcRwlockRdlock, lock); }
int pthread_rwlock_wrlock (pthread_rwlock_t* lock) noexcept { return countedLock (kvoLibcRwlockWrlock, lock); }
} // extern "C"
#endif

namespace
{
// The framework's message manager, as a host would have it; no message loop
// runs, so the loader's timer never fires and ticks are called by hand.
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

[[maybe_unused]] ::testing::Environment* const juceEnvironment =
    ::testing::AddGlobalTestEnvironment (new JuceEnvironment);

juce::AudioBuffer<float> silentBlock (int numChannels, int numSamples)
{
    juce::AudioBuffer<float> block (numChannels, numSamples);
    block.clear();
    return block;
}

juce::AudioBuffer<float> runBlock (Processor& processor, juce::AudioBuffer<float> block)
{
    juce::MidiBuffer midi;
    processor.processBlock (block, midi);
    return block;
}

void setLayout (Processor& processor, int ins, int outs)
{
    const auto set = [] (int n) { return n == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(); };
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set (ins));
    layout.outputBuses.add (set (outs));
    ASSERT_TRUE (processor.setBusesLayout (layout));
}

// Samples k / 8 with |k| <= 8: every product with the test impulse's taps
// and every sum of two of them is exact in float, so the engine's output can
// be predicted bit for bit whatever order it adds in.
juce::AudioBuffer<float> dyadicBlock (std::mt19937& rng, int numChannels, int numSamples)
{
    std::uniform_int_distribution<int> k (-8, 8);
    juce::AudioBuffer<float> block (numChannels, numSamples);
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            block.setSample (ch, i, static_cast<float> (k (rng)) / 8.0f);
    return block;
}

// Two taps per channel: left {0.5, 0.25}, right {-0.5, 0.125}.
constexpr float testTaps[2][2] = { { 0.5f, 0.25f }, { -0.5f, 0.125f } };

// Puts the two-tap impulse into the processor's impulse buffer and lets the
// loader install it through a type outside 1..6, which rebuilds the engine
// from the impulse held. Leaves the loader idle on type 0.
void installTestImpulse (Processor& processor)
{
    processor.irBuffer.sampleRate = 44100;
    processor.irBuffer.setSize (2, 2);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 2; ++i)
            processor.irBuffer.samples.setSample (ch, i, testTaps[ch][i]);

    processor.reverbTypeParam->value = 0.0f;
    runBlock (processor, silentBlock (2, 1));
    ASSERT_TRUE (processor.impulseLoader.loadPending());
    processor.impulseLoader.timerCallback();
    ASSERT_FALSE (processor.impulseLoader.loadPending());
    ASSERT_EQ (processor.impulseLoader.requestedType(), 0);
}

// The callback's arithmetic on top of the two-tap engine, sample by sample in
// the same single-precision steps: wet * w, plus dry * (1 - w), times g. The
// engine's history moves only in blocks that reach the engine.
struct ReferenceCallback
{
    float lastInput[2] = { 0.0f, 0.0f };

    static float outputGain (float db) { return db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f; }

    float sample (int ch, float dry, float mix, float db)
    {
        const float wet = testTaps[ch][0] * dry + testTaps[ch][1] * lastInput[ch];
        lastInput[ch] = dry;
        const float w = mix / 100.0f;
        const float sum = wet * w + dry * (1.0f - w);
        return sum * outputGain (db);
    }
};

// Runs `input` through the processor, set to mix 100 % and 0 dB, and checks
// every sample against a reference that starts from silence: the engine holds
// the test impulse and nothing of earlier blocks.
void checkFullyWetFromACleanEngine (Processor& processor, const juce::AudioBuffer<float>& input)
{
    const auto out = runBlock (processor, input);
    ReferenceCallback fresh;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (ch, i), fresh.sample (ch, input.getSample (ch, i), 100.0f, 0.0f));
}

// Channel-wise response of the processor to a unit impulse, in blocks.
std::vector<std::vector<float>> unitImpulseResponse (Processor& processor, int numSamples, int blockSize)
{
    std::vector<std::vector<float>> out (2);
    for (int start = 0; start < numSamples; start += blockSize)
    {
        auto block = silentBlock (2, blockSize);
        if (start == 0)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample (ch, 0, 1.0f);
        block = runBlock (processor, block);
        for (int ch = 0; ch < 2; ++ch)
            out[static_cast<std::size_t> (ch)].insert (out[static_cast<std::size_t> (ch)].end(),
                                                       block.getReadPointer (ch), block.getReadPointer (ch) + blockSize);
    }
    return out;
}

const Buffer& decodedImpulse (int type)
{
    static std::vector<Buffer> decoded = [] {
        const std::pair<const char*, int> streams[] = {
            { BinaryData::impulse1_flac, BinaryData::impulse1_flacSize },
            { BinaryData::impulse2_flac, BinaryData::impulse2_flacSize },
            { BinaryData::impulse3_flac, BinaryData::impulse3_flacSize },
            { BinaryData::impulse4_flac, BinaryData::impulse4_flacSize },
            { BinaryData::impulse5_flac, BinaryData::impulse5_flacSize },
            { BinaryData::impulse6_flac, BinaryData::impulse6_flacSize },
        };
        std::vector<Buffer> all (6);
        for (std::size_t i = 0; i < 6; ++i)
            decodeFlacImpulse (streams[i].first, static_cast<std::size_t> (streams[i].second), all[i]);
        return all;
    }();
    return decoded[static_cast<std::size_t> (type - 1)];
}

// Largest difference between a unit-impulse response and the first samples
// of a decoded impulse, relative to that impulse's peak over the window.
double relativeDeviation (const std::vector<std::vector<float>>& response, const Buffer& impulse)
{
    const int n = static_cast<int> (response[0].size());
    double peak = 0.0;
    double worst = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const double want = impulse.samples.getSample (ch, i);
            peak = std::max (peak, std::abs (want));
            worst = std::max (worst, std::abs (response[static_cast<std::size_t> (ch)][static_cast<std::size_t> (i)] - want));
        }
    return peak > 0.0 ? worst / peak : std::numeric_limits<double>::infinity();
}

// Up to 8192 samples, a unit impulse runs through the direct taps and FFT
// stages of at most 2^14 points. Float rounding in such a transform stays
// around 1e-6 of the impulse's peak; 1e-4 leaves room for the stages'
// overlap-add while distinct reverbs differ by tenths of their peak.
constexpr double responseTolerance = 1e-4;
constexpr int responseLength = 8192;

// The type whose decoded impulse the response matches best.
int closestType (const std::vector<std::vector<float>>& response)
{
    int best = 0;
    double bestDeviation = std::numeric_limits<double>::infinity();
    for (int type = 1; type <= 6; ++type)
    {
        const double d = relativeDeviation (response, decodedImpulse (type));
        if (d < bestDeviation)
        {
            bestDeviation = d;
            best = type;
        }
    }
    return best;
}

// Runs `body` on a thread of its own and returns once that thread has made
// its first lock call, so that it waits there for a lock the caller holds;
// where a sanitizer owns the lock functions, once the thread has started
// (any order of the two is then a valid interleaving). The caller joins.
std::thread startAndWaitForItsFirstLock (std::function<void()> body)
{
    reportedLockCalls = 0;
    auto started = std::make_shared<std::atomic<bool>> (false);
    std::thread thread ([body, started] {
        reportLockCalls = true;
        *started = true;
        body();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (KVO_COUNT_LOCKS ? reportedLockCalls.load() == 0 : ! started->load())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            ADD_FAILURE() << "the thread made no lock call within 60 s";
            break;
        }
        std::this_thread::yield();
    }
    return thread;
}

// A convolver on a copy of a type's decoded impulse, prepared for `rate`:
// what the processor's engine must give, bit for bit, at mix 100 % and 0 dB
// (the mix and the gain then leave the wet signal untouched).
struct ReferenceEngine
{
    ReferenceEngine (int type, double rate) : impulse (decodedImpulse (type)) { convolver.prepare (rate); }

    // The same change that the loader makes: decode and install.
    void load (int type)
    {
        impulse = decodedImpulse (type);
        convolver.loadImpulse (impulse);
    }

    juce::AudioBuffer<float> process (juce::AudioBuffer<float> block)
    {
        convolver.process (const_cast<float**> (block.getArrayOfWritePointers()), block.getNumChannels(),
                           block.getNumSamples());
        return block;
    }

    Buffer impulse;
    Convolver convolver { impulse };
};

juce::AudioBuffer<float> noiseBlock (std::mt19937& rng, int numChannels, int numSamples)
{
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);
    juce::AudioBuffer<float> block (numChannels, numSamples);
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            block.setSample (ch, i, noise (rng));
    return block;
}

bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (! std::equal (a.getReadPointer (ch), a.getReadPointer (ch) + a.getNumSamples(), b.getReadPointer (ch)))
            return false;
    return true;
}

bool isQuieted (const juce::AudioBuffer<float>& out, const juce::AudioBuffer<float>& in)
{
    for (int ch = 0; ch < in.getNumChannels(); ++ch)
        for (int i = 0; i < in.getNumSamples(); ++i)
            if (out.getSample (ch, i) != in.getSample (ch, i) * 0.25f)
                return false;
    return true;
}

// The engine's containers report a failed allocation by their size rather
// than a throw; while an instance lives they take their memory from the C
// library directly, past the failure injection, so that only the allocations
// that throw (the framework's buffers, the decoder's) fail.
struct EngineAllocationsNeverFail
{
    EngineAllocationsNeverFail() { setEngineAllocHooks (&AllocCounter::uncountedMalloc, &AllocCounter::uncountedRealloc); }
    ~EngineAllocationsNeverFail() { setEngineAllocHooks (nullptr, nullptr); }
    EngineAllocationsNeverFail (const EngineAllocationsNeverFail&) = delete;
    EngineAllocationsNeverFail& operator= (const EngineAllocationsNeverFail&) = delete;
};

class ProcessorTest : public ::testing::Test
{
protected:
    Processor processor;
};
} // namespace

TEST_F (ProcessorTest, HostFacingConfiguration)
{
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
    EXPECT_EQ (processor.reverbTypeParam->range.end, 6.0f);
    EXPECT_EQ (processor.gainParam->label, "dB");

    // Until the host picks a layout: 2 in, 2 out.
    EXPECT_EQ (processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);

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
    const Case cases[] = { { 1, 1, true }, { 1, 2, true }, { 2, 2, true }, { 2, 1, false },
                           { 0, 2, false }, { 2, 0, false }, { 0, 0, false }, { 3, 3, false } };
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
    ASSERT_EQ (chunk.getSize(), 80u);
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (chunk.getData()) + 8, 71),
               "<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\"/>");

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
    EXPECT_EQ (processor.impulseLoader.requestedType(), 1);
    EXPECT_FALSE (processor.impulseLoader.loadPending());
    EXPECT_EQ (processor.irBuffer.sampleRate, 44100);
    ASSERT_EQ (processor.irBuffer.samples.getNumChannels(), 2);
    EXPECT_EQ (processor.irBuffer.samples.getNumSamples(), 340317);
}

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
    const Case cases[] = { { 44100.0, 1, false }, { 48000.0, 1, false }, { 44100.0, 3, false },
                           { 48000.0, 3, false }, { 44100.0, 1, true },  { 96000.0, 6, true } };

    std::mt19937 rng (41);
    std::uniform_int_distribution<int> blockSize (1, 700);
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("type " + std::to_string (c.type) + " at " + std::to_string (c.rate)
                      + (c.throughChunk ? " from a chunk" : ""));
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

// Mix, output gain and bypass against the reference, over random block sizes
// that sometimes exceed twice the prepared size (the dry copy then allocates
// but the mix stays exact).
TEST_F (ProcessorTest, MixGainAndBypassArithmetic)
{
    processor.prepareToPlay (44100.0, 256);
    installTestImpulse (processor);

    struct Case
    {
        float bypass, mix, db;
    };
    const Case cases[] = {
        { 0.0f, 50.0f, 0.0f },       { 0.0f, 0.0f, 0.0f },       { 0.0f, 100.0f, 0.0f },
        { 0.0f, 66.6667f, 0.0f },    { 0.0f, 25.0f, -18.0f },    { 0.0f, 75.0f, 18.0f },
        { 0.0f, 50.0f, -6.5f },      { 0.0f, 50.0f, -99.9f },    { 0.0f, 50.0f, -100.0f },
        { 0.0f, 50.0f, -500.0f },    { 0.0f, 150.0f, 3.0f },     { 0.4999f, 50.0f, 6.0f },
        { 0.5f, 50.0f, 6.0f },       { 1.0f, 0.0f, -18.0f },     { 0.0f, -20.0f, 0.0f },
    };

    std::mt19937 rng (2024);
    std::uniform_int_distribution<int> blockSize (1, 700);
    ReferenceCallback reference;
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("bypass " + std::to_string (c.bypass) + " mix " + std::to_string (c.mix)
                      + " dB " + std::to_string (c.db));
        processor.bypassParam->value = c.bypass;
        processor.mixParam->value = c.mix;
        processor.gainParam->value = c.db;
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
        SCOPED_TRACE (std::to_string (c.ins) + " in " + std::to_string (c.outs) + " out"
                      + (c.bypassed ? ", bypassed" : ""));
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
        ASSERT_TRUE (processor.impulseLoader.loadPending());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (out.getSample (ch, i), bypassed ? input.getSample (ch, i) : input.getSample (ch, i) * 0.25f);
    }

    processor.impulseLoader.timerCallback();
    processor.bypassParam->value = 0.0f;
    processor.mixParam->value = 100.0f;
    processor.gainParam->value = 0.0f;
    ASSERT_NO_FATAL_FAILURE (checkFullyWetFromACleanEngine (processor, dyadicBlock (rng, 2, 64)));
}

TEST_F (ProcessorTest, ReverbTypeIsTruncatedTowardZero)
{
    const std::pair<float, int> cases[] = {
        { 1.0f, 1 },        { 3.9f, 3 },   { 0.5f, 0 },   { 6.999f, 6 }, { -0.5f, 0 },
        { 2.0000002f, 2 },  { 7.0f, 7 },   { -3.7f, -3 },
        // No int holds these: they count as type 0.
        { 1e10f, 0 },       { -1e10f, 0 }, { std::numeric_limits<float>::quiet_NaN(), 0 },
        { std::numeric_limits<float>::infinity(), 0 },
    };
    for (const auto& [real, type] : cases)
    {
        SCOPED_TRACE (real);
        processor.reverbTypeParam->value = 4.0f;
        runBlock (processor, silentBlock (2, 8));
        processor.reverbTypeParam->value = real;
        runBlock (processor, silentBlock (2, 8));
        EXPECT_EQ (processor.impulseLoader.requestedType(), type);
    }

    // A block of no samples still posts a request.
    processor.reverbTypeParam->value = 5.0f;
    runBlock (processor, silentBlock (2, 0));
    EXPECT_EQ (processor.impulseLoader.requestedType(), 5);
    EXPECT_TRUE (processor.impulseLoader.loadPending());
}

TEST_F (ProcessorTest, PrepareSizesTheDryBufferOnce)
{
    processor.prepareToPlay (44100.0, 300);
    ASSERT_EQ (processor.dryBuffer.getNumChannels(), 2);
    ASSERT_EQ (processor.dryBuffer.getNumSamples(), 600);
    const float* storage = processor.dryBuffer.getReadPointer (0);

    processor.prepareToPlay (48000.0, 300);
    EXPECT_EQ (processor.dryBuffer.getReadPointer (0), storage);

    processor.prepareToPlay (48000.0, 301);
    EXPECT_EQ (processor.dryBuffer.getNumSamples(), 602);
}

// A host may announce a rate that no impulse converts to; the engine then
// keeps the rate it holds (its audio cleared) and the callback goes on.
TEST_F (ProcessorTest, PrepareWithAnUnusableRateKeepsTheEngine)
{
    processor.prepareToPlay (44100.0, 64);
    installTestImpulse (processor);
    processor.mixParam->value = 100.0f;

    for (const double rate : { 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 0.5 })
    {
        SCOPED_TRACE (rate);
        EXPECT_NO_THROW (processor.prepareToPlay (rate, 64));

        std::mt19937 rng (3);
        ASSERT_NO_FATAL_FAILURE (checkFullyWetFromACleanEngine (processor, dyadicBlock (rng, 2, 64)));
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
    const auto expectEngine = [&] (int type, double rate) {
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

// After the first blocks at a constant size, the callback takes nothing from
// the heap and no lock: in convolving, bypassed and quieted (pending) blocks.
TEST_F (ProcessorTest, NoHeapAndNoLockAfterTheFirstBlocks)
{
    if (! AllocCounter::isSupported() || ! KVO_COUNT_LOCKS)
        GTEST_SKIP() << "the sanitizer owns the heap and the lock functions";

    const int blockSize = 512;
    processor.prepareToPlay (48000.0, blockSize);
    processor.reverbTypeParam->value = 6.0f;
    processor.mixParam->value = 40.0f;
    processor.gainParam->value = -6.0f;

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    juce::Random random (3);
    const auto fill = [&] {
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

    fill();
    AllocCounter::start();
    startCountingLocks();
    for (int b = 0; b < 300; ++b)
    {
        processor.bypassParam->value = (b % 50 == 49) ? 1.0f : 0.0f;
        processor.processBlock (block, midi);
    }
    // A type change: the following blocks wait for the loader.
    processor.reverbTypeParam->value = 2.0f;
    for (int b = 0; b < 10; ++b)
        processor.processBlock (block, midi);
    const long locks = stopCountingLocks();
    const auto heap = AllocCounter::stop();

    EXPECT_EQ (heap.total(), 0) << heap.mallocs << " mallocs, " << heap.news << " news, " << heap.frees
                                << " frees, " << heap.deletes << " deletes";
    EXPECT_EQ (locks, 0);
    EXPECT_TRUE (processor.impulseLoader.loadPending());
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
    mutex.lock();
    mutex.unlock();
    EXPECT_EQ (stopCountingLocks(), 1);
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
        messageThread = startAndWaitForItsFirstLock ([&processor] { processor.impulseLoader.timerCallback(); });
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
    std::thread message ([&] {
        while (! stopTicking)
        {
            processor.impulseLoader.timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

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

    std::thread audio ([&] {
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
        audioDone = true;
    });

    // Paced by the audio thread's progress, not by time, so that a slow
    // (instrumented) build runs as many prepares per block as a fast one.
    std::thread host ([&] {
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
        }
    });

    std::thread message ([&] {
        while (! stopTicking)
        {
            processor.impulseLoader.timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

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
