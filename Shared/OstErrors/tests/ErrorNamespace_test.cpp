/*
 * Checks OstErrors::ErrorNamespace on the two compiled message tables and on damaged copies of one
 * of them. The first test runs the Python catalogue tool twice, over the JSON source and over the
 * .bin table, and compares both answers with what the C++ lookups return. The next two cover the
 * choice of locale and the formatting of codes. The last one breaks copies of the BTS table with
 * Put32 and hands them to ExpectNone, which wants a table refused as a whole. python3 must be
 * runnable and the CATALOGUE_ macros must be defined for the build.
 */
#include "OstErrors/ErrorNamespace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "OstErrors/AgentErrors.h"
#include "OstErrors/BootstrapperErrors.h"
#include "test_support/process.h"

namespace {

using test_support::Capture;

// The expected tag and number of codes are written by hand, not taken from the table, so a code
// lost from source and table alike still fails. Adding a code to a catalogue means raising its
// number here.
struct Catalogue {
    const char* name;
    const char* tag;
    const unsigned char* data;
    size_t size;
    size_t codes;
};
const Catalogue k_catalogues[] = {
    {"BootstrapperErrors", "BTS", BootstrapperErrors::ErrorData, BootstrapperErrors::ErrorDataSize, 42},
    {"AgentErrors", "AGT", AgentErrors::ErrorData, AgentErrors::ErrorDataSize, 97},
};

const char* const k_locales[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                 "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

TEST(ErrorCatalogue, EveryMessageOfEveryLocaleAsTheSourceAndThePythonReaderSay) {
    for (const Catalogue& c : k_catalogues) {
        SCOPED_TRACE(c.name);
        const std::string table = std::string(CATALOGUE_TABLES) + "/" + c.name + ".bin";
        // The compiled constant is the table the tool wrote.
        std::ifstream in(table, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Must stop the test on a mismatch, since memcmp below reads c.size bytes from both sides.
        // A table file that cannot be opened gives an empty string and ends here too.
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(std::memcmp(bytes.data(), c.data, c.size), 0);
        const auto source = nlohmann::json::parse(
            Capture({"python3", CATALOGUE_TOOL, "expect", std::string(CATALOGUE_DIR) + "/" + c.name + ".json"}));
        const auto read = nlohmann::json::parse(Capture({"python3", CATALOGUE_TOOL, "read", table}));
        OstErrors::ErrorNamespace ns(c.data, c.size);
        ASSERT_TRUE(ns.IsValid());
        EXPECT_STREQ(ns.GetProductCode(), c.tag);
        EXPECT_EQ(read["tag"], c.tag);
        ASSERT_EQ(ns.GetCodes().size(), c.codes);
        std::vector<int32_t> codes;
        for (const auto& [code, index] : ns.GetCodes()) codes.push_back(code);
        // Compares order as well as content: iterating GetCodes must give the codes in the
        // sequence the tool lists them.
        EXPECT_EQ(codes, read["codes"].get<std::vector<int32_t>>());
        for (const char* locale : k_locales) {
            ASSERT_NE(ns.FindLocale(locale), nullptr) << locale;
            for (int32_t code : codes) {
                const char* text = ns.GetErrorString(code, locale);
                // A null text has to end the test here, because the comparisons below read it as a
                // C string.
                ASSERT_NE(text, nullptr);
                // JSON object keys are strings, so code 12 is looked up as "12".
                const std::string key = std::to_string(code);
                EXPECT_EQ(text, source[locale][key].get<std::string>()) << locale << " " << code;
                EXPECT_EQ(text, read["messages"][locale][key].get<std::string>()) << locale << " " << code;
            }
        }
        // Shared blocks.
        EXPECT_EQ(ns.FindLocale("enGB"), ns.FindLocale("enUS"));
        EXPECT_EQ(ns.FindLocale("ptPT"), ns.FindLocale("ptBR"));
        // The counterpart to the two checks above, which would also pass if FindLocale gave one
        // address for every locale.
        EXPECT_NE(ns.FindLocale("deDE"), ns.FindLocale("enUS"));
    }
}

TEST(ErrorCatalogue, LocalesAndCodes) {
    OstErrors::ErrorNamespace ns(BootstrapperErrors::ErrorData, BootstrapperErrors::ErrorDataSize);
    // With no locale argument the current locale is used, and a fresh namespace starts with the
    // English text. The copy into a string makes the later comparisons go by content, not by
    // address.
    const std::string english = ns.GetErrorString(BootstrapperErrors::BTS_ERROR_DISK_FULL);
    EXPECT_EQ(english, "Your hard drive is full! Please clear some space and try again.");
    EXPECT_FALSE(ns.SetLocale("xxXX"));
    EXPECT_FALSE(ns.SetLocale("enU"));
    EXPECT_FALSE(ns.SetLocale(nullptr));
    // The three refused SetLocale calls must have left the current locale as it was.
    EXPECT_EQ(ns.GetErrorString(12), english);
    EXPECT_TRUE(ns.SetLocale("deDEextra"));  // the first 4 bytes count
    EXPECT_NE(ns.GetErrorString(12), english);
    // A locale passed in the call wins over the one set before, and an unknown one gives null
    // instead of falling back.
    EXPECT_EQ(ns.GetErrorString(12, "enUS"), english);
    EXPECT_EQ(ns.GetErrorString(12, "xxXX"), nullptr);
    EXPECT_EQ(ns.GetErrorString(999), nullptr);
    EXPECT_EQ(ns.GetErrorString(-1), nullptr);
}

TEST(ErrorCatalogue, CodeTexts) {
    char buffer[32];
    const std::tuple<const char*, int32_t, const char*> cases[] = {
        {"BTS", 12, "OSTPXNBTS0000000C"}, {"BTS", 1001, "OSTPXNBTS000003E9"}, {"AGT", 2501, "OSTPXNAGT000009C5"},
        {"BTS", 1000, "OSTPXNBTS000003E8"}, {"BTS", -1, "OSTPXNBTSFFFFFFFF"},
    };
    for (const auto& [tag, code, want] : cases) {
        // 18 is the exact need: "OST", "PXN" and the tag take 9 characters, the code 8 hex digits,
        // and the terminator 1. Code 1001 is 0x3E9, hence 000003E9, and -1 prints as its 32-bit
        // pattern FFFFFFFF.
        ASSERT_TRUE(OstErrors::ErrorNamespace::CreateOSTError("PXN", tag, code, buffer, 18));
        EXPECT_STREQ(buffer, want);
    }
    // One byte too few must fail without writing anything, so the first and the last of the 17
    // bytes offered are checked for the filler.
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_FALSE(OstErrors::ErrorNamespace::CreateOSTError("PXN", "BTS", 12, buffer, 17));
    EXPECT_EQ(buffer[0], 'z');
    EXPECT_EQ(buffer[16], 'z');
}

// Stores v with its lowest byte first: 0x80000000 becomes 00 00 00 80.
void Put32(std::vector<unsigned char>& t, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const std::vector<unsigned char>& t, size_t at) {
    // The top byte is widened to unsigned before its shift, since as a promoted int a value from
    // 0x80 up would run into the sign bit.
    return t[at] | (t[at + 1] << 8) | (t[at + 2] << 16) | (static_cast<uint32_t>(t[at + 3]) << 24);
}

void ExpectNone(const std::vector<unsigned char>& t, const std::string& what) {
    OstErrors::ErrorNamespace ns(t.data(), t.size());
    EXPECT_FALSE(ns.IsValid()) << what;
    EXPECT_EQ(ns.GetErrorString(12), nullptr) << what;
    EXPECT_EQ(ns.GetErrorString(12, "enUS"), nullptr) << what;
    EXPECT_FALSE(ns.SetLocale("enUS")) << what;
    EXPECT_STREQ(ns.GetProductCode(), "") << what;
}

TEST(ErrorCatalogue, ADamagedTableReadsAsNone) {
    const std::vector<unsigned char> table(BootstrapperErrors::ErrorData,
                                           BootstrapperErrors::ErrorData + BootstrapperErrors::ErrorDataSize);
    // Cut: every length near both ends, then every 97th.
    for (size_t n = 0; n < table.size(); n += (n < 2048 || n + 2048 > table.size()) ? 1 : 97) {
        // The cut is an allocation of its own, not the full table with a smaller size, so a read
        // past n leaves the buffer instead of finding the real bytes there.
        std::vector<unsigned char> cut(table.begin(), table.begin() + static_cast<long>(n));
        OstErrors::ErrorNamespace ns(cut.data(), cut.size());
        if (ns.IsValid()) ADD_FAILURE() << "cut at " << n << " was read";
    }
    const uint32_t L = Get32(table, 4), N = Get32(table, 8);
    // Behind the 12-byte header come 4 bytes for each code, then 8 for each locale with the block
    // offset in the second half. With 42 codes the directory starts at 180, and the offset for
    // locale 1 is at 192.
    const size_t directory = 12 + 4 * N;
    // Each damage alters one spot. The code count 0x40000000 times 4 bytes is 2^32, which is 0 in
    // 32-bit arithmetic, so a size check done in 32 bits would let it pass.
    std::vector<std::pair<std::string, std::function<void(std::vector<unsigned char>&)>>> damages = {
        {"locale count", [](auto& t) { Put32(t, 4, 0x7FFFFFFF); }},
        {"negative locale count", [](auto& t) { Put32(t, 4, 0xFFFFFFFF); }},
        {"code count", [](auto& t) { Put32(t, 8, 0x40000000); }},
        {"tag", [](auto& t) { t[3] = 'X'; }},
        {"last message unterminated", [](auto& t) { t.back() = 'x'; }},
    };
    for (uint32_t l = 0; l < L; ++l) {
        const size_t entry = directory + 8 * l + 4;
        // An offset equal to the table's size is the smallest one out of range. The lambdas
        // capture by value because they run after this loop's variables are gone.
        damages.emplace_back("block " + std::to_string(l),
                             [=](auto& t) { Put32(t, entry, static_cast<uint32_t>(t.size())); });
        damages.emplace_back("negative block " + std::to_string(l), [=](auto& t) { Put32(t, entry, 0x80000000u); });
        const uint32_t block = Get32(table, entry);
        // Every fifth message is enough: 42 codes give 9 damages per locale, at indexes 0, 5 and
        // so on to 40.
        for (uint32_t i = 0; i < N; i += 5)
            damages.emplace_back("message " + std::to_string(i) + " of " + std::to_string(l),
                                 [=](auto& t) { Put32(t, block + 4 * i, static_cast<uint32_t>(t.size())); });
    }
    for (const auto& [what, damage] : damages) {
        // Each damage starts from an intact table, so a refusal can be put down to that one
        // change.
        std::vector<unsigned char> copy = table;
        damage(copy);
        ExpectNone(copy, what);
    }
    OstErrors::ErrorNamespace none(nullptr, 0);
    EXPECT_FALSE(none.IsValid());
}

}  // namespace
