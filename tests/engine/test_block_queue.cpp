#include "ContainerTestSupport.h"
#include "AllocCounter.h"
#include "BlockQueue.h"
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
using namespace qor::test;

TEST (BlockQueue, StartsEmptyWithItsConstants)
{
    BlockQueue queue;
    EXPECT_EQ (queue.blocks.count(), 0);
    EXPECT_EQ (queue.spareBlocks.count(), 0);
    EXPECT_EQ (queue.readOffset, 0);
    EXPECT_EQ (queue.queuedBytes, 0);
    EXPECT_EQ (queue.blockSize, 65472);
    EXPECT_EQ (queue.maxSpareBlocks, -1);
}

TEST (BlockQueue, AllocatesBlocksOfAtLeastBlockSize)
{
    ScriptedHeap heap;
    BlockQueue queue;
    ASSERT_NE (queue.append (nullptr, 70000), nullptr);
    ASSERT_EQ (queue.blocks.count(), 1);
    EXPECT_EQ (queue.blocks.at (0)->capacity, 70000);
    EXPECT_EQ (queue.blocks.at (0)->used, 70000);
    EXPECT_EQ (heap.mallocCalls, 1);

    ASSERT_NE (queue.append (nullptr, 100), nullptr);
    ASSERT_EQ (queue.blocks.count(), 2);
    EXPECT_EQ (queue.blocks.at (1)->capacity, 65472);
    EXPECT_EQ (heap.mallocCalls, 2);

    const int callsBefore = heap.calls();
    auto* written = static_cast<unsigned char*> (queue.append (nullptr, 65372)); // fills the block exactly
    EXPECT_EQ (written, queue.blocks.at (1)->payload() + 100);
    EXPECT_EQ (queue.blocks.count(), 2);
    EXPECT_EQ (heap.calls(), callsBefore);
    EXPECT_EQ (queue.queuedBytes, 70000 + 65472);
}

TEST (BlockQueue, NullSourceQueuesZerosAndEmptyAppendQueuesNothing)
{
    BlockQueue queue;
    EXPECT_EQ (queue.append (nullptr, 0), nullptr);
    EXPECT_EQ (queue.append (nullptr, -3), nullptr);
    EXPECT_EQ (queue.queuedBytes, 0);
    EXPECT_EQ (queue.blocks.count(), 0);

    const std::vector<unsigned char> ones (64, 0xff);
    queue.append (ones.data(), 64);
    queue.consume (64); // retires the block; the next append reuses it
    const auto* zeros = static_cast<const unsigned char*> (queue.append (nullptr, 64));
    ASSERT_NE (zeros, nullptr);
    EXPECT_TRUE (std::all_of (zeros, zeros + 64, [] (unsigned char b)
                              { return b == 0; }));
    std::vector<unsigned char> copy (64, 1);
    EXPECT_EQ (queue.copyTo (copy.data(), 64), 64);
    EXPECT_EQ (copy, std::vector<unsigned char> (64, 0));
}

TEST (BlockQueue, CopyToReadsAcrossBlocksWithoutConsuming)
{
    std::mt19937 rng (99);
    const auto first = randomBytes (rng, 70000);
    const auto second = randomBytes (rng, 30000);
    BlockQueue queue;
    queue.append (first.data(), 70000);
    queue.append (second.data(), 30000);
    queue.consume (69000);
    ASSERT_EQ (queue.queuedBytes, 31000);
    EXPECT_EQ (queue.readOffset, 69000);

    std::vector<unsigned char> expected (first.begin() + 69000, first.end());
    expected.insert (expected.end(), second.begin(), second.end());
    std::vector<unsigned char> copy (40000, 0);
    EXPECT_EQ (queue.copyTo (copy.data(), 40000), 31000); // asked for more than is queued
    EXPECT_TRUE (std::equal (expected.begin(), expected.end(), copy.begin()));
    EXPECT_EQ (queue.copyTo (copy.data(), 0), 0);
    EXPECT_EQ (queue.copyTo (copy.data(), -1), 0);
    EXPECT_EQ (queue.queuedBytes, 31000);

    queue.consume (1000); // retires the first block
    EXPECT_EQ (queue.blocks.count(), 1);
    EXPECT_EQ (queue.spareBlocks.count(), 1);
    EXPECT_EQ (queue.readOffset, 0);
    EXPECT_EQ (queue.copyTo (copy.data(), 10), 10);
    EXPECT_TRUE (std::equal (second.begin(), second.begin() + 10, copy.begin()));

    queue.consume (-50); // reads nothing
    EXPECT_EQ (queue.queuedBytes, 30000);
    EXPECT_EQ (queue.readOffset, 0);

    queue.consume (1 << 30); // more than queued: empties the queue
    EXPECT_EQ (queue.queuedBytes, 0);
    EXPECT_EQ (queue.readOffset, 0);
    EXPECT_EQ (queue.blocks.count(), 0);
    EXPECT_EQ (queue.spareBlocks.count(), 2);
    EXPECT_EQ (queue.copyTo (copy.data(), 10), 0);
}

