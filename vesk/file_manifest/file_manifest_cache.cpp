// The instance's file-manifest cache. Containers are read under the shared lock and changed under
// the exclusive one; manifests are read and initialised outside the lock, and the first reader
// entered under a key wins.
#include "file_manifest/file_manifest_cache.h"
#include <vesk/memory.h>
#include "common/log.h"
#include "encoding_table/encoding_table.h"

#include <cstring>

namespace {

// sizeof counts the terminating zero, so the users of this constant subtract one: six characters
// are compared, and the same six are skipped to reach the name.
constexpr char kPseudoPrefix[] = ".vesk:";
constexpr uint32_t kAsyncReadPriority = 2;

// Releases the lock on scope exit, so early returns need no cleanup. The methods below don't nest
// holds: one that needs another locking method calls it before taking its own hold or after
// releasing it.
struct SharedHold {
    explicit SharedHold(ocSharedMutex& m) : m(m) { ocAcquireSharedLock(m); }
    ~SharedHold() { ocReleaseSharedLock(m); }
    ocSharedMutex& m;
};

struct ExclusiveHold {
    explicit ExclusiveHold(ocSharedMutex& m) : m(m) { ocAcquireLock(m); }
    ~ExclusiveHold() { ocReleaseLock(m); }
    ocSharedMutex& m;
};

// Keeps the first size bytes and zeroes the rest; sizes above 16 keep the whole key. With size 9,
// bytes 0 to 8 survive and 9 to 15 become zero. Key equality covers all 16 bytes, so a stored key
// and the key looked up must be cut to the same size to match.
veskKey CutKey(const veskKey& key, uint32_t size) {
    veskKey k{};
    std::memcpy(k.bytes, key.bytes, size < 16 ? size : 16);
    return k;
}

bool IsZero(const veskKey& k) {
    return k == veskKey{};
}

}  // namespace

veskFileManifestCache::veskFileManifestCache(const veskFileManifestCacheServices& services)
    : m_services(services), m_loaded(g_veskPersistentMemoryAllocator), m_subManifests(g_veskPersistentMemoryAllocator) {
    ocCreateMutex(m_mutex);
    m_loaded.Reserve(16, 0);
    m_subManifests.Reserve(16, 0);
}

veskFileManifestCache::~veskFileManifestCache() {
    // Terminate takes the lock, so it has to run before the mutex is destroyed.
    Terminate();
    ocDestroyMutex(m_mutex);
}

// Without a root the full 16 bytes are reported, which leaves keys uncut. It takes the shared lock
// itself, so code already holding the lock reads m_root directly, as ScanNext does.
uint8_t veskFileManifestCache::RootEKeySize() {
    SharedHold hold(m_mutex);
    return m_root ? m_root->GetEKeySize() : 16;
}

veskResult veskFileManifestCache::Initialize(const veskBuildConfig::ManifestInfo& root,
                                             const ocVector<veskBuildConfig::ManifestInfo>& subManifests,
                                             const void* data, const ReaderPtr& reader) {
    veskFileInfo info;
    veskFileInfoFromManifestInfo(root, info);
    if (!reader || !reader->Initialize(data, info.decodedSize)) return veskInvalidParameter;
    ExclusiveHold hold(m_mutex);
    auto inserted = m_loaded.Emplace(info.encodingKey, reader);
    // Taken from the map entry and not from the argument: if the key was already entered, the root
    // and the map still share one reader.
    m_root = inserted.entry->value;
    const uint8_t size = m_root->GetEKeySize();
    // Cut to the root's key size because ScanNext cuts scanned keys the same way before looking
    // them up here. This needs m_root to be set first.
    for (const auto& sub : subManifests) m_subManifests.Insert(CutKey(sub.encodingKey, size));
    return veskSuccess;
}

// Enters a manifest whose data the caller already has. On success out may be a different reader
// from the one passed in, if the key was entered earlier, so callers should go on with out. On
// failure out is left unchanged.
veskResult veskFileManifestCache::InitializeReader(const veskFileInfo& file, const void* data, const ReaderPtr& reader,
                                                   ReaderPtr& out) {
    if (!reader || !reader->Initialize(data, file.decodedSize)) return veskInvalidParameter;
    ExclusiveHold hold(m_mutex);
    out = m_loaded.Emplace(file.encodingKey, reader).entry->value;
    return veskSuccess;
}

