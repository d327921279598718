// Parameters: real-unit values, normalised mapping, step grid, texts.

#include "FloatBits.h"
#include "ParamStep.h"
#include "PrintfReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qor;
using namespace qor::test;

namespace
{

// One row per parameter. normalisedDefault is the default's position in the range, (default - min)
// / (max - min): for gain, (0 + 18) / 36 = 0.5; for revType, (1 - 1) / 5 = 0.
struct ParamEntry
{
    const char* id;
    const char* name;
    const char* label;
    float minValue, maxValue, defaultValue;
    // The grid has numSteps + 1 points, at positions k / numSteps for k = 0 to numSteps.
    int numSteps;
    float normalisedDefault;
};

// The plug-in's four parameters in index order.
const ParamEntry paramTable[] = {
    { "bypassID", "Bypass", "", 0.0f, 1.0f, 0.0f, 1, 0.0f },
    { "revTypeID", "Reverb Type", "", 1.0f, 6.0f, 1.0f, 5, 0.0f },
    { "mixID", "Mix", "%", 0.0f, 100.0f, 50.0f, 64, 0.5f },
    { "gainID", "Gain", "dB", -18.0f, 18.0f, 0.0f, 72, 0.5f },
};

// Each call returns a new object, so no test row sees values or listeners left by another. The
// last constructor argument is 0.0f for every parameter.
std::unique_ptr<qor::ParamStep> make (const ParamEntry& s)
{
    return std::make_unique<qor::ParamStep> (s.id, s.name, s.label, s.minValue, s.maxValue,
                                             s.defaultValue, s.numSteps, 0.0f);
}

// The index follows paramTable's row order, which the enum below names.
std::unique_ptr<qor::ParamStep> make (int index) { return make (paramTable[index]); }

// These values equal the row indices of paramTable: bypass 0, revType 1, mix 2, gain 3.
enum
{
    bypass,
    revType,
    mix,
    gain
};

// Compares bit patterns rather than values, so 0.0f and -0.0f count as different and a NaN can
// match a NaN, where EXPECT_EQ on floats would say the opposite.
bool sameBits (float a, float b)
{
    return bitsOf (a) == bitsOf (b);
}

} // namespace

TEST (ParamStep, ConstructionMatchesTheTable)
{
    for (const auto& s : paramTable)
    {
        SCOPED_TRACE (s.id);
        auto p = make (s);

        EXPECT_EQ (p->paramID, s.id);
        EXPECT_EQ (p->getName (256), s.name);
        // getName cuts the name to the given length: "Reverb Type" at 4 gives "Reve".
        EXPECT_EQ (p->getName (4), juce::String (s.name).substring (0, 4));
        EXPECT_EQ (p->getLabel(), s.label);
        EXPECT_EQ (p->getNumSteps(), s.numSteps);
        EXPECT_EQ (p->value.load(), s.defaultValue);
        EXPECT_EQ (p->getDefaultValue(), s.normalisedDefault);
        EXPECT_EQ (p->getValue(), s.normalisedDefault);
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_FALSE (p->isOrientationInverted());
        // A parameter made here is never added to a processor, so it reports index -1.
        EXPECT_EQ (p->getParameterIndex(), -1);
    }
}

