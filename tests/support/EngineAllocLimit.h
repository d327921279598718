#pragma once

// While an instance lives, every engine allocation (through the engine's
// malloc/realloc hooks) of more than `maxBytes` fails; smaller ones go to
// the C library. One instance at a time.

#include "AllocHook.h"

#include <cstddef>
#include <cstdlib>

struct EngineAllocLimit
{
    static inline std::size_t limit = 0;
    static void* limitedMalloc (std::size_t n) { return n > limit ? nullptr : std::malloc (n); }
    static void* limitedRealloc (void* p, std::size_t n) { return n > limit ? nullptr : std::realloc (p, n); }

    explicit EngineAllocLimit (std::size_t maxBytes)
    {
        limit = maxBytes;
        qor::engine::setEngineAllocHooks (&limitedMalloc, &limitedRealloc);
    }
    ~EngineAllocLimit() { qor::engine::setEngineAllocHooks (nullptr, nullptr); }
    EngineAllocLimit (const EngineAllocLimit&) = delete;
    EngineAllocLimit& operator= (const EngineAllocLimit&) = delete;
};
