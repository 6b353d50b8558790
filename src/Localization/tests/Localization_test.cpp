/*
 * Checks the string table that the build put into the bundle, and the lookup and formatting
 * functions over it, against an independent reading of the JSON source. Table tests load the built
 * bytes and hand them, whole, cut or damaged, to a LocalizationManager of their own. The
 * offered-locale and formatting tests go through the free functions in namespace L instead. Those
 * share one active locale across the process, so a test that needs a certain locale sets it first.
 * The environment decides the default locale, so it is pinned before any test runs and changed
 * later just for a scope.
 */
#include "Localization/Localization.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "platform/bundle.h"
#include "test_support/process.h"

namespace L = Bootstrapper::Localization;

namespace {

// The process-wide manager reads the built bundle's table in English.
const bool k_setUp = [] {
    // Runs during static initialization, before main starts the tests, so the environment is
    // settled when the first test asks for a locale. The three variables are unset because a value
    // in one of them would win over LANG.
    platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "en_US.UTF-8", 1);
    return true;
}();

using test_support::Capture;

// Gives an empty vector when the file can't be opened, so a caller that needs real contents has to
// check the size itself. Binary mode and the stream buffer iterators keep each byte as it is,
// whitespace and zeros included.
std::vector<uint8_t> BuiltTable() {
    std::ifstream in(std::string(PARLON_SETUP_BUNDLE) + "/Contents/Resources/Strings.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What python3 reads from the JSON source.
const nlohmann::json& Expected() {
    // The Python tool runs on the first call and later calls share the parsed result. If the parse
    // throws, the static stays uninitialized and the next call tries again.
    static const nlohmann::json s_expected =
        nlohmann::json::parse(Capture({"python3", STRINGS_TOOL, "expect", STRINGS_SOURCE}));
    return s_expected;
}

// Environment variables set for a scope, restored after.
class ScopedEnv {
public:
    // Clears all four variables before setting the listed ones, so a case sees just what it names.
    // An empty list therefore means an environment with no language setting.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* v = getenv(name);
            // An unset variable and one set to an empty string are kept apart: nullopt leads to
            // unsetenv in the destructor, an empty string to setenv with "".
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        for (const auto& [name, value] : values) setenv(name, value, 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Walks the locales in source order with one manager, switching the active locale each time, so
// each lookup is also a check that the switch took effect.
TEST(StringTable, EveryKeyOfEveryLocaleAsTheSourceSays) {
    const std::vector<uint8_t> table = BuiltTable();
    ASSERT_FALSE(table.empty());
    L::LocalizationManager m(table);
    ASSERT_TRUE(m.HasTable());
    const nlohmann::json& want = Expected();
    std::vector<std::string> codes;
    for (const auto& loc : want["locales"]) codes.push_back(loc["code"]);
    // Compares the order as well as the set of codes; the tag check below depends on that order.
    EXPECT_EQ(m.GetSupportedLocales(), codes);
    // Runs on across the locales, because the manager returns one flat list of tags, joined in
    // locale order. If the first locale has two tags, the second locale's first tag is expected at
    // index 2.
    size_t tagIndex = 0;
    for (const auto& loc : want["locales"]) {
        const std::string code = loc["code"];
        m.SetActiveLocale(code);
        ASSERT_EQ(m.GetActiveLocale(), code);
        for (const auto& [key, text] : want["strings"][code].items())
            EXPECT_EQ(m.GetUIString(key), text.get<std::string>()) << code << " " << key;
        EXPECT_EQ(m.GetDefaultRegion(code), loc["region"].get<std::string>());
        EXPECT_EQ(m.GetActiveLocaleInfo()->decimalComma, loc["decimal_comma"].get<bool>()) << code;
        const auto& names = m.GetLocaleNames().at(code);
        EXPECT_EQ(names.first, loc["name"].get<std::string>());
        EXPECT_EQ(names.second, loc["accessible_name"].get<std::string>());
        for (const auto& tag : loc["tags"]) EXPECT_EQ(m.GetSystemLanguageTags().at(tagIndex++), tag.get<std::string>());
    }
    // at() in the loop catches missing tags; this catches extra ones at the end of the list.
    EXPECT_EQ(tagIndex, m.GetSystemLanguageTags().size());
    EXPECT_EQ(m.GetUIString("No_Such_Key"), "{No_Such_Key}");
    EXPECT_EQ(m.GetUIString("bytes"), "{bytes}");  // keys are case-sensitive
    // A key whose text is empty gives the empty text, whereas an unknown key gives its own name in
    // braces.
    EXPECT_EQ(m.GetUIString("Empty_Text"), "");
}

// The language screen offers a locale only when the bundle translates all it shows: every text of
// the string table and of both error catalogues is the locale's own, or of its language (enGB
// shows enUS texts). The others stay in the table for a --lang that names them.
TEST(StringTable, EveryOfferedLocaleIsTranslatedThroughout) {
    const std::vector<std::string> offered = L::GetOfferedLocales();
    ASSERT_FALSE(offered.empty());
    EXPECT_TRUE(L::IsLocaleOffered("enus"));
    EXPECT_FALSE(L::IsLocaleOffered("xxXX"));
    for (const std::string& code : offered) EXPECT_TRUE(L::Manager().IsLocaleSupported(code)) << code;
    // Two codes count as the same language when their first two characters agree: for enGB, an
    // enUS text passes because both start with "en". A null entry doesn't count as a text, but an
    // empty string does.
    auto ofLanguage = [](const nlohmann::json& texts, const std::string& code) {
        for (const auto& [locale, text] : texts.items())
            if (locale.compare(0, 2, code, 0, 2) == 0 && text.is_string()) return true;
        return false;
    };
    std::ifstream in(STRINGS_SOURCE);
    const auto strings = nlohmann::json::parse(in);
    for (const std::string& code : offered)
        for (const auto& [key, texts] : strings["strings"].items())
            if (!texts.value("enUS", std::string()).empty()) {
                // Reached just for keys with a non-empty enUS text, so a key that is blank in
                // English makes no demand on the other locales.
                EXPECT_TRUE(ofLanguage(texts, code)) << code << " has no text of its own for " << key;
            }
    for (const char* name : {"BootstrapperErrors", "AgentErrors"}) {
        std::ifstream file(std::string(PARLON_SOURCE_DIR) + "/Shared/OstErrors/catalogues/" + name + ".json");
        const auto catalogue = nlohmann::json::parse(file);
        for (const std::string& code : offered)
            for (const auto& entry : catalogue["codes"])
                if (entry.contains("texts")) {
                    // Catalogue entries without "texts" are skipped, since they hold nothing to
                    // translate.
                    EXPECT_TRUE(ofLanguage(entry["texts"], code))
                        << code << " has no text of its own for " << name << " " << entry["code"];
                }
    }
}

// A partly translated locale gives way as a whole: its language's offered locale, else English (US).
TEST(StringTable, APartlyTranslatedLocaleFallsBackAsAWhole) {
    // Each pair is a requested code and the locale shown for it. deAT goes to deDE, which shares
    // its language and is offered; jaJP has no offered locale of its language and goes to enUS.
    // Offering a further locale changes the expected results here.
    const std::pair<const char*, const char*> cases[] = {
        {"deDE", "deDE"}, {"enGB", "enGB"}, {"frfr", "frFR"}, {"deAT", "deDE"}, {"esMX", "esES"},
        {"esAR", "esES"}, {"frCA", "frFR"}, {"jaJP", "enUS"}, {"ptPT", "enUS"}, {"ptBR", "enUS"},
        {"zhTW", "enUS"}, {"xxXX", "enUS"}, {"", "enUS"},
    };
    for (const auto& [code, shown] : cases) {
        EXPECT_EQ(L::NearestOfferedLocale(code), shown) << code;
        EXPECT_TRUE(L::IsLocaleOffered(L::NearestOfferedLocale(code))) << code;
    }
}

// The manager's default is the fallback for unknown codes and it comes from the environment, so
// the test first asserts that it is enUS.
TEST(StringTable, AliasesCaseFoldingAndFallbacks) {
    const std::vector<uint8_t> table = BuiltTable();
    L::LocalizationManager m(table);
    ASSERT_EQ(m.GetDefaultLocale(), "enUS");
    for (const auto& [alias, target] : Expected()["aliases"].items()) {
        EXPECT_TRUE(m.IsLocaleSupported(alias));
        m.SetActiveLocale(alias);
        EXPECT_EQ(m.GetActiveLocale(), target.get<std::string>()) << alias;
        EXPECT_EQ(m.SanitizeLocale(alias), target.get<std::string>());
    }
    // Order matters for "xxXX": it follows "DEAT", which leaves deDE active, so the expected enUS
    // shows that an unknown code selects the default and doesn't keep the previous locale.
    const std::pair<const char*, const char*> cases[] = {
        {"ENGB", "enGB"}, {"engb", "enGB"}, {"ZHtw", "zhTW"}, {"DEAT", "deDE"}, {"xxXX", "enUS"}, {"", "enUS"},
    };
    for (const auto& [code, active] : cases) {
        m.SetActiveLocale(code);
        EXPECT_EQ(m.GetActiveLocale(), active) << code;
    }
    EXPECT_FALSE(m.IsLocaleSupported("xxXX"));
    EXPECT_EQ(m.GetDefaultRegion("zhcn"), "CN");
    EXPECT_EQ(m.GetDefaultRegion("nope"), "US");  // the default locale's
}

// Rebuilds the expected choice from the fonts that fc-list reports on this machine, so the result
// may differ between machines without failing.
TEST(StringTable, PreferredFontIsTheFirstInstalledFamily) {
    const std::vector<uint8_t> table = BuiltTable();
    L::LocalizationManager m(table);
    std::set<std::string> installed;
    const std::string listing = Capture({"fc-list", ":", "family"});
    // One line may hold several family names separated by commas, and each becomes its own entry.
    // Names are lowercased here and in the lookup below, which makes the match case-insensitive.
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        // The bound includes line.size(), and a missing comma is treated as one at the end of the
        // line. The last name thus sets from to size + 1, which ends the loop.
        for (size_t from = 0; from <= line.size();) {
            size_t comma = line.find(',', from);
            if (comma == std::string::npos) comma = line.size();
            std::string family = line.substr(from, comma - from);
            for (char& c : family) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            installed.insert(family);
            from = comma + 1;
        }
        start = end + 1;
    }
    int found = 0, missing = 0;
    for (const auto& [code, families] : Expected()["fonts"].items()) {
        std::string want;
        for (const auto& f : families) {
            std::string lowered = f;
            for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (installed.count(lowered)) {
                // Keeps the spelling of the source list, not the lowercased one, and stops at the
                // first hit because the list is in order of preference.
                want = f;
                break;
            }
        }
        (want.empty() ? missing : found)++;
        // With no listed family installed, want stays empty and the manager must return an empty
        // name too.
        EXPECT_EQ(m.GetPreferredFont(code), want) << code;
    }
    EXPECT_EQ(m.GetPreferredFont("xxXX"), "");
    // The machine has DejaVu (a test package), so at least the Latin lists find a family.
    EXPECT_GT(found, 0);
    (void)missing;
}

TEST(StringTable, SystemLocaleFromTheEnvironment) {
    const std::vector<uint8_t> table = BuiltTable();
    // The initializer_list member doesn't own its pairs. Their arrays live as long as the cases
    // array because they are created directly in its initializer; a Case copied out of this
    // function would point to dead storage.
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> env;
        const char* system;
        const char* defaultLocale;
    };
    // LC_ALL wins over LC_MESSAGES, and that over LANG. LANGUAGE is a list tried from the left: in
    // "sv:fr_CA:de" sv matches nothing and fr_CA gives frFR before de is reached. If it is empty
    // or nothing in it matches, LANG decides. With no match at all the system locale is empty,
    // while the default and active locales become enUS.
    const Case cases[] = {
        {{{"LANG", "de_DE.UTF-8"}}, "deDE", "deDE"},
        {{{"LANG", "pt_PT.UTF-8"}}, "ptPT", "ptPT"},
        {{{"LANG", "pt_AO"}}, "ptBR", "ptBR"},  // a tag of that language: the first in table order
        {{{"LANG", "zh_TW.UTF-8@radical"}}, "zhTW", "zhTW"},
        {{{"LANG", "C"}}, "", "enUS"},
        {{{"LANG", "POSIX"}}, "", "enUS"},
        {{{"LANG", "sv_SE.UTF-8"}}, "", "enUS"},
        {{}, "", "enUS"},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "jaJP", "jaJP"},
        {{{"LC_ALL", "ko_KR.UTF-8"}, {"LC_MESSAGES", "ja_JP"}}, "koKR", "koKR"},
        {{{"LANGUAGE", "sv:fr_CA:de"}, {"LANG", "it_IT.UTF-8"}}, "frFR", "frFR"},
        {{{"LANGUAGE", "sv"}, {"LANG", "it_IT.UTF-8"}}, "itIT", "itIT"},
        {{{"LANGUAGE", ""}, {"LANG", "es_MX.UTF-8"}}, "esMX", "esMX"},
        {{{"LANG", "en_GB.UTF-8"}}, "enGB", "enGB"},
        {{{"LANG", "en_IE.UTF-8"}}, "enGB", "enGB"},  // en-GB is the first "en" tag
    };
    for (const Case& c : cases) {
        // Must stand before the manager, so that the variables are in place when it is built and
        // are restored only after it is destroyed.
        ScopedEnv env(c.env);
        L::LocalizationManager m(table);
        EXPECT_EQ(m.GetSystemLocale(), c.system) << (c.env.size() ? c.env.begin()->second : "(none)");
        EXPECT_EQ(m.GetDefaultLocale(), c.defaultLocale);
        EXPECT_EQ(m.GetActiveLocale(), c.defaultLocale);
        EXPECT_EQ(m.IsSystemLocaleSupported(), *c.system != '\0');
    }
}

// The state expected of a manager that refused its table: keys come back in braces and each locale
// query gives an empty result.
void ExpectNoTable(L::LocalizationManager& m, const std::string& what) {
    EXPECT_FALSE(m.HasTable()) << what;
    EXPECT_EQ(m.GetUIString("Bytes"), "{Bytes}") << what;
    EXPECT_EQ(m.GetActiveLocale(), "") << what;
    EXPECT_EQ(m.SanitizeLocale("enUS"), "") << what;
    EXPECT_EQ(m.GetDefaultRegion("enUS"), "") << what;
    EXPECT_TRUE(m.GetSupportedLocales().empty()) << what;
    // A later switch must not bring a locale back either.
    m.SetActiveLocale("deDE");
    EXPECT_EQ(m.GetActiveLocale(), "") << what;
}

// Tries each length from 0 to one byte short of the whole, so a cut falls inside every structure
// of the table at some point.
TEST(StringTable, ACutTableCountsAsNone) {
    const std::vector<uint8_t> table = BuiltTable();
    ASSERT_GT(table.size(), 32u);
    for (size_t n = 0; n < table.size(); ++n) {
        // A copy of exactly n bytes, so that the sanitizer sees any read past it.
        std::vector<uint8_t> cut(table.begin(), table.begin() + static_cast<long>(n));
        L::LocalizationManager m(std::span<const uint8_t>(cut.data(), cut.size()));
        if (m.HasTable()) ADD_FAILURE() << "a table cut at " << n << " was read";
    }
    L::LocalizationManager none(std::span<const uint8_t>{});
    ExpectNoTable(none, "no table");
}

// Reads two bytes with the low one first: 0x34 0x12 gives 0x1234.
uint16_t Get16(const std::vector<uint8_t>& t, size_t at) { return static_cast<uint16_t>(t[at] | (t[at + 1] << 8)); }
uint32_t Get32(const std::vector<uint8_t>& t, size_t at) {
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted
    // by 24 as an int would reach the sign bit.
    return t[at] | (t[at + 1] << 8) | (t[at + 2] << 16) | (static_cast<uint32_t>(t[at + 3]) << 24);
}
// Keeps the low 16 bits of v and drops the rest.
void Put16(std::vector<uint8_t>& t, size_t at, uint32_t v) {
    t[at] = static_cast<uint8_t>(v);
    t[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& t, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Damages one field at a time in an otherwise good table and expects the manager to refuse the
// whole table. The positions are written out by hand, so a change of the table layout has to be
// followed here.
TEST(StringTable, AnOffsetOutsideTheTableCountsAsNone) {
    const std::vector<uint8_t> table = BuiltTable();
    const uint32_t size = static_cast<uint32_t>(table.size());
    ASSERT_LT(size, 0xFFFFu);  // so that a 2-byte offset of 0xFFFF lies outside
    // The header takes 32 bytes, with the key count at 24 and the locale and alias counts at 28
    // and 30. After it come 16 bytes for each locale, 8 for each alias and a 2-byte offset for
    // each key.
    const uint32_t K = Get32(table, 24), Lc = Get16(table, 28), A = Get16(table, 30);
    // The stored functions run after the loops that made them have ended, so they capture their
    // positions by value.
    std::vector<std::pair<std::string, std::function<void(std::vector<uint8_t>&)>>> damages;
    // An offset equal to the size points just past the last byte, the smallest value that is out
    // of range.
    for (size_t field : {8, 12, 16, 20})
        damages.emplace_back("header offset " + std::to_string(field),
                             [=](std::vector<uint8_t>& t) { Put32(t, field, size); });
    damages.emplace_back("key count", [](std::vector<uint8_t>& t) { Put32(t, 24, 0x7FFFFFFF); });
    damages.emplace_back("locale count", [](std::vector<uint8_t>& t) { Put16(t, 28, 0xFFFF); });
    damages.emplace_back("alias count", [](std::vector<uint8_t>& t) { Put16(t, 30, 0xFFFF); });
    for (uint32_t i = 0; i < Lc; ++i) {
        const size_t e = 32 + 16 * i;
        // The offset itself is still inside the table, but just one byte remains there, too little
        // for even one 2-byte string offset.
        damages.emplace_back("block of locale " + std::to_string(i),
                             [=](std::vector<uint8_t>& t) { Put32(t, e, size - 1); });
        damages.emplace_back("tag range of locale " + std::to_string(i),
                             [=](std::vector<uint8_t>& t) { t[e + 13] = 250; });
        damages.emplace_back("code of locale " + std::to_string(i), [=](std::vector<uint8_t>& t) { t[e + 8] = 'x'; });
        const uint32_t block = Get32(table, e);
        // Takes every seventh string (0, 7, 14 and so on) to limit the number of table copies; the
        // keys below are all tried.
        for (uint32_t k = 0; k < K; k += 7)
            damages.emplace_back("string " + std::to_string(k) + " of locale " + std::to_string(i),
                                 [=](std::vector<uint8_t>& t) { Put16(t, block + 2 * k, 0xFFFF); });
    }
    // With 2 locales and 3 aliases this is 32 + 32 + 24 = 88, so the offset of key 1 would be at
    // 90.
    const size_t keys = 32 + 16 * Lc + 8 * A;
    for (uint32_t k = 0; k < K; ++k)
        damages.emplace_back("key " + std::to_string(k),
                             [=](std::vector<uint8_t>& t) { Put16(t, keys + 2 * k, 0xFFFF); });
    // Overwrites the final byte, so the last string has no terminator before the table ends.
    damages.emplace_back("last string unterminated", [](std::vector<uint8_t>& t) { t.back() = 'x'; });
    for (const auto& [what, damage] : damages) {
        // A fresh copy for each damage, so that a refusal can't come from an earlier one.
        std::vector<uint8_t> copy = table;
        damage(copy);
        L::LocalizationManager m(std::span<const uint8_t>(copy.data(), copy.size()));
        ExpectNoTable(m, what);
    }
}

// One thread looks up text while another switches locale. Each lookup must give the complete text
// of some locale, though not of a particular one.
TEST(StringTable, ASwitchOfLocaleNeverTearsALookup) {
    const std::vector<uint8_t> table = BuiltTable();
    L::LocalizationManager m(table);
    // Filled before the reader starts and just read afterwards, so it needs no lock.
    std::set<std::string> allowed;
    for (const std::string& code : m.GetSupportedLocales()) {
        m.SetActiveLocale(code);
        allowed.insert(m.GetUIString("Window_Title"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (!allowed.count(m.GetUIString("Window_Title"))) ++bad;
            // Locale codes have four characters, so another length means the code was read in the
            // middle of a switch.
            if (m.GetActiveLocale().size() != 4) ++bad;
        }
    });
    for (int round = 0; round < 2000; ++round)
        for (const std::string& code : m.GetSupportedLocales()) m.SetActiveLocale(code);
    stop = true;
    // The reader is joined before the count is checked, so its last round is included.
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Formatting, FormatBytesAsThePartSays) {
    L::SetActiveLocale("enUS");
    ASSERT_EQ(L::GetActiveLocale(), "enUS");
    // Units are steps of 1000 and values show three significant digits: 12345678 is 12.345678 MB,
    // shown as 12.3. The unit is chosen before rounding, so 999999999999 stays in GB and reads
    // 1000. TB is the largest unit, and there 1234.567 appears as 1234, without its fraction. The
    // flag replaces zero with dashes and leaves 1500 as it is.
    const std::tuple<uint64_t, bool, const char*> cases[] = {
        {0, true, "--"},
        {0, false, "0.00 B"},
        {999, false, "999 B"},
        {1000, false, "1.00 KB"},
        {1500, true, "1.50 KB"},
        {12345678, false, "12.3 MB"},
        {123456789, false, "123 MB"},
        {999999999999ull, false, "1000 GB"},
        {4200000000000ull, false, "4.20 TB"},
        {1234567000000000ull, false, "1234 TB"},
        {UINT64_MAX, false, "18446744 TB"},
    };
    for (const auto& [bytes, dash, want] : cases) EXPECT_EQ(L::FormatBytes(bytes, dash), want) << bytes;
    // The locale supplies both the decimal sign and the unit name: German changes the comma,
    // French also turns MB into Mo.
    L::SetActiveLocale("deDE");
    EXPECT_EQ(L::FormatBytes(1500000, false), "1,50 MB");
    L::SetActiveLocale("frFR");
    EXPECT_EQ(L::FormatBytes(1500000, false), "1,50 Mo");
    // The active locale belongs to the whole process, so it is put back for the tests that follow.
    L::SetActiveLocale("enUS");
}

TEST(Formatting, FormatTakesOnlyPercentSAndPercentPercent) {
    // Formatting is all or nothing. A wrong number of arguments, another conversion such as %d or
    // %n, or a lone percent sign returns the text unchanged, including any %s in it.
    const std::tuple<const char*, std::vector<std::string>, const char*> cases[] = {
        {"About %s", {"Parlon"}, "About Parlon"},
        {"%s of %s", {"1", "2"}, "1 of 2"},
        {"100%% of %s", {"x"}, "100% of x"},
        {"no conversions", {}, "no conversions"},
        {"%s and %s", {"1"}, "%s and %s"},  // too few arguments: unformatted
        {"%s", {"1", "2"}, "%s"},           // too many
        {"%d files", {"3"}, "%d files"},
        {"%n%s", {"x"}, "%n%s"},
        {"50%", {}, "50%"},
        {"%s%", {"a"}, "%s%"},
    };
    for (const auto& [text, args, want] : cases) {
        std::vector<std::string_view> views(args.begin(), args.end());
        std::string got;
        // FormatText gets its arguments as a braced list, so each count is spelled out. The
        // default branch passes exactly two; a case with three arguments needs a branch of its
        // own.
        switch (views.size()) {
            case 0: got = L::FormatText(text, {}); break;
            case 1: got = L::FormatText(text, {views[0]}); break;
            default: got = L::FormatText(text, {views[0], views[1]}); break;
        }
        EXPECT_EQ(got, want) << text;
    }
    // The result is limited to 1023 bytes, however long the text is.
    EXPECT_EQ(L::FormatText(std::string(2000, 'a') + "%s", {"b"}).size(), 1023u);
    // A cut never splits a character.
    const std::string wide = std::string(1022, 'a') + "\xC3\xA9";
    // The text has 1022 + 2 = 1024 bytes. A cut at 1023 would keep half of the two-byte character,
    // so the whole character goes and 1022 bytes remain.
    EXPECT_EQ(L::FormatText(wide, {}), std::string(1022, 'a'));
    L::SetActiveLocale("enUS");
    // Format looks the key up in the active locale first, so an unknown key yields its braced name
    // here too.
    EXPECT_EQ(L::Format("Menu_Quit", "Parlon Setup"), "Quit Parlon Setup");
    EXPECT_EQ(L::Format("Missing_Key"), "{Missing_Key}");
}

TEST(Formatting, FormatStringPlaceholders) {
    // A placeholder is the exact name in braces, optionally followed by :bytes or :bps. Another
    // suffix such as :kb, a longer name such as {sizes} or a missing closing brace leaves the text
    // as it was.
    const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
        {"{size:bytes} of {size}", "size", "5", "5 of 5"},
        {"{sizes}", "size", "5", "{sizes}"},
        {"ends with {size", "size", "5", "ends with {size"},
        {"{size:bps}/s", "size", "7", "7/s"},
        {"{size:kb} {size}", "size", "1", "{size:kb} 1"},
        {"{a}{a}{a}", "a", "{a}", "{a}{a}{a}"},  // the value is not searched again
        {"{a}", "a", "", ""},
        {"", "a", "x", ""},
        {"{size:bytes", "size", "5", "{size:bytes"},
    };
    for (const auto& [text, name, value, want] : cases) {
        std::string t = text;
        // The result is true even where nothing was replaced, so it doesn't tell whether the name
        // occurred.
        EXPECT_TRUE(L::FormatString(t, name, value));
        EXPECT_EQ(t, want) << text;
    }
    std::string t = "{file} in {directory}: {missing}";
    // The map form fills several names in one call, in whatever order the text has them, and
    // leaves a name that isn't in the map in its braces.
    EXPECT_TRUE(L::FormatString(t, std::map<std::string, std::string>{{"directory", "/d"}, {"file", "f"}}));
    EXPECT_EQ(t, "f in /d: {missing}");
}

}  // namespace
