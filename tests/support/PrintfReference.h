#pragma once

// glibc's printf of one double, with the exponent widened to at least three
// digits ("1e+05" becomes "1e+005"): the layout the plug-in writes numbers in.
// glibc rounds exact ties to even where the plug-in rounds them up, so the
// reference holds wherever the value is no tie at the last digit kept.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qor::test
{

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

// Every significant digit of |v| (a double has at most 767) and the decimal
// exponent of the first.
inline std::string exactDigits (double v, int& exponent)
{
    char buf[1200];
    std::snprintf (buf, sizeof buf, "%.900e", std::abs (v));
    std::string digits;
    const char* p = buf;

    for (; *p != 'e'; ++p)
        if (*p != '.')
            digits += *p;

    exponent = std::atoi (p + 1);
    return digits;
}

// True when |v| is an exact tie after the given number of significant digits.
inline bool isTieAfter (double v, int significantDigits)
{
    int exponent = 0;
    const auto digits = exactDigits (v, exponent);
    const auto n = (std::size_t) significantDigits;
    return digits.size() > n && digits[n] == '5' && digits.find_first_not_of ('0', n + 1) == std::string::npos;
}

// Parameter display texts: "%.6g" with three exponent digits.
inline std::string referenceDisplay (double v)
{
    return printfWithThreeDigitExponent ("%.6g", v);
}

} // namespace qor::test
