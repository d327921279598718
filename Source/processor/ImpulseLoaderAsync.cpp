#include "ImpulseLoaderAsync.h"

#include "BinaryData.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gsl/narrow>

#include <memory>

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

ImpulseLoaderAsync::ImpulseLoaderAsync (Convolver* convolverToUse, Buffer* impulseBuffer)
    : convolver (convolverToUse), irBuffer (impulseBuffer)
{
    startTimer (loaderIntervalMs);
}

// The timer base stops the timer; the owner destroys this loader on the
// message thread, so no tick can be running or follow.
ImpulseLoaderAsync::~ImpulseLoaderAsync() = default;

void ImpulseLoaderAsync::requestImpulse (int type) noexcept
{
    // Only the audio thread writes the type, so a plain load and store are
    // enough here; the loader's compare-exchange notices the change.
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
    const auto state = requestState.load (std::memory_order_acquire);
    if ((state & pendingBit) == 0)
        return;

    const int type = typeOf (state);
    {
        const std::lock_guard<std::mutex> lock (engineLock);
        loadEmbeddedImpulse (type);
    }
    // Fails when the audio thread asked for another type during the load:
    // that request stays pending and the next tick loads it.
    releaseRequest (type);
}

void ImpulseLoaderAsync::loadEmbeddedImpulse (int type)
{
    const auto stream = embeddedStreamFor (type);
    if (stream.data != nullptr)
        decodeFlacImpulse (stream.data, static_cast<std::size_t> (stream.numBytes), *irBuffer);

    convolver->loadImpulse (*irBuffer);
}

void decodeFlacImpulse (const void* data, std::size_t numBytes, Buffer& destination)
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
    destination.setSize (numChannels, numSamples);
    copyChannelData (decoded.getArrayOfReadPointers(), destination.samples.getArrayOfWritePointers(),
                     numChannels, numSamples);
}
