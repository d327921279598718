// The custom look's drawing: the knob from the two pictures, the button
// background and the toggle button, and the hand-over of the desktop default
// when the default instance goes while another lives.

#include "LookTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace qor;
using namespace qor::test;

namespace
{

// ---- Knob drawing ----------------------------------------------------------

TEST_F (CustomLookTest, KnobPicturesAreSquareAndShared)
{
    ASSERT_TRUE (look.knobImage.isValid());
    ASSERT_TRUE (look.knobMarkerImage.isValid());
    EXPECT_EQ (look.knobImage.getBounds(), juce::Rectangle<int> (0, 0, 400, 400));
    EXPECT_EQ (look.knobMarkerImage.getBounds(), juce::Rectangle<int> (0, 0, 400, 400));

    // A second instance shares the decoded pixels through the image cache.
    CustomLook second;
    EXPECT_EQ (second.knobImage, look.knobImage);
    EXPECT_EQ (second.knobMarkerImage, look.knobMarkerImage);
}

// The knob picture fills the square centred on the longer axis; the pixels
// that it covers are those of the picture scaled and moved there.
TEST_F (CustomLookTest, KnobPictureFillsTheCentredSquare)
{
    struct Case
    {
        int width, height;
        int squareX, squareY;
    };
    const Case cases[] = { { 135, 135, 0, 0 }, { 100, 60, 20, 0 }, { 60, 100, 0, 20 }, { 101, 60, 20, 0 } };

    const auto pictureBounds = opaqueBounds (look.knobImage, 1);
    ASSERT_FALSE (pictureBounds.isEmpty());

    for (const auto& c : cases)
    {
        juce::Slider slider;
        juce::Image image (juce::Image::ARGB, c.width, c.height, true);
        {
            juce::Graphics g (image);
            // Position 0.5 keeps the marker at 12 o'clock, inside the knob.
            look.drawRotarySlider (g, 0, 0, c.width, c.height, 0.5f, knobStartAngle, knobEndAngle, slider);
        }
        const int size = std::min (c.width, c.height);
        const double k = size / 400.0;
        const auto drawn = opaqueBounds (image, 1);
        // Resampling may widen the covered area by a pixel on each side.
        EXPECT_NEAR (drawn.getX(), c.squareX + pictureBounds.getX() * k, 1.5) << c.width << " x " << c.height;
        EXPECT_NEAR (drawn.getY(), c.squareY + pictureBounds.getY() * k, 1.5) << c.width << " x " << c.height;
        EXPECT_NEAR (drawn.getRight(), c.squareX + pictureBounds.getRight() * k, 1.5);
        EXPECT_NEAR (drawn.getBottom(), c.squareY + pictureBounds.getBottom() * k, 1.5);
    }
}

TEST_F (CustomLookTest, MarkerTurnsWithThePositionAboutTheKnobCentre)
{
    // Where the dot sits in the marker picture itself (about 12 o'clock).
    const auto dot = alphaCentroid (look.knobMarkerImage, 200.0, 200.0, 0.0, 400.0, 128);
    const double restAngle = clockAngle ({ 200.0, 200.0 }, dot);
    const double dotRadius = dot.getDistanceFrom ({ 200.0, 200.0 }) * 135.0 / 400.0;
    ASSERT_GT (dotRadius, 10.0);

    juce::Slider slider;
    for (float pos : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
    {
        juce::Image withMarker (juce::Image::ARGB, 135, 135, true);
        {
            juce::Graphics g (withMarker);
            look.drawRotarySlider (g, 0, 0, 135, 135, pos, knobStartAngle, knobEndAngle, slider);
        }
        // The knob alone, drawn through the transform the look uses for it;
        // what differs from it is the marker.
        juce::Image knobOnly (juce::Image::ARGB, 135, 135, true);
        {
            juce::Graphics g (knobOnly);
            g.drawImageTransformed (look.knobImage, juce::AffineTransform::scale (135.0f / 400.0f));
        }
        juce::Image markerOnly (juce::Image::ARGB, 135, 135, true);
        for (int y = 0; y < 135; ++y)
            for (int x = 0; x < 135; ++x)
            {
                const auto a = withMarker.getPixelAt (x, y), b = knobOnly.getPixelAt (x, y);
                const int diff = std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) + std::abs (a.getAlpha() - b.getAlpha());
                markerOnly.setPixelAt (x, y, juce::Colour::fromRGBA (255, 255, 255, (juce::uint8) std::min (255, diff)));
            }

        const auto centroid = alphaCentroid (markerOnly, 67.5, 67.5, 0.0, 135.0, 64);
        const double expected = (knobEndAngle - knobStartAngle) * pos + knobStartAngle + restAngle;
        // The dot, about 10 pixels across, sits some 40 pixels from the centre;
        // resampling moves its centroid by hundredths of a pixel (within 0.12
        // degrees here). Half a degree leaves room for that, while one step of the
        // finest grid (mix: 276.5 / 64 = 4.3 degrees) lies far outside.
        EXPECT_NEAR (angleDifference (clockAngle ({ 67.5, 67.5 }, centroid), expected), 0.0, 0.5 * pi / 180.0)
            << "position " << pos;
        EXPECT_NEAR (centroid.getDistanceFrom ({ 67.5, 67.5 }), dotRadius, 1.5) << "position " << pos;
    }
}

// ---- Buttons ---------------------------------------------------------------

// Grey level of the button gradient at pixel row y (the pixel's centre).
double gradientGrey (juce::Colour base, double height, int y)
{
    const double top = base.brighter (0.025f).getRed();
    const double bottom = base.darker (0.025f).getRed();
    return top + (bottom - top) * (y + 0.5) / height;
}

TEST_F (CustomLookTest, ToggleButtonDrawsAnInsetRoundedRectangleWithAGlowWhenOn)
{
    EXPECT_EQ (juce::Colour (0xff272727).brighter (0.025f).getARGB(), 0xff2c2c2cu);
    EXPECT_EQ (juce::Colour (0xff272727).darker (0.025f).getARGB(), 0xff262626u);
    EXPECT_EQ (juce::Colour (0xff303030).brighter (0.025f).getARGB(), 0xff353535u);
    EXPECT_EQ (juce::Colour (0xff303030).darker (0.025f).getARGB(), 0xff2e2e2eu);

    for (bool on : { true, false })
    {
        juce::ToggleButton toggle ("Bypass");
        toggle.setSize (71, 50);
        toggle.setToggleState (on, juce::dontSendNotification);
        juce::Image image (juce::Image::ARGB, 71, 50, true);
        {
            juce::Graphics g (image);
            look.drawToggleButton (g, toggle, false, false);
        }
        const auto base = juce::Colour (on ? 0xff272727 : 0xff303030);

        // The rounded rectangle (8, 8, 55, 34): opaque inside, its corners
        // cut by the radius 4, nothing of the fill outside.
        // The gradient runs from y 0 to y 66, below the rectangle.
        for (int y : { 10, 14, 38 })
            for (int x : { 13, 35, 58 })
            {
                const auto p = image.getPixelAt (x, y);
                EXPECT_EQ (p.getAlpha(), 255) << x << ", " << y;
                EXPECT_NEAR (p.getRed(), gradientGrey (base, 66.0, y), 1.0) << x << ", " << y;
            }
        if (! on)
        {
            for (auto corner : { juce::Point<int> (8, 8), { 62, 8 }, { 8, 41 }, { 62, 41 } })
                EXPECT_LT (alphaAt (image, corner.x, corner.y), 128) << corner.x << ", " << corner.y;
            EXPECT_EQ (opaqueBounds (image, 1), juce::Rectangle<int> (8, 8, 55, 34));
        }
        else
        {
            // The cyan glow surrounds the rectangle.
            for (auto p : { juce::Point<int> (4, 25), { 66, 25 }, { 35, 4 }, { 35, 45 } })
            {
                const auto c = image.getPixelAt (p.x, p.y);
                EXPECT_GT (c.getAlpha(), 20) << p.x << ", " << p.y;
                EXPECT_GT (c.getBlue(), c.getRed() + 100) << p.x << ", " << p.y;
            }
        }

        // The caption is centred on the whole button in the on or off colour.
        int brightest = 0;
        juce::Rectangle<int> textArea;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 71; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                if (c.getRed() > 0x60 && c.getBlue() < c.getRed() + 8)
                {
                    brightest = std::max (brightest, (int) c.getRed());
                    textArea = textArea.isEmpty() ? juce::Rectangle<int> (x, y, 1, 1)
                                                  : textArea.getUnion ({ x, y, 1, 1 });
                }
            }
        EXPECT_NEAR (brightest, on ? 0xee : 0xb0, 2);
        EXPECT_NEAR (textArea.getCentreX(), 35.5, 1.5);
        EXPECT_NEAR (textArea.getCentreY(), 25.0, 2.0);
        // Its ink is that of "Bypass" in the 13-pixel embedded face; 15 pixels
        // (the stock toggle) would be some 6 pixels wider.
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (juce::Font (13.0f), "Bypass", 0.0f, 0.0f);
        juce::Path outlines;
        glyphs.createPath (outlines);
        const auto ink = outlines.getBounds();
        EXPECT_NEAR (textArea.getWidth(), ink.getWidth(), 2.0);
        EXPECT_NEAR (textArea.getHeight(), ink.getHeight(), 2.0);
    }
}

