// The PSV line reader, the typed reader's field handling, the field conversions and the writer.
#include <gtest/gtest.h>
#include <vesk/psv.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testlog.h"

namespace {

// Records what the reader hands on, one text per event.
class RecordingReader : public veskPsvReader {
public:
    // The override methods below each append to or extend the event list and return true, which
    // lets the read go on.
    RecordingReader() : veskPsvReader(ocGetDefaultAllocator()) {}
    // Runs once the header line has been split, so m_headers is complete. A column becomes
    // name/type/width, for example "Id/DEC/4".
    bool OnHeaders() override {
        std::string s = "H";
        for (const auto& h : m_headers)
            s +=
                " " + std::string(h.name) + "/" + _veskColTypeStrings[h.type] + "/" + std::to_string(h.width);
        events.push_back(s);
        return true;
    }
    // Starts the event that OnField then extends, so it has to run before the fields of its line.
    // The line number in it pins down how lines are counted.
    bool OnEntry() override {
        events.push_back("E@" + std::to_string(m_lineNumber));
        return true;
    }
    // Extends the last event and therefore relies on OnEntry having just pushed one.
    bool OnField(char* text, uint32_t length, const veskPsvManifestHeader& header) override {
        // The text must end in a NUL exactly at length, so handlers may treat it as a C string.
        EXPECT_EQ(std::string(text).size(), length);
        events.back() += " [" + std::string(header.name) + "=" + std::string(text, length) + "]";
        return true;
    }
    bool OnEnd() override {
        events.push_back("END");
        return true;
    }
    std::vector<std::string> events;
};

// Flattens the events into one string that a test can compare in a single step. A failed read adds
// "FAILED", so an expected text without that word also checks success when ok is not passed.
std::string ReadEvents(const std::string& text, bool* ok = nullptr) {
    RecordingReader r;
    const bool result = r.Read(text.data(), text.size());
    if (ok) *ok = result;
    std::string all;
    for (const auto& e : r.events) all += e + "\n";
    if (!result) all += "FAILED\n";
    return all;
}

// A text without a header line is valid: neither OnHeaders nor OnEntry runs, but OnEnd still does.
// "##" followed by blanks alone is accepted, and the last line needs no line feed.
TEST(PsvReader, EmptyAndCommentOnlyTextsReadWithoutHeaders) {
    for (const char* text : {"", "\n\n", "  \t\n# a comment\n## seqn = 4\n##   \n", "#only"}) {
        RecordingReader r;
        EXPECT_TRUE(r.Read(text, std::strlen(text))) << text;
        ASSERT_EQ(r.events.size(), 1u) << text;
        EXPECT_EQ(r.events[0], "END");
        EXPECT_TRUE(r.Headers().Empty());
    }
}

TEST(PsvReader, MetadataKeyAndValueWithOrWithoutBlanks) {
    // Four spellings of one pair: no blanks, single blanks, tabs with a carriage return, and no
    // final line feed. Blanks around key and value must not reach the stored strings.
    for (const char* text : {"##seqn=12\n", "## seqn = 12\n", "  ##  seqn\t=\t12  \r\n", "##seqn =12"}) {
        RecordingReader r;
        ASSERT_TRUE(r.Read(text, std::strlen(text))) << text;
        ASSERT_EQ(r.Metadata().Size(), 1u) << text;
        EXPECT_STREQ(r.Metadata()[0].key, "seqn");
        EXPECT_STREQ(r.Metadata()[0].value, "12");
    }
    RecordingReader r;
    // The split is at the first equals sign, so "a = b = c" keeps "b = c" as its value. An empty
    // key or value is allowed; a missing equals sign is not.
    const std::string text = "## =v\n## k =\n## a = b = c\n";
    ASSERT_TRUE(r.Read(text.data(), text.size()));
    ASSERT_EQ(r.Metadata().Size(), 3u);
    EXPECT_STREQ(r.Metadata()[0].key, "");
    EXPECT_STREQ(r.Metadata()[0].value, "v");
    EXPECT_STREQ(r.Metadata()[1].key, "k");
    EXPECT_STREQ(r.Metadata()[1].value, "");
    EXPECT_STREQ(r.Metadata()[2].value, "b = c");
}

// Blanks go from the ends of a field but stay inside it, so " a b " becomes "a b". The last line
// holds one separator, hence two empty fields, and the type word matches in lower case.
TEST(PsvReader, HeaderThenEntriesWithBlanksDroppedAndCrLf) {
    EXPECT_EQ(ReadEvents("Name!STRING:0| Id !dec : 4 \r\n a b | 7 \r\n|\r\n"),
              "H Name/STRING/0 Id/DEC/4\n"
              "E@2 [Name=a b] [Id=7]\n"
              "E@3 [Name=] [Id=]\n"
              "END\n");
}

// A hash sign opens a comment or metadata at the front of a line, not within a field or at the
// start of a later one.
TEST(PsvReader, HashInsideDataIsData) {
    EXPECT_EQ(ReadEvents("A!STRING:0|B!STRING:0\nx#1|#2\n"),
              "H A/STRING/0 B/STRING/0\nE@2 [A=x#1] [B=#2]\nEND\n");
}

TEST(PsvReader, LineNumbersCountOnlyLinesWithBytes) {
    // The reader's number can lag behind an editor's. Here the header is 1, the two empty lines
    // add nothing, the lone carriage return is 2, and "1|2" is 3 although it stands on the fifth
    // line.
    testlog::Clear();
    bool ok = true;
    // Empty lines between line feeds are not counted; a line of only a carriage return is.
    ReadEvents("A!DEC:0\n\n\n\r\n1|2\n", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(testlog::Contains("Too many columns in PSV file on line 3"));
}

TEST(PsvReader, NulByteEndsALine) {
    const std::string text("A!STRING:0\0x\ny", 14);
    EXPECT_EQ(ReadEvents(text), "H A/STRING/0\nE@2 [A=x]\nE@3 [A=y]\nEND\n");
}

// A text that must fail to read, with a fragment that the log must then contain.
struct FailureCase {
    const char* text;
    const char* message;
};

class PsvReaderFailure : public testing::TestWithParam<FailureCase> {};

// The log is cleared first so that a message from another case can't satisfy this one.
TEST_P(PsvReaderFailure, LogsAndFails) {
    testlog::Clear();
    bool ok = true;
    const std::string events = ReadEvents(GetParam().text, &ok);
    EXPECT_FALSE(ok) << events;
    EXPECT_TRUE(testlog::Contains(GetParam().message)) << GetParam().message;
}

// Names are cut at the '!' before they are checked, which is why "a|b!" complains about the name.
// A blank before the type counts as part of it. 4294967296 is one more than 32 bits hold. With two
// columns, "1|2|" fails because its last separator opens a third, empty column.
INSTANTIATE_TEST_SUITE_P(
    Cases, PsvReaderFailure,
    testing::Values(
        FailureCase{"## seqn 5\n", "Missing equals ('=') for metadata value on line 1"},
        FailureCase{"Name STRING:0\n", "No header type separator ('!') found on line 1"},
        FailureCase{"!STRING:0\n", "Header name '' is not valid on line 1"},
        FailureCase{"a:b!STRING:0\n", "Header name 'a:b' is not valid on line 1"},
        FailureCase{"a|b!STRING:0\n", "Header name 'a|b' is not valid on line 1"},
        FailureCase{"Name!STRING\n", "No header width separator (':') found on line 1"},
        FailureCase{"Name! DEC:4\n", "Encountered unknown header type specifier ' DEC' on line 1"},
        FailureCase{"Name!INT:4\n", "Encountered unknown header type specifier 'INT' on line 1"},
        FailureCase{"Name!DEC:x\n", "Unable to parse width value 'x' on line 1"},
        FailureCase{"Name!DEC:\n", "Unable to parse width value '' on line 1"},
        FailureCase{"Name!DEC:4294967296\n", "Column width value is too large, got 4294967296 on line 1"},
        FailureCase{"Name!DEC:4x\n", "Encountered unexpected character at the end of header on line 1"},
        FailureCase{"A!DEC:0|B!DEC:0\n1\n", "Missing columns in PSV file on line 2"},
        FailureCase{"A!DEC:0|B!DEC:0\n1|2|\n", "Too many columns in PSV file on line 2"},
        FailureCase{"A!DEC:0|B!DEC:0\n1|2|3\n", "Too many columns in PSV file on line 2"},
        FailureCase{"A!DEC:0|B!DEC:0\n1||\n", "Too many columns in PSV file on line 2"}));

// An entry needs as many fields as the header has columns, but they may be empty: "1|" and "|2"
// both count as two.
TEST(PsvReader, ColumnCountsOfEntryLines) {
    EXPECT_EQ(ReadEvents("A!DEC:0|B!DEC:0\n1|2\n1|\n|2\n"),
              "H A/DEC/0 B/DEC/0\nE@2 [A=1] [B=2]\nE@3 [A=1] [B=]\nE@4 [A=] [B=2]\nEND\n");
}

// A plus sign and blanks around the number are accepted, a negative width becomes 0, and
// 4294967295 is the largest width that fits.
TEST(PsvReader, WidthReaderTakesSignAndBlanks) {
    EXPECT_EQ(ReadEvents("A!hex: +16|B!String:-3 |C!STRING: 4294967295\n"),
              "H A/HEX/16 B/STRING/0 C/STRING/4294967295\nEND\n");
}

TEST(PsvReader, ReaderThatDeclinesTheHeaderLineTakesEveryLineAsEntry) {
    // The repair marker's form: columns known in advance, no header line in the file.
    class Fixed : public RecordingReader {
    public:
        // Returning false makes the first line an entry. The columns must be set here, because the
        // reader counts and names the fields of that line by m_headers.
        bool ShouldParseHeader() override {
            m_headers.Resize(2, veskPsvManifestHeader{});
            m_headers[0].name = "RepairCommand";
            m_headers[1].name = "EKey";
            return false;
        }
    } r;
    const std::string text = "3|00112233445566778899aabbccddeeff\n";
    ASSERT_TRUE(r.Read(text.data(), text.size()));
    // One entry and the end: OnHeaders is not called for columns that were set in advance.
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "E@1 [RepairCommand=3] [EKey=00112233445566778899aabbccddeeff]");
}

TEST(PsvReader, HandlerFailureStopsTheRead) {
    class Refuses : public RecordingReader {
    public:
        // The base method runs first so that the refused field is recorded too. Returning false
        // must end the read at once, with "never" not reached and OnEnd not called.
        bool OnField(char* text, uint32_t length, const veskPsvManifestHeader& h) override {
            RecordingReader::OnField(text, length, h);
            return std::string(text) != "stop";
        }
    } r;
    const std::string text = "A!STRING:0\nok\nstop\nnever\n";
    EXPECT_FALSE(r.Read(text.data(), text.size()));
    EXPECT_EQ(r.events.size(), 3u);  // header, two entries, no END
}

// A typed table with each kind of column.
struct TestEntry {
    // The initial values matter, because an empty optional field leaves them in place. OptCount
    // starts at 5 so that an untouched default can be told from a parsed 0.
    const char* Name = "";
    uint32_t Count = 0;
    veskKey Key{};
    veskKey OptKey{};
    uint32_t OptCount = 5;
    const char** Items = nullptr;
    uint32_t ItemCount = 0;
    const char* Note = "";
};

// Ties the entry type to its column table; the typed reader takes both from here.
struct TestTraits {
    using Entry = TestEntry;
    // Seven rows for eight members: ItemCount has no row of its own and is filled through the
    // count offset of Items.
    static const veskPsvManifestField Fields[7];
};

// T is the type of one value. For a list column it is the item type, so size and alignment
// describe an item while the member itself is a pointer to items.
template <class T>
veskPsvManifestField Row(const char* name, uint64_t offset, uint32_t flags, veskPsvColumnType type,
                         uint64_t countOffset = 0) {
    // The values are matched by position, so their order must follow the members of
    // veskPsvManifestField.
    return {name,
            sizeof(T),
            alignof(T),
            offset,
            countOffset,
            &_veskPsvManifestFieldParse<T>,
            &_veskPsvManifestFieldSerialize<T>,
            flags,
            uint32_t(type),
            0};
}

// A row's position is the fieldIndex that headers refer to, so Items is 5. Name, Count and Key
// lack the optional flag and are therefore required.
const veskPsvManifestField TestTraits::Fields[7] = {
    Row<const char*>("Name", offsetof(TestEntry, Name), veskPsvFieldString, veskPsvColumnString),
    Row<uint32_t>("Count", offsetof(TestEntry, Count), 0, veskPsvColumnDec),
    Row<veskKey>("Key", offsetof(TestEntry, Key), 0, veskPsvColumnHex),
    Row<veskKey>("OptKey", offsetof(TestEntry, OptKey), veskPsvFieldOptional, veskPsvColumnHex),
    Row<uint32_t>("OptCount", offsetof(TestEntry, OptCount), veskPsvFieldOptional, veskPsvColumnDec),
    Row<const char*>("Items", offsetof(TestEntry, Items),
                     veskPsvFieldString | veskPsvFieldList | veskPsvFieldOptional, veskPsvColumnString,
                     offsetof(TestEntry, ItemCount)),
    Row<const char*>("Note", offsetof(TestEntry, Note), veskPsvFieldString | veskPsvFieldOptional,
                     veskPsvColumnString),
};

using TestManifest = veskPsvManifest<TestEntry>;
using TestReader = veskPsvManifestReader<TestManifest, TestTraits>;

// Upper-case hex digits, to be parsed just like the lower-case ones in other tests.
const char* kKey = "00112233445566778899AABBCCDDEEFF";
// Has six of the seven columns; Note is left out so that its default can be checked.
const std::string kHeader =
    "Name!STRING:0|Count!DEC:4|Key!HEX:16|OptKey!HEX:16|OptCount!DEC:4|Items!STRING:0\n";

// Returns null when the read fails; otherwise the caller must pass the result to
// veskPsvDestroyManifest.
TestManifest* Create(const std::string& text) {
    return veskPsvCreateManifest<TestReader>(text.data(), text.size());
}

TEST(PsvTypedReader, FieldsAreConvertedIntoEntries) {
    // The first row leaves both optional values empty, and its list " a  b\t c " splits into three
    // items. The second fills them and has an empty list. A leading plus sign is valid for a
    // number.
    TestManifest* m =
        Create(kHeader + "one|+7|" + kKey + "||| a  b\t c \n" + "two|0|" + kKey + "|" + kKey + "|9|\n");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->entryCount, 2u);
    const TestEntry& a = m->entries[0];
    EXPECT_STREQ(a.Name, "one");
    EXPECT_EQ(a.Count, 7u);
    EXPECT_EQ(a.Key.bytes[10], 0xAA);
    EXPECT_EQ(a.OptKey, veskInvalidKey);  // empty optional field leaves the default
    EXPECT_EQ(a.OptCount, 5u);
    ASSERT_EQ(a.ItemCount, 3u);
    EXPECT_STREQ(a.Items[0], "a");
    EXPECT_STREQ(a.Items[1], "b");
    EXPECT_STREQ(a.Items[2], "c");
    EXPECT_STREQ(a.Note, "");  // no such column
    const TestEntry& b = m->entries[1];
    EXPECT_EQ(b.OptKey.bytes[0], 0x00);
    EXPECT_EQ(b.OptKey.bytes[15], 0xFF);
    EXPECT_EQ(b.OptCount, 9u);
    EXPECT_EQ(b.Items, nullptr);
    EXPECT_EQ(b.ItemCount, 0u);
    EXPECT_EQ(m->headerCount, 6u);
    // The sixth header is Items, which is also row 5 of the table.
    EXPECT_EQ(m->headers[5].fieldIndex, 5u);
    veskPsvDestroyManifest(m);
}

