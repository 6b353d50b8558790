// The binary-diff patch operation: one target made from a base file and a "ZBSDIFF1" patch. The
// patch is downloaded into the container when it is not stored (checked against its key first),
// applied to whole files in memory or as a stream within a budget, and the re-encoded result stored
// only when it gives the target's key and size.
#pragma once

#include <aio/aio.h>
#include <oc/md5.h>
#include <vesk/file_info.h>
#include <oc/refcount.h>
#include <vesk/encoding_header_cache.h>
#include "async_state/async_state.h"
#include "codec/codec_stream.h"
#include "codec/codec_stream_impl.h"
#include "loose_file/loose_file.h"
#include "patch/bsdiff_patch.h"
#include "patch/bspatch.h"

#include <cstdint>

// Only pointers to the storage appear below, so its name is enough; code that calls its members
// has to include the defining header itself.
class veskLooseFileStorage;

// (user data, patch bytes downloaded, patch bytes total, target bytes done, target bytes total)
using veskBsDiffProgressFunc = void (*)(void* userData, uint64_t patchDownloaded, uint64_t patchTotal,
                                        uint64_t targetDone, uint64_t targetTotal);

// Both ways of applying a patch live in one object: the members grouped under "Whole files" serve
// one, those under "The stream" the other, while the download, the base file and the completion
// are shared. A change to a shared member has to be checked against both routes.
class veskAsyncFileBsDiffPatchState : public veskAsyncState {
public:
    // The numbers do not give the running order: StageDone is 3, while the header, patch and
    // whole-file stages have 4 to 13. A test such as stage < StageDone would not tell whether the
    // operation has ended, so compare for equality.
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
        StageDecodeBaseFullRead = 12,
        StageApplyFullPatch = 13,
    };
    // Whole files above this are always streamed.
    static constexpr uint32_t StreamingApplicationCutoffSize = kVeskBsDiffStreamingApplicationCutoffSize;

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
    // A storage and a loose file take the place of the target info that StartPatch receives. Once
    // m_looseFile is set, Loose() is true and the base helpers below go by its baseSource.
    void StartLooseFilePatch(veskLooseFileStorage* storage, veskLooseFile* looseFile, void* outputBuffer,
                             const veskFileBsDiffPatchRecord& record, uint32_t priority,
                             veskBsDiffProgressFunc progress, void* userData, uint32_t memoryLimit,
                             uint32_t* memoryUsed, bool noDownload, veskLooseFileDeleteCallback deleteCallback,
                             void* deleteContext, veskTaskScheduler* scheduler);

