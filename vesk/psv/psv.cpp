// Pipe-separated value tables. The text is copied once and cut in place: separators and trailing
// blanks become NUL bytes, and every name, value and field points into the copy.
#include <oc/applog.h>
#include <oc/parse.h>
#include <oc/tochars.h>
#include <vesk/psv.h>

#include <cstring>

// Parses pipe-separated tables and writes their comment, metadata and header lines. Read copies
// the text and hands each line to ReadLine, which sorts it into comment, metadata, header or
// entry. A header line must come before entries, since its columns decide how many fields an entry
// has. The typed reader hooks in through OnHeaders, which ties columns to field rows, and OnField,
// which converts text into the current entry. Strings point into m_text, so they last only as long
// as that copy.
#define PSV_ERROR(...) Bootstrapper::OcAppLogHandler("vesk", ocLogLevelError, __FILE__, __LINE__, __VA_ARGS__)

// WriteHeaderLine indexes this by the header's type, so the order has to follow the numbering of
// the column types.
const char* const _veskColTypeStrings[4] = {"UNKNOWN", "DEC", "HEX", "STRING"};

namespace {

// Covers the space and the control characters 9 to 13, tab through carriage return, whatever the
// locale.
inline bool IsBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

char* SkipBlanks(char* p, const char* end) {
    while (p < end && IsBlank(*p)) ++p;
    return p;
}

// Moves end back over blanks, not before begin.
char* TrimBack(char* begin, char* end) {
    while (end > begin && IsBlank(end[-1])) --end;
    return end;
}

// The guard also covers a start at end, as happens after a trailing separator; the result is then
// null, like any miss.
char* Find(char* p, const char* end, char c) {
    void* hit = p < end ? std::memchr(p, c, size_t(end - p)) : nullptr;
    return static_cast<char*>(hit);
}

inline char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Folds ASCII letters only. The final comparison is true only when both strings end together, so
// \"DEC\" does not match \"DECX\".
bool EqualsNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (Lower(*a) != Lower(*b)) return false;
    return *a == *b;
}

}  // namespace

veskPsvReader::veskPsvReader(ocMemoryAllocator& allocator)
    : m_allocator(&allocator), m_headers(allocator), m_metadata(allocator), m_text(allocator) {}

veskPsvReader::~veskPsvReader() = default;

bool veskPsvReader::Read(const char* text, size_t length) {
    // The extra byte gives the last line room for its terminator when the text does not end in a
    // line feed.
    m_text.Resize(uint64_t(length) + 1, ocDefaultInit);
    if (length) std::memcpy(m_text.Data(), text, length);
    m_text[length] = '\0';

    char* p = m_text.Data();
    char* const end = p + length;
    while (p < end) {
        // The line ends at the first line feed or NUL byte.
        char* e = Find(p, end, '\n');
        if (e == nullptr) e = end;
        // A NUL inside a line ends it early, and what follows is read as a new line: a, NUL, b
        // gives two lines. Empty lines are passed over here without reaching ReadLine, so
        // m_lineNumber does not count them.
        e = p + strnlen(p, size_t(e - p));
        *e = '\0';
        if (e != p && !ReadLine(p, e)) return false;
        p = e + 1;
    }
    return OnEnd();
}

// Leading blanks are skipped before the line is classified, so an indented # still starts a
// comment and ## still starts metadata. The first other line becomes the header if
// ShouldParseHeader agrees; later ones are entries. Lines left empty after the carriage return and
// blanks are removed succeed without effect.
bool veskPsvReader::ReadLine(char* start, char* end) {
    if (start == end) return true;
    ++m_lineNumber;
    if (end[-1] == '\r') *--end = '\0';
    char* p = SkipBlanks(start, end);
    if (p == end) return true;
    if (*p == '#') {
        if (p + 1 < end && p[1] == '#') return ReadMetaLine(p + 2, size_t(end - (p + 2)));
        return true;
    }
    if (m_headers.Empty() && ShouldParseHeader()) return ReadHeaderLine(p, size_t(end - p));
    return ReadEntryLine(p, size_t(end - p));
}

bool veskPsvReader::ReadMetaLine(char* text, size_t length) {
    char* const end = text + length;
    char* key = SkipBlanks(text, end);
    if (key == end) return true;
    veskPsvManifestMetadata& record = m_metadata.EmplaceBack();
    record.key = key;
    record.value = end;  // the line's NUL: ""
    // The first equals sign splits the line, so \"## a = b = c\" gives key \"a\" and value \"b =
    // c\". An empty value is accepted, but a line with no equals sign stops the whole read.
    char* equals = Find(key, end, '=');
    if (equals == nullptr) {
        PSV_ERROR("Missing equals ('=') for metadata value on line %u", m_lineNumber);
        return false;
    }
    char* value = SkipBlanks(equals + 1, end);
    *TrimBack(key, equals) = '\0';
    *TrimBack(value, end) = '\0';
    record.value = value;
    return true;
}

