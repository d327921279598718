#pragma once

// A juce::AudioProcessor that plays nothing, has no editor, one program and
// no state of its own. Tests derive from it to hold parameters, naming it
// (getName) and overriding only what they examine.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <vector>

namespace qor::test
{

class StubAudioProcessor : public juce::AudioProcessor
{
public:
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    // Every parameter's normalised value, in parameter order.
    std::vector<float> values() const
    {
        std::vector<float> v;
        for (auto* p : getParameters())
            v.push_back (p->getValue());
        return v;
    }

    // Sets the first v.size() parameters through setValue (no notification).
    void setValues (const std::vector<float>& v)
    {
        for (std::size_t i = 0; i < v.size(); ++i)
            getParameters()[(int) i]->setValue (v[i]);
    }
};

} // namespace qor::test
