// The built VST 2.4 library, driven through our test host (tools/vsthost) as
// a real host would drive it: the exported symbols, the effect record and
// capability answers, parameters, the host's bypass call, renders checked
// against a direct convolution, the state chunk, and odd call orders.

#include "Buffer.h"
#include "HostileXml.h"
#include "PrivateDisplay.h"
#include "TestFolder.h"
#include "Wav.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace
{
using Lines = std::vector<std::pair<std::string, std::string>>;

struct HostRun
{
    int exitCode = -1;
    std::string output;

    // All key=value lines, in order.
    Lines lines() const
    {
        Lines result;
        std::istringstream in (output);
        std::string line;
        while (std::getline (in, line))
        {
            const auto eq = line.find ('=');
            if (eq != std::string::npos)
                result.emplace_back (line.substr (0, eq), line.substr (eq + 1));
        }
        return result;
    }

    // The last value printed for key ("<missing>" when there is none).
    std::string value (const std::string& key) const
    {
        std::string v = "<missing>";
        for (const auto& [k, val] : lines())
            if (k == key)
                v = val;
        return v;
    }
};

std::string shellQuote (const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string ("'\\''") : std::string (1, c);
    return q + "'";
}

std::string currentTestName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string (info->test_suite_name()) + "_" + info->name();
    for (auto& c : name)
        if (c == '/')
            c = '_';
    return name;
}

// Files of the test, in the test process's own folder.
std::string workFile (const std::string& suffix)
{
    return qor::test::processFolder() + "/" + currentTestName() + "_" + suffix;
}

HostRun runCommand (const std::string& command)
{
    HostRun run;
    FILE* pipe = popen ((command + " 2>" + shellQuote (workFile ("stderr.txt"))).c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread (buffer, 1, sizeof (buffer), pipe)) > 0)
        run.output.append (buffer, n);
    const int status = pclose (pipe);
    run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    return run;
}

HostRun runHost (const std::vector<std::string>& steps, const std::string& options = {}, const std::string& prefix = {})
{
    std::string command = prefix + shellQuote (KVO_VSTHOST) + " " + options + " " + shellQuote (KVO_PLUGIN_LIBRARY);
    for (const auto& s : steps)
        command += " " + shellQuote (s);
    return runCommand (command);
}

bool programExists (const std::string& name)
{
    return std::system (("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<unsigned char> readBytes (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return std::vector<unsigned char> ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
}

void writeBytes (const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out (path, std::ios::binary);
    out.write ((const char*) bytes.data(), (std::streamsize) bytes.size());
}

// Seeded stereo noise burst of `frames` samples (uniform in [-0.5, 0.5)).
wav::Audio noise (int frames, unsigned seed, int channels = 2, int rate = 44100)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    wav::Audio a;
    a.sampleRate = rate;
    a.channels.assign ((std::size_t) channels, std::vector<float> ((std::size_t) frames));
    for (auto& c : a.channels)
        for (auto& v : c)
            v = dist (rng);
    return a;
}

// The embedded impulse response, decoded with libFLAC itself (independently
// of the plug-in's JUCE reader): 24-bit integers scaled by 2^-23.
struct Decoded
{
    unsigned sampleRate = 0;
    unsigned bits = 0;
    bool failed = false;
    std::vector<std::vector<float>> channels;
};

Decoded decodeFlac (const std::string& path)
{
    Decoded d;
    auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[], void* client) {
        auto& dec = *static_cast<Decoded*> (client);
        dec.channels.resize (frame->header.channels);
        const double scale = 1.0 / (double) (1u << (frame->header.bits_per_sample - 1));
        for (unsigned c = 0; c < frame->header.channels; ++c)
            for (unsigned i = 0; i < frame->header.blocksize; ++i)
                dec.channels[c].push_back ((float) (buffer[c][i] * scale));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto metadata = [] (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client) {
        auto& dec = *static_cast<Decoded*> (client);
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
        {
            dec.sampleRate = m->data.stream_info.sample_rate;
            dec.bits = m->data.stream_info.bits_per_sample;
        }
    };
    auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
        static_cast<Decoded*> (client)->failed = true;
    };

    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (FLAC__stream_decoder_init_file (decoder, path.c_str(), write, metadata, error, &d) != FLAC__STREAM_DECODER_INIT_STATUS_OK
        || ! FLAC__stream_decoder_process_until_end_of_stream (decoder))
        d.failed = true;
    FLAC__stream_decoder_delete (decoder);
    return d;
}

// The impulse the plug-in must apply at `rate`: the decoded stream itself at
// 44100 Hz, otherwise converted by the engine's rate converter and scaled by
// 44100 / rate, as the convolver's prepare does.
std::vector<std::vector<float>> impulseAtRate (const Decoded& d, int rate)
{
    if (rate == 44100)
        return d.channels;

    Buffer source (2, (int) d.channels[0].size(), 44100);
    for (int c = 0; c < 2; ++c)
        std::copy (d.channels[(std::size_t) c].begin(), d.channels[(std::size_t) c].end(), source.samples.getWritePointer (c));
    Buffer converted = Buffer::resampledCopy (source, rate);
    converted.scale (static_cast<float> (44100.0 / rate));

    std::vector<std::vector<float>> h (2);
    for (int c = 0; c < 2; ++c)
        h[(std::size_t) c].assign (converted.samples.getReadPointer (c),
                                   converted.samples.getReadPointer (c) + converted.samples.getNumSamples());
    return h;
}

