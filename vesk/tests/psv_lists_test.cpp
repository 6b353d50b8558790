// The "versions" and "cdns" lists as the version service serves them.
#include <gtest/gtest.h>
#include <vesk/psv_lists.h>

#include <cstring>
#include <string>

#include "testlog.h"

namespace {

// Five rows leave different fields blank on purpose: eu, cn, kr and tw have no KeyRing or
// ProductConfig, kr also has no VersionsName, and cn carries its own build. The sequence line sits
// between the header and the rows, so metadata must be accepted after the header too.
const char* kVersions =
    "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|VersionsName!String:0|"
    "ProductConfig!HEX:16\n"
    "## seqn = 2241282\n"
    "us|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829|3ca57fe7319a297346440e4d2a03a0cd|"
    "32706|"
    "1.13.3.32706|53020d32e1a25648c8e1eafd5771935f\n"
    "eu|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829||32706|1.13.3.32706|\n"
    "cn|0a1b2c3d4e5f60718293a4b5c6d7e8f9|00000000000000000000000000000001||32701|1.13.2.32701|\n"
    "kr|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829||32706||\n"
    "tw|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829||32706|1.13.3.32706|\n";

// Its sequence number differs from the one in kVersions. The cn row has an empty Hosts field and a
// Servers field with leading, repeated and trailing blanks and tabs, which exercises the splitting
// of lists.
const char* kCdns =
    "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
    "## seqn = 2241280\n"
    "us|tpr/bts|us.cdn.example.net level3.example.net|http://us.cdn.example.net/?maxhosts=4 "
    "https://level3.example.net/?fallback=1|tpr/configs/data\n"
    "eu|tpr/bts|eu.cdn.example.net|http://eu.cdn.example.net/?maxhosts=4|tpr/configs/data\n"
    "cn|tpr/bts||   a   b\t\tc   |tpr/configs/data\n";

// Puts a carriage return before each line feed, so "a\nb\n" becomes "a\r\nb\r\n". The input must
// use bare line feeds; an existing carriage return would be doubled.
std::string WithCrLf(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') out += '\r';
        out += *p;
    }
    return out;
}

// A key is 16 bytes, so its text takes 32 digits and a terminator, 33 characters. The result is a
// std::string copy, which lets the local buffer go out of scope.
std::string Hex(const veskKey& key) {
    char text[33];
    ocToString(text, sizeof text, key);
    return text;
}

// Both passes must give identical results, so a carriage return left on the last field,
// ProductConfig, would show up as a failed key here.
TEST(PsvVersions, RealisticListGivesRowsAndSequenceNumberWithEitherLineEnd) {
    for (const std::string& text : {std::string(kVersions), WithCrLf(kVersions)}) {
        veskPsvVersions* list = veskPsvVersionsCreate(text.data(), text.size());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->entryCount, 5u);
        EXPECT_EQ(veskPsvVersionsGetSeqNum(list), 2241282u);

        const veskPsvVersionsEntry* us = veskPsvVersionsGetEntry(list, "us");
        ASSERT_NE(us, nullptr);
        EXPECT_EQ(Hex(us->BuildConfig), "be2bb98dc28aee05bbee519393696cdb");
        EXPECT_EQ(Hex(us->CDNConfig), "fac77b9ca52c84ac28ad83a7dbe1c829");
        EXPECT_EQ(Hex(us->KeyRing), "3ca57fe7319a297346440e4d2a03a0cd");
        EXPECT_EQ(us->BuildId, 32706u);
        EXPECT_STREQ(us->VersionsName, "1.13.3.32706");
        EXPECT_EQ(Hex(us->ProductConfig), "53020d32e1a25648c8e1eafd5771935f");

        const veskPsvVersionsEntry* eu = veskPsvVersionsGetEntry(list, "eu");
        ASSERT_NE(eu, nullptr);
        // An empty field in these two hex columns is no error: the entry holds veskInvalidKey, so
        // callers compare with that instead of testing for a missing column.
        EXPECT_EQ(eu->KeyRing, veskInvalidKey);
        EXPECT_EQ(eu->ProductConfig, veskInvalidKey);

        const veskPsvVersionsEntry* cn = veskPsvVersionsGetEntry(list, "cn");
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(cn->BuildId, 32701u);
        EXPECT_EQ(Hex(cn->BuildConfig), "0a1b2c3d4e5f60718293a4b5c6d7e8f9");
        // An empty text field reads as an empty string and not as a null pointer, which
        // EXPECT_STREQ would tell apart.
        EXPECT_STREQ(veskPsvVersionsGetEntry(list, "kr")->VersionsName, "");

        // A missing region is not invented and case matters; falling back is the caller's.
        EXPECT_EQ(veskPsvVersionsGetEntry(list, "xx"), nullptr);
        EXPECT_EQ(veskPsvVersionsGetEntry(list, "US"), nullptr);
        veskPsvVersionsDestroy(list);
    }
}

