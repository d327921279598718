#pragma once

// A plain 550 x 500 window standing in for the plug-in's editor: it shows the
// plug-in's name and nothing else. The processor never depends on it.

#include <juce_audio_processors/juce_audio_processors.h>

class PlaceholderEditor : public juce::AudioProcessorEditor
{
public:
    explicit PlaceholderEditor (juce::AudioProcessor& processorToEdit);
    ~PlaceholderEditor() override;

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlaceholderEditor)
};
