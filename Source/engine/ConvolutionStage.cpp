// The stage's per-block path: input queued, blocks transformed, multiplied
// and summed, output rendered. Its set-up is in ConvolutionStageSetUp.cpp.

#include "ConvolutionStageLayout.h"
#include "kernels/Kernels.h"

#include <cmath>

namespace qor::engine
{
namespace
{
bool spreadFlushedBlock (float* slot, const float* second, int L)
{
    return activeKernels().spreadFlushedBlock (slot, second, L);
}

void overlapAdd (const float* u, int part, float* overlap, float* out, int L)
{
    activeKernels().overlapAdd (u, part, overlap, out, L);
}
} // namespace

void ConvolutionStage::pushInput (const float* const* channels, int numSamples, int newNumChannels)
{
    newNumChannels = clampChannelCount (newNumChannels);
    numSamples = std::min (numSamples, maxSamplesPerCall);
    if (fftSize < 1)
    {
        pushInputDirect (channels, numSamples, newNumChannels);
        return;
    }

    if (newNumChannels != numChannels)
        setUpChannels (newNumChannels);
    if (numSamples < 1)
        return;

    const bool hasTaps = numPartitions() > 0;
    for (int c = 0; c < newNumChannels; ++c)
    {
        const float* source = channels != nullptr ? channels[c] : nullptr;
        if (! hasTaps)
            appendSamples (outputs[c], source, numSamples);
        else if (isSetUp (c))
            inputs[c].append (source, numSamples * bytesPerSample);
    }
}

void ConvolutionStage::pushInputDirect (const float* const* channels, int numSamples, int newNumChannels)
{
    // A channel that goes out of use forgets its past input, so that it starts
    // from silence when it comes back instead of replaying stale samples.
    if (newNumChannels != numChannels)
        for (int c = newNumChannels; c < 2; ++c)
            directHistory[c].clear();
    numChannels = newNumChannels;
    if (numSamples < 1)
        return;

    const int numBytes = numSamples * bytesPerSample;
    for (int c = 0; c < newNumChannels; ++c)
    {
        const float* source = channels != nullptr ? channels[c] : nullptr;
        const GrowableBuffer& tapBuffer = impulseSpectra[c < impulseChannels ? c : c - impulseChannels];
        const int t = tapBuffer.size / bytesPerSample - alignmentSlackFloats;
        if (t < 1)
        {
            appendSamples (outputs[c], source, numSamples);
            continue;
        }

        // The history holds exactly the t previous samples, then the new ones.
        SampleQueue& historyQueue = directHistory[c];
        const int held = historyQueue.available() / bytesPerSample;
        if (held > t)
            historyQueue.consume ((held - t) * bytesPerSample);
        else if (held < t)
            appendZeroBytes (historyQueue, (t - held) * bytesPerSample);
        const bool historyComplete = historyQueue.available() == t * bytesPerSample && historyQueue.append (source, numBytes) != nullptr;
        if (! historyComplete)
        {
            appendSamples (outputs[c], nullptr, numSamples); // no window to filter: silence
            continue;
        }
        if (source == nullptr)
            std::memset (static_cast<unsigned char*> (historyQueue.readPointer()) + t * bytesPerSample, 0,
                         static_cast<std::size_t> (numBytes));

        auto* out = static_cast<float*> (outputs[c].append (nullptr, numBytes));
        if (out != nullptr)
        {
            const float* x = static_cast<const float*> (historyQueue.readPointer());
            const float* s = alignedFloats (tapBuffer);
            const int groupEnd = t & ~3;
            const int n = activeKernels().directPairs (x, s, t, out, numSamples);
            if (n < numSamples)
            {
                // The odd last output: single-precision products and group sums.
                const float* xa = x + n + 1;
                double sum = 0.0;
                int k = 0;
                for (; k < groupEnd; k += 4)
                {
                    const float group = ((xa[k] * s[k] + xa[k + 1] * s[k + 1]) + xa[k + 2] * s[k + 2]) + xa[k + 3] * s[k + 3];
                    sum += static_cast<double> (group);
                }
                for (; k < t; ++k)
                    sum += static_cast<double> (xa[k] * s[k]);
                out[n] = static_cast<float> (sum);
            }
        }
        historyQueue.consume (numBytes);
    }
}

void ConvolutionStage::padOutput (int numSamples, int padChannels)
{
    if (numSamples < 1)
        return;
    numSamples = std::min (numSamples, maxSamplesPerCall);
    const int count = std::min (clampChannelCount (padChannels), numChannels);
    for (int c = 0; c < count; ++c)
        appendSamples (outputs[c], nullptr, numSamples);
}

void ConvolutionStage::consumeOutput (int numSamples)
{
    numSamples = std::min (std::max (numSamples, 0), maxSamplesPerCall);
    for (int c = 0; c < numChannels; ++c)
        outputs[c].consume (numSamples * bytesPerSample);
}

float** ConvolutionStage::getOutputChannels()
{
    for (int c = 0; c < numChannels; ++c)
        outputPointers[c] = static_cast<float*> (outputs[c].readPointer());
    return outputPointers;
}

bool ConvolutionStage::queuedInputDiffers (const BlockQueue& queue, const float* block, int numBytes)
{
    if (numBytes <= 0)
        return false;
    if (queue.queuedBytes < numBytes)
        return true;

    // Walks the blocks from the read position, a chunk at a time, so that a
    // float split across two blocks is compared whole.
    constexpr int chunkBytes = 256;
    float chunk[chunkBytes / sizeof (float)];
    const int total = (numBytes / bytesPerSample) * bytesPerSample;
    int blockIndex = 0;
    int offset = std::max (static_cast<int> (queue.readOffset), 0);
    for (int done = 0; done < total;)
    {
        const int wanted = std::min (chunkBytes, total - done);
        int filled = 0;
        while (filled < wanted)
        {
            const BlockQueue::Block* current = queue.blocks.at (blockIndex);
            if (current == nullptr)
                return true;
            if (offset >= current->used)
            {
                offset -= current->used;
                ++blockIndex;
                continue;
            }
            const int n = std::min (current->used - offset, wanted - filled);
            std::memcpy (reinterpret_cast<unsigned char*> (chunk) + filled, current->payload() + offset,
                         static_cast<std::size_t> (n));
            filled += n;
            offset += n;
        }
        const float* expected = block + done / bytesPerSample;
        for (int k = 0; k < wanted / bytesPerSample; ++k)
        {
            const float difference = chunk[k] - expected[k];
            if (std::fabs (static_cast<double> (difference)) > silenceThreshold) // NaN compares false
                return true;
        }
        done += wanted;
    }
    return false;
}

void ConvolutionStage::multiplySpectraScalar (Complex* destination, const Complex* a, const Complex* b, int count)
{
    scalarKernels().multiplySpectra (destination, a, b, count);
}

void ConvolutionStage::multiplyAccumulateSpectraScalar (Complex* accumulator, const Complex* a, const Complex* b,
                                                        int count)
{
    scalarKernels().multiplyAccumulateSpectra (accumulator, a, b, count);
}

void ConvolutionStage::multiplySpectra (Complex* destination, const Complex* a, const Complex* b, int count)
{
    activeKernels().multiplySpectra (destination, a, b, count);
}

void ConvolutionStage::multiplyAccumulateSpectra (Complex* accumulator, const Complex* a, const Complex* b,
                                                  int count)
{
    activeKernels().multiplyAccumulateSpectra (accumulator, a, b, count);
}

int ConvolutionStage::renderOutput (int numSamples)
{
    if (fftSize < 1)
        return outputs[0].available() / bytesPerSample;

    const int L = blockLength();
    // Sized with the channels' set-up, so that rendering never allocates it.
    const bool haveWorkspace = workspace.size == workspaceBytes();
    if (! haveWorkspace)
        pendingPosition[0] = pendingPosition[1] = -1;

    for (int c = 0; c < numChannels;)
    {
        if (! haveWorkspace || ! isSetUp (c))
        {
            ++c;
            continue;
        }
        const int q = std::min (c, impulseChannels - 1);
        const bool pairedInputs = impulseChannels == 1 && c + 1 < numChannels && isSetUp (c + 1) && inputs[c].queuedBytes == inputs[c + 1].queuedBytes && outputs[c].available() == outputs[c + 1].available();
        bool trySharedInput = ! pairedInputs;

        if (inputs[c].queuedBytes / bytesPerSample >= L)
        {
            while (outputs[c].available() / bytesPerSample < numSamples)
            {
                renderBlock (c, q, pairedInputs, trySharedInput);
                if (inputs[c].queuedBytes / bytesPerSample < L)
                    break;
            }
        }
        // The older partitions' share of the next block, as far as its input
        // has arrived, so that the block's own call has little left to do.
        advanceOlderSum (c, q, inputs[c].queuedBytes / bytesPerSample);
        c += pairedInputs ? 2 : 1;
    }

    if (numChannels <= 0)
        return numSamples;
    int ready = outputs[0].available();
    for (int c = 1; c < numChannels; ++c)
        ready = std::min (ready, outputs[c].available());
    return ready / bytesPerSample;
}

bool ConvolutionStage::sharedInputAllowed (int c, int newPosition) const
{
    const int P = numPartitions();
    if (historyFlags[c].size != P)
        return false;
    // Channel c's ring must hold nothing computed for channel c alone...
    const unsigned char* flags = historyFlags[c].data;
    for (int s = 0; s < P; ++s)
        if (s != newPosition && flags[s] == flagOwn)
            return false;
    // ...and, since the shared product skips every slot that is silent on
    // channel c, channel c + 1 must have no signal of its own in its ring
    // either; otherwise its reverb tail would be lost.
    if (historyFlags[c + 1].size != P)
        return false;
    const unsigned char* pairedFlags = historyFlags[c + 1].data;
    int pairedPosition = historyPosition[c + 1] + 1;
    if (pairedPosition >= P)
        pairedPosition = 0;
    for (int s = 0; s < P; ++s)
        if (s != pairedPosition && pairedFlags[s] == flagOwn)
            return false;
    return true;
}

int ConvolutionStage::advanceRing (int c)
{
    int position = historyPosition[c] + 1;
    if (position >= numPartitions())
        position = 0;
    historyPosition[c] = position;
    return position;
}

float* ConvolutionStage::ringSlot (int c, int position) const
{
    return alignedFloats (history[c]) + static_cast<std::size_t> (position) * 2 * static_cast<std::size_t> (fftSize);
}

float* ConvolutionStage::sumArea (int c) const
{
    return alignedFloats (workspace) + static_cast<std::size_t> (c) * 2 * static_cast<std::size_t> (fftSize);
}

void ConvolutionStage::renderBlock (int c, int q, bool pairedInputs, bool& trySharedInput)
{
    const int L = blockLength();
    const int blockBytes = L * bytesPerSample;

    // 1. The next ring slot takes the input block: as it is, or with channel
    // c + 1's block as its imaginary part (case a).
    const int position = advanceRing (c);
    float* slot = ringSlot (c, position);
    inputs[c].copyTo (slot, blockBytes);
    inputs[c].consume (blockBytes);
    bool nonSilent = false;
    bool shared = false;
    if (pairedInputs)
    {
        advanceRing (c + 1);
        pendingPosition[c + 1] = -1;     // its ring is not used while paired
        float* second = sumArea (c + 1); // free: channel c + 1 keeps no sum of its own now
        inputs[c + 1].copyTo (second, blockBytes);
        inputs[c + 1].consume (blockBytes);
        nonSilent = spreadFlushedBlock (slot, second, L);
    }
    else
    {
        shared = decideSharedInput (c, q, slot, blockBytes, trySharedInput);
        nonSilent = spreadFlushedBlock (slot, nullptr, L);
        // A veto also ends sharing for this call: channel c + 1 has not taken
        // this block, so its queue now lags channel c's by one block and a
        // later comparison would pair blocks of different times.
        if (shared && numPartitions() > 1 && ! sharedInputAllowed (c, position))
            shared = trySharedInput = false;
    }

    // 2. Its spectrum, and case (b)'s copy of it into channel c + 1's ring.
    transformBlock (c, position, nonSilent, shared);
    if (shared)
        shareBlock (c, position, nonSilent);

    // 3. The sum of the products, back to time, overlap-added.
    const unsigned char threshold = shared ? flagShared : flagOwn;
    const bool anyPair = sumProducts (c, q, position, threshold);
    float* u = sumArea (c);
    if (anyPair)
    {
        SplitRadixFft::transform (reinterpret_cast<Complex*> (u), fftSize, true);
        ++inverseTransforms;
    }
    const int channelsOut = (pairedInputs || shared) ? 2 : 1;
    for (int part = 0; part < channelsOut; ++part)
    {
        float* overlapSamples = reinterpret_cast<float*> (overlap[c + part].data);
        auto* out = static_cast<float*> (outputs[c + part].append (nullptr, blockBytes));
        overlapAdd (anyPair ? u : nullptr, part, overlapSamples, out, L);
    }

    // 4. The next block's sum of older partitions starts now.
    const int P = numPartitions();
    pendingPosition[c] = position + 1 < P ? position + 1 : 0;
    pendingBins[c] = 0;
    pendingThreshold[c] = threshold;
}

bool ConvolutionStage::decideSharedInput (int c, int q, const float* block, int blockBytes, bool& trySharedInput)
{
    // Case (b) is tried while channel c + 1's queued input equals this block.
    if (! trySharedInput || c + 1 >= numChannels || q >= impulseChannels - 1 || ! isSetUp (c + 1))
    {
        trySharedInput = false;
        return false;
    }
    if (queuedInputDiffers (inputs[c + 1], block, blockBytes))
    {
        trySharedInput = false;
        return false;
    }
    return true;
}

void ConvolutionStage::transformBlock (int c, int position, bool nonSilent, bool shared)
{
    // Zero-pad and transform; a silent block needs neither when flagged.
    const int L = blockLength();
    const int P = numPartitions();
    const bool ringFlags = P > 0 && historyFlags[c].size == P;
    float* slot = ringSlot (c, position);
    if (nonSilent || ! ringFlags)
        std::memset (slot + 2 * static_cast<std::size_t> (L), 0, static_cast<std::size_t> (fftSize) * sizeof (float));
    if (nonSilent)
    {
        SplitRadixFft::transform (reinterpret_cast<Complex*> (slot), fftSize, false);
        ++forwardTransforms;
    }
    if (ringFlags)
        historyFlags[c].data[position] = nonSilent ? (shared ? flagShared : flagOwn) : flagSilent;
}

void ConvolutionStage::shareBlock (int c, int position, bool nonSilent)
{
    // Case (b): channel c + 1 takes the same spectrum into its own ring.
    const int L = blockLength();
    const int P = numPartitions();
    const std::size_t spectrumFloats = 2 * static_cast<std::size_t> (fftSize);
    inputs[c + 1].consume (L * bytesPerSample);
    const int pairedPosition = advanceRing (c + 1);
    pendingPosition[c + 1] = -1;
    const bool pairedFlags = historyFlags[c + 1].size == P;
    float* pairedSlot = ringSlot (c + 1, pairedPosition);
    if (nonSilent || ! pairedFlags)
    {
        std::memcpy (pairedSlot, ringSlot (c, position), spectrumFloats * sizeof (float));
        if (! nonSilent) // without flags the slot is read: it must be complete
            std::memset (pairedSlot + 2 * static_cast<std::size_t> (L), 0, spectrumFloats / 2 * sizeof (float));
    }
    if (pairedFlags)
        historyFlags[c + 1].data[pairedPosition] = nonSilent ? flagShared : flagSilent;
}

bool ConvolutionStage::takesPart (int c, int q, int j, int s, unsigned char threshold) const
{
    const int P = numPartitions();
    if (impulseBlockFlags[q].size == P && impulseBlockFlags[q].data[j] < threshold)
        return false;
    return ! (historyFlags[c].size == P && historyFlags[c].data[s] == flagSilent);
}

bool ConvolutionStage::sumOlderPartitions (int c, int q, int position, unsigned char threshold, int fromBin,
                                           int toBin) const
{
    // Partitions 1 to P - 1 with the older slots, for bins [fromBin, toBin):
    // pairs taken two at a time, so that one pass over the sum adds both
    // products; each bin still sums its products one by one, in rising j.
    const int P = numPartitions();
    const int N = fftSize;
    if (P < 2 || impulseSpectra[q].size != spectrumBufferBytes (P, N))
        return false;
    const Kernels& kernels = activeKernels();
    const auto* partitions = reinterpret_cast<const Complex*> (alignedFloats (impulseSpectra[q])) + fromBin;
    const auto* ring = reinterpret_cast<const Complex*> (alignedFloats (history[c])) + fromBin;
    auto* sum = reinterpret_cast<Complex*> (sumArea (c)) + fromBin;
    const int count = toBin - fromBin;
    const Complex* heldPartition = nullptr;
    const Complex* heldSpectrum = nullptr;
    bool first = true;
    for (int j = 1; j < P; ++j)
    {
        int s = position - j;
        if (s < 0)
            s += P;
        if (! takesPart (c, q, j, s, threshold))
            continue;
        const Complex* partition = partitions + static_cast<std::size_t> (j) * N;
        const Complex* spectrum = ring + static_cast<std::size_t> (s) * N;
        if (heldPartition == nullptr)
        {
            heldPartition = partition;
            heldSpectrum = spectrum;
            continue;
        }
        if (count > 0)
            kernels.accumulateTwoProducts (sum, heldPartition, heldSpectrum, partition, spectrum, count, first);
        first = false;
        heldPartition = nullptr;
    }
    if (heldPartition != nullptr)
    {
        if (count > 0)
            (first ? kernels.multiplySpectra : kernels.multiplyAccumulateSpectra) (sum, heldPartition, heldSpectrum,
                                                                                   count);
        first = false;
    }
    return ! first;
}

void ConvolutionStage::advanceOlderSum (int c, int q, int queuedSamples)
{
    const int L = blockLength();
    if (pendingPosition[c] < 0 || L < 1 || pendingBins[c] >= fftSize)
        return;
    // In step with the next block's input: all bins once it is complete.
    constexpr int granule = 1024;
    const std::int64_t wanted = static_cast<std::int64_t> (fftSize) * std::min (queuedSamples, L) / L;
    const int target = static_cast<int> (std::min<std::int64_t> (fftSize, (wanted + granule - 1) / granule * granule));
    if (target <= pendingBins[c])
        return;
    sumOlderPartitions (c, q, pendingPosition[c], pendingThreshold[c], pendingBins[c], target);
    pendingBins[c] = target;
}

bool ConvolutionStage::sumProducts (int c, int q, int position, unsigned char threshold)
{
    // U = partition 0 x the new slot + the sum of the older partitions'
    // products, which was formed ahead of time when it is ready for this
    // slot and threshold (and is formed now otherwise).
    const int P = numPartitions();
    const int N = fftSize;
    if (P < 1 || impulseSpectra[q].size != spectrumBufferBytes (P, N))
        return false;
    int done = 0;
    if (pendingPosition[c] == position && pendingThreshold[c] == threshold)
        done = pendingBins[c];
    const bool older = sumOlderPartitions (c, q, position, threshold, done, N);
    pendingPosition[c] = -1;

    auto* u = reinterpret_cast<Complex*> (sumArea (c));
    if (! takesPart (c, q, 0, position, threshold))
        return older;
    const auto* partition = reinterpret_cast<const Complex*> (alignedFloats (impulseSpectra[q]));
    const auto* spectrum = reinterpret_cast<const Complex*> (ringSlot (c, position));
    const Kernels& kernels = activeKernels();
    (older ? kernels.multiplyAccumulateSpectra : kernels.multiplySpectra) (u, partition, spectrum, N);
    return true;
}
} // namespace qor::engine
