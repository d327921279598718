#pragma once

// The plug-in's window: 550 x 500 pixels, the background picture drawn at
// half scale with the live controls laid on top of it (preset bar, bypass
// button, reverb-type bar, mix and gain knobs, version label).
//
// The editor keeps no timer or listener of its own: each control polls its
// parameter. It reaches the processor only through its parameters and the
// framework's processor base. Message thread only. The look comes from the
// desktop default look that the processor installs.

#include "Processor.h"
#include "SliderStep.h"
#include "StateComponent.h"
#include "Toggle.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace qor
{

class Editor : public juce::AudioProcessorEditor
{
public:
    explicit Editor (Processor& p);
    ~Editor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Children, bottom to top: the preset bar spans the whole window, under
    // every other control.
    StateComponent presetBar;
    Toggle bypassToggle;
    SliderStep reverbTypeSlider;
    SliderStep mixSlider;
    SliderStep gainSlider;
    juce::Image backgroundImage;
    juce::Label versionLabel;
    Processor& processor;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Editor)
};

} // namespace qor
