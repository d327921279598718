/*
 * Tests GrowableBuffer, a byte buffer with data, size and capacity in allocatedBytes, whose resize
 * grows the capacity to whole 4096-byte pages less 96 bytes, keeps contents across growth and
 * shrinking, falls back to malloc when realloc fails, gives memory back only when shrinking is
 * allowed and the size drops below a threshold, and leaves everything unchanged on a failed
 * allocation. reserve grows capacity ahead of use. ScriptedHeap counts heap calls and can make
 * malloc, realloc or both fail.
 */
#include "ContainerTestSupport.h"
#include "GrowableBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

using namespace qor::engine;
using namespace qor::test;

TEST (GrowableBuffer, StartsEmpty)
{
    // A default buffer owns nothing and uses a 4096-byte granularity.
    GrowableBuffer buffer;
    EXPECT_EQ (buffer.data, nullptr);
    EXPECT_EQ (buffer.allocatedBytes, 0);
    EXPECT_EQ (buffer.size, 0);
    EXPECT_EQ (buffer.granularity, 4096);
}

TEST (GrowableBuffer, FirstGrowthGivesHeadroomOfHalfInWholePages)
{
    struct Case
    {
        int size;
        int capacity;
    };
    // Each row pairs a first requested size with the capacity it must produce, e.g. 4000 needs
    // 8096 = 2 * 4096 - 96.
    const Case cases[] = {
        { 1, 4000 },
        { 3999, 4000 },
        { 4000, 8096 },
        { 8191, 12192 },
        { 8192, 12192 },
        { 12192, 16288 },
        { 65536, 98208 },
        { 8388608, 12582816 },
        { 8388610, 12582816 },
        { 12582816, 16777120 },
        { 16777216, 20971424 },
    };
    for (const Case& c : cases)
    {
        GrowableBuffer buffer;
        // resize returns the data pointer, which must be the buffer's own.
        void* result = buffer.resize (c.size, false);
        EXPECT_EQ (buffer.allocatedBytes, c.capacity) << "size " << c.size;
        EXPECT_EQ (buffer.size, c.size);
        EXPECT_EQ (result, buffer.data);
        EXPECT_NE (result, nullptr);
        // Every capacity is whole pages minus 96 bytes.
        EXPECT_EQ ((buffer.allocatedBytes + 96) % 4096, 0);
    }
}

TEST (GrowableBuffer, ResizeWithinCapacityOrToSameSizeDoesNotReallocate)
{
    ScriptedHeap heap;
    GrowableBuffer buffer;
    // Zero and negative sizes return null and cost no heap call.
    EXPECT_EQ (buffer.resize (0, true), nullptr);
    EXPECT_EQ (buffer.resize (-5, false), nullptr);
    EXPECT_EQ (buffer.size, 0);
    EXPECT_EQ (heap.calls(), 0);

    buffer.resize (3000, false);
    unsigned char* storage = buffer.data;
    EXPECT_EQ (heap.calls(), 1);
    // Resizing to the same size or within capacity returns the same storage without a call.
    EXPECT_EQ (buffer.resize (3000, true), storage);
    EXPECT_EQ (buffer.resize (4000, false), storage); // capacity is exactly 4000
    EXPECT_EQ (buffer.resize (10, true), storage);    // too small a buffer to give memory back
    EXPECT_EQ (heap.calls(), 1);
    EXPECT_EQ (buffer.allocatedBytes, 4000);

    EXPECT_EQ (buffer.resize (-1, false), nullptr); // negative counts as 0, capacity stays
    EXPECT_EQ (buffer.size, 0);
    EXPECT_EQ (buffer.allocatedBytes, 4000);
    EXPECT_EQ (buffer.resize (0, true), nullptr); // already empty: nothing to give back
    EXPECT_EQ (buffer.allocatedBytes, 4000);
    EXPECT_EQ (buffer.data, storage);
    EXPECT_EQ (heap.calls(), 1);
}

TEST (GrowableBuffer, ShrinksOnlyWhenAskedAndBelowThreshold)
{
    struct Case
    {
        int startSize;
        int newSize;
        bool allowShrink;
        int capacity;
    };
    const Case cases[] = {
        { 65536, 50000, true, 98208 }, // threshold min(98208 - 16384, 98208 / 2) = 49104
        { 65536, 49104, true, 98208 },
        { 65536, 49103, true, 69536 },
        { 65536, 40000, true, 53152 },
        { 65536, 40000, false, 98208 },
        { 65536, 1, false, 98208 },
        { 16288, 4000, true, 20384 }, // threshold min(20384 - 16384, 20384 / 2) = 4000
        { 16288, 3999, true, 4000 },
        { 12192, 1, true, 16288 }, // capacity 16288: only a resize to 0 gives memory back
        { 12192, 0, true, 0 },
        { 12192, 0, false, 16288 },
    };
    for (const Case& c : cases)
    {
        // Seeded per case so contents are reproducible.
        std::mt19937 rng (static_cast<unsigned> (c.startSize + c.newSize));
        GrowableBuffer buffer;
        buffer.resize (c.startSize, false);
        const auto bytes = randomBytes (rng, c.startSize);
        std::copy (bytes.begin(), bytes.end(), buffer.data);

        void* result = buffer.resize (c.newSize, c.allowShrink);
        SCOPED_TRACE (testing::Message() << c.startSize << " -> " << c.newSize << (c.allowShrink ? " shrinking" : ""));
        EXPECT_EQ (buffer.allocatedBytes, c.capacity);
        EXPECT_EQ (buffer.size, c.newSize);
        if (c.newSize == 0)
        {
            EXPECT_EQ (result, nullptr);
            // data is null exactly when the memory was given back.
            EXPECT_EQ (buffer.data == nullptr, c.capacity == 0);
        }
        else
        {
            EXPECT_EQ (result, buffer.data);
            // The kept prefix must survive a shrink byte for byte.
            EXPECT_TRUE (std::equal (buffer.data, buffer.data + c.newSize, bytes.begin()));
        }
    }
}