// The appended sixth row repeats "us" with BuildId 1. The list still loads, and the lookup must
// return the earlier row with 32706.
TEST(PsvVersions, FirstOfTwoRowsOfOneRegionWins) {
    std::string text = std::string(kVersions) +
                       "us|11111111111111111111111111111111|22222222222222222222222222222222||1|x|\n";
    veskPsvVersions* list = veskPsvVersionsCreate(text.data(), text.size());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(veskPsvVersionsGetEntry(list, "us")->BuildId, 32706u);
    veskPsvVersionsDestroy(list);
}

// Required columns are checked from the header line alone, since none of the three failing texts
// has a row. The second lacks both BuildConfig and CDNConfig, and BuildConfig is the one the log
// must name.
TEST(PsvVersions, RequiredColumnsAndLowerCaseNames) {
    struct Case {
        const char* text;
        const char* missing;
    } cases[] = {
        {"Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16\n", "Required column is missing: BuildId"},
        {"Region!STRING:0|BuildId!DEC:4\n", "Required column is missing: BuildConfig"},
        {"BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\n", "Required column is missing: Region"},
    };
    for (const Case& c : cases) {
        // The log is shared between cases; without clearing it, a message from the case before
        // could satisfy the check below.
        testlog::Clear();
        EXPECT_EQ(veskPsvVersionsCreate(c.text, std::strlen(c.text)), nullptr);
        EXPECT_TRUE(testlog::Contains(c.missing)) << c.missing;
    }
    // Column names and type words are both in lower case here, and both must be recognised, unlike
    // region names, whose case counts in lookups.
    const char* lower =
        "region!string:0|buildconfig!hex:16|cdnconfig!hex:16|buildid!dec:4\n"
        "us|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829|5\n";
    veskPsvVersions* list = veskPsvVersionsCreate(lower, std::strlen(lower));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(veskPsvVersionsGetEntry(list, "us")->BuildId, 5u);
    // With no sequence line in the text the getter answers 0.
    EXPECT_EQ(veskPsvVersionsGetSeqNum(list), 0u);
    veskPsvVersionsDestroy(list);
}

TEST(PsvVersions, BadFieldsFailTheList) {
    const std::string header = "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\n";
    struct Case {
        std::string row;
        // A fragment is enough, because the log is searched for it; two of the cases leave out
        // part of the message.
        const char* message;
    } cases[] = {
        {"us||fac77b9ca52c84ac28ad83a7dbe1c829|5",
         "Missing required field data for field 'BuildConfig' on line 2"},
        {"us|be2b|fac77b9ca52c84ac28ad83a7dbe1c829|5",
         "Failed to parse field data 'be2b' for field 'BuildConfig'"},
        {"us|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829|-5",
         "Failed to parse field data '-5' for field 'BuildId' on line 2"},
        {"us|be2bb98dc28aee05bbee519393696cdb|fac77b9ca52c84ac28ad83a7dbe1c829|",
         "field 'BuildId' on line 2"},
    };
    // The four rows cover an empty required key, a key of 4 digits where 32 are needed, a negative
    // number for an unsigned field, and an empty number at the end of the row.
    for (const Case& c : cases) {
        testlog::Clear();
        const std::string text = header + c.row + "\n";
        EXPECT_EQ(veskPsvVersionsCreate(text.data(), text.size()), nullptr) << c.row;
        EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
    }
}

