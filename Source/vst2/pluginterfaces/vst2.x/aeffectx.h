// VST 2.4 plug-in interface, extended header: the further opcodes, events, time
// information, pins, speaker arrangements, editor rectangle and plug-in
// categories, at the values of the protocol's binary interface.
//
// Same rules as aeffect.h: no includes, built-in types only (JUCE includes
// this inside `namespace Vst2 { ... }`), 8-byte packing, sizes checked below.

#ifndef KVO_VST2_AEFFECTX_H
#define KVO_VST2_AEFFECTX_H

#include "aeffect.h"

#pragma pack(push, 8)

// Lengths of fixed char arrays in the records below, in bytes. Text written into one as a
// zero-terminated string has one byte fewer for visible characters: 63 for a label, 7 for a short
// label. Changing a length moves every later field, and the size checks at the end of the file
// stop the build.
enum VstStringLengths
{
    kVstMaxNameLen       = 64,
    kVstMaxLabelLen      = 64,
    kVstMaxShortLabelLen = 8
};

//------------------------------------------------------------------------------
// Events (effProcessEvents, audioMasterProcessEvents)

enum VstEventTypes
{
    // The value in an event's type field. A reader looks at it before treating a VstEvent pointer
    // as a VstMidiEvent or a VstMidiSysexEvent, because the two differ after the first four
    // fields.
    kVstMidiType  = 1,
    kVstSysExType = 6
};

// The generic event header. The data array pads it to 32 bytes, the same as VstMidiEvent, so
// either can be read through the other's first four fields. For a 32-byte event, byteSize is 32 -
// 8 = 24.
struct VstEvent
{
    VstInt32 type;
    VstInt32 byteSize;       // size of the event minus the first two fields
    VstInt32 deltaFrames;    // offset in samples into the current block
    VstInt32 flags;
    char data[16];
};

// On 64-bit targets, events starts at offset 16, after 4 bytes of padding behind numEvents. A list
// of n events therefore needs 16 + 8·n bytes: 5 events take 56. Allocations of fewer than 32 bytes
// are still sized for the two declared pointers.
struct VstEvents
{
    VstInt32 numEvents;
    VstIntPtr reserved;
    VstEvent* events[2];     // numEvents pointers (the array is over-allocated)
};

// Six 32-bit fields put midiData at offset 24, detune at 28 and noteOffVelocity at 29, giving 32
// bytes. Plain char may be signed, so a MIDI byte above 127 can read as negative unless it is cast
// to unsigned char first.
struct VstMidiEvent
{
    VstInt32 type;           // kVstMidiType
    VstInt32 byteSize;
    VstInt32 deltaFrames;
    VstInt32 flags;
    VstInt32 noteLength;
    VstInt32 noteOffset;
    char midiData[4];        // 1 to 3 MIDI bytes, the fourth 0
    char detune;
    char noteOffVelocity;
    char reserved1;
    char reserved2;
};

// On 64-bit targets, four bytes of padding follow dumpBytes, so resvd1 sits at 24, sysexDump at 32
// and resvd2 at 40, giving 48 bytes. The sysex bytes live outside the record, and dumpBytes gives
// their count.
struct VstMidiSysexEvent
{
    VstInt32 type;           // kVstSysExType
    VstInt32 byteSize;
    VstInt32 deltaFrames;
    VstInt32 flags;
    VstInt32 dumpBytes;
    VstIntPtr resvd1;
    char* sysexDump;
    VstIntPtr resvd2;
};

//------------------------------------------------------------------------------
// Time information (audioMasterGetTime)

struct VstTimeInfo
{
    // The eight doubles fill bytes 0 to 63, so tempo, the fifth, is at 32. The six 32-bit fields
    // follow from 64 and end at 88 with flags at 84, leaving no padding.
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;
    double tempo;
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    VstInt32 timeSigNumerator;
    VstInt32 timeSigDenominator;
    VstInt32 smpteOffset;
    VstInt32 smpteFrameRate;  // VstSmpteFrameRate
    VstInt32 samplesToNextClock;
    VstInt32 flags;           // VstTimeInfoFlags
};

