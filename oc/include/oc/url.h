#pragma once
// A parsed URL: seven decoded parts held in one allocation from the caller's allocator. ocUrl knows no
// default ports (none given is 0) and stores the path without its leading slashes.

#include <cstddef>
#include <cstdint>

#include "oc/allocator.h"
#include "oc/vector.h"

// Parts that ToString writes.
enum ocUrlParts : uint32_t {
    ocUrlPartScheme = 1,
    ocUrlPartUserInfo = 2,
    ocUrlPartHost = 4,
    ocUrlPartPort = 8,
    ocUrlPartPath = 16,
    ocUrlPartQuery = 32,
    ocUrlPartFragment = 64,
    ocUrlPartAll = 127,
};

class ocUrl {
public:
    // Copies the present texts as they are, without escaping or checks. With every text null it is
    // the empty URL, ready for FromString.
    explicit ocUrl(ocMemoryAllocator& allocator, const char* scheme = nullptr, const char* userInfo = nullptr,
                   const char* host = nullptr, uint32_t port = 0, const char* path = nullptr,
                   const char* query = nullptr, const char* fragment = nullptr);
    ocUrl(const ocUrl& other);
    ocUrl(ocMemoryAllocator& allocator, const ocUrl& other);
    ocUrl(ocUrl&& other);
    // Takes over when the allocator is the other's, else copies and leaves the other as it is.
    ocUrl(ocMemoryAllocator& allocator, ocUrl&& other);
    ~ocUrl();

    ocUrl& operator=(const ocUrl& other);
    ocUrl& operator=(ocUrl&& other);

    void Destroy();
    void Copy(const ocUrl& other);
    void Move(ocUrl& other);

    // Replaces the contents on success; a text that does not parse leaves the URL unchanged.
    bool FromString(const char* text);
    // Composes the selected parts. Returns the length of the complete text; the NUL is written only
    // when it is below the size.
    size_t ToString(char* buffer, size_t size, uint32_t parts = ocUrlPartAll) const;

    // The value of the first query segment whose key is name. A segment without '=' is found with an
    // empty null span.
    bool GetQueryParam(const char* name, ocSpan<const char>& value) const;
    // The value as a terminated text, cut to the size; returns its length (0 when absent or empty).
    size_t GetQueryParam(char* buffer, size_t size, const char* name) const;

    bool operator==(const ocUrl& other) const;
    bool operator!=(const ocUrl& other) const { return !(*this == other); }
    bool operator<(const ocUrl& other) const;

    // Null when absent, which differs from a present empty text.
    const char* Scheme() const { return m_scheme; }
    const char* UserInfo() const { return m_userInfo; }
    const char* Host() const { return m_host; }
    uint32_t Port() const { return m_port; }
    const char* Path() const { return m_path; }
    const char* Query() const { return m_query; }
    const char* Fragment() const { return m_fragment; }
    ocMemoryAllocator& Allocator() const { return *m_allocator; }

private:
    void Clear();
    void TakeOver(ocUrl& other);

    const char* m_scheme = nullptr;
    const char* m_userInfo = nullptr;
    const char* m_host = nullptr;
    uint32_t m_port = 0;
    const char* m_path = nullptr;
    const char* m_query = nullptr;
    const char* m_fragment = nullptr;
    char* m_buffer = nullptr;
    uint64_t m_bufferSize = 0;
    ocMemoryAllocator* m_allocator;
};

// Both absent (the same pointer) are equal; one absent is not; else byte-wise.
bool _ocAreUrlStringsEqual(const char* a, const char* b);
// A present text is less than an absent one; texts compare as unsigned bytes.
bool _ocIsUrlStringLessThan(const char* a, const char* b);
