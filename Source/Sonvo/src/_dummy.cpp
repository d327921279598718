/*
 * Creates a one-channel, four-sample buffer, clears it and returns sample zero.
 */
#include <juce_audio_basics/juce_audio_basics.h>
float kvoDummy2() { juce::AudioBuffer<float> b(1, 4); b.clear(); return b.getSample(0, 0); }
