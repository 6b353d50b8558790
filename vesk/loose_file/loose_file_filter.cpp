// What the build update must do with each target loose file: nothing, resume, extract, copy from the
// install source folder, verify by hashing, patch from the base content, or download.
#include "common/log.h"
#include "container/container.h"
#include "container/residency_container.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file_storage.h"
#include "patch/patch_index.h"
#include "patch/patch_manifest.h"

#include <oc/path.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {
// Bounds the folder text in MissingFolder and, in FilterLooseFileSet, the joined length of
// installation folder and relative path.
constexpr size_t kPathSize = 1024;
// The capacity of the record array handed to the manifest; the loop that reads the array is held
// to the same limit.
constexpr uint32_t kMaxManifestRecords = 5;

// Orders by the 16 raw key bytes; files with equal keys count as equivalent, so std::sort may
// leave them in any order.
bool ByContentKey(const veskLooseFile* a, const veskLooseFile* b) {
    return std::memcmp(a->file.contentKey.bytes, b->file.contentKey.bytes, 16) < 0;
}

using Action = veskLooseFileAction;

// Of several files with the same content, the one ranked lowest is kept.
int Rank(Action action) {
    switch (action) {
        case Action::kNothing:
            return 0;
        case Action::kExtract:
            return 1;
        case Action::kPatch:
            return 2;
        case Action::kResume:
            return 3;
        case Action::kInstallSource:
            return 4;
        case Action::kVerify:
            return 5;
        case Action::kDownload:
            return 6;
    }
    // A value outside the enum ranks behind every named action, so such a file loses to any
    // duplicate with a named one.
    return 7;
}

// Only the first size bytes count, since records may carry shortened keys: with size 9 the last 7
// bytes may differ. The cap at 16 keeps a larger size from a record within the key.
bool SameKey(const veskKey& a, const veskKey& b, unsigned size) { return a.PrefixEquals(b, size < 16 ? size : 16); }

// Size of a file that may be absent; veskNotFound when it is. The set took only names that stay in
// the folder, and the look refuses any other with veskInvalidParameter.
veskResult SizeOf(const veskInstallFolder& dir, const char* relative, bool& present, uint64_t& size) {
    // Both outputs are cleared before the look, so after any failure the caller reads an absent
    // file of size 0.
    present = false;
    size = 0;
    unsigned long long s = 0;
    const veskResult r = veskLooseFileGetSize64(dir, relative, s);
    if (r == veskNotFound) return veskNotFound;
    if (r != veskSuccess) return r;
    present = true;
    size = s;
    return veskSuccess;
}
// The folder part of a relative path (up to its last separator), 0 when it has none.
size_t FolderLength(const char* relative) {
    // "data/a/b.bin" gives 6, the index of the last separator, so the folder text is "data/a"
    // without it. A lone leading separator gives 0 too, just as a bare name does.
    size_t n = 0;
    for (size_t i = 0; relative[i] != 0; ++i)
        if (relative[i] == '/' || relative[i] == '\\') n = i;
    return n;
}

// Which folder of the installation folder was last found missing: the files below it need no look
// each (a fresh install asks for every file of a folder that is not there).
struct MissingFolder {
    // Not read as terminated text: only the first length bytes count, and what an earlier, longer
    // folder left behind them stays.
    char folder[kPathSize] = {};
    // 0 means that no folder has been learned yet.
    size_t length = 0;
    bool all = false;  // the installation folder itself

