/*
 * Implements the plug-in's look: a colour table set once in the constructor, font and typeface
 * overrides, knobs drawn from embedded images, toggle buttons with a glow, and slider value boxes
 * of a fixed size placed near the slider's top. Each instance adds itself to a process-wide list
 * under a mutex when constructed and removes itself when destroyed. If the instance being
 * destroyed is the desktop default, the destructor hands the default to the last surviving entry.
 * drawToggleButton picks a fill colour from the toggle state and draws through
 * drawButtonBackground, which fills through fillButtonGradient.
 */
#include "CustomLook.h"

#include "BinaryData.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qor
{

namespace
{
// Live looks in construction order, so that the default look can pass to a
// surviving instance when the default one is destroyed.
std::mutex& registryLock()
{
    // Function-local statics give one lock and one list per process, built on first use whichever
    // translation unit constructs a look first.
    static std::mutex lock;
    return lock;
}

std::vector<CustomLook*>& liveLooks()
{
    // Holds raw pointers; the constructor adds each entry and the destructor removes it, so the
    // list only names live objects.
    static std::vector<CustomLook*> looks;
    return looks;
}

// Fill colours for a toggle that is on or off, chosen by drawToggleButton; the glow colour is used
// only while a toggle is on.
constexpr juce::uint32 toggleOnColour = 0xff272727;
constexpr juce::uint32 toggleOffColour = 0xff303030;
constexpr juce::uint32 glowColour = 0xff1eaedb;
// Blur radius of the glow's drop shadow, in pixels.
constexpr int glowRadius = 8;
// Added to a toggle's width and height and then subtracted twice, so the drawn rectangle is 16
// pixels smaller each way and inset by 8 on every side.
constexpr float toggleExtra = 16.0f;
constexpr float buttonCornerSize = 4.0f;

constexpr juce::uint8 barEditorAlpha = 0xb3;
// Fixed size of every slider's value box in getSliderLayout, whatever the slider's own size.
constexpr int valueBoxWidth = 55;
constexpr int valueBoxHeight = 18;
} // namespace

// Starts with an empty name and empty text.
CustomLook::SliderLabelComp::SliderLabelComp()
    : juce::Label ({}, {})
{
}

void CustomLook::SliderLabelComp::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&)
{
}

