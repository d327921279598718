// The preset store: the file's exact bytes, names and positions, what the
// host hears on loading, damaged and foreign files, two instances sharing
// one file, and writes that fail.

#include "HostileXml.h"
#include "PresetTestFixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

using namespace qor;

namespace
{
using qor::test::bytesOf;
using qor::test::fileBytes;
using qor::test::FourParamProcessor;
using qor::test::HostRecorder;
using qor::test::ScratchFolder;

const char* const header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n";

const char* const warmHallFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "\r\n"
    "<PRESETS>\r\n"
    "  <preset1 bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"Warm Hall\"/>\r\n"
    "</PRESETS>\r\n";

const std::vector<float> brightValues { 0.0f, 1.0f, 0.515625f, 0.0078125f };

class PresetStoreTest : public ::testing::Test
{
protected:
    // The file two folders down, as the plug-in keeps it.
    juce::File presetPath() const { return scratch.file ("Vendor/Product/presets.xml"); }

    std::unique_ptr<PresetStore> makeStore() { return std::make_unique<PresetStore> (&processor.params(), presetPath()); }

    void writeFile (const juce::String& text)
    {
        presetPath().getParentDirectory().createDirectory();
        ASSERT_TRUE (presetPath().replaceWithData (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

    juce::String fileText() const { return presetPath().loadFileAsString(); }

    // Sibling files other than the presets file (temporaries, backups).
    juce::Array<juce::File> siblings() const
    {
        auto all = presetPath().getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false);
        all.removeAllInstancesOf (presetPath());
        return all;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    ScratchFolder scratch;
    FourParamProcessor processor;
    HostRecorder host { processor };
};

} // namespace

// ---- File bytes ---------------------------------------------------------------

TEST_F (PresetStoreTest, FirstAddCreatesTheFoldersAndWritesTheExampleBytes)
{
    auto store = makeStore();
    EXPECT_TRUE (store->getPresetNames().isEmpty());
    EXPECT_FALSE (presetPath().getParentDirectory().exists());

    store->addPreset ("Warm Hall");
    EXPECT_EQ (presetPath().getSize(), 154);
    EXPECT_EQ (fileBytes (presetPath()), bytesOf (warmHallFile));

    // Four parameter attributes of 63 characters: presetName wraps onto a
    // line indented by 2 + 7 + 1, then its own space.
    processor.setValues (brightValues);
    store->addPreset ("Bright");
    EXPECT_EQ (fileText(), juce::String (header)
                               + "<PRESETS>\r\n"
                                 "  <preset1 bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"Warm Hall\"/>\r\n"
                                 "  <preset2 bypassID=\"0\" revTypeID=\"1\" mixID=\"0.515625\" gainID=\"0.0078125\"\r\n"
                                 "           presetName=\"Bright\"/>\r\n"
                                 "</PRESETS>\r\n");
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "Warm Hall", "Bright" }));
    EXPECT_EQ (store->getCurrentIndex(), 0);
    EXPECT_TRUE (host.events.empty());
    EXPECT_TRUE (siblings().isEmpty());
}

TEST_F (PresetStoreTest, DeleteWithNothingCurrentWritesTheEmptyRoot)
{
    auto store = makeStore();
    store->deleteCurrentPreset();
    EXPECT_EQ (fileBytes (presetPath()), bytesOf (juce::String (header) + "<PRESETS/>\r\n"));
    EXPECT_EQ (presetPath().getSize(), 54);
}