TEST (ParamStep, SetValueStoresTheRealValueUnclampedAndTellsNoOne)
{
    struct Row
    {
        int param;
        float normalised;
        float real;
    };
    // The mapping is min + normalised * (max - min) with no clamp. For gain, -1 gives -18 + (-1) *
    // 36 = -54. For revType, -0.2 gives 1 + (-0.2) * 5 = 0.
    const Row rows[] = {
        { mix, 1.5f, 150.0f }, // beyond the range, linearly
        { mix, -0.25f, -25.0f },
        { revType, -0.2f, 0.0f },
        { revType, 0.5f, 3.5f }, // between two types, kept as it is
        { revType, 0.4f, 3.0f },
        { gain, -1.0f, -54.0f },
        { gain, 0.0f, -18.0f },
        { bypass, 0.5f, 0.5f },
    };

    // Counts both kinds of callback, so the final zero shows that setValue sends neither.
    struct Counter : juce::AudioProcessorParameter::Listener
    {
        int calls = 0;
        void parameterValueChanged (int, float) override { ++calls; }
        void parameterGestureChanged (int, bool) override { ++calls; }
    } counter;

    for (const auto& r : rows)
    {
        SCOPED_TRACE (testing::Message() << paramTable[r.param].id << " at " << r.normalised);
        auto p = make (r.param);
        // The one counter is attached to each new object in turn, so its total covers every row.
        p->addListener (&counter);
        p->setValue (r.normalised);
        EXPECT_EQ (p->value.load(), r.real);
        EXPECT_EQ (p->getValue(), r.normalised);
        p->removeListener (&counter);
    }

    EXPECT_EQ (counter.calls, 0);
}

// Every point of the editor's grid maps exactly to start + k * span / steps
// and back to the same float.
TEST (ParamStep, StepGridMapsExactlyBothWays)
{
    for (const auto& s : paramTable)
    {
        auto p = make (s);

        // The loop runs to numSteps inclusive, so both ends of the range are checked.
        for (int k = 0; k <= s.numSteps; ++k)
        {
            SCOPED_TRACE (testing::Message() << s.id << " step " << k);
            const float position = (float) k / (float) s.numSteps;
            const double expected = (double) s.minValue + k * ((double) s.maxValue - s.minValue) / s.numSteps;
            // Guards the exact comparisons below. The expected value must be a float exactly: gain
            // step 1 is -18 + 36 / 72 = -17.5.
            ASSERT_EQ ((double) (float) expected, expected);

            p->setValue (position);
            EXPECT_EQ ((double) p->value.load(), expected);
            EXPECT_TRUE (sameBits (p->getValue(), position));
            // The way back must also land on the same position bits, not merely a nearby value.
            EXPECT_TRUE (sameBits (p->range.toNormalised ((float) expected), position));
        }
    }
}

