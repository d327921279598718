// The parameter slider: step grid, polling and write-back, texts, typed
// values, mouse wheel and drag, as the host sees them through the
// processor's listeners.

#include "EditorTestSupport.h"
#include "Processor.h"
#include "SliderStep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

using namespace qor;

namespace
{

using qor::test::GestureRecorder;
using qor::test::TestWindow;

// ---- Fixture ----------------------------------------------------------------

enum
{
    bypassIndex,
    reverbTypeIndex,
    mixIndex,
    gainIndex
};

using qor::test::sameFloat;

// The slider's text box (its only label child).
juce::Label* valueBox (juce::Slider& s)
{
    for (auto* c : s.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (c))
            return label;
    return nullptr;
}

class SliderTest : public qor::test::ControlTest
{
protected:
    std::unique_ptr<qor::SliderStep> makeSlider (int index) { return makeControl<qor::SliderStep> (index); }
};

// ---- Construction and grid ----------------------------------------------------

TEST_F (SliderTest, ConstructionBindsNameStyleAnglesAndGrid)
{
    struct Row
    {
        int index;
        const char* name;
        double interval;
    };
    const Row rows[] = {
        { reverbTypeIndex, "Reverb Type", 0.2 },
        { mixIndex, "Mix", 0.015625 },
        { gainIndex, "Gain", 1.0 / 72.0 },
    };

    // 1.2 pi + 0.1 and 2.8 pi - 0.1 evaluated in single precision.
    const float pi = juce::MathConstants<float>::pi;
    const float start = 1.2f * pi + 0.1f;
    const float end = 2.8f * pi - 0.1f;
    EXPECT_EQ (start, 3.8699114f);
    EXPECT_EQ (end, 8.6964588f);

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        qor::SliderStep s (param (row.index));

        EXPECT_EQ (s.getName(), row.name);
        EXPECT_EQ (s.parameter, param (row.index));
        EXPECT_EQ (s.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
        EXPECT_EQ (s.getTextBoxPosition(), juce::Slider::TextBoxAbove);
        EXPECT_TRUE (s.isTextBoxEditable());
        EXPECT_EQ (s.getTextBoxWidth(), 75);
        EXPECT_EQ (s.getTextBoxHeight(), 16);

        const auto rp = s.getRotaryParameters();
        EXPECT_EQ (rp.startAngleRadians, start);
        EXPECT_EQ (rp.endAngleRadians, end);
        EXPECT_TRUE (rp.stopAtEnd);

        EXPECT_EQ (s.getMinimum(), 0.0);
        EXPECT_EQ (s.getMaximum(), 1.0);
        EXPECT_EQ (s.getInterval(), row.interval);

        EXPECT_TRUE (s.isTimerRunning());
        EXPECT_EQ (s.getTimerInterval(), 33);
    }
    EXPECT_TRUE (host.events.empty());
}

// A slider for parameters of other step counts: the grid exists only for
// 1..100 steps, otherwise the slider is continuous.
TEST_F (SliderTest, GridOnlyForOneToHundredSteps)
{
    // `step`: the grid step that 0.123 rounds to, -1 where there is no grid.
    struct Row
    {
        int steps;
        double interval;
        int step;
    };
    const Row rows[] = { { -3, 0.0, -1 }, { 0, 0.0, -1 }, { 1, 1.0, 0 }, { 3, 1.0 / 3.0, 0 }, { 100, 0.01, 12 }, { 101, 0.0, -1 }, { 1000, 0.0, -1 } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.steps);
        // Unregistered: only the slider's plain parameter calls are used.
        qor::ParamStep p ("testID", "Test", "", 0.0f, 1.0f, 0.0f, row.steps, 0.0f);
        qor::SliderStep s (&p);
        s.stopTimer();
        EXPECT_EQ (s.getInterval(), row.interval);

        p.setValue (0.123f);
        s.timerCallback();
        const double shown = row.step < 0 ? (double) 0.123f : row.interval * row.step;
        EXPECT_EQ (s.getValue(), shown);
        // Step 0 is the step already shown, so nothing is written back.
        EXPECT_EQ (p.getValue(), row.step == 0 ? 0.123f : (float) shown);
    }
}

