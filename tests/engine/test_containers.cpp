/*
 * Tests the engine's growable buffer, pointer array and two byte queues against a heap whose
 * engine-side malloc and realloc a test can count and make fail. GrowableBuffer is checked for its
 * page-based capacities, its shrink threshold and what a failed allocation leaves behind.
 * PointerArray is checked for order, failed growth and emptying. SampleQueue is checked for its
 * compaction rule, and BlockQueue for block reuse, its spare limit, reserve and failures.
 * Randomised runs compare each queue with a std::deque model, and a last test checks that both
 * queues stop calling the heap at a steady block size.
 */
#include "AllocCounter.h"
#include "AllocHook.h"
#include "BlockQueue.h"
#include "GrowableBuffer.h"
#include "PointerArray.h"
#include "SampleQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

using namespace qor::engine;

namespace
{
// Routes the engine's allocations through counters and lets a test make them
// fail: all mallocs, all reallocs, the ones of one size, or all after a number
// of successes.
class ScriptedHeap
{
public:
    // The counters and flags are static, so every instance and both static hooks share them, and
    // each new heap resets them all; a successesLeft of -1 sets no limit.
    ScriptedHeap()
    {
        mallocCalls = reallocCalls = 0;
        failMalloc = failRealloc = false;
        failSize = 0;
        successesLeft = -1;
        setEngineAllocHooks(&scriptedMalloc, &scriptedRealloc);
    }
    // Passes null hooks once the test's heap goes out of scope.
    ~ScriptedHeap() { setEngineAllocHooks(nullptr, nullptr); }
    ScriptedHeap(const ScriptedHeap&) = delete;
    ScriptedHeap& operator=(const ScriptedHeap&) = delete;

    // Failed calls are included, because both hooks count a call before deciding whether it fails.
    static int calls() { return mallocCalls + reallocCalls; }
    void failEverything() { failMalloc = failRealloc = true; }

    static inline int mallocCalls = 0;
    static inline int reallocCalls = 0;
    static inline bool failMalloc = false;
    static inline bool failRealloc = false;
    static inline std::size_t failSize = 0;
    static inline int successesLeft = -1;

private:
    // A call fails when its kind is set to fail, when failSize is non-zero and equals the request,
    // or when successesLeft has reached 0. Only a call that succeeds uses up one of the remaining
    // successes, so a successesLeft of 2 lets two calls through and fails every later one.
    static bool fails(bool kindFails, std::size_t size)
    {
        if (kindFails || (failSize != 0 && size == failSize) || successesLeft == 0)
            return true;
        if (successesLeft > 0)
            --successesLeft;
        return false;
    }
    static void* scriptedMalloc(std::size_t size)
    {
        ++mallocCalls;
        // A failing call returns null without touching the heap, so a failed realloc leaves the
        // old block where it was.
        return fails(failMalloc, size) ? nullptr : std::malloc(size);
    }
    static void* scriptedRealloc(void* block, std::size_t size)
    {
        ++reallocCalls;
        return fails(failRealloc, size) ? nullptr : std::realloc(block, size);
    }
};

std::vector<unsigned char> randomBytes(std::mt19937& rng, int count)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

// Copies only the first size bytes, not the whole capacity.
std::vector<unsigned char> contents(const GrowableBuffer& buffer)
{
    return std::vector<unsigned char>(buffer.data, buffer.data + buffer.size);
}
} // namespace

// ---------------------------------------------------------------- GrowableBuffer

TEST(GrowableBuffer, StartsEmpty)
{
    GrowableBuffer buffer;
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.allocatedBytes, 0);
    EXPECT_EQ(buffer.size, 0);
    EXPECT_EQ(buffer.granularity, 4096);
}

TEST(GrowableBuffer, FirstGrowthGivesHeadroomOfHalfInWholePages)
{
    struct Case
    {
        int size;
        int capacity;
    };
    // Each capacity is 96 bytes short of a whole number of 4096-byte pages, as the check below
    // confirms. For example, 65536 gets 98208, which is 24 pages less 96, and 4000 already needs a
    // second page, giving 8096.
    const Case cases[] = {
        { 1, 4000 },           { 3999, 4000 },        { 4000, 8096 },         { 8191, 12192 },
        { 8192, 12192 },       { 12192, 16288 },      { 65536, 98208 },       { 8388608, 12582816 },
        { 8388610, 12582816 }, { 12582816, 16777120 }, { 16777216, 20971424 },
    };
    for (const Case& c : cases)
    {
        GrowableBuffer buffer;
        void* result = buffer.resize(c.size, false);
        EXPECT_EQ(buffer.allocatedBytes, c.capacity) << "size " << c.size;
        EXPECT_EQ(buffer.size, c.size);
        EXPECT_EQ(result, buffer.data);
        EXPECT_NE(result, nullptr);
        EXPECT_EQ((buffer.allocatedBytes + 96) % 4096, 0);
    }
}

