// Finding a name: on disk under the base path, in one archive, or across all open archives in
// search order, where the first archive that knows the name wins and a delete marker hides it from
// the archives after it.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/String.h"

namespace System_SFile {

namespace {

// Only a leading separator counts as rooted. A null path is not rooted.
bool IsRooted(const char* path) { return path && (path[0] == '/' || path[0] == '\\'); }

// The lookup takes an all-zero digest to mean that the caller gave no MD5 to search for or compare
// with.
bool IsZero(const Ostrel::Util::Digest<16>& md5) {
    for (uint8_t b : md5.bytes) {
        if (b) return false;
    }
    return true;
}

// A diskpath for a name: rooted names as they are, others under the base path.
void DiskPath(const char* name, char* out) {
    if (IsRooted(name)) {
        Ostrel::String::Copy(out, name, 1024);
    } else {
        ConvertRelativePathName(name, out);
    }
}

// A reference on an archive that is still open, without reporting one that is not.
ARCHIVEREC* Resolve(uint64_t handle) {
    // The slot found for a handle may by now hold another archive or none, hence the comparison. A
    // record that is returned carries a reference which the caller must drop.
    ArchiveSlot& slot = System_SVAGlobals::GetArchiveTable().Get(handle, nullptr);
    if (std::atomic_ref<uint64_t>(slot.handle).load() != handle) return nullptr;
    return GetArchivePtr(handle, true);
}

// The array needs room for as many handles as the table has slots. Sorting in descending order
// sets the search order: slots holding 5, 0 and 9 give 9, 5. No references are taken, so an
// archive may close before its turn comes, which Resolve then notices.
uint32_t Snapshot(uint64_t* handles) {
    uint32_t n = 0;
    for (ArchiveSlot& slot : System_SVAGlobals::GetArchiveTable().slots) {
        const uint64_t h = std::atomic_ref<uint64_t>(slot.handle).load();
        if (h) handles[n++] = h;
    }
    std::sort(handles, handles + n, [](uint64_t a, uint64_t b) { return a > b; });
    return n;
}

}  // namespace

// Returns a pointer into the argument, or an empty string for null, so the result is never null.
// "a/b\c.txt" gives "c.txt", and a path that ends in a separator gives "".
const char* FindFilename(const char* path) {
    if (!path) return "";
    const char* last = path;
    for (const char* c = path; *c; ++c) {
        if (*c == '/' || *c == '\\') last = c + 1;
    }
    return last;
}

bool ConvertRelativePathNameFlattened(const char* name, char* path) {
    return ConvertRelativePathName(name ? FindFilename(name) : "", path);
}

// The result tells whether there is a non-empty prefix, not whether the joined name fitted. No
// separator is put in between, so the prefix has to bring its own: "data\" and "x" give "data\x".
bool GetFilenameWithPrefix(const char* prefix, const char* name, char* buffer, size_t size) {
    if (!size) return prefix && *prefix;
    buffer[0] = 0;
    const size_t used = prefix ? Ostrel::String::Copy(buffer, prefix, size) : 0;
    // Held below size, so that the second copy has at least one byte for its terminator.
    const size_t at = std::min(used, size - 1);
    if (name) Ostrel::String::Copy(buffer + at, name, size - at);
    return prefix && *prefix;
}

// Picks one of several blocks with the same MD5. If they are stored as 3 and 8, index 5 gives 8,
// index 9 falls back to the last one, 8, and 0xFFFFFFFF gives the first, 3. The map is built on
// first use.
uint32_t SearchMD5MapTable(ARCHIVEREC* record, const Ostrel::Util::Digest<16>& md5, uint32_t index) {
    if (!record) return 0xFFFFFFFFu;
    if (!record->md5MapBuilt) record->InitializeMD5Map();
    auto range = record->md5Map.equal_range(md5);
    if (range.first == range.second) return 0xFFFFFFFFu;
    if (index == 0xFFFFFFFFu) return range.first->second;
    uint32_t last = 0xFFFFFFFFu;
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second >= index) return it->second;
        last = it->second;
    }
    return last;
}

// Returns 1 to go on with the archive's tables, 0 for not found here, 2 for a file in a record
// without an archive file, which stands for a directory, and 3 for a loose file that takes the
// place of the archived one.
int32_t FindFileOnDisk(ARCHIVEREC* record, const char* fullName, bool hasPrefix, uint32_t flags,
                       FindInOneArchiveData& context) {
    char local[1024];
    char* path = context.diskPath ? context.diskPath : local;
    if (record->archiveFile) {
        // Without a prefix the full name equals the plain name, which GetFileBlockEntry has
        // already looked for on disk under flag 1.
        if (!((flags & 1) && hasPrefix)) return 1;
        DiskPath(fullName, path);
        return Ostrel::File::Exists(path) == 1 ? 3 : 1;
    }
    // Directory records without a prefix all lead to the same path, so one miss spares the others
    // the same disk check.
    if (!hasPrefix && context.directoryTried) return 0;
    DiskPath(fullName, path);
    if (Ostrel::File::Exists(path) == 1) {
        context.record = record;
        return 2;
    }
    if (!hasPrefix) context.directoryTried = true;
    return 0;
}

