/*
 * Routes file progress of a build update into one tracker for each of the priorities 0 to 2 and
 * tells a listener, at a limited rate, that something changed. Events pass through At(p) into the
 * tracker and then to Notify, while registering a file for tracking stays silent. Loose files are
 * always counted in priority 0. ReportInitialProgressState stores the baseline that
 * GetTotalBytesWritten later subtracts, so it has to run before that total can mean bytes written
 * since the start.
 */
#include <oc/clock.h>
#include <vesk/update_progress.h>

void veskBuildUpdateProgress::SetCallbacks(ProgressCallback progress, void* progressContext, veskInstance* instance,
                                           ReadyCallback ready, void* readyContext) {
    m_progressCallback = progress;
    m_progressContext = progressContext;
    m_instance = instance;
    m_readyCallback = ready;
    m_readyContext = readyContext;
}

// The callback receives only its context, so p matters just for the completion test. A
// notification held back by the interval is not queued; the listener hears of that change with the
// next one that gets through.
void veskBuildUpdateProgress::Notify(uint32_t p) {
    if (m_readyCallback == nullptr) return;
    const int64_t now = m_clock != nullptr ? m_clock() : ocReadMonotonicClock();
    // One timestamp serves all priorities; a completed priority is always told.
    if (m_lastNotification == 0 || now - m_lastNotification >= kNotifyIntervalNs || At(p).IsComplete()) {
        // Completion notices restart the interval too, so progress of another priority right after
        // one is held back.
        m_lastNotification = now;
        m_readyCallback(m_readyContext);
    }
}

void veskBuildUpdateProgress::TrackContainerFile(uint32_t p, const veskFileInfo& info, uint64_t downloadTotal,
                                                 uint64_t total, uint64_t done, bool force) {
    At(p).TrackContainerFile(info, downloadTotal, total, done, force);
}

void veskBuildUpdateProgress::TrackLooseFile(const veskKey& key, uint64_t encodedSize, uint64_t decodedSize,
                                             uint64_t downloadTotal, uint64_t total, uint64_t downloaded,
                                             uint64_t done, bool force) {
    At(0).TrackLooseFile(key, encodedSize, decodedSize, downloadTotal, total, downloaded, done, force);
}

void veskBuildUpdateProgress::TrackDuplicateLooseFile(uint64_t n) { At(0).TrackDuplicateLooseFile(n); }

void veskBuildUpdateProgress::OnFileProgress(uint32_t p, const veskKey& key, const veskUpdateProgress& progress) {
    At(p).OnFileProgress(key, progress);
    Notify(p);
}

void veskBuildUpdateProgress::OnFileMakeResidentProgress(uint32_t p, const veskFileInfo& info, uint64_t downloaded,
                                                         uint64_t toDownload) {
    // The tracker decides whether this report is worth a notification; on false the listener is
    // not called, even if the interval has passed.
    if (At(p).OnFileMakeResidentProgress(info, downloaded, toDownload)) Notify(p);
}

void veskBuildUpdateProgress::OnLooseFileMakeResidentProgress(const veskFileInfo& info,
                                                              const veskUpdateProgress& progress) {
    At(0).OnLooseFileMakeResidentProgress(info, progress);
    Notify(0);
}

void veskBuildUpdateProgress::TrackRetry(uint32_t p, const veskFileInfo& info, uint64_t plannedDownload,
                                         uint64_t kept) {
    At(p).TrackRetry(info, plannedDownload, kept);
    Notify(p);
}

void veskBuildUpdateProgress::TrackLooseRetry(const veskFileInfo& info, uint64_t plannedDownload,
                                              uint64_t downloadTotal, uint64_t total) {
    At(0).TrackLooseRetry(info, plannedDownload, downloadTotal, total);
    Notify(0);
}

void veskBuildUpdateProgress::OnFileComplete(uint32_t p, const veskKey& key) {
    At(p).OnFileComplete(key);
    Notify(p);
}

void veskBuildUpdateProgress::CompleteDuplicateLooseFile(uint64_t n) {
    At(0).CompleteDuplicateLooseFile(n);
    Notify(0);
}

veskBuildUpdatePriorityInfo veskBuildUpdateProgress::CalculatePriorityInfo(uint32_t p) const {
    // Summed afresh from the tracker at each call, whereas m_isDownloading is one flag shared by
    // all priorities.
    const veskUpdateProgress sum = Tracker(p).GetTotalProgress();
    return {p, m_isDownloading, sum.downloaded, sum.toDownload, sum.written, sum.total};
}

uint64_t veskBuildUpdateProgress::ReportInitialProgressState() {
    uint64_t written = 0;
    for (uint32_t p = 0; p < 3; ++p) {
        // Kept in the member as the baseline for GetTotalBytesWritten, with or without a progress
        // callback. Calling this again moves the baseline.
        m_initialInfo[p] = CalculatePriorityInfo(p);
        written += m_initialInfo[p].written;
    }
    if (m_progressCallback != nullptr) m_progressCallback(m_progressContext, m_instance, m_initialInfo, 3);
    return written;
}

uint64_t veskBuildUpdateProgress::GetTotalBytesWritten() const {
    uint64_t written = 0;
    // Bytes already written at the baseline are left out: with baselines of 100, 0 and 50 and
    // current values of 160, 20 and 50, the result is 80.
    for (uint32_t p = 0; p < 3; ++p) written += Tracker(p).GetTotalProgress().written - m_initialInfo[p].written;
    return written;
}