private:
    using DecoderStream = veskCodecStreamImpl<veskFileStreamDecoder>;
    using EncoderStream = veskCodecStreamImpl<veskFileStreamEncoder>;

    // One whole-file read: the patch, or the base (decoded, or its stored bytes to decode after).
    struct FullReadContext {
        // A static callback gets one void pointer; with this link back, a context can be that
        // pointer and still lead to its operation.
        veskAsyncFileBsDiffPatchState* state = nullptr;
        // Neither buffer pointer frees anything when the context is destroyed, so releasing a
        // buffer the operation owns has to be an explicit step.
        unsigned char* decoded = nullptr;
        unsigned char* encoded = nullptr;
        uint64_t token = 0;
    };
    // One request slot of the streamed form.
    struct ReadContext {
        veskAsyncFileBsDiffPatchState* state = nullptr;
        veskBsDiffPatcher::ReadRequest* request = nullptr;
        veskSpan encodedSpan{};
        veskSpan decodedSpan{};
        bool decode = false;
        // Held by value, one in each slot, so reads that run side by side do not write into the
        // same bytes.
        _veskGrowableBuffer encoded;
        uint64_t token = 0;
    };

    void SharedStart(bool noDownload, uint32_t* memoryUsed);
    // m_looseFile decides the kind of operation and is null for a container file. The next two
    // helpers test it before they read baseSource; without that order they would follow a null
    // pointer.
    bool Loose() const { return m_looseFile != nullptr; }
    // Not the opposite of InPlace(): a loose file with baseSource 1 gives false for both,
    // baseSource 2 is true only here, baseSource 0 only there, and an operation without a loose
    // file is true here.
    bool BaseInContainer() const { return !Loose() || m_looseFile->baseSource == 2; }
    bool InPlace() const { return Loose() && m_looseFile->baseSource == 0; }
    // Has a meaning only after m_choice has been filled; until then it answers from the default
    // value.
    bool BaseBlockEncoded() const { return m_choice.baseType == veskEncodingBlock; }
    bool ReadBaseEncodedWhole() const;
    veskResult OpenBaseFile();
    veskResult WriteLooseWhole();
    void CloseBase();
    void EnqueueNextStage(Stage stage);
    void EnqueueCompletion(veskResult result);
    static void ExecuteStageThunk(void* context);
    static void CompleteAsyncThunk(void* context);
    veskResult RunStage(bool& wentAsync);
    void Complete(veskResult result);
    void CleanUpFiles();
    void SendProgress();
    veskTaskScheduler* Scheduler() const;
    veskFileInfo PatchInfo() const;
    veskFileInfo BaseInfo() const;
    // A read or fetch has ended: the last one continues with next, or ends the operation.
    void ReadFinished(veskResult failure, Stage next);

    // The patch download.
    veskResult DownloadPatch(bool& wentAsync);
    static bool OnPatchDownloadProgress(void* context, veskInstance* instance, uint64_t done, uint64_t total);
    static void OnPatchDownloadComplete(void* context, veskInstance* instance, veskAsyncOp op);

    // Whole files.
    veskResult ReadFullFiles(bool& wentAsync);
    veskResult DecodeBaseFullRead();
    veskResult ApplyFullPatch();
    static void OnContainerFullFileRead(void* context, veskResult result);
    static void OnLooseFullFileRead(void* context, aioInstance* aio, aioAsyncOp op);

    // The stream.
    veskResult ReadHeaders(bool& wentAsync);
    // Told apart from the public StartPatch by its single argument: this overload is a step of the
    // streamed form and starts no operation.
    veskResult StartPatch(bool& wentAsync);
    veskResult ApplyPatch(bool& wentAsync);
    veskResult Finalize();
    veskResult PreparePatcher();
    veskResult PrepareDecoders();
    veskResult PrepareEncoder(unsigned& headerSize);
    veskResult PrepareBuffers();
    veskResult IssueReads(bool& wentAsync);
    void IssueRead(ReadContext& context);
    veskResult PrepareEncodedRead(ReadContext& context);
    veskResult AdvancePatch(bool& progressed);
    veskResult AdvanceStream(uint8_t type, bool& fed);
    veskResult DrainBaseDecodeCache(bool& served);
    veskResult WriteEncoded();
    veskResult DecodeBaseRead(ReadContext& context);
    veskResult DecodePatchRead(ReadContext& context);
    static void DecodeTask(void* context);
    void HeadersDone();
    static void OnPatchEncodingHeader(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnBaseEncodingHeader(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnPatchStreamHeader(void* context, veskResult result);
    // Unlike the completion callbacks around it, this one returns a result, so a failure while
    // handling the header can go back to the caller that supplied it.
    static veskResult OnTargetEncodingHeaderReady(void* context, const void* header, unsigned size);
    static void OnLooseBaseRead(void* context, aioInstance* aio, aioAsyncOp op);
    static void OnContainerRead(void* context, veskResult result);
    void ContainerReadDone(ReadContext& context, veskResult result);

    veskFileInfo m_target{};
    veskFileBsDiffPatchRecord m_record{};
    veskLooseFileStorage* m_storage = nullptr;
    veskLooseFile* m_looseFile = nullptr;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
    veskLooseFileHandle m_handle;
    aioFile m_baseFile{};
    bool m_baseOpen = false;
    uint32_t m_priority = 1;
    veskBsDiffProgressFunc m_progress = nullptr;
    void* m_userData = nullptr;
    uint32_t m_limit = 0;
    veskTaskScheduler* m_scheduler = nullptr;
    unsigned char* m_output = nullptr;
    bool m_callerBuffer = false;
    Stage m_stage = StageNotStarted;
    bool m_queued = false;
    veskResult m_early = veskSuccess;
    veskBsDiffApplicationChoice m_choice{};
    uint32_t m_baseStored = 0;
    bool m_v2 = false;  // the full-file encoding of the instance's version
    uint64_t m_patchDownloaded = 0, m_patchTotal = 0, m_targetDone = 0, m_targetTotal = 0;
    veskAsyncOp m_children[2]{};
    // ReadFinished lets the last read or fetch to end move the operation on, which needs this
    // count. A failure from an earlier one has to be kept until then, hence m_storedFailure.
    uint32_t m_outstanding = 0;
    veskResult m_storedFailure = veskSuccess;
    // Whole files.
    FullReadContext m_baseFullRead;
    FullReadContext m_patchFullRead;
    // The stream.
    unsigned char m_streamHeader[32] = {};
    bool m_headerRead = false;
    uint64_t m_headerToken = 0;
    // Entries are reached through a pointer to const: this operation can read a cached header but
    // not alter it for other holders.
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_patchHeader;
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_baseHeader;
    // The patcher, the decoders and the encoder are plain pointers, null until set. Destroying the
    // members releases none of them, so an early end has to allow for some being set and others
    // still null.
    veskBsDiffPatcher* m_patcher = nullptr;
    DecoderStream* m_decoders[4] = {};  // by veskBsPatchStreamType
    uint32_t m_fetched[4] = {};         // end of the encoded bytes read for each patch stream
    EncoderStream* m_encoder = nullptr;
    uint32_t m_budget = 0;
    unsigned char* m_window = nullptr;
    uint32_t m_windowSize = 0;
    uint64_t m_produced = 0;
    uint64_t m_writeOffset = 0;
    uint64_t m_written = 0;
    unsigned char* m_blockCache = nullptr;
    uint32_t m_blockCacheSize = 0;
    veskSpan m_cachedSpan{};
    unsigned char* m_encoded = nullptr;
    uint32_t m_encodedSize = 0;
    // Contexts and requests are fixed arrays of four, so the address of a slot stays the same for
    // the life of the operation, even while a read holds it. Keep both lengths equal when changing
    // one.
    ReadContext m_contexts[4];
    veskBsDiffPatcher::ReadRequest m_requests[4] = {};
    uint32_t m_requestCount = 0;
    uint32_t m_idlePasses = 0;
    ocMD5 m_md5;
};
