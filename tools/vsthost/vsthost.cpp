// vsthost: a small command-line VST 2.4 host for testing the plug-in.
//
//   vsthost [--entry=VSTPluginMain|main] [--host-version=N] [--trace] LIBRARY STEP...
//
// Loads LIBRARY, calls its entry point with our own audioMaster callback and
// runs the steps in the order given on that one instance, so tests can make
// any call order a real host makes. Results are printed as key=value lines.
//
// --host-version=N sets our answer to audioMasterVersion (default 2400); it
// is asked during the entry call, hence an option rather than a step. When
// the entry returns null the host prints "entry.result=null" and exits 4.
//
// Steps:
//   open | close                 effOpen / effClose (close also deletes)
//   info                         effect record and the host-facing answers
//   params                       name, label, display text, value per parameter
//   set=I,V                      setParameter (normalised value)
//   text=I,TEXT                  effString2Parameter
//   rate=HZ | block=N            effSetSampleRate / effSetBlockSize
//   process-block=N              process in blocks of N without telling the plug-in
//                                (0: the block size last set)
//   resume | suspend             effMainsChanged 1 (+ effStartProcess) / effStopProcess + 0
//   bypass=0|1                   effSetBypass
//   speakers=IN,OUT              effSetSpeakerArrangement (mono/stereo), prints the answer
//   precision=32|64              effSetProcessPrecision, prints the answer
//   render=IN.wav,OUT.wav[,MS]   processReplacing over the file (plus MS of silence)
//                                in blocks of the set block size; writes 32-bit float
//   at=FRAME,I,V                 in the next render, setParameter I to V before frame
//                                FRAME (of the output), splitting the block there as a
//                                host with sample-accurate automation does
//   process-level=N              our answer to audioMasterGetCurrentProcessLevel from now
//                                on (default 0, "not supported"; 1 realtime, 4 offline).
//                                The plug-in asks at resume and at its first block
//   silence=MS                   processes MS of silence
//   sleep=MS                     waits (JUCE's message thread keeps running)
//   wait-load[=TIMEOUT_MS]       processes a probe block every 10 ms until the output is
//                                no longer input*0.25 (the impulse is loaded; default
//                                timeout 30 s), then suspends and resumes to clear the
//                                engine's state
//   save-state=FILE[,program]    effGetChunk (bank, or program with ",program")
//   load-state=FILE[,program]    effSetChunk
//   editor=MS[,SHOT.png|.ppm]    effEditGetRect, effEditOpen on a window of ours (X11 or
//                                Win32), effEditIdle every 10 ms for MS; with SHOT, then until
//                                the window shows a settled picture (at most 30 s), written
//                                to SHOT at the window's size then (editor.shot=WxH; the
//                                editor may have resized the window); effEditClose
//   host-stats                   counts of the plug-in's automation calls
//
// Exit status: 0 success, 2 usage or load failure, 3 a step failed,
// 4 the entry point returned no effect.
// The library is unloaded at the end only when the instance was closed.

#include "pluginterfaces/vst2.x/aeffectx.h"
#include "Wav.h"

#include <dlfcn.h>

#ifdef _WIN32
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #include <windows.h>
#endif

#if KVO_VSTHOST_WITH_X11
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
#endif
#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
 #include <zlib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
struct HostState
{
    double sampleRate = 44100.0;
    int blockSize = 1024;        // announced with effSetBlockSize
    int processBlockSize = 0;    // used for processing when above 0 (a host exceeding its announcement)
    bool trace = false;
    VstIntPtr version = kVstVersion;   // answer to audioMasterVersion
    VstIntPtr processLevel = 0;        // answer to audioMasterGetCurrentProcessLevel
    VstTimeInfo timeInfo {};
    long automateCount = 0;
    long beginEditCount = 0;
    long endEditCount = 0;
    long otherCallbacks = 0;
};

HostState host;

// A parameter change that the next render makes before a given output frame.
struct ScheduledSet
{
    std::size_t frame;
    int index;
    float value;
};