// Bits combined into VstTimeInfo.flags. For example, playing with a valid tempo is 2 | 1024 =
// 1026. Bits 4 and 5 have no name here.
enum VstTimeInfoFlags
{
    kVstTransportChanged     = 1,
    kVstTransportPlaying     = 1 << 1,
    kVstTransportCycleActive = 1 << 2,
    kVstTransportRecording   = 1 << 3,
    kVstAutomationWriting    = 1 << 6,
    kVstAutomationReading    = 1 << 7,
    kVstNanosValid           = 1 << 8,
    kVstPpqPosValid          = 1 << 9,
    kVstTempoValid           = 1 << 10,
    kVstBarsValid            = 1 << 11,
    kVstCyclePosValid        = 1 << 12,
    kVstTimeSigValid         = 1 << 13,
    kVstSmpteValid           = 1 << 14,
    kVstClockValid           = 1 << 15
};

enum VstSmpteFrameRate
{
    // Stored in VstTimeInfo.smpteFrameRate as a VstInt32, so any number can arrive. Values 8 and 9
    // have no name here, and a reader must not assume the numbering is contiguous.
    kVstSmpte24fps    = 0,
    kVstSmpte25fps    = 1,
    kVstSmpte2997fps  = 2,
    kVstSmpte30fps    = 3,
    kVstSmpte2997dfps = 4,
    kVstSmpte30dfps   = 5,
    kVstSmpteFilm16mm = 6,
    kVstSmpteFilm35mm = 7,
    kVstSmpte239fps   = 10,
    kVstSmpte249fps   = 11,
    kVstSmpte599fps   = 12,
    kVstSmpte60fps    = 13
};

//------------------------------------------------------------------------------
// Host -> plug-in opcodes (dispatcher), second group: they continue the
// numbering of AEffectOpcodes. Obsolete ones are named to keep the numbers
// explicit.

enum AEffectXOpcodes
{
    // Starts at 25, the value of effNumOpcodes, so the two groups never overlap. Because
    // dispatcher takes a VstInt32 opcode, both enums compare against it alike.
    effProcessEvents             = 25,
    effCanBeAutomated            = 26,
    effString2Parameter          = 27,
    effGetNumProgramCategories   = 28,  // obsolete
    effGetProgramNameIndexed     = 29,
    effCopyProgram               = 30,  // obsolete
    effConnectInput              = 31,  // obsolete
    effConnectOutput             = 32,  // obsolete
    effGetInputProperties        = 33,
    effGetOutputProperties       = 34,
    effGetPlugCategory           = 35,
    effGetCurrentPosition        = 36,  // obsolete
    effGetDestinationBuffer      = 37,  // obsolete
    effOfflineNotify             = 38,
    effOfflinePrepare            = 39,
    effOfflineRun                = 40,
    effProcessVarIo              = 41,
    effSetSpeakerArrangement     = 42,
    effSetBlockSizeAndSampleRate = 43,  // obsolete
    effSetBypass                 = 44,
    effGetEffectName             = 45,
    effGetErrorText              = 46,  // obsolete
    effGetVendorString           = 47,
    effGetProductString          = 48,
    // The prefixed JUCE client answers this opcode itself with KVO_VST_VERSION_CODE, before JUCE's
    // dispatcher sees it.
    effGetVendorVersion          = 49,
    effVendorSpecific            = 50,
    // ptr carries the query text. The prefixed dispatcher returns 0 when ptr is null or the text
    // is not one of its declared capabilities, and passes the remaining queries to JUCE.
    effCanDo                     = 51,
    effGetTailSize               = 52,
    effIdle                      = 53,  // obsolete
    effGetIcon                   = 54,  // obsolete
    effSetViewPosition           = 55,  // obsolete
    effGetParameterProperties    = 56,
    effKeysRequired              = 57,  // obsolete
    effGetVstVersion             = 58,
    effEditKeyDown               = 59,
    effEditKeyUp                 = 60,
    effSetEditKnobMode           = 61,
    effGetMidiProgramName        = 62,
    effGetCurrentMidiProgram     = 63,
    effGetMidiProgramCategory    = 64,
    effHasMidiProgramsChanged    = 65,
    effGetMidiKeyName            = 66,
    effBeginSetProgram           = 67,
    effEndSetProgram             = 68,
    effGetSpeakerArrangement     = 69,
    effShellGetNextPlugin        = 70,
    effStartProcess              = 71,
    effStopProcess               = 72,
    effSetTotalSampleToProcess   = 73,
    effSetPanLaw                 = 74,
    effBeginLoadBank             = 75,
    effBeginLoadProgram          = 76,
    effSetProcessPrecision       = 77,
    effGetNumMidiInputChannels   = 78,
    effGetNumMidiOutputChannels  = 79
};