// The wrap comes before an attribute when the attributes written so far on
// the line exceed 60 characters (not at 60); the count restarts after it.
TEST (PresetFileFormat, AttributeWrapAndNesting)
{
    struct Row { int firstValueLength; bool wraps; };
    // ' a="' + value + '"' is 5 + n characters.
    const Row rows[] = { { 55, false }, { 56, true }, { 5, false } };

    for (const auto& row : rows)
    {
        juce::XmlElement root ("R");
        auto* e = root.createNewChildElement ("tag");
        e->setAttribute ("a", juce::String::repeatedString ("x", row.firstValueLength));
        e->setAttribute ("b", "1");
        const auto text = PresetStore::createFileData (root).toString();
        const auto expectedSep = row.wraps ? juce::String ("\r\n      ") : juce::String();
        EXPECT_TRUE (text.contains ("\"" + expectedSep + " b=\"1\"")) << text;
    }

    // Count covers attributes only, restarts after a wrap; nested children at +2.
    juce::XmlElement root ("R");
    auto* p = root.createNewChildElement ("p");
    for (int i = 0; i < 7; ++i)
        p->setAttribute ("k" + juce::String (i), juce::String::repeatedString ("y", 20));
    p->createNewChildElement ("inner")->setAttribute ("z", "1");
    const auto text = PresetStore::createFileData (root).toString();
    const auto attr = [] (int i) { return " k" + juce::String (i) + "=\"" + juce::String::repeatedString ("y", 20) + "\""; };
    EXPECT_EQ (text, juce::String (header) + "<R>\r\n"
                         + "  <p" + attr (0) + attr (1) + attr (2) + "\r\n"
                         + "    " + attr (3) + attr (4) + attr (5) + "\r\n"
                         + "    " + attr (6) + ">\r\n"
                         + "    <inner z=\"1\"/>\r\n"
                         + "  </p>\r\n"
                         + "</R>\r\n");
}

// Names are escaped to plain ASCII and read back unchanged by a new store.
TEST_F (PresetStoreTest, NamesAreEscapedAndReadBack)
{
    struct Row { juce::String name; const char* written; };
    const Row rows[] = {
        { "A&B \"q\" <x> 'y'", "A&amp;B &quot;q&quot; &lt;x&gt; 'y'" },
        { juce::String::fromUTF8 ("Caf\xc3\xa9"), "Caf&#233;" },
        { juce::String::fromUTF8 ("Hall \xe2\x80\x94 \xe5\xa4\xa7 \xf0\x9f\x8e\xb9"), "Hall &#8212; &#22823; &#127929;" },
        { "caret^ back`quote ~{}|\\", "caret&#94; back&#96;quote ~{}|\\" },
        { "tab\tcr\rlf\ndel\x7f", "tab&#9;cr&#13;lf&#10;del&#127;" },
        { "", "" },
    };

    {
        auto store = makeStore();
        for (const auto& row : rows)
            store->addPreset (row.name);
    }

    const auto data = fileBytes (presetPath());
    for (size_t i = 0; i < data.getSize(); ++i)
        ASSERT_LT ((unsigned char) data[i], 0x80) << "byte " << i;

    const auto text = fileText();
    for (const auto& row : rows)
        EXPECT_TRUE (text.contains (juce::String ("presetName=\"") + row.written + "\"")) << row.written;

    auto reader = makeStore();
    const auto names = reader->getPresetNames();
    ASSERT_EQ (names.size(), (int) std::size (rows));
    for (int i = 0; i < names.size(); ++i)
    {
        const auto& expected = rows[i].name.isEmpty() ? juce::String ("(Unnamed preset)") : rows[i].name;
        EXPECT_EQ (names[i], expected);
        EXPECT_EQ (reader->getPresets().getChildElement (i)->getStringAttribute ("presetName"), rows[i].name);
    }
}

// ---- Names, tags and positions ------------------------------------------------------

TEST_F (PresetStoreTest, TagsCountChildrenAndPositionsFollowDocumentOrder)
{
    auto store = makeStore();
    for (auto* name : { "one", "two", "three" })
        store->addPreset (name);

    store->loadPreset (1);
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getCurrentIndex(), 1);
    store->addPreset ("four");

    const auto& root = store->getPresets();
    ASSERT_EQ (root.getNumChildElements(), 3);
    EXPECT_EQ (root.getChildElement (0)->getTagName(), "preset2");
    EXPECT_EQ (root.getChildElement (1)->getTagName(), "preset3");
    EXPECT_EQ (root.getChildElement (2)->getTagName(), "preset3");
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "two", "three", "four" }));
}

TEST_F (PresetStoreTest, UnnamedAndDuplicateNames)
{
    writeFile (juce::String (header) + "<PRESETS>\r\n"
               "  <preset1 mixID=\"0.25\"/>\r\n"
               "  <preset2 mixID=\"0.25\" presetName=\"\"/>\r\n"
               "  <preset3 presetname=\"lower case is another attribute\"/>\r\n"
               "</PRESETS>\r\n");
    auto store = makeStore();
    store->addPreset ("Same");
    store->addPreset ("Same");
    EXPECT_EQ (store->getPresetNames(),
               juce::StringArray ({ "(Unnamed preset)", "(Unnamed preset)", "(Unnamed preset)", "Same", "Same" }));
}

