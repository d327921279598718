#pragma once

// What the container tests share: a heap whose failures a test scripts, and
// byte helpers.

#include "AllocHook.h"
#include "GrowableBuffer.h"

#include <cstdlib>
#include <random>
#include <vector>

namespace containertest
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
        setEngineAllocHooks(&scriptedMalloc, &scriptedRealloc);
    }
    ~ScriptedHeap() { setEngineAllocHooks(nullptr, nullptr); }
    ScriptedHeap(const ScriptedHeap&) = delete;
    ScriptedHeap& operator=(const ScriptedHeap&) = delete;

    static int calls() { return mallocCalls + reallocCalls; }
    void failEverything() { failMalloc = failRealloc = true; }

    static inline int mallocCalls = 0;
    static inline int reallocCalls = 0;
    static inline bool failMalloc = false;
    static inline bool failRealloc = false;
    static inline std::size_t failSize = 0;
    static inline int successesLeft = -1;

private:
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
        return fails(failMalloc, size) ? nullptr : std::malloc(size);
    }
    static void* scriptedRealloc(void* block, std::size_t size)
    {
        ++reallocCalls;
        return fails(failRealloc, size) ? nullptr : std::realloc(block, size);
    }
};

inline std::vector<unsigned char> randomBytes(std::mt19937& rng, int count)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    for (auto& b : bytes)
        b = static_cast<unsigned char>(rng());
    return bytes;
}

inline std::vector<unsigned char> contents(const GrowableBuffer& buffer)
{
    return std::vector<unsigned char>(buffer.data, buffer.data + buffer.size);
}
} // namespace containertest
