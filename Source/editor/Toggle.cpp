#include "Toggle.h"

namespace qor
{

Toggle::Toggle (juce::AudioProcessorParameter* parameterToUse)
    : juce::ToggleButton (parameterToUse->getName (256))
    , parameter (parameterToUse)
{
    startTimer (pollIntervalMs);
    // Show the parameter's state at once.
    updateFromParameter();
}

Toggle::~Toggle()
{
    // No tick may reach a half-destroyed button.
    stopTimer();
}

void Toggle::clicked()
{
    // The framework has already flipped the state; the parameter ends up at
    // exactly 0 or 1 whatever it held before.
    parameter->setValueNotifyingHost (getToggleState() ? 1.0f : 0.0f);
}

void Toggle::timerCallback()
{
    updateFromParameter();
}

void Toggle::updateFromParameter()
{
    // Same threshold as the audio callback; a NaN compares false (off).
    const bool on = parameter->getValue() >= 0.5f;

    if (on == getToggleState())
        return;

    if (isMouseButtonDown())
        return;

    setToggleState (on, juce::dontSendNotification);
}

} // namespace qor
