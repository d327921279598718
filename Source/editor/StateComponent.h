#pragma once

// The preset bar: "A-B" and "Copy" drive the processor's A-B store; "Save",
// the preset box and "Delete" drive its preset store. The bar is a
// transparent component covering the editor; only its five controls show,
// in one row 77 pixels below the top.
//
// The box rebuilds its list from the presets file every time it is about to
// open. Item ids are 1-based preset positions; selected id 0 ("Load
// preset...") means no preset is current, and any change of the selection
// (reported asynchronously by the box) is passed to PresetStore::loadPreset.
//
// "Save" runs a modal dialog in a nested message loop. The host may close
// the editor meanwhile; the bar then does nothing once the dialog returns.
//
// Threads: message thread only. The stores belong to the processor and
// outlive the bar; the bar's destructor calls neither.

#include "ABStore.h"
#include "PresetStore.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace qor
{

// A combo box that tells its change listeners, synchronously, just before it
// opens its list, so that they can rebuild the items first.
class ComboBoxWithRefreshOnClick : public juce::ComboBox
    , public juce::ChangeBroadcaster
{
public:
    ComboBoxWithRefreshOnClick (const juce::String& boxName, juce::ChangeListener* listener);

    void showPopup() override;

private:
    JUCE_DECLARE_NON_COPYABLE (ComboBoxWithRefreshOnClick)
};

class StateComponent : public juce::Component
    , public juce::Button::Listener
    , public juce::ComboBox::Listener
    , public juce::ChangeListener
{
public:
    // Both stores are the processor's; not owned. A bar without stores shows
    // "No presets" and its buttons do nothing.
    explicit StateComponent (ABStore* abStoreToUse = nullptr, PresetStore* presetStoreToUse = nullptr);
    ~StateComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void buttonClicked (juce::Button* button) override;
    void comboBoxChanged (juce::ComboBox* box) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    // Rebuilds the box's items from the presets file; a shown preset gives
    // way to "Load preset..." (with an asynchronous change notification).
    void refreshPresetList();
    // Asks for a name and, on "OK", stores the live parameters under it as
    // the last preset and selects it (selects nothing when the file could
    // not be written).
    void showSavePresetDialog();

    ABStore* abStore;
    PresetStore* presetStore;

    juce::TextButton abButton;
    juce::TextButton copyButton;
    ComboBoxWithRefreshOnClick presetBox;
    juce::TextButton saveButton;
    juce::TextButton deleteButton;

private:
    void selectCurrentPreset();

    JUCE_DECLARE_NON_COPYABLE (StateComponent)
};

} // namespace qor
