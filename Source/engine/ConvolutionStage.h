#pragma once

// One segment of an impulse response (taps `offset` onward, at most a given
// count), convolved with one or two channels of audio.
//
// Two forms, chosen by loadPartitions:
// - direct (fftSize 0): FIR evaluated while the input is pushed, no delay.
//   Two outputs per pass over the taps, products and sums in double, taps in
//   groups of four; an odd last output of a call uses single-precision
//   products and group sums. No flush: a NaN/Inf input stays in the output
//   for as long as it lies within the last t samples.
// - FFT (fftSize = 2L, a power of two up to 32768): uniformly partitioned
//   overlap-add. P = ceil(taps / L) partitions, pre-scaled by 1/fftSize and
//   transformed once at load time; a ring of the last P input spectra per
//   channel. A block's spectrum sum is partition 0's product with the new
//   block plus the sum, in rising partition order, of the older partitions'
//   products; that older sum is formed ahead of time, a share in each
//   renderOutput call as the next block's input arrives (kept per channel in
//   the workspace), so the call that completes a block does little more than
//   its two transforms. Output lags input by up to L samples (the zero-latency convolver
//   pre-fills L zeros, so the lag never shows). Input is flushed with
//   flushDenormal before the forward transform; silent input blocks and
//   silent partitions are skipped; one complex transform serves two channels
//   when a mono impulse meets two channels in step (case a) or a stereo
//   impulse meets identical input (case b).
//
// Layout: spectra and reversed direct taps start at the first 16-byte-aligned
// float of their buffer (buffers are 15 floats larger than their content).
// Channels: at most two; per-channel arrays have two entries and channel
// counts are clamped to 0..2.
// Threads: one thread at a time; pushInput/renderOutput/padOutput/
// consumeOutput run on the audio thread. Allocation: loadPartitions and
// reserve allocate freely; after reserve, calls within its channel count and
// block size allocate nothing. Otherwise, on the audio thread, the first
// pushInput after a load or a channel-count change (rings, overlaps,
// workspace) and queue growth allocate, so a constant block size stops
// allocating after the first blocks. Failed allocations are never written
// through; affected channels or partitions are skipped.

#include "BlockQueue.h"
#include "GrowableBuffer.h"
#include "ImpulseData.h"
#include "SampleQueue.h"
#include "kernels/ScalarSteps.h"
#include "SplitRadixFft.h"

#include <cstdint>
#include <cstring>

namespace qor::engine
{
class ConvolutionStage
{
public:
    ConvolutionStage();
    ~ConvolutionStage();
    ConvolutionStage (const ConvolutionStage&) = delete;
    ConvolutionStage& operator= (const ConvolutionStage&) = delete;

    // Loads taps offset .. offset + maxLength - 1 of every impulse channel
    // (maxLength 0: to the end). direct selects the direct form, else the FFT
    // form of size fftSize (a power of two from 2 to 32768; any other size
    // loads the direct form). Returns L, or 0 for the direct form.
    int loadPartitions (const ImpulseData& impulse, int fftSize, int offset, int maxLength, bool direct);

    // Hands over numSamples samples of each of numChannels channels; a null
    // array or entry stands for silence. The direct form writes its output
    // here; the FFT form only queues the input.
    void pushInput (const float* const* channels, int numSamples, int numChannels);

    // FFT form: computes whole blocks until every channel holds numSamples
    // unread output samples or lacks a whole block of input. Returns the
    // smallest unread count (numSamples without channels); the direct form
    // returns channel 0's unread count and computes nothing.
    int renderOutput (int numSamples);

    void padOutput (int numSamples, int numChannels);
    void consumeOutput (int numSamples);
    float** getOutputChannels();

    // Forgets all audio; keeps the segment, the channel count and capacities.
    // Channels whose set-up failed are set up again.
    void clearState();