// ---- Polling and write-back --------------------------------------------------

// Each row: the parameter holds `shown` when the slider is built (so the
// slider shows its step), then the host puts `host` into the parameter and
// one tick runs. Either the shown step changes and is written back, or the
// parameter keeps what the host put there.
TEST_F (SliderTest, PollShowsNearestStepAndWritesItBackSilently)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct Row
    {
        int index;
        float shown, host;
        double sliderAfter;
        bool writtenBack;
    };
    const Row rows[] = {
        // Reverb type 3.5 becomes type 4.
        { reverbTypeIndex, 0.0f, 0.5f, 0.2 * 3, true },
        // Rounds to the step already shown: the parameter keeps 50.3 %.
        { mixIndex, 0.5f, 0.503f, 0.5, false },
        { mixIndex, 0.5f, 0.51f, 33.0 / 64.0, true },
        // Exactly half a step rounds up.
        { mixIndex, 0.5f, 0.0078125f, 0.015625, true },
        { gainIndex, 0.5f, 0.0f, 0.0, true },
        // Outside 0..1: shown clamped, written back clamped...
        { mixIndex, 0.5f, 1.5f, 1.0, true },
        { mixIndex, 0.5f, -0.25f, 0.0, true },
        { gainIndex, 0.5f, inf, 1.0, true },
        { gainIndex, 0.5f, -inf, 0.0, true },
        // ...unless the clamped end is the step already shown.
        { mixIndex, 1.0f, 1.5f, 1.0, false },
        { reverbTypeIndex, 0.0f, -0.2f, 0.0, false },
        // A NaN is neither shown nor written back.
        { mixIndex, 0.5f, nan, 0.5, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << "index " << row.index << " host " << row.host);
        param (row.index)->setValue (row.shown);
        auto s = makeSlider (row.index);
        ASSERT_EQ (s->getValue(), (double) row.shown);

        host.events.clear();
        param (row.index)->setValue (row.host);
        const float held = param (row.index)->getValue();
        s->timerCallback();

        EXPECT_EQ (s->getValue(), row.sliderAfter);
        const float expected = row.writtenBack ? (float) row.sliderAfter : held;
        EXPECT_TRUE (sameFloat (param (row.index)->getValue(), expected))
            << param (row.index)->getValue() << " vs " << expected;
        EXPECT_EQ (valueBox (*s)->getText(), s->getTextFromValue (row.sliderAfter));
        // Nothing reaches the host: no value, no gesture.
        EXPECT_TRUE (host.events.empty());
    }
}

TEST_F (SliderTest, WrittenBackStepIsTheGridValueInRealUnits)
{
    auto* type = dynamic_cast<qor::ParamStep*> (param (reverbTypeIndex));
    ASSERT_NE (type, nullptr);
    type->setValue (0.0f);
    auto s = makeSlider (reverbTypeIndex);

    type->setValue (0.5f);
    EXPECT_EQ (type->value.load(), 3.5f);
    s->timerCallback();
    EXPECT_EQ (type->value.load(), 4.0f);
    EXPECT_EQ (valueBox (*s)->getText(), "4 ");
}