// Plug-in -> host opcodes (audioMasterCallback), second group.
enum AudioMasterOpcodesX
{
    // The first group ends at audioMasterPinConnected = 4, so value 5 has no name in either group.
    audioMasterWantMidi                     = 6,   // obsolete, still sent
    audioMasterGetTime                      = 7,
    audioMasterProcessEvents                = 8,
    audioMasterSetTime                      = 9,   // obsolete
    audioMasterTempoAt                      = 10,  // obsolete
    audioMasterGetNumAutomatableParameters  = 11,  // obsolete
    audioMasterGetParameterQuantization     = 12,  // obsolete
    audioMasterIOChanged                    = 13,
    audioMasterNeedIdle                     = 14,  // obsolete
    audioMasterSizeWindow                   = 15,
    audioMasterGetSampleRate                = 16,
    audioMasterGetBlockSize                 = 17,
    audioMasterGetInputLatency              = 18,
    audioMasterGetOutputLatency             = 19,
    audioMasterGetPreviousPlug              = 20,  // obsolete
    audioMasterGetNextPlug                  = 21,  // obsolete
    audioMasterWillReplaceOrAccumulate      = 22,  // obsolete
    audioMasterGetCurrentProcessLevel       = 23,
    audioMasterGetAutomationState           = 24,
    audioMasterOfflineStart                 = 25,
    audioMasterOfflineRead                  = 26,
    audioMasterOfflineWrite                 = 27,
    audioMasterOfflineGetCurrentPass        = 28,
    audioMasterOfflineGetCurrentMetaPass    = 29,
    audioMasterSetOutputSampleRate          = 30,  // obsolete
    audioMasterGetOutputSpeakerArrangement  = 31,  // obsolete
    audioMasterGetVendorString              = 32,
    audioMasterGetProductString             = 33,
    audioMasterGetVendorVersion             = 34,
    audioMasterVendorSpecific               = 35,
    audioMasterSetIcon                      = 36,  // obsolete
    audioMasterCanDo                        = 37,
    audioMasterGetLanguage                  = 38,
    audioMasterOpenWindow                   = 39,  // obsolete
    audioMasterCloseWindow                  = 40,  // obsolete
    audioMasterGetDirectory                 = 41,
    audioMasterUpdateDisplay                = 42,
    audioMasterBeginEdit                    = 43,
    audioMasterEndEdit                      = 44,
    audioMasterOpenFileSelector             = 45,
    audioMasterCloseFileSelector            = 46,
    audioMasterEditFile                     = 47,  // obsolete
    audioMasterGetChunkFile                 = 48,  // obsolete
    audioMasterGetInputSpeakerArrangement   = 49   // obsolete
};

// Answer of effGetPlugCategory.
enum VstPlugCategory
{
    // Values 0 to 11 are categories. kPlugCategMaxCount, 12, is one past the last, a count and not
    // an answer.
    kPlugCategUnknown        = 0,
    kPlugCategEffect         = 1,
    kPlugCategSynth          = 2,
    kPlugCategAnalysis       = 3,
    kPlugCategMastering      = 4,
    kPlugCategSpacializer    = 5,
    kPlugCategRoomFx         = 6,
    kPlugSurroundFx          = 7,
    kPlugCategRestoration    = 8,
    kPlugCategOfflineProcess = 9,
    kPlugCategShell          = 10,
    kPlugCategGenerator      = 11,
    kPlugCategMaxCount       = 12
};

