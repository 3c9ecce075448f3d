// Saved state: the block a host stores in its project, what restoring accepts, and what it
// refuses without touching the instance.
#include "processor/Processor.h"
#include "processor/SavedState.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
// The block layout the helpers below build: four bytes of this number, four bytes of text length,
// the UTF-8 text, then a zero byte. Both numbers go least significant byte first, so this one is
// stored as 56 43 32 21.
constexpr juce::uint32 magic = 0x21324356;

// What a restore can visibly change, as the tests compare it. The value order is input, ceiling,
// release, colour, which differs from the order of the children in the stored XML (ceiling,
// colour, input, release).
struct Snapshot
{
    std::array<float, 4> values; // in getParameterIds() order
    juce::String name;

    // Floats are compared exactly, so a refused block that nudged a value by one bit would show. A
    // NaN would make a snapshot unequal even to itself.
    bool operator==(const Snapshot& o) const { return values == o.values && name == o.name; }
    bool operator!=(const Snapshot& o) const { return !(*this == o); }
};

// GoogleTest finds this through argument-dependent lookup when a comparison fails, so it has to
// stay in the same namespace as Snapshot.
void PrintTo(const Snapshot& s, std::ostream* os)
{
    *os << "{" << s.values[0] << ", " << s.values[1] << ", " << s.values[2] << ", " << s.values[3] << ", \""
        << s.name << "\"}";
}

// Reads the live parameter values in their own units (dB, ms, choice index), not the normalised
// 0..1 positions and not the state tree. A change therefore shows here before a save has written
// it to the tree.
Snapshot snapshot(const lm::Processor& p)
{
    Snapshot s{};
    for (size_t i = 0; i < 4; ++i)
        s.values[i] = p.apvts.getRawParameterValue(lm::getParameterIds()[(int)i])->load();
    s.name = p.getCurrentPresetName();
    return s;
}

// Takes a non-const processor because saving also writes pending parameter values into the state
// tree.
juce::MemoryBlock save(lm::Processor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

void restore(lm::Processor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), (int)block.getSize());
}

// Works by shifting, so the result does not depend on the machine's byte order: 300 (0x12c)
// becomes 2c 01 00 00.
void appendLittleEndian(std::vector<juce::uint8>& bytes, juce::uint32 v)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back((juce::uint8)(v >> shift));
}

// A block assembled by hand, so the tests do not lean on the code that writes blocks.
juce::MemoryBlock makeBlock(const std::string& text, juce::uint32 magicNumber = magic,
                            juce::int64 lengthField = -1, bool trailingZero = true)
{
    std::vector<juce::uint8> bytes;
    appendLittleEndian(bytes, magicNumber);
    // A negative lengthField means the true text size, without the trailing zero. The parameter is
    // 64 bits wide so that any 32-bit length can be forced, including 0xffffffff, without being
    // mistaken for the -1 default.
    appendLittleEndian(bytes, lengthField < 0 ? (juce::uint32)text.size() : (juce::uint32)lengthField);
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (trailingZero)
        bytes.push_back(0);
    return {bytes.data(), bytes.size()};
}

// With both overloads present, a bare string literal would be ambiguous, which is why callers pass
// a juce::String or wrap the literal in std::string. Raw bytes that are not valid UTF-8 have to
// use the std::string overload.
juce::MemoryBlock makeBlock(const juce::String& xmlText, juce::uint32 magicNumber = magic,
                            juce::int64 lengthField = -1, bool trailingZero = true)
{
    return makeBlock(xmlText.toStdString(), magicNumber, lengthField, trailingZero);
}

// The space after the declaration is part of the saved text: the exact comparisons below fail
// without it, and one accepted case cuts the declaration off by searching for it.
const juce::String declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

