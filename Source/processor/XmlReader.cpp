/*
 * Parses a byte buffer into a juce::XmlElement tree within caller-given bounds, and refuses
 * anything outside them instead of repairing it. readXml checks the size, converts UTF-16 that
 * starts with a byte order mark to UTF-8 or drops a UTF-8 mark, and checks that the UTF-8 is
 * valid. A Parser then walks the text once, moving a single position forward. It keeps its own
 * stack of open elements instead of recursing, so nesting is bounded by maxDepth and not by the
 * call stack, and it keeps one map of every distinct tag and attribute name, capped at maxNames.
 * Any failure anywhere returns null.
 */
#include "XmlReader.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor
{

namespace
{

// ---- Characters -------------------------------------------------------------

bool isXmlSpace (unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What the framework's parser counts as white space when it decides whether
// a run of text is kept.
bool isBlank (std::uint32_t c) noexcept { return c == ' ' || (c >= 9 && c <= 13); }

// The XML 1.0 name-start characters, as code points; the first byte of a multi-byte name is never
// tested on its own, because readName decodes before calling.
bool isNameStart (std::uint32_t c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, '-', '.', and combining marks may follow the first character of a name but may not begin
// it.
bool isNameChar (std::uint32_t c) noexcept
{
    return isNameStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Well-formed UTF-8 without zero bytes: no overlong forms, no surrogates,
// nothing above 0x10FFFF.
bool isValidUtf8 (std::string_view s) noexcept
{
    // Walks one sequence at a time: a lead byte gives the number of continuation bytes and the
    // smallest code point that length may hold, and the decoded value is then range-checked.
    for (std::size_t i = 0; i < s.size();)
    {
        const auto c = (unsigned char) s[i];

        if (c == 0)
            return false;

        if (c < 0x80)
        {
            ++i;
            continue;
        }

        // n counts continuation bytes after the lead; cp starts with the lead's payload bits;
        // smallest is the lowest code point that needs this length, so for example C0 80 decodes
        // to 0 and is refused as overlong.
        std::size_t n;
        std::uint32_t cp, smallest;

        if ((c & 0xE0) == 0xC0)
        {
            n = 1;
            cp = c & 0x1Fu;
            smallest = 0x80;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            n = 2;
            cp = c & 0x0Fu;
            smallest = 0x800;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            n = 3;
            cp = c & 0x07u;
            smallest = 0x10000;
        }
        else
            return false;

        // Written as size - i - 1 so the subtraction cannot wrap: i < size holds here, and this
        // refuses a sequence cut off by the end of the text.
        if (s.size() - i - 1 < n)
            return false;

        for (std::size_t k = 1; k <= n; ++k)
        {
            const auto t = (unsigned char) s[i + k];

            if ((t & 0xC0) != 0x80)
                return false;

            cp = (cp << 6) | (t & 0x3Fu);
        }

        // Lead bytes F5 to F7 pass the mask test but always decode above 0x10FFFF, so this check
        // also rules them out.
        if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;

        i += n + 1;
    }

    return true;
}

// One code point of text already checked by isValidUtf8.
std::uint32_t decodeUtf8 (std::string_view s, std::size_t& i) noexcept
{
    const auto c = (unsigned char) s[i];

    if (c < 0x80)
    {
        ++i;
        return c;
    }

    // The lead byte alone gives the length, because validation already refused every malformed
    // lead.
    const std::size_t n = c >= 0xF0 ? 3 : (c >= 0xE0 ? 2 : 1);
    // 0x3F >> n keeps the lead's payload bits: n = 1 gives 0x1F, n = 2 gives 0x0F, n = 3 gives
    // 0x07, the same masks isValidUtf8 uses.
    std::uint32_t cp = c & (0x3Fu >> n);

    for (std::size_t k = 1; k <= n; ++k)
        cp = (cp << 6) | ((unsigned char) s[i + k] & 0x3Fu);

    i += n + 1;
    return cp;
}

// The inverse of decodeUtf8. A code point of 0 becomes a zero byte, which isValidUtf8 later
// refuses, so a UTF-16 NUL rejects the document.
void appendUtf8 (std::string& out, std::uint32_t cp)
{
    if (cp < 0x80)
    {
        out += (char) cp;
    }
    else if (cp < 0x800)
    {
        out += (char) (0xC0 | (cp >> 6));
        out += (char) (0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += (char) (0xE0 | (cp >> 12));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
    else
    {
        out += (char) (0xF0 | (cp >> 18));
        out += (char) (0x80 | ((cp >> 12) & 0x3F));
        out += (char) (0x80 | ((cp >> 6) & 0x3F));
        out += (char) (0x80 | (cp & 0x3F));
    }
}

// UTF-16 after its byte order mark, to UTF-8. Surrogates must pair.
bool utf16ToUtf8 (const unsigned char* p, std::size_t size, bool bigEndian, std::string& out)
{
    // Every unit is two bytes, so an odd byte count cannot be UTF-16.
    if (size % 2 != 0)
        return false;

    auto unitAt = [&] (std::size_t i) -> std::uint32_t
    {
        return bigEndian ? (std::uint32_t) ((p[i] << 8) | p[i + 1]) : (std::uint32_t) (p[i] | (p[i + 1] << 8));
    };

    // One 16-bit unit becomes at most three UTF-8 bytes (1.5 times its size), and a surrogate pair
    // becomes four bytes from four, so this reserve covers the whole output.
    out.reserve (size + size / 2);

    for (std::size_t i = 0; i < size; i += 2)
    {
        auto cp = unitAt (i);

        // A high surrogate needs a low one in the next unit; size - i < 4 means no whole unit
        // follows it.
        if (cp >= 0xD800 && cp <= 0xDBFF)
        {
            if (size - i < 4)
                return false;

            const auto low = unitAt (i + 2);

            if (low < 0xDC00 || low > 0xDFFF)
                return false;

            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; i skips the
            // low unit here and the loop's step skips the high one.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        else if (cp >= 0xDC00 && cp <= 0xDFFF)
        {
            return false;
        }

        appendUtf8 (out, cp);
    }

    return true;
}

juce::String toJuceString (std::string_view s)
{
    // The length is passed explicitly, so the view does not need a terminator; the cast is within
    // range because readXml caps input at maxBytes.
    return juce::String::fromUTF8 (s.data(), (int) s.size());
}

// ---- Parser -------------------------------------------------------------------

class Parser
{
public:
    // Keeps a reference to limits, so the limits must outlive the parser; readXml builds both for
    // one call.
    Parser (std::string_view textToRead, const XmlReadLimits& limitsToUse)
        : text (textToRead)
        , limits (limitsToUse)
    {
    }

    // Before the root only white space, comments and processing instructions may appear, and the
    // first other character must open the root.
    std::unique_ptr<juce::XmlElement> readDocument()
    {
        if (! skipMisc() || atEnd() || peek() != '<')
            return {};

        auto root = readElementTree();

        // Trailing content after the root, such as a second root element or stray text, refuses
        // the whole document.
        if (root == nullptr || ! skipMisc() || ! atEnd())
            return {};

        return root;
    }

private:
    // One per distinct name, so each Identifier is built once however often the name repeats.
    struct NameEntry
    {
        juce::Identifier id;
        std::uint64_t lastElement = 0; // the element that last took it as an attribute
    };

    using Children = std::vector<std::unique_ptr<juce::XmlElement>>;

    // An element whose end tag is still to come. Its children are collected
    // here and attached at the end tag: the framework's addChildElement
    // walks the whole list of children each time, prepending does not.
    struct Open
    {
        std::string_view name;
        juce::XmlElement* element; // null where the content is only checked
        Children children;

        // Prepending the children in reverse leaves them in document order, with each insertion at
        // the head.
        void attachChildren()
        {
            for (auto child = children.rbegin(); child != children.rend(); ++child)
                element->prependChildElement (child->release());
        }
    };

    std::string_view text;
    const XmlReadLimits& limits;
    std::size_t pos = 0;
    // Node-based, so a NameEntry pointer taken from it stays valid while other names are inserted.
    std::unordered_map<std::string, NameEntry> names;
    // Goes up by one for each element built, so lastElement == elementSerial means the name was
    // already set on the element now being filled.
    std::uint64_t elementSerial = 0;

    bool atEnd() const noexcept { return pos >= text.size(); }
    unsigned char peek() const noexcept { return (unsigned char) text[pos]; }

    // Compares remaining length first so compare never reads past the end.
    bool startsWith (std::string_view s) const noexcept
    {
        return text.size() - pos >= s.size() && text.compare (pos, s.size(), s) == 0;
    }

    bool skipSpace() noexcept
    {
        const auto start = pos;

        while (! atEnd() && isXmlSpace (peek()))
            ++pos;

        return pos != start;
    }

    // Leaves pos where it was on failure; callers then refuse the document, so an unterminated
    // comment, PI or CDATA never reads on.
    bool skipPast (std::string_view terminator) noexcept
    {
        const auto found = text.find (terminator, pos);

        if (found == std::string_view::npos)
            return false;

        pos = found + terminator.size();
        return true;
    }

    // White space, comments and processing instructions (the declaration
    // among them) around the root. Any other "<!" is a document type or
    // another declaration: refused.
    bool skipMisc()
    {
        for (;;)
        {
            skipSpace();

            if (startsWith ("<?"))
            {
                if (! skipPast ("?>"))
                    return false;
            }
            else if (startsWith ("<!--"))
            {
                pos += 4;

                if (! skipPast ("-->"))
                    return false;
            }
            else
            {
                return ! startsWith ("<!");
            }
        }
    }

    // Fails without moving pos when the first character cannot start a name; afterwards pos stops
    // before the first character that is not a name character.
    bool readName (std::string_view& name) noexcept
    {
        const auto start = pos;

        if (atEnd())
            return false;

        auto next = pos;

        if (! isNameStart (decodeUtf8 (text, next)))
            return false;

        pos = next;

        // next and pos move together, so each pass decodes the character at pos and only commits
        // it when it belongs to the name.
        while (! atEnd())
        {
            if (! isNameChar (decodeUtf8 (text, next)))
                break;

            pos = next;
        }

        name = text.substr (start, pos - start);
        return true;
    }

    // The entry for a tag or attribute name, new names counted against the cap.
    NameEntry* entryFor (std::string_view name)
    {
        auto key = std::string (name);
        auto found = names.find (key);

        if (found != names.end())
            return &found->second;

        // The cap counts tag and attribute names together; a document with one name too many is
        // refused outright rather than truncated.
        if ((int) names.size() >= limits.maxNames)
            return nullptr;

        auto id = juce::Identifier (toJuceString (name));
        return &names.emplace (std::move (key), NameEntry { std::move (id), 0 }).first->second;
    }

    std::unique_ptr<juce::XmlElement> makeElement (std::string_view name)
    {
        auto* entry = entryFor (name);

        if (entry == nullptr)
            return {};

        // Only elements that are built advance the serial; when content is only checked, no
        // attributes are set, so nothing compares against it.
        ++elementSerial;
        return std::make_unique<juce::XmlElement> (entry->id);
    }

    // At '&': one reference, appended to out when given. nonBlank is set
    // when it stands for something other than white space.
    bool readReference (std::string* out, bool& nonBlank)
    {
        // The longest accepted reference body is "#x" or "#" and a code
        // point with leading zeros; eleven characters are plenty.
        const auto window = text.substr (pos + 1, 12);
        // Searching only this short window keeps a lone '&' in a long text from scanning far
        // ahead; with no ';' in it the reference is refused.
        const auto semicolon = window.find (';');

        if (semicolon == std::string_view::npos)
            return false;

        const auto body = window.substr (0, semicolon);
        // The extra 2 steps over the '&' and the ';' themselves.
        pos += semicolon + 2;
        std::uint32_t cp = 0;

        if (body == "lt")
            cp = '<';
        else if (body == "gt")
            cp = '>';
        else if (body == "amp")
            cp = '&';
        else if (body == "quot")
            cp = '"';
        else if (body == "apos")
            cp = '\'';
        else if (body.size() >= 2 && body[0] == '#')
        {
            // Only a lowercase 'x' marks hexadecimal; "#X41" reaches the digit loop and fails on
            // 'X'.
            const bool hex = body[1] == 'x';
            const auto digits = body.substr (hex ? 2 : 1);

            if (digits.empty())
                return false;

            for (auto c : digits)
            {
                std::uint32_t d;

                if (c >= '0' && c <= '9')
                    d = (std::uint32_t) (c - '0');
                else if (hex && c >= 'a' && c <= 'f')
                    d = (std::uint32_t) (c - 'a' + 10);
                else if (hex && c >= 'A' && c <= 'F')
                    d = (std::uint32_t) (c - 'A' + 10);
                else
                    return false;

                cp = cp * (hex ? 16u : 10u) + d;

                // Checked after every digit, so cp is at most 0x10FFFF * 16 + 15 before the check
                // and never wraps, however many leading digits.
                if (cp > 0x10FFFF)
                    return false;
            }

            // NUL and surrogate halves are not characters, even when written as references.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
        }
        else
        {
            // Any other entity would need a declaration, and those are refused.
            return false;
        }

        if (! isBlank (cp))
            nonBlank = true;

        if (out != nullptr)
            appendUtf8 (*out, cp);

        return true;
    }

    // After a start tag's name: the attributes up to and including "/>" or
    // ">", set on element when given. isEmpty tells which ending it was.
    bool readAttributes (juce::XmlElement* element, bool& isEmpty)
    {
        std::string value;

        // count is the number of attributes read so far, used only for the cap.
        for (int count = 0;; ++count)
        {
            const bool hadSpace = skipSpace();

            if (startsWith ("/>"))
            {
                pos += 2;
                isEmpty = true;
                return true;
            }
            if (startsWith (">"))
            {
                pos += 1;
                isEmpty = false;
                return true;
            }

            std::string_view name;

            // An attribute name must be separated from the tag name or the previous value by white
            // space, so a="1"b="2" is refused.
            if (count == xmlAttributeLimit || ! hadSpace || ! readName (name))
                return false;

            skipSpace();

            if (atEnd() || peek() != '=')
                return false;

            ++pos;
            skipSpace();

            // Either quote may delimit the value; the other kind may appear inside it unescaped.
            if (atEnd() || (peek() != '"' && peek() != '\''))
                return false;

            const auto quote = peek();
            ++pos;
            value.clear();
            bool nonBlank = false;

            for (;;)
            {
                if (atEnd())
                    return false;

                const auto c = peek();

                if (c == quote)
                {
                    ++pos;
                    break;
                }

                // A raw '<' inside a value is not well-formed and is refused.
                if (c == '<')
                    return false;

                if (c == '&')
                {
                    if (! readReference (element != nullptr ? &value : nullptr, nonBlank))
                        return false;
                }
                else
                {
                    // Plain runs are copied whole; quote, '<' and '&' stop them.
                    const auto end = std::min (text.find_first_of (quote == '"' ? "\"<&" : "'<&", pos), text.size());

                    if (element != nullptr)
                        value.append (text.substr (pos, end - pos));

                    pos = end;
                }
            }

            // Values keep tabs and line breaks exactly as read; only references are decoded.
            if (element != nullptr && ! setAttribute (*element, name, value))
                return false;
        }
    }

    bool setAttribute (juce::XmlElement& element, std::string_view name, const std::string& value)
    {
        auto* entry = entryFor (name);

        if (entry == nullptr)
            return false;

        // Repeated names are not well-formed, but the framework's parser took
        // them and the first one counted; it still does.
        if (entry->lastElement == elementSerial)
            return true;

        // Marks this name as taken on the current element, so later duplicates are skipped.
        entry->lastElement = elementSerial;
        element.setAttribute (entry->id, toJuceString (value));
        return true;
    }

    // Character data up to the next tag, CDATA section or processing
    // instruction; comments inside it are skipped. Added to children as a
    // text element unless it is only white space (or children is null).
    bool readText (Children* children)
    {
        std::string content;
        bool nonBlank = false;
        auto* out = children != nullptr ? &content : nullptr;

        // Stops at any '<' that does not open a comment, so the element-tree loop handles tags,
        // CDATA and PIs.
        while (! atEnd())
        {
            const auto c = peek();

            if (c == '<')
            {
                if (! startsWith ("<!--"))
                    break;

                pos += 4;

                if (! skipPast ("-->"))
                    return false;
            }
            else if (c == '&')
            {
                if (! readReference (out, nonBlank))
                    return false;
            }
            else if (c == '\r')
            {
                // CR LF and a lone CR are read as LF.
                ++pos;

                if (out != nullptr && (atEnd() || peek() != '\n'))
                    content += '\n';
            }
            else
            {
                // Uses the framework's blank set (space and 9 to 13), so a run of such characters
                // alone adds no text element.
                if (! isBlank (c))
                    nonBlank = true;

                if (out != nullptr)
                    content += (char) c;

                ++pos;
            }
        }

        // Text broken by a comment stays one text element, since comments are skipped inside this
        // loop.
        if (children != nullptr && nonBlank)
            children->emplace_back (juce::XmlElement::createTextElement (toJuceString (content)));

        return true;
    }

    // At '<' of the root: the root and everything inside it, with an explicit
    // stack of open elements.
    std::unique_ptr<juce::XmlElement> readElementTree()
    {
        ++pos;
        std::string_view name;

        if (! readName (name))
            return {};

        auto root = makeElement (name);
        bool isEmpty = false;

        if (root == nullptr || ! readAttributes (root.get(), isEmpty))
            return {};

        if (isEmpty)
            return root;

        // Holds the root at the bottom; the tree is complete when its end tag empties the stack.
        std::vector<Open> open;
        open.push_back ({ name, root.get(), {} });

        while (! open.empty())
        {
            // Running out of text with elements still open refuses the document.
            if (atEnd())
                return {};

            // Below the root, content is built only when wanted.
            auto* children = limits.keepContent && open.back().element != nullptr ? &open.back().children : nullptr;

            if (peek() != '<' || startsWith ("<!--"))
            {
                if (! readText (children))
                    return {};
            }
            else if (startsWith ("<![CDATA["))
            {
                pos += 9;
                const auto start = pos;

                if (! skipPast ("]]>"))
                    return {};

                // CDATA content is kept raw and even when blank, unlike plain text.
                if (children != nullptr)
                    children->emplace_back (juce::XmlElement::createTextElement (toJuceString (text.substr (start, pos - 3 - start))));
            }
            else if (startsWith ("<?"))
            {
                if (! skipPast ("?>"))
                    return {};
            }
            else if (startsWith ("</"))
            {
                pos += 2;

                // The end tag must name the innermost open element exactly, byte for byte.
                if (! readName (name) || name != open.back().name)
                    return {};

                skipSpace();

                if (atEnd() || peek() != '>')
                    return {};

                ++pos;

                // Children are attached only when the element is closed, so a document refused
                // midway never attaches them.
                if (open.back().element != nullptr)
                    open.back().attachChildren();

                open.pop_back();
            }
            else if (startsWith ("<!"))
            {
                return {};
            }
            else
            {
                // The root counts as depth 1: with maxDepth 2, root children are allowed and
                // grandchildren refused.
                if ((int) open.size() >= limits.maxDepth)
                    return {};

                ++pos;

                if (! readName (name))
                    return {};

                std::unique_ptr<juce::XmlElement> child;

                // When content is not kept, child stays null, but readAttributes below still
                // checks its syntax.
                if (children != nullptr && (child = makeElement (name)) == nullptr)
                    return {};

                if (! readAttributes (child.get(), isEmpty))
                    return {};

                auto* element = child.get();

                if (child != nullptr)
                    children->push_back (std::move (child)); // before open grows: children points into it

                if (! isEmpty)
                    open.push_back ({ name, element, {} });
            }
        }

        return root;
    }
};

} // namespace

std::unique_ptr<juce::XmlElement> readXml (const void* data, std::size_t sizeInBytes, const XmlReadLimits& limits)
{
    // A maxDepth below 1 would allow no root, so it refuses every input at once.
    if (data == nullptr || sizeInBytes == 0 || sizeInBytes > limits.maxBytes || limits.maxDepth < 1)
        return {};

    const auto* bytes = static_cast<const unsigned char*> (data);
    std::string converted;
    std::string_view text (reinterpret_cast<const char*> (bytes), sizeInBytes);

    // FF FE marks little-endian UTF-16 and FE FF big-endian; the mark itself is dropped, and text
    // then views the converted copy, which lives until the parse ends.
    if (sizeInBytes >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF)))
    {
        if (! utf16ToUtf8 (bytes + 2, sizeInBytes - 2, bytes[0] == 0xFE, converted))
            return {};

        text = converted;
    }
    else if (text.substr (0, 3) == "\xEF\xBB\xBF")
    {
        text.remove_prefix (3);
    }

    // Also catches UTF-16 without a mark, because its ASCII characters carry zero bytes.
    if (! isValidUtf8 (text))
        return {};

    return Parser (text, limits).readDocument();
}

} // namespace qor
