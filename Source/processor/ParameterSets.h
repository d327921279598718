#pragma once

// Parameter sets: the normalised value of every parameter that has an ID,
// held as the attributes of one XML element (name = paramID, value = the
// float widened to double in the saved-state number format). The A-B store
// and the presets file use them.
//
// Threads: message thread only (the values set are the parameters' atomic
// floats, which the audio thread reads). Allocates; takes no locks.

#include <juce_audio_processors/juce_audio_processors.h>

// The processor's parameter list, in index order.
using ParameterList = juce::Array<juce::AudioProcessorParameter*>;

// Removes every attribute of element (its tag and children stay), then adds
// one attribute per parameter with an ID, in list order.
void saveParametersToXml (const ParameterList& parameters, juce::XmlElement& element);

// Sets every parameter with an ID from the element, in list order, through
// the host-notifying call: the attribute named by its ID (first of that name,
// case-sensitive) read as a decimal number, or its current value when the
// attribute is missing. Every such parameter is set and reported, changed or
// not; values outside 0..1 are passed on unclamped. A number that is not a
// finite float (overflow, "inf", "nan"), or whose real value would not be
// (isFiniteSetting), keeps the current value, so a hand-edited file cannot
// drive the audio to infinity.
void loadParametersFromXml (const juce::XmlElement& element, const ParameterList& parameters);
