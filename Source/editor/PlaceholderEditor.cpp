/*
 * Fills the window dark and draws the processor's name in white, centred.
 */
#include "PlaceholderEditor.h"

PlaceholderEditor::PlaceholderEditor (juce::AudioProcessor& processorToEdit)
    : juce::AudioProcessorEditor (processorToEdit)
{
    setSize (550, 500);
}

PlaceholderEditor::~PlaceholderEditor() = default;

void PlaceholderEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff202326));
    g.setColour (juce::Colours::white);
    g.setFont (18.0f);
    // One line at most, so a long name is squeezed or cut to fit.
    g.drawFittedText (processor.getName(), getLocalBounds(), juce::Justification::centred, 1);
}