// Argument of effSetProcessPrecision.
enum VstProcessPrecision
{
    // kVstProcessPrecision64 pairs with AEffect's processDoubleReplacing and
    // effFlagsCanDoubleReplacing; kVstProcessPrecision32 pairs with processReplacing.
    kVstProcessPrecision32 = 0,
    kVstProcessPrecision64 = 1
};

//------------------------------------------------------------------------------
// Pins (effGetInputProperties, effGetOutputProperties)

enum VstPinPropertiesFlags
{
    // Bits for VstPinProperties.flags. An active stereo pin is 1 | 2 = 3.
    kVstPinIsActive   = 1 << 0,
    kVstPinIsStereo   = 1 << 1,
    kVstPinUseSpeaker = 1 << 2
};

// The label fills bytes 0 to 63. flags is at 64, arrangementType at 68, shortLabel at 72 and
// future from 80 to 127, giving the 128 bytes checked below.
struct VstPinProperties
{
    char label[kVstMaxLabelLen];
    VstInt32 flags;                         // VstPinPropertiesFlags
    VstInt32 arrangementType;               // VstSpeakerArrangementType
    char shortLabel[kVstMaxShortLabelLen];
    char future[48];
};

//------------------------------------------------------------------------------
// Speaker arrangements (effSetSpeakerArrangement, effGetSpeakerArrangement)

enum VstSpeakerType
{
    // 0x7fffffff is the largest VstInt32, far outside the real range of 0 to 19. kSpeakerCs is
    // another name for kSpeakerS (both 9), so a switch over this enum cannot have a case for each.
    kSpeakerUndefined = 0x7fffffff,
    kSpeakerM    = 0,
    kSpeakerL    = 1,
    kSpeakerR    = 2,
    kSpeakerC    = 3,
    kSpeakerLfe  = 4,
    kSpeakerLs   = 5,
    kSpeakerRs   = 6,
    kSpeakerLc   = 7,
    kSpeakerRc   = 8,
    kSpeakerS    = 9,
    kSpeakerCs   = kSpeakerS,
    kSpeakerSl   = 10,
    kSpeakerSr   = 11,
    kSpeakerTm   = 12,
    kSpeakerTfl  = 13,
    kSpeakerTfc  = 14,
    kSpeakerTfr  = 15,
    kSpeakerTrl  = 16,
    kSpeakerTrc  = 17,
    kSpeakerTrr  = 18,
    kSpeakerLfe2 = 19
};

enum VstSpeakerArrangementType
{
    // The two negative values mark arrangements without a fixed layout. kNumSpeakerArr, 29, is one
    // past kSpeakerArr102 and counts the fixed ones.
    kSpeakerArrUserDefined     = -2,
    kSpeakerArrEmpty           = -1,
    kSpeakerArrMono            = 0,
    kSpeakerArrStereo          = 1,
    kSpeakerArrStereoSurround  = 2,
    kSpeakerArrStereoCenter    = 3,
    kSpeakerArrStereoSide      = 4,
    kSpeakerArrStereoCLfe      = 5,
    kSpeakerArr30Cine          = 6,
    kSpeakerArr30Music         = 7,
    kSpeakerArr31Cine          = 8,
    kSpeakerArr31Music         = 9,
    kSpeakerArr40Cine          = 10,
    kSpeakerArr40Music         = 11,
    kSpeakerArr41Cine          = 12,
    kSpeakerArr41Music         = 13,
    kSpeakerArr50              = 14,
    kSpeakerArr51              = 15,
    kSpeakerArr60Cine          = 16,
    kSpeakerArr60Music         = 17,
    kSpeakerArr61Cine          = 18,
    kSpeakerArr61Music         = 19,
    kSpeakerArr70Cine          = 20,
    kSpeakerArr70Music         = 21,
    kSpeakerArr71Cine          = 22,
    kSpeakerArr71Music         = 23,
    kSpeakerArr80Cine          = 24,
    kSpeakerArr80Music         = 25,
    kSpeakerArr81Cine          = 26,
    kSpeakerArr81Music         = 27,
    kSpeakerArr102             = 28,
    kNumSpeakerArr             = 29
};

