#include "HostState.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

namespace qor
{

namespace
{

const char* const stateTag = "MYPLUGINSETTINGS";
constexpr juce::uint32 stateChunkMagic = 0x21324356;

// ---- Exact decimal expansion ----------------------------------------------

// Unsigned big integer in base 10^9, least significant limb first. Only what
// the expansion of a double needs: multiplication by a small factor.
struct BigDecimal
{
    std::vector<std::uint32_t> limbs;

    explicit BigDecimal (std::uint64_t v)
    {
        do
        {
            limbs.push_back ((std::uint32_t) (v % 1000000000u));
            v /= 1000000000u;
        } while (v != 0);
    }

    void multiply (std::uint32_t factor)
    {
        std::uint64_t carry = 0;

        for (auto& limb : limbs)
        {
            const auto t = (std::uint64_t) limb * factor + carry;
            limb = (std::uint32_t) (t % 1000000000u);
            carry = t / 1000000000u;
        }

        while (carry != 0)
        {
            limbs.push_back ((std::uint32_t) (carry % 1000000000u));
            carry /= 1000000000u;
        }
    }

    std::string digits() const
    {
        std::string s = std::to_string (limbs.back());

        for (auto i = limbs.size() - 1; i-- > 0;)
        {
            const auto part = std::to_string (limbs[i]);
            s.append (9 - part.size(), '0');
            s += part;
        }

        return s;
    }
};

// All significant digits of a finite, non-zero magnitude and the decimal
// exponent of the first one: |x| = 0.d1 d2 ... x 10^(exponent + 1).
struct Expansion
{
    std::string digits;
    int exponent = 0;
};

Expansion expandExactly (double magnitude)
{
    int binaryExponent = 0;
    const auto fraction = std::frexp (magnitude, &binaryExponent); // magnitude = fraction * 2^binaryExponent
    auto mantissa = (std::uint64_t) std::ldexp (fraction, 53);     // exact: 53 bits
    auto shift = binaryExponent - 53;                               // magnitude = mantissa * 2^shift

    while (mantissa % 2 == 0 && shift < 0)
    {
        mantissa /= 2;
        ++shift;
    }

    BigDecimal n (mantissa);
    int decimalShift = 0; // magnitude = n * 10^decimalShift

    if (shift >= 0)
    {
        for (; shift >= 29; shift -= 29)
            n.multiply (1u << 29);

        n.multiply (1u << shift);
    }
    else
    {
        // m * 2^-k = m * 5^k * 10^-k
        for (auto k = -shift; k > 0; k -= 13)
            n.multiply (k >= 13 ? 1220703125u : (std::uint32_t) std::pow (5.0, k));

        decimalShift = shift;
    }

    Expansion e;
    e.digits = n.digits();
    e.exponent = (int) e.digits.size() - 1 + decimalShift;
    return e;
}

// Rounds the digits to at most count digits, halves up, dropping trailing zeros.
void roundHalfUp (Expansion& e, std::size_t count)
{
    if (e.digits.size() > count)
    {
        const bool up = e.digits[count] >= '5';
        e.digits.resize (count);

        if (up)
        {
            auto i = count;

            while (i > 0 && e.digits[i - 1] == '9')
                e.digits[--i] = '0';

            if (i == 0)
            {
                e.digits.insert (e.digits.begin(), '1');
                e.digits.pop_back();
                ++e.exponent;
            }
            else
            {
                ++e.digits[i - 1];
            }
        }
    }

    while (e.digits.size() > 1 && e.digits.back() == '0')
        e.digits.pop_back();
}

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

// ---- XML -------------------------------------------------------------------

// A small well-formedness checking reader for one document. It keeps only the
// root element's tag and attributes. Nesting is tracked with an explicit
// stack, so hostile input cannot exhaust the call stack; every access is
// bounded by the text's end.
class XmlReader
{
public:
    explicit XmlReader (std::string_view textToRead) : text (textToRead) {}

    std::optional<StateElement> readDocument()
    {
        if (startsWith ("\xEF\xBB\xBF"))
            pos += 3;

        if (! skipMisc (true))
            return std::nullopt;

        StateElement root;

        if (! readElementTree (root))
            return std::nullopt;

        if (! skipMisc (false) || pos != text.size())
            return std::nullopt;

        return root;
    }

private:
    std::string_view text;
    std::size_t pos = 0;