std::vector<ScheduledSet> scheduledSets;

struct StepError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

VstIntPtr VSTCALLBACK audioMaster (AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt)
{
    if (host.trace)
        std::fprintf (stderr, "audioMaster(%p, %d, %d, %" PRIdPTR ", %p, %g)\n", (void*) effect, opcode, index,
                      (std::intptr_t) value, ptr, (double) opt);

    switch (opcode)
    {
        case audioMasterVersion:
            return host.version;
        case audioMasterCurrentId:
            return effect != nullptr ? effect->uniqueID : 0;
        case audioMasterIdle:
            return 0;
        case audioMasterAutomate:
            ++host.automateCount;
            return 0;
        case audioMasterBeginEdit:
            ++host.beginEditCount;
            return 0;
        case audioMasterEndEdit:
            ++host.endEditCount;
            return 0;
        case audioMasterGetTime:
            host.timeInfo.sampleRate = host.sampleRate;
            host.timeInfo.tempo = 120.0;
            host.timeInfo.timeSigNumerator = 4;
            host.timeInfo.timeSigDenominator = 4;
            host.timeInfo.flags = kVstTempoValid | kVstTimeSigValid;
            return (VstIntPtr) &host.timeInfo;
        case audioMasterGetSampleRate:
            return (VstIntPtr) host.sampleRate;
        case audioMasterGetBlockSize:
            return host.blockSize;
        case audioMasterGetCurrentProcessLevel:
            return host.processLevel;
        case audioMasterGetVendorString:
            if (ptr != nullptr)
                std::strcpy ((char*) ptr, "kvo");
            return 1;
        case audioMasterGetProductString:
            if (ptr != nullptr)
                std::strcpy ((char*) ptr, "vsthost");
            return 1;
        case audioMasterGetVendorVersion:
            return 1;
        case audioMasterCanDo:
            return 0;   // no optional host features, window resizing included
        case audioMasterUpdateDisplay:
        case audioMasterIOChanged:
        case audioMasterSizeWindow:
        case audioMasterWantMidi:
        default:
            ++host.otherCallbacks;
            return 0;
    }
}

std::vector<std::string> split (const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in (s);
    while (std::getline (in, cur, sep))
        parts.push_back (cur);
    if (! s.empty() && s.back() == sep)
        parts.emplace_back();
    return parts;
}

int toInt (const std::string& s)
{
    std::size_t used = 0;
    const int v = std::stoi (s, &used);
    if (used != s.size())
        throw StepError ("not an integer: " + s);
    return v;
}

double toDouble (const std::string& s)
{
    std::size_t used = 0;
    const double v = std::stod (s, &used);
    if (used != s.size())
        throw StepError ("not a number: " + s);
    return v;
}

std::string quoteFourCC (VstInt32 id)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const char c = (char) ((id >> shift) & 0xff);
        s.push_back (c >= 32 && c < 127 ? c : '?');
    }
    return s;
}

// Waits ms. On Windows the thread that created the plug-in is its message
// thread: JUCE's timers and async calls arrive as window messages there, so
// the wait dispatches them, as a host's user-interface thread does.
void hostWait (double ms)
{
#ifdef _WIN32
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli> (ms);
    for (;;)
    {
        MSG msg;
        while (PeekMessageA (&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&msg);
            DispatchMessageA (&msg);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - now).count();
        MsgWaitForMultipleObjects (0, nullptr, FALSE, (DWORD) std::max<long long> (1, (long long) left), QS_ALLINPUT);
    }
#else
    std::this_thread::sleep_for (std::chrono::duration<double, std::milli> (ms));
#endif
}

int processingBlockSize()
{
    if (host.processBlockSize > 0)
        return host.processBlockSize;
    return host.blockSize > 0 ? host.blockSize : 1024;
}

