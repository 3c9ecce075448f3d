#include "processor/SavedState.h"

#include "processor/Parameters.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace lm
{
namespace
{
// After an '&': one of the five predefined entities, or a character number the framework's reader
// decodes without running off the text. Its reader moves past whatever follows a bad hex digit,
// the terminating zero included, and turns any number into a character, even zero or one beyond
// Unicode that would then be written out as bytes no reader accepts. Well-formed XML has neither,
// nor any other entity without a document type, and a save writes only these forms.
bool isWellFormedReference(std::string_view rest)
{
    for (const std::string_view name : {"amp;", "quot;", "apos;", "lt;", "gt;"})
        if (rest.substr(0, name.size()) == name)
            return true;
    if (rest.empty() || rest[0] != '#')
        return false;
    const bool hex = rest.size() > 1 && rest[1] == 'x';
    const size_t maxDigits = hex ? 6 : 7;
    juce::uint32 value = 0;
    size_t i = hex ? 2 : 1;
    for (; i < rest.size() && rest[i] != ';'; ++i)
    {
        const int digit =
            hex ? juce::CharacterFunctions::getHexDigitValue((juce::juce_wchar)(unsigned char)rest[i])
                : (rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -1);
        if (digit < 0 || i - (hex ? 2 : 1) >= maxDigits)
            return false;
        value = value * (hex ? 16u : 10u) + (juce::uint32)digit;
    }
    return i < rest.size() && value >= 1 && value <= 0x10ffff;
}

// The framework reads, copies, converts and frees an XML tree by recursion, one stack frame per
// level at every step: a block nested some ten thousand levels deep overflows the host's stack
// and takes the whole host down, and long before that the conversions grow slow. A save writes
// two levels, a later version perhaps a few more, so anything deeper is damage.
constexpr int maxNestingDepth = 32;
// A save is a few hundred bytes. The checks below and the framework's tree building go through
// attributes and children pair by pair, so an unbounded block would also be an unbounded wait.
constexpr int maxTextBytes = 64 * 1024;
// A save writes at most two attributes on an element. The framework finds an element's attributes
// by walking a list, once per attribute, so their number per element squares the work: 64 KiB of
// attributes on one element took close to a second.
constexpr int maxAttributesPerElement = 64;

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ':' || c == '.';
}

// Whether the framework's reader would nest no deeper than maxNestingDepth, nor find more than
// maxAttributesPerElement on an element, in the text, read by its grammar: comments and processing instructions may stand wherever it skips white space, a
// CDATA section only inside an element, a document type only before the root, and nothing after
// the root element is read. Anything it cannot follow for certain (an unterminated construct, a
// name or attribute outside plain ASCII, a stray character inside a tag) makes the whole text
// refused, so the count can never fall below the reader's real depth.
bool structureIsBounded(std::string_view text)
{
    size_t i = 0;
    const auto startsWith = [&](std::string_view prefix) { return text.compare(i, prefix.size(), prefix) == 0; };
    const auto skipPast = [&](std::string_view opening, std::string_view closing) {
        const auto end = text.find(closing, i + opening.size());
        if (end == std::string_view::npos)
            return false;
        i = end + closing.size();
        return true;
    };
    // White space, comments and processing instructions, as the reader skips them between tokens.
    const auto skipSpace = [&] {
        for (;;)
        {
            while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
                ++i;
            if (startsWith("<!--"))
            {
                if (!skipPast("<!--", "-->"))
                    return false;
            }
            else if (startsWith("<?"))
            {
                if (!skipPast("<?", "?>"))
                    return false;
            }
            else
                return true;
        }
    };
    const auto skipName = [&] {
        const auto from = i;
        while (i < text.size() && isNameChar(text[i]))
            ++i;
        return i > from;
    };

    if (!skipSpace())
        return false;
    if (startsWith("<!DOCTYPE"))
    {
        // The reader skips the document type by counting angle brackets, quoted or not.
        i += 9;
        for (int open = 1; open > 0; ++i)
        {
            if (i >= text.size())
                return false;
            open += text[i] == '<' ? 1 : text[i] == '>' ? -1 : 0;
        }
    }

    int depth = 0; // elements open, the root included
    for (;;)
    {
        if (!skipSpace())
            return false;
        if (depth == 0 && (i >= text.size() || text[i] != '<'))
            return true; // no root element: the reader stops here
        if (depth > 0)
        {
            // Character data up to the next markup; references were checked beforehand.
            while (i < text.size() && text[i] != '<')
                ++i;
            if (i >= text.size())
                return true; // unterminated: the reader gives up here
            if (startsWith("<!--") || startsWith("<?"))
                continue;
            if (startsWith("<![CDATA["))
            {
                if (!skipPast("<![CDATA[", "]]>"))
                    return false;
                continue;
            }
            if (startsWith("</"))
            {
                if (!skipPast("</", ">"))
                    return false;
                if (--depth == 0)
                    return true; // the root is complete, and the reader reads nothing after it
                continue;
            }
        }

        // A start tag.
        ++i;
        if (++depth > maxNestingDepth)
            return false;
        if (!skipSpace() || !skipName())
            return false;
        for (int attributes = 0;; ++attributes)
        {
            if (!skipSpace())
                return false;
            if (startsWith("/>"))
            {
                i += 2;
                if (--depth == 0)
                    return true;
                break;
            }
            if (startsWith(">"))
            {
                ++i;
                break;
            }
            if (attributes == maxAttributesPerElement || !skipName() || !skipSpace() || !startsWith("="))
                return false;
            ++i;
            if (!skipSpace() || i >= text.size() || (text[i] != '"' && text[i] != '\''))
                return false;
            const auto closing = text.find(text[i], i + 1);
            if (closing == std::string_view::npos)
                return false;
            i = closing + 1;
        }
    }
}

// Faults of the framework's XML reader that a damaged block can reach are kept away from it by
// refusing the text first; a save never writes any of these forms.
//  - The reader steps over the continuation bytes a UTF-8 lead byte announces without looking at
//    them: text ending in a cut-off sequence sends it past the end of the string into the heap.
//    Text that is not valid UTF-8 is not well-formed XML in the first place.
//  - A processing instruction inside an element, followed by text, makes the reader roll back to
//    the instruction over and over: the host would hang while loading the project. A saved block
//    holds only one "<?", its declaration at the very start.
//  - Malformed character references, see isWellFormedReference.
//  - Text longer, nested deeper or with more attributes on an element than a save could ever
//    have, see structureIsBounded.
// Blocks the framework refuses anyway (short, wrong magic, bad length) are left to it.
bool textIsSafeToRead(const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 8)
        return true;
    const auto length = (int)juce::ByteOrder::littleEndianInt(juce::addBytesToPointer(data, 4));
    if (length <= 0)
        return true;
    const auto* text = static_cast<const char*>(data) + 8;
    const auto size = std::min(sizeInBytes - 8, length);
    if (size > maxTextBytes)
        return false;
    if (!juce::CharPointer_UTF8::isValidString(text, size))
        return false;

    std::string_view view(text, (size_t)size);
    view = view.substr(0, view.find('\0')); // the reader stops at the first zero byte
    auto from = view.find_first_not_of(" \t\r\n");
    if (from != std::string_view::npos && view.compare(from, 2, "<?") == 0)
    {
        const auto declarationEnd = view.find("?>", from + 2);
        if (declarationEnd == std::string_view::npos)
            return false;
        from = declarationEnd + 2;
    }
    else
    {
        from = 0;
    }
    if (view.find("<?", from) != std::string_view::npos)
        return false;

    for (auto amp = view.find('&'); amp != std::string_view::npos; amp = view.find('&', amp + 1))
        if (!isWellFormedReference(view.substr(amp + 1)))
            return false;
    return structureIsBounded(view);
}

