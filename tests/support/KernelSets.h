#pragma once

// The instruction-set kernel sets by name, for tests that compare each one
// the machine runs with the scalar set; a set the machine lacks is skipped.

#include "kernels/Kernels.h"

#include <cstring>

inline const char* const kVectorKernelSets[] = { "sse2", "avx2", "avx512" };

// The set of that name when it is compiled in and this processor runs it.
inline const qor::engine::Kernels* runnableKernelsNamed (const char* name)
{
    const qor::engine::Kernels* sets[8];
    const int count = qor::engine::runnableKernels (sets, 8);
    for (int i = 0; i < count; ++i)
        if (std::strcmp (sets[i]->name, name) == 0)
            return sets[i];
    return nullptr;
}