TEST (GrowableBuffer, GrowthKeepsContentsAlsoThroughMallocFallback)
{
    for (bool reallocFails : { false, true })
    {
        ScriptedHeap heap;
        std::mt19937 rng (7);
        GrowableBuffer buffer;
        const auto bytes = randomBytes (rng, 5000);
        buffer.resize (5000, false);
        std::copy (bytes.begin(), bytes.end(), buffer.data);

        // With realloc failing, growth must go through malloc and still keep the contents.
        heap.failRealloc = reallocFails;
        buffer.resize (70000, false);
        ASSERT_EQ (buffer.size, 70000);
        // 102304 = 25 * 4096 - 96.
        EXPECT_EQ (buffer.allocatedBytes, 102304);
        EXPECT_TRUE (std::equal (bytes.begin(), bytes.end(), buffer.data));

        // Shrinking through the fallback copies only what is kept.
        buffer.resize (3000, true);
        ASSERT_EQ (buffer.size, 3000);
        EXPECT_EQ (buffer.allocatedBytes, 4000);
        EXPECT_TRUE (std::equal (buffer.data, buffer.data + 3000, bytes.begin()));
        // The fallback costs one malloc for the growth and one for the shrink; plain realloc needs
        // none.
        EXPECT_EQ (heap.mallocCalls, reallocFails ? 2 : 0);
    }
}

TEST (GrowableBuffer, FailedAllocationKeepsEverything)
{
    ScriptedHeap heap;
    GrowableBuffer buffer;
    heap.failEverything();
    // A failed first allocation returns null and leaves the buffer empty.
    EXPECT_EQ (buffer.resize (100, false), nullptr);
    EXPECT_EQ (buffer.size, 0);
    EXPECT_EQ (buffer.allocatedBytes, 0);
    EXPECT_EQ (buffer.data, nullptr);

    heap.failMalloc = heap.failRealloc = false;
    buffer.resize (4000, false);
    buffer.data[3999] = 42;
    unsigned char* storage = buffer.data;
    heap.failEverything();
    for (bool shrink : { false, true })
    {
        // A failed growth returns the old storage and keeps size, capacity and contents, whether
        // or not shrinking is allowed.
        EXPECT_EQ (buffer.resize (9000, shrink), storage); // growth fails
        EXPECT_EQ (buffer.size, 4000);
        EXPECT_EQ (buffer.allocatedBytes, 8096);
        EXPECT_EQ (buffer.data, storage);
        EXPECT_EQ (buffer.data[3999], 42);
    }
    EXPECT_EQ (buffer.resize (0, true), nullptr); // freeing needs no allocation
    EXPECT_EQ (buffer.allocatedBytes, 0);
    EXPECT_EQ (buffer.data, nullptr);
}

TEST (GrowableBuffer, CapacityBeyond32BitsIsAFailedAllocation)
{
    ScriptedHeap heap;
    GrowableBuffer buffer;
    buffer.resize (100, false);
    unsigned char* storage = buffer.data;
    // INT_MAX returns the old storage with size and capacity unchanged.
    EXPECT_EQ (buffer.resize (INT_MAX, false), storage);
    EXPECT_EQ (buffer.size, 100);
    EXPECT_EQ (buffer.allocatedBytes, 4000);
    EXPECT_EQ (heap.calls(), 1); // nothing was even tried
}

TEST (GrowableBuffer, ReserveKeepsTheContentsAndLaterGrowthWithinItAllocatesNothing)
{
    std::mt19937 rng (11u);
    GrowableBuffer buffer;
    buffer.resize (100, false);
    const std::vector<unsigned char> bytes = randomBytes (rng, 100);
    std::copy (bytes.begin(), bytes.end(), buffer.data);

    ScriptedHeap heap;
    // reserve returns true on success and keeps size and contents.
    ASSERT_TRUE (buffer.reserve (50000));
    EXPECT_EQ (buffer.size, 100);
    EXPECT_EQ (contents (buffer), bytes);
    EXPECT_GE (buffer.allocatedBytes, 50000);
    // The rest of the capacity has been written.
    EXPECT_TRUE (std::all_of (buffer.data + 100, buffer.data + buffer.allocatedBytes, [] (unsigned char b)
                              { return b == 0; }));
    const int callsAfterReserve = heap.calls();
    // A reserve below the current capacity succeeds, and growth up to 50000 then makes no heap
    // call.
    EXPECT_TRUE (buffer.reserve (20000));
    buffer.resize (50000, false);
    EXPECT_EQ (heap.calls(), callsAfterReserve);

    // Failure: false, and nothing changes.
    const int capacity = buffer.allocatedBytes;
    heap.failEverything();
    // A failed reserve returns false and changes neither size nor capacity.
    EXPECT_FALSE (buffer.reserve (capacity + 1));
    EXPECT_EQ (buffer.size, 50000);
    EXPECT_EQ (buffer.allocatedBytes, capacity);
}
