// The custom look: its colour table, fonts and typeface answers, and the
// slider value box and layout.

#include "LookTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace qor;
using namespace qor::test;

namespace
{

// ---- Colours ----------------------------------------------------------------

TEST_F (CustomLookTest, ColourTableHoldsTheTwentyNineColoursAndNothingElseChanges)
{
    // Entry pairs a framework colour id with the literal number that id is expected to have and
    // the ARGB value the look must return for it; argb goes through getARGB, so alpha counts and
    // 0x00000000 means fully transparent.
    struct Entry
    {
        int id;
        int idValue;
        juce::uint32 argb;
    };
    using juce::Slider;
    using juce::TextButton;
    using juce::ComboBox;
    using juce::PopupMenu;
    using juce::AlertWindow;
    using juce::TextEditor;
    const std::vector<Entry> table {
        { Slider::textBoxTextColourId, 0x1001400, 0xffb0b0b0 },
        { Slider::textBoxBackgroundColourId, 0x1001500, 0x00000000 },
        { Slider::textBoxHighlightColourId, 0x1001600, 0x00000000 },
        { Slider::textBoxOutlineColourId, 0x1001700, 0x00000000 },
        { Slider::thumbColourId, 0x1001300, 0xff505050 },
        { TextButton::buttonColourId, 0x1000100, 0xff303030 },
        { TextButton::buttonOnColourId, 0x1000101, 0xff0000ff },
        { TextButton::textColourOffId, 0x1000102, 0xffb0b0b0 },
        { TextButton::textColourOnId, 0x1000103, 0xffeeeeee },
        { ComboBox::backgroundColourId, 0x1000b00, 0xff303030 },
        { ComboBox::textColourId, 0x1000a00, 0xffeeeeee },
        { ComboBox::outlineColourId, 0x1000c00, 0xff303030 },
        { ComboBox::buttonColourId, 0x1000d00, 0xff303030 },
        { ComboBox::arrowColourId, 0x1000e00, 0xff505050 },
        { PopupMenu::backgroundColourId, 0x1000700, 0xff303030 },
        { PopupMenu::textColourId, 0x1000600, 0xffb0b0b0 },
        { PopupMenu::headerTextColourId, 0x1000601, 0xffeeeeee },
        { PopupMenu::highlightedBackgroundColourId, 0x1000900, 0xff404040 },
        { PopupMenu::highlightedTextColourId, 0x1000800, 0xfff3f3f3 },
        { AlertWindow::backgroundColourId, 0x1001800, 0xff202020 },
        { AlertWindow::textColourId, 0x1001810, 0xffb0b0b0 },
        { AlertWindow::outlineColourId, 0x1001820, 0xff202020 },
        { TextEditor::backgroundColourId, 0x1000200, 0xff303030 },
        { TextEditor::textColourId, 0x1000201, 0xffb0b0b0 },
        { TextEditor::highlightColourId, 0x1000202, 0xff505050 },
        { TextEditor::highlightedTextColourId, 0x1000203, 0xffeeeeee },
        { TextEditor::outlineColourId, 0x1000205, 0x00000000 },
        { TextEditor::focusedOutlineColourId, 0x1000206, 0xff303030 },
        { TextEditor::shadowColourId, 0x1000207, 0xff202020 },
    };
    // The count checks the table itself: an entry lost or duplicated while editing fails here
    // before any colour is compared.
    ASSERT_EQ (table.size(), 29u);
    for (const auto& e : table)
    {
        // Comparing the enum value with its literal catches ids that moved in the framework, since
        // the colour check on the next line would then look up a different id.
        EXPECT_EQ (e.id, e.idValue) << std::hex << e.idValue;
        EXPECT_EQ (look.findColour (e.id).getARGB(), e.argb) << std::hex << e.idValue;
    }

    // Everything else keeps the stock V3 value.
    juce::LookAndFeel_V3 stock;
    // Colour ids the look does not set: each must equal what a freshly built LookAndFeel_V3
    // returns, compared as whole colours and not only as ARGB.
    const int untouched[] = { Slider::backgroundColourId, Slider::trackColourId, Slider::rotarySliderFillColourId,
                              Slider::rotarySliderOutlineColourId, juce::Label::textColourId,
                              juce::Label::backgroundColourId, juce::ToggleButton::textColourId,
                              juce::ToggleButton::tickColourId, ComboBox::focusedOutlineColourId,
                              juce::ScrollBar::thumbColourId, juce::ResizableWindow::backgroundColourId };
    for (int id : untouched)
        EXPECT_EQ (look.findColour (id), stock.findColour (id)) << std::hex << id;
}

// ---- Fonts and typefaces ---------------------------------------------------

TEST_F (CustomLookTest, FontsAreThirteenPixelsWithTheDefaultTypefaceWhateverTheComponent)
{
    // Buttons of 10 x 5 and 300 x 200, with 5 and 200 passed as the button height, show that
    // neither the component's size nor the height argument changes the font.
    juce::TextButton small ("a"), large ("b");
    small.setSize (10, 5);
    large.setSize (300, 200);
    juce::ComboBox box;
    const juce::Font fonts[] = { look.getTextButtonFont (small, 5), look.getTextButtonFont (large, 200),
                                 look.getPopupMenuFont(), look.getComboBoxFont (box) };
    for (const auto& f : fonts)
    {
        EXPECT_EQ (f.getHeight(), 13.0f);
        EXPECT_EQ (f.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
        EXPECT_EQ (f.getStyleFlags(), juce::Font::plain);
    }
    // The look's public fontHeight must agree with the height of every font it hands out.
    EXPECT_EQ (look.fontHeight, 13.0f);
}

TEST_F (CustomLookTest, EveryTypefaceRequestGetsANewOpenSansRegularFace)
{
    // Pins the byte size of the embedded font resource, so a swapped file shows up before the face
    // checks below.
    EXPECT_EQ (BinaryData::OpenSansRegular_ttfSize, 217360);

    // Requests that differ in name, height and style flags, one with a style string, must all come
    // back as the same regular embedded face.
    const juce::Font requests[] = {
        juce::Font (13.0f),
        juce::Font ("Arial", 20.0f, juce::Font::bold),
        juce::Font ("Times New Roman", 9.0f, juce::Font::italic),
        juce::Font (juce::Font::getDefaultMonospacedFontName(), 30.0f, juce::Font::bold | juce::Font::italic),
        juce::Font ("No Such Face", "Light", 11.0f),
    };
    std::vector<juce::Typeface::Ptr> faces;
    for (const auto& f : requests)
    {
        auto face = look.getTypefaceForFont (f);
        ASSERT_NE (face, nullptr);
        EXPECT_EQ (face->getName(), "Open Sans");
        EXPECT_EQ (face->getStyle(), "Regular");
        // Pointer comparison with each earlier face checks that each call makes a new Typeface
        // object instead of returning one cached face.
        for (const auto& earlier : faces)
            EXPECT_NE (face.get(), earlier.get());
        faces.push_back (face);
    }

    // The framework asks the desktop default for faces it has not cached, so
    // a font of any name and style is drawn in the embedded face.
    const juce::Font viaFramework ("KvoLookTestFace", 17.0f, juce::Font::bold);
    // The font is built from a name only, never passed to the look, so the embedded face here
    // comes through the framework's own typeface lookup.
    EXPECT_EQ (viaFramework.getTypefacePtr()->getName(), "Open Sans");
    EXPECT_EQ (viaFramework.getTypefacePtr()->getStyle(), "Regular");
}

// ---- Slider value box and layout ------------------------------------------

// The label's factory for its text editor, reached from outside.
struct LabelAccess : juce::Label
{
    using juce::Label::createEditorComponent;
};
// Taking the address through LabelAccess gives a pointer to Label's own member, so it can be
// applied with ->* to any Label, including the SliderLabelComp the look builds.
constexpr auto createEditor = &LabelAccess::createEditorComponent;

TEST_F (CustomLookTest, ValueBoxColoursJustificationAndFontFollowTheSliderStyle)
{
    struct Case
    {
        juce::Slider::SliderStyle style;
        juce::Justification justification;
        juce::uint32 labelBackground;
        juce::uint32 editorBackground;
    };
    using juce::Slider;
    // LinearBar is right-justified and every other style left; both bar styles give the editor a
    // partly transparent black background, the others opaque black, while the label background
    // stays transparent in all four.
    const Case cases[] = {
        { Slider::LinearBar, juce::Justification::right, 0x00000000, 0xb3000000 },
        { Slider::LinearBarVertical, juce::Justification::left, 0x00000000, 0xb3000000 },
        { Slider::RotaryHorizontalVerticalDrag, juce::Justification::left, 0x00000000, 0xff000000 },
        { Slider::LinearHorizontal, juce::Justification::left, 0x00000000, 0xff000000 },
    };
    for (const auto& c : cases)
    {
        Slider slider;
        slider.setSliderStyle (c.style);
        std::unique_ptr<juce::Label> box (look.createSliderTextBox (slider));
        // dynamic_cast yields null for a plain juce::Label, so this also checks that the look
        // builds its own label type.
        ASSERT_NE (dynamic_cast<CustomLook::SliderLabelComp*> (box.get()), nullptr);
        EXPECT_EQ (box->getName(), "");
        EXPECT_EQ (box->getText(), "");
        // The box uses 14 pixels, one more than the 13-pixel fonts checked above.
        EXPECT_EQ (box->getFont().getHeight(), 14.0f);
        EXPECT_EQ (box->getJustificationType().getFlags(), c.justification.getFlags()) << c.style;
        EXPECT_EQ (box->findColour (juce::Label::textColourId).getARGB(), 0xffb0b0b0u);
        EXPECT_EQ (box->findColour (juce::Label::backgroundColourId).getARGB(), c.labelBackground);
        EXPECT_EQ (box->findColour (juce::Label::outlineColourId).getARGB(), 0x00000000u);
        EXPECT_EQ (box->findColour (juce::TextEditor::textColourId).getARGB(), 0xffb0b0b0u);
        EXPECT_EQ (box->findColour (juce::TextEditor::backgroundColourId).getARGB(), c.editorBackground) << c.style;
        EXPECT_EQ (box->findColour (juce::TextEditor::outlineColourId).getARGB(), 0x00000000u);
        EXPECT_EQ (box->findColour (juce::TextEditor::highlightColourId).getARGB(), 0x00000000u);

        // The editor for a typed value takes the box's colours.
        std::unique_ptr<juce::TextEditor> typing ((box.get()->*createEditor)());
        EXPECT_EQ (typing->findColour (juce::TextEditor::textColourId).getARGB(), 0xffb0b0b0u);
        EXPECT_EQ (typing->findColour (juce::TextEditor::backgroundColourId).getARGB(), c.editorBackground);
        EXPECT_EQ (typing->findColour (juce::TextEditor::outlineColourId).getARGB(), 0x00000000u);
        EXPECT_EQ (typing->findColour (juce::TextEditor::highlightColourId).getARGB(), 0x00000000u);
    }

    // Colours come from the slider itself when it has its own.
    Slider styled;
    styled.setColour (Slider::textBoxTextColourId, juce::Colour (0xff123456));
    // Worked case: 0x40abcdef reaches the label background unchanged, while the editor background
    // keeps the rgb abcdef with alpha forced to ff, giving 0xffabcdef.
    styled.setColour (Slider::textBoxBackgroundColourId, juce::Colour (0x40abcdef));
    std::unique_ptr<juce::Label> box (look.createSliderTextBox (styled));
    EXPECT_EQ (box->findColour (juce::Label::textColourId).getARGB(), 0xff123456u);
    EXPECT_EQ (box->findColour (juce::Label::backgroundColourId).getARGB(), 0x40abcdefu);
    EXPECT_EQ (box->findColour (juce::TextEditor::backgroundColourId).getARGB(), 0xffabcdefu);
}

TEST_F (CustomLookTest, SliderLayoutPlacesTheValueBoxInTheTopPart)
{
    struct Case
    {
        juce::Slider::SliderStyle style;
        int width, height;
        juce::Rectangle<int> box;
    };
    using juce::Slider;
    // Every expected box is 55 x 18, whatever size was requested. For the rotary cases y is 2 plus
    // the square's vertical offset: 60 x 100 gives (100 - 60) / 2 = 20, so y 22. The 10 x 7 bar
    // puts the box at x -48, so it is not clamped inside the slider.
    const Case cases[] = {
        { Slider::RotaryHorizontalVerticalDrag, 135, 135, { 71, 2, 55, 18 } },
        { Slider::LinearBar, 166, 22, { 108, 2, 55, 18 } },
        { Slider::RotaryHorizontalVerticalDrag, 100, 60, { 54, 2, 55, 18 } },
        { Slider::RotaryHorizontalVerticalDrag, 60, 100, { 34, 22, 55, 18 } },
        { Slider::RotaryHorizontalVerticalDrag, 101, 60, { 54, 2, 55, 18 } },
        { Slider::LinearBarVertical, 21, 40, { 14, 12, 55, 18 } },
        { Slider::LinearBar, 10, 7, { -48, 2, 55, 18 } },
    };
    for (const auto& c : cases)
    {
        Slider slider;
        slider.setSliderStyle (c.style);
        // The requested box (above, 75 x 16) decides only that there is one.
        slider.setTextBoxStyle (Slider::TextBoxAbove, false, 75, 16);
        slider.setBounds (0, 0, c.width, c.height);

        // sliderBounds is the whole slider in every case; only the text box is placed.
        const auto layout = look.getSliderLayout (slider);
        EXPECT_EQ (layout.sliderBounds, juce::Rectangle<int> (0, 0, c.width, c.height));
        EXPECT_EQ (layout.textBoxBounds, c.box) << c.width << " x " << c.height;

        // The framework slider, drawn by the default look, puts its box there.
        juce::Label* valueBox = nullptr;
        // Finding the box among the slider's children shows that the real slider, not only
        // getSliderLayout, put it at the expected bounds; the last SliderLabelComp found is the
        // one checked.
        for (auto* child : slider.getChildren())
            if (auto* label = dynamic_cast<CustomLook::SliderLabelComp*> (child))
                valueBox = label;
        ASSERT_NE (valueBox, nullptr);
        EXPECT_EQ (valueBox->getBounds(), c.box);
    }
}

TEST_F (CustomLookTest, WheelOverTheValueBoxChangesNothingButOverTheKnobMovesIt)
{
    juce::Slider knob;
    // The same rotary setup and 135 x 135 size as the first layout case, so the value box is a
    // child of the knob.
    knob.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    knob.setTextBoxStyle (juce::Slider::TextBoxAbove, false, 75, 16);
    knob.setRange (0.0, 1.0, 0.01);
    knob.setValue (0.5);
    knob.setBounds (0, 0, 135, 135);

    juce::Label* valueBox = nullptr;
    for (auto* child : knob.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            valueBox = label;
    ASSERT_NE (valueBox, nullptr);

    // A positive deltaY must raise the value, as the EXPECT_GT checks below require.
    juce::MouseWheelDetails wheel {};
    wheel.deltaY = 0.5f;
    // Each event gets a time stamp one second later than the one before, so no two wheel events
    // carry the same time.
    const auto now = juce::Time::getCurrentTime();
    auto eventOn = [&] (juce::Component& c, juce::Time t)
    {
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { 5.0f, 5.0f }, {},
                                 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, t, { 5.0f, 5.0f }, t, 0, false);
    };

    // The look's value box absorbs the wheel event: the knob keeps 0.5.
    valueBox->mouseWheelMove (eventOn (*valueBox, now), wheel);
    EXPECT_EQ (knob.getValue(), 0.5);

    // A plain label would have handed the same event to the knob.
    juce::Label plain;
    // A plain label added to the knob is the control case; the same kind of event raises the
    // value.
    knob.addAndMakeVisible (plain);
    plain.mouseWheelMove (eventOn (plain, now + juce::RelativeTime (1.0)), wheel);
    EXPECT_GT (knob.getValue(), 0.5);
    // The plain label comes off the knob before the value is reset for the knob's own wheel event.
    knob.removeChildComponent (&plain);

    knob.setValue (0.5);
    // Sent to the knob itself, the wheel event moves it from the reset 0.5.
    knob.mouseWheelMove (eventOn (knob, now + juce::RelativeTime (2.0)), wheel);
    EXPECT_GT (knob.getValue(), 0.5);
}

} // namespace