// Building the slider applies the rounding once, from position 0.
TEST_F (SliderTest, ConstructionRoundsFromPositionZero)
{
    struct Row
    {
        int index;
        float before;
        double shown;
        bool writtenBack;
        const char* text;
    };
    const Row rows[] = {
        { mixIndex, 0.503f, 0.5, true, "50 %" },
        { reverbTypeIndex, 0.5f, 0.2 * 3, true, "4 " },
        // Nearest step is position 0, the step already shown: kept.
        { mixIndex, 0.007f, 0.0, false, "0 %" },
        { mixIndex, -0.2f, 0.0, false, "0 %" },
        { mixIndex, 1.5f, 1.0, true, "100 %" },
        { gainIndex, 0.5f, 0.5, true, "0 dB" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (testing::Message() << "index " << row.index << " before " << row.before);
        param (row.index)->setValue (row.before);
        const float held = param (row.index)->getValue();
        host.events.clear();

        auto s = makeSlider (row.index);

        EXPECT_EQ (s->getValue(), row.shown);
        EXPECT_EQ (param (row.index)->getValue(), row.writtenBack ? (float) row.shown : held);
        EXPECT_EQ (valueBox (*s)->getText(), row.text);
        EXPECT_TRUE (host.events.empty());
    }
}

// ---- Texts ----------------------------------------------------------------------

TEST_F (SliderTest, TextIsValueSpaceLabel)
{
    struct Row
    {
        int index;
        double value;
        const char* text;
    };
    const Row rows[] = {
        { reverbTypeIndex, 0.0, "1 " },
        { reverbTypeIndex, 0.4, "3 " },
        { reverbTypeIndex, 1.0, "6 " },
        { mixIndex, 0.0, "0 %" },
        { mixIndex, 0.015625, "1.5625 %" },
        { mixIndex, 0.5, "50 %" },
        { mixIndex, 1.0, "100 %" },
        { gainIndex, 0.0, "-18 dB" },
        { gainIndex, 1.0 / 72.0, "-17.5 dB" },
        { gainIndex, 0.5, "0 dB" },
        { gainIndex, 1.0, "18 dB" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.text);
        auto s = makeSlider (row.index);
        EXPECT_EQ (s->getTextFromValue (row.value), row.text);
    }

    // Every step of the gain grid, through the value box after a poll.
    param (gainIndex)->setValue (0.5f);
    auto gain = makeSlider (gainIndex);
    for (int k = 0; k <= 72; ++k)
    {
        const float v = (float) (k / 72.0);
        param (gainIndex)->setValue (v);
        gain->timerCallback();
        char expected[32];
        std::snprintf (expected, sizeof expected, "%g dB", -18.0 + 0.5 * k);
        EXPECT_EQ (valueBox (*gain)->getText(), juce::String (expected)) << k;
    }
}

// ---- Typed values ------------------------------------------------------------

// Commits text in the value box as the user does: open the editor, type,
// leave the box.
void typeInto (juce::Slider& s, const juce::String& text)
{
    auto* box = valueBox (s);
    box->showEditor();
    ASSERT_NE (box->getCurrentTextEditor(), nullptr);
    box->getCurrentTextEditor()->setText (text, true);
    box->hideEditor (false);
}

// A typed value reaches the parameter at once; the host gets a gesture
// begin and end but no value.
TEST_F (SliderTest, TypedValueIsSnappedAndWrittenWithAGestureButNoHostValue)
{
    struct Row
    {
        int index;
        float before;
        const char* typed;
        double shown;
        const char* text;
    };
    const Row rows[] = {
        { mixIndex, 0.5f, "37", 0.375, "37.5 %" },
        { mixIndex, 0.5f, "37 %", 0.375, "37.5 %" },
        { mixIndex, 0.5f, "37%", 0.375, "37.5 %" },
        { mixIndex, 0.5f, "250", 1.0, "100 %" },
        { gainIndex, 0.5f, "-6 dB", 24.0 / 72.0, "-6 dB" },
        { reverbTypeIndex, 0.0f, "12", 1.0, "6 " },
        // No number: 0, below the range, so position 0 (type 1).
        { reverbTypeIndex, 0.4f, "abc", 0.0, "1 " },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.typed);
        param (row.index)->setValue (row.before);
        auto s = makeSlider (row.index);
        host.events.clear();

        typeInto (*s, row.typed);

        EXPECT_EQ (s->getValue(), row.shown);
        EXPECT_EQ (param (row.index)->getValue(), (float) row.shown);
        EXPECT_EQ (valueBox (*s)->getText(), row.text);
        EXPECT_EQ (host.kinds(), (std::vector<GestureRecorder::Kind> { GestureRecorder::begin, GestureRecorder::end }));
        for (auto& e : host.events)
            EXPECT_EQ (e.index, row.index);
    }
}

