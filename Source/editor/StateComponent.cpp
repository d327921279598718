/*
 * Connects the bar's five controls to the two stores and keeps the preset box's items in step with
 * the preset store. Button clicks all arrive in buttonClicked and are told apart by address. The
 * box's selection changes go to comboBoxChanged, and its about-to-open signal goes to
 * changeListenerCallback, which rebuilds the list.
 */
#include "StateComponent.h"

namespace qor
{

// ---- ComboBoxWithRefreshOnClick -------------------------------------------------

ComboBoxWithRefreshOnClick::ComboBoxWithRefreshOnClick (const juce::String& boxName,
                                                        juce::ChangeListener* listener)
    : juce::ComboBox (boxName)
{
    // A null listener is allowed; the box then tells nobody before opening.
    if (listener != nullptr)
        addChangeListener (listener);
}

void ComboBoxWithRefreshOnClick::showPopup()
{
    // Synchronous, so the listener's rebuild is finished before the base class builds the popup
    // from the items; an asynchronous message would arrive after the old list was already shown.
    sendSynchronousChangeMessage();
    juce::ComboBox::showPopup();
}

// ---- StateComponent ---------------------------------------------------------------

StateComponent::StateComponent (ABStore* abStoreToUse, PresetStore* presetStoreToUse)
    : abStore (abStoreToUse)
    , presetStore (presetStoreToUse)
    , abButton ("A-B", {})
    , copyButton ("Copy", {})
    , presetBox ("PresetBoxID", this)
    , saveButton ("Save", {})
    , deleteButton ("Delete", {})
{
    addAndMakeVisible (abButton);
    abButton.addListener (this);
    addAndMakeVisible (copyButton);
    copyButton.addListener (this);

    addAndMakeVisible (presetBox);
    presetBox.setTextWhenNothingSelected ("Load preset...");

    refreshPresetList();
    selectCurrentPreset();
    // Only now: filling the list and showing the current preset must not
    // apply a preset.
    presetBox.addListener (this);

    addAndMakeVisible (saveButton);
    saveButton.addListener (this);
    addAndMakeVisible (deleteButton);
    deleteButton.addListener (this);
}

StateComponent::~StateComponent() = default;

void StateComponent::paint (juce::Graphics&)
{
}

void StateComponent::resized()
{
    auto area = getLocalBounds();
    area.removeFromTop (77);
    area.removeFromLeft (20);
    area.removeFromRight (20);
    // Leaves one strip 22 pixels high; in a 550-pixel-wide bar that is 510 wide, starting at x =
    // 20, y = 77.
    area.removeFromBottom (area.getHeight() - 22);

    // The left group is A-B then Copy, 55 each with a 5-pixel gap. The right group is placed from
    // the right edge: Delete, the 220-pixel box, then Save. Of 510 pixels, 115 go left and 340
    // right, leaving 55 empty in the middle.
    abButton.setBounds (area.removeFromLeft (55));
    area.removeFromLeft (5);
    copyButton.setBounds (area.removeFromLeft (55));

    deleteButton.setBounds (area.removeFromRight (55));
    area.removeFromRight (5);
    presetBox.setBounds (area.removeFromRight (220));
    area.removeFromRight (5);
    saveButton.setBounds (area.removeFromRight (55));
}

void StateComponent::buttonClicked (juce::Button* button)
{
    if (button == &abButton)
    {
        if (abStore != nullptr)
            abStore->swap();
    }
    else if (button == &copyButton)
    {
        if (abStore != nullptr)
            abStore->storeCurrent();
    }
    else if (button == &saveButton)
    {
        showSavePresetDialog();
    }
    else if (button == &deleteButton)
    {
        if (presetStore != nullptr)
            presetStore->deleteCurrentPreset();
        // Rebuilt at once, so the deleted name leaves the box without waiting for the next open.
        refreshPresetList();
    }
}

void StateComponent::comboBoxChanged (juce::ComboBox*)
{
    // The id is read when the asynchronous message arrives, so it is the selection at that moment.
    if (presetStore != nullptr)
        presetStore->loadPreset (presetBox.getSelectedId());
}

void StateComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    refreshPresetList();
}

void StateComponent::refreshPresetList()
{
    presetBox.clear();

    const auto names = presetStore != nullptr ? presetStore->getPresetNames() : juce::StringArray();

    if (names.isEmpty())
    {
        presetBox.addItem ("No presets", 1);
        presetBox.setItemEnabled (1, false);
        return;
    }

    // Ids are positions plus one, because id 0 is the box's own "nothing selected".
    for (int i = 0; i < names.size(); ++i)
        presetBox.addItem (names[i], i + 1);
}

void StateComponent::selectCurrentPreset()
{
    if (presetStore == nullptr)
        return;

    const int current = presetStore->getCurrentIndex();

    // An index outside 1..count, such as 0, leaves the box on "Load preset...". The selection is
    // set without notification, so no preset is applied again while the bar is built.
    if (current >= 1 && current <= presetStore->getNumPresets())
        presetBox.setSelectedId (current, juce::dontSendNotification);
}

void StateComponent::showSavePresetDialog()
{
    if (presetStore == nullptr)
        return;

    juce::AlertWindow dialog ("Save preset...", {}, juce::MessageBoxIconType::NoIcon, nullptr);
    dialog.addTextEditor ("presetEditorID", "Enter preset name", {}, false);
    // Return and escape give results 0 and 1; only result 0 goes on to save.
    dialog.addButton ("OK", 0, juce::KeyPress (juce::KeyPress::returnKey));
    dialog.addButton ("Cancel", 1, juce::KeyPress (juce::KeyPress::escapeKey));

    // The nested loop delivers everything, including the host closing the
    // editor: after it, this bar may be gone (and with the processor, the
    // stores), so nothing of it is touched then.
    const SafePointer<StateComponent> self (this);
    const int result = dialog.runModalLoop();

    if (self == nullptr || result != 0)
        return;

    const auto name = dialog.getTextEditorContents ("presetEditorID");
    const bool stored = presetStore->addPreset (name);
    refreshPresetList();

    // After a failed write the list is the old file's, whose last preset is
    // another one: applying it would throw away the very settings the user
    // meant to keep. Nothing is selected then.
    if (stored)
        presetBox.setSelectedId (presetStore->getNumPresets(), juce::sendNotificationAsync);
}

} // namespace qor