    bool atEnd() const noexcept { return pos >= text.size(); }
    unsigned char peek() const noexcept { return (unsigned char) text[pos]; }

    bool startsWith (std::string_view s) const noexcept
    {
        return text.size() - pos >= s.size() && text.compare (pos, s.size(), s) == 0;
    }

    static bool isSpace (unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool skipSpace() noexcept
    {
        const auto start = pos;

        while (! atEnd() && isSpace (peek()))
            ++pos;

        return pos != start;
    }

    bool skipPast (std::string_view terminator) noexcept
    {
        const auto found = text.find (terminator, pos);

        if (found == std::string_view::npos)
            return false;

        pos = found + terminator.size();
        return true;
    }

    // White space, comments, processing instructions (the declaration among
    // them) and, before the root only, a document type declaration.
    bool skipMisc (bool beforeRoot)
    {
        for (;;)
        {
            skipSpace();

            if (startsWith ("<?"))
            {
                if (! skipPast ("?>"))
                    return false;
            }
            else if (startsWith ("<!--"))
            {
                pos += 4;

                if (! skipPast ("-->"))
                    return false;
            }
            else if (beforeRoot && startsWith ("<!DOCTYPE"))
            {
                if (! skipDocType())
                    return false;
            }
            else
            {
                return true;
            }
        }
    }

    bool skipDocType() noexcept
    {
        int depth = 0;

        for (++pos; ! atEnd(); ++pos)
        {
            const auto c = peek();

            if (c == '[') ++depth;
            else if (c == ']') --depth;
            else if (c == '>' && depth <= 0) { ++pos; return true; }
        }

        return false;
    }

    bool readName (std::string& name)
    {
        if (atEnd() || ! isXmlNameStart (peek()))
            return false;

        const auto start = pos;

        while (! atEnd() && isXmlNameChar (peek()))
            ++pos;

        name.assign (text.substr (start, pos - start));
        return true;
    }

    static void appendUtf8 (std::string& out, std::uint32_t cp)
    {
        if (cp < 0x80)
        {
            out += (char) cp;
        }
        else if (cp < 0x800)
        {
            out += (char) (0xC0 | (cp >> 6));
            out += (char) (0x80 | (cp & 0x3F));
        }
        else if (cp < 0x10000)
        {
            out += (char) (0xE0 | (cp >> 12));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        }
        else
        {
            out += (char) (0xF0 | (cp >> 18));
            out += (char) (0x80 | ((cp >> 12) & 0x3F));
            out += (char) (0x80 | ((cp >> 6) & 0x3F));
            out += (char) (0x80 | (cp & 0x3F));
        }
    }

    // At '&': decodes one reference into out (when given).
    bool readReference (std::string* out)
    {
        const auto semicolon = text.find (';', pos);

        if (semicolon == std::string_view::npos || semicolon - pos > 12)
            return false;

        const auto body = text.substr (pos + 1, semicolon - pos - 1);
        pos = semicolon + 1;
        std::uint32_t cp = 0;

        if (body == "lt") cp = '<';
        else if (body == "gt") cp = '>';
        else if (body == "amp") cp = '&';
        else if (body == "quot") cp = '"';
        else if (body == "apos") cp = '\'';
        else if (body.size() >= 2 && body[0] == '#')
        {
            const bool hex = body[1] == 'x';
            const auto number = body.substr (hex ? 2 : 1);

            if (number.empty())
                return false;

            for (auto c : number)
            {
                std::uint32_t d;

                if (c >= '0' && c <= '9') d = (std::uint32_t) (c - '0');
                else if (hex && c >= 'a' && c <= 'f') d = (std::uint32_t) (c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F') d = (std::uint32_t) (c - 'A' + 10);
                else return false;

                cp = cp * (hex ? 16u : 10u) + d;

                if (cp > 0x10FFFF)
                    return false;
            }

            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
        }
        else
        {
            return false;
        }

        if (out != nullptr)
            appendUtf8 (*out, cp);

        return true;
    }

    // Reads the attributes after a start tag's name up to and including "/>"
    // or ">". Attributes are stored only when attributes is not null.
    bool readAttributes (std::vector<std::pair<std::string, std::string>>* attributes, bool& isEmpty)
    {
        for (;;)
        {
            const bool hadSpace = skipSpace();

            if (startsWith ("/>")) { pos += 2; isEmpty = true; return true; }
            if (startsWith (">"))  { pos += 1; isEmpty = false; return true; }

            std::string name;

            if (! hadSpace || ! readName (name))
                return false;

            skipSpace();

            if (atEnd() || peek() != '=')
                return false;

            ++pos;
            skipSpace();

            if (atEnd() || (peek() != '"' && peek() != '\''))
                return false;

            const auto quote = peek();
            ++pos;
            std::string value;

            for (;;)
            {
                if (atEnd())
                    return false;

                const auto c = peek();

                if (c == quote) { ++pos; break; }
                if (c == '<') return false;

                if (c == '&')
                {
                    if (! readReference (&value))
                        return false;
                }
                else
                {
                    value += (char) c;
                    ++pos;
                }
            }

            if (attributes != nullptr)
                attributes->emplace_back (std::move (name), std::move (value));
        }
    }

    // At '<' of the root: reads it and everything inside it.
    bool readElementTree (StateElement& root)
    {
        if (atEnd() || peek() != '<')
            return false;

        ++pos;

        if (! readName (root.tag))
            return false;

        bool isEmpty = false;

        if (! readAttributes (&root.attributes, isEmpty))
            return false;

        if (isEmpty)
            return true;

        std::vector<std::string> open { root.tag };

        while (! open.empty())
        {
            if (atEnd())
                return false;

            if (startsWith ("<!--"))
            {
                pos += 4;

                if (! skipPast ("-->"))
                    return false;
            }
            else if (startsWith ("<![CDATA["))
            {
                if (! skipPast ("]]>"))
                    return false;
            }
            else if (startsWith ("<?"))
            {
                if (! skipPast ("?>"))
                    return false;
            }
            else if (startsWith ("</"))
            {
                pos += 2;
                std::string name;

                if (! readName (name) || name != open.back())
                    return false;

                skipSpace();

                if (atEnd() || peek() != '>')
                    return false;

                ++pos;
                open.pop_back();
            }
            else if (peek() == '<')
            {
                ++pos;
                std::string name;
                bool childIsEmpty = false;

                if (! readName (name) || ! readAttributes (nullptr, childIsEmpty))
                    return false;

                if (! childIsEmpty)
                    open.push_back (std::move (name));
            }
            else if (peek() == '&')
            {
                if (! readReference (nullptr))
                    return false;
            }
            else
            {
                ++pos;
            }
        }

        return true;
    }
};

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

// ---- Numbers -------------------------------------------------------------------

float narrowToFloat (double value) noexcept
{
    // Magnitudes from the midpoint between the largest float and 2^128 on
    // round to infinity; converting them with a cast would be undefined.
    constexpr double overflowBound = 340282356779733661637539395458142568448.0; // 2^128 - 2^103

    if (value >= overflowBound)
        return std::numeric_limits<float>::infinity();

    if (value <= -overflowBound)
        return -std::numeric_limits<float>::infinity();

    return (float) value;
}

std::string formatGeneralNumber (double value, int maxSignificantDigits, int exponentThreshold)
{
    if (std::isnan (value))
        return "nan";

    if (std::isinf (value))
        return value < 0 ? "-inf" : "inf";

    if (value == 0)
        return "0";

    const auto precision = (std::size_t) juce::jlimit (1, 17, maxSignificantDigits);

    auto e = expandExactly (std::abs (value));
    roundHalfUp (e, 17);
    roundHalfUp (e, precision);

    std::string s = value < 0 ? "-" : "";
    const auto& d = e.digits;

    if (e.exponent >= -4 && e.exponent < exponentThreshold)
    {
        if (e.exponent >= 0)
        {
            const auto integerDigits = (std::size_t) e.exponent + 1;

            if (d.size() <= integerDigits)
            {
                s += d;
                s.append (integerDigits - d.size(), '0');
            }
            else
            {
                s += d.substr (0, integerDigits);
                s += '.';
                s += d.substr (integerDigits);
            }
        }
        else
        {
            s += "0.";
            s.append ((std::size_t) (-e.exponent - 1), '0');
            s += d;
        }
    }
    else
    {
        s += d[0];

        if (d.size() > 1)
        {
            s += '.';
            s += d.substr (1);
        }

        const auto magnitude = std::to_string (std::abs (e.exponent));
        s += e.exponent < 0 ? "e-" : "e+";
        s.append (magnitude.size() < 3 ? 3 - magnitude.size() : 0, '0');
        s += magnitude;
    }

    return s;
}

juce::String formatStateNumber (double value)
{
    if (! std::isfinite (value))
        return "0";

    return juce::String (formatGeneralNumber (value, 17, 20));
}

juce::String formatDisplayNumber (double value)
{
    return juce::String (formatGeneralNumber (value, 6, 6));
}

double readLeadingNumber (const char* text, std::size_t size)
{
    if (text == nullptr)
        return 0.0;

    std::size_t i = 0;

    while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'
                        || text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;

    bool negative = false;

    if (i < size && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    auto isDigit = [&] (std::size_t k) { return k < size && text[k] >= '0' && text[k] <= '9'; };

    const auto mantissaStart = i;
    auto pointPos = std::string_view::npos;
    auto firstNonZero = std::string_view::npos;
    std::size_t digitCount = 0;

    for (; i < size; ++i)
    {
        if (isDigit (i))
        {
            if (text[i] != '0' && firstNonZero == std::string_view::npos)
                firstNonZero = i;

            ++digitCount;
        }
        else if (text[i] == '.' && pointPos == std::string_view::npos)
        {
            pointPos = i;
        }
        else
        {
            break;
        }
    }

    if (digitCount == 0)
        return 0.0;

    if (pointPos == std::string_view::npos)
        pointPos = i;

    auto end = i;
    long long exponent = 0;

    if (i < size && (text[i] == 'e' || text[i] == 'E'))
    {
        auto k = i + 1;
        const bool negativeExponent = k < size && text[k] == '-';

        if (k < size && (text[k] == '+' || text[k] == '-'))
            ++k;

        if (isDigit (k))
        {
            for (; isDigit (k); ++k)
                exponent = std::min (exponent * 10 + (text[k] - '0'), 1000000000LL);

            if (negativeExponent)
                exponent = -exponent;

            end = k;
        }
    }

    double result = 0.0;
    const auto r = std::from_chars (text + mantissaStart, text + end, result, std::chars_format::general);

    if (r.ec == std::errc::result_out_of_range)
    {
        // Beyond the double range one way or the other: the decimal exponent
        // of the first significant digit tells which.
        const long long leading = firstNonZero < pointPos ? (long long) (pointPos - firstNonZero) - 1
                                                          : -(long long) (firstNonZero - pointPos);
        result = (firstNonZero != std::string_view::npos && leading + exponent > 0)
                     ? std::numeric_limits<double>::infinity()
                     : 0.0;
    }
    else if (r.ec != std::errc() || r.ptr != text + end)
    {
        result = 0.0;
    }

    return negative ? -result : result;
}

double readLeadingNumber (const juce::String& text)
{
    return readLeadingNumber (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// ---- Chunk ---------------------------------------------------------------------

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

const std::string* StateElement::find (const std::string& name) const
{
    for (const auto& a : attributes)
        if (a.first == name)
            return &a.second;

    return nullptr;
}

std::optional<StateElement> parseStateChunk (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return std::nullopt;

    const auto* bytes = static_cast<const unsigned char*> (data);

    if (juce::ByteOrder::littleEndianInt (bytes) != stateChunkMagic)
        return std::nullopt;

    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt (bytes + 4);

    if (length <= 0)
        return std::nullopt;

    const auto available = (std::size_t) std::min (length, sizeInBytes - 8);
    const auto* textStart = reinterpret_cast<const char*> (bytes + 8);
    const auto* zero = static_cast<const char*> (std::memchr (textStart, 0, available));
    const auto textSize = zero != nullptr ? (std::size_t) (zero - textStart) : available;

    return XmlReader ({ textStart, textSize }).readDocument();
}

void readStateChunk (const void* data, int sizeInBytes,
                     const juce::Array<juce::AudioProcessorParameter*>& parameters)
{
    const auto element = parseStateChunk (data, sizeInBytes);

    if (! element || ! equalsIgnoringAsciiCase (element->tag, stateTag))
        return;

    for (auto* p : parameters)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p);

        if (withId == nullptr)
            continue;

        const auto* text = element->find (withId->paramID.toStdString());

        if (text == nullptr)
        {
            p->setValue (p->getValue());
            continue;
        }

        // A number beyond the float range would make the parameter infinite;
        // keep its value instead.
        const auto v = narrowToFloat (readLeadingNumber (text->data(), text->size()));

        if (std::isfinite (v))
            p->setValue (v);
    }
}

} // namespace qor
