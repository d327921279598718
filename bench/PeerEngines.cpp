/*
 * Puts several convolution engines behind the Engine interface so a benchmark can time each one
 * the same way. build takes the shared stereo impulse at impulseRate and returns the seconds a
 * load took; process then convolves one stereo block in place, so build must come first.
 * makeEngine chooses an engine by letter. Engines that finish loading or processing on background
 * threads wait after the timed span until those threads sleep, so that leftover work does not fall
 * into the blocks measured next.
 */
#include "PeerEngines.h"

#include "Convolver.h"
#if KVO_BENCH_HAVE_FFTW_REFERENCE
 #include "ReferenceConvolver.h"
#endif

#if KVO_BENCH_HAVE_ZITA
 #include <zita-convolver.h>
#endif
#if KVO_BENCH_HAVE_JUCE_DSP
 #include <juce_dsp/juce_dsp.h>
#endif

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace sonvo;

namespace qor::bench
{
// Returns seconds on the given clock as one double; build timings subtract two CLOCK_MONOTONIC
// readings.
double now (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return static_cast<double> (t.tv_sec) + 1e-9 * static_cast<double> (t.tv_nsec);
}

// Both channels come from one generator with a fixed seed, so every run and engine gets the same
// taps, and the second channel continues the sequence instead of repeating the first. Each tap is
// noise within ±0.3 times exp(-k/70000), so by tap 70000 the envelope has fallen to about 0.37 of
// its start.
Buffer makeImpulse (int length)
{
    Buffer impulse (2, length, impulseRate);
    std::mt19937 generator (20240601u);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < length; ++k)
            impulse.samples.setSample (c, k, 0.3f * distribution (generator) * std::exp (-k / 70000.0f));
    return impulse;
}