class Instance
{
public:
    explicit Instance (AEffect* e) : effect (e) {}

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
            "receiveVstEvents", "receiveVstMidiEvent", "receiveVstMidiEvents",
            "sendVstEvents", "sendVstMidiEvent", "sendVstMidiEvents",
            "receiveVstTimeInfo", "conformsToWindowRules", "bypass",
            "openCloseAnyThread", "MPE", "supportsViewDpiScaling", "hasCockosExtensions",
            "hasCockosViewAsConfig", "offline", "midiProgramNames", "noRealTime", "",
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

void renderFile (Instance& inst, const std::string& inPath, const std::string& outPath, double tailMs)
{
    const wav::Audio input = wav::read (inPath);
    const int block = processingBlockSize();
    const std::size_t tailFrames = (std::size_t) (tailMs * host.sampleRate / 1000.0 + 0.5);
    const std::size_t total = input.numFrames() + tailFrames;

    wav::Audio output;
    output.sampleRate = (int) host.sampleRate;
    output.channels.assign ((std::size_t) inst.numOutputs(), std::vector<float> (total));

    auto in = inst.makeChannels (inst.numInputs(), block);
    auto out = inst.makeChannels (inst.numOutputs(), block);

    auto changes = std::move (scheduledSets);
    scheduledSets.clear();
    std::stable_sort (changes.begin(), changes.end(), [] (const ScheduledSet& a, const ScheduledSet& b) { return a.frame < b.frame; });
    if (! changes.empty() && changes.back().frame >= total)
        throw StepError ("a scheduled parameter change lies beyond the render");
    auto nextChange = changes.begin();

    // Blocks keep the grid of the block size; a scheduled change splits the
    // block it falls into.
    for (std::size_t pos = 0; pos < total;)
    {
        for (; nextChange != changes.end() && nextChange->frame == pos; ++nextChange)
            inst.setParameter (nextChange->index, nextChange->value);

        std::size_t end = std::min (total, (pos / (std::size_t) block + 1) * (std::size_t) block);
        if (nextChange != changes.end())
            end = std::min (end, nextChange->frame);
        const int n = (int) (end - pos);

        for (int c = 0; c < inst.numInputs(); ++c)
        {
            const auto& src = input.channels[(std::size_t) std::min (c, input.numChannels() - 1)];
            for (int i = 0; i < n; ++i)
                in[(std::size_t) c][(std::size_t) i] = pos + (std::size_t) i < src.size() ? src[pos + (std::size_t) i] : 0.0f;
        }
        for (auto& c : out)
            std::fill (c.begin(), c.end(), 0.0f);

        inst.process (in, out, n);

        for (int c = 0; c < inst.numOutputs(); ++c)
            std::copy (out[(std::size_t) c].begin(), out[(std::size_t) c].begin() + n, output.channels[(std::size_t) c].begin() + (std::ptrdiff_t) pos);
        pos = end;
    }

    wav::write (outPath, output);
    std::printf ("render.frames=%zu\n", total);
}

void processSilence (Instance& inst, double ms)
{
    const int block = processingBlockSize();
    auto in = inst.makeChannels (inst.numInputs(), block);
    auto out = inst.makeChannels (inst.numOutputs(), block);
    const auto frames = (std::size_t) (ms * host.sampleRate / 1000.0 + 0.5);
    for (std::size_t pos = 0; pos < frames; pos += (std::size_t) block)
        inst.process (in, out, (int) std::min<std::size_t> ((std::size_t) block, frames - pos));
}

// While an impulse load is pending the plug-in outputs exactly input * 0.25.
// A probe of ones is processed every 10 ms until any output sample differs
// from 0.25; suspend and resume then clear the engine's state (the probe's
// tail) without a new load, so the next render starts from silence.
void waitForLoad (Instance& inst, double timeoutMs)
{
    const int block = processingBlockSize();
    auto in = inst.makeChannels (inst.numInputs(), block);
    auto out = inst.makeChannels (inst.numOutputs(), block);
    for (auto& c : in)
        std::fill (c.begin(), c.end(), 1.0f);

    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        inst.process (in, out, block);

        bool pending = true;
        for (auto& c : out)
            for (float v : c)
                pending = pending && v == 0.25f;

        if (! pending)
            break;

        const double elapsed = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        if (elapsed > timeoutMs)
            throw StepError ("the impulse load did not finish within the timeout");
        hostWait (10.0);
    }

