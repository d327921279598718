#pragma once

// An on/off button bound to a host parameter (bypass).
//
// - Shows on while the parameter's normalised value is >= 0.5 (a NaN shows
//   off); follows the parameter by polling every 33 ms, never writing back.
// - Every click, by mouse or keyboard, sends 1 (now on) or 0 (now off)
//   through the host-notifying set, without a change gesture.
// - Message thread only; the parameter's value is the only shared datum.

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace qor
{

class Toggle : public juce::ToggleButton
    , public juce::Timer
{
public:
    // The parameter must be registered with its processor and outlive the
    // button.
    explicit Toggle (juce::AudioProcessorParameter* parameterToUse);
    ~Toggle() override;

    void clicked() override;
    void timerCallback() override;
    void updateFromParameter();

    static constexpr int pollIntervalMs = 33;

    // Not owned; never null.
    juce::AudioProcessorParameter* const parameter;

private:
    using juce::ToggleButton::clicked;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Toggle)
};

} // namespace qor
