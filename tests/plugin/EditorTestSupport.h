#pragma once

// Shared by the editor tests: plug-in instances as a host holds them, a
// recorder of what the host hears, a window that takes mouse and key events
// without a display, pixel helpers and the folder for pictures.

#include "CustomLook.h"
#include "Editor.h"
#include "Processor.h"
#include "TestFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#ifndef KVO_ARTIFACT_DIR
 #define KVO_ARTIFACT_DIR "artifacts"
#endif

namespace qor::test
{

// One plug-in instance: the processor (which owns the look and makes it the
// desktop default) and an editor while the window is open.
class Instance
{
public:
    Instance()
        : processor (std::make_unique<Processor>())
    {
    }

    ~Instance()
    {
        editor.reset();
        processor.reset();
    }

    qor::CustomLook* look() { return &processor->customLook; }

    // As the host's adaptor opens the window: through the processor.
    Editor& open()
    {
        editor.reset();
        editor.reset (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
        if (editor == nullptr)
            throw std::logic_error ("the processor made no Editor");
        return *editor;
    }

    void close() { editor.reset(); }

    std::unique_ptr<Processor> processor;
    std::unique_ptr<Editor> editor;
};

// The knob angles of the editor's rotary sliders (radians, clockwise from 12 o'clock).
constexpr float knobStartAngle = 3.8699114f;
constexpr float knobEndAngle = 8.6964588f;
constexpr double pi = 3.14159265358979323846;

// Angle of p about c, clockwise from 12 o'clock, in (-pi, pi].
inline double clockAngle (juce::Point<double> c, juce::Point<double> p)
{
    return std::atan2 (p.x - c.x, c.y - p.y);
}

inline int channelDifference (juce::Colour a, juce::Colour b)
{
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
}

// Normalised value of each parameter, by index.
inline void setParameters (Processor& processor, float bypass, float type, float mix, float gain)
{
    const auto& params = processor.getParameters();
    params[0]->setValue (bypass);
    params[1]->setValue (type);
    params[2]->setValue (mix);
    params[3]->setValue (gain);
}

// Pictures for a person to look at: $KVO_ARTIFACT_DIR, else the folder given
// at build time, else "artifacts" under the directory the tests started in.
inline juce::File artifactDirectory()
{
    const juce::File start (qor::test::startDirectory());
    if (const char* dir = std::getenv ("KVO_ARTIFACT_DIR"); dir != nullptr && *dir != 0)
        return start.getChildFile (dir);
    return start.getChildFile (KVO_ARTIFACT_DIR);
}

// ---- Host side -----------------------------------------------------------------

inline bool mouseHeld()
{
    return juce::Desktop::getInstance().getNumDraggingMouseSources() > 0;
}

// Records what the host would receive from the processor: value messages
// and gesture begin/end, each with whether a mouse button was held then.
struct GestureRecorder : juce::AudioProcessorListener
{
    enum Kind
    {
        value,
        begin,
        end
    };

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

    std::vector<float> values() const
    {
        std::vector<float> v;
        for (auto& e : events)
            if (e.kind == value)
                v.push_back (e.value);
        return v;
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

// ---- The controls' fixture -------------------------------------------------------

// A processor whose listeners include a recorder; the controls are built on
// its parameters with their ticks driven by hand.
class ControlTest : public ::testing::Test
{
protected:
    ControlTest() { processor.addListener (&host); }
    ~ControlTest() override { processor.removeListener (&host); }

    juce::AudioProcessorParameter* param (int index) { return processor.getParameters()[index]; }

    template <typename Control>
    std::unique_ptr<Control> makeControl (int index)
    {
        auto c = std::make_unique<Control> (param (index));
        c->stopTimer();
        return c;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    Processor processor;
    GestureRecorder host;
};

// Equal, or both NaN.
inline bool sameFloat (float a, float b)
{
    return (std::isnan (a) && std::isnan (b)) || a == b;
}

// ---- A window without a display -------------------------------------------------

// A native window stand-in: the framework's own mouse input source sends its
// events into the component tree exactly as it does for a real window, so
// Component::isMouseButtonDown and the controls' drag handling are the real
// ones.
class HeadlessPeer : public juce::ComponentPeer
{
public:
    HeadlessPeer (juce::Component& c, int flags)
        : juce::ComponentPeer (c, flags)
    {
    }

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

// A 550 x 500 window on the desktop holding one control at the given bounds.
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

    void wheel (juce::Point<float> p, float deltaY)
    {
        juce::MouseWheelDetails w {};
        w.deltaY = deltaY;
        getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, p, nextTime(), w);
    }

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

    // Events a second apart: no double clicks, no duplicate wheel events.
    static juce::int64 nextTime()
    {
        static juce::int64 t = juce::Time::currentTimeMillis();
        return t += 1000;
    }

    bool held = false;
    juce::Point<float> lastPosition;
};

} // namespace qor::test