    // Off the audio thread, on a cleared stage: sets the channels up for
    // numChannels and sizes every queue for calls of up to maxBlockSize
    // samples, writing their storage once, so that such calls with that
    // channel count neither allocate nor touch fresh pages. Output unchanged.
    void reserve (int numChannels, int maxBlockSize);

    // True when queue holds fewer than numBytes unread bytes or one of its
    // first numBytes / 4 floats differs from block's by more than 1e-12 (a NaN
    // difference does not count). Reads without consuming.
    static bool queuedInputDiffers (const BlockQueue& queue, const float* block, int numBytes);

    // destination[k] = a[k] * b[k]; accumulator[k] += a[k] * b[k]. 16-byte
    // aligned arrays, pairs of values: a count below 2 or odd does nothing.
    // Single precision, re = (a.re b.re) - (a.im b.im), im = (a.re b.im) +
    // (a.im b.re), then the accumulator's value added. The processor's kernel
    // set (Kernels.h); the *Scalar forms are the scalar set's, bit-identical.
    static void multiplySpectra (Complex* destination, const Complex* a, const Complex* b, int count);
    static void multiplyAccumulateSpectra (Complex* accumulator, const Complex* a, const Complex* b, int count);
    static void multiplySpectraScalar (Complex* destination, const Complex* a, const Complex* b, int count);
    static void multiplyAccumulateSpectraScalar (Complex* accumulator, const Complex* a, const Complex* b, int count);

    GrowableBuffer impulseSpectra[2];
    GrowableBuffer impulseBlockFlags[2];
    std::int32_t impulseChannels = 1;
    std::int32_t fftSize = 0;
    std::int32_t impulseLength = 0;
    std::int32_t numChannels = 0;
    SampleQueue outputs[2];
    SampleQueue directHistory[2];
    BlockQueue inputs[2];
    std::int32_t historyPosition[2] = { 0, 0 };
    GrowableBuffer history[2];
    GrowableBuffer historyFlags[2];
    GrowableBuffer overlap[2];
    GrowableBuffer workspace;
    float* outputPointers[2] = { nullptr, nullptr };
    std::int32_t stageOffset = 0;
    std::int32_t staggerSamples = 0;

    // Transforms done by renderOutput so far (diagnostics: silence must cost
    // none).
    std::int64_t forwardTransforms = 0;
    std::int64_t inverseTransforms = 0;

private:
    int blockLength() const { return fftSize / 2; }
    int workspaceBytes() const { return fftSize * 16 + 60; }
    bool channelsSetUp() const;
    int numPartitions() const;
    bool isSetUp (int channel) const;
    void pushInputDirect (const float* const* channels, int numSamples, int newNumChannels);
    void setUpChannels (int newNumChannels);
    void renderBlock (int c, int q, bool pairedInputs, bool& trySharedInput);
    bool sharedInputAllowed (int c, int newPosition) const;
    bool decideSharedInput (int c, int q, const float* block, int blockBytes, bool& trySharedInput);
    int advanceRing (int c);
    float* ringSlot (int c, int position) const;
    float* sumArea (int c) const;
    void transformBlock (int c, int position, bool nonSilent, bool shared);
    void shareBlock (int c, int position, bool nonSilent);
    bool takesPart (int c, int q, int j, int s, unsigned char threshold) const;
    bool sumOlderPartitions (int c, int q, int position, unsigned char threshold, int fromBin, int toBin) const;
    void advanceOlderSum (int c, int q, int queuedSamples);
    bool sumProducts (int c, int q, int position, unsigned char threshold);

    // The sum of the older partitions' products (1 to P - 1) for channel c's
    // next block, formed ahead of time in its part of the workspace: for the
    // block at ring slot pendingPosition (-1: none), bins below pendingBins
    // done, with the partition threshold pendingThreshold.
    std::int32_t pendingPosition[2] = { -1, -1 };
    std::int32_t pendingBins[2] = { 0, 0 };
    unsigned char pendingThreshold[2] = { 0, 0 };
};
} // namespace qor::engine