TEST (BlockQueue, ClearRetiresBlocksSoTheFirstIsReusedFirst)
{
    ScriptedHeap heap;
    BlockQueue queue;
    queue.append (nullptr, 70000);
    queue.append (nullptr, 100);
    BlockQueue::Block* firstBlock = queue.blocks.at (0);
    queue.clear();
    EXPECT_EQ (queue.queuedBytes, 0);
    EXPECT_EQ (queue.readOffset, 0);
    EXPECT_EQ (queue.blocks.count(), 0);
    ASSERT_EQ (queue.spareBlocks.count(), 2);
    EXPECT_EQ (queue.spareBlocks.at (1), firstBlock);

    const int mallocsBefore = heap.mallocCalls;
    queue.append (nullptr, 68000);
    EXPECT_EQ (queue.blocks.at (0), firstBlock);
    EXPECT_EQ (firstBlock->used, 68000);
    EXPECT_EQ (heap.mallocCalls, mallocsBefore);

    // The remaining spare (65472 bytes) is too small for 68000: it is freed
    // and a block of the asked size is taken instead.
    queue.append (nullptr, 68000);
    EXPECT_EQ (queue.spareBlocks.count(), 0);
    EXPECT_EQ (queue.blocks.at (1)->capacity, 68000);
    EXPECT_EQ (heap.mallocCalls, mallocsBefore + 1);
}

TEST (BlockQueue, SpareLimitFreesRetiredBlocks)
{
    BlockQueue queue;
    queue.maxSpareBlocks = 1;
    for (int i = 0; i < 3; ++i)
        queue.append (nullptr, 65472);
    queue.clear();
    EXPECT_EQ (queue.spareBlocks.count(), 1);
}

TEST (BlockQueue, FailedAllocationQueuesNothing)
{
    BlockQueue queue;
    ScriptedHeap heap;
    heap.failMalloc = true;
    EXPECT_EQ (queue.append (nullptr, 100), nullptr);
    EXPECT_EQ (queue.queuedBytes, 0);
    EXPECT_EQ (queue.blocks.count(), 0);

    // The block is allocated but the block list cannot grow: the block is
    // released and nothing is queued.
    heap.failMalloc = false;
    heap.failSize = 4000;
    if (AllocCounter::isSupported())
        AllocCounter::start();
    EXPECT_EQ (queue.append (nullptr, 100), nullptr);
    const AllocCounter::Counts counts = AllocCounter::stop();
    EXPECT_EQ (queue.queuedBytes, 0);
    EXPECT_EQ (queue.blocks.count(), 0);
    if (AllocCounter::isSupported())
    {
        EXPECT_EQ (counts.frees, 1);
    }

    // A spare that cannot be entered in the block list stays a spare.
    heap.failSize = 0;
    BlockQueue fresh;
    auto* spare = static_cast<BlockQueue::Block*> (std::malloc (sizeof (BlockQueue::Block) + 65472));
    spare->capacity = 65472;
    spare->used = 0;
    ASSERT_EQ (fresh.spareBlocks.append (spare), spare);
    heap.failEverything();
    EXPECT_EQ (fresh.append (nullptr, 100), nullptr); // its block list has no storage yet
    EXPECT_EQ (fresh.spareBlocks.at (0), spare);
    EXPECT_EQ (fresh.queuedBytes, 0);
    heap.failMalloc = heap.failRealloc = false;
    EXPECT_NE (fresh.append (nullptr, 100), nullptr);
    EXPECT_EQ (fresh.blocks.at (0), spare);
    EXPECT_EQ (fresh.spareBlocks.count(), 0);
}

