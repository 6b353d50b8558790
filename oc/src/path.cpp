#include "oc/path.h"

#include <cstring>

namespace {

inline bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Copies under the buffer rule; memmove, because callers may pass overlapping texts.
void CopyCut(char* buffer, size_t size, const char* text, size_t n) {
    if (size == 0) return;
    if (n > size - 1) n = size - 1;
    memmove(buffer, text, n);
    buffer[n] = '\0';
}

const char* LastSep(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (IsSep(*p)) last = p;
    return last;
}

// Appends under the buffer rule.
struct Writer {
    char* buffer;
    size_t size;
    size_t n = 0;

    void Put(const char* s, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            if (n + 1 < size) buffer[n++] = s[i];
        }
    }
    void Finish() {
        if (size) buffer[n] = '\0';
    }
};

struct Component {
    const char* start;
    size_t length;
};

// The next component at or after p, skipping separators; false at the end.
bool NextComponent(const char*& p, Component& c) {
    while (IsSep(*p)) ++p;
    if (!*p) return false;
    c.start = p;
    while (*p && !IsSep(*p)) ++p;
    c.length = (size_t)(p - c.start);
    return true;
}

void MakeRelative(char* buffer, size_t size, const char* folder, size_t folderLength, const char* target,
                  bool keepSeparatorWhenNothingShared) {
    // The folder may be a prefix of a longer text: compare only folderLength characters of it.
    Writer w{buffer, size};
    const char* f = folder;
    const char* fEnd = folder + folderLength;
    const char* t = target;
    size_t shared = 0;
    for (;;) {
        const char* fSave = f;
        while (f < fEnd && IsSep(*f)) ++f;
        if (f >= fEnd) {
            f = fSave;
            break;
        }
        const char* fs = f;
        while (f < fEnd && !IsSep(*f)) ++f;
        const size_t fl = (size_t)(f - fs);
        const char* tSave = t;
        Component tc;
        if (!NextComponent(t, tc) || tc.length != fl || memcmp(tc.start, fs, fl) != 0) {
            f = fs;
            t = tSave;
            break;
        }
        ++shared;
    }
    // One "../" for every folder component left.
    for (;;) {
        while (f < fEnd && IsSep(*f)) ++f;
        if (f >= fEnd) break;
        while (f < fEnd && !IsSep(*f)) ++f;
        w.Put("../", 3);
    }
    if (shared > 0 || !keepSeparatorWhenNothingShared) {
        while (IsSep(*t)) ++t;
    }
    w.Put(t, strlen(t));
    w.Finish();
}

bool HasDotDotSegment(const char* p) {
    Component c;
    while (NextComponent(p, c)) {
        if (c.length == 2 && c.start[0] == '.' && c.start[1] == '.') return true;
    }
    return false;
}

}  // namespace

bool ocIsRootPath(const char* path) {
    if (!path || !*path) return false;
    if (IsSep(path[0])) return true;
    for (const char* p = path; *p; ++p) {
        if (IsSep(*p)) return false;
        if (*p == ':') return p != path && IsSep(p[1]);
    }
    return false;
}

void ocNormalizePath(char* buffer, size_t size, const char* path) {
    if (size == 0) return;
    const size_t limit = size - 1;
    size_t o = 0;
    const char* p = path;
    auto put = [&](char c) {
        if (o < limit) buffer[o++] = c;
    };

    size_t rootLength = 0;
    if (IsSep(p[0])) {
        put('/');
        if (IsSep(p[1])) {
            put('/');
            ++p;
        }
        ++p;
        rootLength = o;
    }
    // Where normal components begin: after the root and any kept "..".
    size_t normalStart = o;
    bool endsWithSeparator = false;

    for (;;) {
        const char* s = p;
        while (*p && !IsSep(*p)) ++p;
        const size_t len = (size_t)(p - s);
        const bool last = *p == '\0';
        bool removed = false;
        if (len == 0 || (len == 1 && s[0] == '.')) {
            // Nothing to write.
        } else if (len == 2 && s[0] == '.' && s[1] == '.') {
            if (o > normalStart) {
                // Remove the last component written with the '/' in front of it.
                size_t q = o;
                while (q > normalStart && buffer[q - 1] != '/') --q;
                o = q > normalStart ? q - 1 : normalStart;
                removed = true;
            } else {
                if (o > rootLength) put('/');
                put('.');
                put('.');
                normalStart = o;
            }
        } else {
            if (o > rootLength) put('/');
            for (size_t i = 0; i < len; ++i) put(s[i]);
        }
        if (last) {
            const bool dot = len == 1 && s[0] == '.';
            endsWithSeparator = len == 0 || dot || removed;
            break;
        }
        ++p;
    }
    if (endsWithSeparator && o > rootLength) put('/');
    buffer[o] = '\0';
    if (o >= 3 && buffer[1] == ':' && buffer[2] == '/' && buffer[0] >= 'A' && buffer[0] <= 'Z') {
        buffer[0] = (char)(buffer[0] - 'A' + 'a');
    }
}