// A whole stored tree; any of the value texts may be nullptr to leave that child out.
juce::String stateXml(const char* input, const char* ceiling, const char* release, const char* colour,
                      const char* preset = "Stored", const char* root = "KRVLimiter")
{
    // The texts are spliced in without any escaping, so callers can pass references, odd numbers
    // or extra markup. Children come out in the order a fresh instance saves them.
    juce::String s = declaration + "<" + root;
    if (preset != nullptr)
        s << " preset=\"" << preset << "\"";
    s << ">";
    const std::pair<const char*, const char*> children[] = {
        {"lm_ceiling", ceiling}, {"lm_color", colour}, {"lm_input", input}, {"lm_release", release}};
    for (const auto& [id, value] : children)
        if (value != nullptr)
            s << "<PARAM id=\"" << id << "\" value=\"" << value << "\"/>";
    return s + "</" + root + ">";
}

// The tree every test block is built around (Input 12, Ceiling -2, Release 300, Tape), with raw
// bytes spliced in as the preset name.
std::string storedWithPresetBytes(const std::string& bytes)
{
    // The '@' occurs nowhere else in the text, so the first match is the preset name. The splice
    // happens in a std::string so that bytes which are not valid UTF-8 reach the block unchanged.
    auto text = stateXml("12", "-2", "300", "2", "@").toStdString();
    return text.replace(text.find('@'), 1, bytes);
}

// The stored tree with unknown elements nested inside the root, `levels` elements deep in all.
std::string nestedState(int levels, const std::string& open = "<a>", const std::string& close = "</a>")
{
    // The root counts as level one, hence loops starting at 1: levels = 32 puts 31 elements inside
    // the root. Content placed in `open` after its tag repeats at each level, and an empty element
    // there stands one level deeper than `levels`.
    std::string inner;
    for (int i = 1; i < levels; ++i)
        inner += open;
    for (int i = 1; i < levels; ++i)
        inner += close;
    auto text = stateXml("12", "-2", "300", "2").toStdString();
    // Searching from the end finds the root's closing tag, so the nest becomes the root's last
    // child, after the four parameters.
    return text.insert(text.rfind("</KRVLimiter>"), inner);
}

// The stored tree indented with spaces until the text is exactly `bytes` long.
std::string paddedState(size_t bytes)
{
    // `bytes` must be at least the length of the unpadded text, because the difference is unsigned
    // and would otherwise wrap to a huge count.
    auto text = stateXml("12", "-2", "300", "2").toStdString();
    return text.insert(text.rfind("</KRVLimiter>"), bytes - text.size(), ' ');
}

// The stored tree with `count` extra attributes on the root.
std::string stateWithAttributes(int count)
{
    // The root already has its preset attribute, so `count` extras give count + 1 in all: 63
    // extras reach the limit of 64, and 64 go one over it. The replacement leaves the closing tag
    // alone, since that begins with "</".
    juce::String attributes;
    for (int i = 0; i < count; ++i)
        attributes << " extra" << i << "=\"" << i << "\"";
    return stateXml("12", "-2", "300", "2").replace("<KRVLimiter", "<KRVLimiter" + attributes).toStdString();
}

// Well beyond any save (two levels, two attributes on an element, a few hundred bytes) or anything
// a later version could write.
constexpr int deepestAccepted = 32;
constexpr int mostAttributesAccepted = 64;
// Counts the text alone: a text of 65536 bytes is accepted although its block, with header and
// trailing zero, is nine bytes longer.
constexpr size_t largestAccepted = 64 * 1024;

juce::String xmlText(const juce::MemoryBlock& block)
{
    // Skips the 8-byte header and drops the trailing zero, 9 bytes in all. It expects a complete
    // saved block; a shorter one would give a negative length.
    return juce::String::fromUTF8((const char*)block.getData() + 8, (int)block.getSize() - 9);
}

// GoogleTest builds a new fixture for each test, so `processor` starts from its defaults every
// time. Tests that need a second or untouched instance create their own.
struct SavedState : ::testing::Test
{
    lm::Processor processor;

    // Moves the instance somewhere no test block points to, so that a restore is always visible.
    void moveAway()
    {
        processor.applyPreset(9);
        // The argument is a normalised position, not milliseconds. Setting it after the preset
        // makes the release end here whatever the preset contains.
        processor.apvts.getParameter("lm_release")->setValueNotifyingHost(0.75f);
    }
};