TEST(GrowableBuffer, ResizeWithinCapacityOrToSameSizeDoesNotReallocate)
{
    ScriptedHeap heap;
    GrowableBuffer buffer;
    // Zero and negative sizes return null and make no heap call on an empty buffer.
    EXPECT_EQ(buffer.resize(0, true), nullptr);
    EXPECT_EQ(buffer.resize(-5, false), nullptr);
    EXPECT_EQ(buffer.size, 0);
    EXPECT_EQ(heap.calls(), 0);

    buffer.resize(3000, false);
    unsigned char* storage = buffer.data;
    // The first allocation is one heap call; later sizes up to its 4000-byte capacity reuse it.
    EXPECT_EQ(heap.calls(), 1);
    EXPECT_EQ(buffer.resize(3000, true), storage);
    EXPECT_EQ(buffer.resize(4000, false), storage); // capacity is exactly 4000
    EXPECT_EQ(buffer.resize(10, true), storage);    // too small a buffer to give memory back
    EXPECT_EQ(heap.calls(), 1);
    EXPECT_EQ(buffer.allocatedBytes, 4000);

    EXPECT_EQ(buffer.resize(-1, false), nullptr); // negative counts as 0, capacity stays
    EXPECT_EQ(buffer.size, 0);
    EXPECT_EQ(buffer.allocatedBytes, 4000);
    EXPECT_EQ(buffer.resize(0, true), nullptr); // already empty: nothing to give back
    EXPECT_EQ(buffer.allocatedBytes, 4000);
    EXPECT_EQ(buffer.data, storage);
    EXPECT_EQ(heap.calls(), 1);
}

TEST(GrowableBuffer, ShrinksOnlyWhenAskedAndBelowThreshold)
{
    struct Case
    {
        int startSize;
        int newSize;
        bool allowShrink;
        int capacity;
    };
    // A buffer shrinks only with allowShrink and a new size below the threshold. A size equal to
    // the threshold keeps the capacity, while one byte less shrinks to a capacity that fits the
    // new size: 49103 gives 69536.
    const Case cases[] = {
        { 65536, 50000, true, 98208 },  // threshold min(98208 - 16384, 98208 / 2) = 49104
        { 65536, 49104, true, 98208 },
        { 65536, 49103, true, 69536 },
        { 65536, 40000, true, 53152 },
        { 65536, 40000, false, 98208 },
        { 65536, 1, false, 98208 },
        { 16288, 4000, true, 20384 },  // threshold min(20384 - 16384, 20384 / 2) = 4000
        { 16288, 3999, true, 4000 },
        { 12192, 1, true, 16288 },     // capacity 16288: only a resize to 0 gives memory back
        { 12192, 0, true, 0 },
        { 12192, 0, false, 16288 },
    };
    for (const Case& c : cases)
    {
        std::mt19937 rng(static_cast<unsigned>(c.startSize + c.newSize));
        GrowableBuffer buffer;
        buffer.resize(c.startSize, false);
        const auto bytes = randomBytes(rng, c.startSize);
        std::copy(bytes.begin(), bytes.end(), buffer.data);

        void* result = buffer.resize(c.newSize, c.allowShrink);
        SCOPED_TRACE(testing::Message() << c.startSize << " -> " << c.newSize << (c.allowShrink ? " shrinking" : ""));
        EXPECT_EQ(buffer.allocatedBytes, c.capacity);
        EXPECT_EQ(buffer.size, c.newSize);
        if (c.newSize == 0)
        {
            EXPECT_EQ(result, nullptr);
            // With a new size of 0, the data pointer is null only when the capacity was given
            // back.
            EXPECT_EQ(buffer.data == nullptr, c.capacity == 0);
        }
        else
        {
            EXPECT_EQ(result, buffer.data);
            // A shrink keeps the first newSize bytes of the old contents.
            EXPECT_TRUE(std::equal(buffer.data, buffer.data + c.newSize, bytes.begin()));
        }
    }
}

TEST(GrowableBuffer, GrowthKeepsContentsAlsoThroughMallocFallback)
{
    // The second run makes every realloc after the first allocation fail, so both growth and
    // shrink must fall back to malloc and copy.
    for (bool reallocFails : { false, true })
    {
        ScriptedHeap heap;
        std::mt19937 rng(7);
        GrowableBuffer buffer;
        const auto bytes = randomBytes(rng, 5000);
        buffer.resize(5000, false);
        std::copy(bytes.begin(), bytes.end(), buffer.data);

        heap.failRealloc = reallocFails;
        buffer.resize(70000, false);
        ASSERT_EQ(buffer.size, 70000);
        // 102304 is 25 pages less 96.
        EXPECT_EQ(buffer.allocatedBytes, 102304);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.data));

        // Shrinking through the fallback copies only what is kept.
        buffer.resize(3000, true);
        ASSERT_EQ(buffer.size, 3000);
        EXPECT_EQ(buffer.allocatedBytes, 4000);
        EXPECT_TRUE(std::equal(buffer.data, buffer.data + 3000, bytes.begin()));
        // The 5000-byte allocation went through realloc, so malloc is called only for the two
        // fallbacks, one for growth and one for the shrink, and only when realloc fails.
        EXPECT_EQ(heap.mallocCalls, reallocFails ? 2 : 0);
    }
}

