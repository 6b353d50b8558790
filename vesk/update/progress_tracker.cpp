#include <oc/murmur.h>
#include <vesk/memory.h>
#include <vesk/update_progress.h>

#include <algorithm>
#include <cstring>


veskInflightProgressTracker::veskInflightProgressTracker() : m_inflight(g_veskTemporaryMemoryAllocator) {}

veskUpdateProgress* veskInflightProgressTracker::Find(const veskKey& key) {
    auto* e = m_inflight.Find(key);
    return e ? &e->value : nullptr;
}

void veskInflightProgressTracker::Set(const veskKey& key, const veskUpdateProgress& progress) {
    m_inflight.InsertOrAssign(key, progress);
}

void veskInflightProgressTracker::TrackContainerFile(const veskFileInfo& info, uint64_t downloadTotal, uint64_t total,
                                                     uint64_t done, bool force) {
    if (done == 0 && total == info.encodedSize && !force) {
        m_totalDone += total;
        m_toDownloadDone += downloadTotal;
    } else if (total != done) {
        Set(info.encodingKey, {done, total, 0, total - done});
    } else {
        m_writtenDone += done;
        m_totalDone += done;
    }
}

void veskInflightProgressTracker::TrackLooseFile(const veskKey& key, uint64_t encodedSize, uint64_t decodedSize,
                                                 uint64_t downloadTotal, uint64_t total, uint64_t downloaded,
                                                 uint64_t done, bool force) {
    if (force || done != 0 || total != decodedSize) {
        if (total != done) {
            Set(key, {done, decodedSize, 0, encodedSize - downloaded});
        } else {
            m_writtenDone += done;
            m_totalDone += done;
        }
    } else {
        m_totalDone += total;
        m_toDownloadDone += downloadTotal;
    }
}

void veskInflightProgressTracker::TrackContainerlessFile(const veskKey& key, uint64_t downloadTotal, uint64_t total,
                                                         uint64_t done) {
    if (total == done) {
        m_writtenDone += done;
        m_totalDone += done;
    } else {
        Set(key, {done, total, 0, downloadTotal});
    }
}

void veskInflightProgressTracker::OnFileProgress(const veskKey& key, const veskUpdateProgress& progress) {
    if (veskUpdateProgress* e = Find(key)) {
        *e = progress;
        return;
    }
    // Planned in the sums until now: its share moves into the entry.
    m_totalDone -= progress.total;
    m_toDownloadDone -= progress.toDownload;
    Set(key, progress);
}

void veskInflightProgressTracker::OnContainerlessFileProgress(const veskKey& key, const veskUpdateProgress& progress) {
    veskUpdateProgress* e = Find(key);
    if (e == nullptr) return;
    if (progress.downloaded == ~uint64_t(0))
        e->written = progress.written;
    else
        *e = progress;
}

void veskInflightProgressTracker::OnContainerlessFileProgressStep(const veskKey& key, uint64_t n) {
    if (veskUpdateProgress* e = Find(key)) e->written += n;
}

bool veskInflightProgressTracker::OnFileMakeResidentProgress(const veskFileInfo& info, uint64_t downloaded,
                                                             uint64_t toDownload) {
    veskUpdateProgress* e = Find(info.encodingKey);
    if (e == nullptr) return false;
    e->downloaded = downloaded;
    e->toDownload = toDownload;
    const uint64_t written = std::max(e->written, e->total - toDownload + downloaded);
    const bool grew = written > e->written;
    e->written = written;
    return grew;
}

void veskInflightProgressTracker::OnLooseFileMakeResidentProgress(const veskFileInfo& info,
                                                                  const veskUpdateProgress& progress) {
    veskUpdateProgress* e = Find(info.encodingKey);
    if (e == nullptr) return;
    e->downloaded = progress.downloaded;
    e->toDownload = progress.toDownload;
    e->written = std::max(e->written, e->total + progress.written - progress.total);
}

void veskInflightProgressTracker::TrackRetry(const veskFileInfo& info, uint64_t plannedDownload, uint64_t kept) {
    if (veskUpdateProgress* e = Find(info.encodingKey)) {
        m_retriedDownloaded += e->downloaded;
    } else {
        m_totalDone -= info.encodedSize;
        m_toDownloadDone -= plannedDownload;
    }
    Set(info.encodingKey, {kept, info.encodedSize, 0, info.encodedSize - kept});
}

void veskInflightProgressTracker::TrackLooseRetry(const veskFileInfo& info, uint64_t plannedDownload,
                                                  uint64_t downloadTotal, uint64_t total) {
    if (veskUpdateProgress* e = Find(info.encodingKey)) {
        m_retriedDownloaded += e->downloaded;
    } else {
        m_totalDone -= total;
        m_toDownloadDone -= plannedDownload;
    }
    Set(info.encodingKey, {0, total, 0, downloadTotal});
}

void veskInflightProgressTracker::OnFileComplete(const veskKey& key) {
    veskUpdateProgress* e = Find(key);
    if (e == nullptr) return;
    m_writtenDone += e->total;
    m_totalDone += e->total;
    m_downloadedDone += e->toDownload;
    m_toDownloadDone += e->toDownload;
    m_inflight.Erase(key);
}

veskUpdateProgress veskInflightProgressTracker::GetTotalProgress() const {
    veskUpdateProgress sum{m_writtenDone, m_totalDone, m_downloadedDone + m_retriedDownloaded,
                           m_toDownloadDone + m_retriedDownloaded};
    for (const auto& e : m_inflight) {
        sum.written += e.value.written;
        sum.total += e.value.total;
        sum.downloaded += e.value.downloaded;
        sum.toDownload += e.value.toDownload;
    }
    return sum;
}
