#include "Processor.h"

#include "Editor.h"
#include "HostState.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

namespace qor
{

namespace
{
constexpr float bypassThreshold = 0.5f;
constexpr float pendingLoadGain = 0.25f;

// The reverb type as the callback uses it: truncated toward zero. A value
// that no int holds (NaN, huge) counts as type 0, which decodes nothing.
int truncatedType (float realValue) noexcept
{
    if (realValue >= -2147483648.0f && realValue < 2147483648.0f)
        return static_cast<int> (realValue);
    return 0;
}
} // namespace

// Both buses start active, so that the processor runs 2 in, 2 out until the
// host picks a configuration (the base's default leaves them disabled).
Processor::Processor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    , abStore (&getParameters())
    , presetStore (&getParameters(), PresetStore::defaultRelativePath)
    , bypassParam (new ParamStep ("bypassID", "Bypass", "", 0.0f, 1.0f, 0.0f, 1, 0.0f))
    , reverbTypeParam (new ParamStep ("revTypeID", "Reverb Type", "", 1.0f, 6.0f, 1.0f, 5, 0.0f))
    , mixParam (new ParamStep ("mixID", "Mix", "%", 0.0f, 100.0f, 50.0f, 64, 0.0f))
    , gainParam (new ParamStep ("gainID", "Gain", "dB", -18.0f, 18.0f, 0.0f, 72, 0.0f))
    , convolver (irBuffer)
    , impulseLoader (&convolver, &irBuffer)
{
    juce::Desktop::getInstance().setDefaultLookAndFeel (&customLook);

    addParameter (bypassParam);
    addParameter (reverbTypeParam);
    addParameter (mixParam);
    addParameter (gainParam);

    // Type 1 is installed directly, and the loader's request state left idle
    // on it: while it stays selected, the first blocks play it at once.
    impulseLoader.loadEmbeddedImpulse (1);
}

Processor::~Processor() = default;

const juce::String Processor::getName() const
{
    return "QuarnelKVOstravelundReverb";
}

void Processor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    {
        const std::lock_guard<std::mutex> lock (impulseLoader.engineLock);
        // The engine is readied for what the callback will hand it, here and
        // after every impulse load, so that its first blocks find everything
        // allocated and resident.
        convolver.setProcessingShape (std::min (std::max (getTotalNumInputChannels(), getTotalNumOutputChannels()), 2),
                                      maximumExpectedSamplesPerBlock);
        // The selected type is installed here too, so that a render starting
        // right after this call (an effect applied offline, an export) has
        // its reverb from the first sample.
        impulseLoader.prepareConvolver (sampleRate,
                                        truncatedType (reverbTypeParam->value.load (std::memory_order_relaxed)));
    }

    // Twice the announced size, so a host that exceeds it a little still
    // mixes without allocating on the audio thread. Capped so the doubling
    // cannot overflow; longer blocks allocate their dry copy instead.
    const int announced = std::clamp (maximumExpectedSamplesPerBlock, 0, 1 << 28);
    const int dryLength = 2 * announced;
    if (dryBuffer.getNumChannels() != 2 || dryBuffer.getNumSamples() != dryLength)
    {
        try
        {
            // Allocated aside: a setSize that runs out of memory would leave
            // the buffer pointing at freed storage.
            juce::AudioBuffer<float> resized (2, dryLength);
            dryBuffer = std::move (resized);
        }
        catch (const std::bad_alloc&)
        {
            // No memory for the announced size (up to 4 GiB): the old storage
            // stays, and the callback allocates the dry copy of a block that
            // does not fit it, as for any block beyond the announced size.
        }
    }
    // Fresh heap pages are not resident until written: write them here
    // rather than in the first dry copies.
    dryBuffer.setNotClear();
    dryBuffer.clear();
}

void Processor::releaseResources() {}

