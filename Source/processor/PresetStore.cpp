#include "PresetStore.h"

#include <cstdio>

const char* const PresetStore::defaultRelativePath = "QuarnelAudioTools/KVOstravelundReverb/presets.xml";

namespace
{
const ParameterList noParameters;

const char* const presetNameAttribute = "presetName";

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
    : parameters (parametersToUse != nullptr ? parametersToUse : &noParameters),
      presets ("PRESETS"),
      presetFile (file),
      currentIndex (0)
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
    if (auto root = juce::XmlDocument::parse (presetFile))
        presets = *root;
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

    if (! presetFile.loadFileAsData (old))
        return false;

    if (isBlank (old))
        return true;

    const auto text = juce::String::createStringFromData (old.getData(), (int) old.getSize());

    if (auto root = juce::parseXML (text))
        if (createFileData (*root) == old)
            return true;

    // Broken or hand-edited: what the store writes would lose part of it.
    const auto backup = presetFile.getSiblingFile (presetFile.getFileNameWithoutExtension() + "-backup"
                                                   + presetFile.getFileExtension())
                            .getNonexistentSibling (true);

    return replaceFileWith (backup, old);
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
    if (target == juce::File() || target.isDirectory())
        return false;

    juce::TemporaryFile temp (target);
    const auto& tempFile = temp.getFile();

    {
        juce::FileOutputStream out (tempFile);

        if (! out.openedOk())
            return false;

        if (! out.write (data.getData(), data.getSize()))
            return false;

        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    // A short write (file size limit, disk full) is not always reported by
    // the stream; the size on disk is.
    if (tempFile.getSize() != (juce::int64) data.getSize())
        return false;

   #if JUCE_WINDOWS
    return temp.overwriteTargetFileWithTemporary();
   #else
    // One rename: atomic, and it never falls back to deleting the target and
    // copying (which the framework's move does when a rename fails, and which
    // can leave a truncated file).
    return std::rename (tempFile.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
   #endif
}
