// The preset bar, driven without a display: its controls and layout, the
// list rebuilt from the file on every opening of the box, choosing, Delete,
// the save dialog (answered from inside its modal loop), the editor closed
// while the dialog is open, and a picture of the bar kept in the build folder.

#include "BinaryData.h"
#include "CustomLook.h"
#include "PresetTestFixtures.h"
#include "StateComponent.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
using presettest::FourParamProcessor;
using presettest::HostRecorder;
using presettest::ScratchFolder;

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

void pump (int ms)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
}

// Runs the message loop until the condition holds (or 5 s pass).
bool pumpUntil (const std::function<bool()>& condition)
{
    for (int i = 0; i < 1000 && ! condition(); ++i)
        pump (5);
    return condition();
}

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
        pump (20);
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
        pump (50);
    }

    // Presses Save and lets `answer` act on the dialog from inside its loop.
    void save (std::function<void (juce::AlertWindow&)> answer)
    {
        bool answered = false;
        juce::Timer::callAfterDelay (10, [&] {
            auto* dialog = modalDialog();
            ASSERT_NE (dialog, nullptr);
            answered = true;
            answer (*dialog);
        });
        bar->saveButton.triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return answered && modalDialog() == nullptr; }));
        pump (30);
    }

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
    pump (30);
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
    pump (30);
    EXPECT_EQ (shown (bar->presetBox), "three");
    EXPECT_EQ (bar->presetBox.getSelectedId(), 3);
    EXPECT_EQ (store.getCurrentIndex(), 3);
    EXPECT_TRUE (host.events.empty());

    // An index beyond the list shows nothing.
    bar.reset();
    store.loadPreset (7);
    openEditor();
    pump (30);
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
    pump (30);
    EXPECT_EQ (store.getPresetNames().size(), 4);
}

TEST_F (PresetBarTest, DeleteTwiceRemovesOnlyTheChosenPreset)
{
    addElsewhere ({ "one", "two", "three" });
    openEditor();
    openBoxAndChoose (2);
    ASSERT_EQ (store.getCurrentIndex(), 2);

    bar->deleteButton.triggerClick();
    pump (50);
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "three" }));
    EXPECT_EQ (shown (bar->presetBox), "Load preset...");
    EXPECT_EQ (store.getCurrentIndex(), 0);

    bar->deleteButton.triggerClick();
    pump (50);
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
    pump (30);
    EXPECT_TRUE (host.events.empty());
    EXPECT_EQ (processor.abStore.getStored().getStringAttribute ("mixID"), "1");

    processor.mix->setValue (0.0f);
    bar->abButton.triggerClick();
    pump (30);
    EXPECT_EQ (processor.mix->getValue(), 1.0f);
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (bar->presetBox.getSelectedId(), 2);
    EXPECT_EQ (store.getCurrentIndex(), 2);
}

// A picture of the bar over the editor's background, for people to look at.
TEST_F (PresetBarTest, SnapshotOfTheBar)
{
    addElsewhere ({ "Warm Hall", "Bright" });
    store.getPresetNames();
    store.loadPreset (1);
    openEditor();

    juce::Image image (juce::Image::ARGB, 550, 500, true);
    {
        juce::Graphics g (image);
        const auto background = juce::ImageCache::getFromMemory (BinaryData::layout04NoKnobsfs8_png,
                                                                 BinaryData::layout04NoKnobsfs8_pngSize);
        g.drawImage (background, image.getBounds().toFloat());
        bar->paintEntireComponent (g, true);
    }

    // Something other than the background was drawn inside the box's area.
    juce::Image plain (juce::Image::ARGB, 550, 500, true);
    {
        juce::Graphics g (plain);
        g.drawImage (juce::ImageCache::getFromMemory (BinaryData::layout04NoKnobsfs8_png,
                                                      BinaryData::layout04NoKnobsfs8_pngSize),
                     plain.getBounds().toFloat());
    }
    int differing = 0;
    for (int y = 77; y < 99; ++y)
        for (int x = 250; x < 470; ++x)
            differing += image.getPixelAt (x, y) != plain.getPixelAt (x, y) ? 1 : 0;
    EXPECT_GT (differing, 100);

    // Kept in the build folder (the test binary lives in its "tests" folder).
    const auto out = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                         .getParentDirectory().getParentDirectory()
                         .getChildFile ("artifacts/editor_presets.png");
    out.getParentDirectory().createDirectory();
    out.deleteFile();
    juce::FileOutputStream stream (out);
    ASSERT_TRUE (stream.openedOk());
    EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, stream));
}
