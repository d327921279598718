// Included ahead of JUCE's VST 2.4 client, and only there (the build adds it
// with -include to that one source file).
//
// JUCE's client presents the plug-in slightly differently from what this
// plug-in declares to hosts, so its entry point is wrapped here:
// - Flags: JUCE adds effFlagsNoSoundInStop (0x200) for a zero tail length.
//   This plug-in declares exactly editor | replacing | chunks (0x31): a
//   reverb's output is not silent for silent input while its tail rings, so
//   the host must keep calling it.
// - Vendor version: JUCE answers its version code, 0x010001 (65537) for
//   "1.0.1"; this plug-in reports 101 (KVO_VST_VERSION_CODE, set by the
//   build, which also sets the record's version through JUCE's own
//   JucePlugin_VSTChunkStructureVersion).
// - effCanDo: JUCE also answers "supportsViewDpiScaling" (1) and
//   "hasCockosExtensions" (0xbeef0000). This plug-in answers only the
//   capabilities it declares (the MIDI, time-info, window-rules, bypass,
//   open/close-thread and MPE queries, answered by JUCE) and 0 to any other;
//   a null query text also gives 0 instead of a crash.
//
// Both of JUCE's exported entries (VSTPluginMain and the legacy `main`) call
// its internal pluginEntryPoint (audioMaster). The three macros below keep
// JUCE's definition under the name juceEntryPoint and turn both calls into
// kvoEntryPoint (juceEntryPoint, audioMaster), which creates the effect
// through JUCE and then applies the corrections. The macros depend on
// JUCE's exact spelling (JUCE 7.0.5); a changed call stops the build, and the
// integration tests pin every corrected value through both entries.
#pragma once

#ifndef KVO_VST_VERSION_CODE
 #error "The build must define KVO_VST_VERSION_CODE"
#endif

#include <cstring>

namespace Vst2
{
#include "pluginterfaces/vst2.x/aeffect.h"
#include "pluginterfaces/vst2.x/aeffectx.h"
} // namespace Vst2

#define pluginEntryPoint(firstToken) KVO_VST2_ENTRY_##firstToken)
#define KVO_VST2_ENTRY_Vst2 juceEntryPoint (Vst2
#define KVO_VST2_ENTRY_audioMaster kvoEntryPoint (juceEntryPoint, audioMaster

namespace qor::vst2
{
inline Vst2::AEffectDispatcherProc juceDispatcher = nullptr;

inline bool isDeclaredCapability (const char* text)
{
    static const char* const declared[] = {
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
    };

    for (const char* d : declared)
        if (std::strcmp (text, d) == 0)
            return true;
    return false;
}

inline Vst2::VstIntPtr VSTCALLBACK dispatcher (Vst2::AEffect* effect, Vst2::VstInt32 opcode, Vst2::VstInt32 index,
                                               Vst2::VstIntPtr value, void* ptr, float opt)
{
    if (opcode == Vst2::effGetVendorVersion)
        return KVO_VST_VERSION_CODE;

    if (opcode == Vst2::effCanDo && (ptr == nullptr || ! isDeclaredCapability (static_cast<const char*> (ptr))))
        return 0;

    return juceDispatcher (effect, opcode, index, value, ptr, opt);
}
} // namespace qor::vst2

template <typename CreateEffect>
Vst2::AEffect* kvoEntryPoint (CreateEffect&& createEffect, Vst2::audioMasterCallback audioMaster)
{
    Vst2::AEffect* effect = createEffect (audioMaster);

    if (effect != nullptr)
    {
        effect->flags &= ~Vst2::effFlagsNoSoundInStop;

        // Every instance has JUCE's one static dispatcher.
        qor::vst2::juceDispatcher = effect->dispatcher;
        effect->dispatcher = qor::vst2::dispatcher;
    }

    return effect;
}