TEST(GrowableBuffer, FailedAllocationKeepsEverything)
{
    ScriptedHeap heap;
    GrowableBuffer buffer;
    heap.failEverything();
    EXPECT_EQ(buffer.resize(100, false), nullptr);
    EXPECT_EQ(buffer.size, 0);
    EXPECT_EQ(buffer.allocatedBytes, 0);
    EXPECT_EQ(buffer.data, nullptr);

    heap.failMalloc = heap.failRealloc = false;
    buffer.resize(4000, false);
    buffer.data[3999] = 42;
    unsigned char* storage = buffer.data;
    heap.failEverything();
    for (bool shrink : { false, true })
    {
        EXPECT_EQ(buffer.resize(9000, shrink), storage); // growth fails
        EXPECT_EQ(buffer.size, 4000);
        // resize(4000) gave a capacity of 8096, so 9000 needs new storage. Its failure keeps the
        // size, capacity, pointer and bytes, and returns the old pointer rather than null.
        EXPECT_EQ(buffer.allocatedBytes, 8096);
        EXPECT_EQ(buffer.data, storage);
        EXPECT_EQ(buffer.data[3999], 42);
    }
    EXPECT_EQ(buffer.resize(0, true), nullptr); // freeing needs no allocation
    EXPECT_EQ(buffer.allocatedBytes, 0);
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(GrowableBuffer, CapacityBeyond32BitsIsAFailedAllocation)
{
    ScriptedHeap heap;
    GrowableBuffer buffer;
    buffer.resize(100, false);
    unsigned char* storage = buffer.data;
    // INT_MAX plus headroom does not fit in 32 bits, so the request is refused before any heap
    // call and the buffer keeps its 100 bytes.
    EXPECT_EQ(buffer.resize(INT_MAX, false), storage);
    EXPECT_EQ(buffer.size, 100);
    EXPECT_EQ(buffer.allocatedBytes, 4000);
    EXPECT_EQ(heap.calls(), 1); // nothing was even tried
}

TEST(GrowableBuffer, ReserveKeepsTheContentsAndLaterGrowthWithinItAllocatesNothing)
{
    std::mt19937 rng(11u);
    GrowableBuffer buffer;
    buffer.resize(100, false);
    const std::vector<unsigned char> bytes = randomBytes(rng, 100);
    std::copy(bytes.begin(), bytes.end(), buffer.data);

    // The heap is scripted only from here on, so calls count from the reserve onward.
    ScriptedHeap heap;
    ASSERT_TRUE(buffer.reserve(50000));
    EXPECT_EQ(buffer.size, 100);
    EXPECT_EQ(contents(buffer), bytes);
    EXPECT_GE(buffer.allocatedBytes, 50000);
    // The rest of the capacity has been written.
    EXPECT_TRUE(std::all_of(buffer.data + 100, buffer.data + buffer.allocatedBytes, [](unsigned char b) { return b == 0; }));
    const int callsAfterReserve = heap.calls();
    // A reserve below the capacity and a resize within it make no further heap calls.
    EXPECT_TRUE(buffer.reserve(20000));
    buffer.resize(50000, false);
    EXPECT_EQ(heap.calls(), callsAfterReserve);

    // Failure: false, and nothing changes.
    const int capacity = buffer.allocatedBytes;
    heap.failEverything();
    EXPECT_FALSE(buffer.reserve(capacity + 1));
    EXPECT_EQ(buffer.size, 50000);
    EXPECT_EQ(buffer.allocatedBytes, capacity);
}

// ---------------------------------------------------------------- PointerArray

TEST(PointerArray, AppendAtAndRemoveKeepOrder)
{
    int items[5] = {};
    PointerArray<int> array;
    EXPECT_EQ(array.count(), 0);
    EXPECT_EQ(array.at(0), nullptr);
    array.removeAt(0); // nothing stored: nothing happens
    for (int& item : items)
        EXPECT_EQ(array.append(&item), &item);
    ASSERT_EQ(array.count(), 5);
    // The storage holds one pointer per entry, so its size is the count times the pointer size.
    EXPECT_EQ(array.storage.size, 5 * static_cast<int>(sizeof(int*)));
    EXPECT_EQ(array.at(-1), nullptr);
    EXPECT_EQ(array.at(5), nullptr);

    array.removeAt(5);
    array.removeAt(-1);
    EXPECT_EQ(array.count(), 5);
    // Removal shifts later entries down. Removing index 1 turns [0,1,2,3,4] into [0,2,3,4], index
    // 0 then gives [2,3,4], and index 2 gives [2,3].
    array.removeAt(1);
    array.removeAt(0);
    array.removeAt(2);
    ASSERT_EQ(array.count(), 2);
    EXPECT_EQ(array.at(0), &items[2]);
    EXPECT_EQ(array.at(1), &items[3]);
    // Removals keep the capacity.
    EXPECT_EQ(array.storage.allocatedBytes, 4000);
}

TEST(PointerArray, FailedGrowthLeavesArrayUnchanged)
{
    int a = 0;
    int b = 0;
    PointerArray<int> array;
    ScriptedHeap heap;
    heap.failEverything();
    EXPECT_EQ(array.append(&a), nullptr);
    EXPECT_EQ(array.count(), 0);

    heap.failMalloc = heap.failRealloc = false;
    for (int i = 0; i < 500; ++i) // fills the first 4000 bytes
        array.append(&a);
    // With 8-byte pointers, 500 entries fill the 4000-byte capacity exactly, so the next append
    // needs growth, which fails and leaves all 500 entries as they were.
    heap.failEverything();
    EXPECT_EQ(array.append(&b), nullptr);
    EXPECT_EQ(array.count(), 500);
    EXPECT_EQ(array.at(499), &a);
}

TEST(PointerArray, FreeAllAndDeleteAllEmptyTheArrayLastToFirst)
{
    PointerArray<void> blocks;
    blocks.freeAll(); // empty: nothing happens
    for (int i = 0; i < 3; ++i)
        blocks.append(std::malloc(16));
    blocks.freeAll();
    EXPECT_EQ(blocks.count(), 0);
    EXPECT_EQ(blocks.storage.allocatedBytes, 4000);

    // A local class cannot use the enclosing function's automatic variables, so the destructor
    // records into a static vector, which is cleared before use.
    static std::vector<int> destroyed;
    struct Tracked
    {
        int id;
        ~Tracked() { destroyed.push_back(id); }
    };
    destroyed.clear();
    PointerArray<Tracked> objects;
    for (int i = 0; i < 4; ++i)
        objects.append(new Tracked { i });
    objects.deleteAll();
    EXPECT_EQ(objects.count(), 0);
    // deleteAll deletes from the last entry to the first and, like freeAll, keeps the capacity.
    EXPECT_EQ(destroyed, (std::vector<int> { 3, 2, 1, 0 }));
    EXPECT_EQ(objects.storage.allocatedBytes, 4000);
}

// ---------------------------------------------------------------- SampleQueue

TEST(SampleQueue, CompactsOnlyWhenMoreThanHalfIsRead)
{
    const unsigned char bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    SampleQueue queue;
    ASSERT_NE(queue.append(bytes, 8), nullptr);
    // Reading 4 of 8 bytes is exactly half, not more than half, so nothing moves.
    queue.consume(4);
    EXPECT_EQ(queue.readPosition, 4);
    EXPECT_EQ(queue.storage.size, 8);
    EXPECT_EQ(queue.available(), 4);

    // With 5 of 8 read, the queue compacts: the unread bytes 6, 7 and 8 move to the front and the
    // read position returns to 0.
    queue.consume(1);
    EXPECT_EQ(queue.readPosition, 0);
    EXPECT_EQ(queue.storage.size, 3);
    ASSERT_EQ(queue.readPointer(), queue.storage.data);
    EXPECT_EQ(contents(queue.storage), (std::vector<unsigned char> { 6, 7, 8 }));
}

TEST(SampleQueue, OverConsumingEmptiesAndNextAppendStartsAtFront)
{
    const float samples[4] = { 1.0f, 2.0f, 3.0f, 4.0f };
    SampleQueue queue;
    queue.append(samples, 16);
    queue.consume(2);
    queue.consume(1000);
    EXPECT_EQ(queue.available(), 0);
    EXPECT_EQ(queue.readPosition, 0);
    // An empty queue gives a null read pointer.
    EXPECT_EQ(queue.readPointer(), nullptr);

    // The 8 bytes from samples + 1 are the floats 2 and 3, written at the front of the storage.
    void* written = queue.append(samples + 1, 8);
    EXPECT_EQ(written, queue.storage.data);
    EXPECT_EQ(static_cast<const float*>(queue.readPointer())[0], 2.0f);

    queue.consume(-100); // the read position cannot go below the front
    EXPECT_EQ(queue.readPosition, 0);
    EXPECT_EQ(queue.available(), 8);
}

TEST(SampleQueue, AppendOfNothingOrReservationOrClear)
{
    SampleQueue queue;
    EXPECT_EQ(queue.append(nullptr, 0), nullptr);
    EXPECT_EQ(queue.append(nullptr, -8), nullptr);
    EXPECT_EQ(queue.storage.size, 0);
    EXPECT_EQ(queue.storage.allocatedBytes, 0);
    EXPECT_EQ(queue.readPointer(), nullptr);

    // A null source reserves 12 bytes that the caller writes through the returned pointer, and
    // they count as queued at once.
    auto* reserved = static_cast<float*>(queue.append(nullptr, 12));
    ASSERT_NE(reserved, nullptr);
    reserved[2] = 5.0f;
    EXPECT_EQ(queue.available(), 12);
    EXPECT_EQ(static_cast<const float*>(queue.readPointer())[2], 5.0f);

    // Appending 0 bytes to a non-empty queue changes nothing either.
    EXPECT_EQ(queue.append(reserved, 0), nullptr);
    EXPECT_EQ(queue.available(), 12);

    queue.consume(4);
    queue.clear();
    EXPECT_EQ(queue.readPosition, 0);
    EXPECT_EQ(queue.available(), 0);
    EXPECT_EQ(queue.readPointer(), nullptr);
    // clear drops the contents but keeps the capacity.
    EXPECT_EQ(queue.storage.allocatedBytes, 4000);
}

TEST(SampleQueue, FailedGrowthReturnsNullAndKeepsUnreadBytes)
{
    std::mt19937 rng(3);
    const auto bytes = randomBytes(rng, 3000);
    SampleQueue queue;
    queue.append(bytes.data(), 3000);
    queue.consume(1000);

    ScriptedHeap heap;
    heap.failEverything();
    // The 3000 bytes gave a 4000-byte capacity. With 1000 read, which is not more than half,
    // nothing was compacted and the storage still holds 3000 bytes. Adding 2000 would need 5000,
    // so growth is required and fails.
    EXPECT_EQ(queue.append(bytes.data(), 2000), nullptr);
    ASSERT_EQ(queue.available(), 2000);
    const auto* unread = static_cast<const unsigned char*>(queue.readPointer());
    EXPECT_TRUE(std::equal(unread, unread + 2000, bytes.begin() + 1000));

    // Fits the capacity: no allocation needed, so it succeeds.
    EXPECT_NE(queue.append(bytes.data(), 1000), nullptr);
    EXPECT_EQ(queue.available(), 3000);
}

// A random mix of appends and consumes behaves as a plain FIFO, and the
// unread bytes are always contiguous at readPointer().
TEST(SampleQueue, MatchesFifoModelOverRandomOperations)
{
    std::mt19937 rng(12345);
    SampleQueue queue;
    std::deque<unsigned char> model;
    for (int step = 0; step < 4000; ++step)
    {
        if (rng() % 2 == 0)
        {
            const int n = static_cast<int>(rng() % 3000) + 1;
            const auto bytes = randomBytes(rng, n);
            ASSERT_NE(queue.append(bytes.data(), n), nullptr);
            model.insert(model.end(), bytes.begin(), bytes.end());
        }
        else
        {
            const int n = static_cast<int>(rng() % 4000);
            queue.consume(n);
            model.erase(model.begin(), model.begin() + std::min<std::size_t>(model.size(), static_cast<std::size_t>(n)));
        }
        ASSERT_EQ(queue.available(), static_cast<int>(model.size()));
        // The compaction rule keeps the read position at or below half the stored size after every
        // step.
        ASSERT_LE(queue.readPosition, queue.storage.size / 2);
        if (!model.empty())
        {
            const auto* unread = static_cast<const unsigned char*>(queue.readPointer());
            ASSERT_TRUE(std::equal(model.begin(), model.end(), unread)) << "step " << step;
        }
    }
}

// ---------------------------------------------------------------- BlockQueue

TEST(BlockQueue, StartsEmptyWithItsConstants)
{
    BlockQueue queue;
    EXPECT_EQ(queue.blocks.count(), 0);
    EXPECT_EQ(queue.spareBlocks.count(), 0);
    EXPECT_EQ(queue.readOffset, 0);
    EXPECT_EQ(queue.queuedBytes, 0);
    EXPECT_EQ(queue.blockSize, 65472);
    EXPECT_EQ(queue.maxSpareBlocks, -1);
}

TEST(BlockQueue, AllocatesBlocksOfAtLeastBlockSize)
{
    ScriptedHeap heap;
    BlockQueue queue;
    ASSERT_NE(queue.append(nullptr, 70000), nullptr);
    ASSERT_EQ(queue.blocks.count(), 1);
    // A request larger than blockSize gets a block of exactly its own size, filled completely.
    EXPECT_EQ(queue.blocks.at(0)->capacity, 70000);
    EXPECT_EQ(queue.blocks.at(0)->used, 70000);
    EXPECT_EQ(heap.mallocCalls, 1);

    ASSERT_NE(queue.append(nullptr, 100), nullptr);
    ASSERT_EQ(queue.blocks.count(), 2);
    // The full first block has no room, so the append takes a new block of blockSize.
    EXPECT_EQ(queue.blocks.at(1)->capacity, 65472);
    EXPECT_EQ(heap.mallocCalls, 2);

    const int callsBefore = heap.calls();
    auto* written = static_cast<unsigned char*>(queue.append(nullptr, 65372)); // fills the block exactly
    EXPECT_EQ(written, queue.blocks.at(1)->payload() + 100);
    EXPECT_EQ(queue.blocks.count(), 2);
    EXPECT_EQ(heap.calls(), callsBefore);
    // 135472 = 70000 + 100 + 65372.
    EXPECT_EQ(queue.queuedBytes, 70000 + 65472);
}

TEST(BlockQueue, NullSourceQueuesZerosAndEmptyAppendQueuesNothing)
{
    BlockQueue queue;
    EXPECT_EQ(queue.append(nullptr, 0), nullptr);
    EXPECT_EQ(queue.append(nullptr, -3), nullptr);
    EXPECT_EQ(queue.queuedBytes, 0);
    EXPECT_EQ(queue.blocks.count(), 0);

    const std::vector<unsigned char> ones(64, 0xff);
    queue.append(ones.data(), 64);
    queue.consume(64); // retires the block; the next append reuses it
    const auto* zeros = static_cast<const unsigned char*>(queue.append(nullptr, 64));
    ASSERT_NE(zeros, nullptr);
    // The reused block held 0xff bytes, so the zeros show that a null source clears what it hands
    // out.
    EXPECT_TRUE(std::all_of(zeros, zeros + 64, [](unsigned char b) { return b == 0; }));
    std::vector<unsigned char> copy(64, 1);
    EXPECT_EQ(queue.copyTo(copy.data(), 64), 64);
    EXPECT_EQ(copy, std::vector<unsigned char>(64, 0));
}

TEST(BlockQueue, CopyToReadsAcrossBlocksWithoutConsuming)
{
    std::mt19937 rng(99);
    const auto first = randomBytes(rng, 70000);
    const auto second = randomBytes(rng, 30000);
    BlockQueue queue;
    queue.append(first.data(), 70000);
    queue.append(second.data(), 30000);
    // 69000 of the first block's 70000 bytes are read, so the read offset stays inside that block
    // and 31000 bytes remain.
    queue.consume(69000);
    ASSERT_EQ(queue.queuedBytes, 31000);
    EXPECT_EQ(queue.readOffset, 69000);

    std::vector<unsigned char> expected(first.begin() + 69000, first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<unsigned char> copy(40000, 0);
    EXPECT_EQ(queue.copyTo(copy.data(), 40000), 31000); // asked for more than is queued
    // The last 1000 bytes of the first block and the 30000 of the second come out in order across
    // the block boundary.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copy.begin()));
    EXPECT_EQ(queue.copyTo(copy.data(), 0), 0);
    EXPECT_EQ(queue.copyTo(copy.data(), -1), 0);
    EXPECT_EQ(queue.queuedBytes, 31000);

    queue.consume(1000); // retires the first block
    EXPECT_EQ(queue.blocks.count(), 1);
    EXPECT_EQ(queue.spareBlocks.count(), 1);
    EXPECT_EQ(queue.readOffset, 0);
    EXPECT_EQ(queue.copyTo(copy.data(), 10), 10);
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 10, copy.begin()));

    queue.consume(-50); // reads nothing
    EXPECT_EQ(queue.queuedBytes, 30000);
    EXPECT_EQ(queue.readOffset, 0);

    queue.consume(1 << 30); // more than queued: empties the queue
    EXPECT_EQ(queue.queuedBytes, 0);
    EXPECT_EQ(queue.readOffset, 0);
    EXPECT_EQ(queue.blocks.count(), 0);
    // Both blocks are now spares: the earlier consume reached the end of the first, and this one
    // emptied the second.
    EXPECT_EQ(queue.spareBlocks.count(), 2);
    EXPECT_EQ(queue.copyTo(copy.data(), 10), 0);
}

