/*
 * Performs partitioned convolution on FFTW real transforms with no added latency. build cuts the
 * impulse into levels, each holding per channel the spectra of P slices of L taps and plans of 2L
 * points. process appends every block to each level's input history. A level whose L-sample block
 * has just filled transforms it, multiplies its stored impulse spectra against the spectra of
 * recent input blocks, and adds the newest L outputs into a per-channel output ring at the level's
 * tap offset. Each call then reads its block from the ring and zeroes it. build must precede
 * process and fixes the block size.
 */
#include "ReferenceConvolver.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>

namespace
{
// Partitions stop growing here, and the level that reaches this size takes all remaining taps.
constexpr int largestPartition = 16384;

// Complex values per spectrum slot: L + 1 bins, padded so that every slot
// starts on a 64-byte boundary like FFTW's own arrays.
int slotStride (int L) { return (L + 1 + 7) & ~7; }

float* allocateFloats (std::size_t count)
{
    auto* p = static_cast<float*> (fftwf_malloc (count * sizeof (float)));
    std::memset (p, 0, count * sizeof (float));
    return p;
}
} // namespace

struct ReferenceConvolver::Level
{
    int L = 0;
    int P = 0;
    // First impulse tap this level covers, and so how far ahead of its input block its output
    // lands.
    int offset = 0;
    int stride = 0;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    float* timeBuffer = nullptr;       // 2L: the previous block, then the current one
    fftwf_complex* sum = nullptr;      // stride
    float* result = nullptr;           // 2L
    fftwf_complex* partitions[2] = {}; // P slots each
    fftwf_complex* ring[2] = {};       // P slots each
    float* history[2] = {};            // 2L each
    // Ring slot of the newest input spectrum; impulse slice j pairs with the slot j places back.
    int position = 0;

    ~Level()
    {
        fftwf_destroy_plan (forward);
        fftwf_destroy_plan (inverse);
        for (void* p : { static_cast<void*> (timeBuffer), static_cast<void*> (sum), static_cast<void*> (result) })
            fftwf_free (p);
        for (int c = 0; c < 2; ++c)
        {
            fftwf_free (partitions[c]);
            fftwf_free (ring[c]);
            fftwf_free (history[c]);
        }
    }
};

ReferenceConvolver::ReferenceConvolver() = default;

ReferenceConvolver::~ReferenceConvolver() { release(); }

void ReferenceConvolver::release()
{
    for (Level* level : levels)
        delete level;
    levels.clear();
}

void ReferenceConvolver::build (const float* const* impulse, int length, int newBlockSize)
{
    release();
    blockSize = newBlockSize;
    time = 0;
    int reach = 0;
    for (int offset = 0, L = blockSize; offset < length;)
    {
        auto* level = new Level;
        level->L = L;
        level->offset = offset;
        // The first level covers four partitions, every later one three,
        // the largest one the rest (and so does a level the impulse ends in).
        int taps = offset == 0 ? 4 * L : 3 * L;
        const int nextL = std::min (4 * L, largestPartition);
        // With block size 256 and 100000 taps: L 256 covers 1024 taps in 4 slices, L 1024 covers
        // 3072 from tap 1024, L 4096 covers 12288 from 4096, and L 16384 takes the remaining 83616
        // from 16384 in 6 slices.
        if (L == largestPartition || offset + taps + nextL > length)
            taps = length - offset;
        level->P = (taps + L - 1) / L;
        level->stride = slotStride (L);
        const auto slots = static_cast<std::size_t> (level->P) * level->stride;
        level->timeBuffer = allocateFloats (2 * static_cast<std::size_t> (L));
        level->result = allocateFloats (2 * static_cast<std::size_t> (L));
        level->sum = reinterpret_cast<fftwf_complex*> (allocateFloats (2 * static_cast<std::size_t> (level->stride)));
        level->forward = fftwf_plan_dft_r2c_1d (2 * L, level->timeBuffer, level->sum, FFTW_MEASURE);
        level->inverse = fftwf_plan_dft_c2r_1d (2 * L, level->sum, level->result, FFTW_MEASURE);
        // FFTW's inverse is unnormalised, so the 1/(2L) factor goes into the impulse spectra once
        // instead of into every output.
        const float scale = 1.0f / static_cast<float> (2 * L);
        for (int c = 0; c < 2; ++c)
        {
            level->partitions[c] = reinterpret_cast<fftwf_complex*> (allocateFloats (2 * slots));
            level->ring[c] = reinterpret_cast<fftwf_complex*> (allocateFloats (2 * slots));
            level->history[c] = allocateFloats (2 * static_cast<std::size_t> (L));
            for (int j = 0; j < level->P; ++j)
            {
                std::memset (level->timeBuffer, 0, 2 * static_cast<std::size_t> (L) * sizeof (float));
                const int first = offset + j * L;
                const int n = std::min (L, length - first);
                for (int k = 0; k < n; ++k)
                    level->timeBuffer[k] = impulse[c][first + k] * scale;
                fftwf_execute_dft_r2c (level->forward, level->timeBuffer,
                                       level->partitions[c] + static_cast<std::size_t> (j) * level->stride);
            }
        }
        std::memset (level->timeBuffer, 0, 2 * static_cast<std::size_t> (L) * sizeof (float));
        reach = std::max (reach, offset + level->P * L + L);
        levels.push_back (level);
        offset += taps;
        L = nextL;
    }
    ringSize = 1;
    // A power of two, so positions can be masked, large enough that writes up to reach ahead never
    // wrap onto samples not yet read.
    while (ringSize < reach + 2 * blockSize)
        ringSize *= 2;
    for (auto& ring : outputRing)
        ring.assign (static_cast<std::size_t> (ringSize), 0.0f);
}

