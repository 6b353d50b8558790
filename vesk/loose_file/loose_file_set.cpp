// The set of target loose files built from the install manifests, the files only the base build
// has, and the copies or links of files listed under several paths.
#include "common/log.h"
#include "container/residency_container.h"
#include "encoding_table/encoding_table.h"
#include "install_manifest/install_manifest.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file_storage.h"

#include <oc/murmur.h>
#include <oc/path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kPathSize = 1024;

// A failed Stat of whatever cause counts as absent, so a name that cannot be looked up is treated
// like one that is gone.
bool Exists(const veskInstallFolder& dir, const char* relative) {
    struct stat st;
    return dir.Stat(relative, st) == veskSuccess;
}

// Both regular files of the folder, of one size and the same bytes.
bool SameBytes(const veskInstallFolder& dir, const char* a, const char* b) {
    // -1 marks a descriptor that was never opened. The chain below stops at its first failure, so
    // b may never be opened, and the closes at the end rely on this mark.
    int fa = -1, fb = -1;
    struct stat sa, sb;
    // The order matters: fstat needs both descriptors, and the type and size tests need both stats
    // filled in. Once a step fails, same is false and the loop below never looks at sa.
    bool same = dir.OpenFile(a, O_RDONLY, fa) == veskSuccess && dir.OpenFile(b, O_RDONLY, fb) == veskSuccess &&
                fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
                sa.st_size == sb.st_size;
    // Two buffers of 64 KiB sit on the stack, so the calling thread needs well over 128 KiB of it.
    char ba[65536], bb[65536];
    // Two empty files are equal without a read. A pair of 100000 bytes takes two rounds when the
    // reads come back full, 65536 bytes and then 34464.
    for (off_t at = 0; same && at < sa.st_size;) {
        const ssize_t n = pread(fa, ba, sizeof ba, at);
        // A short read of a is fine, since b is then asked for just those n bytes, but b has to
        // deliver them all. An error or an early end gives "different" and ends the loop, which
        // costs FinalizeFiles no more than a fresh copy.
        same = n > 0 && pread(fb, bb, size_t(n), at) == n && std::memcmp(ba, bb, size_t(n)) == 0;
        at += n;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}
}  // namespace

// Hashes the first nine bytes of the key and no more. Keys that a table with this hash holds to be
// equal must therefore agree in those bytes, or a lookup would miss them; keys that differ later
// on merely share a hash.
uint32_t veskLooseFileStorage::KeyHash9::operator()(const veskKey& k) const {
    return ocMurmurHashData32(k.bytes, 9, 0);
}

namespace {
// Running out of memory is reported here, because the constructor and FreeManifests store the
// result without a test of their own.
veskInstallManifestBinaryReader* MakeManifestReader() {
    veskInstallManifestBinaryReader* reader =
        g_veskTemporaryMemoryAllocator.New<veskInstallManifestBinaryReader>(g_veskTemporaryMemoryAllocator);
    if (reader == nullptr) _ocOutOfMemory(sizeof(veskInstallManifestBinaryReader));
    return reader;
}
}  // namespace

// Both readers exist from construction on, so the parse calls use them without a null test.
// Whether a reader holds a manifest is told by m_targetParsed and m_baseParsed, not by its
// pointer.
veskLooseFileStorage::veskLooseFileStorage()
    : m_targetManifest(MakeManifestReader()), m_baseManifest(MakeManifestReader()) {}

veskLooseFileStorage::~veskLooseFileStorage() {
    // Has to come first: Terminate runs FreeManifests, which deletes the readers and puts new ones
    // in their place. The two deletes below take those new ones; done earlier, they would leave
    // Terminate with pointers already deleted.
    Terminate();
    g_veskTemporaryMemoryAllocator.Delete(m_baseManifest);
    g_veskTemporaryMemoryAllocator.Delete(m_targetManifest);
}

