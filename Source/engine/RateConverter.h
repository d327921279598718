#pragma once

// Offline sample-rate conversion by band-limited interpolation.
//
// - Kernel: a sinc under a four-term Blackman-Harris window, `taps` (64)
//   input samples long, tabulated at `phases` (32) fractional positions per
//   input sample plus one; an output blends the two nearest rows linearly.
//   Going down in rate (ratio > 1) the cutoff drops to 1 / (ratio x 1.03) of
//   the input's Nyquist frequency; otherwise it is 1.0.
// - Timing: output k is the input evaluated at input position
//   k x inputRate / outputRate; no delay. The input is taken as silent before
//   its first sample (31 zeros of history) and after its last (a tail of
//   zeros added when less input arrives than was announced).
// - Arithmetic: table in double, stored as float; each output sums float
//   products in double, in tap order; the position is a running double sum.
// - Use: prepareInput announces how many input samples the next outputs need
//   and where to write them, produceOutput consumes them. Counts are samples
//   of one channel: only mono is supported (a channel count other than 1 does
//   nothing and returns 0).
// - Memory: the input area and the table live in GrowableBuffers (heap);
//   a failed allocation shortens the work and leaves missing outputs
//   unwritten, it never throws. Not for the audio thread. One thread at a time.

#include "GrowableBuffer.h"
#include "kernels/Kernels.h"

namespace qor::engine
{
class RateConverter
{
public:
    RateConverter();
    ~RateConverter();
    RateConverter (const RateConverter&) = delete;
    RateConverter& operator= (const RateConverter&) = delete;

    // 64 taps, 32 phases: the only configuration in use.
    void configureSinc();

    // Arguments below 1 (or not finite) count as 1. Unchanged rates change
    // nothing; otherwise ratio = inputRate / outputRate. The position, the
    // history and the table stay.
    void setRates (double newInputRate, double newOutputRate);

    // Makes room for the input that outputSamples outputs need, stores where
    // the caller writes it in *inputPointer and returns how many samples the
    // caller may write there (0 when numChannels is not 1).
    int prepareInput (int outputSamples, int numChannels, float** inputPointer);

    // Takes inputSamples just written (at most the announced count), writes up
    // to outputSamples outputs to destination and returns how many of them are
    // backed by real input (outputs reaching into the tail are not counted).
    int produceOutput (float* destination, int inputSamples, int outputSamples, int numChannels);

    // Starts over at the given position (negative counts as 0) with no input
    // held; the table and the allocations stay.
    void resetPosition (double newPosition);

    // Tabulates the kernel for the cutoff (a fraction of the input's Nyquist
    // frequency); does nothing when that table is already held. On allocation
    // failure tableTaps is 0.
    void buildSincTable (double newCutoff);

    // One output from in[0 .. numTaps - 1] at the given fraction [0, 1) of an
    // input sample past in[31] (the kernel centre), blending rows
    // tablePhases - i and tablePhases - i - 1 of the table.
    void interpolateSincMono (float* destination, const float* in, double fraction,
                              const float* table, int numTaps) const;

    // batchOutputs outputs at the input positions positions[0 ..] (counted
    // from `area`), each exactly as interpolateSincMono computes it; their
    // sums run side by side (the kernel set's sincBatch). numTaps must be a
    // multiple of 4.
    static constexpr int batchOutputs = sincBatchOutputs;
    void interpolateSincMonoBatch (float* destination, const float* area, const double* positions,
                                   const float* table, int numTaps) const;

    double inputRate = 44100.0;
    double outputRate = 44100.0;
    double position = 0.0;    // in input samples from the start of the area
    double ratio = 1.0;       // input samples per output sample
    double cutoff = -1.0;     // of the table held; -1 before the first build
    GrowableBuffer input;     // floats: history, new input, tail of zeros
    GrowableBuffer sincTable; // floats: (tablePhases + 1) rows of tableTaps
    int tableTaps = 0;        // 0: no table
    int pendingInput = 0;     // samples announced by the last prepareInput
    int heldSamples = 0;      // unconsumed samples in the area, tail excluded
    int tablePhases = 1;
    int taps = 64;
    int phases = 32;
};
} // namespace qor::engine