// fontHeight is fixed at 13 here and read by every font override; both images come through the
// image cache, so repeated constructions share the decoded pictures.
CustomLook::CustomLook()
    : fontHeight (13.0f)
    , knobImage (juce::ImageCache::getFromMemory (BinaryData::layout04knob01onfs8_png,
                                                  BinaryData::layout04knob01onfs8_pngSize))
    , knobMarkerImage (juce::ImageCache::getFromMemory (BinaryData::layout04knob01dotonfs8_png,
                                                        BinaryData::layout04knob01dotonfs8_pngSize))
{
    using juce::Slider;
    using juce::TextButton;
    using juce::ComboBox;
    using juce::PopupMenu;
    using juce::AlertWindow;
    using juce::TextEditor;

    // Set once and never changed; the slider text-box colours set here are read back in
    // createSliderTextBox through slider.findColour.
    setColour (Slider::textBoxTextColourId, juce::Colour (0xffb0b0b0));
    setColour (Slider::textBoxBackgroundColourId, juce::Colour (0x00000000));
    setColour (Slider::textBoxHighlightColourId, juce::Colour (0x00000000));
    setColour (Slider::textBoxOutlineColourId, juce::Colour (0x00000000));
    setColour (Slider::thumbColourId, juce::Colour (0xff505050));
    setColour (TextButton::buttonColourId, juce::Colour (0xff303030));
    setColour (TextButton::buttonOnColourId, juce::Colour (0xff0000ff));
    setColour (TextButton::textColourOffId, juce::Colour (0xffb0b0b0));
    setColour (TextButton::textColourOnId, juce::Colour (0xffeeeeee));
    setColour (ComboBox::backgroundColourId, juce::Colour (0xff303030));
    setColour (ComboBox::textColourId, juce::Colour (0xffeeeeee));
    setColour (ComboBox::outlineColourId, juce::Colour (0xff303030));
    setColour (ComboBox::buttonColourId, juce::Colour (0xff303030));
    setColour (ComboBox::arrowColourId, juce::Colour (0xff505050));
    setColour (PopupMenu::backgroundColourId, juce::Colour (0xff303030));
    setColour (PopupMenu::textColourId, juce::Colour (0xffb0b0b0));
    setColour (PopupMenu::headerTextColourId, juce::Colour (0xffeeeeee));
    setColour (PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff404040));
    setColour (PopupMenu::highlightedTextColourId, juce::Colour (0xfff3f3f3));
    setColour (AlertWindow::backgroundColourId, juce::Colour (0xff202020));
    setColour (AlertWindow::textColourId, juce::Colour (0xffb0b0b0));
    setColour (AlertWindow::outlineColourId, juce::Colour (0xff202020));
    setColour (TextEditor::backgroundColourId, juce::Colour (0xff303030));
    setColour (TextEditor::textColourId, juce::Colour (0xffb0b0b0));
    setColour (TextEditor::highlightColourId, juce::Colour (0xff505050));
    setColour (TextEditor::highlightedTextColourId, juce::Colour (0xffeeeeee));
    setColour (TextEditor::outlineColourId, juce::Colour (0x00000000));
    setColour (TextEditor::focusedOutlineColourId, juce::Colour (0xff303030));
    setColour (TextEditor::shadowColourId, juce::Colour (0xff202020));

    // Registration comes after every other step of construction, so a constructor that throws
    // leaves no pointer to a dead object in the list.
    const std::lock_guard<std::mutex> lock (registryLock());
    liveLooks().push_back (this);
}

CustomLook::~CustomLook()
{
    // Stays null unless another look is still alive once this one is removed.
    CustomLook* successor = nullptr;
    {
        const std::lock_guard<std::mutex> lock (registryLock());
        auto& looks = liveLooks();
        // Erase-remove drops this pointer; because entries are appended in construction order, the
        // back of the list is the most recently constructed survivor.
        looks.erase (std::remove (looks.begin(), looks.end(), this), looks.end());
        if (! looks.empty())
            successor = looks.back();
    }

    // Without a successor the desktop falls back to the framework's look by
    // itself. With one, an open editor of another instance must not lose its
    // look (and its typeface) because this instance went first. The GUI may
    // already be shut down, in which case there is no desktop to update.
    if (successor != nullptr && juce::MessageManager::getInstanceWithoutCreating() != nullptr)
    {
        // The default is replaced only when it is this look; a look that was never the default
        // leaves the desktop alone.
        auto& desktop = juce::Desktop::getInstance();
        if (&desktop.getDefaultLookAndFeel() == this)
            desktop.setDefaultLookAndFeel (successor);
    }
}

int CustomLook::getNumLiveInstances()
{
    // Read under the registry lock, so the count never sees a half-finished insert or erase.
    const std::lock_guard<std::mutex> lock (registryLock());
    return static_cast<int> (liveLooks().size());
}

juce::Typeface::Ptr CustomLook::getTypefaceForFont (const juce::Font&)
{
    // The font argument is ignored; each call creates a new typeface from the embedded bytes, and
    // nothing is cached here.
    return juce::Typeface::createSystemTypefaceFor (BinaryData::OpenSansRegular_ttf,
                                                    static_cast<size_t> (BinaryData::OpenSansRegular_ttfSize));
}

