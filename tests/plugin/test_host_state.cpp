// Host state: the chunk byte for byte, restoring, and the rejection of
// chunks that are not ours.

#include "FloatBits.h"
#include "HostState.h"
#include "HostileXml.h"
#include "ParamStep.h"
#include "PresetTestFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace qor;

namespace
{

using Bytes = std::vector<unsigned char>;

// The four parameters with the plug-in's state calls; it counts everything
// the host would hear.
class StateProcessor : public test::FourParamProcessor
    , private juce::AudioProcessorListener
{
public:
    // With false the processor uses the plug-in's own ranges; with true, any float reaches
    // setValue unchanged, which the round-trip test below relies on for values beyond 0..1.
    explicit StateProcessor (bool identityRanges = false)
        : FourParamProcessor (identityRanges)
    {
        // Registering itself lets hostNotifications count every callback a host listener would
        // get, so a test can demand that a restore sent none.
        addListener (this);
    }

    // Unregisters in the derived destructor, while the listener overrides still exist, so no
    // callback can reach a half-destroyed object.
    ~StateProcessor() override { removeListener (this); }

    // The static_cast relies on every parameter of FourParamProcessor being a ParamStep; the index
    // is not checked.
    qor::ParamStep& param (int i) { return *static_cast<qor::ParamStep*> (getParameters()[i]); }

    // Copies the chunk out of the MemoryBlock into a byte vector, so it can be compared directly
    // with frame() output and cut or damaged byte by byte.
    Bytes save()
    {
        juce::MemoryBlock block;
        getStateInformation (block);
        auto* d = static_cast<const unsigned char*> (block.getData());
        return Bytes (d, d + block.getSize());
    }

    // An exactly sized heap copy, so that a sanitizer sees any read beyond it.
    void restore (const Bytes& chunk)
    {
        // At least one byte is allocated, so an empty chunk still passes a real pointer, with size
        // 0.
        auto copy = std::make_unique<unsigned char[]> (std::max<size_t> (chunk.size(), 1));
        std::copy (chunk.begin(), chunk.end(), copy.get());
        setStateInformation (copy.get(), (int) chunk.size());
    }

    // One counter for parameter changes, processor changes and gesture begin and end alike; any of
    // them during a restore is a failure.
    int hostNotifications = 0;

    // Routes the host calls to the free functions, so these tests exercise writeStateChunk and
    // readStateChunk on this processor's parameter list.
    void getStateInformation (juce::MemoryBlock& dest) override { qor::writeStateChunk (getParameters(), dest); }
    void setStateInformation (const void* data, int size) override { qor::readStateChunk (data, size, getParameters()); }

private:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++hostNotifications; }
    void audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails&) override { ++hostNotifications; }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++hostNotifications; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++hostNotifications; }
};

// Restoring this text gives the values 0, 0, 0.5 and 0.5; it is 71 characters, so with the 8-byte
// header and the final zero the chunk is 80 bytes.
const std::string defaultText = R"(<MYPLUGINSETTINGS bypassID="0" revTypeID="0" mixID="0.5" gainID="0.5"/>)";

using test::frame;

// Overwrites bytes 4 to 7 with the length, least significant byte first: 100000 (0x186A0) becomes
// A0 86 01 00. The chunk must already have at least 8 bytes.
Bytes withLength (Bytes b, juce::uint32 length)
{
    for (int i = 0; i < 4; ++i)
        b[4 + (size_t) i] = (unsigned char) (length >> (8 * i));

    return b;
}

// Drops the 8-byte header and the last byte, the final zero, so the chunk needs at least 9 bytes.
std::string text (const Bytes& chunk)
{
    return std::string (chunk.begin() + 8, chunk.end() - 1);
}

// Compares bit patterns rather than using ==, so 0.0 and -0.0 count as different and a NaN counts
// as equal to the same NaN.
bool sameBits (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

// A state different from the defaults in every parameter; each value maps to
// a real value and back to the same float.
const std::vector<float> someState { 1.0f, 0.6f, 0.25f, 0.75f };

} // namespace

