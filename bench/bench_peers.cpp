// Convolver::process side by side with zita-convolver 4, JUCE's
// juce::dsp::Convolution and an FFTW reference engine, all on one pinned core.
//
// Impulse: two different channels of 340317 samples of fixed-seed
// exponentially decaying noise at 44100 Hz; the engines run at the rates
// asked for (ours converts with its own rate converter, JUCE with its own
// resampler; zita and the reference have none and get our conversion).
// Input: stereo noise, different per channel.
//
// The whole process is pinned to one core before any engine starts a thread,
// so every thread of every engine shares it. Each peer runs as its users
// configure it:
// - zita: set_options(OPT_FFTW_MEASURE | OPT_VECTOR_MODE | OPT_LATE_CONTIN),
//   density 1/2 (two inputs, two outputs, two paths), quantum = block size,
//   minpart = max(block size, 64), maxpart 8192; after start_process the bench
//   waits until its worker threads sleep on their semaphores (4.0.x returns
//   before they run, and switching levels over early corrupts its output).
// - JUCE: non-uniform partitioning with head = block size, zero latency, FFTW.
// - fftw: ReferenceConvolver (r2c, FFTW_MEASURE, uniform first level of the
//   block size, levels growing fourfold after it): the floor.
// - none: no convolution; the harness's own cost (--engines n).
//
// Two modes:
// - cpu (default): blocks back to back, zita in its sync mode (process(true)
//   waits for its levels, so all their work falls inside the run); the figure
//   is the CPU time of the whole process per second of audio. Rounds
//   interleave the engines (--repeats, median of the rounds), and the ratios
//   ours/peer are taken within each round, then their median.
// - paced: each block is handed over at its real-time instant, as a host's
//   audio callback would, the calling thread at SCHED_FIFO above zita's
//   threads where permitted (root); zita runs process(false) as live. Reported:
//   the 99.9th-percentile and the worst callback against the deadline (block
//   size / rate), the callbacks that missed it, and zita's late cycles.
//   --min-block 1 searches, per rate, the smallest block size at which ours
//   misses no deadline.
//
// Usage: bench_peers [--mode cpu|paced] [--seconds S] [--repeats R]
//                    [--core N] [--engines ozjfn] [--rates 44100,48000]
//                    [--blocks 32,64,...] [--min-block 1]
// Defaults: cpu 10 s x 3 rounds; paced 20 s x 1 round.

#include "PeerEngines.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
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

using namespace qor::bench;
using namespace sonvo;

namespace
{
constexpr int impulseLength = 340317;
constexpr int mainPriority = 70;

struct Options
{
    bool paced = false;
    double seconds = 0.0; // 0: the mode's default
    int repeats = 0;      // 0: the mode's default
    bool minBlock = false;
    int core = -1;
    std::string engines = "ozjf";
    std::vector<int> rates = { 44100, 48000 };
    std::vector<int> blocks = { 32, 64, 128, 256, 512, 1024 };
};

void sleepUntil (double when)
{
    timespec t {};
    t.tv_sec = static_cast<time_t> (when);
    t.tv_nsec = static_cast<long> ((when - static_cast<double> (t.tv_sec)) * 1e9);
    while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0)
    {
    }
}

