#pragma once

// Documents that crashed or hung the framework's XML parser, for the presets
// file and the state chunk alike: a recursive entity, exponential entity
// expansion, external entities, 200,000 nested elements, and a document over
// the size cap. rootTag and attribute name the element they pretend to be.
// Shared by the reader, store, processor and host tests and the fuzz seeds.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace qor::test
{

struct Document
{
    std::string what;
    std::string bytes;
};

// The elements nested `levels` deep inside root, each closed.
inline std::string nested (const std::string& rootTag, int levels)
{
    std::string s = "<" + rootTag + ">";
    s.reserve ((std::size_t) levels * 7 + 64);

    for (int i = 0; i < levels; ++i)
        s += "<a>";

    for (int i = 0; i < levels; ++i)
        s += "</a>";

    return s + "</" + rootTag + ">";
}

// A well-formed document of at least minBytes: the root with the attribute,
// and presets as the store writes them.
inline std::string large (const std::string& rootTag, const std::string& attribute, std::size_t minBytes)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<" + rootTag + " " + attribute + "=\"0.5\">\r\n";

    for (int i = 1; s.size() < minBytes; ++i)
        s += "  <preset" + std::to_string (i) + " bypassID=\"0\" revTypeID=\"0\" mixID=\"0.25\" gainID=\"0.5\" presetName=\"Big " + std::to_string (i) + "\"/>\r\n";

    return s + "</" + rootTag + ">\r\n";
}

// The hostile documents. The entity references stand in the attribute of
// childTag inside root (the presets file) or, with childTag empty, of the root
// itself (the state chunk).
inline std::vector<Document> documents (const std::string& rootTag, const std::string& childTag,
                                        const std::string& attribute, std::size_t oversize)
{
    const auto element = [&] (const std::string& reference)
    {
        const auto carrier = " " + attribute + "=\"" + reference + "\"/>";
        return childTag.empty() ? "<" + rootTag + carrier
                                : "<" + rootTag + "><" + childTag + carrier + "</" + rootTag + ">";
    };

    std::string laughs = "<!DOCTYPE " + rootTag + " [\n<!ENTITY a0 \"lol\">\n";
    for (int i = 1; i <= 12; ++i)
        laughs += "<!ENTITY a" + std::to_string (i) + " \"" + juce::String::repeatedString ("&a" + juce::String (i - 1) + ";", 10).toStdString() + "\">\n";
    laughs += "]>\n" + element ("&a12;");

    return {
        { "recursive entity", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE " + rootTag + " [<!ENTITY a \"x&a;\">]>\n" + element ("&a;") + "\n" },
        { "entity expansion", laughs },
        { "external entity", "<!DOCTYPE " + rootTag + " [<!ENTITY a SYSTEM \"file:///etc/passwd\">]>" + element ("&a;") },
        { "external document type", "<!DOCTYPE " + rootTag + " SYSTEM \"http://localhost:1/evil.dtd\">" + element ("&a;") },
        { "undeclared entity", element ("&a;") },
        { "200000 nested elements", nested (rootTag, 200000) },
        { "over-size", large (rootTag, attribute, oversize + 1) },
    };
}

// Runs f on a thread with a 1 MiB stack (the Windows default for a host's
// threads) and waits for it to finish; false when it did not within two
// minutes.
template <typename Function>
bool runOnSmallStack (Function&& f)
{
    struct Runner : juce::Thread
    {
        explicit Runner (Function& fn)
            : juce::Thread ("small stack", 1 << 20)
            , function (fn)
        {
        }
        void run() override
        {
            function();
            done = true;
        }
        Function& function;
        std::atomic<bool> done { false };
    } runner (f);

    if (! runner.startThread())
        return false;

    return runner.waitForThreadToExit (120000) && runner.done;
}

} // namespace qor::test