    inst.dispatch (effStopProcess);
    inst.dispatch (effMainsChanged, 0, 0);
    inst.dispatch (effMainsChanged, 0, 1);
    inst.dispatch (effStartProcess);
    std::printf ("wait-load=ok\n");
}

void saveState (Instance& inst, const std::string& path, bool program)
{
    void* data = nullptr;
    const auto size = inst.dispatch (effGetChunk, program ? 1 : 0, 0, &data);
    if (size <= 0 || data == nullptr)
        throw StepError ("effGetChunk returned no data");
    std::ofstream out (path, std::ios::binary);
    out.write ((const char*) data, (std::streamsize) size);
    if (! out)
        throw StepError ("cannot write " + path);
    std::printf ("state.size=%" PRIdPTR "\n", (std::intptr_t) size);
}

void loadState (Instance& inst, const std::string& path, bool program)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        throw StepError ("cannot open " + path);
    std::vector<char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    const auto result = inst.dispatch (effSetChunk, program ? 1 : 0, (VstIntPtr) bytes.size(), bytes.empty() ? nullptr : bytes.data());
    std::printf ("load-state.result=%" PRIdPTR "\n", (std::intptr_t) result);
}

void setSpeakers (Instance& inst, int ins, int outs)
{
    auto make = [] (int channels) {
        VstSpeakerArrangement a {};
        a.type = channels == 1 ? kSpeakerArrMono : kSpeakerArrStereo;
        a.numChannels = channels;
        for (int i = 0; i < channels && i < 8; ++i)
            a.speakers[i].type = channels == 1 ? kSpeakerM : (i == 0 ? kSpeakerL : kSpeakerR);
        return a;
    };
    VstSpeakerArrangement in = make (ins), out = make (outs);
    const auto result = inst.dispatch (effSetSpeakerArrangement, 0, (VstIntPtr) &in, &out);
    std::printf ("speakers.%d.%d=%" PRIdPTR "\n", ins, outs, (std::intptr_t) result);
}

#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
// RGB rows to a PNG (8-bit truecolour, zlib-compressed, no filtering).
void writePng (const std::string& path, int width, int height, const std::vector<unsigned char>& rgb)
{
    std::vector<unsigned char> raw;
    raw.reserve ((std::size_t) height * ((std::size_t) width * 3 + 1));
    for (int y = 0; y < height; ++y)
    {
        raw.push_back (0);
        raw.insert (raw.end(), rgb.begin() + (std::ptrdiff_t) y * width * 3, rgb.begin() + (std::ptrdiff_t) (y + 1) * width * 3);
    }

    uLongf packedSize = compressBound ((uLong) raw.size());
    std::vector<unsigned char> packed (packedSize);
    if (compress2 (packed.data(), &packedSize, raw.data(), (uLong) raw.size(), 6) != Z_OK)
        throw StepError ("cannot compress the screenshot");
    packed.resize (packedSize);

    std::string png ("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&png] (const char* type, const std::vector<unsigned char>& body) {
        const auto n = (std::uint32_t) body.size();
        const unsigned char len[4] = { (unsigned char) (n >> 24), (unsigned char) (n >> 16), (unsigned char) (n >> 8), (unsigned char) n };
        png.append ((const char*) len, 4);
        std::string typed (type, 4);
        typed.append (body.begin(), body.end());
        png += typed;
        const auto crc = (std::uint32_t) crc32 (0, (const Bytef*) typed.data(), (uInt) typed.size());
        const unsigned char c[4] = { (unsigned char) (crc >> 24), (unsigned char) (crc >> 16), (unsigned char) (crc >> 8), (unsigned char) crc };
        png.append ((const char*) c, 4);
    };

    std::vector<unsigned char> header = {
        (unsigned char) (width >> 24), (unsigned char) (width >> 16), (unsigned char) (width >> 8), (unsigned char) width,
        (unsigned char) (height >> 24), (unsigned char) (height >> 16), (unsigned char) (height >> 8), (unsigned char) height,
        8, 2, 0, 0, 0,
    };
    chunk ("IHDR", header);
    chunk ("IDAT", packed);
    chunk ("IEND", {});

    std::ofstream out (path, std::ios::binary);
    out.write (png.data(), (std::streamsize) png.size());
    if (! out)
        throw StepError ("cannot write " + path);
}

