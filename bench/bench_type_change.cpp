// The audio callback across reverb-type changes, through the built plug-in's
// VST 2.4 entry at real-time pace.
//
//   bench_type_change [--library=PATH] [--config=RATE/BLOCK]... [--hold-ms=MS]
//                     [--cpu=N]
//
// Loads the library as a host does (VSTPluginMain with our audioMaster, which
// answers "real time" to the process-level query), opens, sets rate and block
// size and resumes. An audio thread (SCHED_FIFO when permitted, pinned to
// --cpu when given) then hands over blocks of stereo noise at their real-time
// instants, while the host thread steps the reverb type through 2, 3, 4, 5, 6
// and back to 1, holding each for --hold-ms (default 2000). The plug-in's own
// message thread runs its impulse loader, as in a host.
//
// Per type change: the first callback that runs the engine again (the ones
// before it leave the input quieted while the loader works) and the worst
// callback of the second that follows it, against the block's deadline, with
// the audio thread's minor page faults (getrusage RUSAGE_THREAD) and the
// count of callbacks over the deadline. "steady" is the worst callback
// outside those seconds and outside quieted blocks. Default configurations:
// 48000/128 and 96000/256.

#include "pluginterfaces/vst2.x/aeffectx.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef KVO_PLUGIN_LIBRARY
 #define KVO_PLUGIN_LIBRARY ""
#endif

namespace
{
using Clock = std::chrono::steady_clock;

std::atomic<double> hostSampleRate { 48000.0 };
std::atomic<int> hostBlockSize { 128 };

VstIntPtr VSTCALLBACK audioMaster (AEffect*, VstInt32 opcode, VstInt32, VstIntPtr, void*, float)
{
    switch (opcode)
    {
        case audioMasterVersion: return 2400;
        case audioMasterGetSampleRate: return (VstIntPtr) hostSampleRate.load();
        case audioMasterGetBlockSize: return hostBlockSize.load();
        case audioMasterGetCurrentProcessLevel: return 2; // real time
        default: return 0;
    }
}

struct Callback
{
    double seconds;   // time spent in processReplacing
    long minorFaults; // of the audio thread, during the call
    bool quieted;     // the output was the input times 0.25: a load was pending
    int type;         // the type the host had set when the block was handed over
};

struct Config
{
    int rate;
    int block;
};

long minorFaults()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Sets the calling thread to SCHED_FIFO and, when cpu >= 0, pins it.
bool makeRealTime (int cpu)
{
    if (cpu >= 0)
    {
        cpu_set_t set;
        CPU_ZERO (&set);
        CPU_SET (cpu, &set);
        pthread_setaffinity_np (pthread_self(), sizeof set, &set);
    }
    sched_param param {};
    param.sched_priority = 70;
    return pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
}

float normalisedType (int type)
{
    return static_cast<float> (type - 1) / 5.0f;
}

void runConfig (AEffect* effect, const Config& config, int holdMs, int cpu)
{
    hostSampleRate = config.rate;
    hostBlockSize = config.block;
    const auto dispatch = [effect] (VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt)
    {
        return effect->dispatcher (effect, opcode, index, value, ptr, opt);
    };
    effect->setParameter (effect, 1, normalisedType (1));
    dispatch (effSetSampleRate, 0, 0, nullptr, static_cast<float> (config.rate));
    dispatch (effSetBlockSize, 0, config.block, nullptr, 0.0f);
    dispatch (effMainsChanged, 0, 1, nullptr, 0.0f);
    dispatch (effStartProcess, 0, 0, nullptr, 0.0f);

    const int block = config.block;
    const int inputLength = 1 << 16;
    std::vector<std::vector<float>> noise (2, std::vector<float> (inputLength));
    std::mt19937 rng (1);
    std::uniform_real_distribution<float> value (-0.1f, 0.1f);
    for (auto& channel : noise)
        for (float& sample : channel)
            sample = value (rng);

    const int types[] = { 2, 3, 4, 5, 6, 1 };
    const double warmUpSeconds = 2.0;
    const double totalSeconds = warmUpSeconds + 6 * holdMs / 1000.0;
    const auto callbacks = static_cast<std::size_t> (totalSeconds * config.rate / block) + 1;
    std::vector<Callback> log;
    log.reserve (callbacks);
    std::atomic<int> currentType { 1 };
    std::atomic<bool> realTime { false };

    std::thread audio ([&]
                       {
        realTime = makeRealTime (cpu);
        std::vector<float> in[2] = { std::vector<float> (static_cast<std::size_t> (block)),
                                     std::vector<float> (static_cast<std::size_t> (block)) };
        std::vector<float> out[2] = { std::vector<float> (static_cast<std::size_t> (block)),
                                      std::vector<float> (static_cast<std::size_t> (block)) };
        float* inPointers[2] = { in[0].data(), in[1].data() };
        float* outPointers[2] = { out[0].data(), out[1].data() };
        const auto period = std::chrono::duration<double> (static_cast<double> (block) / config.rate);
        const auto start = Clock::now();
        for (std::size_t k = 0; k < callbacks; ++k)
        {
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (period * static_cast<double> (k)));
            const std::size_t offset = (k * static_cast<std::size_t> (block)) % static_cast<std::size_t> (inputLength - block);
            for (int c = 0; c < 2; ++c)
                std::copy_n (noise[static_cast<std::size_t> (c)].begin() + static_cast<long> (offset), block, in[c].begin());
            const int type = currentType.load();
            const long faultsBefore = minorFaults();
            const auto t0 = Clock::now();
            effect->processReplacing (effect, inPointers, outPointers, block);
            const auto t1 = Clock::now();
            const long faults = minorFaults() - faultsBefore;
            bool quieted = true;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    quieted = quieted && out[c][static_cast<std::size_t> (i)] == in[c][static_cast<std::size_t> (i)] * 0.25f;
            log.push_back ({ std::chrono::duration<double> (t1 - t0).count(), faults, quieted, type });
        } });