TEST_F (PresetStoreTest, LoadAppliesByPositionAndNotifiesEveryParameter)
{
    auto store = makeStore();
    store->addPreset ("defaults");
    processor.setValues (brightValues);
    store->addPreset ("bright");

    store->loadPreset (1);
    EXPECT_EQ (processor.values(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
    EXPECT_EQ (store->getCurrentIndex(), 1);

    host.events.clear();
    store->loadPreset (2);
    EXPECT_EQ (processor.values(), brightValues);
    EXPECT_EQ (host.valuesSent(), brightValues);

    // Ids outside 1..count apply nothing and still become current.
    for (int id : { 0, 3, -1, 1000 })
    {
        host.events.clear();
        store->loadPreset (id);
        EXPECT_TRUE (host.events.empty());
        EXPECT_EQ (processor.values(), brightValues);
        EXPECT_EQ (store->getCurrentIndex(), id);
    }

    // Loading does not read the file.
    presetPath().deleteFile();
    store->loadPreset (1);
    EXPECT_EQ (processor.values(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));
}

TEST_F (PresetStoreTest, PresetMissingAttributesSetsThoseToTheirOwnValues)
{
    writeFile (juce::String (header) + "<PRESETS>\r\n  <preset1 mixID=\"0.75\" presetName=\"m\"/>\r\n</PRESETS>\r\n");
    processor.setValues ({ 1.0f, 0.2f, 0.5f, 0.25f });
    auto store = makeStore();
    store->loadPreset (1);
    EXPECT_EQ (processor.values(), (std::vector<float> { 1.0f, 0.2f, 0.75f, 0.25f }));
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));
}

TEST_F (PresetStoreTest, DeleteRemovesTheAppliedPresetOnly)
{
    auto store = makeStore();
    for (auto* name : { "a", "b", "c" })
        store->addPreset (name);

    store->deleteCurrentPreset(); // nothing current
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "b", "c" }));

    store->loadPreset (2);
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getCurrentIndex(), 2);
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "c" }));

    // The applied preset is gone: a repeated delete does not take its
    // neighbour, which the user never chose.
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "c" }));

    // An id that applied nothing deletes nothing, even once it is in range.
    store->loadPreset (4);
    store->addPreset ("d");
    store->addPreset ("e");
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "c", "d", "e" }));
}

// ---- Damaged, foreign and hand-edited files -----------------------------------------

// A file that does not parse leaves the presets held in memory; the next
// write puts them back with the change, and the bad file is kept as a backup.
TEST_F (PresetStoreTest, BrokenFilesLoseNothingAndNeverCrash)
{
    const char* broken[] = {
        "",
        "   \r\n\t ",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PRESETS>\r\n  <preset1 mixID=\"0.5\" presetNa",
        "not xml at all",
        "<PRESETS><preset1></PRESETS>",
        "\xff\xfe\x00<\x01\x02\x80\x81",
    };

    for (const char* content : broken)
    {
        SCOPED_TRACE (juce::String (content).quoted());
        presetPath().getParentDirectory().deleteRecursively();

        auto store = makeStore();
        store->addPreset ("kept");
        const auto size = juce::String (content).getNumBytesAsUTF8();
        writeFile (juce::String::fromUTF8 (content, (int) size));
        const auto brokenBytes = fileBytes (presetPath());

        EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "kept" }));
        EXPECT_EQ (makeStore()->getPresetNames(), juce::StringArray());

        store->addPreset ("new");
        EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "kept", "new" }));
        EXPECT_EQ (makeStore()->getPresetNames(), juce::StringArray ({ "kept", "new" }));

        const auto others = siblings();
        const bool blank = juce::String (content).trim().isEmpty();
        if (blank)
        {
            EXPECT_TRUE (others.isEmpty());
        }
        else
        {
            ASSERT_EQ (others.size(), 1);
            EXPECT_EQ (others[0].getFileName(), "presets-backup.xml");
            EXPECT_EQ (fileBytes (others[0]), brokenBytes);
        }
    }
}

