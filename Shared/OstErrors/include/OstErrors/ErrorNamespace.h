// One error catalogue: a constant table of codes with a message per code in each of its locales.
// Every offset and count of the table is checked against its size before use; a damaged table
// reads as one without codes or locales (logged once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace OstErrors {

class ErrorNamespace {
public:
    // The table must outlive the namespace. The current locale starts as "enUS".
    ErrorNamespace(const unsigned char* table, size_t size);

    bool IsValid() const { return m_valid; }
    // Makes the locale (its first 4 bytes) current; false, the current one kept, when the table
    // lacks it.
    bool SetLocale(const char* locale);
    // The locale's block, or null.
    const unsigned char* FindLocale(const char* locale) const;
    // The code's message in the locale (null: the current one); null when the locale or the code
    // is not in the table, or there is no current locale.
    const char* GetErrorString(int32_t code, const char* locale = nullptr) const;
    // The tag, such as "BTS"; "" for a damaged table.
    const char* GetProductCode() const { return m_tag; }
    const std::map<int32_t, int32_t>& GetCodes() const { return m_codes; }

    // "OST", the platform code, the tag and the code in eight upper-case hex digits (17
    // characters); false, nothing written, when size is 17 or less.
    static bool CreateOSTError(const char* platform, const char* tag, int32_t code, char* buffer, size_t size);

private:
    void Read();
    const char* MessageIn(const unsigned char* block, int32_t index) const;

    const unsigned char* m_table;
    size_t m_size;
    bool m_valid = false;
    char m_tag[4] = {0, 0, 0, 0};
    int32_t m_localeCount = 0;
    int32_t m_codeCount = 0;
    std::map<int32_t, int32_t> m_codes;  // code to index
    const unsigned char* m_current = nullptr;
};

}  // namespace OstErrors