bool veskPsvReader::ReadHeaderLine(char* text, size_t length) {
    char* const end = text + length;
    uint32_t columns = 1;
    for (char* p = text; p < end; ++p)
        if (*p == '|') ++columns;
    // The columns are counted up front, so the array is sized once and the header reference in the
    // loop stays valid. \"Name!STRING:0|Size!DEC:4\" has one bar and therefore two columns.
    m_headers.Resize(columns, veskPsvManifestHeader{});

    char* p = text;
    for (uint32_t i = 0; i < columns; ++i) {
        veskPsvManifestHeader& header = m_headers[i];
        char* name = SkipBlanks(p, end);
        char* bang = Find(name, end, '!');
        if (bang == nullptr) {
            PSV_ERROR("No header type separator ('!') found on line %u", m_lineNumber);
            return false;
        }
        char* nameEnd = TrimBack(name, bang);
        *nameEnd = '\0';
        bool valid = nameEnd != name && !IsBlank(name[0]) && !IsBlank(nameEnd[-1]);
        // The search for ! can run past a bar, so this test catches a column without a type: in
        // \"A|B!DEC:4\" the first name comes out as \"A|B\" and is refused.
        for (const char* c = name; valid && c < nameEnd; ++c)
            if (*c == '!' || *c == ':' || *c == '|') valid = false;
        if (!valid) {
            PSV_ERROR("Header name '%s' is not valid on line %u", name, m_lineNumber);
            return false;
        }
        header.name = name;

        char* colon = Find(bang + 1, end, ':');
        if (colon == nullptr) {
            PSV_ERROR("No header width separator (':') found on line %u", m_lineNumber);
            return false;
        }
        // Blanks before the colon are trimmed but blanks after the ! are not, so \"A! DEC:4\" is
        // refused as an unknown type.
        char* type = bang + 1;
        *TrimBack(type, colon) = '\0';
        if (EqualsNoCase(type, "DEC")) {
            header.type = veskPsvColumnDec;
        } else if (EqualsNoCase(type, "HEX")) {
            header.type = veskPsvColumnHex;
        } else if (EqualsNoCase(type, "STRING")) {
            header.type = veskPsvColumnString;
        } else {
            PSV_ERROR("Encountered unknown header type specifier '%s' on line %u", type, m_lineNumber);
            return false;
        }

        char* widthText = colon + 1;
        uint64_t width = 0;
        bool overflow = false;
        const size_t used = ocFromChars(widthText, size_t(end - widthText), width, overflow);
        if (used == 0) {
            PSV_ERROR("Unable to parse width value '%s' on line %u", widthText, m_lineNumber);
            return false;
        }
        if (width > 0xFFFFFFFFull) {
            PSV_ERROR("Column width value is too large, got %llu on line %u", (unsigned long long)width,
                      m_lineNumber);
            return false;
        }
        header.width = uint32_t(width);

        // Blanks may stand between the width and the next bar. Each round uses up one bar, so the
        // end of the line is reached exactly on the last column. A trailing bar opens one more
        // column, which fails for want of a !.
        char* after = SkipBlanks(widthText + used, end);
        if (after == end) break;
        if (*after != '|') {
            PSV_ERROR("Encountered unexpected character at the end of header on line %u", m_lineNumber);
            return false;
        }
        *after = '\0';
        p = after + 1;
    }
    return OnHeaders();
}

bool veskPsvReader::ReadEntryLine(char* text, size_t length) {
    if (length == 0) return true;
    // OnEntry comes before the first field because OnField writes into the entry that CurrentEntry
    // returns. If a later field fails, that entry has already been started.
    if (!OnEntry()) return false;
    char* const end = text + length;
    const uint32_t columns = m_headers.Size();
    char* p = text;
    for (uint32_t i = 0;; ++i) {
        if (i >= columns) {
            PSV_ERROR("Too many columns in PSV file on line %u", m_lineNumber);
            return false;
        }
        char* field = SkipBlanks(p, end);
        // The bar has to be found before the terminator is written, because in an empty field the
        // NUL lands on the bar itself. In \"a||b\" the second field has length 0 and reading goes
        // on from the saved position.
        char* bar = Find(field, end, '|');
        char* fieldEnd = bar ? bar : end;
        char* trimmed = TrimBack(field, fieldEnd);
        *trimmed = '\0';
        if (!OnField(field, uint32_t(trimmed - field), m_headers[i])) return false;
        if (bar == nullptr) {
            // The column count must match exactly. With two columns, \"a|\" passes with an empty
            // second field, \"a\" has too few and \"a|b|\" has too many.
            if (i + 1 == columns) return true;
            PSV_ERROR("Missing columns in PSV file on line %u", m_lineNumber);
            return false;
        }
        p = bar + 1;
    }
}