void ReferenceConvolver::process (float* const* channels)
{
    const int mask = ringSize - 1;
    for (Level* level : levels)
    {
        const int L = level->L;
        // The block goes into the second half of the history at this position, and the level
        // computes only once its L samples are complete.
        const auto inBlock = static_cast<int> (time % L);
        for (int c = 0; c < 2; ++c)
            std::memcpy (level->history[c] + L + inBlock, channels[c], static_cast<std::size_t> (blockSize) * sizeof (float));
        if (inBlock + blockSize < L)
            continue;

        // Overlap-save: the last two blocks in, the newest L outputs kept.
        level->position = level->position + 1 == level->P ? 0 : level->position + 1;
        // Time of the first sample of the completed L-sample block; for the first level L is the
        // block size, so this is time and offset 0 puts its output in the block returned now.
        const long long blockStart = time + blockSize - L;
        for (int c = 0; c < 2; ++c)
        {
            fftwf_complex* slot = level->ring[c] + static_cast<std::size_t> (level->position) * level->stride;
            fftwf_execute_dft_r2c (level->forward, level->history[c], slot);
            // The current block becomes the previous half for the next transform.
            std::memmove (level->history[c], level->history[c] + L, static_cast<std::size_t> (L) * sizeof (float));

            float* sum = &level->sum[0][0];
            std::memset (sum, 0, 2 * static_cast<std::size_t> (L + 1) * sizeof (float));
            // Sums, per bin, slice j of the impulse times the input spectrum j level-blocks old,
            // as complex products on interleaved real and imaginary floats.
            for (int j = 0; j < level->P; ++j)
            {
                int s = level->position - j;
                if (s < 0)
                    s += level->P;
                const float* h = &level->partitions[c][static_cast<std::size_t> (j) * level->stride][0];
                const float* x = &level->ring[c][static_cast<std::size_t> (s) * level->stride][0];
                for (int k = 0; k < 2 * (L + 1); k += 2)
                {
                    sum[k] += h[k] * x[k] - h[k + 1] * x[k + 1];
                    sum[k + 1] += h[k] * x[k + 1] + h[k + 1] * x[k];
                }
            }
            fftwf_execute_dft_c2r (level->inverse, level->sum, level->result);
            float* ring = outputRing[c].data();
            const long long first = blockStart + level->offset;
            for (int k = 0; k < L; ++k)
                ring[(first + k) & mask] += level->result[L + k];
        }
    }
    for (int c = 0; c < 2; ++c)
    {
        float* ring = outputRing[c].data();
        for (int k = 0; k < blockSize; ++k)
        {
            const auto index = static_cast<std::size_t> ((time + k) & mask);
            channels[c][k] = ring[index];
            // Zeroed after reading so the slot is empty when the ring comes round to it again.
            ring[index] = 0.0f;
        }
    }
    time += blockSize;
}
