// The preset bar, driven without a display: its controls and layout, the
// list rebuilt from the file on every opening of the box, choosing, Delete,
// the save dialog (answered from inside its modal loop), the editor closed
// while the dialog is open; then the bar in the plug-in's editor on the
// plug-in's processor: an A-B sequence and a picture kept for people to see.

#include "CustomLook.h"
#include "EditorTestSupport.h"
#include "MessageLoop.h"
#include "PresetTestFixtures.h"
#include "StateComponent.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sys/resource.h>

using namespace qor;

namespace
{
using qor::test::FourParamProcessor;
using qor::test::HostRecorder;
using qor::test::ScopedHome;
using qor::test::ScratchFolder;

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

using qor::test::runTimersFor;
using qor::test::runUntil;
using qor::test::settle;

juce::AlertWindow* modalDialog()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}

template <typename Child>
juce::Array<Child*> childrenOf (juce::Component& parent)
{
    juce::Array<Child*> r;
    for (auto* c : parent.getChildren())
        if (auto* typed = dynamic_cast<Child*> (c))
            r.add (typed);
    return r;
}

juce::TextButton* dialogButton (juce::AlertWindow& dialog, const juce::String& text)
{
    for (auto* b : childrenOf<juce::TextButton> (dialog))
        if (b->getButtonText() == text)
            return b;
    return nullptr;
}

// What the box shows: the selected item's text, or its text for no selection.
juce::String shown (const juce::ComboBox& box)
{
    return box.getText().isEmpty() ? box.getTextWhenNothingSelected() : box.getText();
}

juce::StringArray itemTexts (const juce::ComboBox& box)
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
        EXPECT_TRUE (runUntil ([this] { return popupParent.getNumChildComponents() == 0; }));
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
        ASSERT_TRUE (runUntil ([&] { return popupParent.getNumChildComponents() == before; }));
        ASSERT_TRUE (settle());
    }

    // Presses Save and lets `answer` act on the dialog from inside its loop,
    // once the dialog is there (a timer can come due before the click that
    // opens it has been handled).
    void save (std::function<void (juce::AlertWindow&)> answer)
    {
        DialogAnswer answerer (std::move (answer));
        bar->saveButton.triggerClick();
        ASSERT_TRUE (runUntil ([&] { return answerer.answered && modalDialog() == nullptr; }));
        ASSERT_TRUE (settle());
    }

    struct DialogAnswer : juce::Timer
    {
        explicit DialogAnswer (std::function<void (juce::AlertWindow&)> a) : answer (std::move (a)) { startTimer (5); }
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

} // namespace

TEST_F (PresetBarTest, ControlsOrderAndLayout)
{
    openEditor();

    ASSERT_EQ (bar->getNumChildComponents(), 5);
    const juce::Component* expectedOrder[] = { &bar->abButton, &bar->copyButton, &bar->presetBox,
                                               &bar->saveButton, &bar->deleteButton };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (bar->getChildComponent (i), expectedOrder[i]) << i;

    struct Row { juce::Component* c; const char* name; juce::Rectangle<int> bounds; };
    const Row rows[] = {
        { &bar->abButton, "A-B", { 20, 77, 55, 22 } },
        { &bar->copyButton, "Copy", { 80, 77, 55, 22 } },
        { &bar->saveButton, "Save", { 190, 77, 55, 22 } },
        { &bar->presetBox, "PresetBoxID", { 250, 77, 220, 22 } },
        { &bar->deleteButton, "Delete", { 475, 77, 55, 22 } },
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ (row.c->getName(), row.name);
        EXPECT_EQ (row.c->getBounds(), row.bounds) << row.name;
        EXPECT_TRUE (row.c->isVisible());
        if (auto* b = dynamic_cast<juce::TextButton*> (row.c))
        {
            EXPECT_EQ (b->getButtonText(), row.name);
        }
    }
    EXPECT_FALSE (bar->isOpaque());

    // A bar too small for the row: the row is still 22 high, and cuts never
    // take more than is left.
    bar->setBounds (0, 0, 100, 90);
    EXPECT_EQ (bar->abButton.getBounds(), juce::Rectangle<int> (20, 77, 55, 22));
    EXPECT_EQ (bar->copyButton.getBounds(), juce::Rectangle<int> (80, 77, 0, 22));
    EXPECT_EQ (bar->deleteButton.getBounds().getWidth(), 0);
}

