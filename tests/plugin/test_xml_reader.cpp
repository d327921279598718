// The bounded XML reader: the tree it builds against the framework's parser,
// what it refuses, its caps to the byte and level, and the deepest tree it
// accepts handled on a 1 MiB thread stack.

#include "HostileXml.h"
#include "PresetStore.h"
#include "XmlReader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace qor;

namespace
{

constexpr qor::XmlReadLimits treeLimits { 1 << 20, qor::xmlNestingLimit, 16384, true };

std::unique_ptr<juce::XmlElement> read (const std::string& text, const qor::XmlReadLimits& limits = treeLimits)
{
    return qor::readXml (text.data(), text.size(), limits);
}

std::string written (const juce::XmlElement& e)
{
    return PresetStore::createFileData (e).toString().toStdString();
}

std::string utf16 (const std::string& ascii, bool bigEndian)
{
    std::string s = bigEndian ? "\xFE\xFF" : "\xFF\xFE";

    for (char c : ascii)
    {
        s += bigEndian ? '\0' : c;
        s += bigEndian ? c : '\0';
    }

    return s;
}

} // namespace

// Well-formed documents give exactly the tree the framework's parser gives:
// same tags, attributes in order, text elements, written byte for byte alike.
TEST (XmlReader, BuildsTheFrameworksTree)
{
    const std::string documents[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PRESETS>\r\n"
        "  <preset1 bypassID=\"0\" revTypeID=\"0\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"Warm Hall\"/>\r\n</PRESETS>\r\n",
        "<PRESETS/>",
        "<?xml version=\"1.0\"?>\n<!-- mine -->\n<MyPresets version='2'>\n"
        "  <p mixID=\"0.25\" presetName=\"Hand\"><note>keep</note></p>\n  loose &amp; text\n  <other/>\n</MyPresets>\n<!-- end -->\n",
        "<R a=\"&lt;&gt;&amp;&quot;&apos;\" b='&#233;&#x1F3B9;&#x41;' c=\"tab\tcr\rlf\n\"/>",
        "<R>a\r\nb\rc\n<!-- x -->d<![CDATA[ <raw> &amp; \r\n ]]>e&#13;f</R>",
        "<R>  \r\n\t <!-- only blanks and a comment --> &#32; <x/>&#10;</R>",
        "<R><![CDATA[]]><![CDATA[  ]]></R>",
        "\xEF\xBB\xBF<R x=\"Caf\xC3\xA9 \xF0\x9F\x8E\xB9\"/>",
        "<R\n  a = \"1\"\n/>  <?pi after?>  ",
        "<r:o-o_t.x _b.c-d:e9=\"1\"><a:b/></r:o-o_t.x >",
    };

    for (const auto& text : documents)
    {
        SCOPED_TRACE (text);
        const auto ours = read (text);
        // The framework skips a byte order mark when it reads a file, not in a string.
        const auto withoutMark = text.rfind ("\xEF\xBB\xBF", 0) == 0 ? text.substr (3) : text;
        const auto theirs = juce::parseXML (juce::String::fromUTF8 (withoutMark.data(), (int) withoutMark.size()));
        ASSERT_NE (ours, nullptr);
        ASSERT_NE (theirs, nullptr);
        EXPECT_TRUE (ours->isEquivalentTo (theirs.get(), false));
        EXPECT_EQ (written (*ours), written (*theirs));
    }

    // UTF-16 with either byte order mark reads as the same document.
    const std::string ascii = "<R a=\"x\"><b>t</b></R>";
    for (bool bigEndian : { false, true })
    {
        const auto tree = read (utf16 (ascii, bigEndian));
        ASSERT_NE (tree, nullptr);
        EXPECT_EQ (written (*tree), written (*read (ascii)));
    }
    EXPECT_EQ (written (*read (utf16 ("<R a=\"", false) + "\x3C\xD8\xB9\xDF" + utf16 ("\"/>", false).substr (2))),
               written (*read ("<R a=\"\xF0\x9F\x8E\xB9\"/>")));

    // The first of repeated attributes counts, in the order first seen (the
    // framework's parser keeps them all, and its lookups find the first).
    const auto repeated = read ("<R a=\"1\" a=\"2\" b=\"3\" a=\"4\"/>");
    EXPECT_EQ (repeated->getNumAttributes(), 2);
    EXPECT_EQ (repeated->getStringAttribute ("a"), "1");

    // A processing instruction followed by text inside an element: the
    // framework's parser never returns from it; here the text is kept.
    const auto pi = read ("<R><?x?>text</R>");
    ASSERT_NE (pi, nullptr);
    ASSERT_EQ (pi->getNumChildElements(), 1);
    EXPECT_EQ (pi->getFirstChildElement()->getText(), "text");
}

