// Convolver::process side by side with zita-convolver 4 and JUCE's
// juce::dsp::Convolution, all on one pinned core.
//
// Impulse: two different channels of 340317 samples of fixed-seed
// exponentially decaying noise at 44100 Hz; the engines run at 44100 Hz and
// at 48000 Hz (ours converts with its own rate converter, JUCE with its own
// resampler; zita has none and gets our 48 kHz conversion). Input: stereo
// noise, different per channel. Blocks of 32 to 1024 samples.
//
// Blocks are paced in real time (each block starts at its own deadline, as a
// host's audio callback would), so that zita's background threads get the
// idle time a real host leaves them. The calling thread runs SCHED_FIFO above
// zita's threads when the process may (root); zita's threads inherit the pin
// to the same core. Reported per engine and block size:
// - cpu: CPU time per second of audio, in % of one core: the calling
//   thread's time inside process() plus all CPU time of every other thread of
//   the process during the run (CLOCK_PROCESS_CPUTIME_ID minus the calling
//   thread's CLOCK_THREAD_CPUTIME_ID): zita's background levels count whole;
// - p99.9 / worst: the 99.9th-percentile and the slowest process() call, as a
//   share of the block's deadline (block size / sample rate), wall clock;
// - build: time to build the engine from a new impulse. Ours: Convolver::
//   loadImpulse on a convolver prepared for the rate (conversion included).
//   zita: configure + impdata_create + start_process. JUCE: from
//   loadImpulseResponse until process() runs the new engine (its loader thread
//   polls every 10 ms, so this includes up to 10 ms of waiting).
//
// zita is configured for zero latency where it can be: quantum = minpart =
// block size, maxpart 8192 (its largest). Its smallest partition is 64, so at
// 32-sample blocks it runs with minpart 64 and adds 32 samples of latency.
// JUCE: non-uniform partitioning with head = block size, zero latency, FFTW.
//
// Usage: bench_peers [--seconds S] [--speed F] [--core N] [--engines ozj]
//                    [--rates 44100,48000] [--blocks 32,64,...]
//                    [--unpaced 1]
//   --speed F paces F times faster than real time (default 1).
//   --unpaced 1 runs the blocks back to back (warm caches) and has zita wait
//   for its background levels in every cycle (its sync mode), so that all of
//   their work is done and counted; only the cpu column is meaningful then.

#include "Buffer.h"
#include "Convolver.h"

#if KVO_BENCH_HAVE_ZITA
#include <zita-convolver.h>
#endif
#if KVO_BENCH_HAVE_JUCE_DSP
#include <juce_dsp/juce_dsp.h>
#endif

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr int impulseLength = 340317;
constexpr int impulseRate = 44100;
constexpr int mainPriority = 70;
constexpr int zitaPriority = 60;

struct Options
{
    double seconds = 2.0;
    double speed = 1.0;
    bool unpaced = false;
    int core = -1;
    std::string engines = "ozj";
    std::vector<int> rates = { 44100, 48000 };
    std::vector<int> blocks = { 32, 64, 128, 256, 512, 1024 };
};

double now(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void sleepUntil(double when)
{
    timespec t {};
    t.tv_sec = static_cast<time_t>(when);
    t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0)
    {
    }
}

std::vector<int> parseList(const char* text)
{
    std::vector<int> values;
    for (const char* p = text; *p != 0;)
    {
        char* end = nullptr;
        values.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != 0)
            break;
    }
    return values;
}

Buffer makeImpulse(int length)
{
    Buffer impulse(2, length, impulseRate);
    std::mt19937 generator(20240601u);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < length; ++k)
            impulse.samples.setSample(c, k, 0.3f * distribution(generator) * std::exp(-k / 70000.0f));
    return impulse;
}

