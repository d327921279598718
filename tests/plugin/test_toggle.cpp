// The bypass toggle: polling without write-back, and every click (mouse or
// keyboard) as one host-notifying set without a change gesture.

#include "EditorTestSupport.h"
#include "MessageLoop.h"
#include "Processor.h"
#include "Toggle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace qor;

namespace
{

using qor::test::GestureRecorder;
using qor::test::TestWindow;

// ---- Fixture ----------------------------------------------------------------

class ToggleTest : public qor::test::ControlTest
{
protected:
    // Parameter index 0 is the bypass parameter; every test below reads and writes it through this
    // helper.
    juce::AudioProcessorParameter* bypass() { return param (0); }

    std::unique_ptr<qor::Toggle> makeToggle() { return makeControl<qor::Toggle> (0); }

    // Lets queued messages (the framework posts keyboard clicks) arrive, and
    // whatever they post in turn.
    static void dispatchUntil (const std::function<bool()>& done)
    {
        // The wait must end because `done` returned true, not because it gave up; the settle
        // afterwards lets messages posted by that delivery arrive too.
        EXPECT_TRUE (qor::test::runUntil (done));
        qor::test::settle();
    }
};

using qor::test::sameFloat;

// `onToggle` (500, 30) lies inside these bounds (x 466 to 537, y 9 to 59), while `besideToggle`
// (300, 200) lies outside them.
const juce::Rectangle<int> toggleBounds { 466, 9, 71, 50 };
const juce::Point<float> onToggle { 500.0f, 30.0f };
const juce::Point<float> besideToggle { 300.0f, 200.0f };

// ---- Construction and polling ----------------------------------------------------

TEST_F (ToggleTest, ConstructionShowsTheParameterAtOnce)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row
    {
        float value;
        bool on;
    };
    // The toggle shows on from 0.5 upwards; 0.49999997 is the largest float below 0.5, so it still
    // shows off, and a NaN also shows off.
    const Row rows[] = {
        { 0.0f, false },
        { 0.3f, false },
        { 0.49999997f, false },
        { 0.5f, true },
        { 1.0f, true },
        { 2.0f, true },
        { -1.0f, false },
        { nan, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.value);
        bypass()->setValue (row.value);
        // `held` is what the parameter actually stores after `setValue`, which need not be
        // `row.value`; `sameFloat` is used because `EXPECT_EQ` on the NaN row would always fail.
        const float held = bypass()->getValue();
        host.events.clear();

        qor::Toggle t (bypass());

        EXPECT_EQ (t.getToggleState(), row.on);
        EXPECT_EQ (t.getName(), "Bypass");
        EXPECT_EQ (t.getButtonText(), "Bypass");
        EXPECT_EQ (t.parameter, bypass());
        EXPECT_TRUE (t.isTimerRunning());
        EXPECT_EQ (t.getTimerInterval(), 33);
        // Showing is not writing.
        EXPECT_TRUE (sameFloat (bypass()->getValue(), held));
        EXPECT_TRUE (host.events.empty());
    }
}

TEST_F (ToggleTest, PollFollowsTheParameterWithoutWritingBack)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    bypass()->setValue (0.0f);
    auto t = makeToggle();
    host.events.clear();

    struct Step
    {
        float host;
        bool on;
    };
    // The sequence crosses 0.5 in both directions and passes through a NaN, so the state is
    // checked going off after on and coming back on after the NaN.
    const Step steps[] = { { 0.3f, false }, { 0.5f, true }, { 0.7f, true }, { 0.3f, false }, { 1.0f, true }, { nan, false }, { 1.0f, true }, { 0.0f, false } };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.host);
        bypass()->setValue (step.host);
        const float held = bypass()->getValue();
        t->timerCallback();
        EXPECT_EQ (t->getToggleState(), step.on);
        EXPECT_TRUE (sameFloat (bypass()->getValue(), held));
    }
    EXPECT_TRUE (host.events.empty());
}