// Puts the manifests back to their state after construction, with new readers, no buffers and
// nothing parsed. The readers go before the buffers they were initialized over. Until this has
// run, the allocate calls refuse to replace a buffer that is still held.
void veskLooseFileStorage::FreeManifests() {
    g_veskTemporaryMemoryAllocator.Delete(m_targetManifest);
    m_targetManifest = MakeManifestReader();
    g_veskTemporaryMemoryAllocator.Delete(m_baseManifest);
    m_baseManifest = MakeManifestReader();
    if (m_targetBuffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_targetBuffer);
    if (m_baseBuffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_baseBuffer);
    m_targetBuffer = m_baseBuffer = nullptr;
    m_targetBufferSize = m_baseBufferSize = 0;
    m_targetParsed = m_baseParsed = false;
}

// The caller fills the returned buffer and then calls ParseTargetManifestData. Null means either
// that the allocation failed or that a buffer is already held.
void* veskLooseFileStorage::AllocateTargetManifestBuffer(uint32_t size) {
    if (m_targetBuffer != nullptr) return nullptr;
    // An empty manifest still gets a block of one byte, because a non-null pointer is what says
    // that a manifest was given. The recorded size stays 0.
    m_targetBuffer = g_veskTemporaryMemoryAllocator.Alloc(size == 0 ? 1 : size, 16);
    m_targetBufferSize = m_targetBuffer != nullptr ? size : 0;
    return m_targetBuffer;
}

void* veskLooseFileStorage::AllocateBaseManifestBuffer(uint32_t size) {
    if (m_baseBuffer != nullptr) return nullptr;
    m_baseBuffer = g_veskTemporaryMemoryAllocator.Alloc(size == 0 ? 1 : size, 16);
    m_baseBufferSize = m_baseBuffer != nullptr ? size : 0;
    return m_baseBuffer;
}

// A manifest that does not parse leaves its buffer in place and m_targetParsed false. A new target
// buffer can then be had only after FreeManifests.
veskResult veskLooseFileStorage::ParseTargetManifestData() {
    if (m_targetBuffer == nullptr) return veskUnknownFailure;
    const veskResult r = m_targetManifest->Initialize(m_targetBuffer, m_targetBufferSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize target install manifest. Error(%u) : %s.", unsigned(r),
                       veskResultToString(r));
        return r;
    }
    m_targetParsed = true;
    return veskSuccess;
}

veskResult veskLooseFileStorage::ParseBaseManifestData() {
    if (m_baseBuffer == nullptr) return veskUnknownFailure;
    const veskResult r = m_baseManifest->Initialize(m_baseBuffer, m_baseBufferSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to initialize base install manifest. Error(%u) : %s.", unsigned(r),
                       veskResultToString(r));
        // Unlike the target's, a base buffer that does not parse is dropped at once. The base is
        // optional: GenerateLooseFileSet skips its pass while m_baseParsed is false, and a new
        // base buffer can be allocated straight away.
        g_veskTemporaryMemoryAllocator.Free(m_baseBuffer);
        m_baseBuffer = nullptr;
        m_baseBufferSize = 0;
        return r;
    }
    m_baseParsed = true;
    return veskSuccess;
}

// With residency the key covers the path too, so one content listed under two paths gets two
// records. For other types the content key alone decides and both paths share one key. The result
// depends on m_type, which Initialize may still change, so keys must be made after it.
veskLooseFileStorageKey veskLooseFileStorage::KeyFor(const veskKey& contentKey, const char* path) const {
    return m_type == veskLooseFileStorageResidency ? veskLooseFileGenerateResidencyKey(contentKey, path)
                                                   : veskLooseFileStorageKey(contentKey);
}