    bool Holds(const char* relative) const {
        // A name with ".." or an absolute one always takes the full look, which refuses what leaves
        // the folder.
        if (all) return relative[0] != '/' && relative[0] != '\\' && std::strstr(relative, "..") == nullptr;
        const size_t n = FolderLength(relative);
        // Only files directly in the remembered folder match. With "data" learned, "data/x"
        // (folder length 4) is answered here, while "data/sub/y" (length 8) takes its own look.
        // The comparison minds case, so another spelling merely costs a look.
        return length != 0 && n == length && std::memcmp(folder, relative, n) == 0 &&
               std::strstr(relative, "..") == nullptr;
    }
    // After a file was not found: whether its folder is missing too.
    void Learn(const veskInstallFolder& dir, const char* relative) {
        const size_t n = FolderLength(relative);
        // A name without a folder part teaches nothing, as its folder is the installation folder,
        // which the all flag covers. A folder too long for the buffer is not remembered either;
        // its files are then looked up one by one.
        if (n == 0 || n >= sizeof folder) return;
        char path[kPathSize];
        std::memcpy(path, relative, n);
        path[n] = 0;
        struct stat st;
        const veskResult r = dir.Stat(path, st);
        // The folder is remembered when it is missing or when something other than a directory has
        // its name. Any other error proves nothing and leaves the earlier folder remembered. st is
        // read only after a successful Stat.
        if (r != veskNotFound && (r != veskSuccess || S_ISDIR(st.st_mode))) return;
        // One folder is held at a time, so the new one replaces the last. This pays off when files
        // of the same folder follow each other.
        std::memcpy(folder, relative, n);
        length = n;
    }
};

// SizeOf, answered without a look for a file below the folder last found missing.
veskResult SizeOfBelow(MissingFolder& missing, const veskInstallFolder& dir, const char* relative, bool& present,
                       uint64_t& size) {
    // Gives the same outputs and result as SizeOf does for a missing file, so callers can't tell
    // the two apart.
    if (missing.Holds(relative)) {
        present = false;
        size = 0;
        return veskNotFound;
    }
    const veskResult r = SizeOf(dir, relative, present, size);
    // Costs one more Stat for each missing file whose folder does exist, and saves the look for
    // all later neighbours when it doesn't.
    if (r == veskNotFound) missing.Learn(dir, relative);
    return r;
}
}  // namespace

// True when a is to be kept. A tie keeps a, so among equally ranked duplicates the one met first
// stays.
bool veskLooseFileStorage::CompareDuplicates(const veskLooseFile* a, const veskLooseFile* b) {
    return Rank(a->action) <= Rank(b->action);
}

