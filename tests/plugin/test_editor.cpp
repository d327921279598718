// The editor window: its size, children, bounds, z-order and version label,
// the background at half scale, controls that show the parameters at once,
// repeated opening and closing, and two plug-in instances with editors in one
// process.

#include "BinaryData.h"
#include "EditorTestSupport.h"
#include "MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace qor;

namespace
{
using qor::test::Instance;

class EditorTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    Instance instance;
};

TEST_F (EditorTest, WindowHasItsSizeChildrenBoundsAndZOrder)
{
    Editor& editor = instance.open();
    EXPECT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, 550, 500));
    EXPECT_FALSE (editor.isResizable());

    // Children bottom to top, all visible.
    const std::vector<juce::Component*> expected { &editor.presetBar, &editor.bypassToggle, &editor.reverbTypeSlider,
                                                   &editor.mixSlider, &editor.gainSlider, &editor.versionLabel };
    ASSERT_EQ (editor.getNumChildComponents(), (int) expected.size());
    for (int i = 0; i < (int) expected.size(); ++i)
    {
        EXPECT_EQ (editor.getChildComponent (i), expected[(size_t) i]) << i;
        EXPECT_TRUE (expected[(size_t) i]->isVisible()) << i;
    }

    struct Placement
    {
        juce::Component* child;
        juce::Rectangle<int> bounds;
        const char* name;
    };
    const Placement placements[] = {
        { &editor.presetBar, { 0, 0, 550, 500 }, "" },
        { &editor.reverbTypeSlider, { 24, 134, 166, 22 }, "Reverb Type" },
        { &editor.mixSlider, { 38, 172, 135, 135 }, "Mix" },
        { &editor.gainSlider, { 38, 308, 135, 135 }, "Gain" },
        { &editor.bypassToggle, { 466, 9, 71, 50 }, "Bypass" },
    };
    for (const auto& p : placements)
    {
        EXPECT_EQ (p.child->getBounds(), p.bounds) << p.name;
        // Each control is named after the parameter it is bound to.
        EXPECT_EQ (p.child->getName(), p.name);
    }

    EXPECT_EQ (editor.reverbTypeSlider.getSliderStyle(), juce::Slider::LinearBar);
    EXPECT_FALSE (editor.reverbTypeSlider.getVelocityBasedMode());
    EXPECT_EQ (editor.mixSlider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ (editor.gainSlider.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ (editor.bypassToggle.getButtonText(), "Bypass");

    // The preset bar is transparent: it draws nothing of its own.
    EXPECT_FALSE (editor.presetBar.isOpaque());
    juce::Image barImage (juce::Image::ARGB, 550, 500, true);
    {
        juce::Graphics g (barImage);
        editor.presetBar.paint (g);
    }
    int painted = 0;
    for (int y = 0; y < 500; ++y)
        for (int x = 0; x < 550; ++x)
            painted += barImage.getPixelAt (x, y).getAlpha() != 0 ? 1 : 0;
    EXPECT_EQ (painted, 0);

    // No component has a look of its own: the desktop default draws them all.
    for (auto* child : expected)
        EXPECT_EQ (&child->getLookAndFeel(), instance.look());

    EXPECT_EQ (&editor.processor, instance.processor.get());
}

TEST_F (EditorTest, VersionLabelIsPlacedByTheFirstPaint)
{
    Editor& editor = instance.open();
    EXPECT_EQ (editor.versionLabel.getName(), "LabelID");
    EXPECT_EQ (editor.versionLabel.getText(), "v1.0.1");
    EXPECT_EQ (editor.versionLabel.findColour (juce::Label::textColourId).getARGB(), 0xff575757u);
    EXPECT_TRUE (editor.versionLabel.getBounds().isEmpty());

    editor.createComponentSnapshot (editor.getLocalBounds());
    EXPECT_EQ (editor.versionLabel.getBounds(), juce::Rectangle<int> (213, 34, 100, 10));
}

// The window is the picture's top 1100 x 1000 pixels at half scale: each
// window pixel is the mean of a 2 x 2 block of picture pixels.
TEST_F (EditorTest, BackgroundIsThePictureAtHalfScale)
{
    Editor& editor = instance.open();
    const auto picture = juce::ImageCache::getFromMemory (BinaryData::layout04NoKnobsfs8_png,
                                                          BinaryData::layout04NoKnobsfs8_pngSize);
    ASSERT_EQ (picture.getBounds(), juce::Rectangle<int> (0, 0, 1100, 1003));
    EXPECT_EQ (editor.backgroundImage, picture);

    juce::Image window (juce::Image::RGB, 550, 500, true);
    {
        juce::Graphics g (window);
        editor.paint (g);
    }

    // Error of the window against the means of the 2 x 2 blocks that start
    // at picture pixel (2x + shift, 2y + shift): mean and worst, summed
    // over the three channels.
    struct Error
    {
        double mean;
        int worst;
    };
    auto errorAgainstBlocks = [&] (int shift)
    {
        double total = 0.0;
        int worst = 0;
        for (int y = 0; y < 499; ++y)
            for (int x = 0; x < 549; ++x)
            {
                int sum[3] = { 0, 0, 0 };
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx)
                    {
                        const auto c = picture.getPixelAt (2 * x + shift + dx, 2 * y + shift + dy);
                        sum[0] += c.getRed();
                        sum[1] += c.getGreen();
                        sum[2] += c.getBlue();
                    }
                const auto w = window.getPixelAt (x, y);
                const int error = std::abs (4 * w.getRed() - sum[0]) + std::abs (4 * w.getGreen() - sum[1]) + std::abs (4 * w.getBlue() - sum[2]);
                total += error / 4.0;
                worst = std::max (worst, (error + 3) / 4);
            }
        return Error { total / (549.0 * 499.0), worst };
    };

    // Bilinear sampling at the block centres gives the block mean up to
    // rounding: measured 0.77 levels on average (three channels summed),
    // 3 at worst. Blocks shifted by one picture pixel, what a wrong offset
    // or scale would show, miss by far more on this picture's edges.
    const auto aligned = errorAgainstBlocks (0);
    const auto shifted = errorAgainstBlocks (1);
    EXPECT_LT (aligned.mean, 1.5);
    EXPECT_LE (aligned.worst, 5);
    EXPECT_GT (shifted.mean, 2.0 * aligned.mean);
    EXPECT_GT (shifted.worst, 3 * aligned.worst);
}