// ---- Clicks ----------------------------------------------------------------------

// Off while the parameter holds 0.3: a click sends exactly 1, the next
// exactly 0, one host message each and no gesture.
TEST_F (ToggleTest, MouseClickSendsZeroOrOneToTheHost)
{
    // At 0.3 the toggle shows off, so the first click must write exactly 1 rather than some value
    // derived from 0.3.
    bypass()->setValue (0.3f);
    auto t = makeToggle();
    TestWindow w (*t, toggleBounds);
    host.events.clear();

    w.press (onToggle);
    w.release (onToggle);
    EXPECT_TRUE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 1.0f);
    // A click is a single value message with no begin or end gesture around it.
    ASSERT_EQ (host.events.size(), 1u);
    EXPECT_EQ (host.events[0].kind, GestureRecorder::value);
    EXPECT_EQ (host.events[0].index, 0);
    EXPECT_EQ (host.events[0].value, 1.0f);

    w.press (onToggle);
    w.release (onToggle);
    EXPECT_FALSE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 0.0f);
    ASSERT_EQ (host.events.size(), 2u);
    EXPECT_EQ (host.events[1].kind, GestureRecorder::value);
    EXPECT_EQ (host.events[1].value, 0.0f);

    // The poll agrees with what the click wrote: nothing more happens.
    t->timerCallback();
    EXPECT_FALSE (t->getToggleState());
    EXPECT_EQ (host.events.size(), 2u);
}

TEST_F (ToggleTest, ReturnKeyClicksLikeTheMouse)
{
    bypass()->setValue (0.0f);
    auto t = makeToggle();
    TestWindow w (*t, toggleBounds);
    // Without keyboard focus the return key would not reach the toggle.
    t->grabKeyboardFocus();
    ASSERT_TRUE (t->hasKeyboardFocus (false));
    host.events.clear();

    // The key press is only consumed here; the click itself arrives through the message queue, so
    // the test waits for the first host event before checking anything.
    EXPECT_TRUE (w.key (juce::KeyPress (juce::KeyPress::returnKey)));
    dispatchUntil ([this]
                   { return ! host.events.empty(); });

    EXPECT_TRUE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 1.0f);
    using K = GestureRecorder::Kind;
    EXPECT_EQ (host.kinds(), (std::vector<K> { K::value }));
    EXPECT_EQ (host.events[0].value, 1.0f);

    EXPECT_TRUE (w.key (juce::KeyPress (juce::KeyPress::returnKey)));
    // Each key press needs its own wait, this time for the second host event.
    dispatchUntil ([this]
                   { return host.events.size() > 1; });
    EXPECT_FALSE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 0.0f);
    EXPECT_EQ (host.kinds(), (std::vector<K> { K::value, K::value }));
}

// While the button is held on the toggle, automation does not change it;
// released away from the toggle (no click), the next tick shows the
// parameter.
TEST_F (ToggleTest, PollWaitsWhileTheMouseIsHeld)
{
    bypass()->setValue (0.0f);
    auto t = makeToggle();
    TestWindow w (*t, toggleBounds);
    host.events.clear();

    w.press (onToggle);
    // Dragging off the toggle keeps the button held, and releasing away from it later is not a
    // click.
    w.dragTo (besideToggle);
    ASSERT_TRUE (t->isMouseButtonDown());
    bypass()->setValue (1.0f);
    // A tick during the hold leaves the toggle off even though the parameter now holds 1.
    t->timerCallback();
    EXPECT_FALSE (t->getToggleState());

    w.release (besideToggle);
    EXPECT_FALSE (t->getToggleState());
    EXPECT_TRUE (host.events.empty());

    // The first tick after the release shows the parameter but writes nothing back to the host.
    t->timerCallback();
    EXPECT_TRUE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 1.0f);
    EXPECT_TRUE (host.events.empty());
}

} // namespace