// Returns a copy made under the lock. Its own reference keeps the reader alive if another thread
// unloads the manifest afterwards; the pointer into the map would not be usable past the hold.
veskFileManifestCache::ReaderPtr veskFileManifestCache::FindLoaded(const veskKey& key) {
    SharedHold hold(m_mutex);
    ReaderPtr* found = m_loaded.FindValue(key);
    return found ? *found : ReaderPtr();
}

uint32_t veskFileManifestCache::GetLoadedCount() {
    SharedHold hold(m_mutex);
    return m_loaded.Size();
}

// Reads the manifest straight into the buffer that Allocate provides, without first checking
// whether the key is loaded. Two threads may therefore load the same manifest at once; both get
// the reader entered first, and the other one is dropped.
veskResult veskFileManifestCache::LoadManifest(const veskFileInfo& file, ReaderPtr& out) {
    unsigned char* data = nullptr;
    ReaderPtr reader = veskFileManifestReader::Allocate(file.decodedSize, data);
    if (!reader) return veskUnknownFailure;

    uint32_t bytes = 0;
    veskResult r = m_services.blockingRead(m_services.context, file, data, 0, file.decodedSize, bytes, 0);
    // A short read counts as a failure too: 600 bytes of a 1000-byte manifest lead to the second
    // attempt, which asks for the whole file again and not for the remaining 400.
    if (r != veskSuccess || bytes != file.decodedSize) {
        bytes = 0;
        // From here on the result is that of the second attempt; the blocking read's own error is
        // replaced, with veskNotAvailable when there is no operation to use.
        r = m_services.operationRead == nullptr
                ? veskNotAvailable
                : m_services.operationRead(m_services.context, file, data, file.decodedSize, kAsyncReadPriority, bytes);
        if (r == veskSuccess && bytes != file.decodedSize) r = veskDataError;
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to read file manifest: %s. Error (%u): %s", veskKeyText(file.encodingKey).c_str(),
                           unsigned{r}, veskResultToString(r));
            return r;
        }
    }
    // Done before the reader is entered, so other threads can't find one that is only partly set
    // up.
    if (!reader->Initialize(data, file.decodedSize)) return veskInvalidParameter;
    ExclusiveHold hold(m_mutex);
    out = m_loaded.Emplace(file.encodingKey, reader).entry->value;
    return veskSuccess;
}

// Resolves a path one manifest at a time. For "a/b:c/d" the root looks up "a/b" and leaves the
// cursor on the colon; the manifest stored under that file's encoding key then looks up "c/d". On
// success info and reader describe the last part. On failure info may hold an earlier part. The
// path must not be null, which the callers check.
veskResult veskFileManifestCache::GetInfoAndReader(const char* path, veskFileInfo& info, ReaderPtr& reader,
                                                   bool loadMissing) {
    ReaderPtr current;
    {
        SharedHold hold(m_mutex);
        current = m_root;
    }
    if (!current) return veskNotFound;
    const char* cursor = path;
    for (;;) {
        if (!current->GetFileInfo(cursor, info)) return veskNotFound;
        if (*cursor != ':') {
            reader = current;
            return veskSuccess;
        }
        ++cursor;
        ReaderPtr next = FindLoaded(info.encodingKey);
        if (!next) {
            // Callers that must not cause reads get veskNotFound when a manifest along the path
            // isn't loaded.
            if (!loadMissing) return veskNotFound;
            veskResult r = LoadManifest(info, next);
            if (r != veskSuccess) return r;
        }
        // Holds a reference to the manifest being searched, so unloading it meanwhile doesn't end
        // its life during the walk.
        current = next;
    }
}

