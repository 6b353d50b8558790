/*
 * Holds a URL as decoded, null-terminated parts that all point into one allocated buffer, and
 * parses, writes, searches and compares them. FromString decodes into a fresh buffer and swaps it
 * in only when the whole text was accepted. Copying duplicates the buffer and shifts the pointers,
 * while moving passes the buffer on if both sides use the same allocator. A null part is absent,
 * which differs from an empty one, and port 0 means no port. ToString puts the separators back and
 * escapes the parts again.
 */
#include "oc/url.h"

#include <cstring>

#include "oc/parse.h"
#include "oc/percent.h"
#include "oc/tochars.h"

using ocUrlChars::HexValue;
using ocUrlChars::IsHexDigit;
using ocUrlChars::IsSubDelimiter;
using ocUrlChars::IsUnreserved;

namespace {

constexpr uint64_t kAlign = 16;

inline bool IsSpace(char c) {
    // Codes 9 to 13 run from tab to carriage return.
    return c == ' ' || (c >= 9 && c <= 13);
}
inline bool IsEscape(const char* p) {
    // Reads from left to right and stops at the first mismatch, so a terminator right after '%' is
    // not read past.
    return p[0] == '%' && IsHexDigit(p[1]) && IsHexDigit(p[2]);
}

// Writes decoded parts one after the other into the working buffer.
struct PartWriter {
    char* position;
    char* end;

    // Decodes [s, e) (already validated) and terminates it; null when it would not fit.
    const char* Decoded(const char* s, const char* e) {
        char* start = position;
        for (const char* p = s; p < e; ++p) {
            char c = *p;
            if (IsEscape(p)) {
                // "%41" gives 4 * 16 + 1 = 65, the letter 'A'. The output is never longer than the
                // input.
                c = (char)(HexValue(p[1]) * 16 + HexValue(p[2]));
                p += 2;
            }
            if (position >= end) return nullptr;
            *position++ = c;
        }
        // The terminator needs room too, and an empty range still yields an empty string, not
        // null.
        if (position >= end) return nullptr;
        *position++ = '\0';
        return start;
    }
};

// Path, query and fragment characters: escapes, path characters, blanks and (for the path) '/'.
bool ValidRun(const char* s, const char* e, bool slash) {
    for (const char* p = s; p < e; ++p) {
        if (*p == '%') {
            if (e - p < 3 || !IsEscape(p)) return false;
            p += 2;
        } else if (!IsPChar(*p) && *p != ' ' && !(slash && *p == '/')) {
            return false;
        }
    }
    return true;
}

// A port: ocScanInt's reading of the digits, 1 to 65535.
bool ReadPort(const char* p, const char** end, uint32_t& port) {
    bool overflow = false;
    const uint32_t v = ocScanInt<uint32_t>(p, end, 10, &overflow);
    // Zero is refused because m_port uses it for "no port".
    if (overflow || v < 1 || v > 65535) return false;
    port = v;
    return true;
}

// Bytes that a part takes in the buffer, terminator included: 0 for null, 1 for an empty string.
size_t Length(const char* s) {
    return s ? strlen(s) + 1 : 0;
}

}  // namespace

// Takes the parts as they are, without decoding or checking them. If all of them are null, no
// buffer is allocated and only the port is kept.
ocUrl::ocUrl(ocMemoryAllocator& allocator, const char* scheme, const char* userInfo, const char* host,
             uint32_t port, const char* path, const char* query, const char* fragment)
    : m_port(port), m_allocator(&allocator) {
    const uint64_t size =
        Length(scheme) + Length(userInfo) + Length(host) + Length(path) + Length(query) + Length(fragment);
    if (size == 0) return;
    m_buffer = (char*)m_allocator->Alloc(size, kAlign);
    if (!m_buffer) {
        // A failed allocation leaves an empty URL, not one with just a port.
        m_port = 0;
        return;
    }
    m_bufferSize = size;
    char* w = m_buffer;
    // Must run for the same parts that were measured above, or the writes would pass the end of
    // the buffer.
    auto put = [&](const char* s) -> const char* {
        if (!s) return nullptr;
        const size_t n = strlen(s) + 1;
        memcpy(w, s, n);
        const char* r = w;
        w += n;
        return r;
    };
    m_scheme = put(scheme);
    m_userInfo = put(userInfo);
    m_host = put(host);
    m_path = put(path);
    m_query = put(query);
    m_fragment = put(fragment);
}

