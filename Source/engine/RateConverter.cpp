#include "RateConverter.h"

#include "kernels/Kernels.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qor::engine
{
namespace
{
constexpr double pi = 3.141592653589793;
constexpr double twoPi = 6.283185307179586;

// Every byte size handed to a GrowableBuffer has to fit its int.
constexpr int maxAreaSamples = INT_MAX / static_cast<int> (sizeof (float));

float* samplesOf (GrowableBuffer& buffer)
{
    return reinterpret_cast<float*> (buffer.data);
}

int sizeInSamples (const GrowableBuffer& buffer)
{
    return buffer.size / static_cast<int> (sizeof (float));
}

// Resizes to numSamples floats; false when the buffer did not get that size.
bool resizeSamples (GrowableBuffer& buffer, std::int64_t numSamples, bool allowShrink)
{
    if (numSamples < 0 || numSamples > maxAreaSamples)
        return false;
    const int numBytes = static_cast<int> (numSamples) * static_cast<int> (sizeof (float));
    buffer.resize (numBytes, allowShrink);
    return buffer.size == numBytes;
}

double saneRate (double rate)
{
    return (std::isfinite (rate) && rate >= 1.0) ? rate : 1.0;
}

} // namespace

RateConverter::RateConverter() = default;

RateConverter::~RateConverter() = default;

void RateConverter::configureSinc()
{
    taps = 64;
    phases = 32;
}

void RateConverter::setRates (double newInputRate, double newOutputRate)
{
    newInputRate = saneRate (newInputRate);
    newOutputRate = saneRate (newOutputRate);
    if (newInputRate == inputRate && newOutputRate == outputRate)
        return;
    inputRate = newInputRate;
    outputRate = newOutputRate;
    ratio = inputRate / outputRate;
}

int RateConverter::prepareInput (int outputSamples, int numChannels, float** inputPointer)
{
    if (numChannels != 1)
        return 0;

    // The signal's past for the first outputs: half a kernel of zeros.
    const int history = taps / 2 - 1;
    if (heldSamples < history)
    {
        if (! resizeSamples (input, history, false))
        {
            heldSamples = 0;
            pendingInput = 0;
            *inputPointer = nullptr;
            return 0;
        }
        heldSamples = history;
        std::fill_n (samplesOf (input), history, 0.0f);
    }

    const double needed = static_cast<double> (taps + 4) + std::trunc (static_cast<double> (outputSamples) * ratio) - static_cast<double> (heldSamples);
    const double mostWanted = static_cast<double> (maxAreaSamples - heldSamples);
    int wanted = needed > 0.0 ? static_cast<int> (std::min (needed, mostWanted)) : 0;

    for (;;)
    {
        resizeSamples (input, static_cast<std::int64_t> (heldSamples) + wanted, false);
        const int room = sizeInSamples (input) - heldSamples;
        if (room == wanted)
            break;
        // The allocation failed: take what there is, or ask for half.
        if (wanted <= 4 || room != 0)
        {
            wanted = std::max (room, 0);
            break;
        }
        wanted /= 2;
    }

    *inputPointer = samplesOf (input) + heldSamples;
    pendingInput = wanted;
    return wanted;
}

int RateConverter::produceOutput (float* destination, int inputSamples, int outputSamples,
                                  int numChannels)
{
    if (numChannels != 1)
        return 0;

    inputSamples = std::max (inputSamples, 0);
    heldSamples += std::min (inputSamples, pendingInput);
    int available = heldSamples;

    // Less input than announced means the signal ends here: zeros after it
    // let the last outputs see silence rather than stale memory.
    if (inputSamples < pendingInput)
    {
        const std::int64_t tail = 2 * (static_cast<std::int64_t> (taps) + pendingInput - inputSamples);
        if (resizeSamples (input, heldSamples + tail, false))
        {
            std::fill_n (samplesOf (input) + heldSamples, tail, 0.0f);
            available = heldSamples + static_cast<int> (tail);
        }
    }
    // The announced input is now taken; a second call must not count it again.
    pendingInput = 0;

    buildSincTable (ratio > 1.0 ? 1.0 / (ratio * 1.03) : 1.0);
    const int numTaps = tableTaps;
    const float* table = samplesOf (sincTable);
    const float* area = samplesOf (input);

    int produced = 0;
    double p = position;
    const double lastStart = static_cast<double> (available - numTaps - 1);
    while (produced < outputSamples)
    {
        // A batch of outputs at once when all their positions are in range:
        // the same positions, rows and sums as one at a time.
        if (numTaps > 0 && numTaps % 4 == 0 && outputSamples - produced >= batchOutputs)
        {
            double positions[batchOutputs];
            int count = 0;
            double q = p;
            for (; count < batchOutputs; ++count)
            {
                if (std::trunc (q) >= lastStart)
                    break;
                positions[count] = q;
                q += ratio;
            }
            if (count == batchOutputs)
            {
                interpolateSincMonoBatch (destination + produced, area, positions, table, numTaps);
                produced += batchOutputs;
                p = q;
                continue;
            }
        }
        const double whole = std::trunc (p);
        if (whole >= lastStart)
            break;
        const int n = static_cast<int> (whole);
        interpolateSincMono (destination + produced, area + n, p - whole, table, numTaps);
        ++produced;
        p += ratio;
    }

    // Outputs whose position lies past the last real sample were made from the
    // tail alone; they stay written but are not counted.
    if (produced > 0 && available > heldSamples)
    {
        const double d = (p - heldSamples + (numTaps / 2 - 1)) / ratio;
        if (d > 0.0)
        {
            const double excess = std::trunc (d + 0.5);
            produced = excess >= produced ? 0 : produced - static_cast<int> (excess);
        }
    }

    const double consumed = std::trunc (p);
    position = p - consumed;
    if (consumed < heldSamples)
    {
        const int k = static_cast<int> (consumed);
        heldSamples -= k;
        if (k > 0)
            std::memmove (samplesOf (input), samplesOf (input) + k,
                          static_cast<std::size_t> (heldSamples) * sizeof (float));
    }
    else
    {
        heldSamples = 0;
    }
    resizeSamples (input, heldSamples, false);

    return produced;
}

void RateConverter::resetPosition (double newPosition)
{
    // A negative position would read before the history.
    position = newPosition > 0.0 ? newPosition : 0.0;
    pendingInput = 0;
    heldSamples = 0;
}

void RateConverter::buildSincTable (double newCutoff)
{
    if (newCutoff == cutoff && tableTaps == taps && tablePhases == phases)
        return;

    cutoff = newCutoff;
    tablePhases = phases;
    const int rowLength = taps;
    const int numEntries = (phases + 1) * rowLength;
    if (! resizeSamples (sincTable, numEntries, true))
    {
        tableTaps = 0;
        return;
    }
    tableTaps = rowLength;

    float* table = samplesOf (sincTable);
    const int half = rowLength / 2;
    double sum = 0.0;
    for (int r = 0; r <= phases; ++r)
    {
        const double f = static_cast<double> (r) / phases;
        for (int t = 0; t < rowLength; ++t)
        {
            float& entry = table[r * rowLength + t];
            if ((r == 0 && t == half) || (r == phases && t == half - 1))
            {
                entry = 1.0f;
                continue;
            }
            const double q = t + f;
            const double w = q * (twoPi / rowLength);
            const double window = 0.35875 - 0.48829 * std::cos (w) + 0.14128 * std::cos (2.0 * w) - 0.01168 * std::cos (3.0 * w);
            const double a = pi * cutoff * (q - half);
            const double value = window * std::sin (a) / a;
            // The last row repeats the first one shifted by a tap; it is left
            // out of the sum so that the sum spans exactly `phases` rows.
            if (r < phases)
                sum += value;
            entry = static_cast<float> (value);
        }
    }

    // The 1 is the centre entry of row 0. Afterwards every row sums to 1
    // within float rounding, so a constant passes at unit gain.
    const double k = phases / (sum + 1.0);
    for (int i = 0; i < numEntries; ++i)
        table[i] = static_cast<float> (static_cast<double> (table[i]) * k);
}

void RateConverter::interpolateSincMono (float* destination, const float* in, double fraction,
                                         const float* table, int numTaps) const
{
    const double scaled = fraction * tablePhases;
    const int i = std::min (static_cast<int> (scaled), tablePhases - 1);
    const double g = scaled - i;

    const float* rowB = table + (tablePhases - i) * numTaps;
    const float* rowA = rowB - numTaps;
    double sumB = 0.0;
    double sumA = 0.0;
    for (int t = 0; t < numTaps; ++t)
    {
        sumB += static_cast<double> (in[t] * rowB[t]);
        sumA += static_cast<double> (in[t] * rowA[t]);
    }
    *destination = static_cast<float> ((1.0 - g) * sumB + g * sumA);
}

void RateConverter::interpolateSincMonoBatch (float* destination, const float* area, const double* positions,
                                              const float* table, int numTaps) const
{
    const float* in[batchOutputs];
    const float* rowB[batchOutputs];
    const float* rowA[batchOutputs];
    double g[batchOutputs];
    for (int j = 0; j < batchOutputs; ++j)
    {
        const double whole = std::trunc (positions[j]);
        const double scaled = (positions[j] - whole) * tablePhases;
        const int i = std::min (static_cast<int> (scaled), tablePhases - 1);
        g[j] = scaled - i;
        in[j] = area + static_cast<int> (whole);
        rowB[j] = table + (tablePhases - i) * numTaps;
        rowA[j] = rowB[j] - numTaps;
    }
    activeKernels().sincBatch (destination, in, rowB, rowA, g, numTaps);
}
} // namespace qor::engine
