#pragma once

// A first-in-first-out queue of bytes kept contiguous in one GrowableBuffer,
// so that a reader gets one pointer to everything unread.
//
// - Sizes and positions are bytes; the unread bytes run from `readPosition`
//   to `storage.size`.
// - The storage only grows (never shrinks) through queue operations; once
//   more than half of it has been read, the unread rest is moved to the front.
//   So at a steady block size the queue stops allocating after the first
//   blocks.
// - append() returns null when the storage cannot grow; nothing else fails.
// - No locks; one thread at a time.

#include "GrowableBuffer.h"

#include <cstdint>

namespace qor::engine
{
class SampleQueue
{
public:
    // Appends numBytes bytes copied from source, or leaves them unwritten for
    // the caller to fill when source is null. Returns the new bytes, or null
    // when numBytes < 1 or the storage cannot grow (nothing is appended then).
    void* append (const void* source, int numBytes);

    // Marks numBytes bytes as read (the read position stays within 0 and the
    // write end); compacts when more than half of the storage has been read.
    void consume (int numBytes);

    // The first unread byte, or null when nothing is unread.
    void* readPointer();
    const void* readPointer() const;

    // Unread bytes.
    int available() const;

    // Empties the queue; the capacity stays.
    void clear();

    GrowableBuffer storage;
    std::int32_t readPosition = 0;
};
} // namespace qor::engine
