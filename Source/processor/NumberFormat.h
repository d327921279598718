#pragma once

// The decimal number format of saved parameter values (host state, A-B slot,
// presets file) and of parameter display texts, and the one reader of
// numbers in texts from outside.
//
// The framework's conversions differ from it (digit count, exponent width,
// rounding of long inputs, "nan" and "inf" read as numbers), so both ways are
// done here from the exact binary value.
//
// Threads: any; no shared state. Allocates (the texts).

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace qor
{

// General format with at most maxSignificantDigits (1..17) significant
// digits, computed from the exact binary value: the value is first rounded to
// 17 significant digits, halves up, then (for fewer digits) to
// maxSignificantDigits, halves up. No trailing zeros, no point for whole
// numbers, "." whatever the locale. Exponent form ("e", sign, at least three
// digits) when the decimal exponent is below -4 or at least
// exponentThreshold, positional otherwise (padded with zeros beyond the
// digits). Zero is "0" (also -0). Non-finite values give "nan", "inf" or
// "-inf".
std::string formatGeneralNumber (double value, int maxSignificantDigits, int exponentThreshold);

// Saved parameter values: 17 digits, exponent form from 10^20 and below
// 10^-4 ("0.20000000298023224", "9.9999997473787516e-005"). A non-finite
// value is written "0", so that a saved state always restores to a finite
// setting.
juce::String formatStateNumber (double value);

// Parameter display texts: 6 digits, exponent form from 10^6 and below 10^-4
// ("66.6667", "1e-007", "2.5e+006").
juce::String formatDisplayNumber (double value);

// The number at the start of the text: leading white space, an optional
// sign, digits with an optional point, an optional exponent; reading stops at
// the first character that cannot continue the number. Text without a number
// (also "nan", "inf") reads as 0. Correctly rounded; a magnitude beyond the
// double range reads as an infinity, one below it as (signed) zero.
double readLeadingNumber (const char* text, std::size_t size);
double readLeadingNumber (const juce::String& text);

// The double narrowed to float, magnitudes beyond the float range giving an
// infinity (as the hardware conversion does) without undefined behaviour.
float narrowToFloat (double value) noexcept;

} // namespace qor
