// The bypass toggle: polling without write-back, and every click (mouse or
// keyboard) as one host-notifying set without a change gesture.

#include "Processor.h"
#include "Toggle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace
{

// ---- Host side -------------------------------------------------------------

// (The same stand-ins as the slider's tests use.)
// Records what the host would receive from the processor: value messages
// and gesture begin/end, each with whether a mouse button was held then.
bool mouseHeld()
{
    return juce::Desktop::getInstance().getNumDraggingMouseSources() > 0;
}

struct HostRecorder : juce::AudioProcessorListener
{
    enum Kind { value, begin, end };

    struct Event
    {
        Kind kind;
        int index;
        float value;
        bool mouseHeld;
    };

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float v) override
    {
        events.push_back ({ value, index, v, mouseHeld() });
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        events.push_back ({ begin, index, 0.0f, mouseHeld() });
    }

    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        events.push_back ({ end, index, 0.0f, mouseHeld() });
    }

    std::vector<Kind> kinds() const
    {
        std::vector<Kind> k;
        for (auto& e : events)
            k.push_back (e.kind);
        return k;
    }

    std::vector<Event> events;
};

// ---- A window without a display ---------------------------------------------

// A native window stand-in: the framework's own mouse input source sends its
// events into the component tree exactly as it does for a real window, so
// Component::isMouseButtonDown and the slider's drag handling are the real
// ones.
class HeadlessPeer : public juce::ComponentPeer
{
public:
    HeadlessPeer (juce::Component& c, int flags) : juce::ComponentPeer (c, flags) {}

    using juce::ComponentPeer::globalToLocal;
    using juce::ComponentPeer::localToGlobal;

    void* getNativeHandle() const override { return nullptr; }
    void setVisible (bool) override {}
    void setTitle (const juce::String&) override {}
    void setBounds (const juce::Rectangle<int>& r, bool) override { bounds = r; }
    juce::Rectangle<int> getBounds() const override { return bounds; }
    juce::Point<float> localToGlobal (juce::Point<float> p) override { return p + bounds.getPosition().toFloat(); }
    juce::Point<float> globalToLocal (juce::Point<float> p) override { return p - bounds.getPosition().toFloat(); }
    void setMinimised (bool) override {}
    bool isMinimised() const override { return false; }
    void setFullScreen (bool) override {}
    bool isFullScreen() const override { return false; }
    void setIcon (const juce::Image&) override {}
    bool contains (juce::Point<int> p, bool) const override { return bounds.withZeroOrigin().contains (p); }
    OptionalBorderSize getFrameSizeIfPresent() const override { return {}; }
    juce::BorderSize<int> getFrameSize() const override { return {}; }
    bool setAlwaysOnTop (bool) override { return false; }
    void toFront (bool) override {}
    void toBehind (juce::ComponentPeer*) override {}
    bool isFocused() const override { return true; }
    void grabFocus() override {}
    void repaint (const juce::Rectangle<int>&) override {}
    void performAnyPendingRepaintsNow() override {}
    void setAlpha (float) override {}
    juce::StringArray getAvailableRenderingEngines() override { return {}; }
    void textInputRequired (juce::Point<int>, juce::TextInputTarget&) override {}

private:
    juce::Rectangle<int> bounds;
};

class TestWindow : public juce::Component
{
public:
    TestWindow (juce::Component& content, juce::Rectangle<int> contentBounds)
    {
        setBounds (0, 0, 550, 500);
        addAndMakeVisible (content);
        content.setBounds (contentBounds);
        setVisible (true);
        addToDesktop (0);
    }

    ~TestWindow() override
    {
        // Never leave the process-wide mouse source with a button down.
        if (held)
            release (lastPosition);
        removeFromDesktop();
    }

    juce::ComponentPeer* createNewPeer (int styleFlags, void*) override
    {
        return new HeadlessPeer (*this, styleFlags);
    }

    void press (juce::Point<float> p) { send (p, juce::ModifierKeys::leftButtonModifier); }
    void dragTo (juce::Point<float> p) { send (p, juce::ModifierKeys::leftButtonModifier); }
    void release (juce::Point<float> p) { send (p, juce::ModifierKeys()); }

