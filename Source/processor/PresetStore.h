#pragma once

// Named presets in one XML file shared by every instance the user runs:
// root "PRESETS", one child per preset (tag "preset<n>", never read), whose
// attributes are a parameter set followed by "presetName". Presets are
// addressed by their 1-based position among the root's children; every
// child counts, whatever its tag.
//
// File bytes: XML declaration (UTF-8), an empty line, the root; CR LF line
// ends, two-space indentation, attributes wrapped once a line's attributes
// exceed 60 characters, every character outside printable ASCII (and ^, `)
// written as a decimal character reference, so the store's own files are
// ASCII. Any well-formed XML within the reader's bounds is accepted on
// reading.
//
// Sharing: the list of names reads the file each time; add and delete read
// it just before changing it, so another instance's presets written since
// are kept. Each write replaces the whole file by renaming a completed
// temporary file in the same folder over it, so a failed write (no space,
// folder not writable) leaves the old file as it was. A file that does not
// parse, that the bounded reader refuses (XmlReader.h: document types and
// entity declarations, nesting beyond its cap, over 1 MiB), or that the store
// would not write byte for byte as it stands (hand-edited), is copied whole
// to a "presets-backup" sibling before the first write over it.
//
// Delete removes the preset that loadPreset last applied: at the current
// position when it is still there, otherwise where it moved to in the file;
// nothing when it is gone or when no preset was applied.
//
// Threads: message thread (the constructor: the thread creating the
// processor). No locks; file I/O and allocation in every call but the
// getters.

#include "ParameterSets.h"

#include <memory>

namespace qor
{

class PresetStore
{
public:
    // "QuarnelAudioTools/KVOstravelundReverb/presets.xml"
    static const char* const defaultRelativePath;

    // The file at relativePath (forward slashes separate folders) under the
    // user's application-data folder. Reads the file.
    PresetStore (const ParameterList* parametersToUse, const juce::String& relativePath);
    // The given file. Reads the file.
    PresetStore (const ParameterList* parametersToUse, const juce::File& file);
    ~PresetStore();

    // Reads the file, then one name per preset: its "presetName", or
    // "(Unnamed preset)" when that is missing or empty.
    juce::StringArray getPresetNames();
    // Appends the live parameter set under name (taken as it is) and writes
    // the file. The current index stays. False when the write failed: the
    // preset is then held in memory only, until the next read of the file.
    bool addPreset (const juce::String& name);
    // Applies the preset at position id (1..count; other ids apply nothing)
    // to every parameter with a host notification; id becomes the current
    // index in every case. The file is not read.
    void loadPreset (int id);
    // Removes the applied preset (see above) and writes the file, also when
    // nothing was removed. The current index stays.
    void deleteCurrentPreset();

    int getCurrentIndex() const noexcept { return currentIndex; }
    // Presets held in memory (no file read).
    int getNumPresets() const { return presets.getNumChildElements(); }

    const juce::File& getPresetFile() const noexcept { return presetFile; }
    // The in-memory copy of the file's root element.
    const juce::XmlElement& getPresets() const noexcept { return presets; }

    // The file's root element as the store reads it (bounded reader, 1 MiB
    // cap); null when the bytes are refused.
    static std::unique_ptr<juce::XmlElement> parseFileData (const juce::MemoryBlock& data);
    // The exact bytes written for a root element.
    static juce::MemoryBlock createFileData (const juce::XmlElement& root);
    // Replaces target with data through a temporary sibling file renamed over
    // it. False, with target untouched, when any step fails.
    static bool replaceFileWith (const juce::File& target, const juce::MemoryBlock& data);
    // The same with a copy of source, read as a stream.
    static bool copyFileOver (const juce::File& source, const juce::File& target);

private:
    void reloadFromFile();
    void ensureFileExists();
    bool keepCopyOfForeignContent();
    bool savePresetFile();
    juce::String makePresetTag() const;

    const ParameterList* parameters;
    juce::XmlElement presets;
    juce::File presetFile;
    int currentIndex;
    // Copy of the preset last applied, as it was then; null when none.
    std::unique_ptr<juce::XmlElement> appliedPreset;

    JUCE_DECLARE_NON_COPYABLE (PresetStore)
};

} // namespace qor
