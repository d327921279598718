// The preset bar's save dialog, answered from inside its modal loop: OK,
// Cancel, a save that cannot be written, and the editor closed while the
// dialog is open.

#include "PresetBarTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sys/resource.h>

using namespace qor;
using namespace qor::test;

TEST_F (PresetBarTest, SaveDialogOkStoresAndSelectsTheNewPreset)
{
    addElsewhere ({ "one" });
    openEditor();
    processor.setValues ({ 0.0f, 0.4f, 0.75f, 0.25f });

    save ([] (juce::AlertWindow& dialog)
          {
        EXPECT_EQ (dialog.getName(), "Save preset...");
        EXPECT_EQ (childrenOf<juce::TextEditor> (dialog).size(), 1);
        EXPECT_EQ (dialog.getTextEditorContents ("presetEditorID"), "Enter preset name");
        EXPECT_EQ (dialog.getTextEditor ("presetEditorID")->getPasswordCharacter(), (juce::juce_wchar) 0);
        const auto buttons = childrenOf<juce::TextButton> (dialog);
        ASSERT_EQ (buttons.size(), 2);
        EXPECT_EQ (buttons[0]->getButtonText(), "OK");
        EXPECT_EQ (buttons[1]->getButtonText(), "Cancel");
        press (dialog, juce::KeyPress::returnKey); });

    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "Enter preset name" }));
    EXPECT_EQ (bar->presetBox.getSelectedId(), 2);
    EXPECT_EQ (store.getCurrentIndex(), 2);
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (host.valuesSent(), (std::vector<float> { 0.0f, 0.4f, 0.75f, 0.25f }));

    // A cleared field stores an empty name, listed as unnamed; the OK
    // button does what Return does.
    save ([] (juce::AlertWindow& dialog)
          {
        dialog.getTextEditor ("presetEditorID")->setText ({});
        dialogButton (dialog, "OK")->triggerClick(); });
    EXPECT_EQ (itemTexts (bar->presetBox), juce::StringArray ({ "one", "Enter preset name", "(Unnamed preset)" }));
    EXPECT_EQ (store.getCurrentIndex(), 3);
    EXPECT_EQ (store.getPresets().getChildElement (2)->getStringAttribute ("presetName", "missing"), "");
}

TEST_F (PresetBarTest, SaveDialogCancelChangesNothing)
{
    addElsewhere ({ "one" });
    openEditor();
    const auto before = presetPath().loadFileAsString();

    save ([] (juce::AlertWindow& dialog)
          {
        dialog.getTextEditor ("presetEditorID")->setText ("typed");
        press (dialog, juce::KeyPress::escapeKey); });
    save ([] (juce::AlertWindow& dialog)
          { dialogButton (dialog, "Cancel")->triggerClick(); });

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

    struct rlimit old
    {
    };
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
    save ([&] (juce::AlertWindow& dialog)
          {
        struct rlimit small = old;
        small.rlim_cur = 40; // below even the empty root's 54 bytes
        ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);
        press (dialog, juce::KeyPress::returnKey); });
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

    save ([this] (juce::AlertWindow& dialog)
          {
        bar.reset();
        dialog.getTextEditor ("presetEditorID")->setText ("after close");
        press (dialog, juce::KeyPress::returnKey); });

    EXPECT_EQ (bar, nullptr);
    EXPECT_EQ (presetPath().loadFileAsString(), before);
    EXPECT_EQ (store.getPresetNames(), juce::StringArray ({ "one" }));
    EXPECT_EQ (store.getCurrentIndex(), 0);
    EXPECT_TRUE (host.events.empty());
}