TEST (XmlReader, RefusesDeclarationsEntitiesAndMalformedInput)
{
    struct Row
    {
        const char* what;
        std::string text;
    };
    std::vector<Row> rows = {
        { "document type", "<!DOCTYPE R><R/>" },
        { "document type with subset", "<!DOCTYPE R [<!ELEMENT R ANY>]><R/>" },
        { "public document type", "<!DOCTYPE R PUBLIC \"-//x//y\" \"y.dtd\"><R/>" },
        { "document type after a comment", "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE R><R/>" },
        { "entity declaration inside", "<R><!ENTITY a \"b\"></R>" },
        { "document type inside", "<R><!DOCTYPE R></R>" },
        { "other declaration", "<!ELEMENT R ANY><R/>" },
        { "undeclared entity in text", "<R>&nbsp;</R>" },
        { "upper-case predefined entity", "<R a=\"&AMP;\"/>" },
        { "parameter entity", "<R a=\"%a;\">%a;&a</R>" },
        { "reference without end", "<R a=\"&amp\"/>" },
        { "long reference", "<R a=\"&#0000000000065;\"/>" },
        { "null character reference", "<R a=\"&#0;\"/>" },
        { "surrogate reference", "<R a=\"&#xD800;\"/>" },
        { "reference beyond Unicode", "<R a=\"&#x110000;\"/>" },
        { "empty reference", "<R a=\"&#;\"/>" },
        { "upper-case X", "<R>&#X41;</R>" },
        { "zero byte", std::string ("<R a=\"x\0\"/>", 10) },
        { "overlong UTF-8", "<R a=\"\xC0\xAF\"/>" },
        { "UTF-8 surrogate", "<R a=\"\xED\xA0\x80\"/>" },
        { "truncated UTF-8", "<R a=\"\xE2\x82\"/>" },
        { "stray continuation byte", "<R>\x80</R>" },
        { "beyond U+10FFFF", "<R>\xF4\x90\x80\x80</R>" },
        { "odd UTF-16", std::string ("\xFF\xFE<\0R\0/\0>\0!", 11) },
        { "unpaired UTF-16 surrogate", std::string ("\xFF\xFE<\0R\0\x00\xD8/\0>\0", 12) },
        { "empty", "" },
        { "blank", " \r\n" },
        { "declaration only", "<?xml version=\"1.0\"?>" },
        { "text before", "x<R/>" },
        { "text after", "<R/>x" },
        { "two roots", "<R/><R/>" },
        { "unclosed", "<R><a></R>" },
        { "wrong end tag", "<R></r>" },
        { "no end", "<R>" },
        { "unterminated comment", "<R><!-- x </R>" },
        { "unterminated CDATA", "<R><![CDATA[ x </R>" },
        { "unterminated instruction", "<R><? x </R>" },
        { "angle in value", "<R a=\"<\"/>" },
        { "unquoted value", "<R a=1/>" },
        { "no blank between attributes", "<R a=\"1\"b=\"2\"/>" },
        { "name starting with a digit", "<1R/>" },
        { "name starting with a dash", "<R -a=\"1\"/>" },
        { "end tag with attribute", "<R></R a=\"1\">" },
    };

    for (const auto& d : qor::test::documents ("PRESETS", "preset1", "presetName", treeLimits.maxBytes))
        rows.push_back ({ "hostile", d.bytes });

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        EXPECT_EQ (read (row.text), nullptr);
        EXPECT_EQ (read (row.text, { treeLimits.maxBytes, treeLimits.maxDepth, treeLimits.maxNames, false }), nullptr);
    }
}

