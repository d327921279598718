#include "HostState.h"

#include "ParamStep.h"
#include "XmlReader.h"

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

// The chunk is read by the same reader as the presets file, with these
// differences: only the root and its attributes are built (what lies inside
// is ignored, as it always was), and the text may be no longer than 64 KiB.
// Our own chunk is under 200 bytes, one element of four numbers; a chunk that
// large is not ours, and reading it would only cost the host time.
constexpr XmlReadLimits stateReadLimits { 64 * 1024, xmlNestingLimit, 256, false };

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
