#pragma once

// A slider bound to one host parameter.
//
// - The slider's value is the parameter's normalised value, range 0..1 with
//   an interval of 1/steps (continuous when the step count is outside
//   1..100).
// - It follows the parameter by polling every 33 ms on the message thread;
//   a polled value is snapped to the grid and, when the shown step changes,
//   the snapped value is written back into the parameter (no host message).
// - User changes: while a mouse button is held on the slider (or on its
//   value box) the value goes through the host-notifying set; any other
//   change (typed value, wheel step, poll) is written straight into the
//   parameter. The framework frames every user change with a drag start and
//   end, which become the host's change-gesture begin and end.
// - Message thread only; the parameter's value is the only shared datum.

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace qor
{

class SliderStep : public juce::Slider
    , public juce::Timer
{
public:
    // The parameter must be registered with its processor and outlive the
    // slider.
    explicit SliderStep (juce::AudioProcessorParameter* parameterToUse);
    ~SliderStep() override;

    void startedDragging() override;
    void stoppedDragging() override;
    void valueChanged() override;
    double getValueFromText (const juce::String& text) override;
    juce::String getTextFromValue (double value) override;

    // The poll: copies the parameter into the slider, then refreshes the
    // text box.
    void timerCallback() override;
    void updateFromParameter();

    static constexpr int pollIntervalMs = 33;
    // 0.1 rad inside the framework's default 1.2 pi .. 2.8 pi, symmetric
    // about twelve o'clock.
    static constexpr float rotaryStartAngle = 3.8699114f;
    static constexpr float rotaryEndAngle = 8.6964588f;

    // Not owned; never null.
    juce::AudioProcessorParameter* const parameter;

private:
    bool userHoldsMouse() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SliderStep)
};

} // namespace qor
