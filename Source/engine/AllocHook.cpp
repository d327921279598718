/*
 * Holds the two allocation routes as function pointers that start as malloc and realloc.
 */
#include "AllocHook.h"

#include <cstdlib>

namespace qor::engine
{
namespace
{
EngineMallocFunction mallocFunction = &std::malloc;
EngineReallocFunction reallocFunction = &std::realloc;
} // namespace

void* engineMalloc (std::size_t numBytes)
{
    return mallocFunction (numBytes);
}

void* engineRealloc (void* block, std::size_t numBytes)
{
    return reallocFunction (block, numBytes);
}

void setEngineAllocHooks (EngineMallocFunction mallocHook, EngineReallocFunction reallocHook)
{
    // A null hook resets only its own route.
    mallocFunction = mallocHook != nullptr ? mallocHook : &std::malloc;
    reallocFunction = reallocHook != nullptr ? reallocHook : &std::realloc;
}
} // namespace qor::engine
