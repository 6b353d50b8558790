// The block-diff patch operation: a target file assembled block by block from a patch data file,
// a base file that shares blocks with it, and the CDN for the rest. Container targets receive the
// encoded blocks as stored (each run checked against the target's verified header first) and
// their encoding header last.
#pragma once

#include <oc/hashmap.h>
#include <oc/md5.h>
#include <oc/refcount.h>
#include <oc/vector.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>
#include <vesk/update_progress.h>
#include "async_state/async_state.h"
#include "container/container.h"
#include "loose_file/loose_file.h"
#include "patch/block_patch_format.h"
#include "patch/patch_index.h"

#include <cstdint>

class veskLooseFileStorage;

using veskBlockPatchProgressFunc = void (*)(void* context, const veskFileInfo& file,
                                            const veskUpdateProgress& progress);

class veskAsyncFileBlockPatchState : public veskAsyncStagedState {
public:
    struct CopyOperation {
        enum Source : uint32_t { Base = 0, Patch = 1, Cdn = 2 };
        uint32_t source;
        uint32_t firstBlock;
        uint32_t blockCount;
        uint32_t sourceOffset;
        uint32_t sourceSize;
        uint32_t targetOffset;
        uint32_t targetSize;
    };
    enum : uint32_t {
        StageBaseHeader = 3,
        StageBaseHeaderWait = 4,
        StagePatchHeader = 5,
        StagePatchHeaderWait = 6,
        StagePatchTableWait = 7,
        StageTargetHeader = 8,
        StageTargetHeaderWait = 9,
        StageCopies = 10,
        StageNextCopy = 11,
        StageCopyWait = 12,
        StageDecodeAndWrite = 13,
    };
    static constexpr uint32_t kContainerCap = 0x4000000;
    static constexpr uint32_t kLooseCap = 0x8000000;

    veskAsyncFileBlockPatchState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncFileBlockPatchState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileBlockPatch; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

    // Container target. reserved gets what the operation keeps of the budget.
    void Start(const veskFileInfo& targetInfo, const veskFileBlockDiffPatchRecord& record, uint32_t budget,
               uint32_t* reserved, veskBlockPatchProgressFunc progress, void* context, bool noDownload,
               veskTaskScheduler* scheduler);

    // Loose target, written plain into the installation folder: patched in place (base location 0,
    // the old file; the written bytes must give the file's content key) or from a base stored in
    // the container (2). Base location 1 completes with veskNotSupported, so that the file is downloaded instead.
    void StartLoose(veskLooseFileStorage* storage, veskLooseFile* looseFile, const veskFileBlockDiffPatchRecord& record,
                    veskLooseFileDeleteCallback deleteCallback, void* deleteContext, uint32_t budget,
                    uint32_t* reserved, veskBlockPatchProgressFunc progress, void* context, bool noDownload,
                    veskTaskScheduler* scheduler);

    const veskUpdateProgress& Progress() const { return m_stats; }
    const ocVector<CopyOperation>& CopyOperations() const { return m_copies; }
    uint32_t WorkingSize() const { return m_workingSize; }

private:
    struct IoRecord {
        veskContainerAsyncState base;
        veskAsyncFileBlockPatchState* owner;
    };

    void SharedStart(uint32_t budget, uint32_t* reserved);
    veskResult StartBaseHeaderFetch(bool& wentAsync);
    veskResult StartPatchHeaderRead(bool& wentAsync);
    veskResult StartTargetHeaderFetch(bool& wentAsync);
    veskResult StartCopies();
    veskResult StartNextCopy(bool& wentAsync);
    veskResult WriteTargetHeader();
    veskResult PerformDecodeAndWrite();
    bool Loose() const { return m_looseFile != nullptr; }
    bool InPlace() const { return Loose() && m_looseFile->baseSource == 0; }
    // The base is a plain file: the old installed file or the one in the install source folder.
    bool PlainBase() const { return Loose() && m_looseFile->baseSource != 2; }
    void CleanUpBadLooseFiles();
    static void OnLooseBaseRead(void* context, aioInstance* aio, aioAsyncOp op);
    veskResult ParsePatchAndTargetHeaders();
    void DropPatch();
    void CollectBaseBlocks(veskBlockPatchMap& map) const;
    void AppendBlock(uint32_t source, uint32_t index, uint64_t sourceOffset, uint32_t sourceSize, uint32_t targetSize);
    bool GrowReadBuffer(uint64_t size);
    void SendProgress();
    void OnSourceReady();
    void StartChild(veskAsyncOp op);

    static void OnBaseHeaderThunk(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnPatchHeaderThunk(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnPatchTableThunk(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnTargetHeaderThunk(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnDownloadThunk(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnDownloadProgress(void* context, const veskKey& archiveKey, uint64_t archiveOffset,
                                   uint32_t received, uint32_t spanSize);
    static void OnReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnWriteComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);

    veskFileInfo m_target{};
    veskLooseFileStorage* m_storage = nullptr;
    veskLooseFile* m_looseFile = nullptr;
    veskLooseFileHandle m_handle;
    aioFile m_baseFile{};
    bool m_baseOpen = false;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
    ocMD5 m_plainMd5;  // over the plain bytes written, in order
    unsigned char* m_decodeBuffer = nullptr;
    uint64_t m_decodeBufferSize = 0;
    veskFileBlockDiffPatchRecord m_record{};
    veskBlockPatchProgressFunc m_progress = nullptr;
    void* m_progressContext = nullptr;
    bool m_noDownload = false;
    uint32_t m_reserved = 0;
    uint32_t m_workingSize = 0;
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_baseHeader;
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_targetHeader;
    veskAsyncOp m_child{};
    unsigned char* m_buffer = nullptr;
    uint64_t m_bufferSize = 0;
    veskBlockPatchHeader m_patchHeader{};
    veskBlockPatchMap m_patchBlocks{g_veskTemporaryMemoryAllocator};
    ocVector<CopyOperation> m_copies{g_veskTemporaryMemoryAllocator};
    uint32_t m_next = 0;
    IoRecord m_io{};
    veskKey m_locationKey{};
    uint64_t m_locationValue = 0;
    uint64_t m_downloadedDone = 0;
    veskUpdateProgress m_stats{};
};