// Pins the stored format byte for byte: child order, one decimal in the numbers, spacing and
// header. A change here means that newly saved projects differ from existing ones.
TEST_F(SavedState, FreshInstanceSavesTheExactBlock)
{
    const auto block = save(processor);

    const juce::String xml = declaration + "<KRVLimiter preset=\"Init\">"
                                           "<PARAM id=\"lm_ceiling\" value=\"-1.0\"/>"
                                           "<PARAM id=\"lm_color\" value=\"0.0\"/>"
                                           "<PARAM id=\"lm_input\" value=\"0.0\"/>"
                                           "<PARAM id=\"lm_release\" value=\"100.0\"/>"
                                           "</KRVLimiter>";
    const auto utf8 = xml.toStdString();
    // The first four bytes are spelled out instead of being derived from `magic`, so the expected
    // byte order stands on its own.
    std::vector<juce::uint8> want{0x56, 0x43, 0x32, 0x21};
    appendLittleEndian(want, (juce::uint32)utf8.size());
    want.insert(want.end(), utf8.begin(), utf8.end());
    want.push_back(0);

    // This has to be an ASSERT and come first: memcmp reads want.size() bytes from both buffers,
    // so unequal sizes must end the test.
    ASSERT_EQ(block.getSize(), want.size()) << xmlText(block);
    EXPECT_EQ(std::memcmp(block.getData(), want.data(), want.size()), 0) << xmlText(block);
    EXPECT_EQ(block.getSize(), utf8.size() + 9);
}

TEST_F(SavedState, SavingReplacesTheHostBufferAndOnlyFlushesPendingValues)
{
    // The buffer starts with 27 bytes of other text. If saving appended to it or left a tail
    // behind, it would differ from the block that save() collects in an empty buffer.
    juce::MemoryBlock block("stale contents that must go", 27);
    processor.getStateInformation(block);
    EXPECT_EQ(block, save(processor));

    // Half of the input's 0 to 24 dB range is 12 dB. The change is still waiting to reach the
    // tree, and the save has to pick it up. The preset name stays, because moving a parameter by
    // hand does not rename the preset.
    processor.apvts.getParameter("lm_input")->setValueNotifyingHost(0.5f);
    EXPECT_TRUE(xmlText(save(processor)).contains("<PARAM id=\"lm_input\" value=\"12.0\"/>"));
    EXPECT_EQ(processor.getCurrentPresetName(), "Init");
}

TEST_F(SavedState, RoundTripRestoresEveryParameterAndTheName)
{
    processor.applyPreset(8); // "Demo loud"
    // 7.3 is converted to a normalised position first, as setValueNotifyingHost expects. It lies
    // on the input's 0.1 dB grid, so it comes back as 7.3 instead of being snapped elsewhere.
    processor.apvts.getParameter("lm_input")
        ->setValueNotifyingHost(processor.apvts.getParameter("lm_input")->convertTo0to1(7.3f));
    const auto saved = save(processor);
    const auto want = snapshot(processor);
    ASSERT_NEAR(want.values[0], 7.3f, 1e-4f);

    // Into the same instance after everything moved, and into a new one, as when a project reopens.
    processor.applyPreset(5);
    for (auto* param : processor.getParameters())
        param->setValueNotifyingHost(0.0f);
    // Without this check the restore below could pass by doing nothing.
    ASSERT_NE(snapshot(processor), want);
    restore(processor, saved);
    EXPECT_EQ(snapshot(processor), want);

    lm::Processor reopened;
    restore(reopened, saved);
    EXPECT_EQ(snapshot(reopened), want);
    EXPECT_EQ(save(reopened), saved) << "a restored instance saves the same block again";
}

