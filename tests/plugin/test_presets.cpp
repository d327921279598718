// The preset store: the file's exact bytes, names and positions, and what
// the host hears on loading.

#include "PresetStoreTestSupport.h"

#include <gtest/gtest.h>

using namespace qor;
using namespace qor::test;

// ---- File bytes ---------------------------------------------------------------

TEST_F (PresetStoreTest, FirstAddCreatesTheFoldersAndWritesTheExampleBytes)
{
    // The store is built before any file or folder exists, so it starts with no presets and
    // creates nothing on disk until its first write.
    auto store = makeStore();
    EXPECT_TRUE (store->getPresetNames().isEmpty());
    EXPECT_FALSE (presetPath().getParentDirectory().exists());

    store->addPreset ("Warm Hall");
    // The 154 bytes are the header, the root and one preset line holding the default values of the
    // four parameters.
    EXPECT_EQ (presetPath().getSize(), 154);
    EXPECT_EQ (fileBytes (presetPath()), bytesOf (warmHallFile));

    // Four parameter attributes of 63 characters: presetName wraps onto a
    // line indented by 2 + 7 + 1, then its own space.
    processor.setValues (brightValues);
    store->addPreset ("Bright");
    EXPECT_EQ (fileText(), juce::String (header) + "<PRESETS>\r\n"
                                                   "  <preset1 bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"Warm Hall\"/>\r\n"
                                                   "  <preset2 bypassID=\"0\" revTypeID=\"1\" mixID=\"0.515625\" gainID=\"0.0078125\"\r\n"
                                                   "           presetName=\"Bright\"/>\r\n"
                                                   "</PRESETS>\r\n");
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "Warm Hall", "Bright" }));
    // Adding a preset does not change which preset is current. Writing neither notifies the host
    // nor leaves any other file beside the presets file.
    EXPECT_EQ (store->getCurrentIndex(), 0);
    EXPECT_TRUE (host.events.empty());
    EXPECT_TRUE (siblings().isEmpty());
}

TEST_F (PresetStoreTest, DeleteWithNothingCurrentWritesTheEmptyRoot)
{
    auto store = makeStore();
    // With nothing current, the delete removes nothing but still writes the file. The 12 bytes of
    // the empty root plus the header make 54, so the header is 42 bytes.
    store->deleteCurrentPreset();
    EXPECT_EQ (fileBytes (presetPath()), bytesOf (juce::String (header) + "<PRESETS/>\r\n"));
    EXPECT_EQ (presetPath().getSize(), 54);
}

// The wrap comes before an attribute when the attributes written so far on
// the line exceed 60 characters (not at 60); the count restarts after it.
TEST (PresetFileFormat, AttributeWrapAndNesting)
{
    // Each row gives the length of the first attribute's value and whether the second attribute
    // must then start a new line.
    struct Row
    {
        int firstValueLength;
        bool wraps;
    };
    // ' a="' + value + '"' is 5 + n characters.
    const Row rows[] = { { 55, false }, { 56, true }, { 5, false } };

    // A length of 55 gives 60 characters, which does not wrap. A length of 56 gives 61, which
    // does. A length of 5 gives 10, which does not.
    for (const auto& row : rows)
    {
        juce::XmlElement root ("R");
        auto* e = root.createNewChildElement ("tag");
        e->setAttribute ("a", juce::String::repeatedString ("x", row.firstValueLength));
        e->setAttribute ("b", "1");
        const auto text = PresetStore::createFileData (root).toString();
        // A wrapped line is indented by 2 per depth plus the tag name plus its bracket, here 2 + 3
        // + 1 = 6 spaces for tag. The space that leads b follows those 6.
        const auto expectedSep = row.wraps ? juce::String ("\r\n      ") : juce::String();
        EXPECT_TRUE (text.contains ("\"" + expectedSep + " b=\"1\"")) << text;
    }

    // Count covers attributes only, restarts after a wrap; nested children at +2.
    juce::XmlElement root ("R");
    auto* p = root.createNewChildElement ("p");
    // Each attribute is 26 characters: space, k, digit, equals, quote, 20 y and quote. After k0
    // and k1 the line holds 52, so k2 still fits. After k2 it holds 78, over 60, so k3 wraps. k3
    // to k5 reach 78 again, so k6 wraps too.
    for (int i = 0; i < 7; ++i)
        p->setAttribute ("k" + juce::String (i), juce::String::repeatedString ("y", 20));
    p->createNewChildElement ("inner")->setAttribute ("z", "1");
    const auto text = PresetStore::createFileData (root).toString();
    const auto attr = [] (int i)
    { return " k" + juce::String (i) + "=\"" + juce::String::repeatedString ("y", 20) + "\""; };
    // The continuation lines of p take 2 + 1 + 1 = 4 spaces. Its child sits one level deeper, also
    // at 4 spaces. Because p has a child, it gets a separate closing tag rather than "/>".
    EXPECT_EQ (text, juce::String (header) + "<R>\r\n" + "  <p" + attr (0) + attr (1) + attr (2) + "\r\n" + "    " + attr (3) + attr (4) + attr (5) + "\r\n" + "    " + attr (6) + ">\r\n" + "    <inner z=\"1\"/>\r\n" + "  </p>\r\n" + "</R>\r\n");
}

