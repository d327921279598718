// Convolver::process on a stereo 340317-sample impulse (two different
// channels of fixed-seed exponentially decaying noise), held at 44100 Hz and
// converted to 48000 Hz, with stereo noise input in blocks of 32 to 1024
// samples; plus the time to build the engine from a new impulse.
//
// Counters: cpu_per_audio_second is the CPU time spent per second of audio
// (0.01 = 1 % of one core); worst_block_share and p999_block_share are the
// slowest and the 99.9th-percentile block as a share of the block's deadline
// (block size / sample rate).
//
// Run pinned to one core, e.g.
//   taskset -c 2 ./bench_convolver --benchmark_repetitions=3

#include "Buffer.h"
#include "Convolver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

using namespace qor::engine;
using namespace sonvo;

namespace
{
constexpr int impulseLength = 340317;

Buffer makeImpulse()
{
    Buffer impulse (2, impulseLength, 44100);
    std::mt19937 generator (20240601u);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < impulseLength; ++k)
            impulse.samples.setSample (c, k, 0.3f * distribution (generator) * std::exp (-k / 70000.0f));
    return impulse;
}

const Buffer& sharedImpulse()
{
    static const Buffer impulse = makeImpulse();
    return impulse;
}

void processBlocks (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    const int blockSize = static_cast<int> (state.range (1));
    Buffer source = sharedImpulse();
    Convolver convolver (source);
    convolver.prepare (rate);

    // Ten seconds of stereo noise, cycled.
    const int inputLength = 10 * 48000;
    std::mt19937 generator (7u);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    std::vector<float> input[2];
    for (auto& channel : input)
    {
        channel.resize (static_cast<std::size_t> (inputLength));
        for (float& sample : channel)
            sample = distribution (generator);
    }
    std::vector<float> block[2] = { std::vector<float> (static_cast<std::size_t> (blockSize)),
                                    std::vector<float> (static_cast<std::size_t> (blockSize)) };
    float* pointers[2] = { block[0].data(), block[1].data() };

    // Warm up past the first blocks of the largest stage.
    int position = 0;
    auto runBlock = [&]
    {
        if (position + blockSize > inputLength)
            position = 0;
        for (int c = 0; c < 2; ++c)
            std::copy_n (input[c].begin() + position, blockSize, block[c].begin());
        convolver.process (pointers, 2, blockSize);
        position += blockSize;
    };
    for (int k = 0; k < 3 * 32768 / blockSize + 1; ++k)
        runBlock();

    std::vector<double> blockSeconds;
    blockSeconds.reserve (1 << 20);
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        runBlock();
        const auto end = std::chrono::steady_clock::now();
        if (blockSeconds.size() < blockSeconds.capacity())
            blockSeconds.push_back (std::chrono::duration<double> (end - start).count());
        benchmark::DoNotOptimize (block[0].data());
        benchmark::ClobberMemory();
    }

    const double deadline = blockSize / rate;
    std::sort (blockSeconds.begin(), blockSeconds.end());
    if (! blockSeconds.empty())
    {
        const std::size_t p999 = std::min (blockSeconds.size() - 1, blockSeconds.size() * 999 / 1000);
        state.counters["worst_block_share"] = blockSeconds.back() / deadline;
        state.counters["p999_block_share"] = blockSeconds[p999] / deadline;
    }
    state.counters["cpu_per_audio_second"] =
        benchmark::Counter (blockSize / rate, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void buildEngine (benchmark::State& state)
{
    const double rate = static_cast<double> (state.range (0));
    for (auto _ : state)
    {
        Buffer source = sharedImpulse();
        Convolver convolver (source); // builds at 44100 Hz
        convolver.prepare (rate);     // converts and rebuilds when the rate differs
        benchmark::DoNotOptimize (&convolver);
    }
}
} // namespace

BENCHMARK (processBlocks)
    ->ArgsProduct ({ { 44100, 48000 }, { 32, 64, 128, 256, 512, 1024 } })
    ->ArgNames ({ "rate", "block" })
    ->MinTime (2.0)
    ->UseRealTime();
BENCHMARK (buildEngine)->Arg (44100)->Arg (48000)->ArgNames ({ "rate" })->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
