/*
 * Reads a binary string table once, checks it as a whole, and then answers lookups from it without
 * further checks. Load fills the maps and keeps pointers into the table's bytes; the constructor
 * next picks the default locale from the environment and makes it active. Lookups go through
 * FindSupportedLocale, which settles capitalization, aliases and the fallback in one place. The
 * active locale is an atomic pointer, so it can change while other threads read texts. The free
 * functions work on one shared manager, and the formatting functions build on its texts.
 */
#include "Localization/Localization.h"

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/resources.h"
#include "prl/log/Log.h"

namespace plx {

namespace {
// Folds ASCII letters alone, whatever the C locale is: 'E' (69) becomes 'e' (101), and bytes above
// 127 stay as they are.
inline unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}
}  // namespace

// An FNV-1a hash over the folded bytes. It must fold exactly as case_insensitive_equal_to does,
// because an unordered map needs equal keys to have equal hashes: "enUS" and "ENus" land in the
// same bucket.
size_t case_insensitive_hash::operator()(std::string_view text) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ Fold(c)) * 0x100000001b3ull;
    return static_cast<size_t>(h);
}

bool case_insensitive_equal_to::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace plx

namespace Bootstrapper::Localization {

namespace {

// GetActiveLocale returns a reference, so the empty result needs an object that outlives the call.
const std::string k_empty;

// The table is little-endian. Reading byte by byte works at any alignment and on any host: the
// bytes 0x34 0x12 give 0x1234.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Reads the table with every offset, count and string checked against its size.
class TableReader {
public:
    explicit TableReader(std::span<const uint8_t> table) : m_data(table.data()), m_size(table.size()) {}