void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numIns = getTotalNumInputChannels();
    const int numOuts = getTotalNumOutputChannels();
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    for (int ch = numIns; ch < std::min (numOuts, numChannels); ++ch)
        buffer.clear (ch, 0, numSamples);

    if (numIns == 1 && numOuts == 2 && numSamples > 0 && numChannels >= 2)
        buffer.copyFrom (1, 0, buffer, 0, 0, numSamples);

    const bool bypassed = bypassParam->value.load (std::memory_order_relaxed) >= bypassThreshold;
    const int type = truncatedType (reverbTypeParam->value.load (std::memory_order_relaxed));

    impulseLoader.requestImpulse (type);

    // An offline render may block: a new type is loaded here, before the
    // block, instead of quieting blocks until the loader's tick comes round.
    if (impulseLoader.loadPending() && rendersOffline())
        impulseLoader.loadPendingRequest();

    // The loader owns the engine until it releases the request.
    if (impulseLoader.loadPending())
    {
        if (! bypassed)
            for (int ch = 0; ch < numChannels; ++ch)
                buffer.applyGain (ch, 0, numSamples, pendingLoadGain);
        return;
    }

    if (bypassed)
        return;

    // 0 at -100 dB and below.
    const float outputGain = juce::Decibels::decibelsToGain (gainParam->value.load (std::memory_order_relaxed));
    const float wet = mixParam->value.load (std::memory_order_relaxed) / 100.0f;

    if (numChannels == 0 || numSamples == 0)
        return;

    // Reuses the storage prepared for it; allocates only for an oversize block.
    dryBuffer.makeCopyOf (buffer, true);

    // The engine serves at most two channels.
    const int numConvolved = std::min (numChannels, 2);
    // The pointer array itself is not written through, only the samples.
    convolver.process (const_cast<float**> (buffer.getArrayOfWritePointers()), numConvolved,
                       numSamples);

    const float dry = 1.0f - wet;
    for (int ch = 0; ch < numChannels; ++ch)
    {
        buffer.applyGain (ch, 0, numSamples, wet);
        buffer.addFrom (ch, 0, dryBuffer, ch, 0, numSamples, dry);
        buffer.applyGain (ch, 0, numSamples, outputGain);
    }
}

double Processor::getTailLengthSeconds() const
{
    return 0.0;
}

bool Processor::acceptsMidi() const
{
    return false;
}

bool Processor::producesMidi() const
{
    return false;
}

juce::AudioProcessorEditor* Processor::createEditor()
{
    return new Editor (*this);
}

bool Processor::hasEditor() const
{
    return true;
}

int Processor::getNumPrograms()
{
    return 1;
}

int Processor::getCurrentProgram()
{
    return 0;
}

void Processor::setCurrentProgram (int) {}

const juce::String Processor::getProgramName (int)
{
    return {};
}

void Processor::changeProgramName (int, const juce::String&) {}

void Processor::getStateInformation (juce::MemoryBlock& destData)
{
    writeStateChunk (getParameters(), destData);
}

void Processor::setStateInformation (const void* data, int sizeInBytes)
{
    readStateChunk (data, sizeInBytes, getParameters());
}

bool Processor::rendersOffline()
{
    if (isNonRealtime())
        return true;
    // JUCE asks for the process level only at resume and the first block;
    // a host that starts freewheeling later (an export) says so when asked.
    // Asked only while a load is pending, so live blocks never call out.
    constexpr juce::int32 getCurrentProcessLevel = 23, processLevelOffline = 4;
    return hostCallback != nullptr && hostCallback (getCurrentProcessLevel, 0, 0, nullptr, 0.0f) == processLevelOffline;
}

juce::pointer_sized_int Processor::handleVstManufacturerSpecific (juce::int32, juce::pointer_sized_int, void*, float)
{
    return 0;
}

void Processor::handleVstHostCallbackAvailable (std::function<VstHostCallbackType>&& callback)
{
    hostCallback = std::move (callback);
}

bool Processor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    if (layouts.inputBuses.size() != 1 || layouts.outputBuses.size() != 1)
        return false;

    const int ins = layouts.getMainInputChannels();
    const int outs = layouts.getMainOutputChannels();
    return (ins == 1 && outs == 1) || (ins == 1 && outs == 2) || (ins == 2 && outs == 2);
}

} // namespace qor

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new qor::Processor();
}
