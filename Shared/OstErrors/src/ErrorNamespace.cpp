/*
 * Loads an error catalogue from a constant byte table and looks up messages in it. The constructor
 * runs Read, which checks the offsets and fills the map from code to index; lookups then pick a
 * locale block and follow the index to a message without checking again. The returned pointers
 * lead into the caller's table and last only as long as it does.
 */
#include "OstErrors/ErrorNamespace.h"

#include <cstdio>
#include <cstring>

#include "prl/log/Log.h"

namespace OstErrors {

namespace {

// Joins the bytes lowest first, whatever the machine's byte order or the address's alignment: 01
// 02 00 00 reads as 513.
int32_t ReadInt(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

}  // namespace

ErrorNamespace::ErrorNamespace(const unsigned char* table, size_t size) : m_table(table), m_size(size) { Read(); }

void ErrorNamespace::Read() {
    const unsigned char* const table = m_table;
    const size_t size = m_size;
    // The tag is copied before the later checks, so a failure has to clear it again along with the
    // rest.
    const auto fail = [this](const char* what) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "Damaged error catalogue: " << what;
        m_codes.clear();
        m_localeCount = m_codeCount = 0;
        m_tag[0] = 0;
        m_current = nullptr;
        m_valid = false;
    };
    if (!table || size < 12) return fail("shorter than its header");
    if (table[3] != 0 || !std::memchr(table, 0, 4)) return fail("unterminated tag");
    std::memcpy(m_tag, table, 4);
    const int32_t locales = ReadInt(table + 4), codes = ReadInt(table + 8);
    if (locales < 0 || codes < 0) return fail("negative counts");
    // The header takes 12 bytes, each code 4 and each locale entry 8 (name, block offset). With 3
    // codes and 2 locales the directory starts at 24 and ends at 40. The sums are 64-bit, so large
    // counts cannot wrap.
    const uint64_t directory = 12 + 4ull * static_cast<uint64_t>(codes);
    if (directory + 8ull * static_cast<uint64_t>(locales) > size) return fail("lists past its end");
    // Every block and every message of every block.
    for (int32_t l = 0; l < locales; ++l) {
        const int32_t block = ReadInt(table + directory + 8ull * l + 4);
        if (block < 0 || static_cast<uint64_t>(block) + 4ull * static_cast<uint64_t>(codes) > size)
            return fail("locale block past its end");
        for (int32_t i = 0; i < codes; ++i) {
            const int32_t offset = ReadInt(table + block + 4ull * i);
            // Message offsets count from their block, not from the table. A zero byte must follow
            // before the table ends, so that string functions stop inside it.
            const uint64_t at = static_cast<uint64_t>(block) + static_cast<uint64_t>(offset);
            if (offset < 0 || at >= size || !std::memchr(table + at, 0, size - at))
                return fail("message outside the table");
        }
    }
    m_localeCount = locales;
    m_codeCount = codes;
    // A code listed twice keeps its later index.
    for (int32_t i = 0; i < codes; ++i) m_codes[static_cast<int32_t>(ReadInt(table + 12 + 4ull * i))] = i;
    m_valid = true;
    // FindLocale returns null until m_valid is set, so this comes last. Without "enUS" there is no
    // current locale.
    m_current = FindLocale("enUS");
}

const unsigned char* ErrorNamespace::FindLocale(const char* locale) const {
    if (!m_valid || !locale) return nullptr;
    const size_t length = strnlen(locale, 4);
    const unsigned char* directory = m_table + 12 + 4ull * static_cast<uint64_t>(m_codeCount);
    for (int32_t l = 0; l < m_localeCount; ++l) {
        const unsigned char* entry = directory + 8ull * l;
        // Locales compare on their first 4 bytes; a shorter text matches only with its zero byte.
        if (std::memcmp(entry, locale, length) == 0 && (length == 4 || entry[length] == 0))
            return m_table + ReadInt(entry + 4);
    }
    return nullptr;
}

bool ErrorNamespace::SetLocale(const char* locale) {
    const unsigned char* block = FindLocale(locale);
    if (!block) return false;
    m_current = block;
    return true;
}

const char* ErrorNamespace::MessageIn(const unsigned char* block, int32_t index) const {
    return reinterpret_cast<const char*>(block + ReadInt(block + 4ull * index));
}

const char* ErrorNamespace::GetErrorString(int32_t code, const char* locale) const {
    const unsigned char* block = locale ? FindLocale(locale) : m_current;
    if (!block) return nullptr;
    const auto it = m_codes.find(code);
    return it == m_codes.end() ? nullptr : MessageIn(block, it->second);
}

bool ErrorNamespace::CreateOSTError(const char* platform, const char* tag, int32_t code, char* buffer, size_t size) {
    // 3 + 3 + 3 + 8 characters and the closing zero need 18 bytes.
    if (!buffer || size <= 17) return false;
    std::snprintf(buffer, size, "OST%3s%3s%08X", platform ? platform : "", tag ? tag : "",
                  static_cast<uint32_t>(code));
    return true;
}

}  // namespace OstErrors