// One engine behind a common face: build for a rate and block size, process
// one stereo block in place.
class Engine
{
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    // Builds (or rebuilds) from `impulse` (44100 Hz) for rate and block size;
    // returns the seconds the build took.
    virtual double build(const Buffer& impulse, int rate, int blockSize) = 0;
    virtual void process(float* const* channels, int blockSize) = 0;
    // Cycles in which a background part missed its deadline (zita only).
    virtual long lateCycles() const { return 0; }
};

class OurEngine final : public Engine
{
public:
    const char* name() const override { return "ours"; }

    double build(const Buffer& impulse, int rate, int /*blockSize*/) override
    {
        if (convolver == nullptr || convolver->getCurrentSampleRate() != rate)
        {
            source = std::make_unique<Buffer>(makeImpulse(1));
            convolver = std::make_unique<Convolver>(*source);
            convolver->prepare(rate);
        }
        *source = impulse;
        const double start = now(CLOCK_MONOTONIC);
        convolver->loadImpulse(*source);
        return now(CLOCK_MONOTONIC) - start;
    }

    void process(float* const* channels, int blockSize) override
    {
        convolver->process(const_cast<float**>(channels), 2, blockSize);
    }

private:
    std::unique_ptr<Buffer> source;
    std::unique_ptr<Convolver> convolver;
};

#if KVO_BENCH_HAVE_ZITA
class ZitaEngine final : public Engine
{
public:
    ZitaEngine(bool realtime, bool waitForLevels)
        : policy(realtime ? SCHED_FIFO : SCHED_OTHER), sync(waitForLevels)
    {
    }
    ~ZitaEngine() override { stop(); }
    const char* name() const override { return "zita"; }

    double build(const Buffer& impulse, int rate, int blockSize) override
    {
        stop();
        // zita has no rate converter: it gets the impulse converted as ours is.
        const Buffer* data = &impulse;
        Buffer converted = rate != impulseRate ? Buffer::resampledCopy(impulse, rate) : Buffer(1, 1, impulseRate);
        if (rate != impulseRate)
        {
            converted.scale(static_cast<float>(static_cast<double>(impulseRate) / rate));
            data = &converted;
        }
        const int length = data->samples.getNumSamples();

        const double start = now(CLOCK_MONOTONIC);
        convolver = std::make_unique<Convproc>();
        const auto minpart = static_cast<uint32_t>(std::max(blockSize, static_cast<int>(Convproc::MINPART)));
        if (convolver->configure(2, 2, static_cast<uint32_t>(length), static_cast<uint32_t>(blockSize), minpart,
                                 Convproc::MAXPART, 0.0f)
            != 0)
        {
            std::fprintf(stderr, "zita: configure failed\n");
            std::exit(1);
        }
        for (int c = 0; c < 2; ++c)
            convolver->impdata_create(static_cast<uint32_t>(c), static_cast<uint32_t>(c), 1,
                                      const_cast<float*>(data->samples.getReadPointer(c)), 0, length);
        if (convolver->start_process(policy == SCHED_FIFO ? zitaPriority : 0, policy) != 0)
        {
            std::fprintf(stderr, "zita: start_process failed%s\n",
                         policy == SCHED_FIFO ? "; falling back to SCHED_OTHER threads" : "");
            if (policy != SCHED_FIFO || convolver->start_process(0, SCHED_OTHER) != 0)
                std::exit(1);
            policy = SCHED_OTHER;
        }
        const double seconds = now(CLOCK_MONOTONIC) - start;
        // Its threads must reach their first wait before they can be stopped
        // again: stopping them at once breaks zita's semaphores.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return seconds;
    }