TEST (HostState, DefaultChunkIsExactly80Bytes)
{
    StateProcessor p;
    const auto chunk = p.save();

    ASSERT_EQ (chunk.size(), 80u);
    EXPECT_EQ (chunk, frame (defaultText));
    // Besides the size, the first 12 bytes and the last 4 are pinned, so any change to the header
    // or the end of the text shows.
    EXPECT_EQ (Bytes (chunk.begin(), chunk.begin() + 12),
               (Bytes { 0x56, 0x43, 0x32, 0x21, 0x47, 0x00, 0x00, 0x00, 0x3C, 0x4D, 0x59, 0x50 }));
    EXPECT_EQ (Bytes (chunk.end() - 4, chunk.end()), (Bytes { 0x22, 0x2F, 0x3E, 0x00 }));

    // The destination is replaced, not appended to.
    juce::MemoryBlock block (1000, true);
    // The block starts as 1000 zero bytes; a size of 80 afterwards shows the old contents were
    // dropped rather than appended to.
    p.getStateInformation (block);
    EXPECT_EQ (block.getSize(), 80u);
}

TEST (HostState, SavedTextOfSettings)
{
    StateProcessor p;
    p.param (1).setValue (0.4f);  // reverb type 3
    p.param (2).setValue (1.5f);  // mix 150 %
    p.param (3).setValue (-0.5f); // -36 dB
    p.param (0).setValue (1.0f);

    // The float 0.4f is written with 17 significant digits, which is what brings it back bit for
    // bit; 1.5 and -0.5 lie outside 0..1 and are written as they stand, not clamped.
    EXPECT_EQ (text (p.save()),
               R"(<MYPLUGINSETTINGS bypassID="1" revTypeID="0.40000000596046448" mixID="1.5" gainID="-0.5"/>)");

    // Only parameters with an ID take part.
    struct Plain : juce::AudioProcessorParameter
    {
        float getValue() const override { return 0.5f; }
        void setValue (float) override {}
        float getDefaultValue() const override { return 0.0f; }
        juce::String getName (int) const override { return "plain"; }
        juce::String getLabel() const override { return {}; }
        float getValueForText (const juce::String&) const override { return 0.0f; }
    } plain;

    // Only the bypass parameter has an ID in this list, so the text ends after bypassID and the
    // plain parameter adds nothing.
    juce::Array<juce::AudioProcessorParameter*> list;
    list.add (&p.param (0));
    list.add (&plain);
    juce::MemoryBlock block;
    qor::writeStateChunk (list, block);
    const auto* d = static_cast<const unsigned char*> (block.getData());
    EXPECT_EQ (text (Bytes (d, d + block.getSize())), R"(<MYPLUGINSETTINGS bypassID="1"/>)");
}

// Every grid value of every parameter, plus values outside 0..1, comes back
// bit for bit.
TEST (HostState, RoundTripOfEveryValue)
{
    // The plug-in's ranges: every grid point of every parameter.
    {
        StateProcessor source, target;
        // The number of grid steps for each parameter; k / steps walks every grid point, so for
        // mix (64 steps) k = 16 gives 0.25.
        const int steps[] = { 1, 5, 64, 72 };

        for (int i = 0; i < 4; ++i)
            for (int k = 0; k <= steps[i]; ++k)
            {
                auto s = someState;
                s[(size_t) i] = (float) k / (float) steps[i];
                source.setValues (s);
                // Checked before saving, so a later mismatch can only come from the chunk and not
                // from setValues.
                ASSERT_TRUE (sameBits (source.values(), s));
                // The target is zeroed first, so a restore that applied nothing cannot pass by
                // luck.
                target.setValues ({ 0.0f, 0.0f, 0.0f, 0.0f });
                target.restore (source.save());
                ASSERT_TRUE (sameBits (target.values(), s)) << text (source.save());
            }
    }

    // Identity ranges: any float, in and beyond 0..1, reaches setValue unchanged.
    StateProcessor source (true), target (true);
    // Extremes: tiny, huge and negative values, the smallest denormal, the largest float, and the
    // negative smallest normal.
    std::vector<std::vector<float>> states { { 1e-30f, -1e30f, std::numeric_limits<float>::denorm_min(), 0.0001f },
                                             { std::numeric_limits<float>::max(), -std::numeric_limits<float>::min(), 0.2f, 2.0f / 3.0f } };
    // A fixed seed, so a failing state comes back on every run.
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> wide (-3.0f, 3.0f);

    for (int i = 0; i < 500; ++i)
        states.push_back ({ wide (rng), wide (rng), wide (rng), wide (rng) });

    for (const auto& s : states)
    {
        source.setValues (s);
        target.setValues ({ 0.1f, 0.1f, 0.1f, 0.1f });
        target.restore (source.save());
        ASSERT_TRUE (sameBits (target.values(), s)) << text (source.save());
    }
}

