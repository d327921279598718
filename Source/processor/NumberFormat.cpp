/*
 * Writes doubles as decimal text worked out from their exact binary value, and reads numbers back
 * from text. formatGeneralNumber splits the value into a 53-bit mantissa and a power of two, and
 * expandExactly turns that into all of its decimal digits with BigDecimal. roundHalfUp then cuts
 * the digits to 17 and to the requested count, and the result is laid out positionally or in
 * exponent form. readLeadingNumber finds the extent of the number by hand and passes exactly that
 * span to std::from_chars, estimating overflow itself when the result is out of range.
 */
#include "NumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor
{

namespace
{

// Unsigned big integer in base 10^9, least significant limb first. Only what
// the expansion of a double needs: multiplication by a small factor.
struct BigDecimal
{
    // Each limb holds 0 to 999999999. The do-while in the constructor pushes at least one limb,
    // even for zero, so digits() always has a back() to read.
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
            // This fits in 64 bits: a limb below 10^9 times a factor of at most 5^13 = 1220703125,
            // plus the carry, stays near 1.2 x 10^18.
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

    // The top limb is written bare and each lower limb is zero-padded to nine digits, so limbs {5,
    // 12} give "12" then "000000005".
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
    auto shift = binaryExponent - 53;                              // magnitude = mantissa * 2^shift

    // Removing factors of two while the exponent is negative shortens the 5^k multiplication
    // below. For 0.75, the mantissa 3 x 2^51 with shift -53 becomes 3 with shift -2.
    while (mantissa % 2 == 0 && shift < 0)
    {
        mantissa /= 2;
        ++shift;
    }

    BigDecimal n (mantissa);
    int decimalShift = 0; // magnitude = n * 10^decimalShift

    if (shift >= 0)
    {
        // Powers of two go in steps of 2^29 so that each factor fits the 32-bit argument; a
        // leftover shift of 0 multiplies by 1.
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

    // For 0.75, n = 3 x 25 = 75 and decimalShift is -2, giving the digits "75" and the exponent 2
    // - 1 - 2 = -1.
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
        // Only the first dropped digit is looked at, so a tail starting with 5 always rounds up.
        const bool up = e.digits[count] >= '5';
        e.digits.resize (count);

        if (up)
        {
            auto i = count;

            // Carrying through nines: with count 3, "9996" keeps "999", all three digits become 0,
            // a "1" is put in front and the last zero is dropped, the exponent rises by one, and
            // the strip below leaves "1".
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

} // namespace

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

    // 66.66666666666667 at 6 digits becomes "666667" with exponent 1 and prints "66.6667". 2500000
    // with threshold 6 has exponent 6, so it takes the exponent form.
    if (e.exponent >= -4 && e.exponent < exponentThreshold)
    {
        if (e.exponent >= 0)
        {
            const auto integerDigits = (std::size_t) e.exponent + 1;

            if (d.size() <= integerDigits)
            {
                s += d;
                // A whole number is padded to its length: "12" with exponent 3 prints "1200".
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
            // 0.00012 has the digits "12" and exponent -4, so it prints "0.", three zeros, then
            // "12".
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

    while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;

    bool negative = false;

    // The sign is read here because std::from_chars takes no leading '+'. Applying the sign at the
    // end also turns "-0" into -0.
    if (i < size && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    auto isDigit = [&] (std::size_t k)
    { return k < size && text[k] >= '0' && text[k] <= '9'; };

    const auto mantissaStart = i;
    auto pointPos = std::string_view::npos;
    auto firstNonZero = std::string_view::npos;
    std::size_t digitCount = 0;

    // Only the first point belongs to the number, so "1.2.3" reads as 1.2.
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

    // Text such as ".", "e5", "nan" or "inf" has no digit before the scan stops, so it reads as 0.
    if (digitCount == 0)
        return 0.0;

    if (pointPos == std::string_view::npos)
        pointPos = i;

    auto end = i;
    long long exponent = 0;

    // An exponent counts only when a digit follows it. In "1e+" the span ends before the 'e', so
    // the text reads as 1.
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
        // The place of the first non-zero digit plus the exponent decides the result. "123e400"
        // gives 2 + 400 > 0, so infinity; "0.00123e-400" gives -3 - 400, so zero. All-zero digits
        // give zero.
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

} // namespace qor