    std::this_thread::sleep_for (std::chrono::duration<double> (warmUpSeconds));
    for (int type : types)
    {
        effect->setParameter (effect, 1, normalisedType (type));
        currentType = type;
        std::this_thread::sleep_for (std::chrono::milliseconds (holdMs));
    }
    audio.join();
    dispatch (effStopProcess, 0, 0, nullptr, 0.0f);
    dispatch (effMainsChanged, 0, 0, nullptr, 0.0f);

    const double deadline = static_cast<double> (block) / config.rate;
    const std::size_t windowCallbacks = static_cast<std::size_t> (config.rate / block); // one second
    std::printf ("\n%d Hz, block %d: deadline %.3f ms, audio thread %s\n", config.rate, block, deadline * 1e3,
                 realTime ? "SCHED_FIFO" : "normal priority (SCHED_FIFO not permitted)");
    std::printf ("  change   first engine callback         worst in the next second       faults   over\n");
    std::printf ("           ms      share  faults         ms      share  faults          in 1 s   deadline\n");
    std::vector<bool> inWindow (log.size(), false);
    double worstAll = 0.0;
    long worstFaults = 0;
    int missedAll = 0;
    const std::size_t afterStart = static_cast<std::size_t> (warmUpSeconds * config.rate / block);
    for (std::size_t k = afterStart; k < log.size(); ++k)
    {
        // The first block that ran the engine after the host changed the type.
        if (log[k].quieted || ! log[k - 1].quieted)
            continue;
        const std::size_t end = std::min (log.size(), k + windowCallbacks);
        double worst = 0.0;
        long worstCallFaults = 0;
        long faults = 0;
        int missed = 0;
        for (std::size_t j = k; j < end; ++j)
        {
            inWindow[j] = true;
            faults += log[j].minorFaults;
            missed += log[j].seconds > deadline ? 1 : 0;
            if (log[j].seconds > worst)
            {
                worst = log[j].seconds;
                worstCallFaults = log[j].minorFaults;
            }
        }
        worstAll = std::max (worstAll, worst);
        worstFaults = std::max (worstFaults, worstCallFaults);
        missedAll += missed;
        std::printf ("  to %d    %7.3f  %5.2f  %6ld       %7.3f  %5.2f  %6ld          %6ld   %d\n", log[k].type,
                     log[k].seconds * 1e3, log[k].seconds / deadline, log[k].minorFaults, worst * 1e3, worst / deadline,
                     worstCallFaults, faults, missed);
    }
    double steady = 0.0;
    for (std::size_t k = afterStart; k < log.size(); ++k)
        if (! inWindow[k] && ! log[k].quieted)
            steady = std::max (steady, log[k].seconds);
    std::printf ("  worst after a change: %.3f ms (%.2f of the deadline, %ld faults in that call), %d callbacks over "
                 "the deadline; steady worst %.3f ms (%.2f)\n",
                 worstAll * 1e3, worstAll / deadline, worstFaults, missedAll, steady * 1e3, steady / deadline);
    std::fflush (stdout);
}
} // namespace

int main (int argc, char** argv)
{
    std::string library = KVO_PLUGIN_LIBRARY;
    std::vector<Config> configs;
    int holdMs = 2000;
    int cpu = -1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg.rfind ("--library=", 0) == 0)
            library = arg.substr (10);
        else if (arg.rfind ("--config=", 0) == 0)
            configs.push_back ({ std::atoi (arg.c_str() + 9), std::atoi (arg.c_str() + arg.find ('/') + 1) });
        else if (arg.rfind ("--hold-ms=", 0) == 0)
            holdMs = std::atoi (arg.c_str() + 10);
        else if (arg.rfind ("--cpu=", 0) == 0)
            cpu = std::atoi (arg.c_str() + 6);
        else
        {
            std::fprintf (stderr, "usage: bench_type_change [--library=PATH] [--config=RATE/BLOCK]... [--hold-ms=MS] [--cpu=N]\n");
            return 2;
        }
    }
    if (configs.empty())
        configs = { { 48000, 128 }, { 96000, 256 } };

    void* handle = dlopen (library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        std::fprintf (stderr, "bench_type_change: cannot load %s: %s\n", library.c_str(), dlerror());
        return 2;
    }
    using Entry = AEffect* (*) (audioMasterCallback);
    auto entry = reinterpret_cast<Entry> (dlsym (handle, "VSTPluginMain"));
    AEffect* effect = entry != nullptr ? entry (audioMaster) : nullptr;
    if (effect == nullptr || effect->magic != kEffectMagic)
    {
        std::fprintf (stderr, "bench_type_change: %s gave no effect\n", library.c_str());
        return 2;
    }
    effect->dispatcher (effect, effOpen, 0, 0, nullptr, 0.0f);
    std::printf ("library %s, hold %d ms per type\n", library.c_str(), holdMs);
    for (const Config& config : configs)
        runConfig (effect, config, holdMs, cpu);
    effect->dispatcher (effect, effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
