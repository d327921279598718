// Fuzz target: the presets file through the preset store. The bytes are
// written where the store reads them; a file the reader refuses gives the
// store nothing (no preset, no parameter change on loading one) and is kept
// whole in the backup by the next write; an accepted file gives the store
// exactly the reader's tree, whose presets apply finite values and which the
// store writes in a form that reads back to the same elements.

#include "FuzzTarget.h"
#include "HostileXml.h"
#include "PresetStore.h"
#include "Processor.h"

#include <cmath>

namespace
{

const std::vector<float> known { 1.0f, 0.6f, 0.25f, 0.75f };

// Members are built in the order declared, so the scratch HOME and the message manager exist
// before the processor is made, and folder, file and backup all lie inside that scratch folder.
// The counts are printed when the static fixture is destroyed at exit.
struct Fixture
{
    fuzz::Environment environment;
    qor::Processor processor;
    juce::File folder { environment.folder.getChildFile ("store") };
    juce::File file { folder.getChildFile ("presets.xml") };
    juce::File backup { folder.getChildFile ("presets-backup.xml") };

    ~Fixture() { fuzz::printCounts ("fuzz_presets"); }
};

// One fixture per process, built on the first call, so the same processor serves every input.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Whether the current input parsed; the driver reads it through kvoFuzzLastAccepted.
bool lastAccepted = false;

// True for input made only of spaces, tabs, CR and LF, and for empty input. Such a refused file
// must get no backup on the next write. For example, "\r\n " is blank, but "\r\nx" is not.
bool isBlank (const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != ' ' && data[i] != '\t' && data[i] != '\r' && data[i] != '\n')
            return false;

    return true;
}

// Counts child elements and leaves text nodes out. Loose text between presets therefore does not
// change the count compared after a write and read-back.
int countElements (const juce::XmlElement& e)
{
    int n = 0;
    for (auto* child = e.getFirstChildElement(); child != nullptr; child = child->getNextElement())
        if (! child->isTextElement())
            ++n;
    return n;
}

} // namespace

std::vector<std::string> kvoFuzzSeeds()
{
    std::vector<std::string> seeds {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PRESETS>\r\n"
        "  <preset1 bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"Warm Hall\"/>\r\n"
        "  <preset2 bypassID=\"0\" revTypeID=\"1\" mixID=\"0.515625\" gainID=\"0.0078125\"\r\n"
        "           presetName=\"Caf&#233; &amp; &quot;Hall&quot;\"/>\r\n</PRESETS>\r\n",
        "<?xml version=\"1.0\"?>\n<!-- mine -->\n<MyPresets version=\"2\">\n"
        "  <p mixID=\"0.25\" presetName=\"Hand\"><note>keep</note></p>\n  loose &amp; text<![CDATA[ <x> ]]>\n"
        "  <other mixID='1e39' gainID=\"nan\"/>\n</MyPresets>\n",
        "\xEF\xBB\xBF<PRESETS><p presetName=\"\xF0\x9F\x8E\xB9\" mixID=\"-0.5\"/></PRESETS>",
        std::string ("\xFF\xFE<\0P\0/\0>\0", 10),
        qor::test::nested ("PRESETS", 255),
    };

    // Only generated documents under 8192 bytes are kept as seeds.
    for (const auto& d : qor::test::documents ("PRESETS", "preset1", "presetName", 4096))
        if (d.bytes.size() < 8192)
            seeds.push_back (d.bytes);

    return seeds;
}

bool kvoFuzzLastAccepted() { return lastAccepted; }

// Builds the fixture before the driver starts timing runs.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& f = fixture();
    auto& processor = f.processor;
    // Removing the whole folder drops any backup the previous input left behind. Without this, the
    // backup check further down could see a stale file.
    f.folder.deleteRecursively();
    fuzz::check (f.folder.createDirectory().wasOk() && f.file.replaceWithData (data, size), "cannot write the file");

    // The expected verdict comes from parsing the same bytes directly, apart from the store.
    const auto parsed = qor::PresetStore::parseFileData (juce::MemoryBlock (data, size));
    lastAccepted = parsed != nullptr;
    fuzz::setValues (processor, known);

    // The store is made after the file is written, so anything it holds can only come from these
    // bytes.
    qor::PresetStore store (&processor.getParameters(), f.file);

    if (parsed == nullptr)
    {
        ++fuzz::counts().rejected;
        fuzz::check (store.getNumPresets() == 0 && store.getPresets().getTagName() == "PRESETS" && store.getPresets().getNumAttributes() == 0,
                     "a refused file gave the store content");
        // Loading preset 1 from an empty store must not touch the parameters that were just set to
        // the known values.
        store.loadPreset (1);
        fuzz::check (fuzz::sameBits (fuzz::values (processor), known), "a refused file changed a parameter");
        ++fuzz::counts().rejectedWithParametersUnchanged;

        // The first write keeps the refused bytes whole.
        fuzz::check (store.addPreset ("fuzz"), "the store could not write");
        juce::MemoryBlock kept;
        const bool blank = isBlank (data, size);
        // A blank refused file must leave no backup, and any other refused file must leave one.
        // For empty input, blank is true, so the backup must not exist.
        fuzz::check (blank != f.backup.existsAsFile(), "backup kept for a blank file, or missing");
        fuzz::check (blank || (f.backup.loadFileAsData (kept) && kept == juce::MemoryBlock (data, size)),
                     "the backup differs from the refused file");
        return 0;
    }

    ++fuzz::counts().accepted;
    // The false argument makes attribute order count, so the store's tree must match the parsed
    // tree attribute for attribute, in order.
    fuzz::check (store.getPresets().isEquivalentTo (parsed.get(), false), "the store holds another tree");
    fuzz::check (store.getPresetNames().size() == parsed->getNumChildElements(), "names and presets differ");

    // Preset ids start at 1, and at most three presets are loaded for each input. With 5 presets
    // this loads ids 1 to 3; with 0 presets it loads none.
    for (int id = 1; id <= std::min (3, store.getNumPresets()); ++id)
    {
        store.loadPreset (id);

        for (auto v : fuzz::values (processor))
            fuzz::check (std::isfinite (v), "a preset applied a value that is not finite");
    }

    const auto written = qor::PresetStore::createFileData (*parsed);

    // Output over 1 MiB is not parsed again, which keeps a single run short. The read-back
    // compares the root tag and the element count, not the full tree.
    if (written.getSize() <= 1024 * 1024)
    {
        const auto again = qor::PresetStore::parseFileData (written);
        fuzz::check (again != nullptr && countElements (*again) == countElements (*parsed) && again->getTagName() == parsed->getTagName(),
                     "the store's own bytes do not read back");
    }

    return 0;
}
