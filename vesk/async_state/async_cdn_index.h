// Loading the CDN indexes of a build: one archive or loose-file index from the "indices" folder or
// the CDN; a group index, from its file or merged from every archive's index; and the whole index
// set of a CDN configuration.
#pragma once

#include <aio/aio.h>
#include <oc/hashmap.h>
#include <oc/string.h>
#include <oc/vector.h>
#include "async_state/async_state.h"
#include "async_state/async_stored_copy.h"
#include "download/cdn_index.h"
#include "download/cdn_index_merge.h"
#include "download/cdn_index_set.h"

#include <cstdint>

struct veskCdnConfig;

// An index of a few million files is tens of megabytes; a stored or downloaded one past this is not one.
constexpr uint32_t kVeskCdnIndexMaxFileSize = 512u << 20;

// Which of: never download; keep the index in its file (blocks read on demand); store what was
// downloaded or merged.
enum veskCdnIndexMode : uint8_t {
    veskCdnIndexModeDiskStore = 0,   // download, on disk, store
    veskCdnIndexModeDiskLocal = 1,   // local only, on disk
    veskCdnIndexModeMemory = 2,      // download, in memory, no store
    veskCdnIndexModeMemoryStore = 3, // download, in memory, store
    veskCdnIndexModeMemoryLocal = 4, // local only, in memory
};

class veskAsyncCdnIndexReadState : public veskAsyncStoredCopyState, public veskCdnIndexReadHandler {
public:
    veskAsyncCdnIndexReadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncCdnIndexReadState() override = default;

    // The target and folder outlive the operation. Caller holds the write lock. A known size (the
    // CDN configuration gives one for every index it names) is the most a download may send.
    void Start(const veskKey& key, const char* folder, bool patch, veskCdnIndex& target, veskCdnIndexMode mode,
               uint64_t knownSize = 0);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeCdnIndexRead; }
    void OnDone(veskResult result) override;
    void OnCancel() override;
    void ReadIndexFile(aioFile& file, const veskSpan& span, void* buffer, veskCdnIndexCallback callback,
                       void* context) override;

    uint32_t BadDownloads() const { return m_badDownloads; }

private:
    veskResult StartLoad(bool& wentAsync) override;
    veskResult StartWrite(bool& wentAsync) override;
    void OnDownloaded(veskResult result) override;
    void OnStored(aioResult result) override;
    void Finish(veskResult result);
    static void OnReaderInitializeComplete(void* context, const veskResult& result);
    static void OnIndexReadComplete(void* context, aioInstance* aio, aioAsyncOp op);

    veskKeyText m_keyText{veskInvalidKey};
    const char* m_folder = nullptr;
    bool m_patch = false;
    veskCdnIndex* m_target = nullptr;
    bool m_localOnly = false;
    bool m_onDisk = false;
    bool m_store = false;
    uint32_t m_badDownloads = 0;
    uint32_t m_expectedBytes = 0;
    veskCdnIndexCallback m_readCallback = nullptr;
    void* m_readContext = nullptr;
};

using veskCdnArchiveIndexFunc = void (*)(void* context, const veskKey& key, uint64_t size);

class veskAsyncCdnIndexGroupReadState : public veskAsyncStagedState {
public:
    // Archive indexes are small and each is stored before its slot is free again: with few in flight
    // the connections wait between requests.
    static constexpr uint32_t kMaxReadsInFlight = 64;
    enum : uint32_t {
        StageGroupRead = 3,
        StageGroupReadRunning = 4,
        StageSubIndexReads = 5,
        StageSubIndexReadsRunning = 6,
        StageMerge = 7,
        StageWrite = 8,
        StageWriteRunning = 9,
    };

    struct ReadContext {
        veskAsyncCdnIndexGroupReadState* state;
        uint32_t archive;
        veskAsyncOp child;
    };

    veskAsyncCdnIndexGroupReadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                    void* context);
    ~veskAsyncCdnIndexGroupReadState() override = default;

    // The folder, configuration and target outlive the operation. Caller holds the write lock.
    void Start(const char* folder, bool patch, veskCdnIndexMode mode, const veskCdnConfig& config,
               veskCdnIndex& target, veskCdnArchiveIndexFunc archiveIndexLoaded, void* context);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeCdnIndexGroupRead; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;

private:
    veskResult StartGroupRead();
    veskResult StartSubIndexReads(bool& wentAsync);
    void StartNextSubIndexRead(ReadContext* context);
    veskResult PerformMerge();
    veskResult StartWrite(bool& wentAsync);
    static void OnGroupReadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnSubIndexReadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnWriteComplete(void* context, aioInstance* aio, aioAsyncOp op);
    const ocVector<veskKey>& Archives() const;
    uint64_t ArchiveIndexSize(uint32_t archive) const;

    const char* m_folder = nullptr;
    bool m_patch = false;
    bool m_localOnly = false;
    bool m_onDisk = false;
    bool m_store = false;
    const veskCdnConfig* m_config = nullptr;
    veskCdnIndex* m_target = nullptr;
    veskKey m_groupKey{};
    veskCdnArchiveIndexFunc m_archiveIndexLoaded = nullptr;
    void* m_archiveIndexContext = nullptr;
    veskAsyncOp m_groupReadChild{0};
    uint32_t m_nextArchive = 0;
    uint32_t m_readsInFlight = 0;
    // Fixed storage: running reads hold pointers to their contexts.
    ReadContext m_contexts[kMaxReadsInFlight] = {};
    uint32_t m_contextCount = 0;
    veskResult m_failure = veskSuccess;
    ocVector<veskCdnIndex> m_archiveIndexes;
    veskCdnIndexMerger m_merger;
    aioFile m_file;
    ocString m_tempPath;
    aioAsyncOp m_pendingWrite = 0;
};

using veskCdnIndexProgressFunc = void (*)(void* context, uint64_t done, uint64_t total);

class veskAsyncCdnIndexInitializeState : public veskAsyncStagedState {
public:
    enum : uint32_t {
        StageConfig = 3,
        StageProgress = 4,
        StageDataGroup = 5,
        StageDataGroupRunning = 6,
        StagePatchGroup = 7,
        StagePatchGroupRunning = 8,
        StageDataLoose = 9,
        StageDataLooseRunning = 10,
        StagePatchLoose = 11,
        StagePatchLooseRunning = 12,
    };

    veskAsyncCdnIndexInitializeState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                     void* context);
    ~veskAsyncCdnIndexInitializeState() override;

    // Empties the set at once; fills and publishes it only on success. Caller holds the write lock.
    void Start(const veskKey& cdnConfigKey, veskCdnIndexSet* set, veskCdnIndexProgressFunc progress,
               void* context, veskCdnIndexMode mode);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeCdnIndexInitialize; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;

    uint64_t Total() const { return m_total; }

private:
    struct KeyHash {
        uint32_t operator()(const veskKey& k) const;
    };
    using KeySet = ocHashSet<veskKey, KeyHash>;

    veskResult InitializeProgress();
    veskResult ReadGroupIndex(bool& wentAsync);
    veskResult ReadLooseFileIndex(bool& wentAsync);
    void UpdateAndSendProgress(uint64_t bytes);
    static void OnConfigReadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnGroupIndexReadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnLooseFileIndexReadComplete(void* context, veskInstance* instance, veskAsyncOp child);
    static void OnSubIndexComplete(void* context, const veskKey& key, uint64_t size);

    veskKey m_cdnConfigKey{};
    veskCdnIndexSet* m_set = nullptr;
    veskCdnIndexProgressFunc m_progress = nullptr;
    void* m_progressContext = nullptr;
    veskCdnIndexMode m_mode = veskCdnIndexModeDiskStore;
    ocString m_folder;
    veskAsyncOp m_child{0};
    veskCdnConfig* m_config;  // the temporary allocator's
    KeySet m_local;
    KeySet m_toFetch;
    uint64_t m_total = 0;
    uint64_t m_done = 0;
};