// Direct linear convolution in double.
std::vector<double> convolve (const std::vector<float>& x, const std::vector<float>& h, std::size_t length)
{
    std::vector<double> y (length, 0.0);
    for (std::size_t k = 0; k < x.size(); ++k)
    {
        const double xk = x[k];
        const std::size_t end = std::min (h.size(), length > k ? length - k : 0);
        for (std::size_t j = 0; j < end; ++j)
            y[k + j] += xk * (double) h[j];
    }
    return y;
}

double norm2 (const std::vector<float>& v)
{
    double s = 0.0;
    for (float x : v)
        s += (double) x * x;
    return std::sqrt (s);
}

// Checks frames [from, to) of one output channel against the direct
// convolution of x with h, x being the input from frame `from` on: what an
// engine that starts clean at `from` must give there.
void expectConvolution (const std::vector<float>& output, std::size_t from, std::size_t to, const std::vector<float>& x,
                        const std::vector<float>& h, const std::string& what)
{
    ASSERT_LE (to, output.size()) << what;
    const std::vector<double> reference = convolve (x, h, to - from);

    // Single-precision partitioned FFT convolution: the error vector's norm
    // is bounded by about eps * log2(N) * ||x|| * ||h|| (eps = 2^-24, N <= 2^20
    // for the largest stage), 1.2e-6 * ||x|| * ||h||; 2e-6 allows for the
    // bound's constant (measured: about 1e-8). A wrong impulse, scale, rate,
    // a one-sample shift or a quieted block is off by far more.
    const double tolerance = 2e-6 * norm2 (x) * norm2 (h);
    double maxError = 0.0, maxReference = 0.0;
    std::size_t worst = from;
    for (std::size_t i = from; i < to; ++i)
    {
        const double error = std::abs ((double) output[i] - reference[i - from]);
        if (error > maxError)
        {
            maxError = error;
            worst = i;
        }
        maxReference = std::max (maxReference, std::abs (reference[i - from]));
    }
    EXPECT_LE (maxError, tolerance) << what << ": worst at frame " << worst << ", largest reference sample " << maxReference;
    EXPECT_GT (maxReference, 100.0 * tolerance) << what << ": the reference is too small to tell";
}

// The embedded impulse response of a type at a host rate, decoded with libFLAC.
std::vector<std::vector<float>> embeddedImpulse (int type, int rate)
{
    const Decoded decoded = decodeFlac (std::string (KVO_RESOURCE_DIR) + "/impulse" + std::to_string (type) + ".flac");
    EXPECT_FALSE (decoded.failed);
    EXPECT_EQ (decoded.channels.size(), 2u);
    if (decoded.failed || decoded.channels.size() != 2)
        return { {}, {} };
    return impulseAtRate (decoded, rate);
}

// A host state chunk as the plug-in writes it: magic, length, text, a zero.
std::vector<unsigned char> stateChunk (const std::string& text)
{
    const auto length = (std::uint32_t) text.size() + 1;
    std::vector<unsigned char> bytes = { 0x56, 0x43, 0x32, 0x21 };
    for (int i = 0; i < 4; ++i)
        bytes.push_back ((unsigned char) (length >> (8 * i)));
    bytes.insert (bytes.end(), text.begin(), text.end());
    bytes.push_back (0);
    return bytes;
}

const std::string kName = "QuarnelKVOstravelundReverb";
} // namespace

//==============================================================================
TEST (VstLibrary, ExportsOnlyTheEntryPoints)
{
    if (! programExists ("nm"))
        GTEST_SKIP() << "nm (binutils) not found";

    const HostRun run = runCommand ("nm -D --defined-only " + shellQuote (KVO_PLUGIN_LIBRARY));
    ASSERT_EQ (run.exitCode, 0);

    std::set<std::string> symbols;
    std::istringstream in (run.output);
    std::string address, type, name;
    while (in >> address >> type >> name)
        symbols.insert (name);

    EXPECT_EQ (symbols, (std::set<std::string> { "VSTPluginMain", "main" }));
}

//==============================================================================
// The effect record and every host-facing answer, through both exported
// entries, before effOpen, after it, and after a sample-rate change.
class EffectRecord : public ::testing::TestWithParam<const char*>
{
};

