// The editor as a picture: rendered with known parameter values (bypass on,
// reverb type 3, mix 75 %, gain 0 dB), checked for the knob markers' angles
// and the reverb-type bar's fill, and written as a PNG for a person to look
// at: $KVO_ARTIFACT_DIR/editor.png, else the directory given at build time,
// else artifacts/editor.png under the working directory.

#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

using namespace qor;

namespace
{
using qor::test::artifactDirectory;
using qor::test::channelDifference;
using qor::test::clockAngle;
using qor::test::Instance;
using qor::test::knobEndAngle;
using qor::test::knobStartAngle;
using qor::test::pi;

juce::Image snapshotOf (Editor& editor)
{
    return editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
}

class EditorSnapshotTest : public ::testing::Test
{
protected:
    EditorSnapshotTest()
    {
        qor::test::setParameters (*instance.processor, 1.0f, 0.4f, 0.75f, 0.5f);
        editor = &instance.open();
        snapshot = snapshotOf (*editor);
    }

    juce::ScopedJuceInitialiser_GUI gui;
    Instance instance;
    Editor* editor = nullptr;
    juce::Image snapshot;
};

TEST_F (EditorSnapshotTest, WritesThePictureForAPersonToSee)
{
    ASSERT_EQ (snapshot.getBounds(), juce::Rectangle<int> (0, 0, 550, 500));
    const auto dir = artifactDirectory();
    ASSERT_TRUE (dir.createDirectory());
    const auto file = dir.getChildFile ("editor.png");
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
        juce::PNGImageFormat png;
        ASSERT_TRUE (png.writeImageToStream (snapshot, out));
    }
    const auto reread = juce::ImageFileFormat::loadFrom (file);
    ASSERT_EQ (reread.getBounds(), snapshot.getBounds());
    for (auto p : { juce::Point<int> (10, 10), { 100, 240 }, { 500, 30 }, { 300, 400 } })
        EXPECT_EQ (reread.getPixelAt (p.x, p.y), snapshot.getPixelAt (p.x, p.y));
    std::cout << "editor snapshot: " << file.getFullPathName() << std::endl;
}

// The marker of each knob points where its value puts it: the bright cyan
// that the marker adds to the knob picture is centred on the ray at the
// rotary angle of the knob's position.
TEST_F (EditorSnapshotTest, KnobMarkersPointAtTheirValues)
{
    auto& look = dynamic_cast<qor::CustomLook&> (editor->mixSlider.getLookAndFeel());

    // The background with the knob pictures alone, without the markers.
    editor->mixSlider.setVisible (false);
    editor->gainSlider.setVisible (false);
    auto reference = snapshotOf (*editor);
    editor->mixSlider.setVisible (true);
    editor->gainSlider.setVisible (true);
    {
        juce::Graphics g (reference);
        for (auto* knob : { &editor->mixSlider, &editor->gainSlider })
            g.drawImageTransformed (look.knobImage, juce::AffineTransform::scale (135.0f / 400.0f).translated ((float) knob->getX(), (float) knob->getY()));
    }

    // Where the dot sits in the marker picture at rest (near 12 o'clock).
    double sx = 0, sy = 0, sw = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 400; ++x)
            if (const int a = look.knobMarkerImage.getPixelAt (x, y).getAlpha(); a >= 128)
            {
                sx += a * (x + 0.5);
                sy += a * (y + 0.5);
                sw += a;
            }
    ASSERT_GT (sw, 0.0);
    const double restAngle = clockAngle ({ 200.0, 200.0 }, { sx / sw, sy / sw });

    struct Knob
    {
        qor::SliderStep* slider;
        double position;
    };
    for (const auto& knob : { Knob { &editor->mixSlider, 0.75 }, Knob { &editor->gainSlider, 0.5 } })
    {
        const auto area = knob.slider->getBounds();
        const juce::Point<double> centre (area.getX() + 67.5, area.getY() + 67.5);
        double cx = 0, cy = 0, cw = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = snapshot.getPixelAt (x, y);
                const int added = channelDifference (c, reference.getPixelAt (x, y));
                // Cyan: blue and green well above red. The grey value text is not.
                const bool cyan = c.getBlue() > c.getRed() + 60 && c.getGreen() > c.getRed() + 40;
                if (cyan && added > 60)
                {
                    cx += added * (x + 0.5);
                    cy += added * (y + 0.5);
                    cw += added;
                }
            }
        ASSERT_GT (cw, 0.0) << knob.slider->getName();
        const juce::Point<double> dot (cx / cw, cy / cw);
        const double expected = (knobEndAngle - knobStartAngle) * knob.position + knobStartAngle + restAngle;
        // The dot, about 10 pixels across, sits some 40 pixels from the centre;
        // resampling moves its centroid by hundredths of a pixel (within 0.12
        // degrees here). Half a degree leaves room for that, while one step of the
        // finest grid (mix: 276.5 / 64 = 4.3 degrees) lies far outside.
        EXPECT_NEAR (std::remainder (clockAngle (centre, dot) - expected, 2.0 * pi), 0.0, 0.5 * pi / 180.0)
            << knob.slider->getName() << ": dot at " << dot.x << ", " << dot.y;
        EXPECT_GT (dot.getDistanceFrom (centre), 20.0);
        EXPECT_LT (dot.getDistanceFrom (centre), 60.0);
    }
}