TEST (HostState, RestoreAppliesAttributes)
{
    struct Row
    {
        const char* text;
        std::vector<float> expected;
    };
    const auto unchanged = someState;
    // Each row is framed and restored onto someState: a missing attribute keeps its value, the tag
    // matches in any case but attribute names do not, text without a number gives 0, a value
    // beyond float keeps the old one, and a duplicate attribute is read from its first occurrence.
    const Row rows[] = {
        { R"(<MYPLUGINSETTINGS bypassID="0" revTypeID="0" mixID="0.5" gainID="0.5"/>)", { 0.0f, 0.0f, 0.5f, 0.5f } },
        { R"(<mypluginsettings bypassID="0" revTypeID="0" mixID="0.5" gainID="0.5"/>)", { 0.0f, 0.0f, 0.5f, 0.5f } },
        { R"(<MYPLUGINSETTINGS mixID="1"/>)", { 1.0f, 0.6f, 1.0f, 0.75f } },
        { R"(<MYPLUGINSETTINGS MIXID="1"/>)", unchanged },
        { R"(<MYPLUGINSETTINGS gainID="-1" revTypeID="1.2"/>)", { 1.0f, 1.2f, 0.25f, -1.0f } },
        { R"(<MYPLUGINSETTINGS mixID="abc" gainID=""/>)", { 1.0f, 0.6f, 0.0f, 0.0f } }, // no number: 0
        { R"(<MYPLUGINSETTINGS mixID="nan" gainID="-inf"/>)", { 1.0f, 0.6f, 0.0f, 0.0f } },
        { R"(<MYPLUGINSETTINGS mixID="1e39" gainID="-1e400"/>)", unchanged },    // beyond float: kept
        { R"(<MYPLUGINSETTINGS mixID="1e37" gainID="-1e37"/>)", unchanged },     // real value beyond float: kept
        { R"(<MYPLUGINSETTINGS mixID="1e36"/>)", { 1.0f, 0.6f, 1e36f, 0.75f } }, // real value 1e38: applied
        { R"(<MYPLUGINSETTINGS mixID=" 0.5xyz" gainID="25e-2"/>)", { 1.0f, 0.6f, 0.5f, 0.25f } },
        { R"(<MYPLUGINSETTINGS mixID="0.1" mixID="0.9"/>)", { 1.0f, 0.6f, 0.1f, 0.75f } }, // the first counts
        { R"(<MYPLUGINSETTINGS mixID = '&#48;.5' other="x"><child a="1"/>text<!--c--></MYPLUGINSETTINGS>)", { 1.0f, 0.6f, 0.5f, 0.75f } },
        { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- saved -->\n<MYPLUGINSETTINGS mixID=\"0\"/>\n", { 1.0f, 0.6f, 0.0f, 0.75f } },
        { "\xEF\xBB\xBF<MYPLUGINSETTINGS mixID=\"0\"/>", { 1.0f, 0.6f, 0.0f, 0.75f } },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.text);
        StateProcessor p;
        p.setValues (someState);
        p.restore (frame (r.text));
        EXPECT_TRUE (sameBits (p.values(), r.expected));
        // A restore must not notify the host listener at all.
        EXPECT_EQ (p.hostNotifications, 0);
    }

    StateProcessor p;
    // The stored real values follow from normalised values outside 0..1: -1 for gain gives -54,
    // and 1.2 for the reverb type gives 7.
    p.restore (frame (R"(<MYPLUGINSETTINGS gainID="-1" revTypeID="1.2"/>)"));
    EXPECT_EQ (p.param (3).value.load(), -54.0f);
    EXPECT_EQ (p.param (1).value.load(), 7.0f);
}

TEST (HostState, FramingVariantsThatAreRead)
{
    const auto full = frame (defaultText);

    // No final zero byte.
    StateProcessor a;
    a.setValues (someState);
    // Without the final zero the 79 bytes are still read in full.
    a.restore (frame (defaultText, false));
    EXPECT_EQ (a.values(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));

    // A length field beyond the data is cut to the data.
    StateProcessor b;
    b.setValues (someState);
    // The length field claims 100000 bytes; only the 72 actually there are used.
    b.restore (withLength (full, 100000));
    EXPECT_EQ (b.values(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));

    // The framework's own framing of the element (with its XML declaration).
    StateProcessor c;
    c.setValues (someState);
    juce::XmlElement xml ("MYPLUGINSETTINGS");
    xml.setAttribute ("gainID", "0.25");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    // Called directly rather than through restore, because the block is already framed by the
    // framework's copyXmlToBinary.
    c.setStateInformation (block.getData(), (int) block.getSize());
    EXPECT_EQ (c.values(), (std::vector<float> { 1.0f, 0.6f, 0.25f, 0.25f }));
}

