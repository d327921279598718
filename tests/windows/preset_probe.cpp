// Windows console program run under Wine, on the preset store's Windows
// code (file replacement differs from Linux there).
//
//   preset_probe              creates the plug-in's processor as the VST entry
//                             does, adds one preset through its own store and
//                             prints where the file went and what a new
//                             processor's store reads back from it.
//   preset_probe failures DIR the store's failure paths on files in DIR: a
//                             replace that fails (the file held open by another
//                             program, a folder in the way), the backup copy of
//                             a file that does not parse, and a save from the
//                             preset bar that cannot be written. Prints one
//                             "check.NAME=ok" (or "=FAIL ...") line per check.
//
// tests/windows/run_wine_tests.py runs both and checks what they print.

#include "Processor.h"
#include "StateComponent.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace qor;

namespace
{
int failures = 0;

void check (const char* name, bool ok, const juce::String& detail = {})
{
    failures += ok ? 0 : 1;
    std::printf ("check.%s=%s\n", name, ok ? "ok" : ("FAIL " + detail).toRawUTF8());
    std::fflush (stdout);
}

juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock b;
    f.loadFileAsData (b);
    return b;
}

juce::String namesOf (const juce::StringArray& names)
{
    return "[" + names.joinIntoString ("|") + "]";
}

// Files beside the presets file (temporary files left behind, backups).
juce::StringArray siblingsOf (const juce::File& file)
{
    juce::StringArray names;
    for (auto& f : file.getParentDirectory().findChildFiles (juce::File::findFilesAndDirectories, false))
        if (f != file)
            names.add (f.getFileName());
    names.sort (false);
    return names;
}

// The file held open by another program: with no sharing at all (an editor
// or a backup tool holding it), or readable by others but never replaced or
// deleted.
class HeldOpen
{
public:
    HeldOpen (const juce::File& file, DWORD shareMode)
        : handle (CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ, shareMode, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~HeldOpen() { release(); }

    bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }
    void release()
    {
        if (isOpen())
            CloseHandle (handle);
        handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle;
};

bool runUntil (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (! condition() && std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    return condition();
}

// Counts what the host would be told.
struct HostMessages : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++count; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    int count = 0;
};

void heldOpenFileIsNotReplaced (const ParameterList& params, const juce::File& folder)
{
    const struct
    {
        const char* name;
        DWORD share;
        bool readable;
    } holds[] = { { "exclusive", 0, false }, { "shared_read", FILE_SHARE_READ, true } };

    for (const auto& hold : holds)
    {
        const auto file = folder.getChildFile (juce::String (hold.name) + "/presets.xml");
        PresetStore store (&params, file);
        const bool firstAdd = store.addPreset ("kept");
        const auto before = bytesOf (file);

        HeldOpen other (file, hold.share);
        const bool held = other.isOpen();
        const bool added = store.addPreset ("new");
        const auto listedWhileHeld = store.getPresetNames();
        other.release();

        const auto name = [&] (const char* what)
        { return std::string (hold.name) + "." + what; };
        check (name ("held").c_str(), firstAdd && held && before.getSize() > 0);
        check (name ("add_fails").c_str(), ! added);
        check (name ("file_unchanged").c_str(), bytesOf (file) == before);
        check (name ("no_file_left_beside").c_str(), siblingsOf (file).isEmpty(), siblingsOf (file).joinIntoString (","));
        // Readable by others: the next list is the file's again at once;
        // otherwise the presets held in memory stay until it can be read.
        const juce::StringArray expectedWhileHeld = hold.readable ? juce::StringArray ({ "kept" })
                                                                  : juce::StringArray ({ "kept", "new" });
        check (name ("list_while_held").c_str(), listedWhileHeld == expectedWhileHeld, namesOf (listedWhileHeld));

        const auto after = store.getPresetNames();
        check (name ("list_after_release").c_str(), after == juce::StringArray ({ "kept" }), namesOf (after));
        const bool again = store.addPreset ("again");
        check (name ("next_add_writes").c_str(),
               again && PresetStore (&params, file).getPresetNames() == juce::StringArray ({ "kept", "again" }));
    }
}

void folderInTheWayIsNotReplaced (const ParameterList& params, const juce::File& folder)
{
    const auto file = folder.getChildFile ("folder/presets.xml");
    const auto inside = file.getChildFile ("inside.txt");
    inside.create();
    inside.replaceWithText ("mine");

    PresetStore store (&params, file);
    check ("folder.add_fails", ! store.addPreset ("x"));
    check ("folder.kept", file.isDirectory() && inside.loadFileAsString() == "mine");
    check ("folder.no_file_left_beside", siblingsOf (file).isEmpty(), siblingsOf (file).joinIntoString (","));
}

void brokenFileIsKeptAsBackup (const ParameterList& params, const juce::File& folder)
{
    const auto file = folder.getChildFile ("broken/presets.xml");
    PresetStore store (&params, file);
    store.addPreset ("kept");

    const juce::String broken ("<?xml version=\"1.0\"?>\r\n<PRESETS>\r\n  <preset1 presetNa");
    file.replaceWithText (broken, false, false, nullptr);
    const auto brokenBytes = bytesOf (file);

    const bool added = store.addPreset ("new");
    const auto backup = file.getSiblingFile ("presets-backup.xml");
    check ("backup.add_writes", added);
    check ("backup.copy_is_exact", bytesOf (backup) == brokenBytes);
    check ("backup.only_sibling", siblingsOf (file) == juce::StringArray ({ "presets-backup.xml" }),
           siblingsOf (file).joinIntoString (","));
    const auto reread = PresetStore (&params, file).getPresetNames();
    check ("backup.file_has_both", reread == juce::StringArray ({ "kept", "new" }), namesOf (reread));
}

// Presses "OK" from inside the dialog's loop once the dialog is there.
struct OkOnceTheDialogShows : juce::Timer
{
    OkOnceTheDialogShows() { startTimer (5); }
    ~OkOnceTheDialogShows() override { stopTimer(); }

