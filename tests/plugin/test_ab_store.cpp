// Parameter sets and the A-B store: attribute order and number texts, what
// the host hears (index and value, in order) when a set is applied, and the
// "Copy" / "A-B" sequences.

#include "FloatBits.h"
#include "NumberFormat.h"
#include "PresetTestFixtures.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace qor;

namespace
{
using qor::test::FourParamProcessor;
using qor::test::HostRecorder;

// Returns the element's attributes as name and value pairs in their stored order, so that
// comparing with an Attrs checks the order as well as the names and texts.
std::vector<std::pair<juce::String, juce::String>> attributesOf (const juce::XmlElement& e)
{
    std::vector<std::pair<juce::String, juce::String>> r;
    for (int i = 0; i < e.getNumAttributes(); ++i)
        r.emplace_back (e.getAttributeName (i), e.getAttributeValue (i));
    return r;
}

using Attrs = std::vector<std::pair<juce::String, juce::String>>;

// What a save of the untouched fixture writes: one attribute per parameter ID in list order, with
// number texts that carry no trailing zeros (zero as "0", one half as "0.5").
const Attrs defaultSet { { "bypassID", "0" }, { "revTypeID", "0" }, { "mixID", "0.5" }, { "gainID", "0.5" } };

// The host indices expected when each of the four parameters is reported once, lowest index first.
const std::vector<int> allInOrder { 0, 1, 2, 3 };

// Members are built in declaration order, so the framework is initialised before the processor and
// recorder exist and is shut down only after both are destroyed.
class ParameterSetTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    FourParamProcessor processor;
    HostRecorder host { processor };
};

// A parameter without an ID: skipped by both functions.
struct AnonymousParameter : juce::AudioProcessorParameter
{
    float getValue() const override { return value; }
    void setValue (float v) override
    {
        value = v;
        // Counting the calls lets a test show that loading never set this parameter, even when the
        // element holds an attribute that matches its name.
        ++sets;
    }
    float getDefaultValue() const override { return 0.0f; }
    juce::String getName (int) const override { return "anon"; }
    juce::String getLabel() const override { return {}; }
    float getValueForText (const juce::String&) const override { return 0.0f; }

    float value = 0.25f;
    int sets = 0;
};

} // namespace

TEST_F (ParameterSetTest, SaveReplacesAllAttributesWithTheParametersInListOrder)
{
    juce::XmlElement e ("Whatever");
    e.setAttribute ("gainID", "stale");
    e.setAttribute ("other", "x");
    e.setAttribute ("presetName", "keep me not");
    e.addChildElement (new juce::XmlElement ("child"));

    // The save drops every old attribute, even ones that match no parameter, but keeps the tag and
    // the child element, and it reports nothing to the host.
    saveParametersToXml (processor.params(), e);

    EXPECT_EQ (attributesOf (e), defaultSet);
    EXPECT_EQ (e.getTagName(), "Whatever");
    ASSERT_EQ (e.getNumChildElements(), 1);
    EXPECT_EQ (e.getChildElement (0)->getTagName(), "child");
    EXPECT_TRUE (host.events.empty());

    // Values in the saved-state format: 17 significant digits of the float.
    processor.setValues ({ 1.0f, 0.2f, 0.515625f, 1.5f });
    saveParametersToXml (processor.params(), e);
    // 0.2f is not exactly 0.2, and its value to 17 significant digits is 0.20000000298023224;
    // dyadic values such as 0.515625 and 1.5 are exact and print short.
    const Attrs expected { { "bypassID", "1" }, { "revTypeID", "0.20000000298023224" }, { "mixID", "0.515625" }, { "gainID", "1.5" } };
    EXPECT_EQ (attributesOf (e), expected);
}

TEST_F (ParameterSetTest, ParametersWithoutAnIdAreSkipped)
{
    AnonymousParameter anon;
    ParameterList list;
    list.add (&anon);
    list.add (processor.params()[2]);

    juce::XmlElement e ("S");
    saveParametersToXml (list, e);
    EXPECT_EQ (attributesOf (e), (Attrs { { "mixID", "0.5" } }));

    e.setAttribute ("anon", "0.75");
    e.setAttribute ("mixID", "0.25");
    loadParametersFromXml (e, list);
    EXPECT_EQ (anon.sets, 0);
    EXPECT_EQ (processor.mix->getValue(), 0.25f);
    // Mix is reported under its index in the processor (2), not its position in the two-entry list
    // (1).
    EXPECT_EQ (host.indices(), (std::vector<int> { 2 }));
}