// The unknown column holds "not a number" under a DEC header, yet the list loads: such a field is
// never converted. Known names are matched whatever their case.
TEST(PsvTypedReader, UnknownColumnsAreSkippedAndNamesMatchIgnoringCase) {
    TestManifest* m = Create("extra!DEC:0|NAME!string:0|count!DEC:0|kEy!HEX:16\nnot a number|x|3|" +
                             std::string(kKey) + "\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->headers[0].fieldIndex, veskPsvUnmappedField);
    ASSERT_EQ(m->entryCount, 1u);
    EXPECT_STREQ(m->entries[0].Name, "x");
    EXPECT_EQ(m->entries[0].Count, 3u);
    veskPsvDestroyManifest(m);
}

// Fields are stored from left to right into the same member, so the 2 of the second Count column
// replaces the 1 of the first.
TEST(PsvTypedReader, LaterDuplicateColumnWins) {
    TestManifest* m =
        Create("Name!STRING:0|Count!DEC:0|Key!HEX:16|Count!DEC:0\nx|1|" + std::string(kKey) + "|2\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->entries[0].Count, 2u);
    veskPsvDestroyManifest(m);
}

// When several columns are missing the log names Count, the earlier one in the table. Keys of 31
// and 33 digits are both refused. Optional means that a field may be empty, not malformed, so "y"
// in OptCount still fails the list.
TEST(PsvTypedReader, Failures) {
    const std::string k = kKey;
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"Name!STRING:0|Key!HEX:16\n", "Required column is missing: Count"},
        {"Name!STRING:0\n", "Required column is missing: Count"},
        {kHeader + "x||" + k + "|||\n", "Missing required field data for field 'Count' on line 2"},
        {kHeader + "x|1||||\n", "Missing required field data for field 'Key' on line 2"},
        {kHeader + "x|-1|" + k + "|||\n", "Failed to parse field data '-1' for field 'Count' on line 2"},
        {kHeader + "x|4294967296|" + k + "|||\n",
         "Failed to parse field data '4294967296' for field 'Count'"},
        {kHeader + "x|1 2|" + k + "|||\n", "Failed to parse field data '1 2' for field 'Count' on line 2"},
        {kHeader + "x|1|" + k.substr(1) + "|||\n", "for field 'Key' on line 2"},
        {kHeader + "x|1|" + k + "0|||\n", "for field 'Key' on line 2"},
        {kHeader + "x|1|" + k + "|" + k + "|y|\n", "Failed to parse field data 'y' for field 'OptCount'"},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        EXPECT_EQ(Create(c.text), nullptr) << c.text;
        EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
    }
}