// Files the bounded reader refuses (declared or external entities, 200,000
// levels, over 1 MiB) are broken files: a new store takes nothing from them,
// one that holds presets keeps them, and the first write puts the file's
// bytes whole into the backup before replacing it.
TEST_F (PresetStoreTest, RefusedFilesAreBrokenFilesKeptWholeInTheBackup)
{
    for (const auto& d : qor::test::documents ("PRESETS", "preset1", "presetName", 1 << 20))
    {
        SCOPED_TRACE (d.what);
        presetPath().getParentDirectory().deleteRecursively();

        auto store = makeStore();
        store->addPreset ("kept");
        ASSERT_TRUE (presetPath().replaceWithData (d.bytes.data(), d.bytes.size()));

        auto fresh = makeStore();
        EXPECT_EQ (fresh->getNumPresets(), 0);
        EXPECT_EQ (fresh->getPresetNames(), juce::StringArray());
        processor.setValues (brightValues);
        fresh->loadPreset (1);
        EXPECT_EQ (processor.values(), brightValues);
        EXPECT_EQ (fileBytes (presetPath()), bytesOf (d.bytes));

        EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "kept" }));
        store->addPreset ("new");
        EXPECT_EQ (makeStore()->getPresetNames(), juce::StringArray ({ "kept", "new" }));

        const auto others = siblings();
        ASSERT_EQ (others.size(), 1);
        EXPECT_EQ (others[0].getFileName(), "presets-backup.xml");
        EXPECT_TRUE (fileBytes (others[0]) == bytesOf (d.bytes));
    }

    // At the size cap the file is read.
    presetPath().getParentDirectory().deleteRecursively();
    auto text = qor::test::large ("PRESETS", "v", (1 << 20) - 200);
    text.insert (text.size() - 12, std::string ((1 << 20) - text.size(), ' '));
    ASSERT_EQ (text.size(), (size_t) 1 << 20);
    writeFile (text);
    EXPECT_GT (makeStore()->getNumPresets(), 5000);
}

// Another root, extra attributes, elements inside presets and text inside the
// root are all kept and written back; text counts as a nameless preset.
TEST_F (PresetStoreTest, ForeignAndHandEditedContentIsKept)
{
    writeFile ("<?xml version=\"1.0\"?>\n<!-- mine -->\n<MyPresets version=\"2\">\n"
               "  <p mixID=\"0.25\" presetName=\"Hand\"><note>keep</note></p>\n"
               "  loose &amp; text\n"
               "  <other/>\n"
               "</MyPresets>\n");
    const auto original = fileBytes (presetPath());

    auto store = makeStore();
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "Hand", "(Unnamed preset)", "(Unnamed preset)" }));

    // The text applies no values: every parameter is set to its own value.
    processor.setValues ({ 1.0f, 0.2f, 0.5f, 0.25f });
    store->loadPreset (2);
    EXPECT_EQ (processor.values(), (std::vector<float> { 1.0f, 0.2f, 0.5f, 0.25f }));
    EXPECT_EQ (host.indices(), (std::vector<int> { 0, 1, 2, 3 }));

    store->loadPreset (1);
    EXPECT_EQ (processor.mix->getValue(), 0.25f);

    store->addPreset ("Added");
    EXPECT_EQ (fileText(),
               juce::String (header)
                   + "<MyPresets version=\"2\">\r\n"
                     "  <p mixID=\"0.25\" presetName=\"Hand\">\r\n"
                     "    <note>keep</note>\r\n"
                     "  </p>\n"
                     "  loose &amp; text\n"
                     "  <other/>\r\n"
                     "  <preset4 bypassID=\"1\" revTypeID=\"0.20000000298023224\" mixID=\"0.25\" gainID=\"0.25\"\r\n"
                     "           presetName=\"Added\"/>\r\n"
                     "</MyPresets>\r\n");

    // The comment and the layout would be lost: the original is kept aside
    // once; the store's own file needs no further copy.
    ASSERT_EQ (siblings().size(), 1);
    EXPECT_EQ (fileBytes (siblings()[0]), original);
    store->deleteCurrentPreset();
    EXPECT_EQ (siblings().size(), 1);
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "(Unnamed preset)", "(Unnamed preset)", "Added" }));
}

