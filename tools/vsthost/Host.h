#pragma once

// vsthost's shared parts: the host's state as the plug-in sees it through
// our audioMaster callback (Host.cpp), the one effect instance and its
// dispatcher calls, and the editor step (HostEditor.cpp).

#include "pluginterfaces/vst2.x/aeffectx.h"

#ifdef _WIN32
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vsthost
{

struct HostState
{
    double sampleRate = 44100.0;
    int blockSize = 1024;     // announced with effSetBlockSize
    int processBlockSize = 0; // used for processing when above 0 (a host exceeding its announcement)
    bool trace = false;
    VstIntPtr version = kVstVersion; // answer to audioMasterVersion
    VstIntPtr processLevel = 0;      // answer to audioMasterGetCurrentProcessLevel
    VstTimeInfo timeInfo {};
    long automateCount = 0;
    long beginEditCount = 0;
    long endEditCount = 0;
    long otherCallbacks = 0;
};

// The one host state and the parameter changes scheduled for the next render.
extern HostState host;

// A parameter change that the next render makes before a given output frame.
struct ScheduledSet
{
    std::size_t frame;
    int index;
    float value;
};

extern std::vector<ScheduledSet> scheduledSets;

struct StepError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The callback handed to the plug-in's entry point.
VstIntPtr VSTCALLBACK audioMaster (AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt);

// The four characters of a plug-in ID, '?' for any that is not printable.
std::string quoteFourCC (VstInt32 id);

// Waits ms. On Windows the thread that created the plug-in is its message
// thread: JUCE's timers and async calls arrive as window messages there, so
// the wait dispatches them, as a host's user-interface thread does.
void hostWait (double ms);

// The block size renders use: the one set for processing, or the announced one.
int processingBlockSize();

class Instance
{
public:
    explicit Instance (AEffect* e)
        : effect (e)
    {
    }

    VstIntPtr dispatch (VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f)
    {
        if (effect == nullptr)
            throw StepError ("the instance was closed");
        return effect->dispatcher (effect, opcode, index, value, ptr, opt);
    }

    std::string dispatchString (VstInt32 opcode, VstInt32 index = 0)
    {
        // Generous buffer: the plug-in may write up to 64 characters and a zero
        // for names, where the protocol's own limits are smaller.
        char buffer[512];
        std::memset (buffer, 0, sizeof (buffer));
        dispatch (opcode, index, 0, buffer);
        buffer[sizeof (buffer) - 1] = 0;
        return buffer;
    }

    void printInfo()
    {
        std::printf ("magic=0x%08x\n", (unsigned) effect->magic);
        std::printf ("flags=0x%x\n", (unsigned) effect->flags);
        std::printf ("numPrograms=%d\n", effect->numPrograms);
        std::printf ("numParams=%d\n", effect->numParams);
        std::printf ("numInputs=%d\n", effect->numInputs);
        std::printf ("numOutputs=%d\n", effect->numOutputs);
        std::printf ("initialDelay=%d\n", effect->initialDelay);
        std::printf ("uniqueID=0x%08x\n", (unsigned) effect->uniqueID);
        std::printf ("uniqueID.text=%s\n", quoteFourCC (effect->uniqueID).c_str());
        std::printf ("version=%d\n", effect->version);
        std::printf ("processReplacing=%d\n", effect->processReplacing != nullptr ? 1 : 0);
        std::printf ("effectName=%s\n", dispatchString (effGetEffectName).c_str());
        std::printf ("productString=%s\n", dispatchString (effGetProductString).c_str());
        std::printf ("vendorString=%s\n", dispatchString (effGetVendorString).c_str());
        std::printf ("vendorVersion=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetVendorVersion));
        std::printf ("plugCategory=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetPlugCategory));
        std::printf ("vstVersion=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetVstVersion));
        std::printf ("tailSize=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetTailSize));
        std::printf ("numMidiInputChannels=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetNumMidiInputChannels));
        std::printf ("numMidiOutputChannels=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetNumMidiOutputChannels));
        std::printf ("program=%" PRIdPTR "\n", (std::intptr_t) dispatch (effGetProgram));
        std::printf ("programName=%s\n", dispatchString (effGetProgramName).c_str());

        static const char* const canDos[] = {
            "receiveVstEvents",
            "receiveVstMidiEvent",
            "receiveVstMidiEvents",
            "sendVstEvents",
            "sendVstMidiEvent",
            "sendVstMidiEvents",
            "receiveVstTimeInfo",
            "conformsToWindowRules",
            "bypass",
            "openCloseAnyThread",
            "MPE",
            "supportsViewDpiScaling",
            "hasCockosExtensions",
            "hasCockosViewAsConfig",
            "offline",
            "midiProgramNames",
            "noRealTime",
            "",
        };
        for (const char* text : canDos)
            std::printf ("canDo.%s=%" PRIdPTR "\n", text,
                         (std::intptr_t) dispatch (effCanDo, 0, 0, const_cast<char*> (text)));

        for (int direction = 0; direction < 2; ++direction)
        {
            const int count = direction == 0 ? effect->numInputs : effect->numOutputs;
            for (int i = 0; i < count; ++i)
            {
                VstPinProperties pin {};
                const auto ok = dispatch (direction == 0 ? effGetInputProperties : effGetOutputProperties, i, 0, &pin);
                pin.label[kVstMaxLabelLen - 1] = 0;
                std::printf ("%s.%d=%" PRIdPTR ",flags=0x%x,arrangement=%d,label=%s\n", direction == 0 ? "inputPin" : "outputPin",
                             i, (std::intptr_t) ok, (unsigned) pin.flags, pin.arrangementType, pin.label);
            }
        }
        std::fflush (stdout);
    }

    void printParams()
    {
        std::printf ("numParams=%d\n", effect->numParams);
        for (int i = 0; i < effect->numParams; ++i)
        {
            std::printf ("param.%d.name=%s\n", i, dispatchString (effGetParamName, i).c_str());
            std::printf ("param.%d.label=%s\n", i, dispatchString (effGetParamLabel, i).c_str());
            std::printf ("param.%d.display=%s\n", i, dispatchString (effGetParamDisplay, i).c_str());
            std::printf ("param.%d.value=%.9g\n", i, (double) effect->getParameter (effect, i));
            std::printf ("param.%d.canBeAutomated=%" PRIdPTR "\n", i, (std::intptr_t) dispatch (effCanBeAutomated, i));
        }
        std::fflush (stdout);
    }

    void setParameter (int index, float value) { effect->setParameter (effect, index, value); }

    // One block through processReplacing; in/out hold numInputs/numOutputs channels.
    void process (std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out, int numSamples)
    {
        std::vector<float*> inPtrs, outPtrs;
        for (auto& c : in)
            inPtrs.push_back (c.data());
        for (auto& c : out)
            outPtrs.push_back (c.data());
        effect->processReplacing (effect, inPtrs.data(), outPtrs.data(), numSamples);
    }

    std::vector<std::vector<float>> makeChannels (int count, int numSamples) const
    {
        return std::vector<std::vector<float>> ((std::size_t) count, std::vector<float> ((std::size_t) numSamples, 0.0f));
    }

    int numInputs() const { return effect->numInputs; }
    int numOutputs() const { return effect->numOutputs; }

    void close()
    {
        dispatch (effClose);
        effect = nullptr;
    }

    bool isOpen() const { return effect != nullptr; }

private:
    AEffect* effect;
};

#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
// Opens the editor in a window of our own, keeps it open for at least ms
// (calling effEditIdle and handling the window's events every 10 ms) and, when
// a shot is asked for, until the window shows a drawn picture (not one flat
// colour) that stays the same over 200 ms: the editor paints in its own
// time, later on a loaded machine. Fails when that takes more than 30 s.
void runEditor (Instance& inst, double ms, const std::string& shotPath);
#endif

} // namespace vsthost
