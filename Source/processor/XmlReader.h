#pragma once

// A bounded XML reader for bytes from outside (the presets file, the host's
// state chunk). It replaces the framework's parser, which expands entities
// declared in the document without limit and recurses once per nesting
// level, so that a small hostile file can exhaust the stack or hang.
//
// Accepted: one well-formed element, with an optional XML declaration,
// comments and processing instructions around it; UTF-8 (optionally with a
// byte order mark) or UTF-16 with a byte order mark; the five predefined
// entities and decimal or hexadecimal character references (code points 1
// to 0x10FFFF, no surrogates).
// Refused (null): input larger than maxBytes (checked before anything else),
// any document type declaration (so no entity declarations and no external
// references), any other entity, elements nested deeper than maxDepth (the
// root is level 1), more than maxNames distinct tag and attribute names, an
// element with more than xmlAttributeLimit attributes, invalid UTF-8, zero
// bytes, and anything else that is not well-formed.
//
// The tree is the one the framework's parser builds for such a document:
// comments and processing instructions are dropped; a run of character data
// between two tags becomes a text element unless it is only white space, with
// CR LF and lone CR read as LF; a CDATA section becomes a text element as it
// stands; of attributes repeated in one element the first counts. With
// keepContent false only the root with its attributes is built; what lies
// inside it is checked all the same.
//
// Work and memory are linear in the input (parsing is iterative, entity
// text is never re-read, children are attached in one pass); every access is
// bounded by the input's end. The depth cap keeps the framework's recursive
// copy, comparison, writing and destruction of the tree within a small
// stack. The name cap bounds the framework's process-wide pool of names,
// into which every tag and attribute name goes (a sorted array: each new
// name moves the ones after it), and the attribute cap the framework's
// setAttribute, which walks the element's attributes each time.
//
// Threads: any; shares only that pool (which has its own lock). Allocates.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace qor
{

// The nesting depth both readers allow. A real presets file has two or three
// levels; the framework's recursive tree functions take well under 1 KiB of
// stack per level, so 256 levels stay far below a 1 MiB thread stack (the
// Windows default) with the host's own frames on it.
constexpr int xmlNestingLimit = 256;

// Attributes one element may have (a preset has five).
constexpr int xmlAttributeLimit = 256;

struct XmlReadLimits
{
    std::size_t maxBytes;
    int maxDepth;
    int maxNames;
    bool keepContent;
};

std::unique_ptr<juce::XmlElement> readXml (const void* data, std::size_t sizeInBytes, const XmlReadLimits& limits);

} // namespace qor