// The editor window's pixels as PNG (a path ending in .png) or binary PPM.
void writeScreenshot (const std::string& path, int width, int height, const std::vector<unsigned char>& rgb)
{
    if (path.size() >= 4 && path.compare (path.size() - 4, 4, ".png") == 0)
    {
        writePng (path, width, height, rgb);
        return;
    }

    std::ofstream out (path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write ((const char*) rgb.data(), (std::streamsize) rgb.size());
    if (! out)
        throw StepError ("cannot write " + path);
}
#endif

#if KVO_VSTHOST_WITH_X11
int xErrors = 0;

// A bare X server without a window manager lacks some atoms and properties
// JUCE asks for; such errors are counted, not fatal.
int onXError (Display* display, XErrorEvent* e)
{
    char text[256] = {};
    XGetErrorText (display, e->error_code, text, sizeof (text) - 1);
    std::fprintf (stderr, "vsthost: X error %d (%s), request %d\n", e->error_code, text, e->request_code);
    ++xErrors;
    return 0;
}

// The host's window that the editor opens in: a top-level X11 window.
class HostWindow
{
public:
    HostWindow (int w, int h) : width (w), height (h)
    {
        XSetErrorHandler (onXError);
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            throw StepError ("no X display (run under Xvfb)");
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, (unsigned) (w > 0 ? w : 100),
                                      (unsigned) (h > 0 ? h : 100), 0, 0, 0);
        XSelectInput (display, window, StructureNotifyMask | ExposureMask);
        XMapWindow (display, window);
        XSync (display, False);
    }

    ~HostWindow()
    {
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

    void* handle() const { return (void*) (std::uintptr_t) window; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }

    void pumpEvents()
    {
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
        }
    }

    // The window's pixels at its current size (the editor may have resized it).
    std::vector<unsigned char> capture()
    {
        XSync (display, False);
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, window, &attributes) != 0)
        {
            width = attributes.width;
            height = attributes.height;
        }
        XImage* image = XGetImage (display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
        if (image == nullptr)
            throw StepError ("cannot read the editor window's pixels");

        std::vector<unsigned char> rgb;
        rgb.reserve ((std::size_t) width * (std::size_t) height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const unsigned long p = XGetPixel (image, x, y);
                rgb.push_back ((unsigned char) ((p >> 16) & 0xff));
                rgb.push_back ((unsigned char) ((p >> 8) & 0xff));
                rgb.push_back ((unsigned char) (p & 0xff));
            }
        XDestroyImage (image);
        return rgb;
    }

private:
    int width, height;
    Display* display = nullptr;
    Window window = 0;
};
#elif KVO_VSTHOST_WITH_WIN32
// The host's window that the editor opens in: a borderless top-level window,
// so that its client area is the whole window.
class HostWindow
{
public:
    HostWindow (int w, int h) : width (w), height (h)
    {
        const HINSTANCE instance = GetModuleHandleA (nullptr);
        WNDCLASSA windowClass {};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = instance;
        windowClass.hbrBackground = (HBRUSH) GetStockObject (BLACK_BRUSH);
        windowClass.lpszClassName = className;
        RegisterClassA (&windowClass); // fails harmlessly when registered already

        window = CreateWindowExA (0, className, "vsthost", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                                  w > 0 ? w : 100, h > 0 ? h : 100, nullptr, nullptr, instance, nullptr);
        if (window == nullptr)
            throw StepError ("cannot create the editor's window");
        UpdateWindow (window);
    }

