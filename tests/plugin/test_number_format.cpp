// The number format: saved values (17 digits), display texts (6 digits),
// both against the C library, and the reader of leading numbers.

#include "FloatBits.h"
#include "NumberFormat.h"
#include "PrintfReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace qor;
using namespace qor::test;

namespace
{

// glibc's "%.17g" with three-digit exponents: the reference wherever the
// value is no exact tie at the 18th digit and its exponent is not 17 to 19
// (positional here, exponent form in "%.17g"; 16 is skipped too, as it may
// round up to 17).
std::string referenceState (double v, bool& comparable)
{
    int exponent = 0;
    exactDigits (v, exponent);
    comparable = ! isTieAfter (v, 17) && (exponent < 16 || exponent > 19);

    return printfWithThreeDigitExponent ("%.17g", v);
}

} // namespace

TEST (StateNumber, FormatTable)
{
    struct Row
    {
        double value;
        const char* text;
    };
    const Row rows[] = {
        { 0.0f, "0" },
        { 0.5f, "0.5" },
        { 1.0f, "1" },
        { 0.2f, "0.20000000298023224" },
        { 0.4f, "0.40000000596046448" },
        { 0.6f, "0.60000002384185791" },
        { 0.8f, "0.80000001192092896" },
        { 1.0f / 64.0f, "0.015625" },
        { 1.0f / 72.0f, "0.013888888992369175" },
        { 2.0f / 3.0f, "0.66666668653488159" },
        { -0.1f, "-0.10000000149011612" },
        { 0.00012345f, "0.00012344999413471669" },
        { 0.0001f, "9.9999997473787516e-005" },
        { 0.00001f, "9.9999997473787516e-006" },
        { 1.5f, "1.5" },
        // Beyond the table: the edges of the layout and the rounding.
        { -0.0, "0" },
        { 0.25f, "0.25" },
        { 0.0001, "0.0001" },
        { 2.98023223876953125e-8, "2.9802322387695313e-008" }, // 2^-25: exact tie at the 18th digit, rounded up
        { 1e17, "100000000000000000" },
        { 12345678901234567890.0, "12345678901234567000" },
        { 1e20, "1e+020" },
        { -1.5e300, "-1.5000000000000001e+300" },
        { std::numeric_limits<double>::max(), "1.7976931348623157e+308" },
        { std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324" },
        { std::numeric_limits<float>::denorm_min(), "1.4012984643248171e-045" },
        { std::numeric_limits<double>::infinity(), "0" },
        { std::numeric_limits<double>::quiet_NaN(), "0" },
    };

    for (const auto& r : rows)
        EXPECT_EQ (qor::formatStateNumber (r.value), r.text) << r.value;
}

// Seeded random floats and doubles against the C library, and every text
// read back to the same bits.
TEST (StateNumber, MatchesReferenceAndReadsBack)
{
    std::mt19937_64 rng (77);
    int compared = 0;

    for (int i = 0; i < 40000; ++i)
    {
        double v;

        if (i % 2 == 0)
        {
            const auto bits = (juce::uint32) rng();
            v = floatFromBits (bits);
        }
        else
        {
            const auto bits = (juce::uint64) rng();
            std::memcpy (&v, &bits, sizeof v);
        }

        if (! std::isfinite (v) || v == 0.0)
            continue;

        const auto s = qor::formatStateNumber (v).toStdString();
        bool comparable = false;
        const auto reference = referenceState (v, comparable);

        if (comparable)
        {
            ASSERT_EQ (s, reference);
            ++compared;
        }

        const auto back = qor::readLeadingNumber (s.data(), s.size());
        ASSERT_EQ (std::memcmp (&back, &v, sizeof v), 0) << s;
    }

    EXPECT_GT (compared, 35000);
}

TEST (StateNumber, ReadLeadingNumber)
{
    struct Row
    {
        const char* text;
        double value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        { "0.20000000298023224", 0.20000000298023224 },
        { "9.9999997473787516e-005", 9.9999997473787516e-5 },
        { "  \t\n1.5", 1.5 },
        { "+2", 2.0 },
        { "-0.25e+1x", -2.5 },
        { ".5", 0.5 },
        { "5.", 5.0 },
        { "1e", 1.0 },
        { "1e-", 1.0 },
        { "12abc", 12.0 },
        { "1.2.3", 1.2 },
        { "", 0.0 },
        { ".", 0.0 },
        { "-", 0.0 },
        { "e5", 0.0 },
        { "abc", 0.0 },
        { "nan", 0.0 },
        { "-inf", 0.0 },
        { "0x1p3", 0.0 },
        { "1e400", inf },
        { "-1e400", -inf },
        { "0.000000000001e320", 1e308 },
        { "1e-400", 0.0 },
        { "3000000e-330", std::numeric_limits<double>::denorm_min() }, // rounds to the smallest subnormal
        { "0e999999999999999999999", 0.0 },
        { "123456789012345678901234567890", 1.2345678901234568e29 },
    };

    for (const auto& r : rows)
        EXPECT_EQ (qor::readLeadingNumber (r.text, std::strlen (r.text)), r.value) << '"' << r.text << '"';

    // The size bounds the text.
    EXPECT_EQ (qor::readLeadingNumber ("1234", 2), 12.0);
    EXPECT_EQ (qor::readLeadingNumber ("1e5", 2), 1.0);
    EXPECT_EQ (qor::readLeadingNumber (nullptr, 4), 0.0);
    EXPECT_EQ (qor::readLeadingNumber (juce::String (" 7.25 dB")), 7.25);

    // Narrowing to float: rounding at the top of the float range.
    EXPECT_EQ (qor::narrowToFloat (3.4028235677973362e38), std::numeric_limits<float>::max());
    EXPECT_EQ (qor::narrowToFloat (3.4028235677973366e38), std::numeric_limits<float>::infinity());
    EXPECT_EQ (qor::narrowToFloat (-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE (std::isnan (qor::narrowToFloat (std::numeric_limits<double>::quiet_NaN())));
}

TEST (DisplayNumber, MatchesSixDigitGeneralFormat)
{
    struct Row
    {
        double value;
        const char* text;
    };
    const Row rows[] = {
        { 0.0, "0" },
        { -0.0, "0" },
        { 1234.125, "1234.13" }, // exact tie: half up
        { -1234.125, "-1234.13" },
        { 99999.953125, "100000" }, // carry into a new digit
        { 999999.5, "1e+006" },     // carry into the exponent form
        { 0.0001, "0.0001" },
        { 1e-300, "1e-300" },
        { 123456789.0, "1.23457e+008" },
        { std::numeric_limits<double>::infinity(), "inf" },
        { -std::numeric_limits<double>::infinity(), "-inf" },
        { std::numeric_limits<double>::quiet_NaN(), "nan" },
    };

    for (const auto& r : rows)
        EXPECT_EQ (qor::formatDisplayNumber (r.value), r.text) << r.value;

    // Seeded random floats over the whole range against the C library.
    std::mt19937 rng (20240611);
    int compared = 0;

    for (int i = 0; i < 20000; ++i)
    {
        const auto bits = (juce::uint32) rng();
        const float f = floatFromBits (bits);

        if (! std::isfinite (f) || f == 0.0f || isTieAfter (f, 6))
            continue;

        ASSERT_EQ (qor::formatDisplayNumber (f).toStdString(), referenceDisplay (f)) << f;
        ++compared;
    }

    EXPECT_GT (compared, 19000);
}