    // The zero-terminated string at offset; false when it starts or runs outside the table.
    bool String(uint64_t offset, std::string_view& out) const {
        // This test comes first so that the subtraction in the next line can't wrap around.
        if (offset >= m_size) return false;
        const void* end = std::memchr(m_data + offset, 0, m_size - offset);
        if (!end) return false;
        out = std::string_view(reinterpret_cast<const char*>(m_data + offset),
                               static_cast<const uint8_t*>(end) - (m_data + offset));
        return true;
    }
    // Consecutive strings from offset on; the offset moves past them.
    bool Next(uint64_t& offset, std::string_view& out) const {
        if (!String(offset, out)) return false;
        // The step covers the terminator: "abc" at 10 moves the offset to 14, and an empty string
        // moves it by one.
        offset += out.size() + 1;
        return true;
    }
    // Written with a subtraction because offset + length could overflow. In a table of 100 bytes,
    // 10 bytes at offset 90 fit and 11 don't.
    bool Has(uint64_t offset, uint64_t length) const { return offset <= m_size && length <= m_size - offset; }
    // A fixed field holding a zero-terminated text.
    static std::string Field(const uint8_t* p, size_t size, bool& ok) {
        // ok is cleared on failure and never set, so one flag can gather the results of several
        // fields. A field of 5 bytes holds at most four characters.
        const void* end = std::memchr(p, 0, size);
        if (!end) {
            ok = false;
            return {};
        }
        return std::string(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(end) - p);
    }
    // Does no check of its own: callers establish the range with Has beforehand.
    const uint8_t* At(uint64_t offset) const { return m_data + offset; }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// The font families installed on the system (fontconfig), read once.
bool IsInstalledFontFamily(const std::string& family) {
    // The lock covers both the first fill and the lookup. If fontconfig can't be loaded, the empty
    // set is kept, and from then on no family counts as installed.
    static std::mutex s_mutex;
    static std::set<std::string>* s_known = nullptr;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_known) {
        s_known = new std::set<std::string>();
        if (FcConfig* config = FcInitLoadConfigAndFonts()) {
            FcPattern* pattern = FcPatternCreate();
            FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
            if (FcFontSet* set = pattern && objects ? FcFontList(config, pattern, objects) : nullptr) {
                for (int i = 0; i < set->nfont; ++i) {
                    FcChar8* name = nullptr;
                    // One font can carry several family names, for instance in different
                    // languages, so each of them is collected.
                    for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
                        std::string lowered(reinterpret_cast<const char*>(name));
                        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        s_known->insert(lowered);
                    }
                }
                FcFontSetDestroy(set);
            }
            if (objects) FcObjectSetDestroy(objects);
            if (pattern) FcPatternDestroy(pattern);
            FcConfigDestroy(config);
        }
    }
    std::string lowered = family;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s_known->count(lowered) != 0;
}

// "de_DE.UTF-8@euro" is "de-DE"; "C" and "POSIX" name no language.
std::string ToLanguageTag(std::string value) {
    // The cut comes before the comparison, so that "C.UTF-8" is recognized as "C" too.
    const size_t cut = value.find_first_of(".@");
    if (cut != std::string::npos) value.resize(cut);
    if (value.empty() || value == "C" || value == "POSIX") return {};
    for (char& c : value)
        if (c == '_') c = '-';
    return value;
}

std::string PrimaryLanguage(std::string_view tag) {
    // Without a dash find gives npos and the whole tag is taken: "de-DE" and "DE" both give "de".
    std::string out(tag.substr(0, tag.find('-')));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

LocalizationManager::LocalizationManager() : LocalizationManager(platform::LoadStrings()) {}

LocalizationManager::LocalizationManager(std::span<const uint8_t> table) {
    // The order matters. The default locale is looked up in the maps Load fills, and until
    // m_constructing is cleared FindSupportedLocale falls back on enUS, since m_defaultLocale
    // isn't known yet.
    Load(table);
    DetermineDefaultLocale();
    m_active.store(FindSupportedLocale(m_defaultLocale), std::memory_order_release);
    m_constructing = false;
}

LocalizationManager::~LocalizationManager() = default;

// Checks first and fills the maps last. Entries and tags are stored while checking goes on, so
// each failure has to pass through fail, which empties them again.
void LocalizationManager::Load(std::span<const uint8_t> table) {
    if (table.data() == nullptr || table.empty()) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "No string table";
        return;
    }
    const TableReader r(table);
    const auto fail = [this](const char* what) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "Damaged string table: " << what;
        m_keys.clear();
        m_aliases.clear();
        m_fonts.clear();
        m_supported.clear();
        m_entries.clear();
        m_supportedLocales.clear();
        m_localeNames.clear();
        m_tags.clear();
        m_keyCount = 0;
    };
    // The fixed header: four-byte fields from byte 8 to 27, then the two-byte counts of locales
    // and aliases at 28 and 30.
    if (!r.Has(0, 32)) return fail("shorter than its header");
    const uint8_t* h = r.At(0);
    const uint32_t tagsOffset = Read32(h + 8), namesOffset = Read32(h + 12), accessibleOffset = Read32(h + 16),
                   fontsOffset = Read32(h + 20), keyCount = Read32(h + 24);
    const uint32_t localeCount = Read16(h + 28), aliasCount = Read16(h + 30);
    // Three lists follow the header without gaps: 16 bytes per locale, 8 per alias, 2 per key.
    // With 12 locales and 3 aliases, the aliases start at 32 + 192 = 224 and the keys at 224 + 24
    // = 248.
    const uint64_t aliasBase = 32 + 16ull * localeCount, keyBase = aliasBase + 8ull * aliasCount;
    // This one check covers the three lists, so the reads of their entries below need none. The
    // sums are 64-bit so that large counts can't wrap.
    if (!r.Has(32, 16ull * localeCount + 8ull * aliasCount + 2ull * keyCount)) return fail("lists past its end");