TEST (ParamRange, ExponentialMapping)
{
    const qor::ParamRange r (0.0f, 1.0f, 1.0f);
    EXPECT_EQ (r.fromNormalised (0.5f), 0.24025308f); // (sqrt(10) - 1) / 9
    EXPECT_EQ (r.toNormalised (0.24025308f), 0.5f);
    EXPECT_EQ (r.fromNormalised (0.0f), 0.0f);
    // Both ends of the range map exactly, even on the exponential branch.
    EXPECT_EQ (r.fromNormalised (1.0f), 1.0f);

    // A skew that is not a number takes the exponential branch too.
    const qor::ParamRange nanSkew (0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE (std::isnan (nanSkew.fromNormalised (0.5f)));

    // start above end is allowed: the mapping just runs downwards.
    const qor::ParamRange down (10.0f, 0.0f, 0.0f);
    // 10 + 0.25 * (0 - 10) = 7.5.
    EXPECT_EQ (down.fromNormalised (0.25f), 7.5f);
    EXPECT_EQ (down.toNormalised (7.5f), 0.25f);
}

TEST (ParamStep, TextOfValues)
{
    struct Row
    {
        int param;
        float normalised;
        int maxLength;
        const char* text;
    };
    // A maxLength above zero cuts the text, and 0 or -1 leave it whole: "50" at 1 gives "5", and
    // gain's "-18" at 2 gives "-1". Out-of-range positions still format: gain at 1e30 is about -18
    // + 36e30, shown as "3.6e+031".
    const Row rows[] = {
        { mix, 0.5f, 0, "50" },
        { gain, 1.0f / 72.0f, 0, "-17.5" },
        { mix, 2.0f / 3.0f, 0, "66.6667" },
        { mix, 1.0f / 64.0f, 0, "1.5625" },
        { revType, 0.4f, 0, "3" },
        { revType, 0.5f, 0, "3.5" },
        { gain, 0.5f, 0, "0" },
        { mix, 0.000000001f, 0, "1e-007" },
        { mix, 25000.0f, 0, "2.5e+006" },
        { mix, 10000.0f, 0, "1e+006" },
        { mix, 9999.99f, 0, "999999" },
        { mix, -0.0000005f, 0, "-5e-005" },
        { mix, 0.000001f, 0, "0.0001" },
        { gain, 1e30f, 0, "3.6e+031" },
        { mix, 0.5f, 1, "5" },
        { mix, 0.5f, -1, "50" },
        { gain, 0.0f, 2, "-1" },
        { mix, 2.0f / 3.0f, 24, "66.6667" },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (testing::Message() << paramTable[r.param].id << " at " << r.normalised);
        auto p = make (r.param);
        EXPECT_EQ (p->getText (r.normalised, r.maxLength), r.text);
    }
}

TEST (ParamStep, TextOfEveryGridPoint)
{
    for (const auto& s : paramTable)
    {
        auto p = make (s);

        for (int k = 0; k <= s.numSteps; ++k)
        {
            const float position = (float) k / (float) s.numSteps;
            // The same grid formula as above, kept in double. Gain step 36 is -18 + 36 * 36 / 72 =
            // 0, which must show as "0" and not "-0".
            const double real = (double) s.minValue + k * ((double) s.maxValue - s.minValue) / s.numSteps;
            const auto text = p->getText (position, 0);

            // Grid values have at most 6 significant digits: no rounding.
            EXPECT_EQ (text, juce::String (referenceDisplay (real))) << s.id << " step " << k;
            EXPECT_NE (text, "-0");
            // The label is appended so that reading must stop at the first character after the
            // number and still give back the exact grid position.
            EXPECT_TRUE (sameBits (p->getValueForText (text + " " + s.label), position)) << text;
        }
    }
}

TEST (ParamStep, ValueForText)
{
    struct Row
    {
        int param;
        const char* text;
        float normalised;
    };
    // Text with no readable number reads as real value 0, whose position depends on the range:
    // revType gives (0 - 1) / 5 = -0.2 and gain gives 18 / 36 = 0.5. "-6 dB" gives (-6 + 18) / 36
    // = 0.33333334. "1e-400" reads as 0, so gain gives 0.5. "-1e39" is past the float range and
    // gives negative infinity.
    const Row rows[] = {
        { mix, "75 %", 0.75f },
        { gain, "-6 dB", 0.33333334f },
        { revType, "3", 0.4f },
        { bypass, "", 0.0f },
        { mix, "", 0.0f },
        { gain, "", 0.5f },
        { revType, "", -0.2f },
        { revType, "abc", -0.2f },
        { revType, "nan", -0.2f }, // no digits: no number
        { gain, "inf", 0.5f },
        { mix, "  +1.5e1x", 0.15f },
        { mix, "150", 1.5f },
        { mix, "-.5e2", -0.5f },
        { mix, "25.", 0.25f },
        { mix, "25e", 0.25f }, // an incomplete exponent ends the number
        { mix, "25e+", 0.25f },
        { mix, "2.5.5", 0.025f },
        { mix, "0x10", 0.0f },
        { gain, "1e-400", 0.5f },
        { gain, "1e400", std::numeric_limits<float>::infinity() },
        { gain, "-1e39", -std::numeric_limits<float>::infinity() },
    };

    for (const auto& r : rows)
    {
        auto p = make (r.param);
        // Compared by bits, so the infinities and exact positions must match precisely. The
        // message re-reads the text to show the value that came out.
        EXPECT_TRUE (sameBits (p->getValueForText (r.text), r.normalised))
            << paramTable[r.param].id << " \"" << r.text << "\" gave " << p->getValueForText (r.text);
    }
}