// Each damaged block must be refused before anything is written. Live values, preset name, saved
// bytes and host notifications are checked separately, since a partial restore could show in just
// one of them.
TEST_F(SavedState, RejectedBlocksLeaveEverythingAlone)
{
    const auto valid = stateXml("12", "-2", "300", "2");
    const auto validBlock = makeBlock(valid);
    const auto validSize = (juce::uint32)valid.getNumBytesAsUTF8();

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
        // Lets a case state a size other than the block's real one, such as 8 bytes of a longer
        // block or -1. As 0 means no override, a size of zero is reached through the empty block.
        int sizeOverride = 0; // 0: the block's own size
    };
    // Many cases sit just past a limit. Cutting 12 bytes from the stated length leaves only the
    // "<" of the 13-character closing tag. Nesting goes to 33 levels where 32 are allowed, and the
    // root gets 65 attributes where 64 are. A length with the top bit set is refused, whereas
    // 0x7fffffff is accepted in the next test.
    std::vector<Case> cases{
        {"empty", {}, 0},
        {"header only", juce::MemoryBlock(validBlock.getData(), 8), 0},
        {"eight bytes of a valid block", validBlock, 8},
        {"negative size", validBlock, -1},
        {"wrong magic", makeBlock(valid, 0x21324357), 0},
        {"magic byte-swapped", makeBlock(valid, 0x56433221), 0},
        {"length zero", makeBlock(valid, magic, 0), 0},
        {"length with top bit set", makeBlock(valid, magic, 0x80000000u | validSize), 0},
        {"length all ones", makeBlock(valid, magic, 0xffffffffu), 0},
        {"length cuts the XML short", makeBlock(valid, magic, validSize - 12), 0},
        {"not XML", makeBlock(std::string("this is not a state block")), 0},
        {"unclosed element",
         makeBlock(declaration + "<KRVLimiter preset=\"x\"><PARAM id=\"lm_input\" value=\"12\"/>"), 0},
        {"broken attribute", makeBlock(declaration + "<KRVLimiter preset=\"x><PARAM/></KRVLimiter>"), 0},
        {"another plug-in's root", makeBlock(stateXml("12", "-2", "300", "2", "Stored", "OtherPlugin")), 0},
        {"root with a longer name", makeBlock(stateXml("12", "-2", "300", "2", "Stored", "KRVLimiter2")), 0},
        {"NaN value", makeBlock(stateXml("nan", "-2", "300", "2")), 0},
        {"signed NaN value", makeBlock(stateXml("12", "-NaN", "300", "2")), 0},
        {"NaN with padding and suffix", makeBlock(stateXml("12", "-2", " NAN1", "2")), 0},
        {"NaN on the colour choice", makeBlock(stateXml("12", "-2", "300", "nan")), 0},
        // The framework's number reader overflows an int on this exponent (undefined behaviour).
        {"exponent of ten digits", makeBlock(stateXml("12", "-2", "1e9999999999", "2")), 0},
        {"exponent of five digits", makeBlock(stateXml("12", "-2", "3e-12345", "2")), 0},
        // Not well-formed XML, but the framework's reader would take each of these.
        {"UTF-8 lead byte of no length",
         makeBlock(storedWithPresetBytes("\xff\x80\x80\x80"
                                         "b")),
         0},
        {"UTF-8 sequence cut off at the end", makeBlock(storedWithPresetBytes("Stored") + "\xc3"), 0},
        {"reference to character zero", makeBlock(storedWithPresetBytes("a&#0;b")), 0},
        {"reference beyond Unicode", makeBlock(storedWithPresetBytes("&#x110000;")), 0},
        {"undeclared entity", makeBlock(storedWithPresetBytes("&nbsp;")), 0},
        {"processing instruction inside the root",
         makeBlock(stateXml("12", "-2", "300", "2").replace("<PARAM", "<?note keep?><PARAM")), 0},
        {"repeated attribute on a parameter",
         makeBlock(stateXml("12", "-2", "300", "2").replace("value=\"12\"", "value=\"12\" value=\"3\"")), 0},
        {"repeated root attribute", makeBlock(storedWithPresetBytes("Stored\" preset=\"Other")), 0},
        {"binary attribute of negative size",
         makeBlock(storedWithPresetBytes("Stored\" base64:blob=\"-5.AAAA")), 0},
        {"binary attribute larger than its text",
         makeBlock(storedWithPresetBytes("Stored\" base64:blob=\"100000.AAAA")), 0},
        // The framework's reader recurses once per level: deep enough, it overflows the stack.
        {"nested 30,000 levels deep",
         makeBlock("<KRVLimiter>" + juce::String::repeatedString("<a>", 30000) +
                   juce::String::repeatedString("</a>", 30000) + "</KRVLimiter>"),
         0},
        {"one level deeper than allowed", makeBlock(nestedState(deepestAccepted + 1)), 0},
        // Each of these hides its depth from a scan that does not follow the grammar.
        {"\"/>\" inside attribute values", makeBlock(nestedState(40, "<a x=\"/>\" y='/>'>")), 0},
        {"closing tags inside comments", makeBlock(nestedState(40, "<a><!--</a>-->")), 0},
        {"closing tags inside CDATA", makeBlock(nestedState(40, "<a><![CDATA[</a>]]>")), 0},
        {"one byte longer than allowed", makeBlock(paddedState(largestAccepted + 1)), 0},
        {"one attribute more than allowed", makeBlock(stateWithAttributes(mostAttributesAccepted)), 0},
        {"NaN in a later duplicate child",
         makeBlock(declaration + "<KRVLimiter preset=\"Stored\"><PARAM id=\"lm_input\" value=\"12\"/>"
                                 "<PARAM id=\"lm_input\" value=\"nan\"/></KRVLimiter>"),
         0},
    };

    // The NaN cases only mean something if the framework's number reader really gives NaN for them.
    for (const char* text : {"nan", "-NaN", " NAN1"})
        ASSERT_TRUE(std::isnan(juce::String(text).getDoubleValue())) << text;

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new instance per case keeps a block that wrongly got through from disturbing the cases
        // after it.
        lm::Processor p;
        p.applyPreset(9);
        p.apvts.getParameter("lm_release")->setValueNotifyingHost(0.75f);
        const auto before = snapshot(p);
        // Saving here also writes the pending values to the tree, so the later save can differ
        // only if the refused block changed something.
        const auto blockBefore = save(p);

        struct CountChanges : juce::AudioProcessorListener
        {
            int changes = 0;
            void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override { ++changes; }
            void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
        } listener;
        const int size = c.sizeOverride != 0 ? c.sizeOverride : (int)c.block.getSize();
        // The reader is asked directly first, so a failure tells whether the block was accepted by
        // the reader or mishandled later by setStateInformation.
        EXPECT_FALSE(lm::readSavedState(c.block.getData(), size, p.apvts).isValid());
        // Attached after the set-up changes so that they are not counted. It has to be removed
        // again before the scope ends, because `listener` is destroyed before `p`.
        p.addListener(&listener);
        p.setStateInformation(c.block.getData(), size);
        p.removeListener(&listener);

        EXPECT_EQ(snapshot(p), before);
        EXPECT_EQ(save(p), blockBefore);
        EXPECT_EQ(listener.changes, 0) << "a refused block must not half-restore";
    }

    // The valid block the damaged ones were made from is accepted, so the refusals above are real.
    lm::Processor p;
    restore(p, validBlock);
    EXPECT_EQ(snapshot(p), (Snapshot{{12.0f, -2.0f, 300.0f, 2.0f}, "Stored"}));
}