std::vector<int> parseList (const char* text)
{
    std::vector<int> values;
    for (const char* p = text; *p != 0;)
    {
        char* end = nullptr;
        values.push_back (static_cast<int> (std::strtol (p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != 0)
            break;
    }
    return values;
}

struct Result
{
    double cpuShare = 0.0;  // CPU seconds of the whole process per audio second
    double p999Share = 0.0; // of the deadline
    double worstShare = 0.0;
    long missed = 0; // callbacks longer than the deadline
    double buildSeconds = 0.0;
    long lateCycles = 0;
    std::vector<float> head; // first output samples of channel 0, for the agreement check
};

Result measure (Engine& engine, const Buffer& impulse, int rate, int blockSize, const Options& options,
                const std::vector<float> (&input)[2])
{
    Result result;
    // A fresh build, so that the run starts from the beginning.
    result.buildSeconds = engine.build (impulse, rate, blockSize);

    const int inputLength = static_cast<int> (input[0].size());
    std::vector<float> block[2] = { std::vector<float> (static_cast<std::size_t> (blockSize)),
                                    std::vector<float> (static_cast<std::size_t> (blockSize)) };
    float* pointers[2] = { block[0].data(), block[1].data() };
    const double deadline = blockSize / static_cast<double> (rate);

    // Warm-up: half a second, and at least two blocks of every stage of ours.
    const int warmupBlocks = std::max (static_cast<int> (0.5 * rate / blockSize), 2 * 32768 / blockSize);
    const int measuredBlocks = std::max (1, static_cast<int> (options.seconds * rate / blockSize));
    const std::size_t headLength = 65536;
    std::vector<double> blockSeconds;
    blockSeconds.reserve (static_cast<std::size_t> (measuredBlocks));

    int position = 0;
    double next = now (CLOCK_MONOTONIC) + 0.01;
    double processStart = 0.0;
    long lateBefore = 0;
    for (int k = 0; k < warmupBlocks + measuredBlocks; ++k)
    {
        if (k == warmupBlocks)
        {
            processStart = now (CLOCK_PROCESS_CPUTIME_ID);
            lateBefore = engine.lateCycles();
            next = now (CLOCK_MONOTONIC) + 0.001;
        }
        if (position + blockSize > inputLength)
            position = 0;
        for (int c = 0; c < 2; ++c)
            std::memcpy (pointers[c], input[c].data() + position, static_cast<std::size_t> (blockSize) * sizeof (float));
        position += blockSize;

        if (options.paced)
        {
            sleepUntil (next);
            next += deadline;
        }
        const double start = now (CLOCK_MONOTONIC);
        engine.process (pointers, blockSize);
        const double end = now (CLOCK_MONOTONIC);
        if (k >= warmupBlocks)
            blockSeconds.push_back (end - start);
        if (result.head.size() < headLength)
            result.head.insert (result.head.end(), pointers[0], pointers[0] + blockSize);
    }
    // Every thread of the process counts, whole; the few copies and clock
    // reads around the calls are the same for every engine.
    const double cpuSeconds = now (CLOCK_PROCESS_CPUTIME_ID) - processStart;
    result.lateCycles = engine.lateCycles() - lateBefore;

    for (double seconds : blockSeconds)
        if (seconds > deadline)
            ++result.missed;
    std::sort (blockSeconds.begin(), blockSeconds.end());
    const std::size_t n = blockSeconds.size();
    result.cpuShare = cpuSeconds / (static_cast<double> (measuredBlocks) * deadline);
    result.worstShare = blockSeconds.back() / deadline;
    result.p999Share = blockSeconds[std::min (n - 1, static_cast<std::size_t> (std::ceil (0.999 * n)) - 1)] / deadline;
    return result;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

// Relative RMS difference between our output a and a peer's output b that
// lags it by `shift` samples, over their common length.
double relativeDifference (const std::vector<float>& a, const std::vector<float>& b, int shift)
{
    const auto lag = static_cast<std::size_t> (shift);
    if (b.size() <= lag)
        return 1.0;
    const std::size_t n = std::min (a.size(), b.size() - lag);
    double difference = 0.0;
    double energy = 0.0;
    for (std::size_t k = 0; k < n; ++k)
    {
        const double d = static_cast<double> (a[k]) - b[k + lag];
        difference += d * d;
        energy += static_cast<double> (a[k]) * a[k];
    }
    return energy > 0.0 ? std::sqrt (difference / energy) : 0.0;
}

bool setUpThread (int core, bool& realtime)
{
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    sched_getaffinity (0, sizeof allowed, &allowed);
    if (core < 0)
        for (int c = CPU_SETSIZE - 1; c >= 0; --c)
            if (CPU_ISSET (c, &allowed))
            {
                core = c;
                break;
            }
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET (core, &one);
    if (sched_setaffinity (0, sizeof one, &one) != 0)
    {
        std::perror ("sched_setaffinity");
        return false;
    }
    sched_param parameter {};
    parameter.sched_priority = mainPriority;
    realtime = sched_setscheduler (0, SCHED_FIFO, &parameter) == 0;
    std::printf ("pinned to core %d; %s\n", core,
                 realtime ? "SCHED_FIFO (main thread above zita's threads)"
                          : "no SCHED_FIFO permission: plain scheduling for every thread (figures are noisier)");
    return true;
}

// Our output against a peer's, and the peer's latency relative to ours.
std::string agreement (const Result& ours, const Result& peer)
{
    int latency = 0;
    double difference = relativeDifference (ours.head, peer.head, 0);
    for (int shift = 1; shift <= 256 && difference > 1e-3; ++shift)
    {
        const double d = relativeDifference (ours.head, peer.head, shift);
        if (d < difference)
        {
            difference = d;
            latency = shift;
        }
    }
    char text[96];
    std::snprintf (text, sizeof text, "%.1e", difference);
    std::string out = text;
    if (latency != 0)
        out += " at " + std::to_string (latency) + " samples of latency";
    return out;
}

// Per rate, the smallest block size (powers of two from 16) at which ours
// misses no deadline in a paced run.
void findSmallestBlocks (const Options& options, const Buffer& impulse, const std::vector<float> (&input)[2])
{
    std::printf ("\nsmallest block without a missed deadline, ours, paced %.0f s per try\n", options.seconds);
    for (int rate : options.rates)
    {
        const std::unique_ptr<Engine> engine = makeEngine ('o', false, true);
        int found = 0;
        for (int blockSize = 16; blockSize <= 4096 && found == 0; blockSize *= 2)
        {
            const Result r = measure (*engine, impulse, rate, blockSize, options, input);
            std::printf ("%6d %5d  missed %ld, p99.9 %.1f %%, worst %.1f %%\n", rate, blockSize, r.missed,
                         100.0 * r.p999Share, 100.0 * r.worstShare);
            std::fflush (stdout);
            if (r.missed == 0)
                found = blockSize;
        }
        std::printf ("%6d Hz: %d samples\n", rate, found);
    }
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        if (key == "--mode")
            options.paced = std::string (argv[i + 1]) == "paced";
        else if (key == "--seconds")
            options.seconds = std::atof (argv[i + 1]);
        else if (key == "--repeats")
            options.repeats = std::atoi (argv[i + 1]);
        else if (key == "--min-block")
            options.minBlock = std::atoi (argv[i + 1]) != 0;
        else if (key == "--core")
            options.core = std::atoi (argv[i + 1]);
        else if (key == "--engines")
            options.engines = argv[i + 1];
        else if (key == "--rates")
            options.rates = parseList (argv[i + 1]);
        else if (key == "--blocks")
            options.blocks = parseList (argv[i + 1]);
        else
        {
            std::fprintf (stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (options.seconds <= 0.0)
        options.seconds = options.paced ? 20.0 : 10.0;
    if (options.repeats <= 0)
        options.repeats = options.paced ? 1 : 3;

    bool realtime = false;
    if (! setUpThread (options.core, realtime))
        return 1;
    double load[3] = { 0, 0, 0 };
    if (getloadavg (load, 3) == 3)
        std::printf ("load average %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
                     sysconf (_SC_NPROCESSORS_ONLN));

    const Buffer impulse = makeImpulse (impulseLength);
    std::vector<float> input[2];
    std::mt19937 generator (7u);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    for (auto& channel : input)
    {
        channel.resize (10 * 48000);
        for (float& sample : channel)
            sample = distribution (generator);
    }

    if (options.minBlock)
    {
        options.paced = true;
        findSmallestBlocks (options, impulse, input);
        return 0;
    }

    std::vector<std::unique_ptr<Engine>> engines;
    for (char e : options.engines)
        if (auto engine = makeEngine (e, realtime, options.paced))
            engines.push_back (std::move (engine));
    if (engines.empty())
    {
        std::fprintf (stderr, "no engine selected (or built)\n");
        return 2;
    }
    const bool oursFirst = std::string (engines[0]->name()) == "ours";

    std::printf ("stereo impulse of %d samples at %d Hz, stereo input, %.1f s of audio per run, %d round%s, %s\n",
                 impulseLength, impulseRate, options.seconds, options.repeats, options.repeats == 1 ? "" : "s",
                 options.paced ? "paced in real time (zita: process(false))"
                               : "blocks back to back (zita: process(true))");
    std::printf ("cpu: %% of one core per second of audio, whole process, median of the rounds; p99.9, worst: %% of "
                 "the block's deadline; missed: callbacks over it; build: ms\n\n");
    std::printf ("%6s %5s  %-5s %8s %8s %8s %7s %9s   %s\n", "rate", "block", "engine", "cpu%", "p99.9%", "worst%",
                 "missed", "build ms", "ours/peer cpu (median of rounds) | rel. rms diff to ours");
    for (int rate : options.rates)
        for (int blockSize : options.blocks)
        {
            // rounds[r][e]: the engines interleaved within every round.
            std::vector<std::vector<Result>> rounds;
            for (int r = 0; r < options.repeats; ++r)
            {
                rounds.emplace_back();
                for (auto& engine : engines)
                    rounds.back().push_back (measure (*engine, impulse, rate, blockSize, options, input));
            }
            for (std::size_t e = 0; e < engines.size(); ++e)
            {
                std::vector<double> cpu, p999, worst, build, ratio;
                long missed = 0, late = 0;
                for (const auto& round : rounds)
                {
                    cpu.push_back (round[e].cpuShare);
                    p999.push_back (round[e].p999Share);
                    worst.push_back (round[e].worstShare);
                    build.push_back (round[e].buildSeconds);
                    ratio.push_back (round[0].cpuShare / round[e].cpuShare);
                    missed = std::max (missed, round[e].missed);
                    late = std::max (late, round[e].lateCycles);
                }
                std::printf ("%6d %5d  %-5s %8.3f %8.2f %8.2f %7ld %9.1f", rate, blockSize, engines[e]->name(),
                             100.0 * median (cpu), 100.0 * median (p999), 100.0 * median (worst), missed,
                             1000.0 * median (build));
                if (e > 0 && oursFirst && std::string (engines[e]->name()) != "none")
                {
                    std::printf ("   %.2f | %s", median (ratio), agreement (rounds[0][0], rounds[0][e]).c_str());
                    if (late != 0)
                        std::printf (", %ld late cycles", late);
                }
                std::printf ("\n");
            }
            std::fflush (stdout);
        }
    return 0;
}