void ocConcatPath(char* buffer, size_t size, const char* base, const char* name) {
    if (size == 0) return;
    if (base && base != buffer) CopyCut(buffer, size, base, strlen(base));
    size_t n = strlen(buffer);
    if (n > 0) {
        if (buffer[n - 1] == '\\') {
            buffer[n - 1] = '/';
        } else if (buffer[n - 1] != '/' && n + 1 < size) {
            buffer[n++] = '/';
            buffer[n] = '\0';
        }
    }
    if (name && *name) {
        if (ocIsRootPath(name)) n = 0;
        CopyCut(buffer + n, size - n, name, strlen(name));
    }
    ocNormalizePath(buffer, size, buffer);
}

bool ocIsNameInside(const char* name) {
    return name && *name && !ocIsRootPath(name) && !HasDotDotSegment(name);
}

ocResult ocConcatPathChecked(char* buffer, size_t size, const char* base, const char* name) {
    if (size == 0) return ocInternalResult(ocInternalCode::ResultTooLarge);
    if (!ocIsNameInside(name)) {
        buffer[0] = '\0';
        return ocInternalResult(ocInternalCode::InvalidArgument);
    }
    // The join cuts the texts before it normalises, so they must fit as given.
    const size_t baseLength = base ? strlen(base) : strlen(buffer);
    const size_t needed = baseLength + 1 + strlen(name);
    if (needed >= size) {
        buffer[0] = '\0';
        return ocInternalResult(ocInternalCode::ResultTooLarge);
    }
    ocConcatPath(buffer, size, base, name);
    return ocResult::Success;
}

void ocDirName(char* buffer, size_t size, const char* path) {
    const char* last = LastSep(path);
    CopyCut(buffer, size, path, last ? (size_t)(last - path) : 0);
}

void ocBaseName(char* buffer, size_t size, const char* path) {
    const char* b = ocGetBaseName(path);
    CopyCut(buffer, size, b, strlen(b));
}

const char* ocGetBaseName(const char* path) {
    const char* last = LastSep(path);
    return last ? last + 1 : path;
}

char* ocGetBaseName(char* path) {
    return const_cast<char*>(ocGetBaseName(const_cast<const char*>(path)));
}

const char* ocGetExtension(const char* path) {
    const char* name = ocGetBaseName(path);
    const char* dot = nullptr;
    const char* p = name;
    for (; *p; ++p)
        if (*p == '.' && p != name) dot = p;
    return dot ? dot : p;
}

char* ocGetExtension(char* path) {
    return const_cast<char*>(ocGetExtension(const_cast<const char*>(path)));
}

void ocRemoveExtension(char* path) {
    *ocGetExtension(path) = '\0';
}

namespace {

void WithExtension(char* buffer, size_t size, const char* path, size_t stem, const char* extension) {
    if (size == 0) return;
    while (*extension == '.') ++extension;
    const size_t extLength = strlen(extension);
    CopyCut(buffer, size, path, stem);
    const size_t n = stem < size - 1 ? stem : size - 1;
    if (extLength != 0 && n + 2 < size) {
        buffer[n] = '.';
        size_t e = extLength < size - n - 2 ? extLength : size - n - 2;
        memmove(buffer + n + 1, extension, e);
        buffer[n + 1 + e] = '\0';
    }
}

}  // namespace

void ocSetExtension(char* buffer, size_t size, const char* path, const char* extension) {
    WithExtension(buffer, size, path, (size_t)(ocGetExtension(path) - path), extension);
}

void ocAppendExtension(char* buffer, size_t size, const char* path, const char* extension) {
    WithExtension(buffer, size, path, strlen(path), extension);
}

void ocResolveRelativePath(char* buffer, size_t size, const char* baseFile, const char* relative) {
    if (size == 0) return;
    ocDirName(buffer, size, baseFile);
    ocConcatPath(buffer, size, buffer, relative);
}

void ocMakeRelativePath(char* buffer, size_t size, const char* file, const char* target) {
    const char* last = LastSep(file);
    MakeRelative(buffer, size, file, last ? (size_t)(last - file) : 0, target, false);
}

void ocMakeRelativePathFromDirectory(char* buffer, size_t size, const char* folder, const char* target) {
    MakeRelative(buffer, size, folder, strlen(folder), target, true);
}

void ocEscapePathSegment(char* buffer, size_t size, const char* segment, const char* replacement) {
    if (size == 0) return;
    if (!strcmp(segment, ".") || !strcmp(segment, "..")) {
        CopyCut(buffer, size, segment, strlen(segment));
        return;
    }
    const size_t limit = size - 1;
    size_t o = 0;
    size_t repLength = replacement ? strlen(replacement) : 0;
    for (const char* p = segment; *p; ++p) {
        const unsigned char c = (unsigned char)*p;
        const bool bad = c < 0x20 || c > 0x7E || strchr("\"*/:<>?\\|", c) != nullptr;
        if (!bad) {
            if (o < limit) buffer[o++] = (char)c;
            continue;
        }
        if (!replacement) continue;
        // Once cut to what fits, the replacement stays cut.
        if (o + repLength > limit) repLength = limit - o;
        memcpy(buffer + o, replacement, repLength);
        o += repLength;
    }
    while (o > 0 && (buffer[o - 1] == '.' || buffer[o - 1] == ' ')) --o;
    size_t lead = 0;
    while (lead < o && buffer[lead] == ' ') ++lead;
    memmove(buffer, buffer + lead, o - lead);
    buffer[o - lead] = '\0';
}
