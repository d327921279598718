// The preset bar, driven without a display: its controls and layout, the
// list rebuilt from the file on every opening of the box, choosing, Delete,
// "A-B" and "Copy"; then the bar in the plug-in's editor on the plug-in's
// processor: an A-B sequence and a picture kept for people to see.

#include "PresetBarTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sys/resource.h>

using namespace qor;
using namespace qor::test;

TEST_F (PresetBarTest, ControlsOrderAndLayout)
{
    openEditor();

    ASSERT_EQ (bar->getNumChildComponents(), 5);
    const juce::Component* expectedOrder[] = { &bar->abButton, &bar->copyButton, &bar->presetBox,
                                               &bar->saveButton, &bar->deleteButton };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (bar->getChildComponent (i), expectedOrder[i]) << i;

    struct Row
    {
        juce::Component* c;
        const char* name;
        juce::Rectangle<int> bounds;
    };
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