    ~HostWindow() { DestroyWindow (window); }

    void* handle() const { return (void*) window; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }

    void pumpEvents()
    {
        MSG msg;
        while (PeekMessageA (&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&msg);
            DispatchMessageA (&msg);
        }
    }

    // What the screen shows where the window is, at its current size (the
    // editor may have resized it): the editor's child window included, as a
    // user sees it.
    std::vector<unsigned char> capture()
    {
        RECT area {};
        GetWindowRect (window, &area);
        width = area.right - area.left;
        height = area.bottom - area.top;

        BITMAPINFO info {};
        info.bmiHeader.biSize = sizeof (info.bmiHeader);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top-down rows
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;

        HDC screen = GetDC (nullptr);
        HDC memory = CreateCompatibleDC (screen);
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection (screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        const bool ok = bitmap != nullptr && bits != nullptr;
        if (ok)
        {
            HGDIOBJ old = SelectObject (memory, bitmap);
            BitBlt (memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY | CAPTUREBLT);
            GdiFlush();
            SelectObject (memory, old);
        }

        std::vector<unsigned char> rgb;
        if (ok)
        {
            const auto* bgra = static_cast<const unsigned char*> (bits);
            rgb.reserve ((std::size_t) width * (std::size_t) height * 3);
            for (std::size_t i = 0; i < (std::size_t) width * (std::size_t) height; ++i)
            {
                rgb.push_back (bgra[4 * i + 2]);
                rgb.push_back (bgra[4 * i + 1]);
                rgb.push_back (bgra[4 * i]);
            }
        }
        if (bitmap != nullptr)
            DeleteObject (bitmap);
        DeleteDC (memory);
        ReleaseDC (nullptr, screen);
        if (! ok)
            throw StepError ("cannot read the editor window's pixels");
        return rgb;
    }

private:
    static constexpr const char* className = "kvoVstHostEditor";
    int width, height;
    HWND window = nullptr;
};
#endif

#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
bool isOneColour (const std::vector<unsigned char>& rgb)
{
    for (std::size_t i = 3; i < rgb.size(); ++i)
        if (rgb[i] != rgb[i % 3])
            return false;
    return true;
}

// Opens the editor in a window of our own, keeps it open for at least ms
// (calling effEditIdle and handling the window's events every 10 ms) and, when
// a shot is asked for, until the window shows a drawn picture (not one flat
// colour) that stays the same over 200 ms: the editor paints in its own
// time, later on a loaded machine. Fails when that takes more than 30 s.
void runEditor (Instance& inst, double ms, const std::string& shotPath)
{
    ERect* rect = nullptr;
    inst.dispatch (effEditGetRect, 0, 0, &rect);
    const int width = rect != nullptr ? rect->right - rect->left : 0;
    const int height = rect != nullptr ? rect->bottom - rect->top : 0;
    std::printf ("editor.rect=%dx%d\n", width, height);

    HostWindow window (width, height);
    const auto opened = inst.dispatch (effEditOpen, 0, 0, window.handle());
    std::printf ("editor.open=%" PRIdPTR "\n", (std::intptr_t) opened);

    auto idleFor = [&] (double forMs) {
        const auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            inst.dispatch (effEditIdle);
            window.pumpEvents();
            const double elapsed = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            if (elapsed >= forMs)
                break;
            hostWait (10.0);
        }
    };
    idleFor (ms);