// Typed reading.

_veskPsvTypedReaderBase::_veskPsvTypedReaderBase(ocMemoryAllocator& allocator,
                                                 const veskPsvManifestField* fields, uint32_t fieldCount)
    : veskPsvReader(allocator),
      m_fields(fields),
      m_fieldCount(fieldCount < kMaxFields ? fieldCount : kMaxFields),
      m_arrays(allocator) {}

_veskPsvTypedReaderBase::~_veskPsvTypedReaderBase() {
    // List fields in the entries point at these arrays, so those pointers end with the reader.
    for (void* array : m_arrays) m_allocator->Free(array);
}

// Columns are matched to rows by name alone, ignoring case; the type and width given in the text
// are not compared with the row. Columns that match no row are skipped later by OnField. Two
// columns with the same name map to the same row, and the later value replaces the earlier one.
bool _veskPsvTypedReaderBase::OnHeaders() {
    bool seen[kMaxFields] = {};
    for (veskPsvManifestHeader& header : m_headers) {
        for (uint32_t row = 0; row < m_fieldCount; ++row) {
            if (EqualsNoCase(header.name, m_fields[row].name)) {
                header.fieldIndex = row;
                seen[row] = true;
                break;
            }
        }
    }
    for (uint32_t row = 0; row < m_fieldCount; ++row) {
        if (!(m_fields[row].flags & veskPsvFieldOptional) && !seen[row]) {
            PSV_ERROR("Required column is missing: %s", m_fields[row].name);
            return false;
        }
    }
    return true;
}

bool _veskPsvTypedReaderBase::OnField(char* text, uint32_t length, const veskPsvManifestHeader& header) {
    if (header.fieldIndex == veskPsvUnmappedField || header.fieldIndex >= m_fieldCount) return true;
    const veskPsvManifestField& row = m_fields[header.fieldIndex];
    // Empty text is a valid string, even in a required column. For other types an optional field
    // leaves the entry as it was, while a required one stops the read.
    if (length == 0 && row.type != veskPsvColumnString) {
        if (row.flags & veskPsvFieldOptional) return true;
        PSV_ERROR("Missing required field data for field '%s' on line %u", row.name, m_lineNumber);
        return false;
    }
    if (row.flags & veskPsvFieldList) return ParseArrayField(text, length, row);
    if (!row.parse(text, length, CurrentEntry() + row.valueOffset)) {
        PSV_ERROR("Failed to parse field data '%s' for field '%s' on line %u", text, row.name, m_lineNumber);
        return false;
    }
    return true;
}

bool _veskPsvTypedReaderBase::ParseArrayField(char* text, uint32_t length, const veskPsvManifestField& row) {
    unsigned char* entry = CurrentEntry();
    void* array = nullptr;
    uint32_t count = 0;
    char* const end = text + length;
    // The first pass only counts, leaving the text unchanged so that the second pass finds the
    // same items. \"a b  c\" gives 3, as a run of blanks separates just once.
    for (char* p = SkipBlanks(text, end); p < end; p = SkipBlanks(p, end)) {
        ++count;
        while (p < end && !IsBlank(*p)) ++p;
    }
    if (count != 0) {
        array = m_allocator->Alloc(uint64_t(count) * row.valueSize, row.valueAlignment);
        if (array == nullptr) return false;
        std::memset(array, 0, size_t(count) * row.valueSize);
        uint32_t index = 0;
        for (char* p = SkipBlanks(text, end); p < end; p = SkipBlanks(p, end), ++index) {
            char* item = p;
            while (p < end && !IsBlank(*p)) ++p;
            const uint32_t itemLength = uint32_t(p - item);
            // Each item gets its own terminator, since string items keep pointing into the text.
            // The last item already ends at the NUL that ReadEntryLine wrote.
            if (p < end) *p++ = '\0';
            if (!row.parse(item, itemLength,
                           static_cast<unsigned char*>(array) + uint64_t(index) * row.valueSize)) {
                PSV_ERROR("Failed to parse array field data '%s' for field '%s' (index %u) on line %u", item,
                          row.name, index, m_lineNumber);
                m_allocator->Free(array);
                return false;
            }
        }
        // Only a fully parsed array is handed to m_arrays; a failed one is freed on the spot and
        // the entry is left unchanged. An empty list stores a null pointer and count 0.
        m_arrays.EmplaceBack(array);
    }
    std::memcpy(entry + row.valueOffset, &array, sizeof array);
    std::memcpy(entry + row.countOffset, &count, sizeof count);
    return true;
}