// An entry with nothing but a list of keys, to test items that need converting and can fail.
struct KeyListEntry {
    veskKey* Keys = nullptr;
    uint32_t KeyCount = 0;
};
struct KeyListTraits {
    using Entry = KeyListEntry;
    static const veskPsvManifestField Fields[1];
};
// The type is veskKey although the member is veskKey*, because a list row describes its items.
const veskPsvManifestField KeyListTraits::Fields[1] = {Row<veskKey>("Keys", offsetof(KeyListEntry, Keys),
                                                                    veskPsvFieldList, veskPsvColumnHex,
                                                                    offsetof(KeyListEntry, KeyCount))};

TEST(PsvTypedReader, ListItemThatDoesNotParseNamesItsIndex) {
    using M = veskPsvManifest<KeyListEntry>;
    using R = veskPsvManifestReader<M, KeyListTraits>;
    const std::string k = kKey;
    std::string text = "Keys!HEX:16\n" + k + "  " + k + "\n";
    M* m = veskPsvCreateManifest<R>(text.data(), text.size());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->entries[0].KeyCount, 2u);
    EXPECT_EQ(m->entries[0].Keys[1].bytes[15], 0xFF);
    veskPsvDestroyManifest(m);

    testlog::Clear();
    // Indices start at 0, so the second item is reported as index 1. One bad item fails the whole
    // list, although the keys around it are valid.
    text = "Keys!HEX:16\n" + k + " nothex " + k + "\n";
    EXPECT_EQ((veskPsvCreateManifest<R>(text.data(), text.size())), nullptr);
    EXPECT_TRUE(
        testlog::Contains("Failed to parse array field data 'nothex' for field 'Keys' (index 1) on line 2"));
}

