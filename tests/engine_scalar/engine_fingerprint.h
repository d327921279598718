#pragma once

// Fingerprints of the engine's exact output bits: seeded runs of the
// zero-latency convolver and of the rate converter, hashed with 64-bit FNV-1a.
// The scalar build (engine_scalar_tests) and the vector build (engine_tests)
// must both reproduce the same values, which were taken from the plain scalar
// code; any change of a single output bit in either build shows here.

#include "ImpulseData.h"
#include "RateConverter.h"
#include "ZeroLatencyConvolver.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace qor::test::fingerprint
{
using namespace qor::engine;

inline std::uint64_t fnv1a (std::uint64_t hash, const void* data, std::size_t bytes)
{
    const auto* p = static_cast<const unsigned char*> (data);
    for (std::size_t i = 0; i < bytes; ++i)
    {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

constexpr std::uint64_t fnvOffset = 1469598103934665603ull;

inline std::vector<float> decayingNoise (int length, unsigned seed, float decay)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> samples (static_cast<std::size_t> (length));
    for (int k = 0; k < length; ++k)
        samples[static_cast<std::size_t> (k)] = 0.3f * distribution (generator) * std::exp (-static_cast<float> (k) / decay);
    return samples;
}

// Stereo input through every path of the stages: different channels, equal
// channels (shared transforms), silence (skipped blocks), denormals and a NaN
// (flushed), in blocks of irregular sizes, odd ones included.
inline std::uint64_t convolverRun (int impulseChannels, int numChannels)
{
    const int impulseLength = 45000; // six stages
    const std::vector<float> left = decayingNoise (impulseLength, 11u, 9000.0f);
    const std::vector<float> right = decayingNoise (impulseLength, 12u, 9000.0f);
    const float* impulseChannelsData[2] = { left.data(), right.data() };
    ImpulseData impulse;
    impulse.copyFrom (impulseChannelsData, impulseLength, impulseChannels);
    ZeroLatencyConvolver engine;
    engine.buildStages (impulse);

    const int total = 120000;
    std::mt19937 generator (5u);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    std::vector<float> input[2] = { std::vector<float> (total), std::vector<float> (total) };
    for (int k = 0; k < total; ++k)
    {
        const int phase = (k / 9000) % 5;
        float a = distribution (generator);
        float b = distribution (generator);
        if (phase == 1)
            b = a; // equal channels
        if (phase == 3)
            a = b = 0.0f; // silence
        if (phase == 4 && k % 1000 == 0)
            a = 1e-30f; // flushed
        input[0][static_cast<std::size_t> (k)] = a;
        input[1][static_cast<std::size_t> (k)] = b;
    }
    input[0][50000] = std::nanf ("");

    const int blocks[] = { 64, 333, 1, 7, 4096, 128, 97, 1024 };
    std::uint64_t hash = fnvOffset;
    std::vector<float> block[2] = { std::vector<float> (4096), std::vector<float> (4096) };
    int position = 0;
    for (int call = 0; position < total; ++call)
    {
        const int n = std::min (blocks[call % 8], total - position);
        for (int c = 0; c < 2; ++c)
            std::memcpy (block[c].data(), input[c].data() + position, static_cast<std::size_t> (n) * sizeof (float));
        const float* pointers[2] = { block[0].data(), block[1].data() };
        engine.pushInput (pointers, n, numChannels);
        engine.renderOutput (n);
        float** out = engine.getOutputChannels();
        for (int c = 0; c < numChannels; ++c)
            if (out[c] != nullptr)
                hash = fnv1a (hash, out[c], static_cast<std::size_t> (n) * sizeof (float));
        engine.consumeOutput (n);
        position += n;
    }
    return hash;
}

// One channel converted the way Buffer::resampledCopy converts it.
inline std::uint64_t rateConverterRun (double inputRate, double outputRate)
{
    const int length = 30011;
    const std::vector<float> source = decayingNoise (length, 21u, 8000.0f);
    const int newLength = static_cast<int> (length * (outputRate / inputRate));
    RateConverter converter;
    converter.configureSinc();
    converter.setRates (inputRate, outputRate);
    float* area = nullptr;
    const int announced = converter.prepareInput (newLength, 1, &area);
    std::memcpy (area, source.data(), static_cast<std::size_t> (std::min (length, announced)) * sizeof (float));
    std::vector<float> result (static_cast<std::size_t> (newLength), 0.0f);
    converter.produceOutput (result.data(), length, newLength, 1);
    return fnv1a (fnvOffset, result.data(), result.size() * sizeof (float));
}

// The values the plain scalar code gives. The convolver's FFT stages sum the
// products of the older partitions first and add the newest one last.
constexpr std::uint64_t stereoImpulseStereoInput = 0x6cf924fca19f1368ull;
constexpr std::uint64_t stereoImpulseMonoInput = 0xb99d21513ca967b5ull;
constexpr std::uint64_t monoImpulseStereoInput = 0x3745a1fc7c976a40ull;
constexpr std::uint64_t resampleUp = 0x7aeb18816a4be751ull;   // 44100 -> 48000
constexpr std::uint64_t resampleDown = 0x120c4ca49831b414ull; // 48000 -> 22050
} // namespace qor::test::fingerprint