TEST_F (EditorTest, ControlsShowTheParametersAtOnceInEveryNewWindow)
{
    qor::test::setParameters (*instance.processor, 1.0f, 0.4f, 0.75f, 0.5f);
    {
        Editor& editor = instance.open();
        EXPECT_TRUE (editor.bypassToggle.getToggleState());
        // The grid steps are multiples of 1/steps in double precision.
        EXPECT_NEAR (editor.reverbTypeSlider.getValue(), 0.4, 1e-12);
        EXPECT_NEAR (editor.mixSlider.getValue(), 0.75, 1e-12);
        EXPECT_NEAR (editor.gainSlider.getValue(), 0.5, 1e-12);
        instance.close();
    }

    qor::test::setParameters (*instance.processor, 0.0f, 1.0f, 0.25f, 0.0f);
    Editor& reopened = instance.open();
    EXPECT_FALSE (reopened.bypassToggle.getToggleState());
    EXPECT_EQ (reopened.reverbTypeSlider.getValue(), 1.0);
    EXPECT_EQ (reopened.mixSlider.getValue(), 0.25);
    EXPECT_EQ (reopened.gainSlider.getValue(), 0.0);
}

// Nothing of an editor survives it: the pictures' reference counts, the
// looks and the desktop are back where they were, and the message loop runs
// on without touching a closed editor (which ASan checks, together with the
// heap, in the sanitizer build; JUCE's leak detector in debug builds).
TEST_F (EditorTest, OpeningAndClosingRepeatedlyLeavesNothingBehind)
{
    qor::test::setParameters (*instance.processor, 1.0f, 0.4f, 0.75f, 0.5f);
    auto* look = instance.look();
    const auto background = juce::ImageCache::getFromMemory (BinaryData::layout04NoKnobsfs8_png,
                                                             BinaryData::layout04NoKnobsfs8_pngSize);
    const int backgroundRefs = background.getReferenceCount();
    const int knobRefs = look->knobImage.getReferenceCount();
    const int markerRefs = look->knobMarkerImage.getReferenceCount();
    const int looks = qor::CustomLook::getNumLiveInstances();
    const int desktopComponents = juce::Desktop::getInstance().getNumComponents();

    for (int round = 0; round < 20; ++round)
    {
        Editor& editor = instance.open();
        EXPECT_EQ (background.getReferenceCount(), backgroundRefs + 1);
        editor.createComponentSnapshot (editor.getLocalBounds());
        // Let the controls' timers and their asynchronous updates run.
        ASSERT_TRUE (qor::test::runTimersFor (40));
        instance.close();
        qor::test::settle();
    }

    EXPECT_EQ (background.getReferenceCount(), backgroundRefs);
    EXPECT_EQ (look->knobImage.getReferenceCount(), knobRefs);
    EXPECT_EQ (look->knobMarkerImage.getReferenceCount(), markerRefs);
    EXPECT_EQ (qor::CustomLook::getNumLiveInstances(), looks);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopComponents);
    EXPECT_EQ (&juce::Desktop::getInstance().getDefaultLookAndFeel(), look);

    // Values on the grid are left as they were.
    const auto& params = instance.processor->getParameters();
    EXPECT_EQ (params[0]->getValue(), 1.0f);
    EXPECT_EQ (params[1]->getValue(), 0.4f);
    EXPECT_EQ (params[2]->getValue(), 0.75f);
    EXPECT_EQ (params[3]->getValue(), 0.5f);
}

