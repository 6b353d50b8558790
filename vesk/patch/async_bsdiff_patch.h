// The binary-diff patch operation: one target made from a base file and a "ZBSDIFF1" patch. The
// patch is downloaded into the container when it is not stored (checked against its key first),
// applied to whole files in memory or as a stream within a budget, and the re-encoded result stored
// only when it gives the target's key and size.
#pragma once

#include <aio/aio.h>
#include <oc/md5.h>
#include <vesk/file_info.h>
#include "async_state/async_state.h"
#include "loose_file/loose_file.h"
#include "patch/bsdiff_patch.h"
#include "patch/bspatch.h"

#include <cstdint>

// Declares one asynchronous operation that turns a base and a binary-diff patch into a target,
// either in the container or as a loose file. Both start methods take the same patch record,
// priority, progress function and memory limit, and SharedStart serves them both. From there the
// work is cut into stages that are queued one after another; a stage reports through wentAsync
// whether it is waiting for a read or download. Whole-file and streamed application have their own
// stages and their own group of fields.
class veskCodecStreamer;
class veskLooseFileStorage;

// (user data, patch bytes downloaded, patch bytes total, target bytes done, target bytes total)
using veskBsDiffProgressFunc = void (*)(void* userData, uint64_t patchDownloaded, uint64_t patchTotal,
                                        uint64_t targetDone, uint64_t targetTotal);

class veskAsyncFileBsDiffPatchState : public veskAsyncState {
public:
    // The values do not follow the running order: StageDone is 3, below the stages that read and
    // apply, and 12 is not used. Compare stages for equality, not with less or greater.
    enum Stage : uint8_t {
        StageNotStarted = 0,
        StageDownloadPatch = 1,
        StageDownloadWait = 2,
        StageDone = 3,
        StageReadHeaders = 4,
        StageHeadersWait = 5,
        StageStartPatch = 6,
        StageReadsWait = 7,
        StageApplyPatch = 8,
        StageFinalize = 9,
        StageReadFullFiles = 10,
        StageFullReadWait = 11,
        StageApplyFullPatch = 13,
    };

    veskAsyncFileBsDiffPatchState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                  void* context);
    ~veskAsyncFileBsDiffPatchState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileBsDiffPatch; }
    void OnCancel() override;

    // memoryUsed (when given) gets what the chosen application uses.
    void StartPatch(void* outputBuffer, const veskFileInfo& targetInfo, const veskFileBsDiffPatchRecord& record,
                    uint32_t priority, veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                    uint32_t* memoryUsed, bool noDownload, veskTaskScheduler* scheduler);
    // The loose form takes no target info, unlike StartPatch, but a storage, a loose file and a
    // delete callback with its context.
    void StartLooseFilePatch(veskLooseFileStorage* storage, veskLooseFile* looseFile, void* outputBuffer,
                             const veskFileBsDiffPatchRecord& record, uint32_t priority,
                             veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                             uint32_t* memoryUsed, bool noDownload, veskLooseFileDeleteCallback deleteCallback,
                             void* deleteContext, veskTaskScheduler* scheduler);

