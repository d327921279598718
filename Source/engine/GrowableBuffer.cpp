#include "GrowableBuffer.h"

#include "AllocHook.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qor::engine
{
namespace
{
constexpr std::int64_t pageBytes = 4096;
constexpr std::int64_t maxHeadroom = 4194304;
// Leaves room for the heap's own header, so that a capacity plus that header
// fills whole pages.
constexpr std::int64_t heapHeaderBytes = 96;

// Capacity for n bytes in use: about half of n again as headroom.
std::int64_t grownCapacity (std::int64_t n, std::int64_t granularity)
{
    if (n == 0)
        return 0;
    std::int64_t headroom = std::max (n / 2, granularity) / pageBytes * pageBytes;
    headroom = std::clamp (headroom, pageBytes, maxHeadroom);
    return (n + heapHeaderBytes + headroom) / pageBytes * pageBytes - heapHeaderBytes;
}
} // namespace

GrowableBuffer::~GrowableBuffer()
{
    std::free (data);
}

void* GrowableBuffer::resize (int newSize, bool allowShrink)
{
    const int n = std::max (newSize, 0);

    std::int64_t shrinkThreshold = 0;
    if (allowShrink && n < size)
    {
        const std::int64_t capacity = allocatedBytes;
        shrinkThreshold = std::max<std::int64_t> (1, std::min (capacity - 4 * static_cast<std::int64_t> (granularity), capacity / 2));
    }

    if (n > allocatedBytes || n < shrinkThreshold)
    {
        const std::int64_t capacity = grownCapacity (n, granularity);
        // A capacity the 32-bit field cannot hold counts as a failed allocation.
        if (capacity > INT32_MAX)
            return size != 0 ? data : nullptr;

        if (capacity != allocatedBytes)
        {
            if (capacity == 0)
            {
                std::free (data);
                data = nullptr;
                allocatedBytes = 0;
                size = 0;
                return nullptr;
            }

            void* storage = engineRealloc (data, static_cast<std::size_t> (capacity));
            if (storage == nullptr)
            {
                // realloc failed and left the old block alone: try a fresh one.
                storage = engineMalloc (static_cast<std::size_t> (capacity));
                if (storage == nullptr)
                    return size != 0 ? data : nullptr;
                if (data != nullptr)
                {
                    std::memcpy (storage, data, static_cast<std::size_t> (std::min (size, n)));
                    std::free (data);
                }
            }
            data = static_cast<unsigned char*> (storage);
            allocatedBytes = static_cast<std::int32_t> (capacity);
        }
    }

    size = n;
    return size != 0 ? data : nullptr;
}

bool GrowableBuffer::reserve (int numBytes)
{
    if (numBytes > allocatedBytes)
    {
        const int inUse = size;
        resize (numBytes, false);
        if (size != numBytes)
            return false;
        size = inUse;
    }
    if (allocatedBytes > size)
        std::memset (data + size, 0, static_cast<std::size_t> (allocatedBytes - size));
    return true;
}
} // namespace qor::engine
