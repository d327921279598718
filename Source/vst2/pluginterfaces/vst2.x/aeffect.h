// VST 2.4 plug-in interface, basic header: types, the effect record and the
// core opcodes, at the values of the protocol's binary interface.
//
// Written for this project from the protocol's public ABI; it holds what
// JUCE's VST 2.4 client and our test host use, nothing more. C++ only.
// JUCE includes it inside `namespace Vst2 { ... }`, so it includes no other
// header and uses built-in types only.
//
// Layout: natural alignment at most 8 (the protocol's 8-byte packing); on
// x86-64 AEffect is 192 bytes (checked below).

#ifndef KVO_VST2_AEFFECT_H
#define KVO_VST2_AEFFECT_H

#if defined(_WIN32)
 #define VSTCALLBACK __cdecl
#else
 #define VSTCALLBACK
#endif

#if defined(__GNUC__) || defined(__clang__)
 #define KVO_VST2_OFFSETOF(type, member) __builtin_offsetof(type, member)
#else
 #define KVO_VST2_OFFSETOF(type, member) offsetof(type, member)
#endif

#pragma pack(push, 8)

typedef short VstInt16;
typedef int VstInt32;
typedef long long VstInt64;
#if defined(_WIN64) || defined(__LP64__) || defined(__x86_64__) || defined(__aarch64__)
typedef VstInt64 VstIntPtr;
#else
typedef VstInt32 VstIntPtr;
#endif

// A four-character code as a 32-bit number, first character most significant.
#define CCONST(a, b, c, d) \
    ((((VstInt32) (a)) << 24) | (((VstInt32) (b)) << 16) | (((VstInt32) (c)) << 8) | ((VstInt32) (d)))

#define kEffectMagic CCONST ('V', 's', 't', 'P')

// The interface version the host and plug-in report (audioMasterVersion,
// effGetVstVersion).
#define kVstVersion 2400

struct AEffect;

typedef VstIntPtr (VSTCALLBACK* audioMasterCallback) (AEffect* effect, VstInt32 opcode, VstInt32 index,
                                                      VstIntPtr value, void* ptr, float opt);
typedef VstIntPtr (VSTCALLBACK* AEffectDispatcherProc) (AEffect* effect, VstInt32 opcode, VstInt32 index,
                                                        VstIntPtr value, void* ptr, float opt);
typedef void (VSTCALLBACK* AEffectProcessProc) (AEffect* effect, float** inputs, float** outputs,
                                                VstInt32 sampleFrames);
typedef void (VSTCALLBACK* AEffectProcessDoubleProc) (AEffect* effect, double** inputs, double** outputs,
                                                      VstInt32 sampleFrames);
typedef void (VSTCALLBACK* AEffectSetParameterProc) (AEffect* effect, VstInt32 index, float parameter);
typedef float (VSTCALLBACK* AEffectGetParameterProc) (AEffect* effect, VstInt32 index);

// The effect record the plug-in's entry point returns.
struct AEffect
{
    VstInt32 magic;                          // kEffectMagic
    AEffectDispatcherProc dispatcher;        // host -> plug-in opcodes
    AEffectProcessProc process;              // accumulating process (obsolete in 2.4)
    AEffectSetParameterProc setParameter;
    AEffectGetParameterProc getParameter;
    VstInt32 numPrograms;
    VstInt32 numParams;
    VstInt32 numInputs;
    VstInt32 numOutputs;
    VstInt32 flags;                          // VstAEffectFlags
    VstIntPtr resvd1;                        // reserved for the host, 0
    VstIntPtr resvd2;                        // reserved for the host, 0
    VstInt32 initialDelay;                   // latency in samples
    VstInt32 realQualities;                  // unused
    VstInt32 offQualities;                   // unused
    float ioRatio;                           // unused
    void* object;                            // the plug-in's own object
    void* user;                              // free for the host
    VstInt32 uniqueID;
    VstInt32 version;
    AEffectProcessProc processReplacing;
    AEffectProcessDoubleProc processDoubleReplacing;
    char future[56];
};

enum VstAEffectFlags
{
    effFlagsHasEditor          = 1 << 0,
    effFlagsCanReplacing       = 1 << 4,
    effFlagsProgramChunks      = 1 << 5,
    effFlagsIsSynth            = 1 << 8,
    effFlagsNoSoundInStop      = 1 << 9,
    effFlagsCanDoubleReplacing = 1 << 12
};

// Host -> plug-in opcodes (dispatcher), first group.
enum AEffectOpcodes
{
    effOpen            = 0,
    effClose           = 1,
    effSetProgram      = 2,
    effGetProgram      = 3,
    effSetProgramName  = 4,
    effGetProgramName  = 5,
    effGetParamLabel   = 6,
    effGetParamDisplay = 7,
    effGetParamName    = 8,
    effGetVu           = 9,   // obsolete
    effSetSampleRate   = 10,
    effSetBlockSize    = 11,
    effMainsChanged    = 12,
    effEditGetRect     = 13,
    effEditOpen        = 14,
    effEditClose       = 15,
    effEditDraw        = 16,  // obsolete
    effEditMouse       = 17,  // obsolete
    effEditKey         = 18,  // obsolete
    effEditIdle        = 19,
    effEditTop         = 20,  // obsolete
    effEditSleep       = 21,  // obsolete
    effIdentify        = 22,  // obsolete
    effGetChunk        = 23,
    effSetChunk        = 24,
    effNumOpcodes      = 25
};

// Plug-in -> host opcodes (audioMasterCallback), first group.
enum AudioMasterOpcodes
{
    audioMasterAutomate     = 0,
    audioMasterVersion      = 1,
    audioMasterCurrentId    = 2,
    audioMasterIdle         = 3,
    audioMasterPinConnected = 4   // obsolete
};

#pragma pack(pop)

#if defined(__cplusplus)
static_assert (sizeof (VstInt16) == 2 && sizeof (VstInt32) == 4 && sizeof (VstInt64) == 8, "VST integer sizes");
static_assert (sizeof (VstIntPtr) == sizeof (void*), "VstIntPtr must hold a pointer");
static_assert (sizeof (float) == 4 && sizeof (double) == 8, "VST float sizes");
static_assert (kEffectMagic == 0x56737450, "'VstP'");
static_assert (KVO_VST2_OFFSETOF (AEffect, magic) == 0, "AEffect layout");
 #if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || defined(_M_ARM64)
static_assert (sizeof (AEffect) == 192, "AEffect is 192 bytes on 64-bit targets");
static_assert (KVO_VST2_OFFSETOF (AEffect, dispatcher) == 8, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, process) == 16, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, setParameter) == 24, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, getParameter) == 32, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, numPrograms) == 40, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, numParams) == 44, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, numInputs) == 48, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, numOutputs) == 52, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, flags) == 56, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, resvd1) == 64, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, resvd2) == 72, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, initialDelay) == 80, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, realQualities) == 84, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, offQualities) == 88, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, ioRatio) == 92, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, object) == 96, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, user) == 104, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, uniqueID) == 112, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, version) == 116, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, processReplacing) == 120, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, processDoubleReplacing) == 128, "AEffect layout");
static_assert (KVO_VST2_OFFSETOF (AEffect, future) == 136, "AEffect layout");
 #elif defined(__i386__) || defined(_M_IX86)
static_assert (sizeof (AEffect) == 144, "AEffect is 144 bytes on 32-bit x86");
static_assert (KVO_VST2_OFFSETOF (AEffect, uniqueID) == 72, "AEffect layout");
 #endif
#endif

#endif // KVO_VST2_AEFFECT_H