ocUrl::ocUrl(const ocUrl& other) : m_allocator(other.m_allocator) {
    Copy(other);
}

ocUrl::ocUrl(ocMemoryAllocator& allocator, const ocUrl& other) : m_allocator(&allocator) {
    Copy(other);
}

ocUrl::ocUrl(ocUrl&& other) : m_allocator(other.m_allocator) {
    TakeOver(other);
}

ocUrl::ocUrl(ocMemoryAllocator& allocator, ocUrl&& other) : m_allocator(&allocator) {
    // A buffer has to go back to the allocator it came from, so it can change hands only when both
    // are the same; otherwise the contents are copied and the source keeps its own.
    if (&allocator == other.m_allocator) {
        TakeOver(other);
    } else {
        Copy(other);
    }
}

ocUrl::~ocUrl() {
    m_allocator->Free(m_buffer);
}

ocUrl& ocUrl::operator=(const ocUrl& other) {
    Copy(other);
    return *this;
}

ocUrl& ocUrl::operator=(ocUrl&& other) {
    Move(other);
    return *this;
}

// Forgets the buffer without freeing it, which is what a source needs once its buffer was handed
// over. Destroy frees first.
void ocUrl::Clear() {
    m_scheme = m_userInfo = m_host = m_path = m_query = m_fragment = nullptr;
    m_port = 0;
    m_buffer = nullptr;
    m_bufferSize = 0;
}

void ocUrl::Destroy() {
    m_allocator->Free(m_buffer);
    Clear();
}

// Overwrites m_buffer without freeing it, so the caller must have released the old one or have
// none. Clearing the source prevents a double free.
void ocUrl::TakeOver(ocUrl& other) {
    m_scheme = other.m_scheme;
    m_userInfo = other.m_userInfo;
    m_host = other.m_host;
    m_port = other.m_port;
    m_path = other.m_path;
    m_query = other.m_query;
    m_fragment = other.m_fragment;
    m_buffer = other.m_buffer;
    m_bufferSize = other.m_bufferSize;
    other.Clear();
}

void ocUrl::Copy(const ocUrl& other) {
    // Copying onto itself would free the source before it is read.
    if (&other == this) return;
    Destroy();
    if (!other.m_buffer) return;
    m_buffer = (char*)m_allocator->Alloc(other.m_bufferSize, kAlign);
    // Destroy has already run, so after a failed allocation this URL is empty and its old contents
    // are gone.
    if (!m_buffer) return;
    m_bufferSize = other.m_bufferSize;
    memcpy(m_buffer, other.m_buffer, other.m_bufferSize);
    // Keeps each part's offset: with the old buffer at 100 and a part at 104, a new buffer at 500
    // puts the part at 504.
    auto rebase = [&](const char* p) -> const char* { return p ? m_buffer + (p - other.m_buffer) : nullptr; };
    m_scheme = rebase(other.m_scheme);
    m_userInfo = rebase(other.m_userInfo);
    m_host = rebase(other.m_host);
    m_path = rebase(other.m_path);
    m_query = rebase(other.m_query);
    m_fragment = rebase(other.m_fragment);
    m_port = other.m_port;
}

void ocUrl::Move(ocUrl& other) {
    if (&other == this) return;
    if (m_allocator != other.m_allocator) {
        Copy(other);
        return;
    }
    m_allocator->Free(m_buffer);
    TakeOver(other);
}