// Four floats take 16 bytes and the name 64 more, putting type at 80. The 28 bytes of future bring
// the record to 112.
struct VstSpeakerProperties
{
    float azimuth;
    float elevation;
    float radius;
    float reserved;
    char name[kVstMaxNameLen];
    VstInt32 type;            // VstSpeakerType
    char future[28];
};

// speakers starts at 8, so the declared record is 8 + 8·112 = 904 bytes. An arrangement with n
// channels above eight needs 8 + 112·n bytes: 10 channels take 1128.
struct VstSpeakerArrangement
{
    VstInt32 type;            // VstSpeakerArrangementType
    VstInt32 numChannels;
    VstSpeakerProperties speakers[8];  // more may follow for larger arrangements
};

//------------------------------------------------------------------------------
// Editor rectangle (effEditGetRect)

struct ERect
{
    // Four edges, not a position and size: the width is right - left and the height bottom - top.
    // Each is 16-bit, limited to -32768 to 32767.
    VstInt16 top;
    VstInt16 left;
    VstInt16 bottom;
    VstInt16 right;
};

#pragma pack(pop)

#if defined(__cplusplus)
// Compile-time layout checks. A changed field, type or packing shifts an offset and stops the
// build instead of breaking the binary interface. These records hold no pointers, so the numbers
// are the same on every target.
static_assert (sizeof (VstEvent) == 32, "VstEvent layout");
static_assert (sizeof (VstMidiEvent) == 32, "VstMidiEvent layout");
static_assert (KVO_VST2_OFFSETOF (VstMidiEvent, midiData) == 24, "VstMidiEvent layout");
static_assert (KVO_VST2_OFFSETOF (VstMidiEvent, noteOffVelocity) == 29, "VstMidiEvent layout");
static_assert (sizeof (VstTimeInfo) == 88, "VstTimeInfo layout");
static_assert (KVO_VST2_OFFSETOF (VstTimeInfo, tempo) == 32, "VstTimeInfo layout");
static_assert (KVO_VST2_OFFSETOF (VstTimeInfo, timeSigNumerator) == 64, "VstTimeInfo layout");
static_assert (KVO_VST2_OFFSETOF (VstTimeInfo, flags) == 84, "VstTimeInfo layout");
static_assert (sizeof (VstPinProperties) == 128, "VstPinProperties layout");
static_assert (KVO_VST2_OFFSETOF (VstPinProperties, flags) == 64, "VstPinProperties layout");
static_assert (KVO_VST2_OFFSETOF (VstPinProperties, shortLabel) == 72, "VstPinProperties layout");
static_assert (sizeof (VstSpeakerProperties) == 112, "VstSpeakerProperties layout");
static_assert (KVO_VST2_OFFSETOF (VstSpeakerProperties, type) == 80, "VstSpeakerProperties layout");
static_assert (sizeof (VstSpeakerArrangement) == 8 + 8 * 112, "VstSpeakerArrangement layout");
static_assert (KVO_VST2_OFFSETOF (VstSpeakerArrangement, speakers) == 8, "VstSpeakerArrangement layout");
static_assert (sizeof (ERect) == 8 && KVO_VST2_OFFSETOF (ERect, right) == 6, "ERect layout");
 #if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || defined(_M_ARM64)
// Checked only on 64-bit targets, because these records hold pointers or VstIntPtr fields whose
// width, and so every later offset, depends on the target.
static_assert (KVO_VST2_OFFSETOF (VstEvents, events) == 16 && sizeof (VstEvents) == 32, "VstEvents layout");
static_assert (sizeof (VstMidiSysexEvent) == 48, "VstMidiSysexEvent layout");
static_assert (KVO_VST2_OFFSETOF (VstMidiSysexEvent, sysexDump) == 32, "VstMidiSysexEvent layout");
 #endif
#endif

#endif // KVO_VST2_AEFFECTX_H
