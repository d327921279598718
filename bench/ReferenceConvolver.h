#pragma once

// The floor the peers bench measures against: a zero-latency partitioned
// convolution on FFTW's real transforms, built the way a careful engine on a
// fast FFT library would be. Not part of the plug-in.
//
// Per channel its own impulse and input. Levels: the first is uniform with
// partitions of the block size B (overlap-save, r2c of 2B points, so its
// output is ready in the callback that completes its block: no latency), the
// later ones grow fourfold per level (4B, 16B, ... up to 16384, like our
// stages) and start at a tap equal to their partition size, so each of them
// is due only after its block is complete. The last level takes the rest.
// Every level computes in the callback that completes its block (no
// threads): total CPU is the floor, the worst callback is not.
//
// Plans: FFTW_MEASURE, made once per level at build time. Allocation: only
// in build(); process() allocates nothing. Threads: one at a time.

#include <vector>

class ReferenceConvolver
{
public:
    ReferenceConvolver();
    ~ReferenceConvolver();
    ReferenceConvolver (const ReferenceConvolver&) = delete;
    ReferenceConvolver& operator= (const ReferenceConvolver&) = delete;

    // impulse[c] holds `length` taps of channel c (two channels); the host
    // hands blocks of exactly blockSize samples.
    void build (const float* const* impulse, int length, int blockSize);
    void process (float* const* channels);

private:
    struct Level;
    void release();

    int blockSize = 0;
    int ringSize = 0; // output accumulation ring per channel, a power of two
    long long time = 0;
    std::vector<Level*> levels;
    std::vector<float> outputRing[2];
};