void veskLooseFileStorage::LookupReplaceablePatches() {
    // The lookups below thus ask the manifest for content keys in ascending order.
    std::sort(m_baseMatched.begin(), m_baseMatched.end(), ByContentKey);
    const veskPatchIndexBinaryReader* index = m_services.patchIndex;  // empty until read
    // A manifest that has not been initialized is treated like none at all; patches then come from
    // the index alone.
    veskPatchManifestBinaryReader* manifest =
        m_services.patchManifest != nullptr && m_services.patchManifest->IsInitialized() ? m_services.patchManifest
                                                                                         : nullptr;
    veskPatchManifestBinaryReader::Scanner* scanner = manifest != nullptr ? manifest->OpenScanner() : nullptr;
    for (veskLooseFile* f : m_baseMatched) {
        // Cleared first, so that a file skipped below counts as having no patch when the filters
        // read it.
        f->replaceable = 0;
        if (f->baseRelation != 2 || f->baseFile.encodingKey == veskInvalidKey) continue;
        const veskKey& base = f->baseFile.encodingKey;
        // Marks the file as patchable but keeps patch values that are already nonzero, so values
        // set earlier win over those of the record.
        auto take = [f](uint32_t first, uint32_t second) {
            f->replaceable = 1;
            if (f->firstPatchValue == 0) f->firstPatchValue = first;
            if (f->secondPatchValue == 0) f->secondPatchValue = second;
        };
        const veskFileBlockDiffPatchRecord* block = index ? index->FindBlockDiffRecord(f->file.encodingKey) : nullptr;
        const veskFileBsDiffPatchRecord* bsdiff = index ? index->FindBSDiffRecord(f->file.encodingKey) : nullptr;
        // A block diff made from this very base is preferred; the other records are used only when
        // there is none. The keys must match because a patch is of use only against the content it
        // was made from.
        if (block != nullptr && SameKey(block->baseKey, base, block->keySize)) {
            f->patchKind = 1;
            take(block->baseSize, block->targetSize);
            f->patchFile = veskFileInfo{};
            f->patchFile.decodedSize = block->patchDecodedSize;
            f->patchFile.encodingKey = block->patchKey;
            f->patchFile.encodedSize = block->patchEncodedSize;
            f->patchFile.espec = block->patchESpec;
            f->patchFile.eKeySize = block->keySize;
            continue;
        }
        veskFileBsDiffPatchRecord records[kMaxManifestRecords];
        uint32_t count = 0;
        // A matching record from the index stands in for the manifest lookup. It is copied into
        // the array so that the loop below treats both sources alike.
        if (bsdiff != nullptr && SameKey(bsdiff->sourceKey, base, bsdiff->sourceKeySize)) {
            records[0] = *bsdiff;
            count = 1;
        } else if (manifest != nullptr) {
            if (scanner != nullptr) {
                const veskResult r = manifest->Find(scanner, f->file.contentKey, m_keySize, records,
                                                    kMaxManifestRecords, count);
                if (r != veskSuccess) {
                    VESK_LOG_ERROR("Failed to locate patch record using scanner. Error(%u) : %s", unsigned(r),
                                   veskResultToString(r));
                    manifest->CloseScanner(scanner);
                    continue;
                }
            } else {
                // Without a scanner, the manifest is searched directly for this one key.
                count = manifest->Find(records, kMaxManifestRecords, f->file.contentKey);
            }
        }
        for (uint32_t i = 0; i < count && i < kMaxManifestRecords; ++i) {
            const veskFileBsDiffPatchRecord& rec = records[i];
            // The manifest is asked by target content only, so its records may start from other
            // sources; those not made from this file's base are passed over.
            if (!SameKey(rec.sourceKey, base, rec.sourceKeySize)) continue;
            f->patchKind = 0;
            take(rec.sourceDecodedSize, rec.secondSourceSize);
            f->patchFile = veskFileInfo{};
            f->patchFile.decodedSize = rec.patchDecodedSize;
            f->patchFile.encodingKey = rec.patchKey;
            f->patchFile.encodedSize = rec.patchEncodedSize;
            f->patchFile.espec = rec.patchESpec;
            f->patchFile.eKeySize = rec.patchKeySize;
        }
    }
    if (scanner != nullptr) manifest->CloseScanner(scanner);
    // Destroying the vector and building it anew in place gives its memory back, which clearing
    // need not do. The list is used up by this: a second call finds no files unless it is filled
    // again. It also leaves no file pointers here when MergeDuplicatePaths later deletes files.
    m_baseMatched.~ocVector();
    new (&m_baseMatched) decltype(m_baseMatched)(g_veskTemporaryMemoryAllocator);
}

// More than a query: when the answer rests on a re-encode record, the file's base and patch fields
// are rewritten to describe that source. With false the file is left as it was.
bool veskLooseFileStorage::IsExtractable(veskLooseFile* file) const {
    veskContainer* container = Container();
    if (container == nullptr) return false;
    // With no buffer given, only the count matters: any resident part of the encoded data is
    // enough, not the whole of it.
    if (container->GetResidentFileSpans(file->file.encodingKey, nullptr, 0, veskSpan{0, file->file.encodedSize}) != 0)
        return true;
    const veskFileReEncodePatchRecord* rec =
        m_services.patchIndex != nullptr ? m_services.patchIndex->FindReEncodeRecord(file->file.encodingKey) : nullptr;
    if (rec == nullptr) return false;
    uint32_t size = 0;
    // The container must know the source, and its size there must exceed the record's sourceSize;
    // an equal size is refused. All changes to the file come after this last test.
    if (container->GetFileSize(rec->sourceKey, size) != veskSuccess || size <= rec->sourceSize) return false;
    file->replaceable = 1;
    file->patchKind = 2;
    if (file->firstPatchValue == 0) file->firstPatchValue = rec->extraSize1;
    if (file->secondPatchValue == 0) file->secondPatchValue = rec->extraSize2;
    file->baseFile = veskFileInfo{};
    // The base carries the target's own content key and decoded size, because re-encoding changes
    // only the encoded form, not the content.
    file->baseFile.contentKey = file->file.contentKey;
    file->baseFile.encodingKey = rec->sourceKey;
    file->baseFile.eKeySize = 9;
    file->baseFile.decodedSize = file->file.decodedSize;
    file->baseFile.encodedSize = size;
    file->baseFile.espec = rec->espec;
    file->baseSource = 2;
    return true;
}