TEST_F (CustomLookTest, ToggleButtonPassesItsStateColourToTheBackgroundVirtually)
{
    struct RecordingLook : CustomLook
    {
        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& c, bool over, bool down) override
        {
            colours.push_back (c.getARGB());
            flags.push_back (over * 2 + down);
        }
        std::vector<juce::uint32> colours;
        std::vector<int> flags;
    } recording;

    juce::ToggleButton toggle ("Bypass");
    toggle.setSize (71, 50);
    juce::Image image (juce::Image::ARGB, 71, 50, true);
    juce::Graphics g (image);
    recording.drawToggleButton (g, toggle, true, false);
    toggle.setToggleState (true, juce::dontSendNotification);
    recording.drawToggleButton (g, toggle, false, true);
    EXPECT_EQ (recording.colours, (std::vector<juce::uint32> { 0xff303030, 0xff272727 }));
    EXPECT_EQ (recording.flags, (std::vector<int> { 2, 1 }));
}

TEST_F (CustomLookTest, TextButtonBackgroundFillsItsBoundsWithTheStateColour)
{
    struct Case
    {
        bool over, down, enabled;
        juce::Colour base;
        int alpha;
    };
    const juce::Colour grey (0xff303030);
    const Case cases[] = {
        { false, false, true, grey, 255 },
        { true, false, true, grey.contrasting (0.05f), 255 },
        { false, true, true, grey.contrasting (0.1f), 255 },
        { true, true, true, grey.contrasting (0.1f), 255 },
        { false, false, false, grey, 230 },
    };
    EXPECT_GT (grey.contrasting (0.1f).getRed(), grey.contrasting (0.05f).getRed());
    EXPECT_GT (grey.contrasting (0.05f).getRed(), grey.getRed());

    for (const auto& c : cases)
    {
        juce::Component parent;
        juce::TextButton button ("Save");
        parent.addAndMakeVisible (button);
        button.setBounds (0, 0, 55, 22);
        parent.setEnabled (c.enabled); // disabled through an ancestor
        juce::Image image (juce::Image::ARGB, 55, 22, true);
        {
            juce::Graphics g (image);
            look.drawButtonBackground (g, button, grey, c.over, c.down);
        }
        for (int y : { 0, 10, 21 })
        {
            const auto p = image.getPixelAt (27, y);
            // Colour interpolation and unpremultiplying round by a level or so.
            EXPECT_NEAR (p.getAlpha(), c.alpha, 1) << c.over << c.down << c.enabled;
            EXPECT_NEAR (p.getRed(), gradientGrey (c.base, 22.0, y), 2.0) << c.over << c.down << c.enabled << " row " << y;
        }
        EXPECT_EQ (opaqueBounds (image, 1), juce::Rectangle<int> (0, 0, 55, 22));
        EXPECT_LT (alphaAt (image, 0, 0), 128);
    }
}