TEST(BlockQueue, ClearRetiresBlocksSoTheFirstIsReusedFirst)
{
    ScriptedHeap heap;
    BlockQueue queue;
    queue.append(nullptr, 70000);
    queue.append(nullptr, 100);
    BlockQueue::Block* firstBlock = queue.blocks.at(0);
    queue.clear();
    EXPECT_EQ(queue.queuedBytes, 0);
    EXPECT_EQ(queue.readOffset, 0);
    EXPECT_EQ(queue.blocks.count(), 0);
    ASSERT_EQ(queue.spareBlocks.count(), 2);
    // clear puts the second block into the spares first, so the first block is the last entry and,
    // as the next append shows, the first one reused.
    EXPECT_EQ(queue.spareBlocks.at(1), firstBlock);

    const int mallocsBefore = heap.mallocCalls;
    queue.append(nullptr, 68000);
    EXPECT_EQ(queue.blocks.at(0), firstBlock);
    EXPECT_EQ(firstBlock->used, 68000);
    EXPECT_EQ(heap.mallocCalls, mallocsBefore);

    // The remaining spare (65472 bytes) is too small for 68000: it is freed
    // and a block of the asked size is taken instead.
    queue.append(nullptr, 68000);
    EXPECT_EQ(queue.spareBlocks.count(), 0);
    EXPECT_EQ(queue.blocks.at(1)->capacity, 68000);
    EXPECT_EQ(heap.mallocCalls, mallocsBefore + 1);
}

