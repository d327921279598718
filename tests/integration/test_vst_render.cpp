// The built VST 2.4 library through our test host: renders checked against a
// direct convolution, type changes within a render, the host's bypass, the
// state chunk and hostile input.

#include "VstHostSupport.h"

#include <gtest/gtest.h>

using namespace qor::test;

//==============================================================================
// Renders of a noise burst at mix 100 % and 0 dB (the output is the wet
// signal alone) against a direct double-precision convolution with impulse
// response 1, converted to the host rate as the convolver does.
struct RenderCase
{
    int rate;
    int announcedBlock;
    int processBlock; // 0: the announced size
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
    const char* how; // "default", "set" or "chunk"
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
        writeBytes (chunk, stateChunk ("<MYPLUGINSETTINGS bypassID=\"0\" revTypeID=\"" + std::to_string ((c.type - 1) / 5.0) + "\" mixID=\"1\" gainID=\"0.5\"/>"));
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
    const std::size_t change = 5003, blockEnd = 5120; // blocks of 512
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
        EXPECT_EQ (restore.value ("host.automate"), "0"); // a restore does not notify the host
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
                std::copy_n ((const unsigned char*) "VC2!", 4, bytes.begin()); // the right magic
            if (variant >= 2 && length >= 8)
            {
                const std::uint32_t l = variant == 2 ? (std::uint32_t) (length - 9) : (std::uint32_t) rng();
                for (int i = 0; i < 4; ++i)
                    bytes[4 + (std::size_t) i] = (unsigned char) (l >> (8 * i));
            }
            if (variant == 3 && length > 9)
                bytes[8] = '<'; // starts like XML, then garbage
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