TEST (HostState, UnrecognisedChunksChangeNothing)
{
    const auto full = frame (defaultText);
    auto changedFirst = full;
    // Flips the lowest bit of the first header byte, so only the header differs from a valid
    // chunk.
    changedFirst[0] ^= 1;

    struct Row
    {
        const char* what;
        Bytes chunk;
    };
    const Row rows[] = {
        { "empty", {} },
        { "8 bytes", Bytes (full.begin(), full.begin() + 8) },
        { "first byte changed", changedFirst },
        { "length 0", withLength (full, 0) },
        { "length 2^31", withLength (full, 0x80000000u) },
        { "length -1", withLength (full, 0xFFFFFFFFu) },
        { "length cuts the text", withLength (full, 70) },
        { "data cuts the text", Bytes (full.begin(), full.end() - 3) },
        { "zero byte inside", [&]
          { auto b = full; b[40] = 0; return b; }() },
        { "only zero text", frame (std::string (1, '\0')) },
        { "blank", frame ("   ") },
        { "other tag", frame (R"(<OTHERSETTINGS mixID="1"/>)") },
        { "no end", frame (R"(<MYPLUGINSETTINGS mixID="1">)") },
        { "unclosed child", frame (R"(<MYPLUGINSETTINGS mixID="1"><a></MYPLUGINSETTINGS>)") },
        { "wrong end tag", frame (R"(<MYPLUGINSETTINGS mixID="1"></MYPLUGINSETTING>)") },
        { "unquoted", frame (R"(<MYPLUGINSETTINGS mixID=1/>)") },
        { "unterminated value", frame (R"(<MYPLUGINSETTINGS mixID="1/>)") },
        { "no blank between", frame (R"(<MYPLUGINSETTINGS mixID="1"gainID="1"/>)") },
        { "no equals", frame (R"(<MYPLUGINSETTINGS mixID "1"/>)") },
        { "angle in value", frame (R"(<MYPLUGINSETTINGS mixID="<1"/>)") },
        { "unknown entity", frame (R"(<MYPLUGINSETTINGS mixID="&one;"/>)") },
        { "null character reference", frame (R"(<MYPLUGINSETTINGS mixID="&#0;"/>)") },
        { "unterminated comment", frame (R"(<!-- <MYPLUGINSETTINGS mixID="1"/>)") },
        { "text before", frame (R"(x<MYPLUGINSETTINGS mixID="1"/>)") },
        { "text after", frame (R"(<MYPLUGINSETTINGS mixID="1"/>x)") },
        { "two roots", frame (R"(<MYPLUGINSETTINGS mixID="1"/><MYPLUGINSETTINGS/>)") },
        { "bad name", frame (R"(<1MYPLUGINSETTINGS mixID="1"/>)") },
        { "declaration only", frame (R"(<?xml version="1.0"?>)") },
        { "not text", Bytes { 0x56, 0x43, 0x32, 0x21, 4, 0, 0, 0, 0xFF, 0xFE, 0x00, 0x3C } },
    };

    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.what);
        StateProcessor p;
        p.setValues (someState);
        p.restore (r.chunk);
        EXPECT_TRUE (sameBits (p.values(), someState));

        // The chunk with another tag is only required to change nothing; every other row must also
        // fail to parse.
        if (std::string (r.what) != "other tag")
        {
            EXPECT_EQ (qor::parseStateChunk (r.chunk.data(), (int) r.chunk.size()), nullptr);
        }
    }

    StateProcessor p;
    p.setValues (someState);
    // A null pointer with a positive size and a valid pointer with a negative size must both be
    // ignored.
    p.setStateInformation (nullptr, 80);
    p.setStateInformation (full.data(), -5);
    EXPECT_TRUE (sameBits (p.values(), someState));
}

// The documents that crashed or hung the framework's parser, as chunks, and
// the text's 64 KiB cap to the byte (the text ends at the first zero byte).
TEST (HostState, HostileChunksChangeNothing)
{
    for (const auto& d : qor::test::documents ("MYPLUGINSETTINGS", "", "mixID", 64 * 1024))
    {
        SCOPED_TRACE (d.what);
        const auto chunk = frame (d.bytes);
        StateProcessor p;
        p.setValues (someState);
        p.restore (chunk);
        EXPECT_TRUE (sameBits (p.values(), someState));
        EXPECT_EQ (qor::parseStateChunk (chunk.data(), (int) chunk.size()), nullptr);
    }

    std::string atCap = R"(<MYPLUGINSETTINGS mixID="1"/>)";
    // Pads with spaces before the closing "/>" until the text is exactly 64 * 1024 bytes; one more
    // space, as in the second row, puts it over the cap, so mix keeps 0.25.
    atCap.insert (atCap.size() - 2, 64 * 1024 - atCap.size(), ' ');
    auto trailing = frame (atCap);
    // After the final zero come 100000 bytes the length field covers; the text still ends at that
    // zero, so it is the exact cap and is read.
    trailing.insert (trailing.end(), 100000, 'x');
    struct Row
    {
        Bytes chunk;
        float mix;
    };
    const Row rows[] = { { frame (atCap), 1.0f }, { frame (atCap + " "), someState[2] }, { withLength (trailing, (juce::uint32) (trailing.size() - 8)), 1.0f } };

    for (const auto& [chunk, mix] : rows)
    {
        StateProcessor p;
        p.setValues (someState);
        p.restore (chunk);
        EXPECT_EQ (p.values()[2], mix);
    }
}

// Every prefix of a valid chunk: ignored while the text is cut, read once
// the whole element is there.
TEST (HostState, EveryTruncationOfAValidChunk)
{
    const auto full = frame (defaultText);

    for (size_t n = 0; n <= full.size(); ++n)
    {
        StateProcessor p;
        p.setValues (someState);
        p.restore (Bytes (full.begin(), full.begin() + (long) n));
        // The default text is 71 bytes, so prefixes of 79 bytes or more hold the whole element; as
        // above, the final zero is not needed.
        const bool complete = n >= 8 + defaultText.size();
        EXPECT_TRUE (sameBits (p.values(), complete ? std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f } : someState))
            << n << " bytes";
    }
}