    // Locale entries, their blocks and every string of each block.
    uint32_t tagTotal = 0;
    for (uint32_t i = 0; i < localeCount; ++i) {
        // An entry holds the block's offset at 0, the code at 4, the region at 9, the decimal
        // comma flag at 12, and the first tag and tag count at 13 and 14.
        const uint8_t* e = r.At(32 + 16ull * i);
        auto info = std::make_unique<StringLocaleInfo>();
        bool ok = true;
        info->code = TableReader::Field(e + 4, 5, ok);
        info->defaultRegion = TableReader::Field(e + 9, 3, ok);
        if (!ok) return fail("unterminated locale code or region");
        info->decimalComma = e[12] != 0;
        info->firstTag = e[13];
        info->tagCount = e[14];
        const uint32_t block = Read32(e);
        if (!r.Has(block, 2ull * keyCount)) return fail("string block past its end");
        for (uint32_t k = 0; k < keyCount; ++k) {
            std::string_view s;
            // String offsets count from the start of their block: in a block at 1000 an offset of
            // 40 means 1040. GetUIString relies on each of them having been checked here.
            if (!r.String(static_cast<uint64_t>(block) + Read16(r.At(block + 2ull * k)), s))
                return fail("string outside the table");
        }
        info->block = r.At(block);
        tagTotal += info->tagCount;
        m_entries.push_back(std::move(info));
    }
    // System language tags; each locale's range must lie inside them.
    uint64_t pos = tagsOffset;
    // The list's length isn't stored; it is the sum of the locales' tag counts.
    for (uint32_t t = 0; t < tagTotal; ++t) {
        std::string_view s;
        if (!r.Next(pos, s)) return fail("language tag outside the table");
        m_tags.emplace_back(s);
    }
    for (const auto& e : m_entries)
        if (e->firstTag + e->tagCount > tagTotal) return fail("language tag range outside the tag list");
    // Display and accessible names, one of each per locale.
    uint64_t names = namesOffset, accessible = accessibleOffset;
    // Both name lists run in the order of the locale entries, so index i joins a name pair to
    // entry i when the maps are filled.
    std::vector<std::pair<std::string, std::string>> nameList;
    for (uint32_t i = 0; i < localeCount; ++i) {
        std::string_view n, a;
        if (!r.Next(names, n) || !r.Next(accessible, a)) return fail("locale name outside the table");
        nameList.emplace_back(std::string(n), std::string(a));
    }
    // Aliases and keys.
    std::vector<std::pair<std::string, std::string>> aliases;
    for (uint32_t i = 0; i < aliasCount; ++i) {
        const char* a = reinterpret_cast<const char*>(r.At(aliasBase + 8ull * i));
        // The two fields are four bytes wide and a four-letter code fills one without a
        // terminator, so strnlen bounds the length.
        aliases.emplace_back(std::string(a, strnlen(a, 4)), std::string(a + 4, strnlen(a + 4, 4)));
    }
    std::vector<std::string_view> keys;
    for (uint32_t k = 0; k < keyCount; ++k) {
        std::string_view s;
        // Key offsets count from the start of the table, unlike those inside a locale's block.
        if (!r.String(Read16(r.At(keyBase + 2ull * k)), s)) return fail("key outside the table");
        keys.push_back(s);
    }
    // Font lists: groups of a code, family names and an empty string, ended by an empty string.
    pos = fontsOffset;
    std::vector<std::pair<std::string, std::vector<std::string>>> fonts;
    for (;;) {
        // For example, "koKR", "A", "B", "", "" is one group with two families: the first empty
        // string ends the group, the second the whole list.
        std::string_view code;
        if (!r.Next(pos, code)) return fail("font list outside the table");
        if (code.empty()) break;
        std::vector<std::string> families;
        for (;;) {
            std::string_view f;
            if (!r.Next(pos, f)) return fail("font list outside the table");
            if (f.empty()) break;
            families.emplace_back(f);
        }
        fonts.emplace_back(std::string(code), std::move(families));
    }

    // The table is sound: fill the maps; a repeated key, code or alias takes its last occurrence.
    for (uint32_t i = 0; i < localeCount; ++i) {
        // The maps point at objects owned through m_entries, whose addresses stay the same even
        // when that vector moves its elements.
        const StringLocaleInfo* info = m_entries[i].get();
        m_supported[info->code] = info;
        m_supportedLocales.push_back(info->code);
        m_localeNames[info->code] = nameList[i];
    }
    for (auto& [alias, target] : aliases) m_aliases[alias] = target;
    // The key's position is stored and not a text: the same number picks the string in each
    // locale's block.
    for (uint32_t k = 0; k < keyCount; ++k) m_keys[std::string(keys[k])] = k;
    for (auto& [code, families] : fonts) m_fonts[code] = std::move(families);
    m_keyCount = keyCount;
}

