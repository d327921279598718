#pragma once

// The plug-in's look: the stock V3 look with a dark colour table, 13-pixel
// text in the embedded Open Sans Regular face for every typeface request,
// image-based rotary knobs, a glowing toggle button and a small value box in
// the top part of each slider.
//
// The processor owns one instance and makes it the desktop-wide default, so
// it styles every editor, popup menu and dialog of the process. When the
// instance that is the default goes away while other instances live, the
// default passes to the most recently constructed live one, so that open
// editors of other plug-in instances keep this look.
//
// Threads: construct, destroy and draw on the message thread. After
// construction nothing in the look changes.

#include <juce_gui_basics/juce_gui_basics.h>

namespace qor
{

class CustomLook : public juce::LookAndFeel_V3
{
public:
    // The slider's value box. It swallows wheel events so that turning the
    // wheel over the box does not move the slider.
    class SliderLabelComp : public juce::Label
    {
    public:
        SliderLabelComp();
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    };

    CustomLook();
    ~CustomLook() override;

    // Every request, whatever its name or style, gets a new Open Sans Regular face.
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    juce::Font getPopupMenuFont() override;

    juce::Font getComboBoxFont (juce::ComboBox& box) override;

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;
    juce::Label* createSliderTextBox (juce::Slider& slider) override;
    juce::Slider::SliderLayout getSliderLayout (juce::Slider& slider) override;

    // Fills the path with a vertical gradient from the colour brightened by
    // 0.025 at y = 0 to the colour darkened by 0.025 at y = height.
    static void fillButtonGradient (juce::Graphics& g, const juce::Path& path, juce::Colour colour, float height);

    // Number of CustomLook objects alive in the process.
    static int getNumLiveInstances();

    const float fontHeight;
    const juce::Image knobImage;
    const juce::Image knobMarkerImage;

private:
    JUCE_DECLARE_NON_COPYABLE (CustomLook)
};

} // namespace qor
