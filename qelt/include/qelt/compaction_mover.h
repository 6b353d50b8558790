// Moves contiguous runs of stored files of a dynamic container to a new address, chunk by chunk
// through per-task buffers with asynchronous reads and writes, rewriting each file's reconstruction
// header for its new place and rebuilding its key mapping and residency afterwards. Up to 16 moves
// run at once.
#pragma once

#include <qelt/compaction.h>
#include <qelt/dynamic_container.h>

#include <oc/vector.h>

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <vector>

// The resident spans of a stored file's data (header included), relative to the file.
qelResult qelCompactionCollectResidentSpans(qelContainerIndex& index, bool unlocked, const qelKey128& key,
                                            std::vector<qelFileSpanT<unsigned int>>& spans);

class qelCompactionFileMover {
public:
    using CompletionFunc = void (*)(void* context, qelResult result, uint32_t bytesMoved);
    using ProgressFunc = void (*)(void* context, uint64_t bytesDone, uint64_t bytesTotal);
    static constexpr uint32_t kMaxTasks = 16;

    explicit qelCompactionFileMover(qelDynamicContainer* container);
    ~qelCompactionFileMover() = default;
    qelCompactionFileMover(const qelCompactionFileMover&) = delete;
    qelCompactionFileMover& operator=(const qelCompactionFileMover&) = delete;

    qelResult Initialize(ocSpan<const qelKey128> keys, bool unlocked, uint64_t bufferBytes);
    // Success: completion is called exactly once, on an I/O thread. Anything else: the move did not
    // start (Canceled also when every task is busy) and completion is not called. The spans must
    // stay valid until completion.
    qelResult TryQueueMove(uint32_t archive, const qelCompactionFileSpan* spans, uint32_t count, uint64_t destination,
                           CompletionFunc completion, void* completionContext, ProgressFunc progress,
                           void* progressContext);
    void OnCancel();

    uint32_t TaskCount() const { return m_taskCount; }
    uint32_t BufferSize() const { return m_bufferSize; }

private:
    struct MoveTask {
        qelCompactionFileMover* mover = nullptr;
        uint32_t slot = 0;
        uint8_t* buffer = nullptr;
        uint32_t archive = 0;
        const qelCompactionFileSpan* spans = nullptr;
        uint32_t count = 0;
        uint64_t destination = 0;
        CompletionFunc completion = nullptr;
        void* completionContext = nullptr;
        ProgressFunc progress = nullptr;
        void* progressContext = nullptr;
        std::vector<std::vector<qelFileSpanT<unsigned int>>> resident;
        bool committed = false;
        uint32_t total = 0;
        uint32_t processed = 0;
        uint32_t chunk = 0;
        qelAsyncOp pending = 0;
    };

    const qelKey128& KeyOf(const qelCompactionFileSpan& span) const { return m_keys[span.keyIndex]; }
    qelResult CollectResidentSpans(MoveTask& task);
    qelResult StartRead(MoveTask& task);
    static void OnAsyncReadComplete(void* context, void* container, qelAsyncOp token);
    void ReadComplete(MoveTask& task, qelResult result, uint32_t bytes);
    void RegenerateReconstructionHeaders(MoveTask& task);
    qelResult RemoveFilesIfOverWrite(MoveTask& task);
    qelResult StartWrite(MoveTask& task);
    static void OnAsyncWriteComplete(void* context, void* container, qelAsyncOp token);
    void WriteComplete(MoveTask& task, qelResult result, uint32_t written);
    qelResult UpdateKeyMapping(MoveTask& task);
    qelResult RemoveFileFromIndex(const qelKey128& key);
    std::unique_lock<std::mutex> HoldIndex();
    void FinishTask(MoveTask& task, qelResult result);
    void Release(MoveTask& task);
    void Count(const char* name, long long value = 1) const;

    qelDynamicContainer* m_container;
    const qelKey128* m_keys = nullptr;
    uint64_t m_keyCount = 0;
    bool m_unlocked = false;
    MoveTask m_tasks[kMaxTasks];
    std::vector<MoveTask*> m_free;
    std::vector<std::unique_ptr<uint8_t[]>> m_buffers;
    std::mutex m_taskMutex[kMaxTasks];
    std::mutex m_mutex;
    // Unlocked, the caller holds the index still for the whole compaction, but tasks complete on
    // several I/O threads at once: their index calls take turns here.
    std::mutex m_indexMutex;
    uint32_t m_taskCount = 0;
    uint32_t m_bufferSize = 0;
    std::atomic<bool> m_cancelled{false};
};