std::string LocalizationManager::GetUIString(std::string_view key) const {
    // The pointer is loaded once, so a SetActiveLocale on another thread can't make one lookup mix
    // two locales' blocks.
    const StringLocaleInfo* active = m_active.load(std::memory_order_acquire);
    const auto it = m_keys.find(key);
    if (!active || it == m_keys.end()) {
        std::string missing;
        missing.reserve(key.size() + 2);
        missing += '{';
        missing += key;
        missing += '}';
        return missing;
    }
    // Every offset was checked when the table was read.
    const char* s = reinterpret_cast<const char*>(active->block + Read16(active->block + 2ull * it->second));
    return std::string(s);
}

const StringLocaleInfo* LocalizationManager::FindSupportedLocale(std::string_view code) const {
    if (const auto it = m_supported.find(code); it != m_supported.end()) return it->second;
    // A known alias settles the result: when its target isn't supported, the answer is null and
    // the default isn't tried.
    if (const auto alias = m_aliases.find(code); alias != m_aliases.end()) {
        const auto it = m_supported.find(alias->second);
        return it == m_supported.end() ? nullptr : it->second;
    }
    const auto it = m_supported.find(m_constructing ? std::string_view("enUS") : std::string_view(m_defaultLocale));
    return it == m_supported.end() ? nullptr : it->second;
}

std::string LocalizationManager::SanitizeLocale(std::string_view code) const {
    const StringLocaleInfo* info = FindSupportedLocale(code);
    // The result has the table's own spelling, so "DEde" gives "deDE" where that is supported.
    return info ? info->code : std::string();
}

std::string LocalizationManager::GetDefaultRegion(std::string_view code) const {
    const StringLocaleInfo* info = FindSupportedLocale(code);
    return info ? info->defaultRegion : std::string();
}

std::string LocalizationManager::GetPreferredFont(std::string_view code) const {
    const auto it = m_fonts.find(code);
    if (it == m_fonts.end()) return {};
    // The list's order is the order of preference, and the family is returned as the table spells
    // it although the check ignores case.
    for (const std::string& family : it->second)
        if (IsInstalledFontFamily(family)) return family;
    return {};
}

void LocalizationManager::SetActiveLocale(std::string_view code) {
    // An unsupported code activates the default locale; the pointer becomes null if there is none,
    // and texts then read as their keys in braces.
    m_active.store(FindSupportedLocale(code), std::memory_order_release);
}

const std::string& LocalizationManager::GetActiveLocale() const {
    const StringLocaleInfo* active = m_active.load(std::memory_order_acquire);
    return active ? active->code : k_empty;
}

bool LocalizationManager::IsLocaleSupported(std::string_view code) const {
    // There is no fallback to the default here, unlike in FindSupportedLocale, so an unknown code
    // is told apart from a supported one.
    return m_supported.count(code) != 0 || m_aliases.count(code) != 0;
}

std::string LocalizationManager::GetSystemLocale() const {
    std::lock_guard<std::mutex> lock(m_systemMutex);
    // A result is kept once it isn't empty, so later changes to the environment have no effect
    // after that.
    if (m_systemLocale.empty()) m_systemLocale = DetermineSystemLocale();
    return m_systemLocale;
}

bool LocalizationManager::IsSystemLocaleSupported() const {
    return IsLocaleSupported(GetSystemLocale());
}

void LocalizationManager::DetermineDefaultLocale() {
    // The system locale may be "" when no tag matches; the lookup then ends at enUS, as this runs
    // during construction.
    const StringLocaleInfo* info = FindSupportedLocale(GetSystemLocale());
    m_defaultLocale = info ? info->code : std::string();
}

