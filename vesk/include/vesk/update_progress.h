// Progress of a build update: what one file or one priority has written and received.
#pragma once

#include <oc/hashmap.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include <vesk/key_hash.h>

#include <cstdint>

struct veskUpdateProgress {
    uint64_t written = 0;     // bytes in place
    uint64_t total = 0;       // bytes the file will have
    uint64_t downloaded = 0;  // bytes received
    uint64_t toDownload = 0;  // bytes to receive
    bool operator==(const veskUpdateProgress&) const = default;
};


// The sums of one priority: planned files only in the sums, files in flight or retried in a map.
class veskInflightProgressTracker {
public:
    veskInflightProgressTracker();

    void TrackContainerFile(const veskFileInfo& info, uint64_t downloadTotal, uint64_t total, uint64_t done,
                            bool force);
    void TrackLooseFile(const veskKey& key, uint64_t encodedSize, uint64_t decodedSize, uint64_t downloadTotal,
                        uint64_t total, uint64_t downloaded, uint64_t done, bool force);
    void TrackContainerlessFile(const veskKey& key, uint64_t downloadTotal, uint64_t total, uint64_t done);
    void TrackDuplicateLooseFile(uint64_t n) { m_totalDone += n; }
    void CompleteDuplicateLooseFile(uint64_t n) { m_writtenDone += n; }
    void OnFileProgress(const veskKey& key, const veskUpdateProgress& progress);
    void OnContainerlessFileProgress(const veskKey& key, const veskUpdateProgress& progress);
    void OnContainerlessFileProgressStep(const veskKey& key, uint64_t n);
    // True when the entry's written count grew.
    bool OnFileMakeResidentProgress(const veskFileInfo& info, uint64_t downloaded, uint64_t toDownload);
    void OnLooseFileMakeResidentProgress(const veskFileInfo& info, const veskUpdateProgress& progress);
    void TrackRetry(const veskFileInfo& info, uint64_t plannedDownload, uint64_t kept);
    void TrackLooseRetry(const veskFileInfo& info, uint64_t plannedDownload, uint64_t downloadTotal, uint64_t total);
    void OnFileComplete(const veskKey& key);
    bool IsInflight(const veskKey& key) const { return m_inflight.Find(key) != nullptr; }
    veskUpdateProgress GetTotalProgress() const;
    bool IsComplete() const { return m_inflight.Empty() && m_writtenDone == m_totalDone; }
    uint32_t InflightCount() const { return m_inflight.Size(); }

private:
    veskUpdateProgress* Find(const veskKey& key);
    void Set(const veskKey& key, const veskUpdateProgress& progress);

    ocHashMap<veskKey, veskUpdateProgress, veskKey9Hash, veskKey9Equal> m_inflight;
    uint64_t m_writtenDone = 0;
    uint64_t m_totalDone = 0;
    uint64_t m_downloadedDone = 0;
    uint64_t m_toDownloadDone = 0;
    uint64_t m_retriedDownloaded = 0;
};

struct veskInstance;

// What a build update's progress callbacks receive for one priority (all ones: the initialisation).
struct veskBuildUpdatePriorityInfo {
    uint32_t priority = 0;
    bool isDownloading = false;
    uint64_t downloaded = 0;
    uint64_t toDownload = 0;
    uint64_t written = 0;
    uint64_t total = 0;
    bool operator==(const veskBuildUpdatePriorityInfo&) const = default;
};

// The progress of a build update: one tracker per priority, and when to tell the caller. A
// notification is due at most every 600 ms across all priorities, and whenever a priority's
// tracker completes. Touched only under the build update's lock.
class veskBuildUpdateProgress {
public:
    static constexpr int64_t kNotifyIntervalNs = 600000000;
    using ProgressCallback = void (*)(void* context, veskInstance* instance, const veskBuildUpdatePriorityInfo* infos,
                                      uint32_t count);
    using ReadyCallback = void (*)(void* context);
    using Clock = int64_t (*)();  // monotonic nanoseconds

    void SetCallbacks(ProgressCallback progress, void* progressContext, veskInstance* instance, ReadyCallback ready,
                      void* readyContext);
    void SetIsDownloadingFlag(bool downloading) { m_isDownloading = downloading; }
    void SetClock(Clock clock) { m_clock = clock; }

    void TrackContainerFile(uint32_t p, const veskFileInfo& info, uint64_t downloadTotal, uint64_t total,
                            uint64_t done, bool force);
    void TrackLooseFile(const veskKey& key, uint64_t encodedSize, uint64_t decodedSize, uint64_t downloadTotal,
                        uint64_t total, uint64_t downloaded, uint64_t done, bool force);
    void TrackDuplicateLooseFile(uint64_t n);
    void OnFileProgress(uint32_t p, const veskKey& key, const veskUpdateProgress& progress);
    void OnFileMakeResidentProgress(uint32_t p, const veskFileInfo& info, uint64_t downloaded, uint64_t toDownload);
    void OnLooseFileMakeResidentProgress(const veskFileInfo& info, const veskUpdateProgress& progress);
    void TrackRetry(uint32_t p, const veskFileInfo& info, uint64_t plannedDownload, uint64_t kept);
    void TrackLooseRetry(const veskFileInfo& info, uint64_t plannedDownload, uint64_t downloadTotal, uint64_t total);
    void OnFileComplete(uint32_t p, const veskKey& key);
    void CompleteDuplicateLooseFile(uint64_t n);

    veskBuildUpdatePriorityInfo CalculatePriorityInfo(uint32_t p) const;
    // Fills the initial report of priorities 0, 1, 2, hands it to the progress callback when set,
    // and returns the bytes already written.
    uint64_t ReportInitialProgressState();
    // Written now across the priorities, less what they had written at the initial report.
    uint64_t GetTotalBytesWritten() const;

    const veskInflightProgressTracker& Tracker(uint32_t p) const { return m_trackers[p < 3 ? p : 2]; }
    const veskBuildUpdatePriorityInfo& InitialInfo(uint32_t p) const { return m_initialInfo[p < 3 ? p : 2]; }

private:
    veskInflightProgressTracker& At(uint32_t p) { return m_trackers[p < 3 ? p : 2]; }
    void Notify(uint32_t p);

    ProgressCallback m_progressCallback = nullptr;
    void* m_progressContext = nullptr;
    veskInstance* m_instance = nullptr;
    ReadyCallback m_readyCallback = nullptr;
    void* m_readyContext = nullptr;
    bool m_isDownloading = false;
    veskInflightProgressTracker m_trackers[3];
    veskBuildUpdatePriorityInfo m_initialInfo[3];
    int64_t m_lastNotification = 0;
    Clock m_clock = nullptr;
};