// Entries otherwise keep the order of the text. With the comparator, counts 5, 3, 9, 1 must come
// out as 1, 3, 5, 9.
TEST(PsvTypedReader, ComparatorSortsEntries) {
    class Sorted : public TestReader {
    public:
        explicit Sorted(ocMemoryAllocator& a)
            : TestReader(a, [](const TestEntry& x, const TestEntry& y) { return x.Count < y.Count; }) {}
    };
    std::string text = kHeader;
    for (int c : {5, 3, 9, 1}) text += "n|" + std::to_string(c) + "|" + kKey + "|||\n";
    auto* m = veskPsvCreateManifest<Sorted>(text.data(), text.size());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->entryCount, 4u);
    const uint32_t expected[] = {1, 3, 5, 9};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(m->entries[i].Count, expected[i]);
    veskPsvDestroyManifest(m);
}

// Any case is accepted, and so is a shortened word. "o" fits both on and off and counts as true,
// so "of" is the shortest form of off. Text longer than a word, such as "yess", is refused.
TEST(PsvFieldConversion, BooleanWordsAndPrefixes) {
    const struct {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"1", true, true},          {"ON", true, true},     {"o", true, true},       {"Enable", true, true},
        {"enabled", true, true},    {"YES", true, true},    {"y", true, true},       {"True", true, true},
        {"t", true, true},          {"0", true, false},     {"off", true, false},    {"of", true, false},
        {"DISABLED", true, false},  {"no", true, false},    {"n", true, false},      {"fa", true, false},
        {"FALSE", true, false},     {"yess", false, false}, {"truex", false, false}, {"2", false, false},
        {"enabledd", false, false},
    };
    for (const auto& c : cases) {
        // The value starts as the opposite of the expected one, so a successful parse must really
        // write it and a failed one must leave it alone.
        bool value = !c.value;
        const bool before = value;
        EXPECT_EQ(veskPsvManifestFieldParse(c.text, uint32_t(std::strlen(c.text)), value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : before) << c.text;
    }
    char buffer[4];
    EXPECT_EQ(veskPsvManifestFieldSerialize(buffer, sizeof buffer, true), 1u);
    EXPECT_STREQ(buffer, "1");
    veskPsvManifestFieldSerialize(buffer, sizeof buffer, false);
    EXPECT_STREQ(buffer, "0");
}

