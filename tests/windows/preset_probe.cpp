// Windows console program run under Wine: creates the plug-in's processor as
// the VST entry does, adds one preset through a preset store on its
// parameters at the store's default path, and prints where the file went and
// what a new store reads back from it. tests/windows/run_wine_tests.py checks
// the file inside the Wine prefix.

#include "PresetStore.h"
#include "Processor.h"

#include <cstdio>
#include <memory>

int main()
{
    juce::ScopedJuceInitialiser_GUI gui;
    int status = 0;
    {
        auto processor = std::make_unique<Processor>();
        const auto& parameters = processor->getParameters();
        if (parameters.size() < 4)
        {
            std::fprintf (stderr, "preset_probe: the processor has %d parameters\n", parameters.size());
            return 1;
        }
        parameters[2]->setValue (0.25f);   // mix 25 %

        PresetStore store (&parameters, juce::String (PresetStore::defaultRelativePath));
        store.addPreset ("Wine probe");
        const juce::File file = store.getPresetFile();
        std::printf ("presets.file=%s\n", file.getFullPathName().toRawUTF8());
        std::printf ("presets.exists=%d\n", file.existsAsFile() ? 1 : 0);

        PresetStore reread (&parameters, juce::String (PresetStore::defaultRelativePath));
        std::printf ("presets.reread=%s\n", reread.getPresetNames().joinIntoString ("|").toRawUTF8());
        status = file.existsAsFile() ? 0 : 1;
    }
    std::fflush (stdout);
    return status;
}