namespace
{
// Waits (at most two seconds) until every thread of the process but the
// caller is asleep, twice in a row 5 ms apart: zita's workers then wait on
// their semaphores.
void waitUntilOtherThreadsSleep()
{
    // /proc/self/task names its entries by kernel thread id, so the caller is recognised by
    // gettid.
    const auto self = static_cast<long> (syscall (SYS_gettid));
    const double giveUp = now (CLOCK_MONOTONIC) + 2.0;
    int quietChecks = 0;
    while (quietChecks < 2 && now (CLOCK_MONOTONIC) < giveUp)
    {
        bool allAsleep = true;
        if (DIR* tasks = opendir ("/proc/self/task"))
        {
            while (dirent* entry = readdir (tasks))
            {
                const long tid = std::atol (entry->d_name);
                if (tid <= 0 || tid == self)
                    continue;
                char path[64];
                std::snprintf (path, sizeof path, "/proc/self/task/%ld/stat", tid);
                FILE* file = std::fopen (path, "r");
                if (file == nullptr)
                    continue;
                char line[512] = {};
                const bool read = std::fgets (line, sizeof line, file) != nullptr;
                std::fclose (file);
                // The state letter follows the last ')' and a space, and searching from the end
                // keeps a thread name that contains ')' from misleading the parse. Only state S
                // counts as asleep, and a task that vanished or could not be read is ignored.
                const char* close = read ? std::strrchr (line, ')') : nullptr;
                if (close != nullptr && close[1] == ' ' && close[2] != 'S')
                    allAsleep = false;
            }
            closedir (tasks);
        }
        // One busy thread resets the count, so the two quiet passes must be consecutive.
        quietChecks = allAsleep ? quietChecks + 1 : 0;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

// Creates and prepares the Convolver only when none exists or the rate changed, so repeated builds
// at one rate time only the impulse load.
class OurEngine final : public Engine
{
public:
    const char* name() const override { return "ours"; }

    double build (const Buffer& impulse, int rate, int /*blockSize*/) override
    {
        if (convolver == nullptr || convolver->getCurrentSampleRate() != rate)
        {
            // The Convolver is constructed from a one-tap buffer; source then receives the real
            // impulse, and only loadImpulse falls inside the timed span.
            source = std::make_unique<Buffer> (makeImpulse (1));
            convolver = std::make_unique<Convolver> (*source);
            convolver->prepare (rate);
        }
        *source = impulse;
        const double start = now (CLOCK_MONOTONIC);
        convolver->loadImpulse (*source);
        return now (CLOCK_MONOTONIC) - start;
    }

    void process (float* const* channels, int blockSize) override
    {
        convolver->process (const_cast<float**> (channels), 2, blockSize);
    }

private:
    std::unique_ptr<Buffer> source;
    std::unique_ptr<Convolver> convolver;
};

#if KVO_BENCH_HAVE_ZITA
// Runs zita-convolver with its own worker threads, at SCHED_FIFO priority zitaPriority when
// realtime is requested, otherwise SCHED_OTHER; sync is passed to every process call.
class ZitaEngine final : public Engine
{
public:
    ZitaEngine (bool realtime, bool waitForLevels)
        : policy (realtime ? SCHED_FIFO : SCHED_OTHER)
        , sync (waitForLevels)
    {
    }
    ~ZitaEngine() override { stop(); }
    const char* name() const override { return "zita"; }

    double build (const Buffer& impulse, int rate, int blockSize) override
    {
        // Each build tears the previous Convproc down, so every load includes configuration and
        // plan creation.
        stop();
        // zita has no rate converter: it gets the impulse converted as ours is.
        const Buffer* data = &impulse;
        // Without conversion, converted is a one-sample buffer that is never read. Scaling by
        // impulseRate/rate offsets the extra taps per second of resampling; at 48000 Hz each tap
        // is multiplied by 44100/48000, about 0.919.
        Buffer converted = rate != impulseRate ? Buffer::resampledCopy (impulse, rate) : Buffer (1, 1, impulseRate);
        if (rate != impulseRate)
        {
            converted.scale (static_cast<float> (static_cast<double> (impulseRate) / rate));
            data = &converted;
        }
        const int length = data->samples.getNumSamples();

        const double start = now (CLOCK_MONOTONIC);
        convolver = std::make_unique<Convproc>();
        convolver->set_options (Convproc::OPT_FFTW_MEASURE | Convproc::OPT_VECTOR_MODE | Convproc::OPT_LATE_CONTIN);
        // The smallest partition is never below the block size or zita's own minimum.
        const auto minpart = static_cast<uint32_t> (std::max (blockSize, static_cast<int> (Convproc::MINPART)));
        // Density 1/2: two inputs, two outputs, each input feeding one output.
        if (convolver->configure (2, 2, static_cast<uint32_t> (length), static_cast<uint32_t> (blockSize), minpart,
                                  Convproc::MAXPART, 0.5f) != 0)
        {
            std::fprintf (stderr, "zita: configure failed\n");
            std::exit (1);
        }
        for (int c = 0; c < 2; ++c)
            convolver->impdata_create (static_cast<uint32_t> (c), static_cast<uint32_t> (c), 1,
                                       const_cast<float*> (data->samples.getReadPointer (c)), 0, length);
        // If real-time threads cannot start, one retry with SCHED_OTHER is made and later builds
        // keep that policy; any other failure ends the program.
        if (convolver->start_process (policy == SCHED_FIFO ? zitaPriority : 0, policy) != 0)
        {
            std::fprintf (stderr, "zita: start_process failed%s\n",
                          policy == SCHED_FIFO ? "; falling back to SCHED_OTHER threads" : "");
            if (policy != SCHED_FIFO || convolver->start_process (0, SCHED_OTHER) != 0)
                std::exit (1);
            policy = SCHED_OTHER;
        }
        // The time is taken before waiting for the workers, so that settling is not counted.
        const double seconds = now (CLOCK_MONOTONIC) - start;
        waitUntilOtherThreadsSleep();
        return seconds;
    }

    void process (float* const* channels, int blockSize) override
    {
        // Blocks pass through zita's own per-channel buffers, one copy in and one out, and every
        // cycle flagged late is counted.
        const auto bytes = static_cast<std::size_t> (blockSize) * sizeof (float);
        for (int c = 0; c < 2; ++c)
            std::memcpy (convolver->inpdata (static_cast<uint32_t> (c)), channels[c], bytes);
        if ((convolver->process (sync) & Convproc::FL_LATE) != 0)
            ++late;
        for (int c = 0; c < 2; ++c)
            std::memcpy (channels[c], convolver->outdata (static_cast<uint32_t> (c)), bytes);
    }

private:
    // stop_process only asks the threads to end; cleanup waits until check_stop, polled each
    // millisecond, confirms they have. The late count restarts with the new convolver.
    void stop()
    {
        if (convolver == nullptr)
            return;
        convolver->stop_process();
        while (! convolver->check_stop())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        convolver->cleanup();
        convolver.reset();
        late = 0;
    }

    long lateCycles() const override { return late; }

    int policy;
    bool sync;
    long late = 0;
    std::unique_ptr<Convproc> convolver;
};
#endif

#if KVO_BENCH_HAVE_JUCE_DSP
// Runs JUCE's Convolution in non-uniform mode with a head of blockSize, recreated only when rate
// or block size change; other builds load a new impulse into the live object.
class JuceEngine final : public Engine
{
public:
    const char* name() const override { return "juce"; }

    double build (const Buffer& impulse, int rate, int blockSize) override
    {
        if (convolution == nullptr || rate != preparedRate || blockSize != preparedBlock)
        {
            convolution = std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::NonUniform { blockSize });
            convolution->prepare ({ static_cast<double> (rate), static_cast<juce::uint32> (blockSize), 2 });
            preparedRate = rate;
            preparedBlock = blockSize;
            silence.setSize (2, blockSize);
        }
        // Alternate two lengths so that the new engine shows in its IR size.
        const int length = (++loads % 2 == 1) ? impulse.samples.getNumSamples() : impulse.samples.getNumSamples() - 317;
        const int before = convolution->getCurrentIRSize();
        juce::AudioBuffer<float> copy (2, length);
        for (int c = 0; c < 2; ++c)
            copy.copyFrom (c, 0, impulse.samples, c, 0, length);

        // The impulse is passed with its own rate, untrimmed and unnormalised, and the timer runs
        // until the new impulse is in use.
        const double start = now (CLOCK_MONOTONIC);
        convolution->loadImpulseResponse (std::move (copy), impulseRate, juce::dsp::Convolution::Stereo::yes,
                                          juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        // Silent blocks keep the convolution running; the loop ends once the reported IR size
        // differs from the size before the load, checking every half millisecond.
        for (;;)
        {
            silence.clear();
            juce::dsp::AudioBlock<float> block (silence);
            convolution->process (juce::dsp::ProcessContextReplacing<float> (block));
            if (convolution->getCurrentIRSize() != before)
                break;
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
        const double seconds = now (CLOCK_MONOTONIC) - start;
        // Let the cross-fade from the old engine finish before measuring.
        for (int k = 0; k < rate / blockSize / 4 + 1; ++k)
        {
            silence.clear();
            juce::dsp::AudioBlock<float> block (silence);
            convolution->process (juce::dsp::ProcessContextReplacing<float> (block));
        }
        // Its loader thread finishes in the background; on a shared core
        // under a SCHED_FIFO caller it would otherwise run inside the
        // measured blocks.
        waitUntilOtherThreadsSleep();
        return seconds;
    }

    void process (float* const* channels, int blockSize) override
    {
        juce::dsp::AudioBlock<float> block (channels, 2, static_cast<std::size_t> (blockSize));
        convolution->process (juce::dsp::ProcessContextReplacing<float> (block));
    }

private:
    std::unique_ptr<juce::dsp::Convolution> convolution;
    juce::AudioBuffer<float> silence;
    int preparedRate = 0;
    int preparedBlock = 0;
    int loads = 0;
};
#endif

// No convolution at all: what the harness itself costs (pacing, wake-ups,
// copies), to be read against the others' figures.
class NullEngine final : public Engine
{
public:
    const char* name() const override { return "none"; }
    double build (const Buffer&, int, int) override { return 0.0; }
    void process (float* const*, int) override {}
};

#if KVO_BENCH_HAVE_FFTW_REFERENCE
// Resamples and scales the impulse as the zita engine does, but times only the ReferenceConvolver
// build.
class ReferenceEngine final : public Engine
{
public:
    const char* name() const override { return "fftw"; }

    double build (const Buffer& impulse, int rate, int blockSize) override
    {
        const Buffer* data = &impulse;
        Buffer converted = rate != impulseRate ? Buffer::resampledCopy (impulse, rate) : Buffer (1, 1, impulseRate);
        if (rate != impulseRate)
        {
            converted.scale (static_cast<float> (static_cast<double> (impulseRate) / rate));
            data = &converted;
        }
        const float* channels[2] = { data->samples.getReadPointer (0), data->samples.getReadPointer (1) };
        const double start = now (CLOCK_MONOTONIC);
        convolver.build (channels, data->samples.getNumSamples(), blockSize);
        return now (CLOCK_MONOTONIC) - start;
    }

    void process (float* const* channels, int /*blockSize*/) override { convolver.process (channels); }

private:
    ReferenceConvolver convolver;
};
#endif
} // namespace

// realtime and paced affect only zita, whose sync flag is set when the run is not paced; an
// unknown letter or an engine not built in gives nullptr.
std::unique_ptr<Engine> makeEngine (char e, bool realtime, bool paced)
{
    if (e == 'o')
        return std::make_unique<OurEngine>();
    if (e == 'n')
        return std::make_unique<NullEngine>();
#if KVO_BENCH_HAVE_FFTW_REFERENCE
    if (e == 'f')
        return std::make_unique<ReferenceEngine>();
#endif
#if KVO_BENCH_HAVE_ZITA
    if (e == 'z')
        return std::make_unique<ZitaEngine> (realtime, ! paced);
#endif
#if KVO_BENCH_HAVE_JUCE_DSP
    if (e == 'j')
        return std::make_unique<JuceEngine>();
#endif
    (void) realtime;
    (void) paced;
    return nullptr;
}
} // namespace qor::bench