TEST_F(SavedState, AcceptsWhateverTheHeaderAndTextAllow)
{
    const auto xml = stateXml("12", "-2", "300", "2");
    const auto size = (juce::uint32)xml.getNumBytesAsUTF8();
    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
    };
    // These lie on the permitted side of the same limits. A length beyond the data is taken as "to
    // the end of the block", and a shorter one hides whatever follows. Leading zeros do not count
    // towards an exponent's length: 3000e-0001 reads as 300, while 3e-12345 is refused above. The
    // root's name matches in any letter case.
    const Case cases[] = {
        {"as written", makeBlock(xml)},
        {"no trailing zero", makeBlock(xml, magic, -1, false)},
        {"length beyond the block", makeBlock(xml, magic, 0x7fffffff)},
        {"length one past the text", makeBlock(xml, magic, size + 1)},
        {"garbage after the stated length", makeBlock(xml + "<<garbage", magic, size)},
        {"lower-case root", makeBlock(stateXml("12", "-2", "300", "2", "Stored", "krvlimiter"))},
        {"upper-case root", makeBlock(stateXml("12", "-2", "300", "2", "Stored", "KRVLIMITER"))},
        {"mixed-case root", makeBlock(stateXml("12", "-2", "300", "2", "Stored", "kRvLiMiTeR"))},
        {"no declaration", makeBlock(xml.fromFirstOccurrenceOf("?> ", false, false))},
        {"indented over several lines", makeBlock(xml.replace("><", ">\n  <"))},
        {"comments", makeBlock(xml.replace("<PARAM", "<!-- kept by hand --><PARAM"))},
        {"references in a name", makeBlock(storedWithPresetBytes("&#83;t&#x6f;r&#x0065;d"))},
        {"exponents with leading zeros", makeBlock(stateXml("1.2e00001", "-2e+0000", "3000e-0001", "2E0"))},
        {"unknown children nested as deep as allowed", makeBlock(nestedState(deepestAccepted))},
        // The innermost empty element stands at the deepest level allowed.
        {"nesting with comments, CDATA and empty elements",
         makeBlock(nestedState(deepestAccepted - 1, "<a z = 'q'><!-- <b> --><![CDATA[<c>]]><d/>"))},
        {"as long as allowed", makeBlock(paddedState(largestAccepted))},
        {"as many attributes as allowed", makeBlock(stateWithAttributes(mostAttributesAccepted - 1))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // All cases share one processor and expect the same result, so without this move a block
        // that was ignored would pass on the values left by the case before.
        moveAway();
        EXPECT_TRUE(lm::readSavedState(c.block.getData(), (int)c.block.getSize(), processor.apvts).isValid());
        restore(processor, c.block);
        EXPECT_EQ(snapshot(processor), (Snapshot{{12.0f, -2.0f, 300.0f, 2.0f}, "Stored"}));
    }
}