// A header without rows is a valid, empty list. Of the two sequence lines the lower-case one must
// supply the number, 12345 and not 5.
TEST(PsvVersions, HeaderOnlyAndSequenceNumberForms) {
    const char* text =
        "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\n## SEQN = 5\n## seqn = 12345\n";
    veskPsvVersions* list = veskPsvVersionsCreate(text, std::strlen(text));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->entryCount, 0u);
    EXPECT_EQ(veskPsvVersionsGetEntry(list, "us"), nullptr);
    EXPECT_EQ(veskPsvVersionsGetSeqNum(list), 12345u);
    veskPsvVersionsDestroy(list);

    // Without any header line the required columns are not demanded, so the list is still created.
    // A value that is no number gives 0, the same answer as a missing line.
    text = "## seqn = none\n";
    list = veskPsvVersionsCreate(text, std::strlen(text));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(veskPsvVersionsGetSeqNum(list), 0u);
    veskPsvVersionsDestroy(list);
    // Null is accepted by the destroy call and by both getters, so a caller may pass on the result
    // of a failed create.
    veskPsvVersionsDestroy(nullptr);
    EXPECT_EQ(veskPsvVersionsGetSeqNum(nullptr), 0u);
    EXPECT_EQ(veskPsvVersionsGetEntry(nullptr, "us"), nullptr);
}

TEST(PsvCdns, HostAndServerListsWithEitherLineEnd) {
    for (const std::string& text : {std::string(kCdns), WithCrLf(kCdns)}) {
        veskPsvCdns* list = veskPsvCdnsCreate(text.data(), text.size());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(veskPsvCdnsGetSeqNum(list), 2241280u);
        const veskPsvCdnsEntry* us = veskPsvCdnsGetEntry(list, "us");
        ASSERT_NE(us, nullptr);
        EXPECT_STREQ(us->Path, "tpr/bts");
        EXPECT_STREQ(us->ConfigPath, "tpr/configs/data");
        // The count is asserted before the items are read, since indexing past a shorter list
        // would be undefined.
        ASSERT_EQ(us->HostCount, 2u);
        EXPECT_STREQ(us->Hosts[0], "us.cdn.example.net");
        EXPECT_STREQ(us->Hosts[1], "level3.example.net");
        ASSERT_EQ(us->ServerCount, 2u);
        EXPECT_STREQ(us->Servers[1], "https://level3.example.net/?fallback=1");

        const veskPsvCdnsEntry* cn = veskPsvCdnsGetEntry(list, "cn");
        ASSERT_NE(cn, nullptr);
        // An empty list field gives a null array with count 0, so loops must go by the count.
        EXPECT_EQ(cn->Hosts, nullptr);
        EXPECT_EQ(cn->HostCount, 0u);
        // "   a   b\t\tc   " gives exactly a, b and c: a run of blanks or tabs is one separator
        // and produces no empty items.
        ASSERT_EQ(cn->ServerCount, 3u);
        EXPECT_STREQ(cn->Servers[2], "c");
        EXPECT_EQ(veskPsvCdnsGetEntry(list, "kr"), nullptr);
        veskPsvCdnsDestroy(list);
    }
}

// A missing Hosts or Servers column leaves the same null array as an empty field, whereas a
// missing ConfigPath fails the list.
TEST(PsvCdns, OptionalListColumnsMayBeAbsent) {
    const char* text = "Name!STRING:0|Path!STRING:0|ConfigPath!STRING:0\neu|tpr/bts|tpr/configs/data\n";
    veskPsvCdns* list = veskPsvCdnsCreate(text, std::strlen(text));
    ASSERT_NE(list, nullptr);
    const veskPsvCdnsEntry* eu = veskPsvCdnsGetEntry(list, "eu");
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->Hosts, nullptr);
    EXPECT_EQ(eu->Servers, nullptr);
    veskPsvCdnsDestroy(list);

    testlog::Clear();
    text = "Name!STRING:0|Path!STRING:0|Hosts!STRING:0\n";
    EXPECT_EQ(veskPsvCdnsCreate(text, std::strlen(text)), nullptr);
    EXPECT_TRUE(testlog::Contains("Required column is missing: ConfigPath"));
}