TEST_F (CustomLookTest, ConnectedEdgesSquareTheirCornersAndEmptyButtonsDrawNothing)
{
    struct Case
    {
        int flags;
        bool topLeft, topRight, bottomLeft, bottomRight; // rounded?
    };
    const Case cases[] = {
        { 0, true, true, true, true },
        { juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight, false, false, false, false },
        { juce::Button::ConnectedOnTop, false, false, true, true },
        { juce::Button::ConnectedOnLeft, false, true, false, true },
        { juce::Button::ConnectedOnBottom | juce::Button::ConnectedOnRight, true, false, false, false },
    };
    EXPECT_EQ (juce::Button::ConnectedOnLeft, 1);
    EXPECT_EQ (juce::Button::ConnectedOnRight, 2);
    EXPECT_EQ (juce::Button::ConnectedOnTop, 4);
    EXPECT_EQ (juce::Button::ConnectedOnBottom, 8);

    for (const auto& c : cases)
    {
        juce::TextButton button ("x");
        button.setBounds (0, 0, 55, 22);
        button.setConnectedEdges (c.flags);
        juce::Image image (juce::Image::ARGB, 55, 22, true);
        {
            juce::Graphics g (image);
            look.drawButtonBackground (g, button, juce::Colour (0xff303030), false, false);
        }
        // A rounded corner leaves its corner pixel nearly empty; a square one
        // covers it (the rasteriser's right edge reaches 253 of 255).
        auto rounded = [&] (int x, int y)
        { return alphaAt (image, x, y) < 128; };
        EXPECT_EQ (rounded (0, 0), c.topLeft) << c.flags;
        EXPECT_EQ (rounded (54, 0), c.topRight) << c.flags;
        EXPECT_EQ (rounded (0, 21), c.bottomLeft) << c.flags;
        EXPECT_EQ (rounded (54, 21), c.bottomRight) << c.flags;
    }

    // No width, or a toggle button smaller than its 8-pixel margin: nothing.
    juce::Image canvas (juce::Image::ARGB, 40, 40, true);
    juce::Graphics g (canvas);
    juce::TextButton flat ("x");
    flat.setBounds (0, 0, 0, 22);
    look.drawButtonBackground (g, flat, juce::Colour (0xff303030), false, false);
    juce::ToggleButton tiny ("x");
    tiny.setBounds (0, 0, 12, 40);
    tiny.setToggleState (true, juce::dontSendNotification);
    look.drawButtonBackground (g, tiny, juce::Colour (0xff303030), false, false);
    EXPECT_TRUE (opaqueBounds (canvas, 1).isEmpty());
}

