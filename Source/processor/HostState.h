#pragma once

// The host state chunk.
//
// Chunk layout (little-endian): magic 0x21324356 ("VC2!"), 32-bit text
// length L, L bytes of UTF-8 XML text (one empty element "MYPLUGINSETTINGS"
// with one attribute per parameter ID, no declaration, one line), one zero
// byte; L + 9 bytes in all. Values are the parameters' normalised floats
// widened to double, written by formatStateNumber (NumberFormat.h).
//
// The framework's own XML framing differs from this format (declaration,
// lenient parsing), so the chunk is written here byte by byte; it is read
// through the bounded reader of XmlReader.h, which the framework's parser
// must never see.
//
// Threads: no shared state of ours (the reader uses the framework's locked
// pool of names); callable from any thread. Allocates.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace qor
{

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
