#include "Editor.h"

#include "BinaryData.h"

namespace qor
{

namespace
{
constexpr int editorWidth = 550;
constexpr int editorHeight = 500;
constexpr juce::uint32 versionTextColour = 0xff575757;
} // namespace

Editor::Editor (Processor& p)
    : juce::AudioProcessorEditor (p)
    , presetBar (&p.abStore, &p.presetStore)
    , bypassToggle (p.bypassParam)
    , reverbTypeSlider (p.reverbTypeParam)
    , mixSlider (p.mixParam)
    , gainSlider (p.gainParam)
    , backgroundImage (juce::ImageCache::getFromMemory (BinaryData::layout04NoKnobsfs8_png,
                                                        BinaryData::layout04NoKnobsfs8_pngSize))
    , versionLabel ("LabelID", juce::String ("v") + JucePlugin_VersionString)
    , processor (p)
{
    addAndMakeVisible (presetBar);
    addAndMakeVisible (bypassToggle);

    reverbTypeSlider.setSliderStyle (juce::Slider::LinearBar);
    addAndMakeVisible (reverbTypeSlider);
    addAndMakeVisible (mixSlider);
    addAndMakeVisible (gainSlider);

    versionLabel.setColour (juce::Label::textColourId, juce::Colour (versionTextColour));
    addAndMakeVisible (versionLabel);

    setSize (editorWidth, editorHeight);
}

Editor::~Editor() = default;

void Editor::paint (juce::Graphics& g)
{
    // The picture is drawn at twice the window's scale; its rows below 1000
    // fall outside the window.
    g.drawImage (backgroundImage, 0, 0, 1000, 500, 0, 0, 2000, 1000, false);

    // The label sits in the picture's title band. It is placed here rather
    // than in resized, on every paint, so that it stays without a size (and
    // shows nothing) until the window is first painted, as hosts and the
    // editor tests have always seen it.
    versionLabel.setBounds (213, 34, 100, 10);
}

void Editor::resized()
{
    presetBar.setBounds (0, 0, getWidth(), getHeight());
    reverbTypeSlider.setBounds (24, 134, 166, 22);
    mixSlider.setBounds (38, 172, 135, 135);
    gainSlider.setBounds (38, 308, 135, 135);
    bypassToggle.setBounds (466, 9, 71, 50);
}

} // namespace qor