veskResult veskFileManifestCache::GetFileInfo(const char* path, veskFileInfo& info, bool loadMissing) {
    const veskBuildConfig& config = *m_services.buildConfig;
    // An empty path means the root manifest itself, answered from the build configuration, so it
    // works even when no root is loaded.
    if (path == nullptr || *path == '\0') {
        veskFileInfoFromManifestInfo(config.rootFileManifest, info);
        return veskSuccess;
    }
    if (std::strncmp(path, kPseudoPrefix, sizeof kPseudoPrefix - 1) == 0) {
        // Cleared first so that an unknown name leaves the content key zero, which the return
        // below turns into veskNotFound. A build entry with a zero content key ends the same way.
        info = veskFileInfo{};
        const char* name = path + sizeof kPseudoPrefix - 1;
        const struct {
            const char* name;
            const veskBuildConfig::ManifestInfo* entry;
        } table[] = {{"download_manifest", &config.downloadManifest},
                     {"encoding_table", &config.encodingTable},
                     {"install_manifest", &config.installManifest},
                     {"size_manifest", &config.sizeManifest}};
        for (const auto& row : table)
            if (std::strcmp(name, row.name) == 0) veskFileInfoFromManifestInfo(*row.entry, info);
        return IsZero(info.contentKey) ? veskNotFound : veskSuccess;
    }
    ReaderPtr reader;
    veskResult r = GetInfoAndReader(path, info, reader, loadMissing);
    if (r != veskSuccess) return r;
    const veskEncodingTableReader* table = m_services.encodingTable(m_services.context);
    if ((info.espec == nullptr || *info.espec == '\0') && table != nullptr && table->IsReady()) {
        const uint32_t rootSize = RootEKeySize();
        const char* espec = nullptr;
        // Looks up with the shorter of the two key sizes: a 16-byte key under a 9-byte root is
        // searched by 9 bytes. A failed lookup is not an error; the e-spec then stays empty and
        // the call still succeeds.
        if (table->GetESpec(info.encodingKey, info.eKeySize < rootSize ? info.eKeySize : rootSize, espec) ==
            veskSuccess)
            info.espec = espec;
    }
    return veskSuccess;
}

// Treats the file named by path as a manifest and returns its reader, loading it and the manifests
// on the way to it as needed. An empty path gives the root.
veskResult veskFileManifestCache::GetManifestReader(const char* path, ReaderPtr& out) {
    if (path == nullptr || *path == '\0') {
        SharedHold hold(m_mutex);
        out = m_root;
        return out ? veskSuccess : veskNotFound;
    }
    veskFileInfo info{};
    veskResult r = GetFileInfo(path, info, true);
    if (r != veskSuccess) return r;
    out = FindLoaded(info.encodingKey);
    if (out) return veskSuccess;
    return LoadManifest(info, out);
}

veskResult veskFileManifestCache::LoadManifest(const char* path) {
    ReaderPtr reader;
    // The local reference is dropped on return; the map's reference is what keeps the manifest
    // loaded.
    return GetManifestReader(path, reader);
}

veskResult veskFileManifestCache::UnloadManifest(const char* path) {
    if (path == nullptr || *path == '\0') {
        VESK_LOG_WARNING("Ignoring attempt to unload root manifest. It must always be available.");
        return veskInvalidParameter;
    }
    veskFileInfo info{};
    // Passing false keeps an unload from loading the manifests along the path. If one of them
    // isn't loaded, the result is veskNotFound, even when the target itself is.
    veskResult r = GetFileInfo(path, info, false);
    if (r != veskSuccess) return r;
    ExclusiveHold hold(m_mutex);
    // Erasing drops only the map's reference; running scans and callers that hold the reader can
    // go on using it.
    return m_loaded.Erase(info.encodingKey) ? veskSuccess : veskNotFound;
}

// Empties the map but keeps m_root and m_subManifests, so paths still resolve from the root and
// scans can still mark manifests. GetLoadedCount is 0 afterwards, since the root's map entry goes
// too.
void veskFileManifestCache::UnloadAllManifests() {
    ExclusiveHold hold(m_mutex);
    m_loaded = ocHashMap<veskKey, ReaderPtr, veskManifestKeyHash>(g_veskPersistentMemoryAllocator);
    m_loaded.Reserve(16, 0);
}

// Also drops the root and the sub-manifest keys, so path lookups through the root return
// veskNotFound until Initialize sets a new one.
void veskFileManifestCache::Terminate() {
    ExclusiveHold hold(m_mutex);
    m_loaded = ocHashMap<veskKey, ReaderPtr, veskManifestKeyHash>(g_veskPersistentMemoryAllocator);
    m_subManifests = ocHashSet<veskKey, veskManifestKeyHash>(g_veskPersistentMemoryAllocator);
    m_loaded.Reserve(16, 0);
    m_subManifests.Reserve(16, 0);
    m_root.Reset();
}

