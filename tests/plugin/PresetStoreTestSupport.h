#pragma once

// Shared by the preset store's tests: the store on a four-parameter processor
// with its file two folders down in a scratch folder, and the file texts and
// settings the tests start from.

#include "PresetTestFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qor::test
{

inline const char* const header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

inline const char* const warmHallFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "\r\n"
    "<PRESETS>\r\n"
    "  <preset1 bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"Warm Hall\"/>\r\n"
    "</PRESETS>\r\n";

inline const std::vector<float> brightValues { 0.0f, 1.0f, 0.515625f, 0.0078125f };

class PresetStoreTest : public ::testing::Test
{
protected:
    // The file two folders down, as the plug-in keeps it.
    juce::File presetPath() const { return scratch.file ("Vendor/Product/presets.xml"); }

    std::unique_ptr<PresetStore> makeStore() { return std::make_unique<PresetStore> (&processor.params(), presetPath()); }

    void writeFile (const juce::String& text)
    {
        presetPath().getParentDirectory().createDirectory();
        ASSERT_TRUE (presetPath().replaceWithData (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    juce::String fileText() const { return presetPath().loadFileAsString(); }

    // Sibling files other than the presets file (temporaries, backups).
    juce::Array<juce::File> siblings() const
    {
        auto all = presetPath().getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false);
        all.removeAllInstancesOf (presetPath());
        return all;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    ScratchFolder scratch;
    FourParamProcessor processor;
    HostRecorder host { processor };
};

} // namespace qor::test
