// The built VST 2.4 library, driven through our test host (tools/vsthost) as
// a real host would drive it: the exported symbols, the effect record and
// capability answers, parameters, odd call orders, a block size that cannot
// be allocated, and the editor.

#include "VstHostSupport.h"

#include <gtest/gtest.h>

using namespace qor::test;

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
        { "flags", "0x31" }, // editor | replacing | chunks; JUCE alone would add 0x200
        { "numPrograms", "1" },
        { "numParams", "4" },
        { "numInputs", "2" },
        { "numOutputs", "2" },
        { "initialDelay", "0" },
        { "uniqueID", "0x516f5672" },
        { "uniqueID.text", "QoVr" },
        { "version", "101" }, // JUCE alone would give 65537 for "1.0.1"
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
                       ParamCase { { "set=2,0.6666667" }, 2, "66.6667", "0.666666746" }, // kept as 66.666672 %, read back / 100
                       ParamCase { { "set=2,1.5" }, 2, "150", "1.5" },
                       ParamCase { { "set=3,0" }, 3, "-18", "0" },
                       ParamCase { { "set=3,1" }, 3, "18", "1" },
                       ParamCase { { "set=3,0.486111104" }, 3, "-0.5", "0.486111104" },
                       ParamCase { { "text=2,75 %" }, 2, "75", "0.75" },
                       ParamCase { { "text=3,-6 dB" }, 3, "-6", "0.333333343" }));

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
        std::vector<std::string> { "info", "params", "save-state=/dev/null", "open", "info", "close" }, // queries before effOpen
        std::vector<std::string> { "close" },                                                           // closed without effOpen
        std::vector<std::string> { "open", "open", "resume", "resume", "silence=50", "suspend", "suspend", "close" },
        std::vector<std::string> { "suspend", "close" },
        std::vector<std::string> { "rate=44100", "rate=48000", "block=64", "block=8192", "resume", "silence=300", "close" },
        std::vector<std::string> { "resume", "silence=100", "rate=96000", "resume", "silence=100", "close" },
        std::vector<std::string> { "block=0", "resume", "silence=200", "close" }, // no usable block size
        std::vector<std::string> { "silence=200", "close" },                      // processing without resume
        std::vector<std::string> { "precision=64", "resume", "silence=50", "close" },
        std::vector<std::string> { "resume", "silence=50", "sleep=600", "silence=50", "set=1,1", "silence=50", "close" },
        std::vector<std::string> { "open", "rate=48000", "resume", "silence=200" }, // left open at exit
        std::vector<std::string> { "open", "resume", "wait-load", "sleep=100" }));  // left open after a load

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
    auto brightness = [&] (int x, int y)
    {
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
