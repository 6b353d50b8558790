// Extracting a loose file from the copy stored in the container, streamed to its path; kept apart
// from the other loose-file operations, which need neither the container nor the file streamer.
#pragma once

#include <oc/vector.h>
#include "async_state/async_state.h"
#include "container/container.h"
#include "file_streamer/file_streamer.h"
#include "loose_file/loose_file.h"

#include <cstdint>

class veskLooseFileStorage;

using veskLooseFileExtractProgress = bool (*)(void* context, veskInstance* instance, uint64_t done, uint64_t total);

class veskAsyncLooseFileExtractState : public veskAsyncStagedState {
public:
    enum : uint32_t { StageStart = 3, StageReading = 4, StageWrite = 5, StageFinishing = 6 };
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
    struct ReadRecord {
        veskContainerAsyncState base;
        veskAsyncLooseFileExtractState* owner;
    };
    static void OnReadComplete(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnStreamComplete(void* context, veskResult result, ocSpan<const veskSpan> badSpans, unsigned badBytes);
    static void OnStreamProgress(void* context, unsigned long long, unsigned long long, unsigned long long written,
                                 unsigned long long total);
    veskResult StartRead(bool& wentAsync);
    veskResult SubmitNextRead(bool& wentAsync);
    void ReleaseBuffer();
    const veskLooseFile& Record() const { return m_fromVariant ? m_variant : *m_file; }

    const veskLooseFile* m_file = nullptr;
    veskLooseFileStorage* m_storage = nullptr;
    bool m_fromVariant = false;
    veskLooseFile m_variant;
    uint32_t m_size = 0;
    veskLooseFileExtractProgress m_progress = nullptr;
    void* m_progressContext = nullptr;
    bool m_keepInContainer = false;
    veskFileStreamerStorage m_streamer;
    bool m_streamerActive = false;
    uint32_t m_bytesRead = 0;
    uint32_t m_chunkSize = 0;
    unsigned char* m_buffer = nullptr;
    ReadRecord m_read{};
    bool m_readInFlight = false;
    uint32_t m_bytesInBuffer = 0;
    veskResult m_streamResult = veskSuccess;
};