// Every parameter with an ID is set and reported, in index order, whatever
// the element holds; missing attributes give the current value again.
TEST_F (ParameterSetTest, LoadNotifiesEveryParameterInOrder)
{
    struct Row
    {
        const char* what;
        const char* attributes;      // as written in a file
        std::vector<float> expected; // bypass, type, mix, gain
    };

    // These start values differ from the defaults, so a row that keeps a value cannot pass by
    // reading back a default.
    const std::vector<float> start { 1.0f, 0.4f, 0.25f, 0.75f };

    // Taken together, the rows pin down number reading: text without a leading number reads as 0,
    // non-finite or out-of-float values leave the value alone, and finite values outside 0..1 pass
    // through unclamped.
    const Row rows[] = {
        { "only mix", R"(mixID="0.5")", { 1.0f, 0.4f, 0.5f, 0.75f } },
        { "nothing", "", start },
        { "all, in another order", R"(gainID="0" mixID="1" revTypeID="0.6" bypassID="0")", { 0.0f, 0.6f, 1.0f, 0.0f } },
        { "word reads as zero", R"(mixID="loud")", { 1.0f, 0.4f, 0.0f, 0.75f } },
        { "nan and inf are words too", R"(mixID="inf" gainID="nan")", { 1.0f, 0.4f, 0.0f, 0.0f } },
        { "beyond the range, unclamped", R"(mixID="1.5" gainID="-0.25")", { 1.0f, 0.4f, 1.5f, -0.25f } },
        { "leading number of a text", R"(mixID=" 0.125dB")", { 1.0f, 0.4f, 0.125f, 0.75f } },
        { "first of two equal names counts", R"(mixID="0.125" mixID="0.875")", { 1.0f, 0.4f, 0.125f, 0.75f } },
        { "names are case-sensitive", R"(MIXID="0.125" mixid="0.125")", start },
        { "not a finite float keeps the value", R"(mixID="1e999" gainID="-1e50")", start },
        { "a real value beyond float keeps the value", R"(mixID="1e37" gainID="-1e37")", start },
        { "other attributes ignored", R"(presetName="0.3" text="0.3")", start },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        // Each row starts from the same values and an empty event log, so what is checked comes
        // from that row's load alone.
        processor.setValues (start);
        host.events.clear();

        // Tag and children are not looked at.
        const auto e = juce::parseXML (juce::String ("<anything ") + row.attributes + "><mixID>0.9</mixID></anything>");
        ASSERT_NE (e, nullptr);

        loadParametersFromXml (*e, processor.params());

        EXPECT_EQ (processor.values(), row.expected);
        // Even rows that change nothing report all four parameters, each with the value it then
        // holds.
        EXPECT_EQ (host.indices(), allInOrder);
        EXPECT_EQ (host.valuesSent(), row.expected);
    }
}

// The saved text reads back through the framework's XML number reading to the
// very float that was saved, so "A-B" twice restores values bit for bit.
TEST (ParameterSetNumbers, SavedTextReadsBackToTheSameFloat)
{
    // A fixed seed makes the 20000 draws repeatable.
    std::mt19937 rng (20240611);
    std::uniform_int_distribution<std::uint32_t> bitsDist;
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);

    for (int i = 0; i < 20000; ++i)
    {
        float f;
        // Even rounds stay in the parameters' 0..1 range; odd rounds take arbitrary bit patterns,
        // which reach subnormals and extremes, and non-finite patterns are skipped.
        if (i % 2 == 0)
        {
            f = unit (rng);
        }
        else
        {
            const auto bits = bitsDist (rng);
            f = floatFromBits (bits);
            if (! std::isfinite (f))
                continue;
        }

        juce::XmlElement e ("S");
        e.setAttribute ("v", qor::formatStateNumber ((double) f));
        const float back = qor::narrowToFloat (e.getDoubleAttribute ("v"));
        // The comparison is exact, so the saved text must carry enough digits to pick out the one
        // float that was saved.
        ASSERT_EQ (back, f) << e.getStringAttribute ("v");
    }
}