// Finds the block by the index in the context, else by name, else by MD5, and then applies the
// same checks to all three. The context's record and index are set only when those checks pass;
// any result other than 0 ends the caller's walk over the archives.
int32_t FindFileInOneArchive(ARCHIVEREC* record, const char* name, uint64_t nameHash,
                             const Ostrel::Util::Digest<16>& md5, uint32_t flags, int64_t expectedStoredSize,
                             FindInOneArchiveData& context) {
    // Flag 0x10 lets the search into archives that are disabled or have no open count.
    if (!(flags & 0x10) && (record->disableCount > 0 || static_cast<int32_t>(record->openCount) < 1)) return 0;
    ARCHIVEREC* tables = record;
    uint32_t index = context.blockIndex;
    if (index == 0xFFFFFFFFu && name && *name) {
        char full[1024];
        const bool hasPrefix = GetFilenameWithPrefix(record->viewName, name, full, sizeof full);
        const int32_t disk = FindFileOnDisk(record, full, hasPrefix, flags, context);
        if (disk != 1) return disk;
        if (record->parentHandle) {
            // A record with a parent has its own name prefix but uses the parent's tables, so the
            // parent is also what ends up in context.record.
            tables = GetArchivePtr(record->parentHandle, false);
            if (!tables) return 0;
        }
        if (!tables->tablesInitialised && !tables->InitializeTables()) return 0;
        if (tables->hashes.empty() && tables->packedHashes) {
            // The caller hashed the plain name once for all archives. That hash does not fit a
            // prefixed name, which has to be hashed again here.
            index = tables->packedHashes->GetEntry(hasPrefix ? HashEntryTable::CalculateHash(full) : nameHash,
                                                   tables->packedBlocks);
        } else {
            const uint32_t slot = SearchHashTable(tables, full, true);
            if (slot != 0xFFFFFFFFu && slot < tables->hashes.size()) index = tables->hashes[slot].blockIndex;
        }
    } else if (index == 0xFFFFFFFFu && !IsZero(md5)) {
        if (record->parentHandle) {
            tables = GetArchivePtr(record->parentHandle, false);
            if (!tables) return 0;
        }
        if (!tables->tablesInitialised && !tables->InitializeTables()) return 0;
        index = SearchMD5MapTable(tables, md5, 0xFFFFFFFFu);
    }
    if (index == 0xFFFFFFFFu || index >= k_hashDeleted) return 0;
    BLOCKENTRY entry = tables->GetBlockEntry(index);
    // In packed tables the MD5s are kept apart from the entries, so the MD5 must be copied in
    // before the comparison below.
    if (tables->packedBlocks && index < tables->packedBlocks->md5s.size()) {
        std::memcpy(entry.md5, tables->packedBlocks->md5s[index].bytes, 16);
    }
    // With a name and an MD5 both given, the name finds the block and the MD5 must then agree, so
    // an archive holding different content under that name counts as a miss.
    if ((!IsZero(md5) && std::memcmp(md5.bytes, entry.md5, 16) != 0) || !(entry.flags & k_blockInUse)) return 0;
    // A negative expected size turns this check off.
    if (expectedStoredSize >= 0 && static_cast<uint64_t>(expectedStoredSize) != entry.compressedSize) return 0;
    context.record = tables;
    context.blockIndex = index;
    // A delete marker gives 4 instead of 0, which stops the walk and so hides the name in later
    // archives.
    return (entry.flags & 0x02000000u) ? 4 : 1;
}

