/*
 * Maps the plug-in's parameter between the host's normalised position and real units through
 * ParamRange, and formats and reads its text through the number format. The value is stored in
 * real units, so getValue converts it on every read, setValue on every write, and the default
 * likewise. isFiniteSetting passes a candidate position through both conversions.
 */
#include "ParamStep.h"

#include "NumberFormat.h"

#include <cmath>

namespace qor
{

static_assert (std::atomic<float>::is_always_lock_free, "the audio thread reads parameter values without locking");

ParamRange::ParamRange (float startToUse, float endToUse, float skewToUse) noexcept
    : start (startToUse)
    , end (endToUse)
    , skew (skewToUse)
{
}

float ParamRange::fromNormalised (float v) const noexcept
{
    float c = v;

    if (! (skew == 0.0f))
    {
        // The curve meets 0 at v = 0 and 1 at v = 1. With skew 1 (b = 10), v = 0.5 gives (3.1623 -
        // 1) / 9 ≈ 0.2403, which is 24.03 on a range from 0 to 100.
        const float b = std::pow (10.0f, skew);
        c = (std::pow (b, v) - 1.0f) / (b - 1.0f);
    }

    const float span = end - start;
    const float scaled = span * c;
    return scaled + start;
}

float ParamRange::toNormalised (float x) const noexcept
{
    const float offset = x - start;
    const float span = end - start;
    const float c = offset / span;

    if (skew == 0.0f)
        return c;

    const float b = std::pow (10.0f, skew);
    const float bm1 = b - 1.0f;
    const float scaled = bm1 * c;
    // This inverts the curve: log10(9 x 0.2403 + 1) ≈ 0.5. Values far enough below start make the
    // argument 0 or negative, giving -inf or NaN.
    return std::log10 (scaled + 1.0f) / std::log10 (b);
}

ParamStep::ParamStep (juce::String parameterID, juce::String parameterName, juce::String parameterLabel,
                      float minValue, float maxValue, float defaultRealValue,
                      int stepCount, float skewToUse)
    : juce::AudioProcessorParameterWithID (parameterID, parameterName,
                                           juce::AudioProcessorParameterWithIDAttributes().withLabel (parameterLabel))
    , value (defaultRealValue)
    , range (minValue, maxValue, skewToUse)
    , defaultValue (defaultRealValue)
    , numSteps (stepCount)
{
}

ParamStep::~ParamStep() = default;

float ParamStep::getValue() const
{
    return range.toNormalised (value.load (std::memory_order_relaxed));
}

void ParamStep::setValue (float newValue)
{
    value.store (range.fromNormalised (newValue), std::memory_order_relaxed);
}

float ParamStep::getDefaultValue() const
{
    return range.toNormalised (defaultValue);
}

int ParamStep::getNumSteps() const
{
    return numSteps;
}

juce::String ParamStep::getText (float normalisedValue, int maximumStringLength) const
{
    const auto text = formatDisplayNumber ((double) range.fromNormalised (normalisedValue));
    return maximumStringLength > 0 ? text.substring (0, maximumStringLength) : text;
}

bool isFiniteSetting (const juce::AudioProcessorParameter& parameter, float v) noexcept
{
    if (! std::isfinite (v))
        return false;

    if (auto* step = dynamic_cast<const ParamStep*> (&parameter))
    {
        const auto real = step->range.fromNormalised (v);
        // With skew 1, a position of 50 gives 10^50, beyond the float range. The real value is
        // then infinite and the setting is refused.
        return std::isfinite (real) && std::isfinite (step->range.toNormalised (real));
    }

    return true;
}

float ParamStep::getValueForText (const juce::String& text) const
{
    // Text without a number reads as real 0. On a linear range from -60 to 0, "abc" therefore
    // gives position 1.
    return range.toNormalised (narrowToFloat (readLeadingNumber (text)));
}

} // namespace qor