// ---- Two plug-in instances --------------------------------------------------

bool drawsWithLook (Editor& editor, juce::LookAndFeel* look)
{
    for (auto* child : editor.getChildren())
        if (&child->getLookAndFeel() != look)
            return false;
    return &editor.getLookAndFeel() == look;
}

TEST (EditorInstances, TheNewestLookDrawsAllEditorsAndALiveOneTakesOverWhenItGoes)
{
    juce::ScopedJuceInitialiser_GUI gui;
    auto& desktop = juce::Desktop::getInstance();

    // The second instance is destroyed first: the first one's look takes over.
    {
        auto first = std::make_unique<Instance>();
        Editor& firstEditor = first->open();
        auto second = std::make_unique<Instance>();
        Editor& secondEditor = second->open();
        EXPECT_EQ (&desktop.getDefaultLookAndFeel(), second->look());
        EXPECT_TRUE (drawsWithLook (firstEditor, second->look()));
        EXPECT_TRUE (drawsWithLook (secondEditor, second->look()));

        second.reset();
        EXPECT_EQ (&desktop.getDefaultLookAndFeel(), first->look());
        EXPECT_TRUE (drawsWithLook (firstEditor, first->look()));
        // Its text is still in the embedded face, and it still draws.
        juce::Typeface::clearTypefaceCache();
        EXPECT_EQ (juce::Font (13.0f).getTypefacePtr()->getName(), "Open Sans");
        const auto snapshot = firstEditor.createComponentSnapshot (firstEditor.getLocalBounds());
        EXPECT_EQ (snapshot.getWidth(), 550);
    }

    // The first instance is destroyed first: the default stays with the second.
    {
        auto first = std::make_unique<Instance>();
        first->open();
        auto second = std::make_unique<Instance>();
        Editor& secondEditor = second->open();

        first.reset();
        EXPECT_EQ (&desktop.getDefaultLookAndFeel(), second->look());
        EXPECT_TRUE (drawsWithLook (secondEditor, second->look()));
        second->close();
    }
}

} // namespace