// Tries the flattened name on disk (flag 2), then the name on disk (flag 1), then the archives
// unless flag 8 is set. The outputs are reset first, so a miss leaves them in a known state. A
// record handed out in recordOut carries its own reference, which the caller must release.
int32_t GetFileBlockEntry(uint64_t archiveHandle, const char* name, const Ostrel::Util::Digest<16>& md5,
                          uint32_t flags, uint64_t* foundHandle, ARCHIVEREC** recordOut, uint32_t* blockIndex,
                          char* diskPath, int64_t expectedStoredSize) {
    if (foundHandle) *foundHandle = 0;
    if (recordOut) *recordOut = nullptr;
    if (blockIndex) *blockIndex = 0xFFFFFFFFu;
    ARCHIVEREC* given = nullptr;
    if (archiveHandle) {
        given = GetArchivePtr(archiveHandle, true);
        if (!given) {
            Ostrel::File::AddToLastErrorStack(
                0, Ostrel::String::QuickFormat<1024>("%s - Null archive handle", "GetFileBlockEntry"), 4);
            return 0;
        }
    }
    // Only an explicitly given archive that is open for writing is locked, and the lock is held
    // until the outputs are filled.
    const bool locked = given && (given->openFlags & k_openForWrite);
    if (locked) Ostrel::Lock::MutexEnter(given->lock);

    char local[1024] = {};
    FindInOneArchiveData context;
    context.diskPath = diskPath ? diskPath : local;
    int32_t result = 0;
    uint64_t where = archiveHandle;
    ARCHIVEREC* walked = nullptr;

    if (name && (flags & 2)) {
        ConvertRelativePathNameFlattened(name, context.diskPath);
        if (Ostrel::File::Exists(context.diskPath) == 1) result = 3;
    }
    if (name && !result && (flags & 1)) {
        DiskPath(name, context.diskPath);
        if (Ostrel::File::Exists(context.diskPath) == 1) result = 3;
    }
    if (!result && !(flags & 8)) {
        const uint64_t hash = name ? HashEntryTable::CalculateHash(name) : 0;
        if (given && !(flags & 0x1000)) {
            result = FindFileInOneArchive(given, name, hash, md5, flags, expectedStoredSize, context);
        } else {
            uint64_t handles[256];
            const uint32_t n = Snapshot(handles);
            uint32_t i = 0;
            // Flag 0x1000 starts the walk at the given archive and goes on with those after it:
            // with 9, 7, 4 open and 7 given, 7 and 4 are searched. A handle that is not in the
            // snapshot leaves nothing to search.
            if (flags & 0x1000) {
                while (i < n && handles[i] != archiveHandle) ++i;
            }
            for (; i < n; ++i) {
                ARCHIVEREC* r = Resolve(handles[i]);
                if (!r) continue;
                // An index means something in one archive only; one left over from another would
                // bypass the search by name.
                context.blockIndex = 0xFFFFFFFFu;
                result = FindFileInOneArchive(r, name, hash, md5, flags, expectedStoredSize, context);
                if (result) {
                    where = handles[i];
                    // The reference from Resolve is kept for the archive that matched until
                    // recordOut has taken its own. Archives that missed are released at once.
                    walked = r;
                    break;
                }
                r->RemoveInternalArchiveRef();
            }
        }
    }
    // Result 3 is a loose file: its path is in diskPath, and the handle and record stay empty. The
    // handle names the archive that was searched, even where the record is its parent.
    if (result == 1 || result == 2 || result == 4) {
        if (foundHandle) *foundHandle = where;
        if (recordOut && context.record) {
            context.record->AddInternalArchiveRef();
            *recordOut = context.record;
        }
        // For a delete marker the record is handed out but the index stays 0xFFFFFFFF.
        if (result == 1 && blockIndex) *blockIndex = context.blockIndex;
    }
    if (walked) walked->RemoveInternalArchiveRef();
    if (locked) Ostrel::Lock::MutexLeave(given->lock);
    if (given) given->RemoveInternalArchiveRef();
    return result;
}

// Passes flag 0x10, so disabled archives are searched too. The entry is written only for result 1,
// while the index is written every time and is 0xFFFFFFFF when no block was found.
int32_t GetFileBlockEntry(uint64_t archiveHandle, const char* name, BLOCKENTRY* entry, uint32_t* blockIndex) {
    ARCHIVEREC* record = nullptr;
    uint32_t index = 0xFFFFFFFFu;
    const int32_t result =
        GetFileBlockEntry(archiveHandle, name, Ostrel::Util::Digest<16>{}, 0x10, nullptr, &record, &index, nullptr, -1);
    if (result == 1 && record && entry) *entry = record->GetBlockEntry(index);
    if (blockIndex) *blockIndex = index;
    if (record) record->RemoveInternalArchiveRef();
    return result;
}

}  // namespace System_SFile

using namespace System_SFile;

int32_t SFileFileExists(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, uint32_t flags,
                        uint64_t* handle, uint32_t* index, int64_t expectedStoredSize) {
    const int32_t result = GetFileBlockEntry(archive, name, md5, flags, handle, nullptr, index, nullptr,
                                             expectedStoredSize);
    // A delete marker reads as "does not exist" here, although the handle may have been filled in
    // with the archive that holds the marker.
    return result == 4 ? 0 : result;
}

