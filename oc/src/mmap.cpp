/*
 * Maps a range of an open file into shared memory and lets callers flush, duplicate, reprotect and
 * release it. Mappings begin on a page while callers may pick any offset, so a map keeps the
 * caller's first byte in data and its distance from the page start in delta; data - delta and
 * delta + size give back the real mapping. A null data marks a closed map, which opening requires
 * and closing restores.
 */
#include "oc/mmap.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

const ocResult kInvalidArgument = ocInternalResult(ocInternalCode::InvalidArgument);

uint64_t pageSize() {
    return uint64_t(sysconf(_SC_PAGESIZE));
}

// The start of the page that holds the byte: msync and mremap want page-aligned addresses.
uintptr_t pageStart(uintptr_t address) {
    return address / pageSize() * pageSize();
}

}  // namespace

ocMemoryMap& ocMemoryMap::operator=(ocMemoryMap&& other) {
    if (this != &other) {
        // The mapping held so far is released before the fields that locate it are overwritten.
        ocCloseMemoryMap(*this);
        data = other.data;
        size = other.size;
        delta = other.delta;
        // The source must end up closed, or its destructor would unmap the memory that now belongs
        // to this object.
        other.data = nullptr;
        other.size = other.delta = 0;
    }
    return *this;
}

ocMemoryMap::~ocMemoryMap() {
    ocCloseMemoryMap(*this);
}

ocResult ocOpenMemoryMap(ocMemoryMap& map, ocFile& file, ocMemoryMapMode mode, uint64_t offset,
                         uint64_t length) {
    if (map.data || !ocIsFileOpen(file)) return kInvalidArgument;
    const uint64_t fileSize = ocGetFileSize(file);
    // A length of 0 means up to the end of the file. Subtracting on the file-size side avoids
    // offset + length, which could wrap around.
    if (fileSize == 0 || offset == fileSize || length > fileSize || fileSize - length < offset)
        return kInvalidArgument;
    const uint64_t size = length ? length : fileSize - offset;
    // With 4096-byte pages an offset of 5000 maps from 4096 with a delta of 904.
    const uint64_t aligned = offset / pageSize() * pageSize();
    const uint64_t delta = offset - aligned;
    const int prot = PROT_READ | (mode != ocMemoryMapReadOnly ? PROT_WRITE : 0);
    void* p = mmap(nullptr, size_t(delta + size), prot, MAP_SHARED, file.fd, off_t(aligned));
    if (p == MAP_FAILED) {
        map.size = map.delta = 0;
        return ocErrnoResult();
    }
    map.data = static_cast<char*>(p) + delta;
    map.size = size;
    map.delta = delta;
    return ocResult::Success;
}

ocResult ocFlushMemoryMap(ocMemoryMap& map, bool asynchronous, uint64_t offset, uint64_t length) {
    if (!map.data || length > map.size || map.size - length < offset) return kInvalidArgument;
    const uint64_t n = length ? length : map.size - offset;
    // Widen the range down to the page that holds its start.
    const uintptr_t start = reinterpret_cast<uintptr_t>(map.data) + offset;
    const uintptr_t alignedStart = pageStart(start);
    if (msync(reinterpret_cast<void*>(alignedStart), size_t(n + (start - alignedStart)),
              asynchronous ? MS_ASYNC : MS_SYNC) != 0)
        return ocErrnoResult();
    return ocResult::Success;
}

ocResult ocDuplicateMemoryMap(const ocMemoryMap& map, uint64_t offset, uint64_t length, ocMemoryMap& copy) {
    if (!map.data || length == 0 || length > map.size || map.size - length < offset) return kInvalidArgument;
    const uintptr_t start = reinterpret_cast<uintptr_t>(map.data) + offset;
    const uintptr_t aligned = pageStart(start);
    // An old size of 0 maps the same shared pages once more instead of moving them.
    void* p = mremap(reinterpret_cast<void*>(aligned), 0, size_t(length + (start - aligned)), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return ocErrnoResult();
    // The old mapping of copy goes only after the new one exists, so a failed mremap leaves copy
    // as it was.
    ocCloseMemoryMap(copy);
    copy.data = static_cast<char*>(p) + (start - aligned);
    copy.size = length;
    copy.delta = start - aligned;
    return ocResult::Success;
}

ocResult ocProtectMemoryMap(ocMemoryMap& map, ocMemoryMapMode mode) {
    if (!map.data) return kInvalidArgument;
    const int prot = PROT_READ | (mode != ocMemoryMapReadOnly ? PROT_WRITE : 0);
    // Protection applies to whole pages, so the change starts at the mapping's page start, not at
    // data.
    if (mprotect(static_cast<char*>(map.data) - map.delta, size_t(map.delta + map.size), prot) != 0)
        return ocErrnoResult();
    return ocResult::Success;
}

ocResult ocCloseMemoryMap(ocMemoryMap& map) {
    if (!map.data) return ocResult::Success;
    if (munmap(static_cast<char*>(map.data) - map.delta, size_t(map.delta + map.size)) != 0)
        return ocErrnoResult();
    // The fields are reset only once munmap has succeeded; closing again then does nothing and
    // reports success.
    map.data = nullptr;
    map.size = map.delta = 0;
    return ocResult::Success;
}
