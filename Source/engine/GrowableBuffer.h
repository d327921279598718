#pragma once

// One resizable block of bytes on the C heap (malloc / realloc / free).
//
// - Every size is in bytes; callers convert sample counts themselves.
// - Growth leaves headroom of about half the size, in whole 4096-byte steps
//   (at least 4096, at most 4 MiB), so capacity + 96 is always a multiple of
//   4096 and repeated growth costs amortised constant time.
// - Memory goes back to the heap only on a resize with allowShrink set that
//   falls well below the capacity (or to 0).
// - A failed allocation changes nothing: `size` keeps its old value, and the
//   caller detects the failure by comparing `size` with the size it asked for.
// - No locks; one thread at a time. Never copied.
//
// The engine reads the fields directly; `data` is valid only while `size` is
// non-zero.

#include <cstdint>

namespace qor::engine
{
class GrowableBuffer
{
public:
    GrowableBuffer() = default;
    ~GrowableBuffer();
    GrowableBuffer (const GrowableBuffer&) = delete;
    GrowableBuffer& operator= (const GrowableBuffer&) = delete;

    // Sets `size` to newSize (a negative size counts as 0), reallocating when
    // it exceeds the capacity, or when allowShrink is set and it falls below the
    // shrink threshold. Returns `data` when `size` is non-zero afterwards, else
    // null.
    void* resize (int newSize, bool allowShrink);

    // Off the audio thread: grows the capacity to at least numBytes (keeping
    // `size` and the contents) and writes zeros over the capacity beyond
    // `size`, so that growth up to it later neither allocates nor touches
    // fresh pages. Returns whether the capacity suffices.
    bool reserve (int numBytes);

    unsigned char* data = nullptr;
    std::int32_t allocatedBytes = 0;
    std::int32_t size = 0;
    std::int32_t granularity = 4096;
};
} // namespace qor::engine