TEST(BlockQueue, SpareLimitFreesRetiredBlocks)
{
    BlockQueue queue;
    queue.maxSpareBlocks = 1;
    for (int i = 0; i < 3; ++i)
        queue.append(nullptr, 65472);
    queue.clear();
    // Three appends of exactly blockSize fill three blocks; with a limit of 1, clear keeps one
    // spare and releases the other two.
    EXPECT_EQ(queue.spareBlocks.count(), 1);
}

TEST(BlockQueue, FailedAllocationQueuesNothing)
{
    BlockQueue queue;
    ScriptedHeap heap;
    heap.failMalloc = true;
    EXPECT_EQ(queue.append(nullptr, 100), nullptr);
    EXPECT_EQ(queue.queuedBytes, 0);
    EXPECT_EQ(queue.blocks.count(), 0);

    // The block is allocated but the block list cannot grow: the block is
    // released and nothing is queued.
    heap.failMalloc = false;
    // Only a request of exactly 4000 bytes fails. That spares the block's own larger malloc but
    // not the block list's first storage, the 4000-byte capacity seen in the PointerArray tests.
    heap.failSize = 4000;
    if (AllocCounter::isSupported())
        AllocCounter::start();
    EXPECT_EQ(queue.append(nullptr, 100), nullptr);
    const AllocCounter::Counts counts = AllocCounter::stop();
    EXPECT_EQ(queue.queuedBytes, 0);
    EXPECT_EQ(queue.blocks.count(), 0);
    if (AllocCounter::isSupported())
    {
        // The one free gives back the block that could not be entered in the list.
        EXPECT_EQ(counts.frees, 1);
    }

    // A spare that cannot be entered in the block list stays a spare.
    heap.failSize = 0;
    BlockQueue fresh;
    // The spare is made with std::malloc directly, outside the scripted hooks, and entered as a
    // spare while the heap still works.
    auto* spare = static_cast<BlockQueue::Block*>(std::malloc(sizeof(BlockQueue::Block) + 65472));
    spare->capacity = 65472;
    spare->used = 0;
    ASSERT_EQ(fresh.spareBlocks.append(spare), spare);
    heap.failEverything();
    EXPECT_EQ(fresh.append(nullptr, 100), nullptr); // its block list has no storage yet
    EXPECT_EQ(fresh.spareBlocks.at(0), spare);
    EXPECT_EQ(fresh.queuedBytes, 0);
    heap.failMalloc = heap.failRealloc = false;
    // Once the heap works, the spare moves to the block list and no new block is taken.
    EXPECT_NE(fresh.append(nullptr, 100), nullptr);
    EXPECT_EQ(fresh.blocks.at(0), spare);
    EXPECT_EQ(fresh.spareBlocks.count(), 0);
}