    if (! shotPath.empty() && width > 0 && height > 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        std::vector<unsigned char> previous;
        for (;;)
        {
            auto pixels = window.capture();
            if (pixels == previous && ! isOneColour (pixels))
                break;
            if (std::chrono::steady_clock::now() > deadline)
                throw StepError ("the editor showed no settled picture within 30 s");
            previous = std::move (pixels);
            idleFor (200.0);
        }
        writeScreenshot (shotPath, window.getWidth(), window.getHeight(), previous);
        std::printf ("editor.shot=%dx%d\n", window.getWidth(), window.getHeight());
    }

    inst.dispatch (effEditClose);
    inst.dispatch (effEditIdle);
    window.pumpEvents();
    std::printf ("editor.closed=1\n");
}
#endif

void runStep (Instance& inst, const std::string& step)
{
    const auto eq = step.find ('=');
    const std::string name = step.substr (0, eq);
    const std::vector<std::string> args = eq == std::string::npos ? std::vector<std::string>() : split (step.substr (eq + 1), ',');
    auto needArgs = [&] (std::size_t lo, std::size_t hi) {
        if (args.size() < lo || args.size() > hi)
            throw StepError ("wrong number of arguments for " + name);
    };

    if (name == "open")
        std::printf ("open.result=%" PRIdPTR "\n", (std::intptr_t) inst.dispatch (effOpen));
    else if (name == "close")
        inst.close();
    else if (name == "info")
        inst.printInfo();
    else if (name == "params")
        inst.printParams();
    else if (name == "set")
    {
        needArgs (2, 2);
        inst.setParameter (toInt (args[0]), (float) toDouble (args[1]));
    }
    else if (name == "at")
    {
        needArgs (3, 3);
        const int frame = toInt (args[0]);
        if (frame < 0)
            throw StepError ("negative frame: " + args[0]);
        scheduledSets.push_back ({ (std::size_t) frame, toInt (args[1]), (float) toDouble (args[2]) });
    }
    else if (name == "process-level")
    {
        needArgs (1, 1);
        host.processLevel = (VstIntPtr) toInt (args[0]);
    }
    else if (name == "text")
    {
        needArgs (2, 2);
        std::string text = args[1];
        const auto r = inst.dispatch (effString2Parameter, toInt (args[0]), 0, text.data());
        std::printf ("text.result=%" PRIdPTR "\n", (std::intptr_t) r);
    }
    else if (name == "rate")
    {
        needArgs (1, 1);
        host.sampleRate = toDouble (args[0]);
        inst.dispatch (effSetSampleRate, 0, 0, nullptr, (float) host.sampleRate);
    }
    else if (name == "block")
    {
        needArgs (1, 1);
        host.blockSize = toInt (args[0]);
        inst.dispatch (effSetBlockSize, 0, host.blockSize);
    }
    else if (name == "process-block")
    {
        needArgs (1, 1);
        host.processBlockSize = toInt (args[0]);
    }
    else if (name == "resume")
    {
        inst.dispatch (effMainsChanged, 0, 1);
        inst.dispatch (effStartProcess);
    }
    else if (name == "suspend")
    {
        inst.dispatch (effStopProcess);
        inst.dispatch (effMainsChanged, 0, 0);
    }
    else if (name == "bypass")
    {
        needArgs (1, 1);
        std::printf ("bypass.result=%" PRIdPTR "\n", (std::intptr_t) inst.dispatch (effSetBypass, 0, toInt (args[0])));
    }
    else if (name == "speakers")
    {
        needArgs (2, 2);
        setSpeakers (inst, toInt (args[0]), toInt (args[1]));
    }
    else if (name == "precision")
    {
        needArgs (1, 1);
        const auto r = inst.dispatch (effSetProcessPrecision, 0, toInt (args[0]) == 64 ? kVstProcessPrecision64 : kVstProcessPrecision32);
        std::printf ("precision.result=%" PRIdPTR "\n", (std::intptr_t) r);
    }
    else if (name == "render")
    {
        needArgs (2, 3);
        renderFile (inst, args[0], args[1], args.size() > 2 ? toDouble (args[2]) : 0.0);
    }
    else if (name == "silence")
    {
        needArgs (1, 1);
        processSilence (inst, toDouble (args[0]));
    }
    else if (name == "sleep")
    {
        needArgs (1, 1);
        hostWait (toDouble (args[0]));
    }
    else if (name == "wait-load")
    {
        needArgs (0, 1);
        waitForLoad (inst, args.empty() ? 30000.0 : toDouble (args[0]));
    }
    else if (name == "save-state" || name == "load-state")
    {
        needArgs (1, 2);
        const bool program = args.size() > 1 && args[1] == "program";
        if (args.size() > 1 && ! program)
            throw StepError ("the second argument of " + name + " can only be 'program'");
        if (name == "save-state")
            saveState (inst, args[0], program);
        else
            loadState (inst, args[0], program);
    }
    else if (name == "editor")
    {
        needArgs (1, 2);
#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
        runEditor (inst, toDouble (args[0]), args.size() > 1 ? args[1] : std::string());
#else
        throw StepError ("built without a windowing system: no editor");
#endif
    }
    else if (name == "host-stats")
    {
        std::printf ("host.automate=%ld\nhost.beginEdit=%ld\nhost.endEdit=%ld\n", host.automateCount, host.beginEditCount,
                     host.endEditCount);
    }
    else
        throw StepError ("unknown step: " + name);

    std::fflush (stdout);
}

