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

// Keys of files in flight hash and compare on their first 9 bytes (veskKey9Hash, veskKey9Equal).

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
