// File-name rules and folder clean-up shared by the containers that keep an index beside loose files.
#pragma once

#include <qelt/log.h>
#include <qelt/loose_container_index.h>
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

// Whether the folder holds the token file (named in any letter case) that marks a container.
inline bool TokenFileExistsAt(const char* path, ocMemoryAllocator* allocator, const char* token) {
    if (path == nullptr || !ocDirectoryExists(path)) return false;
    ocDirectoryScanner scanner;
    if (ocOpenDirectory(scanner, path, allocator ? *allocator : ocGetDefaultAllocator()) != ocResult::Success)
        return false;
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry))
        if (!entry.isDirectory && EqualsIgnoringCase(entry.name, token)) return true;
    return false;
}

// Removes a container's index tables, its token file and its shared control file.
inline qelResult RemoveContainerFilesAt(const char* path, ocMemoryAllocator* allocator, const char* token) {
    if (path == nullptr || !ocDirectoryExists(path)) return qelResult::Success;
    return RemoveMatching(path, allocator ? *allocator : ocGetDefaultAllocator(), false, [token](const char* name) {
        const char* ext = ExtensionOf(name);
        return std::strcmp(ext, ".idx") == 0 || std::strcmp(ext, token) == 0 || StemIs(name, "shmem");
    });
}

// A batch reservation whose keys come from a caller's generator of 64-bit sizes.
using KeyGenerator = bool (*)(void* context, qelKey128& key, unsigned long long& size);
inline qelResult ReserveGeneratedKeys(qelLooseContainerIndex& index, uint32_t expectedCount, KeyGenerator generator,
                                      void* context, bool replace) {
    struct Forward {
        KeyGenerator generator;
        void* context;
        static bool Next(void* self, qelKey128& key, uint64_t& size) {
            const Forward& f = *static_cast<const Forward*>(self);
            unsigned long long s = 0;
            const bool more = f.generator(f.context, key, s);
            size = s;
            return more;
        }
    } forward{generator, context};
    return index.AllocateKeyMappings(expectedCount, &Forward::Next, &forward, replace);
}

inline void LogResidencyFailure(const qelKey128& key, qelResult r) {
    char hex[33], text[256];
    ocToString(hex, sizeof hex, key);
    ResultText(text, r);
    QEL_LOG_ERROR("Failed to update residency for key '%s'. Error (%u): %s", hex, unsigned(r), text);
}

}  // namespace qel::loose