// Field conversions.

bool veskPsvManifestFieldParse(const char* text, uint32_t, const char*& value) {
    value = text;
    return true;
}

bool veskPsvManifestFieldParse(const char* text, uint32_t length, uint32_t& value) {
    uint32_t v = 0;
    bool overflow = false;
    // The whole text has to be consumed, so \"12x\" fails, and value is written only on success.
    if (ocFromChars(text, length, v, overflow) != length || overflow || length == 0) return false;
    value = v;
    return true;
}

bool veskPsvManifestFieldParse(const char* text, uint32_t length, veskKey& value) {
    veskKey k;
    bool overflow = false;
    if (ocFromChars(text, length, k, overflow) != length || overflow || length == 0) return false;
    value = k;
    return true;
}

bool veskPsvManifestFieldParse(const char* text, uint32_t length, bool& value) {
    static const char* const kWords[] = {"1", "on",  "enable",  "enabled",  "yes", "y", "true",  "t",
                                         "0", "off", "disable", "disabled", "no",  "n", "false", "f"};
    for (unsigned w = 0; w < 16; ++w) {
        const char* word = kWords[w];
        // Text matches if it is a beginning of a word, ignoring case, so \"tr\" is true and \"of\"
        // is false. The first hit wins: \"o\" is true because \"on\" comes before \"off\". The
        // first eight words mean true, so new words must keep that split.
        if (length > std::strlen(word)) continue;
        uint32_t i = 0;
        while (i < length && Lower(text[i]) == word[i]) ++i;
        if (i == length) {
            value = w < 8;
            return true;
        }
    }
    return false;
}

namespace {
// Returns the full length whether or not it fits, so a result of size or more tells the caller
// that the text was cut. With size 4, \"hello\" is stored as \"hel\" plus a NUL and 5 is returned.
// Size 0 writes nothing and can be used to measure.
size_t CopyText(char* buffer, size_t size, const char* text, size_t n) {
    if (size != 0) {
        const size_t w = n < size ? n : size - 1;
        if (w) std::memcpy(buffer, text, w);
        buffer[w] = '\0';
    }
    return n;
}
}  // namespace

size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, const char* value) {
    if (value == nullptr) value = "";
    return CopyText(buffer, size, value, std::strlen(value));
}

size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, uint32_t value) {
    char digits[16];
    const size_t n = ocToChars(digits, sizeof digits, value);
    return CopyText(buffer, size, digits, n);
}

size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, const veskKey& value) {
    // Holds the 32 hexadecimal digits of a 16-byte key and the terminator.
    char hex[33];
    ocToString(hex, sizeof hex, value);
    return CopyText(buffer, size, hex, 32);
}

size_t veskPsvManifestFieldSerialize(char* buffer, size_t size, bool value) {
    return CopyText(buffer, size, value ? "1" : "0", 1);
}

// Writer.

veskPsvWriter::veskPsvWriter(ocMemoryAllocator& allocator) : m_buffer(allocator, 0, 8192) {}

veskPsvWriter::veskPsvWriter(ocMemoryAllocator& allocator, uint32_t initialCapacity, uint32_t growthStep)
    : m_buffer(allocator, initialCapacity, growthStep) {}

veskPsvWriter::~veskPsvWriter() = default;

// The text is written as it stands, so it must not contain a line feed: the rest would be read
// back as a line of its own.
void veskPsvWriter::WriteCommentLine(const char* text) {
    m_buffer.Write("# ");
    m_buffer.Write(text);
    m_buffer.Write("\n");
}

// ReadMetaLine trims the blanks around the equals sign, so they do not become part of the key or
// value. A key that contains an equals sign would be split there when read back.
void veskPsvWriter::WriteMetadataLine(const veskPsvManifestMetadata& metadata) {
    m_buffer.Write("## ");
    m_buffer.Write(metadata.key);
    m_buffer.Write(" = ");
    m_buffer.Write(metadata.value);
    m_buffer.Write("\n");
}

// Produces the name!TYPE:width form that ReadHeaderLine takes, such as \"Size!DEC:4\". A type
// outside the table is written as UNKNOWN, which the reader refuses. With count 0 only the line
// feed is written.
void veskPsvWriter::WriteHeaderLine(const veskPsvManifestHeader* headers, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (i) m_buffer.Write("|");
        m_buffer.Write(headers[i].name);
        m_buffer.Write("!");
        m_buffer.Write(_veskColTypeStrings[headers[i].type < 4 ? headers[i].type : 0]);
        m_buffer.Write(":");
        char digits[16];
        const size_t n = ocToChars(digits, sizeof digits, headers[i].width);
        m_buffer.Write(digits, uint32_t(n));
    }
    m_buffer.Write("\n");
}