// Runs the target pass before the base pass, because BaseEntry looks its names up in the map that
// TargetEntry fills. The callbacks leave their own failures in m_error, which is tested apart from
// what Query returns.
veskResult veskLooseFileStorage::GenerateLooseFileSet(const char* targetTagQuery, veskEncodingTableReader* target,
                                                      const char* baseTagQuery, veskEncodingTableReader* base) {
    if (m_targetBuffer == nullptr && m_baseBuffer == nullptr) return veskUnknownFailure;
    if (target == nullptr) return veskInvalidParameter;
    m_targetTable = target;
    m_baseTable = base;
    // Starts at 16 bytes and becomes the smaller key size of the manifests in use. With 16 in the
    // target and 9 in the base, BaseEntry compares nine bytes.
    m_keySize = 16;
    m_error = veskSuccess;
    if (m_targetParsed) {
        m_keySize = m_targetManifest->GetCKeySize();
        // Room for half the entries is set aside, 500 for a manifest of 1000, since it is not yet
        // known how many the tag query will pass.
        const uint32_t n = m_targetManifest->GetEntryCount() / 2;
        m_pathMap.Reserve(n, n);
        m_targetKeys.Reserve(n, n);
        m_baseMatched._GrowToSize(n);
        const veskResult r = m_targetManifest->Query(targetTagQuery, &OnTargetEntry, this);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to iterate the target install manifest. Error(%u) : %s.", unsigned(r),
                           veskResultToString(r));
            return r;
        }
    }
    // Skipped once the target pass has failed. With no target parsed the map is empty, so
    // BaseEntry finds no match and treats what it gets as files of the base alone.
    if (m_baseParsed && m_error == veskSuccess) {
        m_keySize = std::min<uint32_t>(m_keySize, m_baseManifest->GetCKeySize());
        const veskResult r = m_baseManifest->Query(baseTagQuery, &OnBaseEntry, this);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to iterate the base install manifest. Error(%u) : %s.", unsigned(r),
                           veskResultToString(r));
            return r;
        }
        m_hasBase = true;
    }
    // The map serves only to match the two passes, so its memory is given back here, also when a
    // callback failed. Building a new one in place leaves a valid empty map for the next set and
    // for the destructor.
    m_pathMap.~ocHashMap();
    new (&m_pathMap) decltype(m_pathMap)(g_veskTemporaryMemoryAllocator);
    // Files gathered before the failure stay in m_looseFiles and in the counters until Terminate
    // clears them.
    if (m_error != veskSuccess) {
        VESK_LOG_ERROR("Failed to generate loose file set. Error(%u) : %s.", unsigned(m_error),
                       veskResultToString(m_error));
        return m_error;
    }
    return veskSuccess;
}

bool veskLooseFileStorage::OnTargetEntry(void* context, const veskInstallManifestEntry& entry) {
    return static_cast<veskLooseFileStorage*>(context)->TargetEntry(entry);
}

// Keeps the iteration going whatever happens to an entry: trouble in the base is logged and does
// not end the set, while a bad target entry does.
bool veskLooseFileStorage::OnBaseEntry(void* context, const veskInstallManifestEntry& entry) {
    static_cast<veskLooseFileStorage*>(context)->BaseEntry(entry);
    return true;
}

bool veskLooseFileStorage::TargetEntry(const veskInstallManifestEntry& entry) {
    // One hash of the name: a name seen before finds its file, a new one gets its place now (a failure
    // below ends the set, and the map with it).
    const auto placed = m_pathMap.Emplace(entry.name, nullptr);
    // A name may come up again with the same content, and is then counted once. With other content
    // there is no telling which of the two belongs at that path, so the set fails.
    if (!placed.inserted) {
        if (placed.entry->value->file.contentKey.PrefixEquals(entry.contentKey, m_targetManifest->GetCKeySize()))
            return true;
        VESK_LOG_ERROR("Tag selection caused collision for loose file with path %s. Invalid tag query.", entry.name);
        m_error = veskInvalidParameter;
        return false;
    }
    // A name that would leave the installation folder ends the set before any file is touched.
    if (!ocIsNameInside(entry.name)) {
        veskInstallPathLogRefusal(entry.name);
        m_error = veskInvalidParameter;
        return false;
    }
    // Until the file is in m_looseFiles nothing else would give it back to the pool, so the
    // failure path below does so itself. From then on Terminate does.
    veskLooseFile* file = m_pool.New();
    const veskResult r = m_targetTable->GetFileInfo(entry.contentKey, m_targetManifest->GetCKeySize(), file->file);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to translate c-key '%s' with path '%s'. Error(%u) : %s",
                       veskKeyText(entry.contentKey).text, entry.name, unsigned(r), veskResultToString(r));
        m_error = r;
        m_pool.Delete(file);
        return false;
    }
    placed.entry->value = file;
    m_targetKeys.Insert(file->file.encodingKey);
    m_totalSize += file->file.decodedSize;
    // Set after GetFileInfo, so that these values replace whatever the lookup left in the same
    // fields.
    file->file.contentKey = entry.contentKey;
    file->file.patchRecordCount = 0;
    file->file.patchId = nullptr;
    file->storageKey = KeyFor(entry.contentKey, entry.name);
    file->firstPatchValue = 0;
    // Keeps the pointer and not the text, so the name has to stay valid as long as the file is
    // used.
    file->path = entry.name;
    // 1 stands for a file that no base entry has matched. BaseEntry turns it into 0 when the base
    // has the same content at this path, and into 2 when the content differs.
    file->baseRelation = 1;
    file->looseFileType = entry.looseFileType;
    m_looseFiles.EmplaceBack(file);
    ++m_targetFiles;
    // Each file starts out as the target's alone, and a match in BaseEntry moves it to m_both. Ten
    // target files of which seven are matched once each end as 3 and 7.
    ++m_targetOnly;
    return true;
}