// An attribute named "base64:..." becomes a binary property, decoded from "<size>.<characters>".
// The framework allocates the stated size before it looks at the characters: a negative size
// throws out of the host's call, a huge one takes gigabytes. Only sizes the characters could
// actually fill are let through. Walked without recursion, like the rest of the checks.
bool hasUnsafeBinaryAttribute(const juce::XmlElement& root)
{
    std::vector<const juce::XmlElement*> pending{&root};
    while (!pending.empty())
    {
        const auto* element = pending.back();
        pending.pop_back();
        for (int i = 0; i < element->getNumAttributes(); ++i)
        {
            if (!element->getAttributeName(i).startsWith("base64:"))
                continue;
            const auto& value = element->getAttributeValue(i);
            const int dot = value.indexOfChar('.');
            if (dot < 0)
                continue; // not decoded: kept as a plain text property
            const auto size = value.substring(0, dot);
            if (size.length() > 9 || !size.containsOnly("0123456789") ||
                size.getIntValue() > value.length() - dot - 1)
                return true;
        }
        for (const auto* child = element->getFirstChildElement(); child != nullptr;
             child = child->getNextElement())
            pending.push_back(child);
    }
    return false;
}

// XML forbids repeating an attribute, but the framework's reader keeps every copy: the parameters
// would read the first while the next save writes out the last, and the project would reopen
// differently from what was restored. Such text is not well-formed, so it is refused.
bool hasRepeatedProperty(const juce::ValueTree& tree)
{
    for (int i = 1; i < tree.getNumProperties(); ++i)
        for (int j = 0; j < i; ++j)
            if (tree.getPropertyName(i) == tree.getPropertyName(j))
                return true;
    return false;
}

