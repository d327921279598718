// Fuzz target: the host state chunk through Processor::setStateInformation.
// A chunk the reader refuses (or whose root is not ours) must leave every
// parameter bit for bit as it was; an accepted one must leave finite values
// that the processor saves and restores unchanged.

#include "FuzzTarget.h"
#include "HostState.h"
#include "HostileXml.h"
#include "Processor.h"

#include <cmath>

namespace
{

// Written into the parameters before each chunk, so any change a refused chunk makes shows up as
// different bits.
const std::vector<float> known { 1.0f, 0.6f, 0.25f, 0.75f };

// The environment is declared first, so HOME and the message manager are set up before the
// processor is built.
struct Fixture
{
    fuzz::Environment environment;
    qor::Processor processor;

    ~Fixture() { fuzz::printCounts ("fuzz_state_chunk"); }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Set per chunk: it parsed and its root is ours.
bool lastAccepted = false;

// Compares the tag to MYPLUGINSETTINGS, folding only ASCII a to z to upper case.
// "mypluginsettings" matches, while a tag of another length fails at once.
bool isOurTag (const juce::String& tag)
{
    const std::string ours = "MYPLUGINSETTINGS", t = tag.toStdString();

    if (t.size() != ours.size())
        return false;

    for (std::size_t i = 0; i < t.size(); ++i)
        if ((t[i] >= 'a' && t[i] <= 'z' ? (char) (t[i] - 'a' + 'A') : t[i]) != ours[i])
            return false;

    return true;
}

// Wraps text as "VC2!", then the text's length in four bytes (low byte first), then the text and a
// trailing NUL. A 70-byte text gives the length bytes 70, 0, 0, 0.
std::string frame (const std::string& text)
{
    std::string b = "VC2!";
    for (int i = 0; i < 4; ++i)
        b += (char) ((text.size() >> (8 * i)) & 0xFF);
    return b + text + std::string (1, '\0');
}

} // namespace

std::vector<std::string> kvoFuzzSeeds()
{
    std::vector<std::string> seeds {
        frame (R"(<MYPLUGINSETTINGS bypassID="0" revTypeID="0" mixID="0.5" gainID="0.5"/>)"),
        frame (R"(<MYPLUGINSETTINGS bypassID="1" revTypeID="0.40000000596046448" mixID="1.5" gainID="-9.9999997473787516e-005"/>)"),
        frame ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- saved -->\n<mypluginsettings mixID='&#48;.5'><a b=\"1\">t<![CDATA[x]]></a></mypluginsettings>\n"),
        frame (qor::test::nested ("MYPLUGINSETTINGS", 255)),
    };

    for (const auto& d : qor::test::documents ("MYPLUGINSETTINGS", "", "mixID", 4096))
        if (d.bytes.size() < 8192)
            seeds.push_back (frame (d.bytes));

    return seeds;
}

bool kvoFuzzLastAccepted() { return lastAccepted; }

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The processor takes the size as an int, so larger inputs are skipped.
    if (size > (std::size_t) std::numeric_limits<int>::max())
        return 0;

    auto& processor = fixture().processor;
    fuzz::setValues (processor, known);
    processor.setStateInformation (data, (int) size);
    const auto after = fuzz::values (processor);

    // The verdict is worked out after the processor's call and apart from it, so the check tests
    // what setStateInformation actually did.
    const auto element = qor::parseStateChunk (data, (int) size);
    lastAccepted = element != nullptr && isOurTag (element->getTagName());

    if (! lastAccepted)
    {
        ++fuzz::counts().rejected;
        fuzz::check (fuzz::sameBits (after, known), "a refused chunk changed a parameter");
        ++fuzz::counts().rejectedWithParametersUnchanged;
        return 0;
    }

    ++fuzz::counts().accepted;

    for (auto v : after)
        fuzz::check (std::isfinite (v), "a restored value is not finite");

    // A round trip: save the state, reset to the known values, restore, and expect bit-identical
    // values.
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);
    fuzz::setValues (processor, known);
    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    fuzz::check (fuzz::sameBits (fuzz::values (processor), after), "the saved state did not restore the same values");
    return 0;
}
