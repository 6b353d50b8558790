// Emptying a container that needs repair, under an exclusive hold of its control file.
#include <qelt/dynamic_maintenance.h>
#include <qelt/index_tables.h>
#include <qelt/log.h>
#include <qelt/shmem_control.h>

#include <oc/directory.h>
#include <oc/path.h>

#include <cctype>
#include <cstring>

namespace {

// "data." and three or four digits (any case), exactly.
bool IsArchiveName(const char* name) {
    static const char kPrefix[] = "data.";
    for (int i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
    size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(name[5 + n]))) ++n;
    return name[5 + n] == 0 && (n == 3 || n == 4);
}

// Archives and index tables. The control file stays: a process waiting on its lock would bind a
// deleted file while the next one makes a new file under the same name.
bool IsRebuiltFile(const char* name) {
    if (IsArchiveName(name)) return true;
    const char* ext = std::strrchr(name, '.');
    if (ext && std::strcmp(ext, ".idx") == 0) return true;
    uint32_t bucket, sequence;
    bool superseded;
    return qelIndexTableParseName(name, bucket, sequence, superseded);
}

qelResult DeleteRebuiltFiles(const char* directory, ocMemoryAllocator& allocator) {
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, directory, allocator);
    if (opened != ocResult::Success) {
        char text[256];
        ocToString(text, sizeof text, opened);
        QEL_LOG_ERROR("Error opening directory '%s'. (reason: %s)", directory, text);
        return qelResult::IOError;
    }
    qelResult result = qelResult::Success;
    ocDirectoryEntry entry;
    while (result == qelResult::Success && ocNextDirectoryEntry(scanner, entry)) {
        if (entry.isDirectory || !IsRebuiltFile(entry.name)) continue;
        char path[1024];
        if (ocConcatPathChecked(path, sizeof path, directory, entry.name) != ocResult::Success) continue;
        const ocResult r = ocRemoveFile(path);
        if (r == ocResult::Success) continue;
        char text[256];
        ocToString(text, sizeof text, r);
        QEL_LOG_ERROR("Error removing file '%s'. (reason: %s)", path, text);
        result = qelResult::IOError;
    }
    ocCloseDirectory(scanner);
    return result;
}

}  // namespace

qelResult qelDynamicRebuildAt(const char* directory, ocMemoryAllocator* given) {
    if (directory == nullptr) return qelResult::InvalidParam;
    if (!ocDirectoryExists(directory)) return qelResult::Success;
    ocMemoryAllocator& allocator = given ? *given : ocGetDefaultAllocator();
    qelShmemControlBlock control;
    bool locked = false;
    const qelResult bound =
        qelShmemControlBlockBind(allocator, directory, qelDynamicOpenReadWriteExclusive, nullptr, control, locked);
    if (bound != qelResult::Success) return bound;
    const qelResult r = DeleteRebuiltFiles(directory, allocator);
    qelShmemControlBlockRelease(control);
    return r;
}
