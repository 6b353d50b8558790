// The user-interface texts in the active locale, from the string table "Strings" of type "bin"
// of the main bundle: string lookups by key, the supported locales with their aliases, default
// regions, fonts and names, and the formatting of placeholders and byte counts.
//
// A missing or damaged table leaves no locales: every key reads as "{key}", locale queries give
// "" and nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plx {

// Locale codes compare with their ASCII letters folded, so every capitalization of "enUS" is one code.
struct case_insensitive_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const;
};
struct case_insensitive_equal_to {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace plx

namespace Bootstrapper::Localization {

// One supported locale of the table.
struct StringLocaleInfo {
    std::string code;           // "enUS"
    std::string defaultRegion;  // "US"
    bool decimalComma = false;  // byte counts are written with "," for "."
    uint32_t firstTag = 0;      // the locale's system language tags, in the table's tag list
    uint32_t tagCount = 0;
    const uint8_t* block = nullptr;  // the locale's string block
};

class LocalizationManager {
public:
    // Reads the main bundle's string table (platform::LoadStrings) and chooses the default locale
    // from the system's language settings.
    LocalizationManager();
    // The same on the given bytes, which must outlive the manager.
    explicit LocalizationManager(std::span<const uint8_t> table);
    ~LocalizationManager();
    LocalizationManager(const LocalizationManager&) = delete;
    LocalizationManager& operator=(const LocalizationManager&) = delete;

    // False when the table was missing or damaged (then there are no locales).
    bool HasTable() const { return !m_entries.empty(); }

    // The active locale's string; "{key}" for a key not in the table.
    std::string GetUIString(std::string_view key) const;
    // A supported code (in any capitalization), else the target of an alias, else the default
    // locale (during construction "enUS"); null when that is missing too.
    const StringLocaleInfo* FindSupportedLocale(std::string_view code) const;
    std::string SanitizeLocale(std::string_view code) const;
    std::string GetDefaultRegion(std::string_view code) const;
    // The first installed font family of the code's font list (the code as given); "" when none.
    std::string GetPreferredFont(std::string_view code) const;
    void SetActiveLocale(std::string_view code);
    // The active locale's code; "" when there is none. The reference stays valid.
    const std::string& GetActiveLocale() const;
    const StringLocaleInfo* GetActiveLocaleInfo() const { return m_active.load(std::memory_order_acquire); }
    bool IsLocaleSupported(std::string_view code) const;
    std::string GetSystemLocale() const;
    bool IsSystemLocaleSupported() const;
    const std::string& GetDefaultLocale() const { return m_defaultLocale; }
    const std::vector<std::string>& GetSupportedLocales() const { return m_supportedLocales; }
    // Code to (display name, accessible name).
    const std::map<std::string, std::pair<std::string, std::string>>& GetLocaleNames() const {
        return m_localeNames;
    }
    // The system language tags, in table order.
    const std::vector<std::string>& GetSystemLanguageTags() const { return m_tags; }

    void DetermineDefaultLocale();
    // The supported locale whose tags best match the user's languages: $LANGUAGE (a list split at
    // ':'), then the first set of $LC_ALL, $LC_MESSAGES, $LANG ("de_DE.UTF-8" is "de-DE", "C" and
    // "POSIX" name none). Per language in that order an equal tag wins, else the first tag of the
    // same primary language. "" when none matches.
    std::string DetermineSystemLocale() const;

private:
    void Load(std::span<const uint8_t> table);

    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    };

    std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> m_keys;
    std::unordered_map<std::string, std::string, plx::case_insensitive_hash, plx::case_insensitive_equal_to> m_aliases;
    std::unordered_map<std::string, std::vector<std::string>, plx::case_insensitive_hash,
                       plx::case_insensitive_equal_to>
        m_fonts;
    std::unordered_map<std::string, const StringLocaleInfo*, plx::case_insensitive_hash,
                       plx::case_insensitive_equal_to>
        m_supported;
    std::vector<std::unique_ptr<StringLocaleInfo>> m_entries;
    std::atomic<const StringLocaleInfo*> m_active{nullptr};
    std::string m_defaultLocale;
    mutable std::mutex m_systemMutex;  // the system locale is recomputed while it is empty
    mutable std::string m_systemLocale;
    std::vector<std::string> m_supportedLocales;
    std::map<std::string, std::pair<std::string, std::string>> m_localeNames;
    std::vector<std::string> m_tags;
    uint32_t m_keyCount = 0;
    bool m_constructing = true;
};

// The process-wide manager, built on first use from the main bundle's table.
LocalizationManager& Manager();

std::string GetUIString(std::string_view key);
std::string SanitizeLocale(std::string_view code);
const std::string& GetActiveLocale();
void SetActiveLocale(std::string_view code);
std::string GetSystemLocale();
bool IsSystemLocaleSupported();
const std::vector<std::string>& GetSupportedLocales();
// The supported locales, in table order, whose every text the bundle translates (the screens'
// and the error catalogues'): the ones the language screen offers. The others stay usable when
// asked for by name.
std::vector<std::string> GetOfferedLocales();
bool IsLocaleOffered(std::string_view code);
// The offered locale the screens use for a locale: the locale itself when offered, else the offered
// one of its language (the one carrying the bare language tag first, "es" for esMX), else enUS.
// A locale whose texts are partly translated is never used as a whole or in part, so a screen never
// mixes two languages or their number formats. "" when not even enUS is offered.
std::string NearestOfferedLocale(std::string_view code);
const std::map<std::string, std::pair<std::string, std::string>>& GetLocaleNames();
std::string GetDefaultRegion(std::string_view code);
std::string GetPreferredFont(std::string_view code);

// A byte count in the unit keys "Bytes" to "Terabytes" with three significant digits; "--" for 0
// when dashForZero is set.
std::string FormatBytes(uint64_t bytes, bool dashForZero);

// The text with each "%s" replaced by the next argument and "%%" by "%", cut to 1023 bytes. A
// text holding another conversion, or a number of "%s" other than the number of arguments, is
// returned unchanged (table texts are data, never a format of their own), logged once.
std::string FormatText(std::string_view text, std::initializer_list<std::string_view> arguments);

// GetUIString(key) formatted with the arguments as by FormatText.
template <class... Arguments>
std::string Format(std::string_view key, const Arguments&... arguments) {
    return FormatText(GetUIString(key), {std::string_view(arguments)...});
}

// Replaces "{name}", "{name:bytes}" and "{name:bps}" in text by value. Always true.
bool FormatString(std::string& text, const std::string& name, const std::string& value);
// FormatString for every pair, in the map's order. Always true.
bool FormatString(std::string& text, const std::map<std::string, std::string>& values);

}  // namespace Bootstrapper::Localization
