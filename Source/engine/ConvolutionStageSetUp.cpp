// The stage's set-up: the impulse's partitions, the channels' storage sized
// for the processing shape, and the reset. The per-block path is in
// ConvolutionStage.cpp.

#include "ConvolutionStageLayout.h"

#include <cmath>

namespace qor::engine
{
namespace
{
// Resizes (shrinking allowed) and reports success; a size that cannot be
// represented, or an allocation that fails, frees the buffer instead so that
// no stale content of another shape survives.
bool resizeExactly (GrowableBuffer& buffer, int bytes)
{
    if (bytes >= 0)
    {
        buffer.resize (bytes, true);
        if (buffer.size == bytes)
            return true;
    }
    buffer.resize (0, true);
    return bytes == 0;
}

bool isPowerOfTwoFftSize (int size)
{
    return size >= 2 && size <= largestFftSize && (size & (size - 1)) == 0;
}
} // namespace

ConvolutionStage::ConvolutionStage()
{
    SplitRadixFft::initialiseTables();
}

ConvolutionStage::~ConvolutionStage() = default; // members go in reverse order, workspace first

int ConvolutionStage::numPartitions() const
{
    const int L = blockLength();
    if (L < 1 || impulseLength < 1)
        return 0;
    return static_cast<int> ((static_cast<std::int64_t> (impulseLength) + L - 1) / L);
}

bool ConvolutionStage::isSetUp (int channel) const
{
    return history[channel].size >= 16 * bytesPerSample && overlap[channel].size >= bytesPerSample;
}

int ConvolutionStage::loadPartitions (const ImpulseData& impulse, int newFftSize, int offset, int maxLength,
                                      bool direct)
{
    const int sourceChannels = std::min (std::max (static_cast<int> (impulse.numChannels), 1), 2);

    // Segment length per channel and overall.
    int taps[2] = { 0, 0 };
    const float* sources[2] = { nullptr, nullptr };
    impulseLength = 0;
    for (int c = 0; c < sourceChannels; ++c)
    {
        const int length = impulse.channels[c].size / bytesPerSample;
        int t = length - offset;
        if (maxLength != 0 && t > maxLength)
            t = maxLength;
        taps[c] = std::max (t, 0);
        if (taps[c] > 0)
            sources[c] = reinterpret_cast<const float*> (impulse.channels[c].data) + offset;
        impulseLength = std::max (impulseLength, taps[c]);
    }

    // Two byte-identical channels count as one.
    impulseChannels = sourceChannels;
    if (sourceChannels >= 2)
    {
        const GrowableBuffer& first = impulse.channels[0];
        const GrowableBuffer& second = impulse.channels[1];
        if (first.size == second.size && (first.size == 0 || std::memcmp (first.data, second.data, static_cast<std::size_t> (first.size)) == 0))
            impulseChannels = 1;
    }

    // Forces a channel set-up on the next pushInput.
    numChannels = -1;

    if (direct || ! isPowerOfTwoFftSize (newFftSize))
    {
        // Direct form: the taps reversed, unscaled.
        fftSize = 0;
        for (int c = 0; c < impulseChannels; ++c)
        {
            const int t = taps[c];
            const int bytes = t < 1 ? 0 : (t + alignmentSlackFloats) * bytesPerSample;
            if (! resizeExactly (impulseSpectra[c], bytes) || t < 1)
                continue;
            float* reversed = alignedFloats (impulseSpectra[c]);
            for (int k = 0; k < t; ++k)
                reversed[k] = sources[c][t - 1 - k];
        }
        for (int c = 0; c < 2; ++c)
        {
            inputs[c].clear();
            directHistory[c].clear();
            outputs[c].clear();
        }
        return 0;
    }

    // FFT form: zero-padded partitions of L taps, scaled by 1/fftSize,
    // flushed, then transformed unless silent. Channel 0 of a two-channel
    // impulse carries channel 1 in its imaginary parts.
    fftSize = newFftSize;
    const int L = blockLength();
    const int P = numPartitions();
    const float scale = static_cast<float> (1.0 / fftSize);

    for (int c = 0; c < impulseChannels; ++c)
    {
        const bool hasPairedSource = c < impulseChannels - 1;
        const bool spectraSized = resizeExactly (impulseSpectra[c], spectrumBufferBytes (P, fftSize));
        const bool flagsSized = resizeExactly (impulseBlockFlags[c], P);
        if (! spectraSized || P < 1)
            continue;

        float* partition = alignedFloats (impulseSpectra[c]);
        unsigned char* flags = flagsSized ? impulseBlockFlags[c].data : nullptr;
        const float* realSource = sources[c];
        const float* imagSource = hasPairedSource ? sources[c + 1] : nullptr;
        int remaining = taps[c];
        int remainingImag = hasPairedSource ? taps[c + 1] : 0;

        for (int j = 0; j < P; ++j, partition += 2 * static_cast<std::ptrdiff_t> (fftSize))
        {
            const int n = std::min (std::max (remaining, 0), L);
            const int nImag = imagSource != nullptr ? std::min (std::max (remainingImag, 0), n) : 0;
            std::memset (partition, 0, static_cast<std::size_t> (fftSize) * 2 * sizeof (float));

            float largestReal = 0.0f;
            float largestImag = 0.0f;
            for (int k = 0; k < n; ++k)
            {
                const float tap = realSource[k];
                const float magnitude = std::fabs (tap);
                if (magnitude > largestReal) // a NaN never raises it
                    largestReal = magnitude;
                partition[2 * k] = flushDenormal (tap * scale);
            }
            for (int k = 0; k < nImag; ++k)
            {
                const float tap = imagSource[k];
                const float magnitude = std::fabs (tap);
                if (magnitude > largestImag)
                    largestImag = magnitude;
                partition[2 * k + 1] = flushDenormal (tap * scale);
            }

            unsigned char flag = flagSilent;
            if (static_cast<double> (largestReal) > silentTapThreshold || static_cast<double> (largestImag) > silentTapThreshold)
            {
                flag = static_cast<double> (largestReal) > silentTapThreshold ? flagOwn : flagShared;
                SplitRadixFft::transform (reinterpret_cast<Complex*> (partition), fftSize, false);
            }
            if (flags != nullptr)
                flags[j] = flag;

            remaining -= n;
            remainingImag -= n;
            if (realSource != nullptr)
                realSource += n;
            if (imagSource != nullptr)
                imagSource += n;
        }
    }
    return L;
}

void ConvolutionStage::setUpChannels (int newNumChannels)
{
    const int L = blockLength();
    const int P = numPartitions();
    const bool hasTaps = P > 0;
    numChannels = newNumChannels;
    historyPosition[0] = 0;
    historyPosition[1] = 0;
    pendingPosition[0] = pendingPosition[1] = -1;

    // Without its scratch space no channel can be rendered: none is set up.
    const bool haveWorkspace = ! hasTaps || resizeExactly (workspace, workspaceBytes());
    if (hasTaps && haveWorkspace)
        std::memset (workspace.data, 0, static_cast<std::size_t> (workspace.size));

    int level = 0;
    for (int c = 0; c < 2; ++c)
    {
        const int pending = outputs[c].available() + inputs[c].queuedBytes;
        level = std::max (level, pending);
        if (c < newNumChannels)
        {
            if (! hasTaps && inputs[c].queuedBytes > 0)
            {
                const int queued = inputs[c].queuedBytes;
                if (void* destination = outputs[c].append (nullptr, queued))
                    inputs[c].copyTo (destination, queued);
                inputs[c].clear();
            }
            // A channel coming into use is brought level with the others.
            if (pending < level)
                appendZeroBytes (outputs[c], level - pending);
        }
        else
        {
            inputs[c].clear();
            outputs[c].clear();
        }

        resizeExactly (historyFlags[c], P);
        const bool inUse = c < newNumChannels && haveWorkspace;
        if (! resizeExactly (history[c], inUse && hasTaps ? spectrumBufferBytes (P, fftSize) : 0) || ! resizeExactly (overlap[c], inUse ? L * bytesPerSample : 0))
        {
            // Not set up: the channel queues nothing and is never rendered.
            history[c].resize (0, true);
            overlap[c].resize (0, true);
        }
        for (GrowableBuffer* buffer : { &historyFlags[c], &history[c], &overlap[c] })
            if (buffer->size > 0)
                std::memset (buffer->data, 0, static_cast<std::size_t> (buffer->size));
    }
}

void ConvolutionStage::clearState()
{
    historyPosition[0] = 0;
    historyPosition[1] = 0;
    pendingPosition[0] = pendingPosition[1] = -1;
    for (int c = 0; c < 2; ++c)
    {
        inputs[c].clear();
        directHistory[c].clear();
        outputs[c].clear();
        for (GrowableBuffer* buffer : { &historyFlags[c], &history[c], &overlap[c] })
            if (buffer->size > 0)
                std::memset (buffer->data, 0, static_cast<std::size_t> (buffer->size));
    }
    // Channels whose set-up could not be allocated get another try here, off
    // the audio thread, rather than staying silent until the next impulse.
    if (! channelsSetUp())
        setUpChannels (numChannels);
}

bool ConvolutionStage::channelsSetUp() const
{
    if (fftSize < 1 || numPartitions() < 1 || numChannels < 1)
        return true;
    bool all = workspace.size == workspaceBytes();
    for (int c = 0; c < numChannels; ++c)
        all = all && isSetUp (c);
    return all;
}

void ConvolutionStage::reserve (int newNumChannels, int maxBlockSize)
{
    newNumChannels = clampChannelCount (newNumChannels);
    const std::int64_t n = std::clamp (maxBlockSize, 0, maxSamplesPerCall);
    if (fftSize < 1)
        pushInputDirect (nullptr, 0, newNumChannels);
    else if (newNumChannels != numChannels || ! channelsSetUp())
        setUpChannels (newNumChannels);

    // Per channel, unread output and queued input together never exceed one
    // block, its stagger and one call's samples (the direct form: one call's
    // output; its history, the taps and one call). A queue compacts once half
    // of its storage is read, so its storage needs twice its most unread bytes.
    const std::int64_t L = blockLength();
    const std::int64_t most = fftSize < 1 ? n : L + L / 4 + n;
    const auto bytes = [] (std::int64_t samples)
    {
        return static_cast<int> (std::min<std::int64_t> (samples * bytesPerSample, INT32_MAX));
    };
    for (int c = 0; c < numChannels; ++c)
    {
        outputs[c].storage.reserve (bytes (2 * most));
        if (fftSize < 1)
        {
            const GrowableBuffer& tapBuffer = impulseSpectra[c < impulseChannels ? c : c - impulseChannels];
            const int t = std::max (tapBuffer.size / bytesPerSample - alignmentSlackFloats, 0);
            directHistory[c].storage.reserve (bytes (2 * (t + n)));
        }
        else if (isSetUp (c))
        {
            inputs[c].reserve (bytes (most), bytes (n));
        }
    }
}
} // namespace qor::engine