int32_t SFileFileExists(uint64_t archive, const char* name, uint32_t flags, uint64_t* handle) {
    return SFileFileExists(archive, name, Ostrel::Util::Digest<16>{}, flags, handle, nullptr, -1);
}

bool SFileFileIsDeleted(uint64_t archive, const char* name, uint32_t flags) {
    return GetFileBlockEntry(archive, name, Ostrel::Util::Digest<16>{}, flags, nullptr, nullptr, nullptr, nullptr,
                             -1) == 4;
}

// True only for a file found in an archive's tables. If the caller asks for the record, the
// reference goes to the caller; otherwise it is dropped here.
bool SFileGetFileDetails(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, uint32_t flags,
                         uint64_t* handle, ARCHIVEREC** record, BLOCKENTRY* entry) {
    ARCHIVEREC* found = nullptr;
    uint32_t index = 0xFFFFFFFFu;
    const int32_t result = GetFileBlockEntry(archive, name, md5, flags, handle, &found, &index, nullptr, -1);
    if (result == 1 && found) {
        if (entry) {
            *entry = found->GetBlockEntry(index);
            // The columns of a packed table can differ in length, so each one is checked against
            // the index separately.
            if (found->packedBlocks) {
                const BlockEntryTable* t = found->packedBlocks;
                if (index < t->crcs.size()) entry->crc = t->crcs[index];
                if (index < t->md5s.size()) std::memcpy(entry->md5, t->md5s[index].bytes, 16);
                if (index < t->times.size()) entry->time = t->times[index];
                // One bit per block, highest bit first: block 10 is in byte 1 under the mask 0x80
                // >> 2 = 0x20.
                if (index / 8 < t->deltaBits.size())
                    entry->isDelta = (t->deltaBits[index / 8] & (0x80 >> (index & 7))) != 0;
            }
        }
        if (record) *record = found;
        else found->RemoveInternalArchiveRef();
        return true;
    }
    if (found) found->RemoveInternalArchiveRef();
    return false;
}

// Compares the archives in which the two names are found. A missing first name gives false, a
// missing second one true, and equal keys false.
bool SFileHasHigherPriority(const char* name1, const char* name2) {
    ARCHIVEREC* first = nullptr;
    const int32_t r1 =
        GetFileBlockEntry(0, name1, Ostrel::Util::Digest<16>{}, 0, nullptr, &first, nullptr, nullptr, -1);
    if (!r1 || !first) {
        if (first) first->RemoveInternalArchiveRef();
        return false;
    }
    // Priority fills the upper half, so sequence decides only between equal priorities: priority 2
    // with sequence 1 beats priority 1 with sequence 9.
    const uint64_t key1 = (uint64_t(first->priority) << 32) + static_cast<uint32_t>(first->sequence);
    first->RemoveInternalArchiveRef();
    ARCHIVEREC* second = nullptr;
    const int32_t r2 =
        GetFileBlockEntry(0, name2, Ostrel::Util::Digest<16>{}, 0, nullptr, &second, nullptr, nullptr, -1);
    if (!r2 || !second) {
        if (second) second->RemoveInternalArchiveRef();
        return true;
    }
    const uint64_t key2 = (uint64_t(second->priority) << 32) + static_cast<uint32_t>(second->sequence);
    second->RemoveInternalArchiveRef();
    return key2 < key1;
}

// Keeps no state between calls. It returns the highest open handle below previous, where 0 both
// starts and ends the walk: with 9 and 7 open, the calls give 9, 7, 0.
uint64_t SFileEnumerateArchiveList(uint64_t previous) {
    uint64_t best = 0;
    for (ArchiveSlot& slot : System_SVAGlobals::GetArchiveTable().slots) {
        const uint64_t h = std::atomic_ref<uint64_t>(slot.handle).load();
        if (h && (previous == 0 || h < previous) && h > best) best = h;
    }
    return best;
}

// Returns 256 when there is no buffer or the buffer comes out filled, and the number of handles
// otherwise. The handles are gathered in slot order and sorted in descending order afterwards.
uint32_t SFileEnumerateArchiveList(uint64_t* handles, uint32_t capacity) {
    if (!handles || capacity == 0) return 256;
    uint32_t n = 0;
    bool full = false;
    for (ArchiveSlot& slot : System_SVAGlobals::GetArchiveTable().slots) {
        const uint64_t h = std::atomic_ref<uint64_t>(slot.handle).load();
        if (!h) continue;
        if (n == capacity) {
            full = true;
            break;
        }
        handles[n++] = h;
    }
    std::sort(handles, handles + n, [](uint64_t a, uint64_t b) { return a > b; });
    return full || n == capacity ? 256 : n;
}
