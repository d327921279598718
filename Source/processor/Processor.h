#pragma once

// Processor: the plug-in's audio processor, one per effect slot.
//
// - Four host parameters (bypass, reverb type, mix %, gain dB), owned by the
//   base's parameter list; the audio callback reads their real values.
// - The impulse response lives in irBuffer; convolver runs it at the host
//   rate. The type selected when the host prepares is installed by
//   prepareToPlay itself; a later change is swapped in by impulseLoader on the
//   message thread, and while that swap is pending, blocks leave as
//   input * 0.25. An offline render loads a change in the callback instead,
//   before the block: offline as JUCE saw it at resume (isNonRealtime), or as
//   the host answers when asked at that block (a freewheeling export starts
//   without a resume).
// - Audio callback: outputs without input cleared, mono input copied to the
//   second output, then (unless bypassed) out = (wet * mix/100 +
//   dry * (1 - mix/100)) * 10^(dB/20), or 0 at -100 dB and below.
// - Audio thread: no lock, no wait; no allocation once the first blocks at a
//   constant block size are done (the dry copy allocates only for a block
//   longer than twice the size announced to prepareToPlay). Offline renders
//   excepted: a type change there decodes under the loader's engineLock.
// - prepareToPlay takes the loader's engineLock around the convolver's
//   prepare. It throws nothing: a rate the convolver refuses keeps the rate
//   held, and a dry buffer that cannot be allocated keeps its old storage.
//
// Namespaces: the plug-in's own code lives in qor, its engine in qor::engine,
// its VST 2.4 entry shim in qor::vst2, tests' and benchmarks' helpers in
// qor::test and qor::bench; the Sonvo module is sonvo. Only JUCE's entry point
// createPluginFilter is global.

#include "ABStore.h"
#include "Buffer.h"
#include "Convolver.h"
#include "CustomLook.h"
#include "ImpulseLoaderAsync.h"
#include "ParamStep.h"
#include "PresetStore.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace qor
{

class Processor : public juce::AudioProcessor
    , public juce::VSTCallbackHandler
{
public:
    Processor();
    ~Processor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    // Double-precision processing is not supported; the base's version stays.
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    // Main buses: 1 in 1 out, 1 in 2 out or 2 in 2 out.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // The VST wrapper hands over the host's callback once, before any block.
    juce::pointer_sized_int handleVstManufacturerSpecific (juce::int32 index, juce::pointer_sized_int value,
                                                           void* ptr, float opt) override;
    void handleVstHostCallbackAvailable (std::function<VstHostCallbackType>&& callback) override;

    // The A-B slot starts empty; the preset store reads the presets file.
    ABStore abStore;
    PresetStore presetStore;
    // Every editor and dialog is drawn by the desktop-wide default look,
    // which the newest instance's look becomes.
    CustomLook customLook;

    // Non-owning: the base's parameter list owns and deletes them.
    ParamStep* bypassParam;
    ParamStep* reverbTypeParam;
    ParamStep* mixParam;
    ParamStep* gainParam;

    sonvo::Buffer irBuffer;
    sonvo::Convolver convolver;
    ImpulseLoaderAsync impulseLoader;

    // Unprocessed copy of the current block for the dry/wet mix.
    juce::AudioBuffer<float> dryBuffer;

private:
    // Audio thread: the render is offline now, as far as JUCE or the host says.
    bool rendersOffline();

    std::function<VstHostCallbackType> hostCallback;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};

} // namespace qor
