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

#include "Host.h"
#include "Wav.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace vsthost;

namespace
{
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
    std::stable_sort (changes.begin(), changes.end(), [] (const ScheduledSet& a, const ScheduledSet& b)
                      { return a.frame < b.frame; });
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
    auto make = [] (int channels)
    {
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

void runStep (Instance& inst, const std::string& step)
{
    const auto eq = step.find ('=');
    const std::string name = step.substr (0, eq);
    const std::vector<std::string> args = eq == std::string::npos ? std::vector<std::string>() : split (step.substr (eq + 1), ',');
    auto needArgs = [&] (std::size_t lo, std::size_t hi)
    {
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