// The trie-directory container's record and its maintenance jobs, shared by the container, the
// compactor and the repair.
#pragma once

#include <qelt/trie_directory.h>
#include <qelt/trie_directory_storage.h>

#include <oc/string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class qelTrieDirectoryCompactor;

struct qelTrieDirectoryContainer {
    // State of one asynchronous write from submission to collection. Key, span, callback, context
    // and flags are set before the storage sees the request and stay fixed; mutex guards done,
    // result and bytes, which the completion fills in.
    struct PendingWrite {
        qelKey128 key;
        qelFileSpan64 span;
        qelTrieDirectoryCallback callback = nullptr;
        void* context = nullptr;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        qelResult result = qelResult::UnspecifiedError;
        uint32_t bytes = 0;
        uint32_t flags = 0;
    };

    // Members are built in declaration order, not in the order of this list. metrics has to stay
    // declared before index, which receives its address. metrics gets this while the container is
    // still under construction.
    qelTrieDirectoryContainer(ocMemoryAllocator& a, qelOpenMode openMode, uint32_t capacity)
        : allocator(&a), root(a), mode(openMode), metrics(this), index(a, &metrics), storage(capacity) {}
    // The storage goes first: its cached files close before the index.
    ~qelTrieDirectoryContainer() = default;

    ocMemoryAllocator* allocator;
    ocString root;
    qelOpenMode mode;
    qelMetrics metrics;
    qelLooseContainerIndex index;
    qel::TrieDirectoryStorage storage;
    // Non-null tells qelTrieDirectoryClose to cancel the compaction and collect its result before
    // the container is freed.
    qelTrieDirectoryCompactor* compactor = nullptr;
    std::mutex pendingMutex;
    // Guarded by pendingMutex. Requests are held by pointer, so their addresses survive a rehash
    // while the storage still refers to them.
    std::unordered_map<qelAsyncOp, std::unique_ptr<PendingWrite>> pending;
};

class qelTrieDirectoryCompactor {
public:
    qelTrieDirectoryCompactor(qelTrieDirectoryContainer* container, const qelTrieDirCompactConfig& config)
        : m_container(container), m_config(config) {}

    void Run();
    // Raises a flag and returns without waiting; the end of the job has to be awaited separately.
    // The flag is atomic, so another thread may set it while Run is working.
    void Cancel() { m_cancel.exchange(true); }
    qelResult GetResult();
    void SendProgress(uint32_t done);
    qelResult CompactDirectory(const char* path, uint32_t depth, bool* removed);

private:
    qelTrieDirectoryContainer* m_container;
    qelTrieDirCompactConfig m_config;
    uint32_t m_foldersDone = 0;
    std::atomic<bool> m_cancel{false};
    // Starts as an error, so a result that was never set can't pass for success.
    qelResult m_result = qelResult::UnspecifiedError;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

class qelTrieDirectoryRepair {
public:
    qelTrieDirectoryRepair(const qelTrieDirRepairConfig& config, ocMemoryAllocator& allocator);
    ~qelTrieDirectoryRepair();

    void Run();
    // Like the compactor's Cancel, this is a request and doesn't wait for the job to stop.
    void Cancel() { m_cancel.exchange(true); }
    bool IsComplete();
    qelResult GetResult(qelRepairSummary& summary, ocMemoryAllocator*& allocator);

private:
    qelResult BindKMT();
    qelResult RebindKMT(bool onlyFailedBuckets);
    qelResult CollectKMTEntries();
    qelResult VerifyTrieDirectory(const char* path, uint32_t depth);
    bool VerifyFile(const qelKey128& key, const char* path);
    void Finalize();
    void SendProgress(uint32_t percent);
    void ReportVerifyDirectoryProgress();
    void Complete(qelResult result);
    bool NewIndex();

    // Hash for using qelKey128 as the key of m_keys.
    struct KeyHash {
        size_t operator()(const qelKey128& k) const;
    };

    qelTrieDirRepairConfig m_config;
    ocMemoryAllocator* m_allocator;
    std::string m_path;
    qelMetrics m_metrics;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    qelResult m_result = qelResult::UnspecifiedError;
    std::atomic<bool> m_cancel{false};
    std::unique_ptr<qelLooseContainerIndex> m_index;
    std::unordered_set<uint32_t> m_failedBuckets;
    bool m_tablesReplaced = false;
    uint32_t m_keysDeleted = 0;
    std::unordered_map<qelKey128, bool, KeyHash> m_keys;
    std::vector<qelKey128> m_reported;
    uint32_t m_foldersDone = 0;
};