void veskLooseFileStorage::BaseEntry(const veskInstallManifestEntry& entry) {
    veskLooseFile** known = m_pathMap.FindValue(entry.name);
    if (known == nullptr) {
        // Only the base build has it: removed from the installation folder later, so the name must
        // stay inside it.
        char joined[kPathSize];
        // The joined path is needed for this check only; what is stored is the relative name,
        // which the removal resolves against the install folder. A refused name is neither counted
        // nor listed for removal.
        if (ocConcatPathChecked(joined, sizeof joined, m_installDir, entry.name) != ocResult::Success) {
            veskInstallPathLogRefusal(entry.name);
            return;
        }
        m_obsoleteKeys.EmplaceBack(KeyFor(entry.contentKey, entry.name));
        m_obsoletePaths.EmplaceBack(entry.name);
        ++m_baseOnly;
        return;
    }
    veskLooseFile* file = *known;
    m_baseMatched.EmplaceBack(file);
    --m_targetOnly;
    ++m_both;
    // The key is compared over the shorter of the two key sizes, so the decoded size has to agree
    // as well.
    if (file->file.decodedSize == entry.size && file->file.contentKey.PrefixEquals(entry.contentKey, m_keySize)) {
        file->baseRelation = 0;
        return;
    }
    file->baseRelation = 2;
    file->baseStorageKey = KeyFor(entry.contentKey, entry.name);
    file->baseFile = veskFileInfo{};
    // Taken from the manifest first, so that content key and size are there even without a base
    // encoding table.
    file->baseFile.contentKey = entry.contentKey;
    file->baseFile.decodedSize = uint32_t(entry.size);
    if (m_baseTable != nullptr) {
        const veskResult r =
            m_baseTable->GetFileInfo(entry.contentKey, m_targetManifest->GetCKeySize(), file->baseFile);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to get file info from base encoding table. Error (%u): %s", unsigned(r),
                           veskResultToString(r));
            // A failed lookup is not an error of the set: the file stays at relation 2, with no
            // encoding key for its base version.
            file->baseFile.encodingKey = veskKey{};
        }
    }
    file->baseFile.espec = nullptr;
}

bool veskLooseFileStorage::IsLooseFile(const veskKey& encodingKey) const { return m_targetKeys.Contains(encodingKey); }

// Asks the disk and not just the list, and stops at the first file found. After
// RemoveObsoleteFiles it turns true again only for a file that stayed or came back.
bool veskLooseFileStorage::HasObsoleteFiles() {
    if (m_installFolder == nullptr) return false;
    for (const char* p : m_obsoletePaths)
        if (Exists(*m_installFolder, p)) return true;
    return false;
}

veskResult veskLooseFileStorage::RemoveObsoleteFiles() {
    // A file the build dropped that stays is logged, and fails nothing.
    veskInstallFailureHold tolerated;
    for (const char* p : m_obsoletePaths)
        if (m_installFolder != nullptr && veskLooseFileRemove(*m_installFolder, p, m_services.instance,
                                                              m_deleteCallback, m_deleteContext) != veskSuccess)
            VESK_LOG_ERROR("Failed to remove obsolete loose file %s", p);
    if (m_type == veskLooseFileStorageResidency) {
        for (const veskLooseFileStorageKey& key : m_obsoleteKeys) {
            const veskResult r = m_residency->RemoveFile(key);
            // A missing record is no error, since a base file need not have been recorded and an
            // earlier run may have removed it already.
            if (r != veskSuccess && r != veskNotFound)
                VESK_LOG_ERROR("Failed to remove obsolete file from storage. Error(%u) : %s", unsigned(r),
                               veskResultToString(r));
        }
    }
    return veskSuccess;
}