// Compares the file's size with the end of its last resident span. With spans {0, 300} and {500,
// 200} the end is 700, so a 700-byte file matches although bytes 300 to 499 are missing: a match
// means that the record fits the file, not that the file is complete.
bool veskLooseFileStorage::DoesResidencyMatchSize(const veskLooseFileStorageKey& key, const veskFileInfo& info,
                                                  const char* path, uint64_t size) {
    if (m_type != veskLooseFileStorageResidency) return false;
    ocEmbeddedVector<veskSpan64, 8> spans(g_veskTemporaryMemoryAllocator);
    // No recorded span is a plain no, and nothing needs untracking. It also keeps the index of the
    // last span below from wrapping around.
    if (veskLooseFileGetResidentFileSpans(m_residency, key, info.decodedSize, spans) == 0) return false;
    // The spans come sorted by offset, so the last one tells how far the file was written.
    const veskSpan64& last = spans.Data()[spans.Size() - 1];
    if (last.offset + last.size == size) return true;
    VESK_LOG_WARNING("File %s has invalid residency, hashing.", path);
    // A record that disagrees with the disk is dropped, so asking again for the same key finds no
    // spans. A failed removal is only logged; the answer stays false.
    const veskResult r = m_residency->RemoveFile(key);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to untrack loose file %s. Error(%u) : %s", path, unsigned(r), veskResultToString(r));
    return false;
}

// A changed file made from its base content, wherever that content is.
void veskLooseFileStorage::PatchPath(veskLooseFile* file, bool sourcePresent, uint64_t sourceSize) {
    // Data of the target itself, or a re-encodable source, goes before any patching from the base.
    if (IsExtractable(file)) {
        file->action = Action::kExtract;
        return;
    }
    veskContainer* container = Container();
    const veskKey& base = file->baseFile.encodingKey;
    uint32_t size = 0;
    // For a block diff it is enough that the container can tell the base's size; the other kinds
    // need the whole base resident.
    const bool inContainer = container != nullptr && (file->patchKind == 1 ? container->GetFileSize(base, size) == 0
                                                                            : container->IsFileResident(base));
    if (inContainer) {
        file->action = Action::kPatch;
        file->baseSource = 2;
    } else if (sourcePresent && (file->patchKind == 1 || sourceSize == file->baseFile.decodedSize)) {
        // The copy in the install source folder serves as the base. Unless the patch is a block
        // diff, its size must equal the base's decoded size. FilterLooseFileSet puts the file on
        // the identify list, so its content is examined before use.
        file->action = Action::kInstallSource;
        file->baseSource = 1;
    } else {
        file->action = Action::kDownload;
    }
}

