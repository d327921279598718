#pragma once

// The engine's route to the C heap. GrowableBuffer and BlockQueue take their
// memory through engineMalloc / engineRealloc so that tests can make
// allocations fail; the production route is plain malloc / realloc through a
// function pointer. Memory is always released with free().
//
// Only tests call setEngineAllocHooks. A hook must return memory that free()
// accepts (forward to malloc / realloc) or null to simulate a failure. Not
// thread-safe: set the hooks while no engine code runs.

#include <cstddef>

namespace qor::engine
{
using EngineMallocFunction = void* (*) (std::size_t);
using EngineReallocFunction = void* (*) (void*, std::size_t);

void* engineMalloc (std::size_t numBytes);
void* engineRealloc (void* block, std::size_t numBytes);

// A null argument restores the C library's function.
void setEngineAllocHooks (EngineMallocFunction mallocHook, EngineReallocFunction reallocHook);
} // namespace qor::engine