TEST_F (PresetBarTest, WithoutPresetsTheBoxOffersNothingAndDeleteWritesTheEmptyRoot)
{
    openEditor();
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "No presets" }));
    EXPECT_FALSE (bar->presetBox.isItemEnabled (1));
    EXPECT_EQ (bar->presetBox.getSelectedId(), 0);
    EXPECT_EQ (shown (bar->presetBox), "Load preset...");

    bar->deleteButton.triggerClick();
    settle();
    EXPECT_EQ (presetPath().loadFileAsString(),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PRESETS/>\r\n");
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "No presets" }));
    EXPECT_TRUE (host.events.empty());
}

TEST_F (PresetBarTest, ReopenedEditorShowsTheCurrentPresetWithoutApplyingIt)
{
    addElsewhere ({ "one", "two", "three" });
    store.getPresetNames();
    store.loadPreset (3);
    host.events.clear();

    openEditor();
    settle();
    EXPECT_EQ (shown (bar->presetBox), "three");
    EXPECT_EQ (bar->presetBox.getSelectedId(), 3);
    EXPECT_EQ (store.getCurrentIndex(), 3);
    EXPECT_TRUE (host.events.empty());

    // An index beyond the list shows nothing.
    bar.reset();
    store.loadPreset (7);
    openEditor();
    settle();
    EXPECT_EQ (shown (bar->presetBox), "Load preset...");
    EXPECT_EQ (store.getCurrentIndex(), 7);
}

TEST_F (PresetBarTest, OpeningTheBoxRebuildsTheListAndChoosingAppliesThePreset)
{
    openEditor();
    addElsewhere ({ "one", "two" });
    processor.setValues ({ 0.0f, 1.0f, 0.25f, 0.75f });
    addElsewhere ({ "three" });
    processor.setValues ({ 1.0f, 0.2f, 0.5f, 0.5f });
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "No presets" }));

    openBoxAndChoose (3);
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "two", "three" }));
    EXPECT_EQ (bar->presetBox.getSelectedId(), 3);
    EXPECT_EQ (store.getCurrentIndex(), 3);
    EXPECT_EQ (processor.values(), (std::vector<float> { 0.0f, 1.0f, 0.25f, 0.75f }));
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));

    // Another instance adds one: the next opening lists it. Opening drops the
    // shown preset; closing without a choice leaves none current.
    addElsewhere ({ "four" });
    host.events.clear();
    openBoxAndChoose (0);
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "two", "three", "four" }));
    EXPECT_EQ (shown (bar->presetBox), "Load preset...");
    EXPECT_EQ (store.getCurrentIndex(), 0);
    EXPECT_TRUE (host.events.empty());

    bar->deleteButton.triggerClick();
    settle();
    EXPECT_EQ (store.getPresetNames().size(), 4);
}

TEST_F (PresetBarTest, DeleteTwiceRemovesOnlyTheChosenPreset)
{
    addElsewhere ({ "one", "two", "three" });
    openEditor();
    openBoxAndChoose (2);
    ASSERT_EQ (store.getCurrentIndex(), 2);

    bar->deleteButton.triggerClick();
    settle();
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "three" }));
    EXPECT_EQ (shown (bar->presetBox), "Load preset...");
    EXPECT_EQ (store.getCurrentIndex(), 0);

    bar->deleteButton.triggerClick();
    settle();
    EXPECT_EQ (PresetStore (&processor.params(), presetPath()).getPresetNames(),
               juce::StringArray ({ "one", "three" }));
}

TEST_F (PresetBarTest, SaveDialogOkStoresAndSelectsTheNewPreset)
{
    addElsewhere ({ "one" });
    openEditor();
    processor.setValues ({ 0.0f, 0.4f, 0.75f, 0.25f });

    save ([] (juce::AlertWindow& dialog) {
        EXPECT_EQ (dialog.getName(), "Save preset...");
        EXPECT_EQ (childrenOf<juce::TextEditor> (dialog).size(), 1);
        EXPECT_EQ (dialog.getTextEditorContents ("presetEditorID"), "Enter preset name");
        EXPECT_EQ (dialog.getTextEditor ("presetEditorID")->getPasswordCharacter(), (juce::juce_wchar) 0);
        const auto buttons = childrenOf<juce::TextButton> (dialog);
        ASSERT_EQ (buttons.size(), 2);
        EXPECT_EQ (buttons[0]->getButtonText(), "OK");
        EXPECT_EQ (buttons[1]->getButtonText(), "Cancel");
        press (dialog, juce::KeyPress::returnKey);
    });

    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "Enter preset name" }));
    EXPECT_EQ (bar->presetBox.getSelectedId(), 2);
    EXPECT_EQ (store.getCurrentIndex(), 2);
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.4f, 0.75f, 0.25f }));

    // A cleared field stores an empty name, listed as unnamed; the OK
    // button does what Return does.
    save ([] (juce::AlertWindow& dialog) {
        dialog.getTextEditor ("presetEditorID")->setText ({});
        dialogButton (dialog, "OK")->triggerClick();
    });
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "Enter preset name", "(Unnamed preset)" }));
    EXPECT_EQ (store.getCurrentIndex(), 3);
    EXPECT_EQ (store.getPresets().getChildElement (2)->getStringAttribute ("presetName", "missing"), "");
}