void CustomLook::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                       bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // A disabled button is drawn at 90 % alpha; a button that has focus, or whose child has it,
    // gets 10 % more saturation.
    const float alphaFactor = button.isEnabled() ? 1.0f : 0.9f;
    const float saturationFactor = button.hasKeyboardFocus (true) ? 1.1f : 1.0f;

    auto base = backgroundColour.withMultipliedSaturation (saturationFactor).withMultipliedAlpha (alphaFactor);
    // Pressed wins over hover, and it contrasts twice as strongly (0.1 against 0.05).
    if (shouldDrawButtonAsDown)
        base = base.contrasting (0.1f);
    else if (shouldDrawButtonAsHighlighted)
        base = base.contrasting (0.05f);

    // A toggle button draws inside an 8-pixel margin that leaves room for its glow.
    const bool isToggle = dynamic_cast<juce::ToggleButton*> (&button) != nullptr;
    const float extra = isToggle ? toggleExtra : 0.0f;

    // Example: a 100 x 40 toggle gives width 116 and height 56, an 84 x 24 rectangle at (8, 8),
    // and a gradient that spans all 56 pixels, past the rectangle's bottom edge.
    const float width = static_cast<float> (button.getWidth()) + extra;
    const float height = static_cast<float> (button.getHeight()) + extra;
    const float rectWidth = width - 2.0f * extra;
    const float rectHeight = height - 2.0f * extra;
    // A button without area, or a toggle button smaller than its margin, has
    // no rectangle left to draw.
    if (! (rectWidth > 0.0f && rectHeight > 0.0f))
        return;

    // A side joined to a neighbour squares the two corners at its ends, so buttons placed side by
    // side meet flush.
    const bool left = button.isConnectedOnLeft();
    const bool right = button.isConnectedOnRight();
    const bool top = button.isConnectedOnTop();
    const bool bottom = button.isConnectedOnBottom();

    juce::Path path;
    path.addRoundedRectangle (extra * 0.5f, extra * 0.5f, rectWidth, rectHeight,
                              buttonCornerSize, buttonCornerSize,
                              ! (left || top), ! (right || top), ! (left || bottom), ! (right || bottom));

    // The glow is drawn twice along the same unshifted path, which doubles its strength, and
    // before the fill, so the button covers the inner part of the glow.
    if (isToggle && button.getToggleState())
    {
        const juce::DropShadow glow (juce::Colour (glowColour), glowRadius, {});
        glow.drawForPath (g, path);
        glow.drawForPath (g, path);
    }

    fillButtonGradient (g, path, base, height);
}

void CustomLook::fillButtonGradient (juce::Graphics& g, const juce::Path& path, juce::Colour colour, float height)
{
    // The gradient runs from absolute y = 0 to y = height, not from the top to the bottom of the
    // path.
    g.setGradientFill (juce::ColourGradient (colour.brighter (0.025f), 0.0f, 0.0f,
                                             colour.darker (0.025f), 0.0f, height, false));
    g.fillPath (path);
}

juce::Font CustomLook::getTextButtonFont (juce::TextButton&, int)
{
    // The button's height is ignored: text buttons, popup menus and combo boxes all use
    // fontHeight.
    return juce::Font (fontHeight);
}

void CustomLook::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // The toggle state picks both the fill colour and the text colour id; the id is looked up on
    // the button, so a single button can override it.
    const bool on = button.getToggleState();
    drawButtonBackground (g, button, juce::Colour (on ? toggleOnColour : toggleOffColour),
                          shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    g.setColour (button.findColour (on ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId));
    g.setFont (fontHeight);
    // The text is fitted over the whole component, not the inset rectangle, in at most 10 lines.
    g.drawFittedText (button.getButtonText(), 0, 0, button.getWidth(), button.getHeight(),
                      juce::Justification::centred, 10, 0.0f);
}

juce::Font CustomLook::getPopupMenuFont()
{
    return juce::Font (fontHeight);
}

juce::Font CustomLook::getComboBoxFont (juce::ComboBox&)
{
    return juce::Font (fontHeight);
}