veskResult veskLooseFileStorage::FilterForInstall(veskLooseFile* file, bool present, uint64_t size,
                                                  bool sourcePresent, uint64_t sourceSize, bool check,
                                                  bool trustResidency) {
    const uint64_t decoded = file->file.decodedSize;
    bool fullyResident = false;
    if (m_type == veskLooseFileStorageResidency) {
        veskSpan64 span{};
        const uint32_t n = m_residency->GetResidentFileSpans(file->storageKey, &span, 1, veskSpan64{0, decoded});
        // One span must cover everything: for 1000 decoded bytes only {0, 1000} will do. Room for
        // a single span suffices, as a file in several pieces fails the size test anyway.
        fullyResident = n == 1 && span.offset == 0 && span.size == decoded;
        // Spans recorded for a file that is gone would pass for written data later, so they are
        // untracked. This happens in a check as well, ahead of its early return.
        if (!present && n != 0) {
            VESK_LOG_ERROR("File %s has invalid residency.", file->path);
            const veskResult r = m_residency->RemoveFile(file->storageKey);
            if (r != veskSuccess)
                VESK_LOG_ERROR("Failed to untrack loose file %s. Error(%u) : %s", file->path, unsigned(r),
                               veskResultToString(r));
        }
    }
    if (check && !present) return veskNeedsUpdate;
    if (file->baseRelation == 2 && file->replaceable != 0) {
        if (!present) {
            PatchPath(file, sourcePresent, sourceSize);
        } else if (size == decoded) {
            // The size is already the target's, so the patch may have been applied; only a
            // trusted, complete record spares the hashing.
            file->action = trustResidency && fullyResident ? Action::kNothing : Action::kVerify;
        } else if (check) {
            return veskNeedsUpdate;
        } else if (!trustResidency) {
            file->action = Action::kVerify;
        } else if (file->patchKind == 1 || size == file->baseFile.decodedSize) {
            // The file on disk may still be the base, so the base's storage key is asked. With a
            // base of 800 bytes and a target of 1000, an 800-byte file whose base record ends at
            // 800 is patched; without such a record it is hashed first.
            file->action = DoesResidencyMatchSize(file->baseStorageKey, file->baseFile, file->path, size)
                               ? Action::kPatch
                               : Action::kVerify;
        } else {
            // The size fits neither target nor base, so the present file is no use as a base and
            // the content is sought elsewhere.
            PatchPath(file, sourcePresent, sourceSize);
        }
        return veskSuccess;
    }
    if (!present) {
        // Container first, then the install source folder, and the network only when neither has
        // anything.
        file->action = IsExtractable(file) ? Action::kExtract
                       : sourcePresent     ? Action::kInstallSource
                                           : Action::kDownload;
    } else if (size != decoded) {
        if (check) return veskNeedsUpdate;
        // With 1000 decoded bytes, a 600-byte file whose spans end at 600 is an interrupted write
        // and goes on from there. Any other size can't be explained by the record, so the file is
        // hashed.
        file->action = trustResidency && DoesResidencyMatchSize(file->storageKey, file->file, file->path, size)
                           ? Action::kResume
                           : Action::kVerify;
        file->keptUnchecked = file->action == Action::kResume;
    } else if (!trustResidency) {
        file->action = Action::kVerify;
    } else if (fullyResident) {
        file->action = Action::kNothing;
    } else if (DoesResidencyMatchSize(file->storageKey, file->file, file->path, size)) {
        if (check) return veskNeedsUpdate;
        // The size is right but the record has holes, as with {0, 200} and {900, 100} of 1000
        // bytes: the end matches, the middle is still to be written.
        file->action = Action::kResume;
        file->keptUnchecked = 1;
    } else {
        // No usable record is left at this point, which is the usual case for storage without
        // residency. A file whose content changed and has no patch (relation 2), or one without a
        // base build, is hashed.
        file->action =
            (file->baseRelation == 0 || file->baseRelation == 1) && m_hasBase ? Action::kNothing : Action::kVerify;
    }
    return veskSuccess;
}

// For the background run, which prepares data ahead of the install: apart from the two early
// cases, the answer depends on the encoded data in the container and not on the installed file.
void veskLooseFileStorage::FilterForBgdl(veskLooseFile* file, bool present, uint64_t size) {
    if (!m_hasBase) {
        if (present && size == file->file.decodedSize) {
            file->action = DoesResidencyMatchSize(file->storageKey, file->file, file->path, size) ? Action::kNothing
                                                                                                  : Action::kVerify;
            return;
        }
    } else if (file->baseRelation == 0) {
        // Content shared with the base needs nothing fetched, whatever the look at the disk found.
        file->action = Action::kNothing;
        return;
    } else if ((file->baseRelation == 2 && file->replaceable != 0) || file->baseRelation > 2) {
        file->action = Action::kPatch;
        return;
    }
    veskContainer* container = Container();
    veskSpan span{};
    const uint32_t n = container != nullptr ? container->GetResidentFileSpans(file->file.encodingKey, &span, 1,
                                                                              veskSpan{0, file->file.encodedSize})
                                            : 0;
    // For 500 encoded bytes, no span means download, {0, 500} means extract, and {0, 200} means
    // resume. Without a container the count is 0, so the file is downloaded.
    if (n == 0)
        file->action = Action::kDownload;
    else if (n == 1 && span.offset == 0 && span.size == file->file.encodedSize)
        file->action = Action::kExtract;
    else
        file->action = Action::kResume;
}