TEST_P (EffectRecord, MatchesTheDeclaredConfiguration)
{
    const HostRun run = runHost ({ "info", "open", "info", "rate=48000", "resume", "info", "suspend", "close" },
                                 std::string ("--entry=") + GetParam());
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const std::map<std::string, std::string> expected = {
        { "magic", "0x56737450" },
        { "flags", "0x31" },   // editor | replacing | chunks; JUCE alone would add 0x200
        { "numPrograms", "1" },
        { "numParams", "4" },
        { "numInputs", "2" },
        { "numOutputs", "2" },
        { "initialDelay", "0" },
        { "uniqueID", "0x516f5672" },
        { "uniqueID.text", "QoVr" },
        { "version", "101" },  // JUCE alone would give 65537 for "1.0.1"
        { "processReplacing", "1" },
        { "effectName", kName },
        { "productString", kName },
        { "vendorString", "QuarnelAudioTools" },
        { "vendorVersion", "101" },
        { "plugCategory", "1" },
        { "vstVersion", "2400" },
        { "tailSize", "0" },
        { "numMidiInputChannels", "0" },
        { "numMidiOutputChannels", "0" },
        { "program", "0" },
        { "programName", "" },
        { "canDo.receiveVstEvents", "-1" },
        { "canDo.receiveVstMidiEvent", "-1" },
        { "canDo.receiveVstMidiEvents", "-1" },
        { "canDo.sendVstEvents", "-1" },
        { "canDo.sendVstMidiEvent", "-1" },
        { "canDo.sendVstMidiEvents", "-1" },
        { "canDo.receiveVstTimeInfo", "1" },
        { "canDo.conformsToWindowRules", "1" },
        { "canDo.bypass", "1" },
        { "canDo.openCloseAnyThread", "-1" },
        { "canDo.MPE", "0" },
        // Anything else is 0, including what JUCE alone answers otherwise
        // (supportsViewDpiScaling 1, hasCockosExtensions 0xbeef0000).
        { "canDo.supportsViewDpiScaling", "0" },
        { "canDo.hasCockosExtensions", "0" },
        { "canDo.hasCockosViewAsConfig", "0" },
        { "canDo.offline", "0" },
        { "canDo.midiProgramNames", "0" },
        { "canDo.noRealTime", "0" },
        { "canDo.", "0" },
        { "inputPin.0", "1,flags=0x7,arrangement=1,label=Input 0" },
        { "inputPin.1", "1,flags=0x5,arrangement=1,label=Input 1" },
        { "outputPin.0", "1,flags=0x7,arrangement=1,label=Output 0" },
        { "outputPin.1", "1,flags=0x5,arrangement=1,label=Output 1" },
    };

    std::map<std::string, int> seen;
    for (const auto& [key, value] : run.lines())
    {
        const auto it = expected.find (key);
        if (it == expected.end())
            continue;
        ++seen[key];
        EXPECT_EQ (value, it->second) << key << " (occurrence " << seen[key] << ")";
    }
    for (const auto& [key, value] : expected)
        EXPECT_EQ (seen[key], 3) << key;
}

INSTANTIATE_TEST_SUITE_P (BothEntries, EffectRecord, ::testing::Values ("VSTPluginMain", "main"));

//==============================================================================
// JUCE's adaptor asks the host for its VST version during the entry call and
// refuses a host that answers 0: the entry returns null, which the test host
// reports as "entry.result=null" with exit status 4, without running a step.
struct HostVersionCase
{
    const char* version;
    const char* entry;
    bool created;
};

std::ostream& operator<< (std::ostream& os, const HostVersionCase& c)
{
    return os << "version " << c.version << ", " << c.entry;
}

class HostVersion : public ::testing::TestWithParam<HostVersionCase>
{
};

TEST_P (HostVersion, DecidesWhetherTheEntryCreatesAnEffect)
{
    const auto& c = GetParam();
    const HostRun run = runHost ({ "info", "open", "resume", "silence=50", "close" },
                                 std::string ("--entry=") + c.entry + " --host-version=" + c.version);
    if (! c.created)
    {
        EXPECT_EQ (run.exitCode, 4) << run.output;
        EXPECT_EQ (run.lines(), (Lines { { "entry", c.entry }, { "entry.result", "null" } }));
        return;
    }

    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run.value ("entry"), c.entry);
    EXPECT_EQ (run.value ("entry.result"), "<missing>");
    EXPECT_EQ (run.value ("magic"), "0x56737450");
    EXPECT_EQ (run.value ("vstVersion"), "2400");
    EXPECT_EQ (run.value ("open.result"), "0");
}

INSTANTIATE_TEST_SUITE_P (Answers, HostVersion,
                          ::testing::Values (HostVersionCase { "0", "VSTPluginMain", false },
                                             HostVersionCase { "0", "main", false },
                                             HostVersionCase { "2400", "VSTPluginMain", true },
                                             HostVersionCase { "2400", "main", true }));

