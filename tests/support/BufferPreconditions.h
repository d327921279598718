#pragma once

// What a failed Buffer precondition reports: the gsl::fail_fast text with
// Buffer's fixed source path and the line of the check.

#include "Buffer.h"

#include <string>

inline std::string failureText (int line)
{
    return "GSL: Precondition failure at ..\\..\\Source\\Sonvo\\src\\Buffer: " + std::to_string (line);
}

// The what() text of the gsl::fail_fast that f throws, or "" if it throws none.
template <typename F>
std::string preconditionFailure (F&& f)
{
    try
    {
        f();
    }
    catch (const gsl::fail_fast& e)
    {
        return e.what();
    }
    return {};
}