// The files in content-key order, equal keys in the order given (a stable sort by key): sorted as
// keys beside their positions, so that no comparison reaches into a file.
static void SortByContentKey(ocVector<veskLooseFile*>& files) {
    struct Slot {
        uint64_t head, tail;
        uint32_t index;
    };
    // Bytes 0,0,0,0,0,0,1,2 become 258. With the first byte the most significant, comparing the
    // two halves as numbers gives the same order as comparing the key byte by byte, on any
    // platform.
    auto bigEndian = [](const unsigned char* p) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
        return v;
    };
    ocVector<Slot> slots(g_veskTemporaryMemoryAllocator);
    slots._GrowToSize(files.Size());
    for (uint32_t i = 0; i < files.Size(); ++i) {
        const unsigned char* key = files[i]->file.contentKey.bytes;
        slots.EmplaceBack(Slot{bigEndian(key), bigEndian(key + 8), i});
    }
    std::sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
        if (a.head != b.head) return a.head < b.head;
        if (a.tail != b.tail) return a.tail < b.tail;
        // std::sort does not keep the order of equal elements; the original position does it here,
        // and it makes every slot distinct.
        return a.index < b.index;
    });
    ocVector<veskLooseFile*> sorted(g_veskTemporaryMemoryAllocator);
    sorted._GrowToSize(files.Size());
    for (const Slot& slot : slots) sorted.EmplaceBack(files[slot.index]);
    files = std::move(sorted);
}

// Leaves one file for each content key. The paths of the others are kept in m_duplicates and their
// objects are deleted, so pointers to them must not be held past this call.
void veskLooseFileStorage::MergeDuplicatePaths() {
    SortByContentKey(m_looseFiles);
    ocVector<veskLooseFile*> kept(g_veskTemporaryMemoryAllocator);
    kept._GrowToSize(m_looseFiles.Size());
    for (uint32_t i = 0; i < m_looseFiles.Size();) {
        veskLooseFile* keep = m_looseFiles[i];
        uint32_t j = i + 1;
        // Sorting has put equal keys side by side, so one run from i to j holds all files of a
        // content.
        for (; j < m_looseFiles.Size() && m_looseFiles[j]->file.contentKey == keep->file.contentKey; ++j) {
            veskLooseFile* other = m_looseFiles[j];
            // Duplicates that are all complete need no work; a single unfinished one among them
            // sets the flag.
            if (keep->action != Action::kNothing || other->action != Action::kNothing) m_duplicatesNeedWork = true;
            // Reached only for a second file with the same key, so content with a single path gets
            // no entry.
            DuplicatedFile& d = m_duplicates.Emplace(keep->file.contentKey, keep).entry->value;
            // With the actions download, extract, extract (ranks 6, 1, 1) the second file replaces
            // the first, and the third loses the tie. The second is kept, and the paths of the
            // first and third are listed.
            if (CompareDuplicates(keep, other)) {
                // The path is read before Delete, which ends the object that holds it.
                d.paths.PushBack(other->path);
                m_pool.Delete(other);
            } else {
                d.paths.PushBack(keep->path);
                m_pool.Delete(keep);
                keep = other;
                // The entry still points to the file just deleted, so it must be moved to the new
                // one.
                d.kept = keep;
            }
        }
        kept.EmplaceBack(keep);
        i = j;
    }
    // The old list still holds pointers to deleted files; replacing it drops them.
    m_looseFiles = std::move(kept);
}