private:
    void SharedStart(bool noDownload, uint32_t* memoryUsed);
    // The loose file pointer is the only thing that tells the two forms apart, so it must be set
    // before one of the questions below is asked.
    bool Loose() const { return m_looseFile != nullptr; }
    // Loose() is tested first, which keeps a null m_looseFile from being read. For a loose file,
    // baseSource 2 gives true here and false in InPlace, 0 gives the reverse, and another value
    // gives false in both.
    bool BaseInContainer() const { return !Loose() || m_looseFile->baseSource == 2; }
    bool InPlace() const { return Loose() && m_looseFile->baseSource == 0; }
    bool TargetPath(char* path, size_t size) const;
    veskResult WriteLooseWhole();
    void CloseBase();
    // The callbacks are static because the callers take plain function pointers; the context
    // argument has to carry the state object. This one has the aio signature, the others that of
    // the vesk instance.
    static void OnLooseBaseRead(void* context, aioInstance* aio, aioAsyncOp op);
    void EnqueueNextStage(Stage stage);
    void EnqueueCompletion(veskResult result);
    static void ExecuteStageThunk(void* context);
    static void CompleteAsyncThunk(void* context);
    static bool OnPatchContent(void* context, uint32_t node, void* data, uint32_t length, uint32_t receivedBefore);
    static void OnPatchDownloadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnFullReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    veskResult RunStage(bool& wentAsync);
    veskResult DownloadPatch(bool& wentAsync);
    veskResult ReadFullFiles(bool& wentAsync);
    veskResult ApplyFullPatch();
    veskResult ReadHeaders(bool& wentAsync);
    veskResult StartStreamedPatch(bool& wentAsync);
    veskResult IssueReads(bool& wentAsync);
    veskResult ApplyStreamedPatch(bool& wentAsync);
    veskResult Finalize();
    veskResult Feed(const unsigned char* data, uint32_t size, bool last);
    veskResult WriteTarget(const unsigned char* data, uint32_t size);
    veskFileInfo PatchInfo() const;
    veskFileInfo BaseInfo() const;
    void StartRead(const veskFileInfo& file, void* buffer, uint32_t offset, uint32_t size, uint32_t slot);
    static void OnStreamReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static veskResult OnTargetEncodingHeaderReady(void* context, const void* header, unsigned size);
    void Complete(veskResult result);
    void CleanUpFiles();
    void SendProgress();
    veskTaskScheduler* Scheduler() const;

    veskFileInfo m_target{};
    veskFileBsDiffPatchRecord m_record{};
    veskLooseFileStorage* m_storage = nullptr;
    veskLooseFile* m_looseFile = nullptr;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
    veskLooseFileHandle m_handle;
    aioFile m_baseFile{};
    // Says whether m_baseFile holds an open file, as the handle's zero value alone does not show
    // it.
    bool m_baseOpen = false;
    uint32_t m_priority = 1;
    veskBsDiffProgressFunc m_progress = nullptr;
    void* m_userData = nullptr;
    uint32_t m_limit = 0;
    veskTaskScheduler* m_scheduler = nullptr;
    unsigned char* m_output = nullptr;
    // The output memory can come from the caller of the start method. The pointer does not show
    // who owns it, so this flag has to be set together with m_output.
    bool m_callerBuffer = false;
    Stage m_stage = StageNotStarted;
    bool m_queued = false;
    veskResult m_early = veskSuccess;
    veskBsDiffApplicationChoice m_choice{};
    uint32_t m_baseStored = 0;
    // The same four numbers, in the same order, that veskBsDiffProgressFunc takes after the user
    // data.
    uint64_t m_patchDownloaded = 0, m_patchTotal = 0, m_targetDone = 0, m_targetTotal = 0;
    // Room for four child operations, as many as m_requests has read requests; a slot number
    // passed to StartRead has to stay below 4.
    veskAsyncOp m_children[4]{};
    uint32_t m_outstanding = 0;
    veskResult m_storedFailure = veskSuccess;
    unsigned char* m_patch = nullptr;  // the downloaded, then the decoded patch
    // Like the other buffers here a raw pointer without a deleter, so the class has to release it
    // by hand on each way out, including cancel and failure.
    unsigned char* m_base = nullptr;
    bool m_patchOverrun = false;
    // The streamed form.
    unsigned char m_streamHeader[32] = {};
    veskBsDiffPatcher* m_patcher = nullptr;
    veskBsDiffPatcher::ReadRequest m_requests[4] = {};
    uint32_t m_requestCount = 0;
    veskCodecStreamer* m_encoder = nullptr;
    unsigned char* m_window = nullptr;
    uint32_t m_windowSize = 0;
    unsigned char* m_encoded = nullptr;
    uint32_t m_encodedSize = 0;
    // The positions are 64 bits wide, while the window and encoded sizes, which describe single
    // buffers, are 32.
    uint64_t m_produced = 0;
    uint64_t m_writeOffset = 0;
    uint32_t m_idlePasses = 0;
    // Keeps a running hash, so streamed data can be hashed piece by piece without the whole target
    // in memory.
    ocMD5 m_md5;
};
