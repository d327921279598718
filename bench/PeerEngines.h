#pragma once

// The engines bench_peers compares, behind one face: ours (Sonvo's Convolver),
// zita-convolver, JUCE's convolution and the FFTW reference where they are
// built in (KVO_BENCH_HAVE_*), and none. Each is set up as its users configure
// it (see bench_peers.cpp); a stereo impulse at impulseRate goes in.

#include "Buffer.h"

#include <memory>

#include <time.h>

namespace qor::bench
{
constexpr int impulseRate = 44100;
// zita's worker threads, below the paced caller's priority.
constexpr int zitaPriority = 60;

double now (clockid_t clock);

// Two different channels of fixed-seed exponentially decaying noise at impulseRate.
sonvo::Buffer makeImpulse (int length);

// One engine behind a common face: build for a rate and block size, process
// one stereo block in place.
class Engine
{
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    // Builds (or rebuilds) from `impulse` (44100 Hz) for rate and block size;
    // returns the seconds the build took.
    virtual double build (const sonvo::Buffer& impulse, int rate, int blockSize) = 0;
    virtual void process (float* const* channels, int blockSize) = 0;
    // Cycles in which a background part missed its deadline (zita only).
    virtual long lateCycles() const { return 0; }
};

// The engine of that letter (o, z, j, f, n), or nullptr when not built in.
std::unique_ptr<Engine> makeEngine (char e, bool realtime, bool paced);
} // namespace qor::bench