// The framework compares the typed number with the shown value before
// snapping it: the same number sends nothing, a number that snaps to the
// shown step still frames an empty gesture.
TEST_F (SliderTest, TypedValueOnTheShownStepWritesNothing)
{
    param (mixIndex)->setValue (0.5f);
    auto s = makeSlider (mixIndex);
    host.events.clear();

    typeInto (*s, "50");
    EXPECT_TRUE (host.events.empty());

    typeInto (*s, "50.3");
    EXPECT_EQ (s->getValue(), 0.5);
    EXPECT_EQ (param (mixIndex)->getValue(), 0.5f);
    EXPECT_EQ (valueBox (*s)->getText(), "50 %");
    EXPECT_EQ (host.kinds(), (std::vector<GestureRecorder::Kind> { GestureRecorder::begin, GestureRecorder::end }));
}

// A poll that changes the shown step closes a text entry in progress and
// drops what was typed; one that changes nothing leaves the entry alone.
TEST_F (SliderTest, PollThatMovesTheSliderDropsATextEntry)
{
    param (mixIndex)->setValue (0.5f);
    auto s = makeSlider (mixIndex);
    auto* box = valueBox (*s);

    box->showEditor();
    box->getCurrentTextEditor()->setText ("80", true);
    param (mixIndex)->setValue (0.503f);
    s->timerCallback();
    ASSERT_TRUE (box->isBeingEdited());
    EXPECT_EQ (box->getCurrentTextEditor()->getText(), "80");

    param (mixIndex)->setValue (0.25f);
    s->timerCallback();
    EXPECT_FALSE (box->isBeingEdited());
    EXPECT_EQ (s->getValue(), 0.25);
    EXPECT_EQ (param (mixIndex)->getValue(), 0.25f);
    EXPECT_EQ (box->getText(), "25 %");
}

// ---- Mouse: wheel and drag, through the framework's mouse source --------------

TEST_F (SliderTest, WheelStepIsAGestureWithoutHostValue)
{
    param (mixIndex)->setValue (0.5f);
    auto s = makeSlider (mixIndex);
    TestWindow window (*s, { 20, 20, 135, 135 });
    // The knob's middle, away from its value box.
    const juce::Point<float> knob (20.0f + 67.0f, 20.0f + 100.0f);
    host.events.clear();

    window.wheel (knob, 0.05f);
    EXPECT_EQ (s->getValue(), 0.515625);
    EXPECT_EQ (param (mixIndex)->getValue(), 0.515625f);

    window.wheel (knob, -0.05f);
    window.wheel (knob, -0.05f);
    EXPECT_EQ (s->getValue(), 0.484375);
    EXPECT_EQ (param (mixIndex)->getValue(), 0.484375f);

    using K = GestureRecorder::Kind;
    EXPECT_EQ (host.kinds(), (std::vector<K> { K::begin, K::end, K::begin, K::end, K::begin, K::end }));
}