TEST(PsvFieldConversion, SerializersBehaveLikeSnprintf) {
    char buffer[8];
    // The return value is the length needed, 10, while the buffer takes 7 digits and the
    // terminator. A result equal to or above the buffer size means the text was cut.
    EXPECT_EQ(veskPsvManifestFieldSerialize(buffer, sizeof buffer, uint32_t(4294967295u)), 10u);
    EXPECT_STREQ(buffer, "4294967");
    // A size of 0 still returns the needed length, here 2, so a caller can measure before it
    // allocates.
    EXPECT_EQ(veskPsvManifestFieldSerialize(buffer, 0, uint32_t(12)), 2u);
    // A null string is written as an empty one.
    EXPECT_EQ(veskPsvManifestFieldSerialize(buffer, sizeof buffer, (const char*)nullptr), 0u);
    EXPECT_STREQ(buffer, "");
    veskKey key{};
    key.bytes[0] = 0xAB;
    EXPECT_EQ(veskPsvManifestFieldSerialize(buffer, sizeof buffer, key), 32u);
    EXPECT_STREQ(buffer, "ab00000");
    char full[40];
    veskPsvManifestFieldSerialize(full, sizeof full, key);
    EXPECT_STREQ(full, "ab000000000000000000000000000000");
}

// Builds the string from pointer and size, so it doesn't depend on a terminator after the data.
std::string Text(const veskPsvWriter& w) {
    return std::string(reinterpret_cast<const char*>(w.Data()), w.Size());
}