// The bar is filled from its left end to the reverb type's position: type 3
// is position 0.4 of the 166-pixel bar, 66.4 pixels.
TEST_F (EditorSnapshotTest, ReverbTypeBarIsFilledToItsValue)
{
    editor->reverbTypeSlider.setVisible (false);
    const auto reference = snapshotOf (*editor);
    editor->reverbTypeSlider.setVisible (true);

    const auto bar = editor->reverbTypeSlider.getBounds();
    // Columns left of the value box (which starts 108 pixels in), rows clear
    // of the bar's top and bottom edge.
    int filledColumns = 0, lastFilled = -1;
    for (int x = 0; x < 108; ++x)
    {
        int added = 0;
        for (int y = 4; y < bar.getHeight() - 4; ++y)
            added += channelDifference (snapshot.getPixelAt (bar.getX() + x, bar.getY() + y),
                                        reference.getPixelAt (bar.getX() + x, bar.getY() + y));
        if (added > 6 * (bar.getHeight() - 8))
        {
            ++filledColumns;
            lastFilled = x;
        }
    }
    // Filled columns form one run from the left end: the fill covers 0 to
    // 66.4 and the stock bar's one-pixel line at the value reaches into
    // column 67, one column more than the fill itself.
    EXPECT_EQ (filledColumns, lastFilled + 1);
    const double fraction = (filledColumns - 1) / (double) bar.getWidth();
    // A column and a half of slack for the partly covered edge column;
    // types 2 and 4 lie 0.2 (33 columns) away.
    EXPECT_NEAR (fraction, 0.4, 1.5 / bar.getWidth()) << filledColumns << " columns";
}

// The background's six step marks under the bar sit where the fill ends for
// each reverb type, (type - 1) / 5 of the bar: type 1 at its left end, type 6
// at its right end.
TEST_F (EditorSnapshotTest, ReverbTypeMarksSitWhereTheFillEnds)
{
    editor->reverbTypeSlider.setVisible (false);
    const auto background = snapshotOf (*editor);
    editor->reverbTypeSlider.setVisible (true);

    // The marks' row, near the bar's lower edge, from the bar's left end to
    // just past its right end.
    const auto bar = editor->reverbTypeSlider.getBounds();
    const int y = bar.getBottom() - 3;
    std::vector<int> level;
    for (int x = bar.getX(); x <= bar.getRight(); ++x)
    {
        const auto c = background.getPixelAt (x, y);
        level.push_back (c.getRed() + c.getGreen() + c.getBlue());
    }
    auto sorted = level;
    std::sort (sorted.begin(), sorted.end());
    const int ground = sorted[sorted.size() / 2];

    // Runs of columns brighter than the box around them, and their centres.
    std::vector<double> marks;
    double sum = 0, weight = 0;
    for (size_t i = 0; i <= level.size(); ++i)
    {
        const int w = i < level.size() ? level[i] - ground : 0;
        if (w > 18)
        {
            sum += w * (bar.getX() + (double) i + 0.5);
            weight += w;
        }
        else if (weight > 0)
        {
            marks.push_back (sum / weight);
            sum = weight = 0;
        }
    }

    ASSERT_EQ (marks.size(), 6u);
    for (int type = 1; type <= 6; ++type)
        EXPECT_NEAR (marks[(size_t) type - 1], bar.getX() + bar.getWidth() * (type - 1) / 5.0, 1.0) << "type " << type;
}

TEST_F (EditorSnapshotTest, BypassButtonGlowsWhileOn)
{
    const auto button = editor->bypassToggle.getBounds();
    editor->bypassToggle.setVisible (false);
    const auto reference = snapshotOf (*editor);
    editor->bypassToggle.setVisible (true);

    // The glow lies in the 8-pixel margin around the button's rectangle.
    int glowing = 0, margin = 0;
    for (int y = button.getY(); y < button.getBottom(); ++y)
        for (int x = button.getX(); x < button.getRight(); ++x)
        {
            const bool inMargin = x < button.getX() + 8 || x >= button.getRight() - 8 || y < button.getY() + 8 || y >= button.getBottom() - 8;
            if (! inMargin)
                continue;
            ++margin;
            const auto c = snapshot.getPixelAt (x, y), r = reference.getPixelAt (x, y);
            if (c.getBlue() > r.getBlue() + 10 && c.getBlue() - r.getBlue() > c.getRed() - r.getRed())
                ++glowing;
        }
    EXPECT_GT (glowing, margin / 3);
}

} // namespace