std::string LocalizationManager::DetermineSystemLocale() const {
    std::vector<std::string> wanted;
    if (const char* language = std::getenv("LANGUAGE")) {
        std::string_view list(language);
        // "de_AT:en" adds "de-AT" and then "en". After the last part the list becomes empty, which
        // ends the loop.
        while (!list.empty()) {
            const size_t colon = list.find(':');
            const std::string tag = ToLanguageTag(std::string(list.substr(0, colon)));
            if (!tag.empty()) wanted.push_back(tag);
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable that isn't empty decides, even if it names no language: with
        // LC_ALL=C, a LANG of de_DE isn't looked at.
        if (value && *value) {
            const std::string tag = ToLanguageTag(value);
            if (!tag.empty()) wanted.push_back(tag);
            break;
        }
    }
    const plx::case_insensitive_equal_to equal;
    const auto ownerOf = [this](size_t tag) -> std::string {
        for (const auto& e : m_entries)
            if (tag >= e->firstTag && tag < e->firstTag + e->tagCount) return e->code;
        return {};
    };
    // Each wanted language gets both passes before the next one has its turn. With "de-AT:fr-FR"
    // and no tag "de-AT", the first German tag wins over an exact "fr-FR".
    for (const std::string& want : wanted) {
        for (size_t t = 0; t < m_tags.size(); ++t)
            if (equal(m_tags[t], want)) return ownerOf(t);
        const std::string language = PrimaryLanguage(want);
        for (size_t t = 0; t < m_tags.size(); ++t)
            if (PrimaryLanguage(m_tags[t]) == language) return ownerOf(t);
    }
    return {};
}

LocalizationManager& Manager() {
    // Never destroyed, so references into the manager stay valid while static objects are torn
    // down at exit. The language makes the first call's initialization thread-safe.
    static LocalizationManager* const s_manager = new LocalizationManager();
    return *s_manager;
}

std::string GetUIString(std::string_view key) { return Manager().GetUIString(key); }
std::string SanitizeLocale(std::string_view code) { return Manager().SanitizeLocale(code); }
const std::string& GetActiveLocale() { return Manager().GetActiveLocale(); }
void SetActiveLocale(std::string_view code) { Manager().SetActiveLocale(code); }
std::string GetSystemLocale() { return Manager().GetSystemLocale(); }
bool IsSystemLocaleSupported() { return Manager().IsSystemLocaleSupported(); }
const std::vector<std::string>& GetSupportedLocales() { return Manager().GetSupportedLocales(); }
namespace {
// The locales with a text of their own (or of their language) for every key of the string table
// and every code of the error catalogues; a test holds this list to the sources.
constexpr std::string_view k_translatedLocales[] = {"deDE", "enGB", "enUS", "esES", "frFR"};
}  // namespace

bool IsLocaleOffered(std::string_view code) {
    const plx::case_insensitive_equal_to equal;
    for (std::string_view translated : k_translatedLocales)
        if (equal(code, translated)) return Manager().IsLocaleSupported(code);
    return false;
}

std::vector<std::string> GetOfferedLocales() {
    std::vector<std::string> offered;
    for (const std::string& code : GetSupportedLocales())
        if (IsLocaleOffered(code)) offered.push_back(code);
    return offered;
}

std::string NearestOfferedLocale(std::string_view code) {
    LocalizationManager& manager = Manager();
    // An unknown code turns into the default locale here, so the search then goes by the default's
    // language. The code itself is used just when no locale is found.
    const std::string known = manager.SanitizeLocale(code);
    if (!known.empty() && IsLocaleOffered(known)) return known;
    // Locale codes have no dash, so their language is their first two letters: "frCA" gives "fr".
    const std::string language = PrimaryLanguage(known.empty() ? code : std::string_view(known).substr(0, 2));
    const std::vector<std::string>& tags = manager.GetSystemLanguageTags();
    std::string sameLanguage;
    for (const std::string& offered : GetOfferedLocales()) {
        const StringLocaleInfo* info = manager.FindSupportedLocale(offered);
        if (!info) continue;
        for (uint32_t t = info->firstTag; t < info->firstTag + info->tagCount && t < tags.size(); ++t) {
            if (PrimaryLanguage(tags[t]) != language) continue;
            // A bare tag such as "es" ends the search at once, while a regional one such as
            // "es-ES" is merely remembered, since a later locale may still carry the bare tag.
            if (tags[t].size() == language.size()) return offered;  // the language's own tag
            if (sameLanguage.empty()) sameLanguage = offered;
        }
    }
    if (!sameLanguage.empty()) return sameLanguage;
    return IsLocaleOffered("enUS") ? std::string("enUS") : std::string();
}

const std::map<std::string, std::pair<std::string, std::string>>& GetLocaleNames() {
    return Manager().GetLocaleNames();
}
std::string GetDefaultRegion(std::string_view code) { return Manager().GetDefaultRegion(code); }
std::string GetPreferredFont(std::string_view code) { return Manager().GetPreferredFont(code); }

std::string FormatText(std::string_view text, std::initializer_list<std::string_view> arguments) {
    std::string out;
    size_t used = 0;
    bool sound = true;
    for (size_t i = 0; i < text.size() && sound; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' at the very end gets '\0' as its next character, which matches no conversion and
        // makes the text unsound.
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (next == '%') {
            out += '%';
        } else if (next == 's' && used < arguments.size()) {
            out += arguments.begin()[used++];
        } else {
            sound = false;
        }
        // Steps over the character after '%', which has been dealt with together with it.
        ++i;
    }
    // Arguments left over count as a mismatch too: "%s" with two arguments comes back as "%s".
    if (!sound || used != arguments.size()) {
        static std::mutex s_mutex;
        static std::set<std::string>* const s_logged = new std::set<std::string>();
        bool first;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            first = s_logged->insert(std::string(text)).second;
        }
        if (first)
            PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Warning)
                << "Text is no format for " << arguments.size() << " argument(s), left as it is: \"" << text << "\"";
        out.assign(text);
    }
    // The result of a 1024-byte format buffer, cut on a character boundary.
    if (out.size() > 1023) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character sits at
        // 1022 and 1023, out[1023] is such a byte, and the cut moves back to 1022 and drops the
        // character whole.
        size_t cut = 1023;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