    void process(float* const* channels, int blockSize) override
    {
        const auto bytes = static_cast<std::size_t>(blockSize) * sizeof(float);
        for (int c = 0; c < 2; ++c)
            std::memcpy(convolver->inpdata(static_cast<uint32_t>(c)), channels[c], bytes);
        if ((convolver->process(sync) & Convproc::FL_LATE) != 0)
            ++late;
        for (int c = 0; c < 2; ++c)
            std::memcpy(channels[c], convolver->outdata(static_cast<uint32_t>(c)), bytes);
    }

private:
    void stop()
    {
        if (convolver == nullptr)
            return;
        convolver->stop_process();
        while (!convolver->check_stop())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
class JuceEngine final : public Engine
{
public:
    const char* name() const override { return "juce"; }

    double build(const Buffer& impulse, int rate, int blockSize) override
    {
        if (convolution == nullptr || rate != preparedRate || blockSize != preparedBlock)
        {
            convolution = std::make_unique<juce::dsp::Convolution>(juce::dsp::Convolution::NonUniform { blockSize });
            convolution->prepare({ static_cast<double>(rate), static_cast<juce::uint32>(blockSize), 2 });
            preparedRate = rate;
            preparedBlock = blockSize;
            silence.setSize(2, blockSize);
        }
        // Alternate two lengths so that the new engine shows in its IR size.
        const int length = (++loads % 2 == 1) ? impulse.samples.getNumSamples() : impulse.samples.getNumSamples() - 317;
        const int before = convolution->getCurrentIRSize();
        juce::AudioBuffer<float> copy(2, length);
        for (int c = 0; c < 2; ++c)
            copy.copyFrom(c, 0, impulse.samples, c, 0, length);

        const double start = now(CLOCK_MONOTONIC);
        convolution->loadImpulseResponse(std::move(copy), impulseRate, juce::dsp::Convolution::Stereo::yes,
                                         juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);
        for (;;)
        {
            silence.clear();
            juce::dsp::AudioBlock<float> block(silence);
            convolution->process(juce::dsp::ProcessContextReplacing<float>(block));
            if (convolution->getCurrentIRSize() != before)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double seconds = now(CLOCK_MONOTONIC) - start;
        // Let the cross-fade from the old engine finish before measuring.
        for (int k = 0; k < rate / blockSize / 4 + 1; ++k)
        {
            silence.clear();
            juce::dsp::AudioBlock<float> block(silence);
            convolution->process(juce::dsp::ProcessContextReplacing<float>(block));
        }
        return seconds;
    }

    void process(float* const* channels, int blockSize) override
    {
        juce::dsp::AudioBlock<float> block(channels, 2, static_cast<std::size_t>(blockSize));
        convolution->process(juce::dsp::ProcessContextReplacing<float>(block));
    }

private:
    std::unique_ptr<juce::dsp::Convolution> convolution;
    juce::AudioBuffer<float> silence;
    int preparedRate = 0;
    int preparedBlock = 0;
    int loads = 0;
};
#endif

struct Result
{
    double cpuShare = 0.0;  // CPU seconds per audio second
    double p999Share = 0.0; // of the deadline
    double worstShare = 0.0;
    double buildSeconds = 0.0;
    long lateCycles = 0;
    std::vector<float> head; // first output samples of channel 0, for the agreement check
};

Result measure(Engine& engine, const Buffer& impulse, int rate, int blockSize, const Options& options,
               const std::vector<float> (&input)[2])
{
    Result result;
    // The median of three builds.
    double builds[3];
    for (double& seconds : builds)
        seconds = engine.build(impulse, rate, blockSize);
    std::sort(builds, builds + 3);
    result.buildSeconds = builds[1];
    // A fresh build so that the run starts from the beginning.
    engine.build(impulse, rate, blockSize);

    const int inputLength = static_cast<int>(input[0].size());
    std::vector<float> block[2] = { std::vector<float>(static_cast<std::size_t>(blockSize)),
                                    std::vector<float>(static_cast<std::size_t>(blockSize)) };
    float* pointers[2] = { block[0].data(), block[1].data() };
    const double period = blockSize / (static_cast<double>(rate) * options.speed);
    const double deadline = blockSize / static_cast<double>(rate);

    const int warmupBlocks = static_cast<int>(0.5 * rate / blockSize);
    const int measuredBlocks = std::max(1, static_cast<int>(options.seconds * rate / blockSize));
    const std::size_t headLength = 65536;
    std::vector<double> blockSeconds;
    blockSeconds.reserve(static_cast<std::size_t>(measuredBlocks));

    int position = 0;
    double next = now(CLOCK_MONOTONIC) + 0.01;
    double processStart = 0.0;
    double threadStart = 0.0;
    // Time of this thread inside process(), by the wall clock: it runs above
    // every other thread of the process, and reading its CPU clock per block
    // would cost a system call each time.
    double inCalls = 0.0;
    long lateBefore = 0;
    for (int k = 0; k < warmupBlocks + measuredBlocks; ++k)
    {
        if (k == warmupBlocks)
        {
            processStart = now(CLOCK_PROCESS_CPUTIME_ID);
            threadStart = now(CLOCK_THREAD_CPUTIME_ID);
            lateBefore = engine.lateCycles();
        }
        if (position + blockSize > inputLength)
            position = 0;
        for (int c = 0; c < 2; ++c)
            std::memcpy(pointers[c], input[c].data() + position, static_cast<std::size_t>(blockSize) * sizeof(float));
        position += blockSize;

        if (!options.unpaced)
            sleepUntil(next);
        next += period;
        const double start = now(CLOCK_MONOTONIC);
        engine.process(pointers, blockSize);
        const double end = now(CLOCK_MONOTONIC);
        if (k >= warmupBlocks)
        {
            blockSeconds.push_back(end - start);
            inCalls += end - start;
        }
        if (result.head.size() < headLength)
            result.head.insert(result.head.end(), pointers[0], pointers[0] + blockSize);
    }
    // Every other thread's CPU time counts whole (zita's background levels,
    // JUCE's idle loader); this thread's counts only inside process(), not
    // the pacing and copying around it.
    const double otherThreads =
        (now(CLOCK_PROCESS_CPUTIME_ID) - processStart) - (now(CLOCK_THREAD_CPUTIME_ID) - threadStart);
    const double cpuSeconds = inCalls + std::max(otherThreads, 0.0);
    result.lateCycles = engine.lateCycles() - lateBefore;

    std::sort(blockSeconds.begin(), blockSeconds.end());
    const std::size_t n = blockSeconds.size();
    result.cpuShare = cpuSeconds / (static_cast<double>(measuredBlocks) * deadline);
    result.worstShare = blockSeconds.back() / deadline;
    result.p999Share = blockSeconds[std::min(n - 1, static_cast<std::size_t>(std::ceil(0.999 * n)) - 1)] / deadline;
    return result;
}

// Relative RMS difference between our output a and a peer's output b that
// lags it by `shift` samples, over their common length.
double relativeDifference(const std::vector<float>& a, const std::vector<float>& b, int shift)
{
    const auto lag = static_cast<std::size_t>(shift);
    if (b.size() <= lag)
        return 1.0;
    const std::size_t n = std::min(a.size(), b.size() - lag);
    double difference = 0.0;
    double energy = 0.0;
    for (std::size_t k = 0; k < n; ++k)
    {
        const double d = static_cast<double>(a[k]) - b[k + lag];
        difference += d * d;
        energy += static_cast<double>(a[k]) * a[k];
    }
    return energy > 0.0 ? std::sqrt(difference / energy) : 0.0;
}

bool setUpThread(int core, bool& realtime)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (core < 0)
        for (int c = CPU_SETSIZE - 1; c >= 0; --c)
            if (CPU_ISSET(c, &allowed))
            {
                core = c;
                break;
            }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
    {
        std::perror("sched_setaffinity");
        return false;
    }
    sched_param parameter {};
    parameter.sched_priority = mainPriority;
    realtime = sched_setscheduler(0, SCHED_FIFO, &parameter) == 0;
    std::printf("pinned to core %d; %s\n", core,
                realtime ? "SCHED_FIFO (main thread above zita's threads)"
                         : "no SCHED_FIFO permission: plain scheduling for every thread (figures are noisier)");
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        if (key == "--seconds")
            options.seconds = std::atof(argv[i + 1]);
        else if (key == "--speed")
            options.speed = std::max(0.01, std::atof(argv[i + 1]));
        else if (key == "--unpaced")
            options.unpaced = std::atoi(argv[i + 1]) != 0;
        else if (key == "--core")
            options.core = std::atoi(argv[i + 1]);
        else if (key == "--engines")
            options.engines = argv[i + 1];
        else if (key == "--rates")
            options.rates = parseList(argv[i + 1]);
        else if (key == "--blocks")
            options.blocks = parseList(argv[i + 1]);
        else
        {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }

    bool realtime = false;
    if (!setUpThread(options.core, realtime))
        return 1;
    double load[3] = { 0, 0, 0 };
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2], sysconf(_SC_NPROCESSORS_ONLN));