// A random mix of appends, partial copies and consumes behaves as a FIFO.
// After reserve, appends of up to the given size with at most the given count
// unread take no block from the heap, whatever phase the appends and the
// reads fall into: a FIFO that reads whole chunks (as a stage reads its
// blocks) and sometimes lags behind, over long runs.
TEST (BlockQueue, ReserveCoversEveryPhaseOfAppendsAndReads)
{
    struct Case
    {
        int appendBytes;
        int chunkBytes;
        bool randomSizes;
    };
    const Case cases[] = {
        { 463 * 4, 16384 * 4, false },
        { 1024 * 4, 16384 * 4, false },
        { 4096 * 4, 1024 * 4, false },
        { 333 * 4, 64 * 4, true },
        { 20000 * 4, 16384 * 4, false },
        { 3001 * 4, 4096 * 4, true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.appendBytes);
        const int maxQueued = c.chunkBytes + c.chunkBytes / 4 + c.appendBytes;
        BlockQueue queue;
        ASSERT_TRUE (queue.reserve (maxQueued, c.appendBytes));
        std::mt19937 rng (static_cast<unsigned> (c.appendBytes));
        std::vector<unsigned char> chunk (static_cast<std::size_t> (c.chunkBytes));
        ScriptedHeap heap;
        for (int step = 0; step < 40000; ++step)
        {
            const int n = c.randomSizes ? 4 * std::uniform_int_distribution<int> (1, c.appendBytes / 4) (rng) : c.appendBytes;
            // Reads whole chunks, at the latest when the next append could
            // exceed the most unread.
            const bool lag = std::bernoulli_distribution (0.5) (rng);
            while (queue.queuedBytes >= c.chunkBytes && (! lag || queue.queuedBytes + n > maxQueued))
            {
                queue.copyTo (chunk.data(), c.chunkBytes);
                queue.consume (c.chunkBytes);
            }
            ASSERT_LE (queue.queuedBytes + n, maxQueued);
            ASSERT_NE (queue.append (nullptr, n), nullptr);
        }
        EXPECT_EQ (heap.calls(), 0);
    }
}

// A random mix of appends, partial copies and consumes behaves as a FIFO.
TEST (BlockQueue, MatchesFifoModelOverRandomOperations)
{
    BlockQueue queue;
    checkAgainstFifoModel<true> (queue, 2024, 3000, 40000, 50000, [&] (const std::deque<unsigned char>& model, int)
                                 { ASSERT_EQ (queue.queuedBytes, static_cast<int> (model.size())); });
}

// At a steady block size, the queues stop touching the heap once the first
// blocks have passed: the audio thread relies on this.
TEST (Queues, SteadyStateMakesNoHeapCalls)
{
    constexpr int blockBytes = 480 * 4; // an odd host block size in floats
    constexpr int fftBlockBytes = 2048 * 4;
    std::vector<float> input (480, 0.5f);
    std::vector<float> fftBlock (2048);
    SampleQueue outputs;
    BlockQueue inputs;

    auto runBlocks = [&] (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            inputs.append (input.data(), blockBytes);
            while (inputs.queuedBytes >= fftBlockBytes)
            {
                inputs.copyTo (fftBlock.data(), fftBlockBytes);
                inputs.consume (fftBlockBytes);
                outputs.append (fftBlock.data(), fftBlockBytes);
            }
            outputs.append (nullptr, blockBytes);
            outputs.consume (2 * blockBytes);
        }
    };
    runBlocks (1000); // warm-up: the queues reach their working sizes

    ScriptedHeap heap;
    if (AllocCounter::isSupported())
        AllocCounter::start();
    runBlocks (5000);
    const AllocCounter::Counts counts = AllocCounter::stop();
    EXPECT_EQ (heap.calls(), 0);
    EXPECT_EQ (counts.total(), 0);
}
