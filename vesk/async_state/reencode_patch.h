// The re-encode patch operation: a container file whose content is stored under another e-spec is
// made by streaming the stored base through a decoder and an encoder (or, when the target is the
// base without its encryption, through a decrypter) within a memory budget. The result is staged
// as a contingent span and marked ready only after its MD5 matched the target's key.
#pragma once

#include <oc/md5.h>
#include <vesk/file_info.h>
#include "async_state/async_state.h"
#include "codec/espec.h"
#include "patch/patch_index.h"

#include <cstdint>

class veskCodecStreamer;

using veskReEncodeProgressFunc = void (*)(void* context, uint64_t done, uint64_t total);

// How a working budget is shared among the pipeline's buffers: base stored size S, decoded size D,
// target encoded size T, base header size H. Each stage takes at most its share and passes on what
// it does not need.
struct veskReEncodeBuffers {
    uint32_t read, decrypt, decode, encode;
};
veskReEncodeBuffers veskReEncodeSplitBudget(uint64_t budget, uint64_t s, uint64_t d, uint64_t t, uint64_t h,
                                            bool decryption);

class veskAsyncFileReEncodePatchState : public veskAsyncState {
public:
    enum Stage : uint8_t { StageNone = 0, StageInitialize = 1, StageApply = 2, StageComplete = 3 };
    static constexpr uint32_t kBudgetCap = 0x6400000;  // 100 MiB

    struct Buffer {
        unsigned char* data = nullptr;
        uint32_t capacity = 0;
        uint32_t fill = 0;
        uint64_t output = 0;  // bytes produced so far (read: bytes read of the base)
    };

    veskAsyncFileReEncodePatchState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                    void* context);
    ~veskAsyncFileReEncodePatchState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileReEncodePatch; }
    void OnCancel() override;

    // Every outcome, an immediate failure too, arrives through a posted task.
    void StartReEncodePatch(const veskFileInfo& targetInfo, const veskFileReEncodePatchRecord& record,
                            uint32_t readPriority, veskReEncodeProgressFunc progress, void* context,
                            uint32_t budget, uint32_t* reserved, veskTaskScheduler* scheduler);

    uint64_t EstimateMinMemoryRequirement() const;
    uint64_t EstimateMaxMemoryRequirement() const;
    void PrepareMemoryReservations();
    bool IsDecryptionPatch() const;

    // The buffer split, readable for tests.
    uint32_t ReadCapacity() const { return m_read.capacity; }
    uint32_t DecodeCapacity() const { return m_decode.capacity; }
    uint32_t EncodeCapacity() const { return m_encode.capacity; }
    uint32_t DecryptCapacity() const { return m_decrypt.capacity; }

private:
    void EnqueueNextStage(Stage stage);
    void EnqueueCompletion(veskResult result);
    static void ExecuteStageThunk(void* context);
    static void CompleteAsyncThunk(void* context);
    static void OnBaseReadThunk(void* context, veskResult result);
    static veskResult OnHeaderThunk(void* context, const void* data, unsigned length);
    void Initialize();
    void ApplyPatch();
    veskResult OnTargetFileEncodingHeaderComplete(const void* data, unsigned length);
    veskResult Run(veskCodecStreamer* codec, Buffer& from, Buffer& to, bool hashOutput, bool& moved);
    void Complete(veskResult result);
    void ReleaseBuffers();
    bool Acquire(Buffer& buffer);
    veskTaskScheduler* Scheduler() const;

    veskFileInfo m_target{};
    veskFileReEncodePatchRecord m_record{};
    uint32_t m_priority = 1;
    veskReEncodeProgressFunc m_progress = nullptr;
    void* m_progressContext = nullptr;
    veskTaskScheduler* m_scheduler = nullptr;
    uint32_t m_budget = 0;
    uint32_t m_baseStored = 0;
    uint32_t m_baseHeaderSize = 0;
    uint32_t m_targetHeaderSize = 0;
    veskEncodingType m_baseType = veskEncodingNone;
    veskEncodingType m_targetType = veskEncodingNone;
    bool m_decryption = false;
    bool m_reservedTarget = false;
    Buffer m_read, m_decrypt, m_decode, m_encode;
    uint64_t m_writePosition = 0;
    veskCodecStreamer* m_decoder = nullptr;
    veskCodecStreamer* m_decrypter = nullptr;
    veskCodecStreamer* m_encoder = nullptr;
    ocMD5 m_md5;
    uint64_t m_readId = 0;
    bool m_readPending = false;
    uint32_t m_readLength = 0;
    Stage m_stage = StageNone;
    bool m_queued = false;
    veskResult m_stored = veskSuccess;
    uint64_t m_written = 0;
};