// Writes entries through the column table's own serializers, as derived writers do.
class VersionsWriter : public veskPsvWriter {
public:
    VersionsWriter() : veskPsvWriter(ocGetDefaultAllocator()) {}
    // Columns follow the order of the given headers, not that of the column table. The ASSERT
    // inside requires a void return type and, when it fails, leaves this method but not the
    // calling test.
    void WriteEntry(const veskPsvVersionsEntry& entry, const veskPsvManifestHeader* headers, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            // The separator goes before each field but the first; one after the last field would
            // open an extra column when the line is read back.
            if (i) m_buffer.Write("|");
            // Each header must be mapped to a row of the table. A column the table doesn't know
            // carries veskPsvUnmappedField and can't be looked up here.
            const veskPsvManifestField& row = veskPsvVersionsFieldsTraits::Fields[headers[i].fieldIndex];
            const void* value = reinterpret_cast<const unsigned char*>(&entry) + row.valueOffset;
            char text[64];
            const size_t n = row.serialize(text, sizeof text, value);
            // The serializer returns the full length it needs, even when that exceeds the buffer,
            // so a result of 64 or more would mean cut-off text.
            ASSERT_LT(n, sizeof text);
            m_buffer.Write(text, uint32_t(n));
        }
        m_buffer.Write("\n");
    }
};

// Parses, writes and parses again, then compares both tables. Empty keys and the empty
// VersionsName of kr must survive the trip as well.
TEST(PsvVersions, WriterOutputReadsBackToTheSameTable) {
    veskPsvVersions* list = veskPsvVersionsCreate(kVersions, std::strlen(kVersions));
    ASSERT_NE(list, nullptr);
    VersionsWriter w;
    w.WriteCommentLine("rewritten");
    // Metadata is written ahead of the header line here, while kVersions has it after; the reader
    // must find the sequence number in either place.
    for (uint32_t i = 0; i < list->metadataCount; ++i) w.WriteMetadataLine(list->metadata[i]);
    w.WriteHeaderLine(list->headers, list->headerCount);
    for (uint32_t i = 0; i < list->entryCount; ++i)
        w.WriteEntry(list->entries[i], list->headers, list->headerCount);

    const std::string text(reinterpret_cast<const char*>(w.Data()), w.Size());
    veskPsvVersions* again = veskPsvVersionsCreate(text.data(), text.size());
    ASSERT_NE(again, nullptr) << text;
    EXPECT_EQ(veskPsvVersionsGetSeqNum(again), veskPsvVersionsGetSeqNum(list));
    ASSERT_EQ(again->entryCount, list->entryCount);
    ASSERT_EQ(again->headerCount, list->headerCount);
    for (uint32_t i = 0; i < list->headerCount; ++i) {
        EXPECT_STREQ(again->headers[i].name, list->headers[i].name);
        EXPECT_EQ(again->headers[i].type, list->headers[i].type);
        EXPECT_EQ(again->headers[i].width, list->headers[i].width);
    }
    for (uint32_t i = 0; i < list->entryCount; ++i) {
        const veskPsvVersionsEntry& a = list->entries[i];
        const veskPsvVersionsEntry& b = again->entries[i];
        EXPECT_STREQ(a.Region, b.Region);
        EXPECT_EQ(a.BuildConfig, b.BuildConfig);
        EXPECT_EQ(a.CDNConfig, b.CDNConfig);
        EXPECT_EQ(a.KeyRing, b.KeyRing);
        EXPECT_EQ(a.BuildId, b.BuildId);
        EXPECT_STREQ(a.VersionsName, b.VersionsName);
        EXPECT_EQ(a.ProductConfig, b.ProductConfig);
    }
    veskPsvVersionsDestroy(again);
    veskPsvVersionsDestroy(list);
}

}  // namespace
