#include "HostState.h"

#include "ParameterSets.h"
#include "XmlReader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace qor
{

namespace
{

const char* const stateTag = "MYPLUGINSETTINGS";
constexpr juce::uint32 stateChunkMagic = 0x21324356;

// The chunk is read by the same reader as the presets file, with these
// differences: only the root and its attributes are built (what lies inside
// is ignored, as it always was), and the text may be no longer than 64 KiB.
// Our own chunk is under 200 bytes, one element of four numbers; a chunk that
// large is not ours, and reading it would only cost the host time.
constexpr XmlReadLimits stateReadLimits { 64 * 1024, xmlNestingLimit, 256, false };

bool equalsIgnoringAsciiCase (std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;

    for (std::size_t i = 0; i < a.size(); ++i)
    {
        auto x = (unsigned char) a[i], y = (unsigned char) b[i];

        if (x >= 'A' && x <= 'Z')
            x = (unsigned char) (x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char) (y - 'A' + 'a');

        if (x != y)
            return false;
    }

    return true;
}

// The element on one line: tag, then each attribute in order. The values are
// numbers, so nothing needs escaping.
std::string stateElementText (const juce::XmlElement& element)
{
    std::string s = "<";
    s += element.getTagName().toStdString();

    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        s += ' ';
        s += element.getAttributeName (i).toStdString();
        s += "=\"";
        s += element.getAttributeValue (i).toStdString();
        s += '"';
    }

    s += "/>";
    return s;
}

} // namespace

void writeStateChunk (const juce::Array<juce::AudioProcessorParameter*>& parameters,
                      juce::MemoryBlock& dest)
{
    juce::XmlElement element (stateTag);
    saveParametersToXml (parameters, element);
    const auto text = stateElementText (element);

    // The stream writes little-endian and trims dest to what it wrote.
    juce::MemoryOutputStream out (dest, false);
    out.writeInt ((int) stateChunkMagic);
    out.writeInt ((int) text.size());
    out.write (text.data(), text.size());
    out.writeByte (0);
}

std::unique_ptr<juce::XmlElement> parseStateChunk (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return {};

    const auto* bytes = static_cast<const unsigned char*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != stateChunkMagic)
        return {};

    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt (bytes + 4);

    if (length <= 0)
        return {};

    // The text ends at the first zero byte; one longer than the cap is refused
    // without looking further.
    const auto available = std::min ((std::size_t) std::min (length, sizeInBytes - 8), stateReadLimits.maxBytes + 1);
    const auto* textStart = bytes + 8;
    const auto* zero = static_cast<const unsigned char*> (std::memchr (textStart, 0, available));
    const auto textSize = zero != nullptr ? (std::size_t) (zero - textStart) : available;

    return readXml (textStart, textSize, stateReadLimits);
}

void readStateChunk (const void* data, int sizeInBytes,
                     const juce::Array<juce::AudioProcessorParameter*>& parameters)
{
    const auto element = parseStateChunk (data, sizeInBytes);

    // Only the host state checks the tag; a parameter set's tag belongs to
    // its owner and is never read.
    if (element == nullptr || ! equalsIgnoringAsciiCase (element->getTagName().toStdString(), stateTag))
        return;

    // The host is not told of a restore: it is the one restoring.
    applyParametersFromXml (*element, parameters, false);
}

} // namespace qor