int usage()
{
    std::fprintf (stderr, "usage: vsthost [--entry=VSTPluginMain|main] [--host-version=N] [--trace] LIBRARY STEP...\n"
                          "(see the comment at the top of tools/vsthost/vsthost.cpp for the steps)\n");
    return 2;
}
} // namespace

int main (int argc, char** argv)
{
    std::string entryName = "VSTPluginMain";
    int argi = 1;
    for (; argi < argc && std::strncmp (argv[argi], "--", 2) == 0; ++argi)
    {
        const std::string opt = argv[argi];
        if (opt.rfind ("--entry=", 0) == 0)
            entryName = opt.substr (8);
        else if (opt.rfind ("--host-version=", 0) == 0)
        {
            try
            {
                host.version = (VstIntPtr) toInt (opt.substr (15));
            }
            catch (const std::exception&)
            {
                return usage();
            }
        }
        else if (opt == "--trace")
            host.trace = true;
        else
            return usage();
    }
    if (argi >= argc)
        return usage();

    const char* libraryPath = argv[argi++];
    void* library = dlopen (libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        std::fprintf (stderr, "vsthost: cannot load %s: %s\n", libraryPath, dlerror());
        return 2;
    }

    using EntryProc = AEffect* (*) (audioMasterCallback);
    auto entry = reinterpret_cast<EntryProc> (dlsym (library, entryName.c_str()));
    if (entry == nullptr)
    {
        std::fprintf (stderr, "vsthost: %s has no %s\n", libraryPath, entryName.c_str());
        return 2;
    }

    AEffect* effect = entry (audioMaster);
    if (effect == nullptr)
    {
        // A refusal, not a load failure: e.g. the plug-in declines a host
        // that answers 0 to audioMasterVersion.
        std::printf ("entry=%s\nentry.result=null\n", entryName.c_str());
        std::fflush (stdout);
        std::fprintf (stderr, "vsthost: %s returned null\n", entryName.c_str());
        return 4;
    }
    if (effect->magic != kEffectMagic)
    {
        std::fprintf (stderr, "vsthost: %s returned no effect\n", entryName.c_str());
        return 2;
    }
    std::printf ("entry=%s\n", entryName.c_str());
    std::fflush (stdout);

    Instance inst (effect);
    for (; argi < argc; ++argi)
    {
        try
        {
            runStep (inst, argv[argi]);
        }
        catch (const std::exception& e)
        {
            std::fprintf (stderr, "vsthost: step '%s' failed: %s\n", argv[argi], e.what());
            return 3;
        }
    }

    if (! inst.isOpen())
        dlclose (library);

    return 0;
}