    bool key (const juce::KeyPress& k) { return getPeer()->handleKeyPress (k); }

private:
    void send (juce::Point<float> p, juce::ModifierKeys mods)
    {
        held = mods.isAnyMouseButtonDown();
        lastPosition = p;
        // A native window updates the global modifiers before it passes
        // the event on.
        juce::ModifierKeys::currentModifiers = mods;
        getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, mods,
                                     juce::MouseInputSource::defaultPressure,
                                     juce::MouseInputSource::defaultOrientation, nextTime());
    }

    // Events a second apart: no double clicks.
    static juce::int64 nextTime()
    {
        static juce::int64 t = juce::Time::currentTimeMillis();
        return t += 1000;
    }

    bool held = false;
    juce::Point<float> lastPosition;
};

// ---- Fixture ----------------------------------------------------------------

class ToggleTest : public ::testing::Test
{
protected:
    ToggleTest() { processor.addListener (&host); }
    ~ToggleTest() override { processor.removeListener (&host); }

    juce::AudioProcessorParameter* bypass() { return processor.getParameters()[0]; }

    std::unique_ptr<qor::Toggle> makeToggle()
    {
        auto t = std::make_unique<qor::Toggle> (bypass());
        // Ticks are driven by hand.
        t->stopTimer();
        return t;
    }

    // Lets queued messages (the framework posts keyboard clicks) arrive.
    static void dispatchUntil (const std::function<bool()>& done)
    {
        for (int i = 0; i < 400 && ! done(); ++i)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    juce::ScopedJuceInitialiser_GUI juce;
    Processor processor;
    HostRecorder host;
};

bool sameFloat (float a, float b)
{
    return (std::isnan (a) && std::isnan (b)) || a == b;
}

const juce::Rectangle<int> toggleBounds { 466, 9, 71, 50 };
const juce::Point<float> onToggle { 500.0f, 30.0f };
const juce::Point<float> besideToggle { 300.0f, 200.0f };

// ---- Construction and polling ----------------------------------------------------

TEST_F (ToggleTest, ConstructionShowsTheParameterAtOnce)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row { float value; bool on; };
    const Row rows[] = {
        { 0.0f, false }, { 0.3f, false }, { 0.49999997f, false }, { 0.5f, true },
        { 1.0f, true }, { 2.0f, true }, { -1.0f, false }, { nan, false },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.value);
        bypass()->setValue (row.value);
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

    struct Step { float host; bool on; };
    const Step steps[] = { { 0.3f, false }, { 0.5f, true }, { 0.7f, true }, { 0.3f, false },
                           { 1.0f, true }, { nan, false }, { 1.0f, true }, { 0.0f, false } };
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
    bypass()->setValue (0.3f);
    auto t = makeToggle();
    TestWindow w (*t, toggleBounds);
    host.events.clear();

    w.press (onToggle);
    w.release (onToggle);
    EXPECT_TRUE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 1.0f);
    ASSERT_EQ (host.events.size(), 1u);
    EXPECT_EQ (host.events[0].kind, HostRecorder::value);
    EXPECT_EQ (host.events[0].index, 0);
    EXPECT_EQ (host.events[0].value, 1.0f);

    w.press (onToggle);
    w.release (onToggle);
    EXPECT_FALSE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 0.0f);
    ASSERT_EQ (host.events.size(), 2u);
    EXPECT_EQ (host.events[1].kind, HostRecorder::value);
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
    t->grabKeyboardFocus();
    ASSERT_TRUE (t->hasKeyboardFocus (false));
    host.events.clear();

    EXPECT_TRUE (w.key (juce::KeyPress (juce::KeyPress::returnKey)));
    dispatchUntil ([this] { return ! host.events.empty(); });

    EXPECT_TRUE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 1.0f);
    using K = HostRecorder::Kind;
    EXPECT_EQ (host.kinds(), (std::vector<K> { K::value }));
    EXPECT_EQ (host.events[0].value, 1.0f);

    EXPECT_TRUE (w.key (juce::KeyPress (juce::KeyPress::returnKey)));
    dispatchUntil ([this] { return host.events.size() > 1; });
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
    w.dragTo (besideToggle);
    ASSERT_TRUE (t->isMouseButtonDown());
    bypass()->setValue (1.0f);
    t->timerCallback();
    EXPECT_FALSE (t->getToggleState());

    w.release (besideToggle);
    EXPECT_FALSE (t->getToggleState());
    EXPECT_TRUE (host.events.empty());

    t->timerCallback();
    EXPECT_TRUE (t->getToggleState());
    EXPECT_EQ (bypass()->getValue(), 1.0f);
    EXPECT_TRUE (host.events.empty());
}

} // namespace
