// File-name rules and folder clean-up shared by the containers that keep an index beside loose files.
#pragma once

#include <qelt/log.h>
#include <qelt/result.h>

#include <oc/directory.h>
#include <oc/file.h>
#include <oc/path.h>
#include <oc/tochars.h>

#include <cstring>

namespace qel::loose {

constexpr size_t kPathSize = 1024;

inline void ResultText(char (&text)[256], qelResult r) { ocToString(text, sizeof text, r); }
inline void ResultText(char (&text)[256], ocResult r) { ocToString(text, sizeof text, r); }

// The part after the last dot (with the dot), empty without one; the name before it.
inline const char* ExtensionOf(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot ? dot : name + std::strlen(name);
}
inline bool StemIs(const char* name, const char* stem) {
    const size_t n = size_t(ExtensionOf(name) - name);
    return std::strlen(stem) == n && std::memcmp(name, stem, n) == 0;
}

inline bool EqualsIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return *a == *b;
}

// Removes the directory's files that match, and its folders too when folders is set; IOError on the
// first listing or removal failure.
template <class Match>
qelResult RemoveMatching(const char* path, ocMemoryAllocator& allocator, bool folders, Match match) {
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, path, allocator);
    char text[256];
    if (opened != ocResult::Success) {
        ResultText(text, opened);
        QEL_LOG_ERROR("Error opening directory '%s'. (reason: %s)", path, text);
        return qelResult::IOError;
    }
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        if (entry.isDirectory ? !folders : !match(entry.name)) continue;
        char child[kPathSize];
        if (ocConcatPathChecked(child, sizeof child, path, entry.name) != ocResult::Success) {
            QEL_LOG_ERROR("Error removing file '%s'. (reason: %s)", entry.name, "path too long");
            return qelResult::IOError;
        }
        if (entry.isDirectory) {
            ocResult removed = ocRemoveDirectoryContents(child, allocator);
            if (removed == ocResult::Success) removed = ocRemoveDirectory(child);
            if (removed != ocResult::Success) {
                ResultText(text, removed);
                QEL_LOG_ERROR("Error removing directory '%s'. (reason: %s)", child, text);
                return qelResult::IOError;
            }
            continue;
        }
        const ocResult removed = ocRemoveFile(child);
        if (removed != ocResult::Success) {
            ResultText(text, removed);
            QEL_LOG_ERROR("Error removing file '%s'. (reason: %s)", child, text);
            return qelResult::IOError;
        }
    }
    return qelResult::Success;
}

inline void LogResidencyFailure(const qelKey128& key, qelResult r) {
    char hex[33], text[256];
    ocToString(hex, sizeof hex, key);
    ResultText(text, r);
    QEL_LOG_ERROR("Failed to update residency for key '%s'. Error (%u): %s", hex, unsigned(r), text);
}

}  // namespace qel::loose
