// Operations on the loose files of an installation: extracting one from the copy stored in the
// container, and identifying what an existing file at a loose file's path is before anything is
// downloaded (the target, the patch base, valid blocks of the target, or nothing usable).
#pragma once

#include <aio/aio.h>
#include <oc/md5.h>
#include <oc/vector.h>
#include <vesk/async_state.h>
#include <vesk/container.h>
#include <vesk/file_streamer.h>
#include <vesk/loose_file.h>

#include <cstdint>

class veskLooseFileStorage;

using veskLooseFileExtractProgress = bool (*)(void* context, veskInstance* instance, uint64_t done, uint64_t total);

// Copies a stored file out in chunks: container reads on one side, a file streamer on the other,
// each reporting back through a static callback.
class veskAsyncLooseFileExtractState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageStart = 3, StageReading = 4, StageWrite = 5, StageFinishing = 6 };
    // 524288 bytes is the 512 KiB that Start uses for a chunkSize of 0.
    static constexpr uint32_t kMaxChunk = 524288;

    using veskAsyncStagedState::veskAsyncStagedState;
    ~veskAsyncLooseFileExtractState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeLooseFileExtract; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

    // chunkSize 0: 512 KiB. Without keepInContainer the stored copy is removed once the file is written.
    void Start(const veskLooseFile* file, veskLooseFileStorage* storage, veskLooseFileExtractProgress progress,
               void* progressContext, bool keepInContainer, uint32_t chunkSize);

private:
    // OnReadComplete is handed only a veskContainerAsyncState*. As the first member, base shares
    // the record's address, so the callback can get from that pointer to the record and its owner;
    // keep base first.
    struct ReadRecord {
        veskContainerAsyncState base;
        veskAsyncLooseFileExtractState* owner;
    };
    static void OnReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnStreamComplete(void* context, veskResult result, ocSpan<const veskSpan> badSpans, unsigned badBytes);
    // The first two counts are left unnamed and go unused; only written and total matter here.
    static void OnStreamProgress(void* context, unsigned long long, unsigned long long, unsigned long long written,
                                 unsigned long long total);
    veskResult StartRead(bool& wentAsync);
    veskResult SubmitNextRead(bool& wentAsync);
    void ReleaseBuffer();
    // Use this instead of m_file, which may not be the record in effect. While m_fromVariant is
    // false it dereferences m_file, so m_file must be set first.
    const veskLooseFile& Record() const { return m_fromVariant ? m_variant : *m_file; }

    const veskLooseFile* m_file = nullptr;
    veskLooseFileStorage* m_storage = nullptr;
    bool m_fromVariant = false;
    // Held by value, so the reference from Record() stays good as long as this operation exists.
    veskLooseFile m_variant;
    uint32_t m_size = 0;
    veskLooseFileExtractProgress m_progress = nullptr;
    void* m_progressContext = nullptr;
    bool m_keepInContainer = false;
    veskFileStreamerStorage m_streamer;
    bool m_streamerActive = false;
    uint32_t m_bytesRead = 0;
    uint32_t m_chunkSize = 0;
    // A raw pointer releases nothing by itself; ReleaseBuffer is there for that.
    unsigned char* m_buffer = nullptr;
    // The single record allows one container read at a time. It lives inside the operation, so the
    // operation must outlast a read in flight.
    ReadRecord m_read{};
    bool m_readInFlight = false;
    uint32_t m_bytesInBuffer = 0;
    // OnStreamComplete returns nothing, so the streamer's result is kept here.
    veskResult m_streamResult = veskSuccess;
};

class veskAsyncLooseFileIdentifyState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageStart = 3, StageReading = 4, StageHash = 5 };
    // 64 MiB, 128 times the chunk limit of the extraction.
    static constexpr uint32_t kMaxChunk = 67108864;

    using veskAsyncStagedState::veskAsyncStagedState;
    ~veskAsyncLooseFileIdentifyState() override;

    void FreeObject() const override;
    uint32_t GetStateType() const override { return veskAsyncStateTypeLooseFileIdentify; }
    void OnCancel() override;
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;

    // The verdict is left in the record's action byte.
    void Start(veskLooseFileStorage* storage, veskLooseFile* file, bool readOnly,
               veskLooseFileDeleteCallback deleteCallback, void* deleteContext);

private:
    static void OnReadComplete(void* context, aioInstance* instance, aioAsyncOp op);
    veskResult StartRead(bool& wentAsync);
    veskResult TryReadHeader();
    veskResult ReadNext();
    veskResult HashData();
    // m_currentBlock and m_blockBytes keep the position between calls, because a chunk need not
    // end on a block boundary. With blocks of 100 bytes, a first chunk of 250 ends 50 bytes into
    // block 2.
    void HashBlockData(const unsigned char* data, uint32_t size);
    veskResult MarkValidRuns();
    veskResult TruncateFile(uint64_t length);
    void ReleaseBuffer();

    veskLooseFileStorage* m_storage = nullptr;
    // Not const, unlike the record of the extraction, because the verdict is written into it; the
    // record has to outlive the operation.
    veskLooseFile* m_file = nullptr;
    bool m_readOnly = false;
    bool m_pathRefused = false;
    veskLooseFileDeleteCallback m_deleteCallback = nullptr;
    void* m_deleteContext = nullptr;
    // A plain pointer, so the header has to be destroyed explicitly.
    veskEncodingHeader* m_header = nullptr;
    aioFile m_handle;
    aioAsyncOp m_pendingRead = 0;
    uint64_t m_fileSize = 0;
    uint32_t m_chunkSize = 0;
    unsigned char* m_buffer = nullptr;
    uint32_t m_chunkLength = 0;
    // Separate from m_blockDigest, so that a block's digest can be finished and restarted without
    // disturbing this one.
    ocMD5 m_digest;
    uint64_t m_bytesHashed = 0;
    ocMD5 m_blockDigest;
    uint32_t m_currentBlock = 0;
    uint32_t m_blockBytes = 0;
    // Given the temporary allocator explicitly instead of the vector's default.
    ocVector<bool> m_validBlocks{g_veskTemporaryMemoryAllocator};
    // Room for 1023 characters and the terminator; an empty string until it is filled.
    char m_path[1024] = {};
};