// Names are escaped to plain ASCII and read back unchanged by a new store.
TEST_F (PresetStoreTest, NamesAreEscapedAndReadBack)
{
    // Each row pairs a name with the exact text it must appear as inside presetName.
    struct Row
    {
        juce::String name;
        const char* written;
    };
    const Row rows[] = {
        { "A&B \"q\" <x> 'y'", "A&amp;B &quot;q&quot; &lt;x&gt; 'y'" },
        { juce::String::fromUTF8 ("Caf\xc3\xa9"), "Caf&#233;" },
        { juce::String::fromUTF8 ("Hall \xe2\x80\x94 \xe5\xa4\xa7 \xf0\x9f\x8e\xb9"), "Hall &#8212; &#22823; &#127929;" },
        { "caret^ back`quote ~{}|\\", "caret&#94; back&#96;quote ~{}|\\" },
        { "tab\tcr\rlf\ndel\x7f", "tab&#9;cr&#13;lf&#10;del&#127;" },
        { "", "" },
    };

    {
        // The writer is scoped so it is gone before a second store reads the file. The names must
        // survive that reader on their own.
        auto store = makeStore();
        for (const auto& row : rows)
            store->addPreset (row.name);
    }

    const auto data = fileBytes (presetPath());
    // Every byte must be below 0x80. Characters beyond ASCII, and control characters, are written
    // as numeric character references.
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
        // Only the empty name differs between what is listed and what is stored: it is listed as
        // (Unnamed preset) but read back as an empty attribute.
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

    // Preset ids start at 1, so loading 1 and deleting removes "one". The current index stays 1
    // afterwards.
    store->loadPreset (1);
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getCurrentIndex(), 1);
    // The new tag is the child count plus one, 2 + 1, so preset3 appears twice. Tags are not
    // unique, and positions come from document order alone.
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
    // A missing presetName, an empty one, and an attribute differing only in letter case all count
    // as unnamed, because attribute names are matched case-sensitively.
    writeFile (juce::String (header) + "<PRESETS>\r\n"
                                       "  <preset1 mixID=\"0.25\"/>\r\n"
                                       "  <preset2 mixID=\"0.25\" presetName=\"\"/>\r\n"
                                       "  <preset3 presetname=\"lower case is another attribute\"/>\r\n"
                                       "</PRESETS>\r\n");
    auto store = makeStore();
    store->addPreset ("Same");
    // Adding the same name twice keeps both presets.
    store->addPreset ("Same");
    EXPECT_EQ (store->getPresetNames(),
               juce::StringArray ({ "(Unnamed preset)", "(Unnamed preset)", "(Unnamed preset)", "Same", "Same" }));
}

TEST_F (PresetStoreTest, LoadAppliesByPositionAndNotifiesEveryParameter)
{
    auto store = makeStore();
    // The first preset holds the defaults, which processor.values() reports as 0, 0, 0.5 and 0.5.
    store->addPreset ("defaults");
    processor.setValues (brightValues);
    store->addPreset ("bright");

    store->loadPreset (1);
    EXPECT_EQ (processor.values(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));
    // All four parameters are sent to the host, in index order 0 to 3.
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
        // The ids 0, 3, -1 and 1000 all lie outside 1..2. No value is set and the host hears
        // nothing, yet getCurrentIndex reports the id.
        store->loadPreset (id);
        EXPECT_TRUE (host.events.empty());
        EXPECT_EQ (processor.values(), brightValues);
        EXPECT_EQ (store->getCurrentIndex(), id);
    }

    // Loading does not read the file.
    presetPath().deleteFile();
    // The file is gone, yet position 1 is still applied from the presets held in memory.
    store->loadPreset (1);
    EXPECT_EQ (processor.values(), (std::vector<float> { 0.0f, 0.0f, 0.5f, 0.5f }));
}

TEST_F (PresetStoreTest, PresetMissingAttributesSetsThoseToTheirOwnValues)
{
    writeFile (juce::String (header) + "<PRESETS>\r\n  <preset1 mixID=\"0.75\" presetName=\"m\"/>\r\n</PRESETS>\r\n");
    // Bypass, type and gain have no attribute in this preset. Loading keeps their values but still
    // notifies all four parameters.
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
    // Deleting position 2 removes b. The index stays 2 even though c now sits there.
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getCurrentIndex(), 2);
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "c" }));

    // The applied preset is gone: a repeated delete does not take its
    // neighbour, which the user never chose.
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "c" }));

    // An id that applied nothing deletes nothing, even once it is in range.
    store->loadPreset (4);
    // Id 4 was out of range when it was loaded. Even after two adds bring the list to four
    // presets, the delete finds nothing applied.
    store->addPreset ("d");
    store->addPreset ("e");
    store->deleteCurrentPreset();
    EXPECT_EQ (store->getPresetNames(), juce::StringArray ({ "a", "c", "d", "e" }));
}

// ---- Location ---------------------------------------------------------------------

// The plug-in's store keeps its file under the user's application-data
// folder (HOME/.config on Linux); HOME points into the scratch folder here.
TEST_F (PresetStoreTest, DefaultLocationIsUnderTheApplicationDataFolder)
{
    // ScopedHome points HOME at the scratch folder for this scope, so the default path resolves
    // inside it.
    const ScopedHome home { scratch.dir };
    const auto expected = scratch.file (".config/QuarnelAudioTools/KVOstravelundReverb/presets.xml");
    expected.getParentDirectory().createDirectory();
    expected.replaceWithText (juce::String (warmHallFile).replace ("Warm Hall", "From home"));
    {
        // This store uses the default relative path rather than the fixture's location, and reads
        // the file written above when it is constructed.
        PresetStore store (&processor.params(), PresetStore::defaultRelativePath);
        EXPECT_EQ (store.getPresetFile(), expected);
        EXPECT_EQ (store.getNumPresets(), 1);
        EXPECT_EQ (store.getPresetNames(), juce::StringArray ({ "From home" }));
    }
}