TEST_F (PresetBarTest, SaveDialogCancelChangesNothing)
{
    addElsewhere ({ "one" });
    openEditor();
    const auto before = presetPath().loadFileAsString();

    save ([] (juce::AlertWindow& dialog) {
        dialog.getTextEditor ("presetEditorID")->setText ("typed");
        press (dialog, juce::KeyPress::escapeKey);
    });
    save ([] (juce::AlertWindow& dialog) { dialogButton (dialog, "Cancel")->triggerClick(); });

    EXPECT_EQ (presetPath().loadFileAsString(), before);
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one" }));
    EXPECT_EQ (store.getCurrentIndex(), 0);
    EXPECT_TRUE (host.events.empty());
}

// "OK" when the file cannot be written (here a file size limit, the same
// short write as a full disk): the old file stays and the list is read from
// it again. Its last preset is not the one being saved, so nothing is
// selected and no setting changes.
TEST_F (PresetBarTest, SaveThatCannotBeWrittenChangesNoSetting)
{
    addElsewhere ({ "one" });
    openEditor();
    const auto before = presetPath().loadFileAsString();
    const std::vector<float> live { 1.0f, 0.6f, 0.25f, 0.75f };
    processor.setValues (live);

    struct rlimit old {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
    save ([&] (juce::AlertWindow& dialog) {
        struct rlimit small = old;
        small.rlim_cur = 40; // below even the empty root's 54 bytes
        ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);
        press (dialog, juce::KeyPress::returnKey);
    });
    setrlimit (RLIMIT_FSIZE, &old);
    std::signal (SIGXFSZ, oldHandler);

    EXPECT_EQ (presetPath().loadFileAsString(), before);
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one" }));
    EXPECT_EQ (shown (bar->presetBox), "Load preset...");
    EXPECT_EQ (store.getCurrentIndex(), 0);
    EXPECT_EQ (processor.values(), live);
    EXPECT_TRUE (host.events.empty());
}

// The host closes the editor while the dialog's loop runs; the dialog is
// then confirmed. Nothing of the gone bar is used and no preset is stored.
TEST_F (PresetBarTest, EditorClosedWhileTheDialogIsOpen)
{
    addElsewhere ({ "one" });
    openEditor();
    const auto before = presetPath().loadFileAsString();

    save ([this] (juce::AlertWindow& dialog) {
        bar.reset();
        dialog.getTextEditor ("presetEditorID")->setText ("after close");
        press (dialog, juce::KeyPress::returnKey);
    });

    EXPECT_EQ (bar, nullptr);
    EXPECT_EQ (presetPath().loadFileAsString(), before);
    EXPECT_EQ (store.getPresetNames(), juce::StringArray ({ "one" }));
    EXPECT_EQ (store.getCurrentIndex(), 0);
    EXPECT_TRUE (host.events.empty());
}

TEST_F (PresetBarTest, ABAndCopyLeaveTheBoxAlone)
{
    addElsewhere ({ "one", "two" });
    openEditor();
    openBoxAndChoose (2);
    processor.mix->setValue (1.0f);
    host.events.clear();

    bar->copyButton.triggerClick();
    settle();
    EXPECT_TRUE (host.events.empty());
    EXPECT_EQ (processor.abStore.getStored().getStringAttribute ("mixID"), "1");

    processor.mix->setValue (0.0f);
    bar->abButton.triggerClick();
    settle();
    EXPECT_EQ (processor.mix->getValue(), 1.0f);
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (bar->presetBox.getSelectedId(), 2);
    EXPECT_EQ (store.getCurrentIndex(), 2);
}

// ---- The bar in the plug-in's editor on the plug-in's processor -----------------