    void timerCallback() override
    {
        if (auto* dialog = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent()))
        {
            stopTimer();
            answered = true;
            dialog->exitModalState (0);
        }
    }

    bool answered = false;
};

// "Save" then "OK" in the preset bar while the file cannot be replaced: the
// list is read from the old file again, nothing is selected, and no setting
// changes, nor is the host told of any.
void failedSaveAppliesNothing (Processor& processor, const juce::File& folder)
{
    const auto file = folder.getChildFile ("save/presets.xml");
    const auto& params = processor.getParameters();
    PresetStore store (&params, file);
    store.addPreset ("one");
    const auto before = bytesOf (file);

    const std::vector<float> live { 1.0f, 0.6f, 0.25f, 0.75f };
    for (size_t i = 0; i < live.size(); ++i)
        params[(int) i]->setValue (live[i]);

    HostMessages host;
    processor.addListener (&host);
    qor::StateComponent bar (nullptr, &store);
    bar.setBounds (0, 0, 550, 500);

    HeldOpen other (file, FILE_SHARE_READ);
    OkOnceTheDialogShows ok;
    bar.saveButton.triggerClick();
    const bool closed = runUntil ([&]
                                  { return ok.answered && juce::Component::getCurrentlyModalComponent() == nullptr; });
    // Whatever the dialog posted (a selection's change message) arrives.
    bool marker = false;
    juce::MessageManager::callAsync ([&marker]
                                     { marker = true; });
    runUntil ([&marker]
              { return marker; });
    other.release();
    processor.removeListener (&host);

    std::vector<float> values;
    for (auto* p : params)
        values.push_back (p->getValue());

    check ("save.dialog_answered", closed);
    check ("save.file_unchanged", bytesOf (file) == before);
    check ("save.list_is_the_files", bar.presetBox.getNumItems() == 1 && bar.presetBox.getItemText (0) == "one");
    check ("save.nothing_selected", bar.presetBox.getSelectedId() == 0 && store.getCurrentIndex() == 0);
    check ("save.settings_unchanged", values == live);
    check ("save.host_told_nothing", host.count == 0, juce::String (host.count));
    check ("save.no_file_left_beside", siblingsOf (file).isEmpty(), siblingsOf (file).joinIntoString (","));
}

int runFailures (const juce::File& folder)
{
    folder.deleteRecursively();
    folder.createDirectory();
    {
        auto processor = std::make_unique<Processor>();
        heldOpenFileIsNotReplaced (processor->getParameters(), folder);
        folderInTheWayIsNotReplaced (processor->getParameters(), folder);
        brokenFileIsKeptAsBackup (processor->getParameters(), folder);
        failedSaveAppliesNothing (*processor, folder);
    }
    std::printf ("checks.failed=%d\n", failures);
    std::fflush (stdout);
    return failures == 0 ? 0 : 1;
}

int runLocation()
{
    auto processor = std::make_unique<Processor>();
    processor->mixParam->setValue (0.25f); // mix 25 %
    processor->presetStore.addPreset ("Wine probe");

    const juce::File file = processor->presetStore.getPresetFile();
    std::printf ("presets.file=%s\n", file.getFullPathName().toRawUTF8());
    std::printf ("presets.exists=%d\n", file.existsAsFile() ? 1 : 0);

    auto second = std::make_unique<Processor>();
    std::printf ("presets.reread=%s\n", second->presetStore.getPresetNames().joinIntoString ("|").toRawUTF8());
    std::fflush (stdout);
    return file.existsAsFile() ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    if (argc == 3 && juce::String (argv[1]) == "failures")
        return runFailures (juce::File (juce::String (argv[2])));
    if (argc == 1)
        return runLocation();
    std::fprintf (stderr, "usage: preset_probe [failures FOLDER]\n");
    return 2;
}
