#include "ImpulseLoaderAsync.h"

#include "BinaryData.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gsl/narrow>

#include <memory>
#include <utility>

namespace qor
{

namespace
{
constexpr int loaderIntervalMs = 500;

struct EmbeddedStream
{
    const char* data;
    int numBytes;
};

// Reverb type t (1 to 6) plays embedded stream t - 1.
EmbeddedStream embeddedStreamFor (int type) noexcept
{
    switch (type)
    {
        case 1: return { BinaryData::impulse1_flac, BinaryData::impulse1_flacSize };
        case 2: return { BinaryData::impulse2_flac, BinaryData::impulse2_flacSize };
        case 3: return { BinaryData::impulse3_flac, BinaryData::impulse3_flacSize };
        case 4: return { BinaryData::impulse4_flac, BinaryData::impulse4_flacSize };
        case 5: return { BinaryData::impulse5_flac, BinaryData::impulse5_flacSize };
        case 6: return { BinaryData::impulse6_flac, BinaryData::impulse6_flacSize };
        default: return { nullptr, 0 };
    }
}
} // namespace

ImpulseLoaderAsync::ImpulseLoaderAsync (sonvo::Convolver* convolverToUse, sonvo::Buffer* impulseBuffer)
    : convolver (convolverToUse)
    , irBuffer (impulseBuffer)
{
    startTimer (loaderIntervalMs);
}

// The timer base stops the timer; the owner destroys this loader on the
// message thread, so no tick can be running or follow.
ImpulseLoaderAsync::~ImpulseLoaderAsync() = default;

void ImpulseLoaderAsync::requestImpulse (int type) noexcept
{
    // Only the audio thread makes a type pending (the loader only settles the
    // state, and a prepare writes it while the callback is stopped), so a
    // plain load and store are enough here; the loader's compare-exchange
    // notices the change.
    const auto current = requestState.load (std::memory_order_relaxed);
    if (typeOf (current) == type)
        return;
    requestState.store (pack (type, true), std::memory_order_release);
}

bool ImpulseLoaderAsync::loadPending() const noexcept
{
    return (requestState.load (std::memory_order_acquire) & pendingBit) != 0;
}

int ImpulseLoaderAsync::requestedType() const noexcept
{
    return typeOf (requestState.load (std::memory_order_acquire));
}

bool ImpulseLoaderAsync::releaseRequest (int loadedType) noexcept
{
    auto expected = pack (loadedType, true);
    return requestState.compare_exchange_strong (expected, pack (loadedType, false),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed);
}

void ImpulseLoaderAsync::timerCallback()
{
    loadPendingRequest();
}

void ImpulseLoaderAsync::loadPendingRequest() noexcept
{
    const std::lock_guard<std::mutex> lock (engineLock);

    // Read under the lock: a prepare that held it meanwhile has installed the
    // selected type and left the request idle, so nothing stale is loaded.
    const auto state = requestState.load (std::memory_order_acquire);
    if ((state & pendingBit) == 0)
        return;

    const int type = typeOf (state);
    try
    {
        loadEmbeddedImpulse (type);
    }
    catch (...)
    {
        // No memory for the decode or the conversion: the engine keeps what
        // it held, the callback keeps away from it while the request stays
        // pending, and the next tick tries again.
        return;
    }
    // Fails when the audio thread asked for another type during the load:
    // that request stays pending and the next tick loads it.
    releaseRequest (type);
}

void ImpulseLoaderAsync::decodeEmbeddedImpulse (int type)
{
    const auto stream = embeddedStreamFor (type);
    if (stream.data != nullptr)
        decodeFlacImpulse (stream.data, static_cast<std::size_t> (stream.numBytes), *irBuffer);
}

void ImpulseLoaderAsync::loadEmbeddedImpulse (int type)
{
    decodeEmbeddedImpulse (type);
    // Until the convolver has taken it, irBuffer holds another impulse than
    // the engine.
    installedType.reset();
    convolver->loadImpulse (*irBuffer);
    installedType = type;

    // With nothing pending the engine now plays this type; a pending request
    // is the releasing caller's, or another type's, and stays.
    auto idle = requestState.load (std::memory_order_relaxed);
    if ((idle & pendingBit) == 0)
        requestState.compare_exchange_strong (idle, pack (type, false), std::memory_order_release,
                                              std::memory_order_relaxed);
}

void ImpulseLoaderAsync::prepareConvolver (double sampleRate, int type) noexcept
{
    bool decoded = false;
    if (installedType != type)
    {
        try
        {
            decodeEmbeddedImpulse (type);
            decoded = true;
            installedType.reset();
        }
        catch (...)
        {
            // irBuffer is unchanged: the engine keeps its impulse for now.
        }
    }

    const double heldRate = convolver->getCurrentSampleRate();
    try
    {
        convolver->prepare (sampleRate);
    }
    catch (...)
    {
        // A rate no impulse converts to (0, negative, NaN, or too large to
        // hold), or no memory for the conversion: the engine keeps the rate
        // and the impulse it has, its audio cleared.
    }

    if (decoded)
    {
        try
        {
            // prepare rebuilt from the new impulse only if it changed the rate.
            if (convolver->getCurrentSampleRate() == heldRate)
                convolver->loadImpulse (*irBuffer);
            installedType = type;
        }
        catch (...)
        {
        }
    }

    // The audio callback is stopped; its next block reads this state.
    requestState.store (pack (type, installedType != type), std::memory_order_release);
}

void decodeFlacImpulse (const void* data, std::size_t numBytes, sonvo::Buffer& destination)
{
    juce::FlacAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader (
        format.createReaderFor (new juce::MemoryInputStream (data, numBytes, false), true));
    if (reader == nullptr)
        return;

    const int numChannels = gsl::narrow<int> (reader->numChannels);
    const int numSamples = gsl::narrow<int> (reader->lengthInSamples);

    juce::AudioBuffer<float> decoded (numChannels, numSamples);
    reader->read (&decoded, 0, numSamples, 0, true, true);

    // The stream's own rate is not consulted: every embedded impulse is 44100 Hz.
    destination.sampleRate = 44100;
    // Filled aside and swapped in: a resize that runs out of memory would
    // leave the destination pointing at freed samples.
    sonvo::Buffer filled (numChannels, numSamples, destination.sampleRate);
    sonvo::copyChannelData (decoded.getArrayOfReadPointers(), filled.samples.getArrayOfWritePointers(),
                            numChannels, numSamples);
    std::swap (destination.samples, filled.samples);
}

} // namespace qor
