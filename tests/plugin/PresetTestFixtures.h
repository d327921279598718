#pragma once

// Shared by the host state, preset, A-B and preset-bar tests: a processor
// with the plug-in's four parameters (and an A-B store built before them, as
// the plug-in builds it), a recorder of what the host hears, a scratch folder
// (optionally as HOME) and the state chunk's frame.

#include "ABStore.h"
#include "ParamStep.h"
#include "PresetStore.h"
#include "StubAudioProcessor.h"
#include "TestFolder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qor::test
{

// With identity ranges (0..1) a parameter reports exactly the float it was
// given, so that a round trip of any value can be checked bit for bit.
class FourParamProcessor : public StubAudioProcessor
{
public:
    explicit FourParamProcessor (bool identityRanges = false)
        : abStore (&getParameters())
    {
        auto make = [&] (const char* id, const char* name, const char* label, float lo, float hi, float def, int steps)
        {
            return identityRanges ? new qor::ParamStep (id, name, label, 0.0f, 1.0f, 0.0f, steps, 0.0f)
                                  : new qor::ParamStep (id, name, label, lo, hi, def, steps, 0.0f);
        };

        addParameter (bypass = make ("bypassID", "Bypass", "", 0.0f, 1.0f, 0.0f, 1));
        addParameter (type = make ("revTypeID", "Reverb Type", "", 1.0f, 6.0f, 1.0f, 5));
        addParameter (mix = make ("mixID", "Mix", "%", 0.0f, 100.0f, 50.0f, 64));
        addParameter (gain = make ("gainID", "Gain", "dB", -18.0f, 18.0f, 0.0f, 72));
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
    explicit HostRecorder (juce::AudioProcessor& p)
        : processor (p)
    {
        processor.addListener (this);
    }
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
    ScratchFolder()
        : dir (qor::test::freshFolder ("presets"))
    {
    }

    ~ScratchFolder() { dir.deleteRecursively(); }

    juce::File file (const juce::String& relative) const { return dir.getChildFile (relative); }

    juce::File dir;
};

// HOME points at dir while it lives, so that a processor's presets file
// lies there.
struct ScopedHome
{
    explicit ScopedHome (const juce::File& dir)
        : old (juce::SystemStats::getEnvironmentVariable ("HOME", {}))
    {
        ::setenv ("HOME", dir.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedHome() { ::setenv ("HOME", old.toRawUTF8(), 1); }

    juce::String old;
};

// The state chunk around a text: magic, length, the text, a zero byte
// (unless withZero is false).
inline std::vector<unsigned char> frame (const std::string& text, bool withZero = true)
{
    std::vector<unsigned char> b { 0x56, 0x43, 0x32, 0x21 };
    const auto n = (juce::uint32) text.size();

    for (int i = 0; i < 4; ++i)
        b.push_back ((unsigned char) (n >> (8 * i)));

    b.insert (b.end(), text.begin(), text.end());

    if (withZero)
        b.push_back (0);

    return b;
}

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