// ---- Desktop default --------------------------------------------------------

TEST (CustomLookDefault, DefaultPassesToTheNewestLiveInstanceWhenTheDefaultOneGoes)
{
    juce::ScopedJuceInitialiser_GUI gui;
    auto& desktop = juce::Desktop::getInstance();
    const int before = CustomLook::getNumLiveInstances();

    auto first = std::make_unique<CustomLook>();
    desktop.setDefaultLookAndFeel (first.get());
    auto second = std::make_unique<CustomLook>();
    desktop.setDefaultLookAndFeel (second.get());
    auto third = std::make_unique<CustomLook>();
    desktop.setDefaultLookAndFeel (third.get());
    EXPECT_EQ (CustomLook::getNumLiveInstances(), before + 3);

    // A look that is not the default goes without touching the default.
    second.reset();
    EXPECT_EQ (&desktop.getDefaultLookAndFeel(), third.get());

    // The default one goes: the newest survivor takes over.
    third.reset();
    EXPECT_EQ (&desktop.getDefaultLookAndFeel(), first.get());
    const juce::Font font ("KvoHandOverFace", 12.0f, juce::Font::plain);
    EXPECT_EQ (font.getTypefacePtr()->getName(), "Open Sans");

    // The last one goes: the framework's own look takes over by itself.
    first.reset();
    EXPECT_EQ (CustomLook::getNumLiveInstances(), before);
    EXPECT_EQ (dynamic_cast<CustomLook*> (&desktop.getDefaultLookAndFeel()), nullptr);
}

} // namespace