// A return of 0 can mean failure or no records; result tells them apart. The path goes directly to
// GetInfoAndReader, so ".vesk:" names get no special treatment here.
uint32_t veskFileManifestCache::GetFilePatchRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                                    const char* path, veskResult& result) {
    if (path == nullptr || *path == '\0') {
        result = veskInvalidParameter;
        return 0;
    }
    veskFileInfo info{};
    ReaderPtr reader;
    result = GetInfoAndReader(path, info, reader, true);
    if (result != veskSuccess) return 0;
    // The patch id must go to the reader it came from, which is why the walk returns the reader
    // along with info.
    return reader->GetFilePatchRecords(records, capacity, info.patchId);
}

// Finds the owner by asking the loaded readers in turn. The copied reference lets the records be
// read after the lock is released. A null id or one without an owner gives 0.
uint32_t veskFileManifestCache::GetFilePatchRecords(veskFileBsDiffPatchRecord* records, uint32_t capacity,
                                                    const void* patchId) {
    if (patchId == nullptr) return 0;
    ReaderPtr owner;
    {
        SharedHold hold(m_mutex);
        for (const auto& e : m_loaded)
            if (e.value->OwnsPatchId(patchId)) {
                owner = e.value;
                break;
            }
    }
    return owner ? owner->GetFilePatchRecords(records, capacity, patchId) : 0;
}

// The form of the path selects what is scanned. "a/b" scans the whole manifest stored as that
// file, "a/b:c/" scans folder "c/" inside it, "c/" scans that folder of the root, and an empty or
// null path scans the whole root. A trailing colon is refused.
veskFileManifestScanner* veskFileManifestCache::StartScan(const char* path, uint32_t flags, veskResult& result) {
    const size_t length = path ? std::strlen(path) : 0;
    if (length && path[length - 1] == ':') {
        VESK_LOG_ERROR("Invalid path parameter to scan: %s", path);
        result = veskInvalidParameter;
        return nullptr;
    }
    ReaderPtr reader;
    const char* folder = "";
    bool wholeManifest = false;
    if (length && path[length - 1] != '/') {
        result = GetManifestReader(path, reader);
        // Cutting at the last colon handles nesting: "a:b:c/" gives manifest "a:b" and folder
        // "c/".
        wholeManifest = true;
    } else if (const char* colon = length ? std::strrchr(path, ':') : nullptr) {
        // The manifest's name is cut out in a scratch buffer.
        const size_t nameLength = size_t(colon - path);
        char* name = static_cast<char*>(m_services.acquireScratch(m_services.context, nameLength + 1));
        if (name == nullptr) {
            result = veskUnknownFailure;
            return nullptr;
        }
        std::memcpy(name, path, nameLength);
        name[nameLength] = '\0';
        result = GetManifestReader(name, reader);
        // Released before result is examined, so a failed lookup doesn't leak the buffer.
        m_services.releaseScratch(m_services.context, name);
        folder = colon + 1;
    } else {
        result = GetManifestReader(nullptr, reader);
        folder = length ? path : "";
    }
    if (result != veskSuccess) return nullptr;
    veskFileManifestScanner* scanner = reader->StartScan(folder, flags);
    if (scanner == nullptr) {
        result = veskNotFound;
        return nullptr;
    }
    scanner->cache = this;
    // Entry paths start with the whole given path, so that they can be looked up again.
    scanner->path.Assign(path ? path : "", uint32_t(length));
    // The given path lacks the separator in this case: "a/b" becomes "a/b:", so an entry "x" reads
    // "a/b:x".
    if (wholeManifest) scanner->path.Insert(scanner->path.Length(), ":", 1);
    // Set after the insertion above so that the length includes the added colon.
    scanner->frames[0].pathLength = scanner->path.Length();
    result = veskSuccess;
    return scanner;
}

bool veskFileManifestCache::ScanNext(veskFileManifestScanner* scanner, veskFileManifestScanEntry& entry) {
    if (!veskFileManifestReader::ScanNext(scanner, entry)) return false;
    entry.isManifest = 0;
    // The set lookup and its lock are spent only on files, and only when the scan asked for marks.
    if (!entry.isFolder && (scanner->flags & veskFileManifestScanMarkManifests)) {
        SharedHold hold(m_mutex);
        const uint8_t size = m_root ? m_root->GetEKeySize() : 16;
        entry.isManifest = m_subManifests.Contains(CutKey(entry.info.encodingKey, size)) ? 1 : 0;
    }
    return true;
}