// A random mix of appends, partial copies and consumes behaves as a FIFO.
// After reserve, appends of up to the given size with at most the given count
// unread take no block from the heap, whatever phase the appends and the
// reads fall into: a FIFO that reads whole chunks (as a stage reads its
// blocks) and sometimes lags behind, over long runs.
TEST(BlockQueue, ReserveCoversEveryPhaseOfAppendsAndReads)
{
    struct Case
    {
        int appendBytes;
        int chunkBytes;
        bool randomSizes;
    };
    const Case cases[] = {
        { 463 * 4, 16384 * 4, false }, { 1024 * 4, 16384 * 4, false }, { 4096 * 4, 1024 * 4, false },
        { 333 * 4, 64 * 4, true },     { 20000 * 4, 16384 * 4, false }, { 3001 * 4, 4096 * 4, true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.appendBytes);
        // In the first case this is 65536 + 16384 + 1852 = 83772 bytes.
        const int maxQueued = c.chunkBytes + c.chunkBytes / 4 + c.appendBytes;
        BlockQueue queue;
        ASSERT_TRUE(queue.reserve(maxQueued, c.appendBytes));
        std::mt19937 rng(static_cast<unsigned>(c.appendBytes));
        std::vector<unsigned char> chunk(static_cast<std::size_t>(c.chunkBytes));
        // Scripted after the reserve, so any heap call in the loop counts against it.
        ScriptedHeap heap;
        for (int step = 0; step < 40000; ++step)
        {
            // Random sizes are multiples of 4, from 4 up to appendBytes.
            const int n = c.randomSizes ? 4 * std::uniform_int_distribution<int>(1, c.appendBytes / 4)(rng) : c.appendBytes;
            // Reads whole chunks, at the latest when the next append could
            // exceed the most unread.
            const bool lag = std::bernoulli_distribution(0.5)(rng);
            while (queue.queuedBytes >= c.chunkBytes && (!lag || queue.queuedBytes + n > maxQueued))
            {
                queue.copyTo(chunk.data(), c.chunkBytes);
                queue.consume(c.chunkBytes);
            }
            // If the loop stopped because fewer than chunkBytes are queued, queued + n is below
            // chunkBytes + appendBytes and so within maxQueued; otherwise it stopped because the
            // append already fits.
            ASSERT_LE(queue.queuedBytes + n, maxQueued);
            ASSERT_NE(queue.append(nullptr, n), nullptr);
        }
        EXPECT_EQ(heap.calls(), 0);
    }
}

