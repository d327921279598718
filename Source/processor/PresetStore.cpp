#include "PresetStore.h"

#include "XmlReader.h"

#include <cstdio>

#if JUCE_WINDOWS
 #ifndef WIN32_LEAN_AND_MEAN
  #define WIN32_LEAN_AND_MEAN
 #endif
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#endif

namespace qor
{

const char* const PresetStore::defaultRelativePath = "QuarnelAudioTools/KVOstravelundReverb/presets.xml";

namespace
{
const ParameterList noParameters;

const char* const presetNameAttribute = "presetName";

// The presets file goes through the same bounded reader as the host state
// chunk, but keeps the whole tree (hand-edited elements and text are written
// back) and may be larger: 1 MiB holds some ten thousand presets in the
// store's own format, and a tag name per preset ("preset1", "preset2", ...),
// hence the name cap of 16384 (the attribute names add a handful).
constexpr XmlReadLimits presetReadLimits { 1024 * 1024, xmlNestingLimit, 16384, true };

// The file's bytes, unless it is larger than the reader accepts (or cannot
// be read): at most one byte beyond the cap is ever read.
bool loadWithinLimit (const juce::File& file, juce::MemoryBlock& data)
{
    juce::FileInputStream in (file);

    if (! in.openedOk())
        return false;

    data.reset();
    juce::MemoryOutputStream out (data, false);
    out.writeFromInputStream (in, (juce::int64) presetReadLimits.maxBytes + 1);
    out.flush();
    return in.getStatus().wasOk() && data.getSize() <= presetReadLimits.maxBytes;
}

// Replaces target with what write puts into a temporary sibling file, which
// must come to expectedSize bytes, renamed over it. False, with target
// untouched, when any step fails.
template <typename Write>
bool replaceThroughTemporary (const juce::File& target, juce::int64 expectedSize, Write&& write)
{
    if (target == juce::File() || target.isDirectory())
        return false;

    juce::TemporaryFile temp (target);
    const auto& tempFile = temp.getFile();

    {
        juce::FileOutputStream out (tempFile);

        if (! out.openedOk())
            return false;

        if (! write (out))
            return false;

        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    // A short write (file size limit, disk full) is not always reported by
    // the stream; the size on disk is.
    if (tempFile.getSize() != expectedSize)
        return false;

#if JUCE_WINDOWS
    // One rename over the target, which either replaces it whole or fails and
    // leaves it as it was. (The framework's overwrite goes through
    // ReplaceFile, which can fail half-way with the target gone, and leaves
    // temporary files beside a target that another program holds open.) A
    // target held open for a moment, by a virus scanner or a backup tool,
    // gets a few more tries.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        if (attempt > 0)
            juce::Thread::sleep (100);

        if (MoveFileExW (tempFile.getFullPathName().toWideCharPointer(), target.getFullPathName().toWideCharPointer(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
            return true;
    }

    return false;
#else
    // One rename: atomic, and it never falls back to deleting the target and
    // copying (which the framework's move does when a rename fails, and which
    // can leave a truncated file).
    return std::rename (tempFile.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
#endif
}

// True when the bytes hold nothing but XML white space.
bool isBlank (const juce::MemoryBlock& data)
{
    const auto* bytes = static_cast<const char*> (data.getData());

    for (size_t i = 0; i < data.getSize(); ++i)
        if (bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\r' && bytes[i] != '\n')
            return false;

    return true;
}
} // namespace

PresetStore::PresetStore (const ParameterList* parametersToUse, const juce::String& relativePath)
    : PresetStore (parametersToUse,
                   juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                       .getChildFile (relativePath))
{
}

PresetStore::PresetStore (const ParameterList* parametersToUse, const juce::File& file)
    : parameters (parametersToUse != nullptr ? parametersToUse : &noParameters)
    , presets ("PRESETS")
    , presetFile (file)
    , currentIndex (0)
{
    reloadFromFile();
}

PresetStore::~PresetStore() = default;

juce::StringArray PresetStore::getPresetNames()
{
    reloadFromFile();

    juce::StringArray names;

    for (auto* child = presets.getFirstChildElement(); child != nullptr; child = child->getNextElement())
    {
        const auto name = child->getStringAttribute (presetNameAttribute);
        names.add (name.isEmpty() ? juce::String ("(Unnamed preset)") : name);
    }

    return names;
}

bool PresetStore::addPreset (const juce::String& name)
{
    // Start from the file as it is now, so that presets another instance has
    // written since this one last read it are kept.
    reloadFromFile();

    auto preset = std::make_unique<juce::XmlElement> (makePresetTag());
    saveParametersToXml (*parameters, *preset);
    preset->setAttribute (presetNameAttribute, name);
    presets.addChildElement (preset.release());

    return savePresetFile();
}

void PresetStore::loadPreset (int id)
{
    if (id >= 1 && id <= presets.getNumChildElements())
    {
        // A copy, so that whatever the host does on the notifications cannot
        // pull the element from under the loop.
        auto preset = std::make_unique<juce::XmlElement> (*presets.getChildElement (id - 1));
        loadParametersFromXml (*preset, *parameters);
        appliedPreset = std::move (preset);
    }
    else
    {
        appliedPreset.reset();
    }

    currentIndex = id;
}

void PresetStore::deleteCurrentPreset()
{
    reloadFromFile();

    if (appliedPreset != nullptr)
    {
        // Positions shift when another instance adds or deletes; the preset
        // the user applied is found by its content, preferably at its
        // position.
        juce::XmlElement* target = nullptr;
        auto* atPosition = currentIndex >= 1 ? presets.getChildElement (currentIndex - 1) : nullptr;

        if (atPosition != nullptr && atPosition->isEquivalentTo (appliedPreset.get(), false))
            target = atPosition;

        for (auto* child = presets.getFirstChildElement(); target == nullptr && child != nullptr;
             child = child->getNextElement())
            if (child->isEquivalentTo (appliedPreset.get(), false))
                target = child;

        if (target != nullptr)
        {
            presets.removeChildElement (target, true);
            appliedPreset.reset();
        }
    }

    savePresetFile();
}

void PresetStore::reloadFromFile()
{
    juce::MemoryBlock data;

    if (loadWithinLimit (presetFile, data))
        if (auto root = parseFileData (data))
            presets = std::move (*root);
}

void PresetStore::ensureFileExists()
{
    if (presetFile == juce::File() || ! presetFile.exists())
        presetFile.create();
}

bool PresetStore::keepCopyOfForeignContent()
{
    if (! presetFile.existsAsFile())
        return true;

    juce::MemoryBlock old;

    if (loadWithinLimit (presetFile, old))
    {
        if (isBlank (old))
            return true;

        if (auto root = parseFileData (old))
            if (createFileData (*root) == old)
                return true;
    }

    // Broken, refused, too large or hand-edited: what the store writes would
    // lose part of it.
    const auto backup = presetFile.getSiblingFile (presetFile.getFileNameWithoutExtension() + "-backup" + presetFile.getFileExtension())
                            .getNonexistentSibling (true);

    return copyFileOver (presetFile, backup);
}

bool PresetStore::savePresetFile()
{
    ensureFileExists();

    if (! keepCopyOfForeignContent())
        return false;

    return replaceFileWith (presetFile, createFileData (presets));
}

juce::String PresetStore::makePresetTag() const
{
    return "preset" + juce::String (presets.getNumChildElements() + 1);
}

std::unique_ptr<juce::XmlElement> PresetStore::parseFileData (const juce::MemoryBlock& data)
{
    return readXml (data.getData(), data.getSize(), presetReadLimits);
}

juce::MemoryBlock PresetStore::createFileData (const juce::XmlElement& root)
{
    juce::XmlElement::TextFormat format;
    format.customEncoding = "UTF-8";
    format.lineWrapLength = 60;
    format.newLineChars = "\r\n";

    juce::MemoryOutputStream out;
    root.writeTo (out, format);
    return out.getMemoryBlock();
}

bool PresetStore::replaceFileWith (const juce::File& target, const juce::MemoryBlock& data)
{
    return replaceThroughTemporary (target, (juce::int64) data.getSize(), [&] (juce::FileOutputStream& out)
                                    { return out.write (data.getData(), data.getSize()); });
}

bool PresetStore::copyFileOver (const juce::File& source, const juce::File& target)
{
    juce::FileInputStream in (source);

    if (! in.openedOk())
        return false;

    const auto size = in.getTotalLength();

    return replaceThroughTemporary (target, size, [&] (juce::FileOutputStream& out)
                                    { return out.writeFromInputStream (in, -1) == size && in.getStatus().wasOk(); });
}

} // namespace qor
