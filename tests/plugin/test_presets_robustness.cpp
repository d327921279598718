// The preset store against what it cannot control: damaged, foreign and
// hand-edited files, two instances sharing one file, and writes that fail.

#include "HostileXml.h"
#include "PresetStoreTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

using namespace qor;
using namespace qor::test;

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
               juce::String (header) + "<MyPresets version=\"2\">\r\n"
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

        struct rlimit old
        {
        };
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