namespace
{
// HOME (and so the application-data folder under it) in a scratch folder
// for the fixture's lifetime, so that the processor's own presets file is a
// test file.
class PluginPresetBarTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    ScratchFolder scratch;
    ScopedHome home { scratch.dir };
    qor::test::Instance instance;
    HostRecorder host { *instance.processor };
};
} // namespace

// "Copy" and "A-B" of the editor's bar act on the processor's own A-B store;
// the host hears every parameter, in index order, on each "A-B".
TEST_F (PluginPresetBarTest, ABSequenceThroughTheEditorReachesTheHostInOrder)
{
    auto& p = *instance.processor;
    Editor& editor = instance.open();
    ASSERT_TRUE (runTimersFor (50)); // the controls have polled
    ASSERT_TRUE (host.events.empty());

    // Fresh store: the first "A-B" sets every parameter to its own value.
    editor.presetBar.abButton.triggerClick();
    settle();
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));

    // The host moves mix to 100 %; "Copy" keeps it silently.
    p.mixParam->setValue (1.0f);
    host.events.clear();
    editor.presetBar.copyButton.triggerClick();
    settle();
    EXPECT_TRUE (host.events.empty());
    EXPECT_EQ (p.abStore.getStored().getStringAttribute ("mixID"), "1");

    // Then type 3 and mix 25 %: "A-B" brings back the copy, the knob follows
    // on its next poll without another message, and "A-B" again returns.
    p.reverbTypeParam->setValue (0.4f);
    p.mixParam->setValue (0.25f);
    ASSERT_TRUE (runTimersFor (50));
    host.events.clear();
    editor.presetBar.abButton.triggerClick();
    settle();
    ASSERT_TRUE (runTimersFor (50));
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.0f, 1.0f, 0.5f }));
    EXPECT_EQ (p.mixParam->value.load(), 100.0f);
    EXPECT_EQ (editor.mixSlider.getValue(), 1.0);
    EXPECT_EQ (editor.reverbTypeSlider.getValue(), 0.0);

    host.events.clear();
    editor.presetBar.abButton.triggerClick();
    settle();
    ASSERT_TRUE (runTimersFor (50));
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.4f, 0.25f, 0.5f }));
    EXPECT_NEAR (editor.reverbTypeSlider.getValue(), 0.4, 1e-12);
    EXPECT_EQ (editor.mixSlider.getValue(), 0.25);
}

// The plug-in's editor with presets in its list and one of them current,
// kept as a picture for a person to look at.
TEST_F (PluginPresetBarTest, SnapshotOfTheEditorWithPresets)
{
    auto& p = *instance.processor;
    auto& store = p.presetStore;
    EXPECT_TRUE (store.getPresetFile().isAChildOf (scratch.dir));

    qor::test::setParameters (p, 0.0f, 0.0f, 0.5f, 0.5f);
    store.addPreset ("Warm Hall");
    qor::test::setParameters (p, 0.0f, 0.4f, 0.75f, 0.5f);
    store.addPreset ("Cathedral");
    qor::test::setParameters (p, 0.0f, 1.0f, 0.375f, 0.4444444f);
    store.addPreset ("Bright Plate");
    store.getPresetNames();
    store.loadPreset (2);
    host.events.clear();

    Editor& editor = instance.open();
    ASSERT_TRUE (runTimersFor (50));
    EXPECT_EQ (itemTexts (editor.presetBar.presetBox), juce::StringArray ({ "Warm Hall", "Cathedral", "Bright Plate" }));
    EXPECT_EQ (shown (editor.presetBar.presetBox), "Cathedral");
    EXPECT_TRUE (host.events.empty());

    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getBounds(), juce::Rectangle<int> (0, 0, 550, 500));

    // The bar's five controls are drawn over the background.
    editor.presetBar.setVisible (false);
    const auto withoutBar = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    editor.presetBar.setVisible (true);
    for (auto* c : editor.presetBar.getChildren())
    {
        int differing = 0;
        const auto area = c->getBounds();
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                differing += qor::test::channelDifference (image.getPixelAt (x, y), withoutBar.getPixelAt (x, y)) > 30;
        EXPECT_GT (differing, area.getWidth() * area.getHeight() / 2) << c->getName();
    }

    const auto dir = qor::test::artifactDirectory();
    ASSERT_TRUE (dir.createDirectory());
    const auto file = dir.getChildFile ("editor_presets.png");
    file.deleteFile();
    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk()) << file.getFullPathName();
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (file).getBounds(), image.getBounds());
}