TEST(BlockQueue, MatchesFifoModelOverRandomOperations)
{
    std::mt19937 rng(2024);
    BlockQueue queue;
    std::deque<unsigned char> model;
    std::vector<unsigned char> copy;
    for (int step = 0; step < 3000; ++step)
    {
        // Each step appends 1 to 40000 bytes, consumes 0 to 49999 bytes (often more than is
        // queued), or copies 1 to 50000 bytes without consuming.
        const unsigned op = rng() % 3;
        if (op == 0)
        {
            const int n = static_cast<int>(rng() % 40000) + 1;
            const auto bytes = randomBytes(rng, n);
            ASSERT_NE(queue.append(bytes.data(), n), nullptr);
            model.insert(model.end(), bytes.begin(), bytes.end());
        }
        else if (op == 1)
        {
            const int n = static_cast<int>(rng() % 50000);
            queue.consume(n);
            model.erase(model.begin(), model.begin() + std::min<std::size_t>(model.size(), static_cast<std::size_t>(n)));
        }
        else
        {
            const int n = static_cast<int>(rng() % 50000) + 1;
            copy.assign(static_cast<std::size_t>(n), 0);
            const int copied = queue.copyTo(copy.data(), n);
            ASSERT_EQ(copied, std::min(n, static_cast<int>(model.size())));
            ASSERT_TRUE(std::equal(copy.begin(), copy.begin() + copied, model.begin())) << "step " << step;
        }
        ASSERT_EQ(queue.queuedBytes, static_cast<int>(model.size()));
    }
}