void veskFileManifestCache::EndScan(veskFileManifestScanner* scanner) {
    veskFileManifestReader::EndScan(scanner);
}

// Loads each manifest listed in the build configuration, then searches them together. One that
// fails to load ends the call before any metadata is written.
veskResult veskFileManifestCache::GetFileMetaDataInfo(const veskKey* keys, uint32_t keyCount, uint32_t keySize,
                                                      veskFileMetaData* metadata, bool byEncodingKey) {
    ocVector<ReaderPtr> readers(g_veskPersistentMemoryAllocator);
    for (const auto& entry : m_services.buildConfig->fileManifests) {
        veskFileInfo info;
        veskFileInfoFromManifestInfo(entry, info);
        ReaderPtr reader;
        veskResult r = LoadManifest(info, reader);
        if (r != veskSuccess) return r;
        readers.EmplaceBack(reader);
    }
    const uint32_t rootSize = RootEKeySize();
    // The key size is capped at the root's: 16 with a 9-byte root becomes 9.
    return veskFileManifestGetMetaDataInfo(readers.Data(), readers.Size(), m_services.encodingTable(m_services.context),
                                           keys, keyCount, keySize < rootSize ? keySize : rootSize, metadata,
                                           byEncodingKey);
}

namespace {

struct MetaDataWalk {
    ocHashMap<veskKey, veskFileMetaData*, veskManifestKeyHash>* map;
    const veskEncodingTableReader* table;
    uint32_t keySize;
    uint32_t manifestKeySize;
    bool byEncodingKey;
};

// Called for each container file of a reader; fills the caller's record if the file's key was
// asked for.
bool VisitContainerFile(void* context, const veskFileInfo& info) {
    auto* walk = static_cast<MetaDataWalk*>(context);
    // Encoding keys are cut to the size used for the map: with 9 requested and 16 in the manifest,
    // 9 bytes are compared. When the sizes are equal the key is used as it is, so bytes past that
    // size must be zero to match. Content keys are compared whole.
    const veskKey key = walk->byEncodingKey ? (walk->keySize == walk->manifestKeySize
                                                   ? info.encodingKey
                                                   : CutKey(info.encodingKey, walk->keySize))
                                            : info.contentKey;
    veskFileMetaData** record = walk->map->FindValue(key);
    if (record == nullptr) return true;
    (*record)->info = info;
    if ((info.espec == nullptr || *info.espec == '\0') && walk->table != nullptr && walk->table->IsReady()) {
        const char* espec = nullptr;
        if (walk->table->GetESpec(info.encodingKey, info.eKeySize, espec) == veskSuccess) (*record)->info.espec = espec;
    }
    (*record)->flags |= veskFileMetaData::kFoundESpec;
    return true;
}

}  // namespace

veskResult veskFileManifestGetMetaDataInfo(const veskFileManifestCache::ReaderPtr* readers, uint32_t readerCount,
                                           const veskEncodingTableReader* encodingTable, const veskKey* keys,
                                           uint32_t keyCount, uint32_t keySize, veskFileMetaData* metadata,
                                           bool byEncodingKey) {
    if (keySize > 16) return veskInvalidParameter;
    ocHashMap<veskKey, veskFileMetaData*, veskManifestKeyHash> map(g_veskTemporaryMemoryAllocator);
    map.Reserve(16, 0);
    for (uint32_t i = 0; i < keyCount; ++i) {
        // Cleared for all records first, so a flag left from an earlier call can't be taken for a
        // match in this one.
        metadata[i].flags &= ~veskFileMetaData::kFoundESpec;
        // If two keys are equal, or become equal once cut, the later record replaces the earlier
        // one in the map and is the only one filled.
        map.InsertOrAssign(byEncodingKey ? CutKey(keys[i], keySize) : keys[i], &metadata[i]);
    }
    for (uint32_t r = 0; r < readerCount; ++r) {
        if (!readers[r]) continue;
        // Built anew for each reader because encoding key sizes may differ between manifests.
        MetaDataWalk walk{&map, encodingTable, keySize, readers[r]->GetEKeySize(), byEncodingKey};
        readers[r]->ForEachContainerFile(VisitContainerFile, &walk);
    }
    return veskSuccess;
}
