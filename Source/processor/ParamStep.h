#pragma once

// The plug-in's host parameter: a value kept in real units (type number, %,
// dB) and mapped to and from the host's normalised 0..1 range.
//
// Threads: `value` is written by host threads and the message thread and
// read by the audio thread without a lock (relaxed atomic float). Everything
// else is constant after construction. getText/getValueForText allocate and
// are meant for host queries and the editor only.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace qor
{

// Conversion between a real value and a normalised position. Linear when
// skew is 0, otherwise exponential with base 10^skew. Nothing is clamped:
// positions outside 0..1 give values beyond the range and the other way
// round. All arithmetic in single precision.
struct ParamRange
{
    ParamRange (float startToUse, float endToUse, float skewToUse) noexcept;

    float fromNormalised (float v) const noexcept;
    float toNormalised (float x) const noexcept;

    float start;
    float end;
    float skew;
};

class ParamStep : public juce::AudioProcessorParameterWithID
{
public:
    ParamStep (juce::String parameterID, juce::String parameterName, juce::String parameterLabel,
               float minValue, float maxValue, float defaultRealValue,
               int stepCount, float skewToUse);
    ~ParamStep() override;

    float getValue() const override;
    // Stores the real value of the position as it is: no clamping, no
    // rounding to a step, no notification of anyone.
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    int getNumSteps() const override;
    // The real value in 6-digit general format, without the label, cut to
    // maximumStringLength characters when that is above 0.
    juce::String getText (float normalisedValue, int maximumStringLength) const override;
    // Position of the number at the start of the text (0 when there is none).
    float getValueForText (const juce::String& text) const override;

    // Current value in real units; the audio callback reads it directly.
    std::atomic<float> value;
    const ParamRange range;
    const float defaultValue;
    const int numSteps;

private:
    JUCE_DECLARE_NON_COPYABLE (ParamStep)
};

// True when setting the parameter to the normalised value v leaves it
// finite: v is finite and, for a ParamStep, so are the real value and the
// position reported back (a finite position far outside 0..1 can map beyond
// the float range). Readers of saved settings keep the current value
// otherwise, so that no file or chunk can drive the audio to infinity.
bool isFiniteSetting (const juce::AudioProcessorParameter& parameter, float v) noexcept;

} // namespace qor
