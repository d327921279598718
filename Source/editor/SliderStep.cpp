#include "SliderStep.h"

#include <cmath>

namespace qor
{

namespace
{
// Parameters with a step count outside 1..maxGridSteps move continuously.
constexpr int maxGridSteps = 100;

double gridInterval (int numSteps)
{
    return (numSteps >= 1 && numSteps <= maxGridSteps) ? 1.0 / (double) numSteps : 0.0;
}
} // namespace

SliderStep::SliderStep (juce::AudioProcessorParameter* parameterToUse)
    : juce::Slider (parameterToUse->getName (256))
    , parameter (parameterToUse)
{
    setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    setTextBoxStyle (juce::Slider::TextBoxAbove, false, 75, 16);
    setRotaryParameters (rotaryStartAngle, rotaryEndAngle, true);
    setRange (0.0, 1.0, gridInterval (parameter->getNumSteps()));

    startTimer (pollIntervalMs);
    // Show the parameter at once. The slider starts at 0, so a value whose
    // nearest step is not 0 is written back as that step here.
    updateFromParameter();
}

SliderStep::~SliderStep()
{
    // No tick may reach a half-destroyed slider.
    stopTimer();
}

bool SliderStep::userHoldsMouse() const
{
    // Children count: a bar's value box covers part of the bar and passes
    // its mouse events on to the slider, so a drag that starts on the
    // number is a drag of the slider too.
    return isMouseButtonDown (true);
}

void SliderStep::startedDragging()
{
    parameter->beginChangeGesture();
}

void SliderStep::stoppedDragging()
{
    parameter->endChangeGesture();
}

void SliderStep::valueChanged()
{
    const auto v = (float) getValue();

    if (userHoldsMouse())
        parameter->setValueNotifyingHost (v);
    else
        parameter->setValue (v);
}

double SliderStep::getValueFromText (const juce::String& text)
{
    return (double) parameter->getValueForText (text);
}

juce::String SliderStep::getTextFromValue (double value)
{
    return parameter->getText ((float) value, 1024) + " " + parameter->getLabel();
}

void SliderStep::timerCallback()
{
    updateFromParameter();
    updateText();
}

void SliderStep::updateFromParameter()
{
    const float v = parameter->getValue();

    // A NaN has no step to show: keep the shown step and leave the
    // parameter alone rather than draw and write back a NaN.
    if (std::isnan (v))
        return;

    if (v == (float) getValue())
        return;

    // Never fight the user's drag.
    if (userHoldsMouse())
        return;

    // Snaps to the grid and the range; calls valueChanged (which writes the
    // snapped value back without a host message) only when the shown step
    // changes.
    setValue ((double) v, juce::sendNotificationAsync);
}

} // namespace qor
