#pragma once

// A float's exact bit pattern and back, for tests that compare results bit
// for bit (where -0.0f, denormals and NaN payloads must not compare equal
// by value).

#include <cstdint>
#include <cstring>

inline std::uint32_t bitsOf (float value)
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof bits);
    return bits;
}

inline float floatFromBits (std::uint32_t bits)
{
    float value;
    std::memcpy (&value, &bits, sizeof value);
    return value;
}
