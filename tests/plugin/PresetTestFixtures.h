#pragma once

// Shared by the preset, A-B and preset-bar tests: a processor with the
// plug-in's four parameters (and an A-B store built before them, as the
// plug-in builds it), a recorder of what the host hears, and a scratch folder.

#include "ABStore.h"
#include "ParamStep.h"
#include "PresetStore.h"
#include "StubAudioProcessor.h"
#include "TestFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <utility>
#include <vector>

namespace qor::test
{

class FourParamProcessor : public StubAudioProcessor
{
public:
    FourParamProcessor()
        : abStore (&getParameters())
    {
        addParameter (bypass = new qor::ParamStep ("bypassID", "Bypass", "", 0.0f, 1.0f, 0.0f, 1, 0.0f));
        addParameter (type = new qor::ParamStep ("revTypeID", "Reverb Type", "", 1.0f, 6.0f, 1.0f, 5, 0.0f));
        addParameter (mix = new qor::ParamStep ("mixID", "Mix", "%", 0.0f, 100.0f, 50.0f, 64, 0.0f));
        addParameter (gain = new qor::ParamStep ("gainID", "Gain", "dB", -18.0f, 18.0f, 0.0f, 72, 0.0f));
    }

    const juce::String getName() const override { return "fixture"; }

    const ParameterList& params() const { return getParameters(); }

    ABStore abStore;
    qor::ParamStep* bypass;
    qor::ParamStep* type;
    qor::ParamStep* mix;
    qor::ParamStep* gain;
};

// What the host would be told: parameter index and value, in order.
struct HostRecorder : juce::AudioProcessorListener
{
    explicit HostRecorder (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostRecorder() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float v) override
    {
        events.emplace_back (index, v);
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    std::vector<int> indices() const
    {
        std::vector<int> r;
        for (auto& e : events)
            r.push_back (e.first);
        return r;
    }

    std::vector<float> valuesSent() const
    {
        std::vector<float> r;
        for (auto& e : events)
            r.push_back (e.second);
        return r;
    }

    juce::AudioProcessor& processor;
    std::vector<std::pair<int, float>> events;
};

// A fresh folder inside the test process's own folder, removed afterwards.
struct ScratchFolder
{
    ScratchFolder() : dir (qor::test::freshFolder ("presets")) {}

    ~ScratchFolder() { dir.deleteRecursively(); }

    juce::File file (const juce::String& relative) const { return dir.getChildFile (relative); }

    juce::File dir;
};

inline juce::MemoryBlock bytesOf (const juce::String& text)
{
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

inline juce::MemoryBlock fileBytes (const juce::File& f)
{
    juce::MemoryBlock b;
    f.loadFileAsData (b);
    return b;
}

} // namespace qor::test