// Dragging the gain knob up from 0 dB to +3 dB: one gesture around the drag,
// one host-notifying set per new grid value, all while the button is held.
TEST_F (SliderTest, DragNotifiesTheHostOnlyWhileTheButtonIsHeld)
{
    param (gainIndex)->setValue (0.5f);
    auto s = makeSlider (gainIndex);
    TestWindow window (*s, { 20, 20, 135, 135 });
    const juce::Point<float> start (20.0f + 67.0f, 20.0f + 100.0f);
    host.events.clear();

    window.press (start);
    EXPECT_TRUE (s->isMouseButtonDown());
    // Up by 21 pixels, one at a time; 250 pixels span the whole range, so
    // +3 dB (42 of 72 steps) is reached and not passed.
    for (int dy = 1; dy <= 21; ++dy)
        window.dragTo (start - juce::Point<float> (0.0f, (float) dy));
    window.release (start - juce::Point<float> (0.0f, 21.0f));
    EXPECT_FALSE (s->isMouseButtonDown());

    ASSERT_GE (host.events.size(), 2u);
    EXPECT_EQ (host.events.front().kind, GestureRecorder::begin);
    EXPECT_EQ (host.events.back().kind, GestureRecorder::end);
    for (auto& e : host.events)
    {
        EXPECT_EQ (e.index, gainIndex);
        if (e.kind == GestureRecorder::value)
        {
            EXPECT_TRUE (e.mouseHeld);
        }
    }

    std::vector<float> expected;
    for (int k = 37; k <= 42; ++k)
        expected.push_back ((float) (k / 72.0));
    EXPECT_EQ (host.values(), expected);
    EXPECT_EQ (host.values().front(), 0.5138889f);
    EXPECT_EQ (host.values().back(), 0.5833333f);
    EXPECT_EQ (param (gainIndex)->getText (param (gainIndex)->getValue(), 0), "3");

    // After the release nothing more reaches the host.
    const auto count = host.events.size();
    s->timerCallback();
    EXPECT_EQ (host.events.size(), count);
}

TEST_F (SliderTest, PollNeverOverridesAHeldMouse)
{
    param (mixIndex)->setValue (0.5f);
    auto s = makeSlider (mixIndex);
    TestWindow window (*s, { 20, 20, 135, 135 });
    const juce::Point<float> start (20.0f + 67.0f, 20.0f + 100.0f);

    window.press (start);
    // Host automation while the button is held: the knob stays.
    param (mixIndex)->setValue (0.75f);
    s->timerCallback();
    EXPECT_EQ (s->getValue(), 0.5);
    EXPECT_EQ (param (mixIndex)->getValue(), 0.75f);

    window.release (start);
    s->timerCallback();
    EXPECT_EQ (s->getValue(), 0.75);
}

// The reverb-type bar: its value box covers part of the bar and hands its
// mouse events to the slider, so a drag that starts on the number is a drag
// of the bar and reaches the host the same way.
TEST_F (SliderTest, BarDragStartedOnItsValueBoxNotifiesTheHost)
{
    param (reverbTypeIndex)->setValue (1.0f);
    auto s = makeSlider (reverbTypeIndex);
    s->setSliderStyle (juce::Slider::LinearBar);
    TestWindow window (*s, { 24, 134, 166, 22 });
    auto* box = valueBox (*s);
    ASSERT_NE (box, nullptr);
    const auto onBox = box->getScreenBounds().toFloat().getCentre();
    ASSERT_EQ (s->getComponentAt (s->getLocalPoint (nullptr, onBox)), box);
    host.events.clear();

    window.press (onBox);
    window.dragTo (onBox - juce::Point<float> (30.0f, 0.0f));
    window.dragTo (onBox - juce::Point<float> (200.0f, 0.0f));
    window.release (onBox - juce::Point<float> (200.0f, 0.0f));

    EXPECT_EQ (s->getValue(), 0.0);
    ASSERT_FALSE (host.values().empty());
    EXPECT_EQ (host.values().back(), 0.0f);
    EXPECT_EQ (host.events.front().kind, GestureRecorder::begin);
    EXPECT_EQ (host.events.back().kind, GestureRecorder::end);
    for (auto& e : host.events)
    {
        if (e.kind == GestureRecorder::value)
        {
            EXPECT_TRUE (e.mouseHeld);
        }
    }
}

} // namespace
