// Windows console program run under Wine: creates the plug-in's processor as
// the VST entry does, adds one preset through the processor's own preset
// store, and prints where the file went and what a new processor's store
// reads back from it. tests/windows/run_wine_tests.py checks the file inside
// the Wine prefix.

#include "Processor.h"

#include <cstdio>
#include <memory>

int main()
{
    juce::ScopedJuceInitialiser_GUI gui;
    int status = 0;
    {
        auto processor = std::make_unique<Processor>();
        processor->mixParam->setValue (0.25f);   // mix 25 %
        processor->presetStore.addPreset ("Wine probe");

        const juce::File file = processor->presetStore.getPresetFile();
        std::printf ("presets.file=%s\n", file.getFullPathName().toRawUTF8());
        std::printf ("presets.exists=%d\n", file.existsAsFile() ? 1 : 0);

        auto second = std::make_unique<Processor>();
        std::printf ("presets.reread=%s\n",
                     second->presetStore.getPresetNames().joinIntoString ("|").toRawUTF8());
        status = file.existsAsFile() ? 0 : 1;
    }
    std::fflush (stdout);
    return status;
}