TEST_F(SavedState, NamesOutsideAsciiSurviveTheRoundTrip)
{
    // Typed into a saved file by hand, or set by a later version: written out as references.
    const auto name =
        juce::String::fromUTF8("\xc3\x89t\xc3\xa9 \xe2\x99\xab <mix> & \"master\" \xf0\x9f\x8e\xb8");
    // Sets the name directly on the state tree, where getCurrentPresetName reads it, because no
    // preset has such a name. The last argument is the undo manager, not used here.
    processor.apvts.state.setProperty("preset", name, nullptr);
    const auto saved = save(processor);

    lm::Processor reopened;
    restore(reopened, saved);
    EXPECT_EQ(reopened.getCurrentPresetName(), name);
    EXPECT_EQ(save(reopened), saved);

    lm::Processor handWritten;
    // Mixes raw UTF-8 with decimal, hexadecimal and named references. All must decode to the same
    // name, including &#127928;, which is U+1F3B8 and takes four bytes in UTF-8.
    restore(handWritten, makeBlock(storedWithPresetBytes(
                             "\xc3\x89t&#233; &#x266B; &lt;mix&gt; &amp; &quot;master&quot; &#127928;")));
    EXPECT_EQ(handWritten.getCurrentPresetName(), name);
}

TEST_F(SavedState, StoredValuesGoThroughEachParameterRange)
{
    struct Case
    {
        const char* id;
        const char* stored;
        float expected;
    };
    // Shows clamping and snapping at once: 50 stops at 24, 3.14 snaps to 3.1, 99.6 ms to 100, and
    // colour 1.4 to choice 1. Infinities, and 1e39, which is too large for a float, end at the
    // range limit. Text is read as far as it is a number, so "+6 dB" gives 6 and "abc" gives 0.
    const Case cases[] = {
        {"lm_input", "50", 24.0f},       {"lm_input", "-3", 0.0f},       {"lm_input", "3.14", 3.1f},
        {"lm_input", "inf", 24.0f},      {"lm_input", "-1e999", 0.0f},   {"lm_input", "1e39", 24.0f},
        {"lm_input", "abc", 0.0f},       {"lm_input", "+6 dB", 6.0f},    {"lm_ceiling", "0", -0.1f},
        {"lm_ceiling", "-20", -6.0f},    {"lm_ceiling", "-0.05", -0.1f}, {"lm_release", "5", 10.0f},
        {"lm_release", "5000", 1000.0f}, {"lm_release", "99.6", 100.0f}, {"lm_release", "-inf", 10.0f},
        {"lm_color", "7", 2.0f},         {"lm_color", "-1", 0.0f},       {"lm_color", "1.4", 1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.id) + " = \"" + c.stored + "\"");
        lm::Processor p;
        p.applyPreset(6); // nothing here equals the expected values by accident of the start point
        // The tree holds a single parameter, which is enough for a block to be accepted; the other
        // three are left out on purpose.
        restore(p, makeBlock(declaration + "<KRVLimiter preset=\"x\"><PARAM id=\"" + c.id + "\" value=\"" +
                             c.stored + "\"/></KRVLimiter>"));
        const auto value = p.apvts.getRawParameterValue(c.id)->load();
        EXPECT_TRUE(std::isfinite(value));
        EXPECT_NEAR(value, c.expected, 1e-4f);
        EXPECT_EQ(p.getCurrentPresetName(), "x");
    }
}