TEST(PsvWriter, WritesCommentMetadataAndHeaderLines) {
    veskPsvWriter w(ocGetDefaultAllocator());
    EXPECT_EQ(w.Size(), 0u);
    w.WriteCommentLine("made by a test");
    w.WriteMetadataLine({"seqn", "77"});
    // The widths are left unset for the first header line, which must then print them as 0.
    veskPsvManifestHeader headers[2];
    headers[0].name = "Name";
    headers[0].type = veskPsvColumnString;
    headers[1].name = "Path";
    headers[1].type = veskPsvColumnString;
    w.WriteHeaderLine(headers, 2);
    headers[0].type = veskPsvColumnHex;
    headers[0].width = 16;
    w.WriteHeaderLine(headers, 1);
    // No columns still produce a line feed, which is the empty line at the end of the expected
    // text.
    w.WriteHeaderLine(headers, 0);
    EXPECT_EQ(Text(w), "# made by a test\n## seqn = 77\nName!STRING:0|Path!STRING:0\nName!HEX:16\n\n");
}

// The capacity goes up to the next multiple of the step: 100 with a step of 64 becomes 128. A
// capacity of 0 allocates nothing, so the data pointer stays null.
TEST(PsvWriter, InitialCapacityIsRoundedToTheStep) {
    veskPsvWriter w(ocGetDefaultAllocator(), 100, 64);
    EXPECT_EQ(w.Buffer().Capacity(), 128u);
    veskPsvWriter empty(ocGetDefaultAllocator(), 0, 64);
    EXPECT_EQ(empty.Buffer().Data(), nullptr);
}

}  // namespace
