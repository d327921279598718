#pragma once

// Shared by the preset bar's tests: the fixture (the bar on a four-parameter
// processor and a presets file in a scratch folder, popups inside a
// component of the test, dialogs answered from inside their modal loop) and
// helpers to find what the bar and its dialog show.

#include "CustomLook.h"
#include "EditorTestSupport.h"
#include "MessageLoop.h"
#include "PresetTestFixtures.h"
#include "StateComponent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace qor::test
{

// The plug-in's look, except that popup menus open inside a component of
// the test instead of a desktop window of their own.
class TestLook : public qor::CustomLook
{
public:
    juce::PopupMenu::Options getOptionsForComboBoxPopupMenu (juce::ComboBox& box, juce::Label& label) override
    {
        return qor::CustomLook::getOptionsForComboBoxPopupMenu (box, label).withParentComponent (popupParent);
    }

    juce::Component* popupParent = nullptr;
};

inline juce::AlertWindow* modalDialog()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

template <typename Child>
inline juce::Array<Child*> childrenOf (juce::Component& parent)
{
    juce::Array<Child*> r;
    for (auto* c : parent.getChildren())
        if (auto* typed = dynamic_cast<Child*> (c))
            r.add (typed);
    return r;
}

inline juce::TextButton* dialogButton (juce::AlertWindow& dialog, const juce::String& text)
{
    for (auto* b : childrenOf<juce::TextButton> (dialog))
        if (b->getButtonText() == text)
            return b;
    return nullptr;
}

// What the box shows: the selected item's text, or its text for no selection.
inline juce::String shown (const juce::ComboBox& box)
{
    return box.getText().isEmpty() ? box.getTextWhenNothingSelected() : box.getText();
}

inline juce::StringArray itemTexts (const juce::ComboBox& box)
{
    juce::StringArray r;
    for (int i = 0; i < box.getNumItems(); ++i)
        r.add (box.getItemText (i));
    return r;
}

class PresetBarTest : public ::testing::Test
{
protected:
    PresetBarTest()
    {
        // Without a display server the framework knows no screen, and popup
        // menus need one to place themselves; a stand-in screen is added.
        auto& displays = const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays());
        if (displays.displays.isEmpty())
        {
            juce::Displays::Display screen;
            screen.totalArea = screen.userArea = { 0, 0, 1280, 1024 };
            screen.isMain = true;
            screen.scale = 1.0;
            screen.dpi = 96.0;
            displays.displays.add (screen);
            addedScreen = true;
        }

        look.popupParent = &popupParent;
        juce::Desktop::getInstance().setDefaultLookAndFeel (&look);
        popupParent.setBounds (0, 0, 550, 500);
    }

    ~PresetBarTest() override
    {
        bar.reset();
        juce::PopupMenu::dismissAllActiveMenus();
        EXPECT_TRUE (runUntil ([this]
                               { return popupParent.getNumChildComponents() == 0; }));
        settle();
        juce::Desktop::getInstance().setDefaultLookAndFeel (nullptr);
        if (addedScreen)
            const_cast<juce::Displays&> (juce::Desktop::getInstance().getDisplays()).displays.clear();
    }

    juce::File presetPath() const { return scratch.file ("Vendor/Product/presets.xml"); }

    void openEditor()
    {
        bar = std::make_unique<qor::StateComponent> (&processor.abStore, &store);
        bar->setBounds (0, 0, 550, 500);
    }

    // Presets written by "another instance".
    void addElsewhere (std::initializer_list<const char*> names)
    {
        PresetStore other (&processor.params(), presetPath());
        for (auto* n : names)
            other.addPreset (n);
    }

    // Opens the box's list the way the framework does, then picks the item
    // at 1-based position k by keyboard (k = 0: close without a choice).
    // Without a display the process never counts as the foreground one, so a
    // menu left open would close itself shortly: the keys go in at once.
    void openBoxAndChoose (int k)
    {
        const int before = popupParent.getNumChildComponents();
        bar->presetBox.showPopup();
        ASSERT_EQ (popupParent.getNumChildComponents(), before + 1);
        auto* menu = popupParent.getChildComponent (before);

        if (k == 0)
        {
            bar->presetBox.hidePopup();
        }
        else
        {
            for (int i = 0; i < k; ++i)
                menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
            menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        }
        ASSERT_TRUE (runUntil ([&]
                               { return popupParent.getNumChildComponents() == before; }));
        ASSERT_TRUE (settle());
    }

    // Presses Save and lets `answer` act on the dialog from inside its loop,
    // once the dialog is there (a timer can come due before the click that
    // opens it has been handled).
    void save (std::function<void (juce::AlertWindow&)> answer)
    {
        DialogAnswer answerer (std::move (answer));
        bar->saveButton.triggerClick();
        ASSERT_TRUE (runUntil ([&]
                               { return answerer.answered && modalDialog() == nullptr; }));
        ASSERT_TRUE (settle());
    }

    struct DialogAnswer : juce::Timer
    {
        explicit DialogAnswer (std::function<void (juce::AlertWindow&)> a)
            : answer (std::move (a))
        {
            startTimer (5);
        }
        ~DialogAnswer() override { stopTimer(); }

        void timerCallback() override
        {
            if (auto* dialog = modalDialog())
            {
                stopTimer();
                answered = true;
                answer (*dialog);
            }
        }

        std::function<void (juce::AlertWindow&)> answer;
        bool answered = false;
    };

    static void press (juce::AlertWindow& dialog, int keyCode)
    {
        static_cast<juce::Component&> (dialog).keyPressed (juce::KeyPress (keyCode));
    }

    juce::ScopedJuceInitialiser_GUI juce;
    bool addedScreen = false;
    TestLook look;
    juce::Component popupParent;
    ScratchFolder scratch;
    FourParamProcessor processor;
    PresetStore store { &processor.params(), presetPath() };
    HostRecorder host { processor };
    std::unique_ptr<qor::StateComponent> bar;
};

} // namespace qor::test
