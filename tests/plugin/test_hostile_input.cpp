// Outside bytes through the real processor: a hostile presets file where
// the plug-in keeps it, while the processor is built on a thread with a
// host's 1 MiB stack, and hostile state chunks through setStateInformation.

#include "HostileXml.h"
#include "PresetTestFixtures.h"
#include "Processor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace qor;

namespace
{

const std::vector<float> defaults { 0.0f, 0.0f, 0.5f, 0.5f };

std::vector<float> valuesOf (juce::AudioProcessor& p)
{
    std::vector<float> v;
    for (auto* param : p.getParameters())
        v.push_back (param->getValue());
    return v;
}

// HOME points into a scratch folder for the test's lifetime, so that the
// processor's presets file lies there.
class HostileInputTest : public ::testing::Test
{
protected:
    juce::File presetFile() const
    {
        return scratch.file (".config").getChildFile (PresetStore::defaultRelativePath);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    qor::test::ScratchFolder scratch;
    qor::test::ScopedHome home { scratch.dir };
};

} // namespace

TEST_F (HostileInputTest, ProcessorBuiltOnASmallStackIgnoresAHostilePresetsFile)
{
    for (const auto& d : qor::test::documents ("PRESETS", "preset1", "presetName", 1 << 20))
    {
        SCOPED_TRACE (d.what);
        presetFile().getParentDirectory().createDirectory();
        ASSERT_TRUE (presetFile().replaceWithData (d.bytes.data(), d.bytes.size()));

        int presets = -1;
        std::vector<float> values;

        ASSERT_TRUE (qor::test::runOnSmallStack ([&]
                                                 {
            Processor p;
            presets = p.presetStore.getNumPresets();
            values = valuesOf (p); }));

        EXPECT_EQ (presets, 0);
        EXPECT_EQ (values, defaults);
        EXPECT_TRUE (qor::test::fileBytes (presetFile()) == qor::test::bytesOf (d.bytes));
    }
}

TEST_F (HostileInputTest, HostileStateChunksChangeNoParameter)
{
    Processor p;
    const std::vector<float> state { 1.0f, 0.6f, 0.25f, 0.75f };
    for (size_t i = 0; i < state.size(); ++i)
        p.getParameters()[(int) i]->setValue (state[i]);

    for (const auto& d : qor::test::documents ("MYPLUGINSETTINGS", "", "mixID", 64 * 1024))
    {
        SCOPED_TRACE (d.what);
        const auto chunk = qor::test::frame (d.bytes);
        p.setStateInformation (chunk.data(), (int) chunk.size());
        EXPECT_EQ (valuesOf (p), state);
    }

    // The processor still restores its own chunk afterwards.
    const auto own = qor::test::frame ("<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\"/>");
    p.setStateInformation (own.data(), (int) own.size());
    EXPECT_EQ (valuesOf (p), defaults);
}