// At a steady block size, the queues stop touching the heap once the first
// blocks have passed: the audio thread relies on this.
TEST(Queues, SteadyStateMakesNoHeapCalls)
{
    constexpr int blockBytes = 480 * 4; // an odd host block size in floats
    constexpr int fftBlockBytes = 2048 * 4;
    std::vector<float> input(480, 0.5f);
    std::vector<float> fftBlock(2048);
    SampleQueue outputs;
    BlockQueue inputs;

    auto runBlocks = [&](int count) {
        for (int i = 0; i < count; ++i)
        {
            inputs.append(input.data(), blockBytes);
            // Each FFT block moves 8192 bytes from the input queue to the output queue.
            while (inputs.queuedBytes >= fftBlockBytes)
            {
                inputs.copyTo(fftBlock.data(), fftBlockBytes);
                inputs.consume(fftBlockBytes);
                outputs.append(fftBlock.data(), fftBlockBytes);
            }
            outputs.append(nullptr, blockBytes);
            // On average each pass adds 1920 bytes to the output through the FFT blocks and 1920
            // zeros, and removes 3840, so in the long run the output queue neither grows nor
            // drains.
            outputs.consume(2 * blockBytes);
        }
    };
    runBlocks(1000); // warm-up: the queues reach their working sizes

    // The heap is scripted after the warm-up, so only the 5000 steady passes count. ScriptedHeap
    // sees the engine's calls, and AllocCounter, where supported, sees every heap call on this
    // thread.
    ScriptedHeap heap;
    if (AllocCounter::isSupported())
        AllocCounter::start();
    runBlocks(5000);
    const AllocCounter::Counts counts = AllocCounter::stop();
    EXPECT_EQ(heap.calls(), 0);
    EXPECT_EQ(counts.total(), 0);
}