bool ocUrl::FromString(const char* text) {
    if (!text) return false;
    while (IsSpace(*text)) ++text;
    const size_t length = strlen(text);
    // Sized from the raw text: decoding does not lengthen a part, and terminators can take the
    // place of separators. PartWriter still checks each write.
    char* work = (char*)m_allocator->Alloc(length + 1, kAlign);
    if (!work) return false;
    PartWriter out{work, work + length + 1};
    const char* scheme = nullptr;
    const char* userInfo = nullptr;
    const char* host = nullptr;
    uint32_t port = 0;
    const char* path = nullptr;
    const char* query = nullptr;
    const char* fragment = nullptr;

    // Later errors leave through here, so the work buffer is released and the members keep their
    // former values.
    auto fail = [&] {
        m_allocator->Free(work);
        return false;
    };

    const char* p = text;
    {
        // Letters, digits, '+', '-' and '.'.
        const char* s = text;
        while ((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') ||
               *s == '+' || *s == '-' || *s == '.')
            ++s;
        // Without a colon the characters just scanned are no scheme, and p still stands at the
        // start of the text.
        if (*s == ':') {
            scheme = out.Decoded(text, s);
            if (!scheme) return fail();
            p = s + 1;
        }
    }

    bool ended = *p == '\0';
    bool readPath = !ended;
    // A single leading slash begins a path, so "/a" skips the search for user info, host and port.
    if (!ended && !(p[0] == '/' && p[1] != '/')) {
        const bool slashes = p[0] == '/' && p[1] == '/';
        const char* a = slashes ? p + 2 : p;
        const char* h = a;
        // This '@' may belong to something later in the text. Unsuitable characters before it are
        // therefore no error: no user info is taken and the host is read from the same place.
        if (const char* at = strchr(a, '@')) {
            bool valid = true;
            for (const char* c = a; c < at && valid; ++c) {
                if (*c == '%') {
                    valid = at - c >= 3 && IsEscape(c);
                    c += 2;
                } else {
                    valid = IsUnreserved(*c) || IsSubDelimiter(*c) || *c == ':' || *c == ' ';
                }
            }
            if (valid) {
                userInfo = out.Decoded(a, at);
                if (!userInfo) return fail();
                h = at + 1;
            }
        }

        bool readPort = true;
        if (*h == '[') {
            // In brackets ':' belongs to the host, as in "[::1]". The brackets are not stored, and
            // ToString puts them back.
            const char* close = strchr(h, ']');
            if (!close) return fail();
            for (const char* c = h + 1; c < close; ++c) {
                if (*c == '%') {
                    if (close - c < 3 || !IsEscape(c)) return fail();
                    c += 2;
                }
            }
            host = out.Decoded(h + 1, close);
            if (!host) return fail();
            p = close + 1;
        } else {
            const char* e = h;
            while (*e && *e != '/' && *e != ':' && *e != '?' && *e != '#') ++e;
            const char* numberEnd = nullptr;
            uint32_t number = 0;
            // The number must fill the text up to the next separator or the end. In "mailto:42x"
            // it stops at 'x', so "mailto" stays the scheme and "42x" becomes the path.
            if (scheme && *e != ':' && e != h && ReadPort(h, &numberEnd, number) && numberEnd == e) {
                // "box:8080": the scheme was the host.
                host = scheme;
                scheme = nullptr;
                port = number;
                p = e;
            } else if (scheme && !slashes) {
                // Text after a scheme without "//" is not a host: "mailto:box" gives the path
                // "box".
                p = h;
            } else if (e == h) {
                if (slashes) {
                    host = out.Decoded(h, h);
                    if (!host) return fail();
                }
                p = h;
            } else {
                bool valid = true;
                for (const char* c = h; c < e && valid; ++c) {
                    if (*c == '%') {
                        valid = e - c >= 3 && IsEscape(c);
                        c += 2;
                    } else {
                        valid = IsUnreserved(*c) || IsSubDelimiter(*c);
                    }
                }
                // An unsuitable character does not reject the text here; it is left to the path
                // check below.
                if (valid) {
                    host = out.Decoded(h, e);
                    if (!host) return fail();
                    p = e;
                } else {
                    // Not a host: the text from here is the path.
                    p = h;
                    readPort = false;
                }
            }
        }

        if (readPort && *p == ':') {
            const char* end;
            // Once a colon follows the host a port is required, so a number outside 1 to 65535
            // makes the whole parse fail.
            if (!ReadPort(p + 1, &end, port)) return fail();
            p = end;
            if (*p == '\0') readPath = false;
        }
    }

    if (readPath) {
        const char* e = p;
        while (*e && *e != '?' && *e != '#') ++e;
        // With no characters before '?', '#' or the end, the path stays null.
        if (e != p) {
            const char* s = p;
            while (s < e && *s == '/') ++s;
            if (!ValidRun(s, e, true)) return fail();
            path = out.Decoded(s, e);
            if (!path) return fail();
        }
        p = e;
        if (*p == '?') {
            const char* s = p + 1;
            e = s;
            while (*e && *e != '#') ++e;
            // Checked on the raw text before decoding, because Decoded relies on escapes being
            // complete.
            if (!ValidRun(s, e, false)) return fail();
            query = out.Decoded(s, e);
            if (!query) return fail();
            p = e;
        }
        if (*p == '#') {
            const char* s = p + 1;
            e = s + strlen(s);
            if (!ValidRun(s, e, false)) return fail();
            fragment = out.Decoded(s, e);
            if (!fragment) return fail();
        }
    }

    // The old buffer is freed only now, so a failed parse changes nothing, and text may even point
    // into one of this URL's own parts.
    m_allocator->Free(m_buffer);
    m_buffer = work;
    m_bufferSize = length + 1;
    m_scheme = scheme;
    m_userInfo = userInfo;
    m_host = host;
    m_port = port;
    m_path = path;
    m_query = query;
    m_fragment = fragment;
    return true;
}

// parts selects what is written, and selected parts that are absent add nothing, not even their
// separators.
size_t ocUrl::ToString(char* buffer, size_t size, uint32_t parts) const {
    _ocUrlWriter w{buffer, size};
    auto escaped = [&](const char* s, const char* extra) {
        for (; *s; ++s) w.Put(*s, extra);
    };
    if ((parts & ocUrlPartScheme) && m_scheme) {
        escaped(m_scheme, nullptr);
        w.Raw(':');
    }
    const bool user = (parts & ocUrlPartUserInfo) && m_userInfo;
    const bool host = (parts & ocUrlPartHost) && m_host;
    const bool port = (parts & ocUrlPartPort) && m_port != 0;
    // "//" is written once, in front of whichever of the three comes first.
    if (user || host || port) {
        w.Raw('/');
        w.Raw('/');
        if (user) {
            escaped(m_userInfo, ":");
            w.Raw('@');
        }
        if (host) {
            // Without brackets the colons of a host such as "::1" would read as the start of a
            // port.
            if (strpbrk(m_host, ":[")) {
                w.Raw('[');
                escaped(m_host, ":");
                w.Raw(']');
            } else {
                escaped(m_host, nullptr);
            }
        }
        if (port) {
            w.Raw(':');
            // Ten digits are enough for any uint32_t, and ocToChars adds no terminator, hence the
            // loop over n.
            char digits[10];
            const size_t n = ocToChars(digits, sizeof digits, m_port);
            for (size_t i = 0; i < n; ++i) w.Raw(digits[i]);
        }
    }
    if ((parts & ocUrlPartPath) && m_path) {
        w.Raw('/');
        escaped(m_path, "/");
    }
    if ((parts & ocUrlPartQuery) && m_query) {
        w.Raw('?');
        const char* s = m_query;
        for (;;) {
            const char* amp = strchr(s, '&');
            const char* e = amp ? amp : s + strlen(s);
            // Splits at the first '=' of each parameter: in "a=b=c" the value is "b=c", and its
            // '=' goes through Put like any other character.
            const char* eq = (const char*)memchr(s, '=', (size_t)(e - s));
            for (const char* c = s; c < (eq ? eq : e); ++c) w.Put(*c);
            if (eq) {
                w.Raw('=');
                for (const char* c = eq + 1; c < e; ++c) w.Put(*c);
            }
            if (!amp) break;
            w.Raw('&');
            s = amp + 1;
        }
    }
    if ((parts & ocUrlPartFragment) && m_fragment) {
        w.Raw('#');
        escaped(m_fragment, nullptr);
    }
    // The terminator is written only if there is room, so a result equal to or above size means
    // the buffer holds no terminated string.
    if (w.Length() < size) buffer[w.Length()] = '\0';
    return w.Length();
}

// The first match wins: for "a=1&a=2" the name "a" gives "1". The span points into this URL's
// buffer and is valid only until the URL is changed or destroyed.
bool ocUrl::GetQueryParam(const char* name, ocSpan<const char>& value) const {
    value = ocSpan<const char>();
    if (!m_query || !name) return false;
    const size_t nameLength = strlen(name);
    const char* s = m_query;
    for (;;) {
        const char* amp = strchr(s, '&');
        const char* e = amp ? amp : s + strlen(s);
        const char* eq = (const char*)memchr(s, '=', (size_t)(e - s));
        const char* keyEnd = eq ? eq : e;
        // Comparing the length first makes this an exact, case-sensitive match, so "ab" is not
        // found by the name "a".
        if ((size_t)(keyEnd - s) == nameLength && memcmp(s, name, nameLength) == 0) {
            // A parameter without '=' is found but leaves the span empty, so the return value
            // tells it from a missing one.
            if (eq) value = ocSpan<const char>(eq + 1, (uint64_t)(e - eq - 1));
            return true;
        }
        if (!amp) return false;
        s = amp + 1;
    }
}

// Returns the value's full length: "hello" with size 4 stores "hel" and returns 5. A missing
// parameter and an empty value both return 0 and give an empty string.
size_t ocUrl::GetQueryParam(char* buffer, size_t size, const char* name) const {
    ocSpan<const char> v;
    if (GetQueryParam(name, v) && v.Size() != 0) {
        if (size != 0) {
            const size_t n = v.Size() < size - 1 ? (size_t)v.Size() : size - 1;
            memcpy(buffer, v.Data(), n);
            buffer[n] = '\0';
        }
        return (size_t)v.Size();
    }
    if (size != 0) buffer[0] = '\0';
    return 0;
}

bool _ocAreUrlStringsEqual(const char* a, const char* b) {
    if (a == b) return true;
    // Null equals only null, so an absent part and an empty one make two URLs different.
    if (!a || !b) return false;
    return strcmp(a, b) == 0;
}

bool _ocIsUrlStringLessThan(const char* a, const char* b) {
    // Null sorts before any string, and two nulls are not less than each other, as a strict
    // ordering requires.
    if (!a) return false;
    if (!b) return true;
    // strcmp compares as unsigned char, a proper prefix being less.
    return strcmp(a, b) < 0;
}

// Compares the stored text byte by byte, so letter case counts. The allocator plays no part.
bool ocUrl::operator==(const ocUrl& other) const {
    return m_port == other.m_port && _ocAreUrlStringsEqual(m_scheme, other.m_scheme) &&
           _ocAreUrlStringsEqual(m_userInfo, other.m_userInfo) &&
           _ocAreUrlStringsEqual(m_host, other.m_host) && _ocAreUrlStringsEqual(m_path, other.m_path) &&
           _ocAreUrlStringsEqual(m_query, other.m_query) &&
           _ocAreUrlStringsEqual(m_fragment, other.m_fragment);
}

// Orders by scheme, user info, host, port, path, query and fragment, with the first difference
// deciding. It looks at the same fields as operator==, so of two unequal URLs exactly one is less;
// a new field would have to go into both.
bool ocUrl::operator<(const ocUrl& other) const {
    const char* const mine[] = {m_scheme, m_userInfo, m_host};
    const char* const theirs[] = {other.m_scheme, other.m_userInfo, other.m_host};
    for (int i = 0; i < 3; ++i) {
        if (!_ocAreUrlStringsEqual(mine[i], theirs[i])) return _ocIsUrlStringLessThan(mine[i], theirs[i]);
    }
    if (m_port != other.m_port) return m_port < other.m_port;
    const char* const mine2[] = {m_path, m_query, m_fragment};
    const char* const theirs2[] = {other.m_path, other.m_query, other.m_fragment};
    for (int i = 0; i < 3; ++i) {
        if (!_ocAreUrlStringsEqual(mine2[i], theirs2[i])) return _ocIsUrlStringLessThan(mine2[i], theirs2[i]);
    }
    return false;
}
