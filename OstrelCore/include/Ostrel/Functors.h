// Comparison and hash function objects for standard containers keyed by text, and the text key
// KeyString_ that either borrows its characters or shares one reference-counted heap copy.
//
// Texts are char*, const char* or standard strings (over any allocator; a string is taken by its
// c_str(), so only up to its first NUL). The case-insensitive forms fold ASCII letters only.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ostrel/Hash.h"

namespace System_STL {

inline const char* TextOf(const char* text) {
    return text;
}
template <typename Traits, typename Alloc>
inline const char* TextOf(const std::basic_string<char, Traits, Alloc>& text) {
    return text.c_str();
}

template <bool Fold>
inline int Compare(const char* a, const char* b) {
    return Fold ? strcasecmp(a, b) : strcmp(a, b);
}

// Same characters (also both null): not less; a null text orders before everything else.
template <bool Fold>
inline bool Less(const char* a, const char* b) {
    if (a == b) return false;
    if (!a) return true;
    if (!b) return false;
    return Compare<Fold>(a, b) < 0;
}

template <bool Fold>
inline bool Equal(const char* a, const char* b) {
    return a && b && Compare<Fold>(a, b) == 0;
}

// The text of a default key: one address shared by every key.
inline constexpr char kEmptyText[1] = "";

}  // namespace System_STL

namespace Ostrel {
namespace STL {

template <typename T>
struct EqualFn {
    bool operator()(const T& a, const T& b) const {
        return System_STL::Equal<false>(System_STL::TextOf(a), System_STL::TextOf(b));
    }
};

template <typename T>
struct CaseInsensitiveEqualFn {
    bool operator()(const T& a, const T& b) const {
        return System_STL::Equal<true>(System_STL::TextOf(a), System_STL::TextOf(b));
    }
};

template <typename T>
struct LessFn {
    bool operator()(const T& a, const T& b) const {
        return System_STL::Less<false>(System_STL::TextOf(a), System_STL::TextOf(b));
    }
};

template <typename T>
struct CaseInsensitiveLessFn {
    bool operator()(const T& a, const T& b) const {
        return System_STL::Less<true>(System_STL::TextOf(a), System_STL::TextOf(b));
    }
};

// Case-insensitive ordering for const char* and standard strings alike.
struct CaseInsensitive {
    bool operator()(const char* a, const char* b) const { return System_STL::Less<true>(a, b); }
    template <typename Traits, typename Alloc>
    bool operator()(const std::basic_string<char, Traits, Alloc>& a,
                    const std::basic_string<char, Traits, Alloc>& b) const {
        return System_STL::Less<true>(a.c_str(), b.c_str());
    }
};

// 32-bit FNV-1a of the text (2166136261 for a null or empty one).
template <typename T>
struct HashFn {
    size_t operator()(const T& text) const { return Util::Hash32(System_STL::TextOf(text)); }
};

template <typename T>
struct CaseInsensitiveHashFn {
    size_t operator()(const T& text) const { return Util::Hash32I(System_STL::TextOf(text)); }
};

template <>
struct HashFn<long long> {
    size_t operator()(long long value) const { return static_cast<size_t>(value); }
};

template <>
struct HashFn<long long const> {
    size_t operator()(long long value) const { return static_cast<size_t>(value); }
};

// A text key, cheap to copy: it borrows text owned elsewhere (which must outlive it), or shares a
// reference-counted heap copy. The count is not atomic: keys sharing a copy must not be copied or
// destroyed on different threads at once.
template <bool CaseInsensitiveKey>
class KeyString_ {
public:
    // One malloc block: the count, then the characters and their terminator.
    class PersistentString {
    public:
        static constexpr size_t kMaxLength = 2147483646;

        // A copy with count 1 (empty for null); null when the heap is exhausted.
        static PersistentString* Create(const char* text) {
            size_t length = text ? strlen(text) : 0;
            if (length > kMaxLength) length = kMaxLength;
            auto* block = static_cast<PersistentString*>(malloc(length + 8));
            if (!block) return nullptr;
            block->m_count = 1;
            if (length) memcpy(block->Chars(), text, length);
            block->Chars()[length] = '\0';
            return block;
        }
        void Acquire() { ++m_count; }
        void Release() {
            if (m_count-- == 1) free(this);
        }
        int32_t Count() const { return m_count; }
        const char* c_str() const { return const_cast<PersistentString*>(this)->Chars(); }

    private:
        PersistentString() = delete;
        char* Chars() { return reinterpret_cast<char*>(this) + sizeof(int32_t); }
        int32_t m_count;
    };

    KeyString_() : m_text(System_STL::kEmptyText), m_shared(nullptr) {}
    KeyString_(const char* text) : m_text(text), m_shared(nullptr) {}
    // Takes over the caller's reference.
    explicit KeyString_(PersistentString* shared)
        : m_text(shared ? shared->c_str() : System_STL::kEmptyText), m_shared(shared) {}
    KeyString_(const KeyString_& other) : m_text(System_STL::kEmptyText), m_shared(nullptr) { Copy(other); }
    KeyString_& operator=(const KeyString_& other) {
        Copy(other);
        return *this;
    }
    ~KeyString_() {
        if (m_shared) m_shared->Release();
    }

    void Copy(const KeyString_& other) {
        if (this == &other) return;
        PersistentString* previous = m_shared;
        if (other.m_shared) other.m_shared->Acquire();
        m_shared = other.m_shared;
        m_text = other.m_text;
        if (previous) previous->Release();
    }

    static KeyString_ CreatePersistent(const char* text) {
        return KeyString_(PersistentString::Create(text));
    }
    static KeyString_ CreatePersistent(const std::string& text) { return CreatePersistent(text.c_str()); }
    // Valid only while the text lives unchanged.
    static KeyString_ CreateNoCopy(const char* text) { return KeyString_(text); }
    static KeyString_ CreateNoCopy(const std::string& text) { return KeyString_(text.c_str()); }

    const char* c_str() const { return m_text; }
    size_t length() const { return m_text ? strlen(m_text) : 0; }

    bool operator==(const KeyString_& other) const {
        return System_STL::Equal<CaseInsensitiveKey>(m_text, other.m_text);
    }
    bool operator<(const KeyString_& other) const {
        return System_STL::Less<CaseInsensitiveKey>(m_text, other.m_text);
    }

    struct HashFn {
        size_t operator()(const KeyString_& key) const {
            return CaseInsensitiveKey ? Util::Hash32I(key.m_text) : Util::Hash32(key.m_text);
        }
    };

private:
    const char* m_text;
    PersistentString* m_shared;
};

template <bool CaseInsensitiveKey>
struct HashFn<KeyString_<CaseInsensitiveKey>> : KeyString_<CaseInsensitiveKey>::HashFn {};

}  // namespace STL
}  // namespace Ostrel