// Seeded random bytes, raw and framed, and random damage to a valid chunk:
// never a crash, never a read outside the data (checked under the address
// sanitizer), random bytes never change a parameter, and a damaged default
// chunk never leaves a parameter undefined.
TEST (HostState, RandomBytesFuzz)
{
    std::mt19937 rng (1234);
    std::uniform_int_distribution<int> byte (0, 255);
    // Raw and noise lengths both run from 0 to 300 bytes.
    std::uniform_int_distribution<int> length (0, 300);
    const std::string alphabet = "<>/=\"' &;#x?!-[]MYPLUGINSETTINGSmixIDgain0123456789.e+\n";
    const auto full = frame (defaultText);

    for (int i = 0; i < 3000; ++i)
    {
        StateProcessor p;
        p.setValues (someState);

        Bytes raw ((size_t) length (rng));
        for (auto& b : raw)
            b = (unsigned char) byte (rng);

        p.restore (raw);
        ASSERT_TRUE (sameBits (p.values(), someState)) << "raw case " << i;

        // Framed XML-ish noise: parsed or ignored, without a crash.
        std::string noise ((size_t) length (rng), ' ');
        for (auto& c : noise)
            c = alphabet[(size_t) byte (rng) % alphabet.size()];

        // The result is not checked: noise may form valid attributes; only a crash or an
        // out-of-bounds read fails.
        p.restore (frame ("<MYPLUGINSETTINGS " + noise));

        // A valid chunk with a few bytes damaged (the frame included).
        StateProcessor q;
        auto damaged = full;
        // One to four bytes anywhere, the header included, so damage may hit the frame or the
        // text.
        for (int k = 0, n = 1 + byte (rng) % 4; k < n; ++k)
            damaged[(size_t) byte (rng) % damaged.size()] = (unsigned char) byte (rng);

        q.restore (damaged);

        // Damage may turn the text into other valid numbers, so only finiteness is demanded, not
        // the default values.
        for (auto v : q.values())
            ASSERT_TRUE (std::isfinite (v)) << "case " << i;
    }
}