// Null when no duplicates are listed for the content. The result points into m_duplicates, which
// Terminate rebuilds, so it must not be kept beyond that.
const ocEmbeddedVector<const char*, 8>* veskLooseFileStorage::DuplicatePaths(const veskKey& contentKey) const {
    const DuplicatedFile* d = m_duplicates.FindValue(contentKey);
    return d != nullptr ? &d->paths : nullptr;
}

// Gives each further path of a duplicated content its copy of the kept file, then drops the
// residency records that no file of the set claims. A failed copy decides the result; trouble with
// records is logged or passed over. The install folder must be open if there are duplicates.
veskResult veskLooseFileStorage::FinalizeFiles() {
    const bool residency = m_type == veskLooseFileStorageResidency;
    ocVector<veskLooseFileStorageKey> known(g_veskTemporaryMemoryAllocator);
    ocHashSet<veskLooseFileStorageKey> keep(g_veskTemporaryMemoryAllocator);
    // The existing keys are read before the loop adds any. If that fails, stale records may stay
    // behind, but the copies are still made.
    if (residency) {
        if (m_residency->CollectAllKeys(known) != veskSuccess)
            VESK_LOG_WARNING("Unable to clear potentially stale residency.");
        for (const veskLooseFile* f : m_looseFiles) keep.Insert(f->storageKey);
    }
    veskResult result = veskSuccess;
    // Every path here passed the set's own check of names; the copy refuses any other again.
    for (auto& entry : m_duplicates) {
        // After a failed copy the remaining duplicates are not visited, so their keys are missing
        // from keep and the last pass drops their old records. A later run records them again once
        // SameBytes finds them whole.
        if (result != veskSuccess) break;
        const veskLooseFile* kept = entry.value.kept;
        for (const char* p : entry.value.paths) {
            const veskLooseFileStorageKey key = veskLooseFileGenerateResidencyKey(kept->file.contentKey, p);
            if (SameBytes(*m_installFolder, kept->path, p)) {
                // A copy from an earlier run: left as it is, and recorded whole.
                if (residency) {
                    keep.Insert(key);
                    const veskResult r = m_residency->ReserveFile(key, kept->file.decodedSize, true);
                    if (r != veskSuccess)
                        VESK_LOG_WARNING("Failed to update duplicate residency(b) for file %s. Error(%u) : %s", p,
                                         unsigned(r), veskResultToString(r));
                }
                continue;
            }
            if (residency) {
                // The old record goes before the copy starts and a new one comes after it has
                // succeeded, so a copy cut short is not recorded as whole. The key must be in keep
                // all the same: if it was among the known ones, the last pass would otherwise
                // remove the new record.
                keep.Insert(key);
                const veskResult r = m_residency->RemoveFile(key);
                if (r != veskSuccess && r != veskNotFound)
                    VESK_LOG_WARNING("Failed to update duplicate residency(a) for file %s. Error(%u) : %s", p,
                                     unsigned(r), veskResultToString(r));
            }
            VESK_LOG_DEBUG("Copying duplicate loose file \"%s\"->\"%s\".", kept->path, p);
            const veskResult c = m_installFolder->CopyTo(kept->path, *m_installFolder, p);
            if (c != veskSuccess) {
                result = c;
                break;
            }
            if (residency) {
                const veskResult r = m_residency->ReserveFile(key, kept->file.decodedSize, true);
                if (r != veskSuccess)
                    VESK_LOG_WARNING("Failed to update duplicate residency(b) for file %s. Error(%u) : %s", p,
                                     unsigned(r), veskResultToString(r));
            }
        }
    }
    // With A, B and C known and A, C and D to keep, B alone is removed. This also runs after a
    // failed copy.
    if (residency)
        for (const veskLooseFileStorageKey& k : known)
            if (!keep.Contains(k)) m_residency->RemoveFile(k);
    return result;
}