TEST_F(SavedState, MissingChildKeepsTheCurrentValueThroughTheNextSaveAndReopen)
{
    // `stored`, `texts` and the snapshot values all follow this id order, so one index means the
    // same parameter throughout the loop.
    const auto& ids = lm::getParameterIds();
    const std::array<float, 4> stored{12.0f, -2.0f, 300.0f, 2.0f};
    for (int missing = 0; missing < 4; ++missing)
    {
        SCOPED_TRACE(ids[missing]);
        lm::Processor p;
        p.applyPreset(6);
        save(p); // the host saved once already, so no parameter has a value waiting to be written
        const auto current = snapshot(p).values;

        const char* texts[] = {"12", "-2", "300", "2"};
        // A null text makes stateXml leave that child out altogether, which is not the same as a
        // child without a value: that one takes the default, as the next test shows.
        texts[missing] = nullptr;
        restore(p, makeBlock(stateXml(texts[0], texts[1], texts[2], texts[3])));

        const auto after = snapshot(p);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(after.values[(size_t)i], i == missing ? current[(size_t)i] : stored[(size_t)i])
                << ids[i];
        EXPECT_EQ(after.name, "Stored");

        // The next save carries the kept value, so the project reopens to what was heard.
        const auto block = save(p);
        // The block is parsed here instead of being judged by restoring it, so a kept value that
        // never reached the stored text is caught at its source.
        const auto tree = juce::ValueTree::fromXml(xmlText(block));
        const auto child = tree.getChildWithProperty("id", ids[missing]);
        ASSERT_TRUE(child.isValid());
        ASSERT_TRUE(child.hasProperty("value")) << xmlText(block);
        EXPECT_NEAR((float)child.getProperty("value"), current[(size_t)missing], 1e-4f);
        // The three stored children keep indices 0 to 2, so the added one has to be at 3.
        EXPECT_EQ(tree.indexOf(child), 3) << "appended after the stored children";

        lm::Processor reopened;
        // Starts from a different preset, so that the kept value has to come from the block and
        // not from the new instance's own settings.
        reopened.applyPreset(11);
        restore(reopened, block);
        EXPECT_EQ(snapshot(reopened), after);
    }
}

