#pragma once

// The host state chunk and the number format of saved parameter values.
//
// Chunk layout (little-endian): magic 0x21324356 ("VC2!"), 32-bit text
// length L, L bytes of UTF-8 XML text (one empty element "MYPLUGINSETTINGS"
// with one attribute per parameter ID, no declaration, one line), one zero
// byte; L + 9 bytes in all. Values are the parameters' normalised floats
// widened to double, written by formatStateNumber.
//
// The framework's own XML framing and number conversions differ from this
// format (declaration, digit count, exponent width, lenient parsing), so the
// chunk is written here byte by byte; it is read through the bounded reader
// of XmlReader.h, which the framework's parser must never see.
//
// Threads: no shared state of ours (the reader uses the framework's locked
// pool of names); callable from any thread. Allocates.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qor
{

// ---- Numbers -------------------------------------------------------------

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

// ---- Chunk ---------------------------------------------------------------

// Replaces dest with the chunk of the parameters that have an ID, in list
// order; dest ends up exactly as long as the chunk.
void writeStateChunk (const juce::Array<juce::AudioProcessorParameter*>& parameters,
                      juce::MemoryBlock& dest);

// Unframes and parses a chunk: the root element with its attributes, no
// children. Null for: size 8 or less, wrong magic, length field 0 or
// negative (as signed), text (cut to the data, ending at the first zero
// byte) longer than 64 KiB or refused by the bounded XML reader (see
// XmlReader.h: no document type, no entities but the predefined ones).
// Never reads outside data[0, size).
std::unique_ptr<juce::XmlElement> parseStateChunk (const void* data, int sizeInBytes);

// Restores the parameters from a chunk through their setValue (no host
// notification). Ignored unless it parses and the tag is "MYPLUGINSETTINGS"
// (ASCII case ignored). Per parameter with an ID: a missing attribute sets
// its current normalised value again, an attribute without a number sets 0,
// and a number that does not fit a finite float, or whose real value would
// not (isFiniteSetting), keeps the current value.
void readStateChunk (const void* data, int sizeInBytes,
                     const juce::Array<juce::AudioProcessorParameter*>& parameters);

} // namespace qor
