/*
 * Tests SampleQueue, a byte FIFO over a growable buffer: append copies or reserves bytes at the
 * end, consume advances readPosition, and readPointer gives the unread bytes as one contiguous
 * run. When more than half the stored bytes have been read, consume moves the unread tail to the
 * front and resets readPosition to 0. Failed growth must keep the unread bytes intact. A random
 * run is compared with a std::deque model through the shared checkAgainstFifoModel helper.
 */
#include "ContainerTestSupport.h"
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

TEST (SampleQueue, CompactsOnlyWhenMoreThanHalfIsRead)
{
    const unsigned char bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    SampleQueue queue;
    ASSERT_NE (queue.append (bytes, 8), nullptr);
    // 4 of 8 bytes read is exactly half, which does not compact.
    queue.consume (4);
    EXPECT_EQ (queue.readPosition, 4);
    EXPECT_EQ (queue.storage.size, 8);
    EXPECT_EQ (queue.available(), 4);

    // The fifth byte read makes 5 of 8 more than half: bytes 6, 7, 8 move to the front and the
    // size drops to 3.
    queue.consume (1);
    EXPECT_EQ (queue.readPosition, 0);
    EXPECT_EQ (queue.storage.size, 3);
    ASSERT_EQ (queue.readPointer(), queue.storage.data);
    EXPECT_EQ (contents (queue.storage), (std::vector<unsigned char> { 6, 7, 8 }));
}

TEST (SampleQueue, OverConsumingEmptiesAndNextAppendStartsAtFront)
{
    const float samples[4] = { 1.0f, 2.0f, 3.0f, 4.0f };
    SampleQueue queue;
    queue.append (samples, 16);
    queue.consume (2);
    // Consuming past the end empties the queue and resets readPosition, so readPointer becomes
    // null.
    queue.consume (1000);
    EXPECT_EQ (queue.available(), 0);
    EXPECT_EQ (queue.readPosition, 0);
    EXPECT_EQ (queue.readPointer(), nullptr);

    // With nothing unread left, the new bytes go at the very front of the storage.
    void* written = queue.append (samples + 1, 8);
    EXPECT_EQ (written, queue.storage.data);
    EXPECT_EQ (static_cast<const float*> (queue.readPointer())[0], 2.0f);

    queue.consume (-100); // the read position cannot go below the front
    EXPECT_EQ (queue.readPosition, 0);
    EXPECT_EQ (queue.available(), 8);
}

TEST (SampleQueue, AppendOfNothingOrReservationOrClear)
{
    SampleQueue queue;
    // A zero or negative length with no data allocates nothing and returns null.
    EXPECT_EQ (queue.append (nullptr, 0), nullptr);
    EXPECT_EQ (queue.append (nullptr, -8), nullptr);
    EXPECT_EQ (queue.storage.size, 0);
    EXPECT_EQ (queue.storage.allocatedBytes, 0);
    EXPECT_EQ (queue.readPointer(), nullptr);

    // A null source with a positive length reserves 12 writable bytes at the end and returns where
    // they start.
    auto* reserved = static_cast<float*> (queue.append (nullptr, 12));
    ASSERT_NE (reserved, nullptr);
    reserved[2] = 5.0f;
    EXPECT_EQ (queue.available(), 12);
    EXPECT_EQ (static_cast<const float*> (queue.readPointer())[2], 5.0f);

    // Appending 0 bytes to a non-empty queue changes nothing either.
    EXPECT_EQ (queue.append (reserved, 0), nullptr);
    EXPECT_EQ (queue.available(), 12);

    queue.consume (4);
    // clear drops the content and the read position but keeps the 4000-byte capacity.
    queue.clear();
    EXPECT_EQ (queue.readPosition, 0);
    EXPECT_EQ (queue.available(), 0);
    EXPECT_EQ (queue.readPointer(), nullptr);
    EXPECT_EQ (queue.storage.allocatedBytes, 4000);
}

TEST (SampleQueue, FailedGrowthReturnsNullAndKeepsUnreadBytes)
{
    std::mt19937 rng (3);
    const auto bytes = randomBytes (rng, 3000);
    SampleQueue queue;
    queue.append (bytes.data(), 3000);
    // 1000 of 3000 read is below half, so nothing moves and 2000 stay unread.
    queue.consume (1000);

    ScriptedHeap heap;
    heap.failEverything();
    // Storing 2000 more needs growth; with every allocation refused the call returns null.
    EXPECT_EQ (queue.append (bytes.data(), 2000), nullptr);
    ASSERT_EQ (queue.available(), 2000);
    const auto* unread = static_cast<const unsigned char*> (queue.readPointer());
    EXPECT_TRUE (std::equal (unread, unread + 2000, bytes.begin() + 1000));

    // Fits the capacity: no allocation needed, so it succeeds.
    EXPECT_NE (queue.append (bytes.data(), 1000), nullptr);
    EXPECT_EQ (queue.available(), 3000);
}

// A random mix of appends and consumes behaves as a plain FIFO, and the
// unread bytes are always contiguous at readPointer().
TEST (SampleQueue, MatchesFifoModelOverRandomOperations)
{
    SampleQueue queue;
    checkAgainstFifoModel<false> (queue, 12345, 4000, 3000, 4000, [&] (const std::deque<unsigned char>& model, int step)
                                  {
        ASSERT_EQ(queue.available(), static_cast<int>(model.size()));
        // The compaction rule of the first test, checked after every step of the random run.
        ASSERT_LE(queue.readPosition, queue.storage.size / 2);
        if (!model.empty())
        {
            const auto* unread = static_cast<const unsigned char*>(queue.readPointer());
            ASSERT_TRUE(std::equal(model.begin(), model.end(), unread)) << "step " << step;
        } });
}