std::string FormatBytes(uint64_t bytes, bool dashForZero) {
    if (bytes == 0 && dashForZero) return "--";
    static const char* const k_units[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
    double value = static_cast<double>(bytes);
    int divisions = 0;
    // Units are steps of 1000, not 1024, and four divisions at most keep the index inside k_units;
    // larger values stay in terabytes.
    while (value >= 1000.0 && divisions < 4) {
        value /= 1000.0;
        ++divisions;
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.2f", value);
    std::string text = number;
    // 12,345,678 bytes become 12.345678, printed as "12.35" and cut to "12.3": the last digit is
    // dropped, not rounded again. 1,500 bytes give "1.50", which is short enough to stay.
    if (text.size() >= 5) {
        // Three significant digits: "12.34" is "12.3", "123.45" is "123"; longer keeps its whole part.
        const size_t dot = text.find('.');
        if (dot == 2) text.resize(4);
        else text.resize(dot);
    }
    std::string result = Format(k_units[divisions], text);
    const StringLocaleInfo* active = Manager().GetActiveLocaleInfo();
    // The replacement runs over the finished text, so a '.' in the unit's own text changes as
    // well.
    if (active && active->decimalComma)
        for (char& c : result)
            if (c == '.') c = ',';
    return result;
}

bool FormatString(std::string& text, const std::string& name, const std::string& value) {
    // The closing brace is left out so that one search finds the three forms. What follows the
    // name is checked below, which keeps "size" from matching "{sizeTotal}".
    const std::string token = "{" + name;
    size_t at = text.find(token);
    while (at != std::string::npos && at + token.size() < text.size()) {
        const size_t after = at + token.size();
        size_t length = 0;
        // The length covers the whole placeholder: for "size", "{size:bps}" is 5 + 5 = 10
        // characters. The suffix doesn't convert anything; the value goes in as given.
        if (text[after] == '}') length = token.size() + 1;
        else if (text.compare(after, 7, ":bytes}") == 0) length = token.size() + 7;
        else if (text.compare(after, 5, ":bps}") == 0) length = token.size() + 5;
        if (length) {
            text.replace(at, length, value);
            // The search goes on behind the inserted value, so a value that contains its own
            // placeholder isn't expanded again and the loop ends.
            at = text.find(token, at + value.size());
        } else {
            at = text.find(token, at + token.size());
        }
    }
    return true;
}

bool FormatString(std::string& text, const std::map<std::string, std::string>& values) {
    // Pairs are applied one after another in the order of their names, so a value put in for "a"
    // that contains "{b}" is itself filled in when "b" follows.
    for (const auto& [name, value] : values) FormatString(text, name, value);
    return true;
}

}  // namespace Bootstrapper::Localization
