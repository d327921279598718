#pragma once

// What the container tests share: a heap whose failures a test scripts, and
// byte helpers.

#include "AllocHook.h"
#include "GrowableBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

namespace qor::test
{
using namespace qor::engine;

// Routes the engine's allocations through counters and lets a test make them
// fail: all mallocs, all reallocs, the ones of one size, or all after a number
// of successes.
class ScriptedHeap
{
public:
    ScriptedHeap()
    {
        mallocCalls = reallocCalls = 0;
        failMalloc = failRealloc = false;
        failSize = 0;
        successesLeft = -1;
        setEngineAllocHooks (&scriptedMalloc, &scriptedRealloc);
    }
    ~ScriptedHeap() { setEngineAllocHooks (nullptr, nullptr); }
    ScriptedHeap (const ScriptedHeap&) = delete;
    ScriptedHeap& operator= (const ScriptedHeap&) = delete;

    static int calls() { return mallocCalls + reallocCalls; }
    void failEverything() { failMalloc = failRealloc = true; }

    static inline int mallocCalls = 0;
    static inline int reallocCalls = 0;
    static inline bool failMalloc = false;
    static inline bool failRealloc = false;
    static inline std::size_t failSize = 0;
    static inline int successesLeft = -1;

private:
    static bool fails (bool kindFails, std::size_t size)
    {
        if (kindFails || (failSize != 0 && size == failSize) || successesLeft == 0)
            return true;
        if (successesLeft > 0)
            --successesLeft;
        return false;
    }
    static void* scriptedMalloc (std::size_t size)
    {
        ++mallocCalls;
        return fails (failMalloc, size) ? nullptr : std::malloc (size);
    }
    static void* scriptedRealloc (void* block, std::size_t size)
    {
        ++reallocCalls;
        return fails (failRealloc, size) ? nullptr : std::realloc (block, size);
    }
};

inline std::vector<unsigned char> randomBytes (std::mt19937& rng, int count)
{
    std::vector<unsigned char> bytes (static_cast<std::size_t> (count));
    for (auto& b : bytes)
        b = static_cast<unsigned char> (rng());
    return bytes;
}

inline std::vector<unsigned char> contents (const GrowableBuffer& buffer)
{
    return std::vector<unsigned char> (buffer.data, buffer.data + buffer.size);
}

// Drives a queue with a fixed-seed random mix of appends (1 to maxAppend
// bytes) and consumes (0 to maxConsume - 1), with WithCopies also of partial
// copies (1 to maxConsume bytes, compared with the model), against a plain
// FIFO. After every step, afterStep(model, step) adds the queue's own checks.
template <bool WithCopies, class Queue, class AfterStep>
void checkAgainstFifoModel (Queue& queue, unsigned seed, int steps, int maxAppend, int maxConsume,
                            AfterStep&& afterStep)
{
    std::mt19937 rng (seed);
    std::deque<unsigned char> model;
    std::vector<unsigned char> copy;
    for (int step = 0; step < steps; ++step)
    {
        const unsigned op = rng() % (WithCopies ? 3u : 2u);
        if (op == 0)
        {
            const int n = static_cast<int> (rng() % static_cast<unsigned> (maxAppend)) + 1;
            const auto bytes = randomBytes (rng, n);
            ASSERT_NE (queue.append (bytes.data(), n), nullptr);
            model.insert (model.end(), bytes.begin(), bytes.end());
        }
        else if (op == 1)
        {
            const int n = static_cast<int> (rng() % static_cast<unsigned> (maxConsume));
            queue.consume (n);
            model.erase (model.begin(), model.begin() + std::min<std::size_t> (model.size(), static_cast<std::size_t> (n)));
        }
        else if constexpr (WithCopies)
        {
            const int n = static_cast<int> (rng() % static_cast<unsigned> (maxConsume)) + 1;
            copy.assign (static_cast<std::size_t> (n), 0);
            const int copied = queue.copyTo (copy.data(), n);
            ASSERT_EQ (copied, std::min (n, static_cast<int> (model.size())));
            ASSERT_TRUE (std::equal (copy.begin(), copy.begin() + copied, model.begin())) << "step " << step;
        }
        afterStep (model, step);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}
} // namespace qor::test
