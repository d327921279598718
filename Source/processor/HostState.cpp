#include "HostState.h"

#include "NumberFormat.h"
#include "ParamStep.h"
#include "XmlReader.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

bool isXmlNameStart (unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool isXmlNameChar (unsigned char c) noexcept
{
    return isXmlNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool isXmlName (const std::string& s) noexcept
{
    if (s.empty() || ! isXmlNameStart ((unsigned char) s[0]))
        return false;

    for (auto c : s)
        if (! isXmlNameChar ((unsigned char) c))
            return false;

    return true;
}

bool equalsIgnoringAsciiCase (std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;

    for (std::size_t i = 0; i < a.size(); ++i)
    {
        auto x = (unsigned char) a[i], y = (unsigned char) b[i];

        if (x >= 'A' && x <= 'Z') x = (unsigned char) (x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char) (y - 'A' + 'a');

        if (x != y)
            return false;
    }

    return true;
}

// The element text for the given (name, value text) pairs, in order.
std::string stateElementText (const std::vector<std::pair<std::string, std::string>>& attributes)
{
    std::string s = "<";
    s += stateTag;

    for (const auto& [name, value] : attributes)
    {
        s += ' ';
        s += name;
        s += "=\"";
        s += value;
        s += '"';
    }

    s += "/>";
    return s;
}

} // namespace

void writeStateChunk (const juce::Array<juce::AudioProcessorParameter*>& parameters,
                      juce::MemoryBlock& dest)
{
    std::vector<std::pair<std::string, std::string>> attributes;

    for (auto* p : parameters)
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
        {
            auto id = withId->paramID.toStdString();

            // A name that XML cannot hold would make the whole chunk unreadable.
            jassert (isXmlName (id));

            if (isXmlName (id))
                attributes.emplace_back (std::move (id), formatStateNumber ((double) p->getValue()).toStdString());
        }
    }

    const auto text = stateElementText (attributes);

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

    if (element == nullptr || ! equalsIgnoringAsciiCase (element->getTagName().toStdString(), stateTag))
        return;

    for (auto* p : parameters)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);

        if (withId == nullptr)
            continue;

        if (! element->hasAttribute (withId->paramID))
        {
            p->setValue (p->getValue());
            continue;
        }

        // A number that would make the parameter infinite keeps its value.
        const auto v = narrowToFloat (readLeadingNumber (element->getStringAttribute (withId->paramID)));

        if (isFiniteSetting (*p, v))
            p->setValue (v);
    }
}

} // namespace qor