// ---- A-B store ------------------------------------------------------------------

TEST_F (ParameterSetTest, StoreBuiltBeforeTheParametersStartsEmptyAndFirstSwapChangesNothing)
{
    EXPECT_EQ (processor.abStore.getStored().getNumAttributes(), 0);
    EXPECT_EQ (processor.abStore.getStored().getTagName(), "AB");

    const auto before = processor.values();
    // With nothing stored, the swap loads an empty element, which reports every parameter with its
    // current value, and then stores the current set under the tag "Temp".
    processor.abStore.swap();

    EXPECT_EQ (processor.values(), before);
    EXPECT_EQ (host.indices(), allInOrder);
    EXPECT_EQ (host.valuesSent(), before);
    EXPECT_EQ (attributesOf (processor.abStore.getStored()), defaultSet);
    EXPECT_EQ (processor.abStore.getStored().getTagName(), "Temp");

    // The second swap loads the defaults it stored, so the values again stay the same and are all
    // reported.
    host.events.clear();
    processor.abStore.swap();
    EXPECT_EQ (processor.values(), before);
    EXPECT_EQ (host.indices(), allInOrder);
    EXPECT_EQ (host.valuesSent(), before);
}

TEST_F (ParameterSetTest, CopyStoresTheCurrentSetSilently)
{
    // Storing writes the current set into the store without telling the host anything.
    processor.abStore.storeCurrent();
    EXPECT_EQ (attributesOf (processor.abStore.getStored()), defaultSet);
    EXPECT_EQ (processor.abStore.getStored().getTagName(), "AB");
    EXPECT_TRUE (host.events.empty());

    // Copy after a swap keeps the tag the swap left.
    processor.abStore.swap();
    processor.mix->setValue (0.25f);
    processor.abStore.storeCurrent();
    EXPECT_EQ (processor.abStore.getStored().getTagName(), "Temp");
    // The store holds the value set after the swap, saved as state text.
    EXPECT_EQ (processor.abStore.getStored().getStringAttribute ("mixID"), "0.25");
}

TEST_F (ParameterSetTest, CopyThenSwapExchangesTheTwoSets)
{
    processor.abStore.storeCurrent(); // mix 50 %
    processor.mix->setValue (1.0f);   // mix 100 %

    processor.abStore.swap();
    // value holds the plain percentage, while the host hears the normalised 0.5.
    EXPECT_EQ (processor.mix->value.load(), 50.0f);
    EXPECT_EQ (processor.abStore.getStored().getStringAttribute ("mixID"), "1");
    EXPECT_EQ (host.indices(), allInOrder);
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));

    host.events.clear();
    processor.abStore.swap();
    EXPECT_EQ (processor.mix->value.load(), 100.0f);
    EXPECT_EQ (processor.abStore.getStored().getStringAttribute ("mixID"), "0.5");
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.0f, 1.0f, 0.5f }));
}

// Two presses with nothing changed in between give every parameter back the
// normalised value it reported before, bit for bit, for arbitrary values
// (what the parameter then reports is its own mapping's business).
TEST_F (ParameterSetTest, TwoSwapsRestoreEveryValueExactly)
{
    // The range reaches past 0..1, and loading passes such values through unclamped, so
    // out-of-range values are tested too.
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-0.5f, 1.5f);

    for (int round = 0; round < 200; ++round)
    {
        processor.setValues ({ dist (rng), dist (rng), dist (rng), dist (rng) });
        processor.abStore.storeCurrent();
        processor.setValues ({ dist (rng), dist (rng), dist (rng), dist (rng) });

        const auto before = processor.values();
        processor.abStore.swap();
        // Clearing here leaves only the second swap's reports to compare.
        host.events.clear();
        processor.abStore.swap();
        // The reports must equal, bit for bit, the normalised values read before the first swap.
        ASSERT_EQ (host.valuesSent(), before);
    }
}
