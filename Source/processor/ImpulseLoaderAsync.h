#pragma once

// ImpulseLoaderAsync: swaps the convolver's impulse response when the audio
// thread asks for another reverb type.
//
// - The request state is (type, pending). While idle it names the type whose
//   impulse the engine holds: the constructor's direct load and a prepare
//   leave it idle on the type they installed, so that type is never asked for
//   again and its blocks are never quieted.
// - The audio thread posts the wanted type with requestImpulse (one atomic
//   load, at most one atomic store) and reads loadPending (one acquire load);
//   live, it never decodes, allocates, locks or waits here.
// - Every 500 ms the timer (message thread) takes engineLock, reads a pending
//   request, decodes the embedded FLAC impulse of that type into the impulse
//   buffer and has the convolver rebuild from it; then it releases the
//   request with a compare-exchange that fails when another type arrived
//   meanwhile, so that type stays pending for the next tick. The state is read
//   inside the lock, so a tick that waited for a prepare never loads a type
//   that the prepare has replaced.
// - An offline render may block: its callback runs the same step itself
//   (loadPendingRequest), engineLock included, instead of waiting for a tick.
// - While a request is pending the audio thread leaves the engine alone; the
//   release (release ordering) happens only after the new engine is complete.
// - A load that throws (no memory for the decode or the conversion) leaves the
//   engine as it was and the request pending: the next tick tries again.
// - engineLock is also held by the processor around prepareConvolver, so a
//   rebuild and a prepare never overlap. Live, it is never taken on the audio
//   thread.
// - Types 1 to 6 select the embedded streams; any other type decodes nothing
//   and rebuilds the engine from the impulse already held.

#include "Buffer.h"
#include "Convolver.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qor
{

class ImpulseLoaderAsync : public juce::Timer
{
public:
    // Stores both (non-owned) pointers, starts idle with type -1 ("nothing
    // requested yet") and starts the 500 ms timer.
    ImpulseLoaderAsync (sonvo::Convolver* convolverToUse, sonvo::Buffer* impulseBuffer);
    ~ImpulseLoaderAsync() override;

    // Audio thread: posts (type, pending) unless type is the one last requested.
    void requestImpulse (int type) noexcept;

    // Any thread: whether a request waits for the loader (acquire).
    bool loadPending() const noexcept;
    // Any thread: the type last requested (-1 before the first request).
    int requestedType() const noexcept;

    // Message thread, every 500 ms: loadPendingRequest.
    void timerCallback() override;

    // Takes engineLock, then loads the type of a pending request, if any, and
    // releases the request. Never throws: a failed load leaves the request
    // pending. Blocks for as long as a load takes: the message thread, or the
    // audio callback of an offline render.
    void loadPendingRequest() noexcept;

    // Decodes the impulse of that type (1 to 6; nothing otherwise) into the
    // impulse buffer and installs it in the convolver; when no request is
    // pending, the request state becomes idle for that type. The caller keeps
    // the engine to itself meanwhile (engineLock, or the processor's
    // constructor). Throws what decoding or the convolver throws; the engine
    // then keeps the impulse it held.
    void loadEmbeddedImpulse (int type);

    // The processor's prepare, with engineLock held and the audio callback
    // stopped: prepares the convolver for sampleRate with the impulse of
    // `type` installed. A type other than the installed one is decoded before
    // the rate changes, so that its impulse is converted only once. Leaves the
    // request idle for `type`, or pending for it when its load failed (the
    // next tick tries again). A rate the convolver refuses keeps the rate
    // held. Never throws.
    void prepareConvolver (double sampleRate, int type) noexcept;

    // Clears the pending flag if the request is still (loadedType, pending);
    // returns false, leaving the request pending, when another type was
    // requested since. Used after a load.
    bool releaseRequest (int loadedType) noexcept;

private:
    // Decodes the impulse of that type into irBuffer (1 to 6; nothing otherwise).
    void decodeEmbeddedImpulse (int type);

    // The request state packed into one word: the type's 32 bits below, the
    // pending flag in bit 32. Loaded, stored and exchanged only as a whole.
    static constexpr std::uint64_t pendingBit = std::uint64_t { 1 } << 32;
    static constexpr std::uint64_t pack (int type, bool pending) noexcept
    {
        return std::uint64_t { static_cast<std::uint32_t> (type) } | (pending ? pendingBit : 0);
    }
    static constexpr int typeOf (std::uint64_t state) noexcept
    {
        return static_cast<int> (static_cast<std::uint32_t> (state & 0xffffffffu));
    }

    std::atomic<std::uint64_t> requestState { pack (-1, false) };
    static_assert (std::atomic<std::uint64_t>::is_always_lock_free,
                   "the request state must be one lock-free word");

    sonvo::Convolver* convolver;
    sonvo::Buffer* irBuffer;
    // The type whose impulse both the engine and irBuffer hold; empty when a
    // failed load may have left them holding different ones. engineLock.
    std::optional<int> installedType;

public:
    std::mutex engineLock;

private:
    JUCE_DECLARE_NON_COPYABLE (ImpulseLoaderAsync)
};

// Decodes one whole FLAC stream held in memory (not copied) into destination:
// rate set to 44100 whatever the stream says, all channels and frames as
// 32-bit floats at full scale about +-1.0. A stream that yields no reader
// leaves destination untouched. A channel count or length that does not fit
// an int throws gsl::narrowing_error before anything is written; a stream
// without channels or frames throws gsl::fail_fast from Buffer::setSize. Any
// throw (std::bad_alloc included) leaves the samples as they were. Allocates;
// not for a live audio thread.
void decodeFlacImpulse (const void* data, std::size_t numBytes, sonvo::Buffer& destination);

} // namespace qor