    const Buffer impulse = makeImpulse(impulseLength);
    std::vector<float> input[2];
    std::mt19937 generator(7u);
    std::uniform_real_distribution<float> distribution(-0.5f, 0.5f);
    for (auto& channel : input)
    {
        channel.resize(10 * 48000);
        for (float& sample : channel)
            sample = distribution(generator);
    }

    std::vector<std::unique_ptr<Engine>> engines;
    for (char e : options.engines)
    {
        if (e == 'o')
            engines.push_back(std::make_unique<OurEngine>());
#if KVO_BENCH_HAVE_ZITA
        if (e == 'z')
            engines.push_back(std::make_unique<ZitaEngine>(realtime, options.unpaced));
#endif
#if KVO_BENCH_HAVE_JUCE_DSP
        if (e == 'j')
            engines.push_back(std::make_unique<JuceEngine>());
#endif
    }
    if (engines.empty())
    {
        std::fprintf(stderr, "no engine selected (or built)\n");
        return 2;
    }

    if (options.unpaced)
        std::printf("stereo impulse of %d samples at %d Hz, stereo input, %.1f s of audio per run, unpaced (blocks "
                    "back to back, zita in sync mode)\n",
                    impulseLength, impulseRate, options.seconds);
    else
        std::printf("stereo impulse of %d samples at %d Hz, stereo input, %.1f s of audio per run, paced at %.2fx real "
                    "time\n",
                    impulseLength, impulseRate, options.seconds, options.speed);
    std::printf("cpu: %% of one core per second of audio; p99.9, worst: %% of the block's deadline; build: ms\n\n");
    std::printf("%6s %5s  %-5s %8s %8s %8s %9s   %s\n", "rate", "block", "engine", "cpu%", "p99.9%", "worst%",
                "build ms", "ratios ours/peer (cpu, worst) | rel. rms diff to ours");
    for (int rate : options.rates)
        for (int blockSize : options.blocks)
        {
            std::vector<Result> results;
            for (auto& engine : engines)
            {
                results.push_back(measure(*engine, impulse, rate, blockSize, options, input));
                const Result& r = results.back();
                std::printf("%6d %5d  %-5s %8.3f %8.2f %8.2f %9.1f", rate, blockSize, engine->name(),
                            100.0 * r.cpuShare, 100.0 * r.p999Share, 100.0 * r.worstShare, 1000.0 * r.buildSeconds);
                if (results.size() > 1 && std::string(engines[0]->name()) == "ours")
                {
                    const Result& ours = results[0];
                    // The peer's latency relative to ours: the shift that matches best.
                    int latency = 0;
                    double difference = relativeDifference(ours.head, r.head, 0);
                    for (int shift = 1; shift <= 256 && difference > 1e-3; ++shift)
                    {
                        const double d = relativeDifference(ours.head, r.head, shift);
                        if (d < difference)
                        {
                            difference = d;
                            latency = shift;
                        }
                    }
                    std::printf("   %.2f, %.2f | %.1e", ours.cpuShare / r.cpuShare, ours.worstShare / r.worstShare,
                                difference);
                    if (latency != 0)
                        std::printf(" at %d samples of latency", latency);
                    if (r.lateCycles != 0)
                        std::printf(", %ld late cycles", r.lateCycles);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
    return 0;
}