// The framework's number reader gathers an exponent's digits in an int without a bound, so a value
// such as "1e9999999999" overflows it: undefined behaviour, on the way to a value nobody wrote (found
// by fuzzing). A float needs three exponent digits at most, leading zeros aside, so five or more
// anywhere in the text are damage. Only text is read this way; a binary value is not.
bool hasOverlongExponent(const juce::var& value)
{
    if (!value.isString())
        return false;
    const auto text = value.toString();
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        if (*p != 'e' && *p != 'E')
            continue;
        auto digit = p + 1;
        if (*digit == '+' || *digit == '-')
            ++digit;
        while (*digit == '0')
            ++digit;
        int digits = 0;
        for (; digit.isDigit(); ++digit)
            ++digits;
        if (digits > 4)
            return true;
    }
    return false;
}

// A "value" that reads as NaN would pass the range's clamp untouched and reach the audio thread.
// Checked on the tree itself, exactly as the parameters will read it (base64 attributes included);
// children that name no parameter are never read, so they may hold anything.
bool canRestore(const juce::AudioProcessorValueTreeState& state, const juce::ValueTree& tree)
{
    if (hasRepeatedProperty(tree))
        return false;
    for (const auto& child : tree)
    {
        if (hasRepeatedProperty(child))
            return false;
        if (state.getParameter(child.getProperty("id").toString()) == nullptr || !child.hasProperty("value"))
            continue;
        const auto& value = child.getProperty("value");
        if (hasOverlongExponent(value) || std::isnan((double)value))
            return false;
    }
    return true;
}

// The framework gives a parameter that the stored tree lacks a fresh child holding only its "id",
// and writes the value into it only once the parameter moves again. Saved before that, the block
// would carry a child without a value, and reopening it would reset the parameter to its default.
// The child is therefore added here, with the value the parameter keeps, in the framework's order.
void addChildrenForMissingParameters(const juce::AudioProcessorValueTreeState& state, juce::ValueTree& tree)
{
    auto sortedIds = getParameterIds();
    sortedIds.sort(false);
    for (const auto& id : sortedIds)
    {
        bool present = false;
        for (const auto& child : tree)
            present = present || child.getProperty("id").toString() == id;
        if (!present)
        {
            juce::ValueTree child("PARAM");
            child.setProperty("id", id, nullptr);
            child.setProperty("value", state.getRawParameterValue(id)->load(), nullptr);
            tree.appendChild(child, nullptr);
        }
    }
}
} // namespace

juce::ValueTree readSavedState(const void* data, int sizeInBytes,
                               const juce::AudioProcessorValueTreeState& parameters)
{
    if (!textIsSafeToRead(data, sizeInBytes))
        return {};
    const auto xml = juce::AudioProcessor::getXmlFromBinary(data, sizeInBytes);
    if (xml == nullptr || !xml->hasTagName(parameters.state.getType()))
        return {};
    if (hasUnsafeBinaryAttribute(*xml))
        return {};
    auto tree = juce::ValueTree::fromXml(*xml);
    if (!canRestore(parameters, tree))
        return {};
    addChildrenForMissingParameters(parameters, tree);
    return tree;
}

void writeSavedState(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination)
{
    const auto state = parameters.copyState();
    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary(*xml, destination);
}
} // namespace lm