void CustomLook::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                                   float rotaryStartAngle, float rotaryEndAngle, juce::Slider&)
{
    // The pictures are square: centre a square on the longer axis. The slider
    // area is always the whole component, so the offset replaces x or y.
    if (width > height)
        x = (width - height) / 2;
    else
        y = (height - width) / 2;
    // Example: width 200 and height 100 give x = 50 and size 100; with a 300-pixel-wide knob
    // picture the scale is one third.
    const int size = std::min (width, height);

    // Scale and pivot come from the knob picture; without it nothing is drawn.
    const int knobWidth = knobImage.getWidth();
    // A missing or zero-width picture would give no usable scale (division by zero), so nothing is
    // drawn at all.
    if (! knobImage.isValid() || knobWidth <= 0)
        return;
    const float scale = static_cast<float> (size) / static_cast<float> (knobWidth);
    const auto toSquare = juce::AffineTransform::scale (scale).translated (static_cast<float> (x),
                                                                           static_cast<float> (y));

    g.drawImageTransformed (knobImage, toSquare);

    // Linear interpolation: position 0.5 between start 1 and end 5 radians gives 3.
    const float angle = (rotaryEndAngle - rotaryStartAngle) * sliderPosProportional + rotaryStartAngle;
    // The marker turns about a pivot in the knob picture's own pixels, taken from the knob's width
    // for both coordinates, and then the knob's own scale and offset put it on screen.
    const float centre = static_cast<float> (knobWidth) * 0.5f;
    if (knobMarkerImage.isValid())
        g.drawImageTransformed (knobMarkerImage, juce::AffineTransform::rotation (angle, centre, centre).followedBy (toSquare));
}

juce::Label* CustomLook::createSliderTextBox (juce::Slider& slider)
{
    using juce::Slider;
    using juce::Label;
    using juce::TextEditor;

    // The caller takes ownership of the returned label.
    auto* label = new SliderLabelComp();
    // One pixel larger than the text elsewhere in the look.
    label->setFont (juce::Font (fontHeight + 1.0f));

    const auto style = slider.getSliderStyle();
    const bool isBar = style == Slider::LinearBar || style == Slider::LinearBarVertical;
    // Only a horizontal bar right-aligns its value; vertical bars and all other styles align left.
    label->setJustificationType (style == Slider::LinearBar ? juce::Justification::right
                                                            : juce::Justification::left);
    label->setKeyboardType (juce::TextInputTarget::decimalKeyboard);

    label->setColour (Label::textColourId, slider.findColour (Slider::textBoxTextColourId));
    // Over a bar the label background is transparent, so the bar shows through.
    label->setColour (Label::backgroundColourId,
                      isBar ? juce::Colours::transparentBlack : slider.findColour (Slider::textBoxBackgroundColourId));
    label->setColour (Label::outlineColourId, slider.findColour (Slider::textBoxOutlineColourId));
    label->setColour (TextEditor::textColourId, slider.findColour (Slider::textBoxTextColourId));
    // 70 % opacity over a bar is the 8-bit alpha 0xb3.
    label->setColour (TextEditor::backgroundColourId,
                      slider.findColour (Slider::textBoxBackgroundColourId)
                          .withAlpha (isBar ? barEditorAlpha : juce::uint8 (0xff)));
    label->setColour (TextEditor::outlineColourId, slider.findColour (Slider::textBoxOutlineColourId));
    label->setColour (TextEditor::highlightColourId, slider.findColour (Slider::textBoxHighlightColourId));

    return label;
}

juce::Slider::SliderLayout CustomLook::getSliderLayout (juce::Slider& slider)
{
    const int width = slider.getWidth();
    const int height = slider.getHeight();

    juce::Slider::SliderLayout layout;
    // The slider keeps its whole area, so the value box overlaps it instead of taking space from
    // it.
    layout.sliderBounds = slider.getLocalBounds();
    // Example: a 135 x 135 rotary gets its box at (71, 2); a 166 x 22 bar gets it at (108, 2),
    // which ends 3 pixels short of the bar's right edge.
    const int boxX = slider.getSliderStyle() == juce::Slider::LinearBar ? width - 58 : width / 2 + 4;
    const int boxY = height / 2 - std::min (width, height) / 2 + 2;
    layout.textBoxBounds = { boxX, boxY, valueBoxWidth, valueBoxHeight };
    return layout;
}

} // namespace qor