veskResult veskLooseFileStorage::FilterLooseFileSet(uint32_t flags, bool check) {
    const bool background = (flags & veskBuildUpdateFlagBackground) != 0;
    const bool trust = (flags & veskBuildUpdateFlagTrustResidency) != 0;
    // Must run before the loop, as the filters read the replaceable and patchKind values set here.
    LookupReplaceablePatches();
    m_filterResults.Clear();
    m_filterResults._GrowToSize(m_looseFiles.Size());
    m_identifyList.Clear();
    const size_t dirLength = std::strlen(m_installDir);
    MissingFolder missingInstall, missingSource;
    // A folder not there holds none of the files: a fresh install asks for none of them.
    veskResult there = veskSuccess;
    // Only a definite "not found" lets the looks be skipped. After any other failure each file is
    // looked up, and the error shows there.
    missingInstall.all = m_installFolder->Descriptor(false, there) < 0 && there == veskNotFound;
    missingSource.all = m_installSourceFolder != nullptr && m_installSourceFolder->Descriptor(false, there) < 0 &&
                        there == veskNotFound;
    for (veskLooseFile* f : m_looseFiles) {
        // Two characters are set aside, for the separator and the terminating null: with a folder
        // of 22 characters a path of 1000 passes and one of 1001 fails. One path too long ends the
        // whole pass.
        if (std::strlen(f->path) + dirLength > kPathSize - 1 - 1) {
            VESK_LOG_ERROR("Loose file '%s' path is too long for install directory '%s'", f->path, m_installDir);
            return veskPathTooLong;
        }
        bool present = false;
        uint64_t size = 0;
        veskResult r = SizeOfBelow(missingInstall, *m_installFolder, f->path, present, size);
        // A missing file is an ordinary answer; any other error in the installation folder stops
        // the pass.
        if (r != veskSuccess && r != veskNotFound) return r;
        if (background) {
            FilterForBgdl(f, present, size);
        } else {
            bool sourcePresent = false;
            uint64_t sourceSize = 0;
            if (m_installSourceFolder != nullptr) {
                r = SizeOfBelow(missingSource, *m_installSourceFolder, f->path, sourcePresent, sourceSize);
                if (r != veskSuccess && r != veskNotFound) {
                    VESK_LOG_ERROR("Failed to get source-dir data for %s, skipping. Error(%u) : %s", f->path,
                                   unsigned(r), veskResultToString(r));
                    // The source folder is optional, so an error there costs only this source: the
                    // file is filtered as if it were not in it.
                    sourcePresent = false;
                }
            }
            r = FilterForInstall(f, present, size, sourcePresent, sourceSize, check, trust);
            // In a check this is also the early way out, with veskNeedsUpdate; m_filterResults
            // then holds only the files before this one.
            if (r != veskSuccess) return r;
        }
        // Recorded before duplicates are merged, so every path has its own result. The values are
        // taken out of the file, which may be deleted by the merge.
        m_filterResults.EmplaceBack(
            veskLooseFileFilterResult{f->baseRelation, f->path, f->file.contentKey, f->file.decodedSize,
                                      f->looseFileType});
    }
    // An install check leaves the list and its files alone, so each duplicate is judged by itself
    // below.
    if (!check || background) MergeDuplicatePaths();
    for (veskLooseFile* f : m_looseFiles) {
        switch (f->action) {
            case Action::kInstallSource:
            case Action::kVerify:
                // Filled only after the merge, so the list holds no file that the merge deleted.
                m_identifyList.EmplaceBack(f);
                break;
            case Action::kExtract:
            case Action::kPatch:
                // An install check counts pending extraction or patching as an update; a
                // background check does not, and fails only on files to resume or download.
                if (check && !background) return veskNeedsUpdate;
                break;
            case Action::kResume:
            case Action::kDownload:
                if (check) return veskNeedsUpdate;
                break;
            default:
                break;
        }
    }
    // In a check, success does not yet mean that every file is right: files to be hashed or copied
    // may still wait in m_identifyList.
    return veskSuccess;
}