// Children are applied in order, so release goes to 20 and then to 500. The input child has an id
// but no value and falls back to its default of 0 dB, not to the value set by moveAway().
TEST_F(SavedState, ChildWithoutValueTakesTheDefaultAndTheLastDuplicateWins)
{
    moveAway();
    restore(processor, makeBlock(declaration + "<KRVLimiter preset=\"Stored\">"
                                               "<PARAM id=\"lm_input\"/>"
                                               "<PARAM id=\"lm_release\" value=\"20\"/>"
                                               "<PARAM id=\"lm_release\" value=\"500\"/>"
                                               "<PARAM id=\"lm_ceiling\" value=\"-4\"/>"
                                               "<PARAM id=\"lm_color\" value=\"1\"/>"
                                               "</KRVLimiter>"));
    EXPECT_EQ(snapshot(processor), (Snapshot{{0.0f, -4.0f, 500.0f, 1.0f}, "Stored"}));
}

TEST_F(SavedState, MissingPresetAttributeReadsInit)
{
    moveAway();
    restore(processor, makeBlock(stateXml("12", "-2", "300", "2", nullptr)));
    EXPECT_EQ(snapshot(processor), (Snapshot{{12.0f, -2.0f, 300.0f, 2.0f}, "Init"}));
    // The preset is looked up by name alone: index 0 is reported although the restored values are
    // not the ones a fresh instance has.
    EXPECT_EQ(lm::findPresetIndex(processor.getCurrentPresetName()), 0);
}

TEST_F(SavedState, UnknownChildrenAndAttributesSurviveASave)
{
    // Written by a later version, or by hand: kept in place and written back out.
    const auto blob = juce::MemoryBlock("later version", 13).toBase64Encoding();
    // Spelled exactly as a save would write it, down to "12.0" and the declaration, because the
    // save is compared with it as text. The NaN is accepted on lm_future since that id belongs to
    // no parameter; on a known id it would be refused.
    const juce::String stored = declaration +
                                "<KRVLimiter preset=\"Hand made\" layout=\"wide\" version=\"2\">"
                                "<EDITOR zoom=\"1.5\" base64:layout=\"" +
                                blob +
                                "\"><RECENT name=\"Podcast\"/></EDITOR>"
                                "<PARAM id=\"lm_input\" value=\"12.0\" locked=\"1\"/>"
                                "<PARAM id=\"lm_future\" value=\"nan\"/>"
                                "<PARAM id=\"lm_ceiling\" value=\"-2.0\"/>"
                                "<PARAM id=\"lm_color\" value=\"2.0\"/>"
                                "<PARAM id=\"lm_release\" value=\"300.0\"/>"
                                "</KRVLimiter>";
    moveAway();
    restore(processor, makeBlock(stored));
    EXPECT_EQ(snapshot(processor), (Snapshot{{12.0f, -2.0f, 300.0f, 2.0f}, "Hand made"}));

    // Nothing moved since the restore, so the tree goes back out exactly as it came in.
    EXPECT_EQ(xmlText(save(processor)), stored);

    // A real change makes the next save rewrite one value. The checks below then show that the
    // rewrite touched only the "value" of lm_input and kept its "locked" attribute and the unknown
    // neighbours.
    processor.apvts.getParameter("lm_input")->setValueNotifyingHost(0.0f);
    const auto tree = juce::ValueTree::fromXml(xmlText(save(processor)));
    EXPECT_EQ(tree.getProperty("layout").toString(), "wide");
    EXPECT_EQ(tree.getProperty("version").toString(), "2");
    EXPECT_EQ(tree.getChild(0).getType().toString(), "EDITOR");
    EXPECT_EQ(tree.getChild(0).getChild(0).getProperty("name").toString(), "Podcast");
    // The "base64:" prefix marks a binary attribute, which is read back as a property named plain
    // "layout". The pointer is null if it came back as ordinary text, so it is asserted before
    // being dereferenced.
    ASSERT_NE(tree.getChild(0).getProperty("layout").getBinaryData(), nullptr);
    EXPECT_EQ(*tree.getChild(0).getProperty("layout").getBinaryData(),
              juce::MemoryBlock("later version", 13));
    EXPECT_EQ(tree.getChild(1).getProperty("locked").toString(), "1");
    EXPECT_EQ(tree.getChild(1).getProperty("value").toString(), "0.0");
    EXPECT_EQ(tree.getChild(2).getProperty("value").toString(), "nan");
}
} // namespace
