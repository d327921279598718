#pragma once

// glibc's printf of one double, with the exponent widened to at least three
// digits ("1e+05" becomes "1e+005"): the layout the plug-in writes numbers in.

#include <cstdio>
#include <string>

inline std::string printfWithThreeDigitExponent (const char* format, double v)
{
    char buf[64];
    std::snprintf (buf, sizeof buf, format, v);
    std::string s (buf);
    const auto e = s.find ('e');

    if (e != std::string::npos && s.size() - e - 2 < 3)
        s.insert (e + 2, 3 - (s.size() - e - 2), '0');

    return s;
}