// ---- Two instances on one file ----------------------------------------------------------

TEST_F (PresetStoreTest, TwoStoresAddingAndDeletingInTurnLoseNothing)
{
    auto a = makeStore();
    auto b = makeStore();

    a->addPreset ("a1");
    b->addPreset ("b1"); // b has not read a1 since it was built
    a->addPreset ("a2");
    b->addPreset ("b2");
    EXPECT_EQ (makeStore()->getPresetNames(), juce::StringArray ({ "a1", "b1", "a2", "b2" }));

    // a applies b1 (position 2); b then deletes a1, so b1 moves to position 1.
    a->getPresetNames();
    a->loadPreset (2);
    b->getPresetNames();
    b->loadPreset (1);
    b->deleteCurrentPreset();
    a->deleteCurrentPreset();
    EXPECT_EQ (makeStore()->getPresetNames(), juce::StringArray ({ "a2", "b2" }));

    // A delete of a preset already deleted elsewhere removes nothing else.
    a->loadPreset (1);
    b->getPresetNames();
    b->loadPreset (1);
    b->deleteCurrentPreset();
    a->deleteCurrentPreset();
    a->addPreset ("a3");
    EXPECT_EQ (makeStore()->getPresetNames(), juce::StringArray ({ "b2", "a3" }));
    EXPECT_EQ (b->getPresetNames(), juce::StringArray ({ "b2", "a3" }));
}

// ---- Failed writes -------------------------------------------------------------------

// Run as root, permission bits do not stop writes; the failures are forced by
// a regular file where the folder should be, a folder where the file should
// be, and a file size limit (the same short write as a full disk).
TEST_F (PresetStoreTest, FailedWritesLeaveTheOldFileAlone)
{
    {
        const auto blocker = scratch.file ("Vendor");
        ASSERT_TRUE (blocker.replaceWithText ("a file, not a folder"));
        auto store = makeStore();
        store->addPreset ("x");
        store->deleteCurrentPreset();
        EXPECT_EQ (blocker.loadFileAsString(), "a file, not a folder");
        EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "x" })); // held in memory
        blocker.deleteFile();
    }
    {
        ASSERT_TRUE (presetPath().getChildFile ("inside").create().wasOk());
        auto store = makeStore();
        store->addPreset ("x");
        EXPECT_TRUE (presetPath().isDirectory());
        EXPECT_TRUE (presetPath().getChildFile ("inside").existsAsFile());
        EXPECT_TRUE (siblings().isEmpty());
        presetPath().deleteRecursively();
    }
    {
        auto store = makeStore();
        store->addPreset ("Warm Hall");
        const auto before = fileBytes (presetPath());

        struct rlimit old {};
        ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = std::signal (SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 40; // below even the empty root's 54 bytes
        ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);

        store->addPreset ("too much");
        processor.setValues (brightValues);
        store->loadPreset (1);
        store->deleteCurrentPreset();

        setrlimit (RLIMIT_FSIZE, &old);
        std::signal (SIGXFSZ, oldHandler);

        EXPECT_EQ (fileBytes (presetPath()), before);
        EXPECT_TRUE (siblings().isEmpty());
        // The next read brings the list back to what the file holds.
        EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "Warm Hall" }));
    }
}

// The plug-in's store keeps its file under the user's application-data
// folder (HOME/.config on Linux); HOME points into the scratch folder here.
TEST_F (PresetStoreTest, DefaultLocationIsUnderTheApplicationDataFolder)
{
    const auto oldHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    ::setenv ("HOME", scratch.dir.getFullPathName().toRawUTF8(), 1);

    const auto expected = scratch.file (".config/QuarnelAudioTools/KVOstravelundReverb/presets.xml");
    expected.getParentDirectory().createDirectory();
    expected.replaceWithText (juce::String (warmHallFile).replace ("Warm Hall", "From home"));
    {
        PresetStore store (&processor.params(), PresetStore::defaultRelativePath);
        EXPECT_EQ (store.getPresetFile(), expected);
        EXPECT_EQ (store.getNumPresets(), 1);
        EXPECT_EQ (store.getPresetNames(), juce::StringArray ({ "From home" }));
    }

    ::setenv ("HOME", oldHome.toRawUTF8(), 1);
}
