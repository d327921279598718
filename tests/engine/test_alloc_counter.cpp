// The one translation unit of engine_tests that defines the heap replacement.
#define KVO_ALLOC_COUNTER_IMPLEMENTATION
#include "AllocCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
// Keeps the optimiser from removing an allocation whose result is unused.
void escape (const void* p)
{
    // The empty asm takes p as a register input and clobbers memory, so the compiler must treat
    // the pointer as used and cannot drop the call that made it.
    asm volatile(""
                 :
                 : "r"(p)
                 : "memory");
}

// Its 64-byte alignment is above the default, so new OverAligned() takes the aligned form of
// operator new, which the count of news must still include.
struct alignas (64) OverAligned
{
    float values[16];
};

class AllocCounterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! AllocCounter::isSupported())
            GTEST_SKIP() << "the sanitizer owns the heap; nothing is counted";
    }
};
} // namespace

TEST_F (AllocCounterTest, CountsEveryKindOfHeapCall)
{
    AllocCounter::start();
    void* m = std::malloc (100);
    escape (m);
    m = std::realloc (m, 50000);
    escape (m);
    std::free (m);
    void* c = std::calloc (4, 8);
    escape (c);
    std::free (c);
    void* a = std::aligned_alloc (64, 128);
    escape (a);
    std::free (a);
    void* pm = nullptr;
    const int rc = posix_memalign (&pm, 32, 64);
    escape (pm);
    std::free (pm);
    std::free (nullptr);
    int* one = new int (3);
    escape (one);
    delete one;
    int* many = new int[10];
    escape (many);
    delete[] many;
    auto* aligned = new OverAligned();
    escape (aligned);
    delete aligned;
    int* none = nullptr;
    escape (&none);
    delete none;
    // Only calls made between start() and stop() are counted, and the expectations run after
    // stop(), so anything gtest allocates for them is left out.
    const AllocCounter::Counts counts = AllocCounter::stop();

    EXPECT_EQ (rc, 0);
    EXPECT_EQ (counts.mallocs, 1);
    EXPECT_EQ (counts.reallocs, 1);
    EXPECT_EQ (counts.callocs, 1);
    EXPECT_EQ (counts.alignedAllocs, 2);
    EXPECT_EQ (counts.frees, 4); // free(nullptr) does no heap work
    EXPECT_EQ (counts.news, 3);
    EXPECT_EQ (counts.deletes, 3);
    // 15 = 1 malloc + 1 realloc + 1 calloc + 2 aligned + 4 frees + 3 news + 3 deletes; deleting
    // the null pointer is not counted, just as free(nullptr) is not.
    EXPECT_EQ (counts.total(), 15);
}

TEST_F (AllocCounterTest, CountsVectorGrowth)
{
    std::vector<int> values;
    int capacityChanges = 0;
    AllocCounter::start();
    for (int i = 0; i < 1000; ++i)
    {
        const auto before = values.capacity();
        values.push_back (i);
        // Each capacity change is one new of a larger block, and every change after the first also
        // deletes the block it replaces.
        capacityChanges += values.capacity() != before ? 1 : 0;
    }
    const AllocCounter::Counts counts = AllocCounter::stop();

    ASSERT_GT (capacityChanges, 1);
    EXPECT_EQ (counts.news, capacityChanges);
    EXPECT_EQ (counts.deletes, capacityChanges - 1); // the last block is still held
    EXPECT_EQ (counts.total(), 2 * capacityChanges - 1);
}

TEST_F (AllocCounterTest, CountsNothingWhenNothingAllocates)
{
    std::vector<float> source (4096, 1.0f);
    std::vector<float> destination (4096);
    AllocCounter::start();
    double sum = 0.0;
    for (int pass = 0; pass < 10; ++pass)
    {
        std::memcpy (destination.data(), source.data(), source.size() * sizeof (float));
        for (float v : destination)
            sum += v;
    }
    escape (&sum);
    const AllocCounter::Counts counts = AllocCounter::stop();

    EXPECT_EQ (counts.total(), 0);
    // Ten passes over 4096 ones give exactly 40960, so the loop really read the copied data.
    EXPECT_EQ (sum, 40960.0);
}

TEST_F (AllocCounterTest, IgnoresOtherThreadsAndCallsOutsideTheSection)
{
    std::atomic<int> stage { 0 };
    // This thread allocates only after counting has started, and the main thread stops only after
    // that block is freed, so a zero total shows other threads are not counted.
    std::thread other ([&stage]
                       {
        while (stage.load() != 1)
            std::this_thread::yield();
        void* p = std::malloc(64);
        escape(p);
        std::free(p);
        stage.store(2); });

    void* before = std::malloc (32);
    escape (before);
    AllocCounter::start();
    stage.store (1);
    while (stage.load() != 2)
        std::this_thread::yield();
    const AllocCounter::Counts counts = AllocCounter::stop();
    std::free (before);
    other.join();

    EXPECT_EQ (counts.total(), 0);
    AllocCounter::start();
    EXPECT_EQ (AllocCounter::stop().total(), 0); // start() resets
}