// Every cap holds to the byte, level and name: at the cap accepted, one
// beyond refused.
TEST (XmlReader, CapsAreExact)
{
    const auto withLimits = [] (std::size_t bytes, int depth, int names)
    { return qor::XmlReadLimits { bytes, depth, names, true }; };

    const std::string doc = "<R a=\"1\"><b c=\"2\"><d/></b></R>"; // 3 levels, names R a b c d
    EXPECT_NE (read (doc, withLimits (doc.size(), 3, 5)), nullptr);
    EXPECT_EQ (read (doc, withLimits (doc.size() - 1, 3, 5)), nullptr);
    EXPECT_EQ (read (doc, withLimits (doc.size(), 2, 5)), nullptr);
    EXPECT_EQ (read (doc, withLimits (doc.size(), 3, 4)), nullptr);

    // The size cap counts the bytes given, byte order marks included.
    const auto bom = "\xEF\xBB\xBF" + doc;
    EXPECT_EQ (read (bom, withLimits (doc.size() + 2, 3, 5)), nullptr);

    // Nesting at the reader's own cap, below it with text and empty elements.
    EXPECT_NE (read (qor::test::nested ("R", qor::xmlNestingLimit - 1)), nullptr);
    EXPECT_EQ (read (qor::test::nested ("R", qor::xmlNestingLimit)), nullptr);
    EXPECT_EQ (read ("<R>" + qor::test::nested ("x", qor::xmlNestingLimit - 1) + "</R>"), nullptr);
    EXPECT_NE (read ("<R>" + qor::test::nested ("x", qor::xmlNestingLimit - 2) + "</R>"), nullptr);

    // Attributes of one element, repeated ones included.
    std::string attributes;
    for (int i = 0; i < qor::xmlAttributeLimit; ++i)
        attributes += " a" + std::to_string (i % 200) + "=\"\"";
    EXPECT_NE (read ("<R" + attributes + "/>"), nullptr);
    EXPECT_EQ (read ("<R" + attributes + " z=\"\"/>"), nullptr);
    EXPECT_EQ (read ("<R><c" + attributes + " z=\"\"/></R>", { 1 << 20, 3, 300, false }), nullptr);

    // Root only: the content is checked and dropped.
    const qor::XmlReadLimits rootOnly { 1024, 3, 3, false };
    const auto root = read ("<R a=\"1\" b=\"2\"><c d=\"3\" e=\"4\" f=\"5\"/>text<![CDATA[x]]></R>", rootOnly);
    ASSERT_NE (root, nullptr);
    EXPECT_EQ (root->getNumChildElements(), 0);
    EXPECT_EQ (root->getNumAttributes(), 2);
    EXPECT_EQ (read ("<R a=\"1\" b=\"2\" c=\"3\"/>", rootOnly), nullptr);
    EXPECT_EQ (read ("<R><a><b><c/></b></a></R>", rootOnly), nullptr);
}

// Seeded damage at arbitrary positions of well-formed documents: whatever
// the reader accepts, the framework's parser reads to the same tree.
TEST (XmlReader, DamagedDocumentsMatchTheFrameworkWhereAccepted)
{
    const std::string bases[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PRESETS>\r\n"
        "  <preset1 bypassID=\"0\" revTypeID=\"0.2\" mixID=\"0.5\" gainID=\"0.5\" presetName=\"A&amp;B &#233;\"/>\r\n"
        "  <preset2 mixID='1' presetName=\"x\"><n>t</n></preset2>\r\n</PRESETS>\r\n",
        "<R a=\"1\">\n  text &lt; <![CDATA[c]]> <!-- c --> <e b=\"&#10;\"/>\r\n</R>",
    };
    const std::string alphabet = "<>/=\"' &;#x!-[]?abR0123456789\r\n\t";
    std::mt19937 rng (4242);
    int accepted = 0;

    for (int i = 0; i < 20000; ++i)
    {
        auto text = bases[(size_t) i % std::size (bases)];

        for (int k = 0, n = 1 + (int) (rng() % 3); k < n; ++k)
        {
            const auto at = (size_t) rng() % (text.size() + 1);
            const char c = alphabet[(size_t) rng() % alphabet.size()];

            switch (rng() % 3)
            {
                case 0:
                    if (at < text.size())
                        text[at] = c;
                    break;
                case 1:
                    if (at < text.size())
                        text.erase (at, 1 + (size_t) rng() % 4);
                    break;
                default: text.insert (at, 1, c); break;
            }
        }

        const auto ours = read (text);

        if (ours == nullptr)
            continue;

        ++accepted;
        const auto theirs = juce::parseXML (juce::String::fromUTF8 (text.data(), (int) text.size()));
        ASSERT_NE (theirs, nullptr) << text;
        ASSERT_EQ (written (*ours), written (*theirs)) << text;
    }

    EXPECT_GT (accepted, 1000);
}

// The deepest tree the reader accepts survives the framework's recursive
// copy, comparison, writing and destruction on a 1 MiB stack; 200,000
// levels are refused there without a crash.
TEST (XmlReader, DeepestAcceptedTreeFitsASmallStack)
{
    bool deepest = false, refused = false;

    EXPECT_TRUE (qor::test::runOnSmallStack ([&]
                                             {
        const auto text = qor::test::nested ("R", qor::xmlNestingLimit - 1);
        auto tree = read (text);

        if (tree == nullptr)
            return;

        juce::XmlElement copy (*tree);
        const auto bytes = written (copy);
        deepest = copy.isEquivalentTo (tree.get(), false) && read (bytes) != nullptr;
        refused = read (qor::test::nested ("R", 200000)) == nullptr; }));

    EXPECT_TRUE (deepest);
    EXPECT_TRUE (refused);
}
