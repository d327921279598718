#pragma once

// Parameter sets: the normalised value of every parameter that has an ID,
// held as the attributes of one XML element (name = paramID, value = the
// float widened to double in the saved-state number format). The host state
// chunk, the A-B store and the presets file all write and apply them here.
//
// Threads: whichever thread owns the element (the host's for the state, the
// message thread otherwise); the values set are the parameters' atomic
// floats, which the audio thread reads. Allocates; takes no locks.

#include <juce_audio_processors/juce_audio_processors.h>

namespace qor
{

// The processor's parameter list, in index order.
using ParameterList = juce::Array<juce::AudioProcessorParameter*>;

// Removes every attribute of element (its tag and children stay), then adds
// one attribute per parameter with an ID, in list order. An ID that XML
// cannot hold as a name is left out, since it would make the whole text
// unreadable.
void saveParametersToXml (const ParameterList& parameters, juce::XmlElement& element);

// Sets every parameter with an ID from the element, in list order: the
// attribute named by its ID (first of that name, case-sensitive), its leading
// number read as the number format's reader reads it (text without a number,
// "nan" and "inf" included, gives 0), or its current value when the attribute
// is missing. Values outside 0..1 are passed on unclamped. A number that is
// not a finite float (overflow), or whose real value would not be
// (isFiniteSetting), keeps the current value, so that no file or chunk can
// drive the audio to infinity. Tag, children and other attributes are not
// looked at.
//
// With notifyHost every parameter is set through the host-notifying call and
// so reported, changed or not; without, through setValue alone.
void applyParametersFromXml (const juce::XmlElement& element, const ParameterList& parameters, bool notifyHost);

// The A-B slot and the presets: applyParametersFromXml telling the host.
void loadParametersFromXml (const juce::XmlElement& element, const ParameterList& parameters);

} // namespace qor