TEST (VstHostInterface, SpeakerArrangementAcceptsOnlyTheThreeConfigurations)
{
    const HostRun run = runHost ({ "speakers=2,1", "speakers=1,1", "speakers=1,2", "speakers=2,2", "close" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run.value ("speakers.2.1"), "0");
    EXPECT_EQ (run.value ("speakers.1.1"), "1");
    EXPECT_EQ (run.value ("speakers.1.2"), "1");
    EXPECT_EQ (run.value ("speakers.2.2"), "1");
}

//==============================================================================
struct ParamCase
{
    std::vector<std::string> steps;
    int index;
    const char* display;
    const char* value;
};

void PrintTo (const ParamCase& c, std::ostream* os)
{
    *os << "param " << c.index;
    for (const auto& s : c.steps)
        *os << " " << s;
}

class Parameters : public ::testing::TestWithParam<ParamCase>
{
};

TEST_P (Parameters, NameLabelAndDisplayText)
{
    const ParamCase& c = GetParam();
    std::vector<std::string> steps = c.steps;
    steps.push_back ("params");
    steps.push_back ("close");
    const HostRun run = runHost (steps);
    ASSERT_EQ (run.exitCode, 0) << run.output;

    static const char* const names[] = { "Bypass", "Reverb Type", "Mix", "Gain" };
    static const char* const labels[] = { "", "", "%", "dB" };
    for (int i = 0; i < 4; ++i)
    {
        const std::string p = "param." + std::to_string (i) + ".";
        EXPECT_EQ (run.value (p + "name"), names[i]);
        EXPECT_EQ (run.value (p + "label"), labels[i]);
        EXPECT_EQ (run.value (p + "canBeAutomated"), "1");
    }

    const std::string p = "param." + std::to_string (c.index) + ".";
    EXPECT_EQ (run.value (p + "display"), c.display);
    EXPECT_EQ (run.value (p + "value"), c.value);
}

INSTANTIATE_TEST_SUITE_P (
    Values, Parameters,
    ::testing::Values (ParamCase { {}, 0, "0", "0" },
                       ParamCase { {}, 1, "1", "0" },
                       ParamCase { {}, 2, "50", "0.5" },
                       ParamCase { {}, 3, "0", "0.5" },
                       ParamCase { { "set=0,1" }, 0, "1", "1" },
                       ParamCase { { "set=1,0.4" }, 1, "3", "0.400000006" },
                       ParamCase { { "set=1,0.5" }, 1, "3.5", "0.5" },
                       ParamCase { { "set=2,0.015625" }, 2, "1.5625", "0.015625" },
                       ParamCase { { "set=2,0.6666667" }, 2, "66.6667", "0.666666746" },   // kept as 66.666672 %, read back / 100
                       ParamCase { { "set=2,1.5" }, 2, "150", "1.5" },
                       ParamCase { { "set=3,0" }, 3, "-18", "0" },
                       ParamCase { { "set=3,1" }, 3, "18", "1" },
                       ParamCase { { "set=3,0.486111104" }, 3, "-0.5", "0.486111104" },
                       ParamCase { { "text=2,75 %" }, 2, "75", "0.75" },
                       ParamCase { { "text=3,-6 dB" }, 3, "-6", "0.333333343" }));

//==============================================================================
// Renders of a noise burst at mix 100 % and 0 dB (the output is the wet
// signal alone) against a direct double-precision convolution with impulse
// response 1, converted to the host rate as the convolver does.
struct RenderCase
{
    int rate;
    int announcedBlock;
    int processBlock;   // 0: the announced size
};

void PrintTo (const RenderCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, block " << c.announcedBlock;
    if (c.processBlock > 0)
        *os << ", processed in " << c.processBlock;
}

class WetRender : public ::testing::TestWithParam<RenderCase>
{
};

TEST_P (WetRender, MatchesDirectConvolutionOfTheImpulse)
{
    const RenderCase c = GetParam();
    const Decoded decoded = decodeFlac (std::string (KVO_RESOURCE_DIR) + "/impulse1.flac");
    ASSERT_FALSE (decoded.failed);
    ASSERT_EQ (decoded.sampleRate, 44100u);
    ASSERT_EQ (decoded.channels.size(), 2u);
    ASSERT_EQ (decoded.channels[0].size(), 340317u);
    const auto h = impulseAtRate (decoded, c.rate);

    const int burst = 1536;
    const wav::Audio input = noise (burst, 1234u + (unsigned) c.rate + (unsigned) c.announcedBlock);
    const std::string in = workFile ("in.wav"), out = workFile ("out.wav");
    wav::write (in, input);

    // The tail covers the whole impulse: 7.8 s > 340317 / 44100 s.
    const HostRun run = runHost ({ "rate=" + std::to_string (c.rate), "block=" + std::to_string (c.announcedBlock), "resume",
                                   "set=2,1", "wait-load", "process-block=" + std::to_string (c.processBlock),
                                   "render=" + in + "," + out + ",7800", "suspend", "close" });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const wav::Audio output = wav::read (out);
    ASSERT_EQ (output.sampleRate, c.rate);
    ASSERT_EQ (output.numChannels(), 2);
    const std::size_t length = output.numFrames();
    ASSERT_GE (length, (std::size_t) burst + h[0].size() - 1);

    for (std::size_t ch = 0; ch < 2; ++ch)
        expectConvolution (output.channels[ch], 0, length, input.channels[ch], h[ch], "channel " + std::to_string (ch));
}

INSTANTIATE_TEST_SUITE_P (Rates, WetRender,
                          ::testing::Values (RenderCase { 44100, 512, 0 },
                                             RenderCase { 48000, 441, 0 },
                                             RenderCase { 44100, 8192, 0 },
                                             // A host exceeding the block size it announced.
                                             RenderCase { 48000, 1024, 8192 }));

//==============================================================================
// A render that starts right after open and resume, without waiting for the
// loader, has the reverb of the type selected then from its first sample:
// the type the plug-in starts with, or one the host set or restored from a
// chunk before resuming. Mix 100 %: the output is the wet signal alone.
struct StartCase
{
    int rate;
    int type;
    const char* how;   // "default", "set" or "chunk"
};

void PrintTo (const StartCase& c, std::ostream* os)
{
    *os << "type " << c.type << " (" << c.how << ") at " << c.rate << " Hz";
}

class ReverbFromTheFirstSample : public ::testing::TestWithParam<StartCase>
{
};

TEST_P (ReverbFromTheFirstSample, RenderRightAfterResume)
{
    const StartCase c = GetParam();
    const auto h = embeddedImpulse (c.type, c.rate);
    const wav::Audio input = noise (1536, 4321u + (unsigned) c.type);
    const std::string in = workFile ("in.wav"), out = workFile ("out.wav"), chunk = workFile ("chunk.bin");
    wav::write (in, input);

    std::vector<std::string> steps = { "open", "rate=" + std::to_string (c.rate), "block=512", "set=2,1" };
    if (std::string (c.how) == "set")
        steps.push_back ("set=1," + std::to_string ((c.type - 1) / 5.0));
    if (std::string (c.how) == "chunk")
    {
        // Mix 1 as well: the restore sets every parameter.
        writeBytes (chunk, stateChunk ("<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"" + std::to_string ((c.type - 1) / 5.0)
                                       + "\" mixID=\"1\" gainID=\"0.5\"/>"));
        steps.push_back ("load-state=" + chunk);
    }
    steps.insert (steps.end(), { "resume", "render=" + in + "," + out + ",300", "close" });

    const HostRun run = runHost (steps);
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const wav::Audio output = wav::read (out);
    ASSERT_EQ (output.numChannels(), 2);
    for (std::size_t ch = 0; ch < 2; ++ch)
        expectConvolution (output.channels[ch], 0, output.numFrames(), input.channels[ch], h[ch], "channel " + std::to_string (ch));
}

INSTANTIATE_TEST_SUITE_P (Starts, ReverbFromTheFirstSample,
                          ::testing::Values (StartCase { 44100, 1, "default" }, StartCase { 48000, 1, "default" },
                                             StartCase { 44100, 3, "set" }, StartCase { 48000, 3, "set" },
                                             StartCase { 44100, 1, "chunk" }, StartCase { 96000, 6, "chunk" }));

// A reverb-type change in the middle of a render, at a frame off the block
// grid (the host splits its block there). Offline (the host answers 4 to the
// process level) the plug-in loads the new type before that block: from the
// change on, the output is the new impulse's reverb of the input from there,
// the old tail dropped with the old engine. Live (1) the block is the quieted
// input, as while any live change loads.
TEST (TypeChangeInARender, OfflineSwitchesAtOnceLiveQuietsTheBlock)
{
    const int rate = 48000;
    const auto h1 = embeddedImpulse (1, rate), h4 = embeddedImpulse (4, rate);
    const std::size_t change = 5003, blockEnd = 5120;   // blocks of 512
    const wav::Audio input = noise (9000, 77u);
    const std::string in = workFile ("in.wav");
    wav::write (in, input);

    for (const int level : { 4, 1 })
    {
        SCOPED_TRACE ("process level " + std::to_string (level));
        const std::string out = workFile ("out" + std::to_string (level) + ".wav");
        const HostRun run = runHost ({ "open", "process-level=" + std::to_string (level), "rate=48000", "block=512", "set=2,1",
                                       "resume", "at=" + std::to_string (change) + ",1,0.6",
                                       "render=" + in + "," + out + ",200", "close" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const wav::Audio output = wav::read (out);
        ASSERT_EQ (output.numChannels(), 2);

        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            const auto& x = input.channels[ch];
            const auto& y = output.channels[ch];
            expectConvolution (y, 0, change, x, h1[ch], "before the change");
            if (level == 4)
            {
                const std::vector<float> rest (x.begin() + (std::ptrdiff_t) change, x.end());
                expectConvolution (y, change, output.numFrames(), rest, h4[ch], "after the change");
            }
            else
            {
                for (std::size_t i = change; i < blockEnd; ++i)
                    ASSERT_EQ (y[i], x[i] * 0.25f) << "channel " << ch << " frame " << i;
            }
        }
    }
}

// A host that starts freewheeling (an export) without resuming the plug-in:
// JUCE saw a live render at resume, and the host answers 4 only from then on.
// A type change there still switches at once, since the plug-in asks the host
// when a load is pending; a host that stays live gets the quieted block.
TEST (TypeChangeInARender, FreewheelStartedWithoutResumeSwitchesAtOnce)
{
    const int rate = 44100;
    const auto h3 = embeddedImpulse (3, rate);
    const wav::Audio first = noise (3000, 81u), second = noise (6000, 82u);
    const std::string in1 = workFile ("first.wav"), in2 = workFile ("second.wav");
    wav::write (in1, first);
    wav::write (in2, second);

    for (const int level : { 4, 1 })
    {
        SCOPED_TRACE ("process level during the second render " + std::to_string (level));
        const std::string out1 = workFile ("first-out.wav"), out2 = workFile ("second-out.wav");
        const HostRun run = runHost ({ "open", "process-level=1", "rate=44100", "block=256", "set=2,1", "resume",
                                       "render=" + in1 + "," + out1, "process-level=" + std::to_string (level),
                                       "set=1,0.4", "render=" + in2 + "," + out2, "close" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const wav::Audio output = wav::read (out2);
        ASSERT_EQ (output.numChannels(), 2);
        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            const auto& x = second.channels[ch];
            const auto& y = output.channels[ch];
            if (level == 4)
                expectConvolution (y, 0, output.numFrames(), x, h3[ch], "type 3 from the change on");
            else
                for (std::size_t i = 0; i < 256; ++i)
                    ASSERT_EQ (y[i], x[i] * 0.25f) << "channel " << ch << " frame " << i;
        }
    }
}

//==============================================================================
// The host's bypass call gives JUCE's bypassed processing: output channels
// with an input pass unchanged, the others are cleared, and the plug-in's
// callback does not run (so no impulse load is requested).
TEST (HostBypass, PassesInputAndPostsNoLoadRequest)
{
    const wav::Audio input = noise (4096, 7u);
    const wav::Audio probe = noise (256, 8u);
    const std::string in = workFile ("in.wav"), probeIn = workFile ("probe.wav");
    const std::string outBypassed = workFile ("bypassed.wav"), outAfter = workFile ("after.wav");
    wav::write (in, input);
    wav::write (probeIn, probe);

    // Reverb type 3 is chosen while host-bypassed; 700 ms exceed the loader's
    // 500 ms tick, yet the first block afterwards is still input * 0.25: the
    // request is posted only once the callback runs again.
    const HostRun run = runHost ({ "rate=44100", "block=256", "resume", "wait-load", "bypass=1", "set=1,0.4",
                                   "render=" + in + "," + outBypassed, "sleep=700", "bypass=0",
                                   "render=" + probeIn + "," + outAfter, "close" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run.value ("bypass.result"), "1");

    const wav::Audio bypassed = wav::read (outBypassed);
    EXPECT_EQ (bypassed.channels, input.channels);

    const wav::Audio after = wav::read (outAfter);
    ASSERT_EQ (after.numChannels(), 2);
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < probe.numFrames(); ++i)
            ASSERT_EQ (after.channels[(std::size_t) ch][i], probe.channels[(std::size_t) ch][i] * 0.25f) << ch << " " << i;
}

TEST (HostBypass, BypassParameterPassesInputWhileALoadIsPending)
{
    // Unlike the host's bypass, the parameter runs the plug-in's callback: the
    // new reverb type is requested at once, and the block still passes unchanged.
    const wav::Audio input = noise (4096, 9u);
    const std::string in = workFile ("in.wav"), out = workFile ("bypassed.wav");
    wav::write (in, input);

    const HostRun run = runHost ({ "rate=44100", "block=256", "resume", "wait-load", "set=0,1", "set=1,0.4",
                                   "render=" + in + "," + out, "close" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (wav::read (out).channels, input.channels);
}

TEST (HostBypass, MonoToStereoSlot)
{
    // A 16-bit mono file; the host feeds it to the one input of a {1 in, 2 out} slot.
    const std::string in = workFile ("mono16.wav");
    wav::Audio mono = noise (2048, 11u, 1);
    for (auto& v : mono.channels[0])
        v = std::round (v * 32768.0f) / 32768.0f;
    wav::write (in, mono, wav::Format::pcm16);

    const std::string hostOut = workFile ("host.wav"), paramOut = workFile ("param.wav");
    const HostRun run = runHost ({ "speakers=1,2", "rate=44100", "block=512", "resume", "bypass=1",
                                   "render=" + in + "," + hostOut, "bypass=0", "set=0,1",
                                   "render=" + in + "," + paramOut, "close" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    ASSERT_EQ (run.value ("speakers.1.2"), "1");

    // The host's bypass: the second output has no input and stays silent.
    const wav::Audio host = wav::read (hostOut);
    ASSERT_EQ (host.numChannels(), 2);
    EXPECT_EQ (host.channels[0], mono.channels[0]);
    EXPECT_EQ (host.channels[1], std::vector<float> (mono.numFrames(), 0.0f));

    // The bypass parameter: the plug-in copies the input to both outputs.
    const wav::Audio param = wav::read (paramOut);
    EXPECT_EQ (param.channels[0], mono.channels[0]);
    EXPECT_EQ (param.channels[1], mono.channels[0]);
}

//==============================================================================
TEST (StateChunk, DefaultChunkSaveAndRestore)
{
    const std::string defaults = workFile ("default.bin"), bank = workFile ("bank.bin"), program = workFile ("program.bin");
    const HostRun save = runHost ({ "save-state=" + defaults, "set=1,0.4", "set=2,0.25", "set=3,0.75",
                                    "save-state=" + bank, "save-state=" + program + ",program", "close" });
    ASSERT_EQ (save.exitCode, 0) << save.output;

    const std::string text = "<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\"/>";
    std::vector<unsigned char> expected = { 0x56, 0x43, 0x32, 0x21, 0x47, 0x00, 0x00, 0x00 };
    expected.insert (expected.end(), text.begin(), text.end());
    expected.push_back (0);
    ASSERT_EQ (expected.size(), 80u);
    EXPECT_EQ (readBytes (defaults), expected);

    const auto bankBytes = readBytes (bank);
    EXPECT_EQ (readBytes (program), bankBytes);
    const std::string bankText (bankBytes.begin() + 8, bankBytes.end() - 1);
    EXPECT_EQ (bankText, "<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"0.40000000596046448\" mixID=\"0.25\" gainID=\"0.75\"/>");

    for (const std::string& variant : { std::string(), std::string (",program") })
    {
        const HostRun restore = runHost ({ "load-state=" + (variant.empty() ? bank : program) + variant, "params", "host-stats", "close" });
        ASSERT_EQ (restore.exitCode, 0) << restore.output;
        EXPECT_EQ (restore.value ("param.1.value"), "0.400000006");
        EXPECT_EQ (restore.value ("param.1.display"), "3");
        EXPECT_EQ (restore.value ("param.2.display"), "25");
        EXPECT_EQ (restore.value ("param.3.display"), "9");
        EXPECT_EQ (restore.value ("host.automate"), "0");   // a restore does not notify the host
    }
}

TEST (StateChunk, RandomBytesChangeNothing)
{
    std::mt19937 rng (20240611u);
    std::vector<std::string> steps = { "rate=44100", "resume", "set=0,1", "set=1,0.6", "set=2,0.25", "set=3,0.125" };

    const std::size_t lengths[] = { 0, 1, 3, 8, 9, 12, 40, 80, 81, 200, 4096 };
    int n = 0;
    for (std::size_t length : lengths)
    {
        for (int variant = 0; variant < 4; ++variant)
        {
            std::vector<unsigned char> bytes (length);
            for (auto& b : bytes)
                b = (unsigned char) (rng() & 0xff);
            if (variant >= 1 && length >= 4)
                std::copy_n ((const unsigned char*) "VC2!", 4, bytes.begin());   // the right magic
            if (variant >= 2 && length >= 8)
            {
                const std::uint32_t l = variant == 2 ? (std::uint32_t) (length - 9) : (std::uint32_t) rng();
                for (int i = 0; i < 4; ++i)
                    bytes[4 + (std::size_t) i] = (unsigned char) (l >> (8 * i));
            }
            if (variant == 3 && length > 9)
                bytes[8] = '<';   // starts like XML, then garbage
            const std::string file = workFile ("random" + std::to_string (n++) + ".bin");
            writeBytes (file, bytes);
            steps.push_back ("load-state=" + file + (n % 2 == 0 ? ",program" : ""));
        }
    }
    steps.push_back ("silence=100");
    steps.push_back ("params");
    steps.push_back ("close");

    const HostRun run = runHost (steps);
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run.value ("param.0.value"), "1");
    EXPECT_EQ (run.value ("param.1.value"), "0.600000024");
    EXPECT_EQ (run.value ("param.2.value"), "0.25");
    EXPECT_EQ (run.value ("param.3.value"), "0.125");
}

//==============================================================================
// Call orders real hosts use: each must run to the end without a crash.
class CallOrder : public ::testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P (CallOrder, RunsCleanly)
{
    const HostRun run = runHost (GetParam());
    EXPECT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run.value ("entry"), "VSTPluginMain");
}

INSTANTIATE_TEST_SUITE_P (
    OddOrders, CallOrder,
    ::testing::Values (
        std::vector<std::string> { "info", "params", "save-state=/dev/null", "open", "info", "close" },   // queries before effOpen
        std::vector<std::string> { "close" },                                                           // closed without effOpen
        std::vector<std::string> { "open", "open", "resume", "resume", "silence=50", "suspend", "suspend", "close" },
        std::vector<std::string> { "suspend", "close" },
        std::vector<std::string> { "rate=44100", "rate=48000", "block=64", "block=8192", "resume", "silence=300", "close" },
        std::vector<std::string> { "resume", "silence=100", "rate=96000", "resume", "silence=100", "close" },
        std::vector<std::string> { "block=0", "resume", "silence=200", "close" },        // no usable block size
        std::vector<std::string> { "silence=200", "close" },                             // processing without resume
        std::vector<std::string> { "precision=64", "resume", "silence=50", "close" },
        std::vector<std::string> { "resume", "silence=50", "sleep=600", "silence=50", "set=1,1", "silence=50", "close" },
        std::vector<std::string> { "open", "rate=48000", "resume", "silence=200" },      // left open at exit
        std::vector<std::string> { "open", "resume", "wait-load", "sleep=100" }));       // left open after a load

TEST (CallOrder, SampleRateSetTwiceRendersAsSetOnce)
{
    const wav::Audio input = noise (8192, 12u);
    const std::string in = workFile ("in.wav"), twice = workFile ("twice.wav"), once = workFile ("once.wav");
    wav::write (in, input);

    const HostRun a = runHost ({ "rate=44100", "block=512", "rate=48000", "resume", "wait-load",
                                 "render=" + in + "," + twice + ",500", "close" });
    const HostRun b = runHost ({ "rate=48000", "block=512", "resume", "wait-load", "render=" + in + "," + once + ",500", "close" });
    ASSERT_EQ (a.exitCode, 0) << a.output;
    ASSERT_EQ (b.exitCode, 0) << b.output;
    EXPECT_EQ (wav::read (twice).channels, wav::read (once).channels);
}

//==============================================================================
// A host may announce blocks of up to 2^28 samples, for which the dry copy
// would take 4 GiB. Under an address-space limit below that, the resume must
// not throw into the host: the plug-in goes on, renders as it does after an
// ordinary resume, and allocates the copy of the blocks it actually gets.
TEST (VstBoundary, ABlockSizeThatCannotBeAllocatedKeepsThePlugInWorking)
{
    const wav::Audio input = noise (4000, 31u);
    const std::string in = workFile ("in.wav"), huge = workFile ("huge.wav"), plain = workFile ("plain.wav");
    wav::write (in, input);

    const HostRun a = runHost ({ "open", "rate=44100", "block=268435456", "process-block=512", "resume",
                                 "render=" + in + "," + huge + ",100", "close" },
                               "", "ulimit -v 3000000 && ");
    ASSERT_EQ (a.exitCode, 0) << a.output;
    const HostRun b = runHost ({ "open", "rate=44100", "block=512", "resume", "render=" + in + "," + plain + ",100", "close" });
    ASSERT_EQ (b.exitCode, 0) << b.output;

    EXPECT_EQ (wav::read (huge).channels, wav::read (plain).channels);
}

//==============================================================================
TEST (Editor, OpensUnderXvfb)
{
    if (! programExists ("Xvfb"))
        GTEST_SKIP() << "Xvfb not found: the editor test needs an X server (Debian package xvfb)";
    const qor::test::PrivateDisplay xvfb;
    ASSERT_FALSE (xvfb.display().empty()) << "Xvfb did not start";

    const std::string shot = workFile ("editor.ppm");
    // After the editor closes JUCE's message thread runs again: the loader
    // still loads a newly chosen reverb type.
    const HostRun run = runHost ({ "open", "rate=44100", "resume", "editor=500," + shot, "set=1,0.2", "wait-load", "close" }, "",
                                 "DISPLAY=" + xvfb.display() + " ");
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_EQ (run.value ("editor.rect"), "550x500");
    EXPECT_EQ (run.value ("editor.open"), "1");
    EXPECT_EQ (run.value ("editor.shot"), "550x500");
    EXPECT_EQ (run.value ("editor.closed"), "1");
    EXPECT_EQ (run.value ("wait-load"), "ok");

    // The window shows the editor: the background picture's dark face with
    // the bright photograph on the right (the host's own window is black).
    const auto ppm = readBytes (shot);
    const std::string header = "P6\n550 500\n255\n";
    ASSERT_EQ (ppm.size(), header.size() + 550u * 500u * 3u);
    ASSERT_TRUE (std::equal (header.begin(), header.end(), ppm.begin()));
    auto brightness = [&] (int x, int y) {
        const auto* p = ppm.data() + header.size() + 3 * ((std::size_t) y * 550 + (std::size_t) x);
        return (p[0] + p[1] + p[2]) / 3;
    };
    long dark = 0, bright = 0;
    for (int y = 0; y < 500; y += 5)
        for (int x = 0; x < 550; x += 5)
        {
            const int b = brightness (x, y);
            dark += b > 0 && b < 60;
            bright += b > 150;
        }
    EXPECT_GT (dark, 110L * 100L / 3) << "little of the dark face shows";
    EXPECT_GT (bright, 200L) << "nothing bright shows";
}

//==============================================================================
// A host creating the plug-in while the presets file where the plug-in keeps
// it is hostile, then handing it a hostile chunk of the same kind: the
// instance is created, keeps its settings, processes and closes; the file is
// left as it was.
TEST (HostileInput, PresetsFileAndChunkDoNotStopTheHost)
{
    const auto presets = qor::test::documents ("PRESETS", "preset1", "presetName", 1 << 20);
    const auto chunks = qor::test::documents ("MYPLUGINSETTINGS", "", "mixID", 64 * 1024);
    ASSERT_EQ (presets.size(), chunks.size());

    for (size_t i = 0; i < presets.size(); ++i)
    {
        SCOPED_TRACE (presets[i].what);
        const std::string home = workFile ("home" + std::to_string (i));
        const std::string folder = home + "/.config/QuarnelAudioTools/KVOstravelundReverb";
        ASSERT_EQ (std::system (("mkdir -p " + shellQuote (folder)).c_str()), 0);
        const std::string presetFile = folder + "/presets.xml";
        const std::vector<unsigned char> presetBytes (presets[i].bytes.begin(), presets[i].bytes.end());
        writeBytes (presetFile, presetBytes);

        std::vector<unsigned char> chunk { 0x56, 0x43, 0x32, 0x21 };
        for (int k = 0; k < 4; ++k)
            chunk.push_back ((unsigned char) (chunks[i].bytes.size() >> (8 * k)));
        chunk.insert (chunk.end(), chunks[i].bytes.begin(), chunks[i].bytes.end());
        chunk.push_back (0);
        const std::string chunkFile = workFile ("chunk" + std::to_string (i) + ".bin");
        writeBytes (chunkFile, chunk);

        const HostRun run = runHost ({ "info", "rate=44100", "resume", "set=2,0.25", "load-state=" + chunkFile,
                                       "load-state=" + chunkFile + ",program", "silence=50", "params", "close" },
                                     "", "HOME=" + shellQuote (home) + " ");
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_EQ (run.value ("param.2.value"), "0.25");
        EXPECT_EQ (run.value ("param.1.value"), "0");
        EXPECT_TRUE (readBytes (presetFile) == presetBytes);
    }
}
