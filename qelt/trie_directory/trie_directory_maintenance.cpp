// Compaction and repair of trie-directory containers, each on a detached thread of its own, and the
// deletion of index tables that the repair uses.
#include <qelt/log.h>
#include <qelt/trie_directory.h>

#include "trie_directory/trie_directory_internal.h"

#include <oc/directory.h>
#include <oc/file.h>
#include <oc/murmur.h>
#include <oc/path.h>
#include <oc/thread.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Cleans up trie-directory containers by walking the folder tree and matching file names against
// the index. Compaction deletes files that the index does not map and folders left empty. Repair
// keeps the files: it drops index keys whose file is missing or has the wrong size, and replaces
// index tables that fail to bind. Each job is an object in allocator memory whose thread publishes
// its end through m_done under a mutex. The matching GetResult function waits for that, then
// destroys and frees the job, so a started job must be collected once, even after a cancel.
constexpr uint32_t kFirstLevelFolders = 256;
// The index refuses to remove this many keys at once in repair mode.
constexpr uint32_t kDeleteBatch = 9999;

// Looks at the text after the last dot and compares case-sensitively: "a.b.idx" and ".idx" match,
// while "a.IDX" and a bare "idx" do not.
bool IsIdx(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && std::strcmp(dot + 1, "idx") == 0;
}

// Gives -1 for a character that is no hex digit, the string terminator included; the bucket filter
// below uses that to turn down short or foreign names.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared walk behind both qelRepairDeleteKMT overloads. The predicate returns true for a name that
// is to be deleted, and a null allocator selects the default one. The first failure ends the walk,
// so tables deleted before it stay deleted although an error is returned.
template <class Keep>
qelResult DeleteTables(const char* directory, ocMemoryAllocator* allocator, bool folders, Keep remove) {
    if (directory == nullptr) return qelResult::InvalidParam;
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, directory, allocator ? *allocator : ocGetDefaultAllocator());
    if (opened != ocResult::Success) return qelResultFromOcResult(opened);
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        // The predicate comes last, so it sees only names that already passed the extension and
        // folder tests.
        if (!IsIdx(entry.name) || (entry.isDirectory && !folders) || !remove(entry.name)) continue;
        char path[1024];
        // A path that does not fit ends the whole deletion with an error, so the caller never
        // takes a partly cleared directory for a finished one.
        if (ocConcatPathChecked(path, sizeof path, directory, entry.name) != ocResult::Success)
            return qelResult::PathTooLong;
        // A folder named like a table goes only when empty.
        const ocResult r = entry.isDirectory ? ocRemoveDirectory(path) : ocRemoveFile(path);
        if (r != ocResult::Success) return qelResultFromOcResult(r);
    }
    return qelResult::Success;
}

}  // namespace

// Deletes the tables of every bucket, and also tries to remove folders that carry the table
// extension.
qelResult qelRepairDeleteKMT(const char* directory, ocMemoryAllocator* allocator) {
    return DeleteTables(directory, allocator, true, [](const char*) { return true; });
}

// Deletes only tables whose first two name characters, read as a hex number, give a bucket in the
// set: "a3.idx" is 10 * 16 + 3 = bucket 163. Names without two leading hex digits are kept, and
// folders are left alone.
qelResult qelRepairDeleteKMT(const char* directory, const ocHashSet<uint32_t>& buckets, ocMemoryAllocator* allocator) {
    return DeleteTables(directory, allocator, false, [&buckets](const char* name) {
        const int hi = HexDigit(name[0]);
        // The second character is read only after the first proved to be a hex digit, so an empty
        // name is not read past its end.
        const int lo = hi < 0 ? -1 : HexDigit(name[1]);
        return lo >= 0 && buckets.Contains(uint32_t(hi * 16 + lo));
    });
}

// ---- compaction

void qelTrieDirectoryCompactor::SendProgress(uint32_t done) {
    // Reports folders done out of 256, not a percentage; repair reports percent instead.
    if (m_config.progress) m_config.progress(m_config.progressContext, done, kFirstLevelFolders);
}

// Body of the compaction thread. The final full count is sent only on success, which completes the
// progress even when the container has fewer than 256 first-level folders.
void qelTrieDirectoryCompactor::Run() {
    SendProgress(0);
    const qelResult r = CompactDirectory(m_container->storage.Cache().Root(), 0, nullptr);
    m_result = r;
    if (r == qelResult::Success) SendProgress(kFirstLevelFolders);
    // Copied to locals now because the callback runs after m_done is published, when members may
    // no longer be read.
    auto completion = m_config.completion;
    void* context = m_config.completionContext;
    qelTrieDirectoryContainer* container = m_container;
    {
        // Setting the flag and notifying under the mutex keeps a waiter in GetResult until the
        // lock is released, so m_cv cannot be destroyed while notify_all still runs. The lock also
        // makes the earlier write of m_result visible to that waiter.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_done = true;
        m_cv.notify_all();
    }
    // The collector may free this object from here on.
    if (completion) completion(context, container);
}

qelResult qelTrieDirectoryCompactor::GetResult() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_done; });
    return m_result;
}

// Depth 0 is the root, 1 a first-level folder and 2 a second-level folder. The root itself and its
// loose files are left alone; below it, unmapped files go, and then the folder too if nothing in
// it was kept. The removed flag may be null and is only ever set to true, so the caller must start
// it at false.
qelResult qelTrieDirectoryCompactor::CompactDirectory(const char* path, uint32_t depth, bool* removed) {
    ocMemoryAllocator& allocator = *m_container->allocator;
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, path, allocator);
    if (opened != ocResult::Success) {
        QEL_LOG_ERROR("Failed to open directory for compaction. Error: %u", opened.Value());
        return qelResultFromOcResult(opened);
    }
    bool kept = false;
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        // Polled for each entry. Whatever was deleted before the cancel stays deleted.
        if (m_cancel.load()) return qelResult::Canceled;
        char child[1024];
        if (ocConcatPathChecked(child, sizeof child, path, entry.name) != ocResult::Success) {
            // An entry whose path cannot be built is still on disk, so its folder has to count as
            // in use.
            kept = true;
            continue;
        }
        // Links are entries like files: never followed, only their own name is removed.
        if (depth == 0) {
            // Files directly in the root, such as the index tables, are not candidates for
            // removal.
            if (!entry.isDirectory) continue;
            const qelResult r = CompactDirectory(child, 1, nullptr);
            if (r != qelResult::Success) return r;
            ++m_foldersDone;
            SendProgress(m_foldersDone);
            continue;
        }
        if (entry.isDirectory) {
            if (depth == 1) {
                bool gone = false;
                const qelResult r = CompactDirectory(child, 2, &gone);
                if (r != qelResult::Success) return r;
                // A second-level folder that survived, for whatever reason, keeps its first-level
                // parent as well.
                if (!gone) kept = true;
            } else {
                // Folders below the second level have no place in the layout, so they are deleted
                // with their contents without asking the index.
                QEL_LOG(ocLogLevelWarning, "Found unknown directory in trie directory container. Removing %s", child);
                ocRemoveDirectoryContents(child, allocator);
                if (ocRemoveDirectory(child) != ocResult::Success) kept = true;
            }
            continue;
        }
        qelKey128 key;
        qelFileSpan64 span{};
        // A file stays only if its name converts to a key and the index has a mapping for that
        // key; a name that does not convert never reaches the index.
        if (qelTrieNameToKey(entry.name, true, key) &&
            m_container->index.GetKeyMapping(key, span) == qelResult::Success) {
            kept = true;
            continue;
        }
        const ocResult r = ocRemoveFile(child);
        // A file that cannot be deleted does not fail the compaction: it is logged, its folder is
        // kept and the walk goes on.
        if (r != ocResult::Success) {
            QEL_LOG_ERROR("Failed to remove unknown file from the trie directory container. Error: %u", r.Value());
            kept = true;
        }
    }
    // The scan is closed before the folder is removed, because an open directory handle can block
    // the removal on some platforms.
    ocCloseDirectory(scanner);
    if (depth > 0 && !kept && ocRemoveDirectory(path) == ocResult::Success && removed) *removed = true;
    return qelResult::Success;
}

namespace {
void* CompactThread(void* argument) {
    static_cast<qelTrieDirectoryCompactor*>(argument)->Run();
    return nullptr;
}
void* RepairThread(void* argument) {
    static_cast<qelTrieDirectoryRepair*>(argument)->Run();
    return nullptr;
}
}  // namespace

// Starts one compaction per container. A finished compactor that was not collected still occupies
// the slot, so a new start gets InvalidParam until qelTrieDirectoryCompactGetResult has run. The
// container has to stay open until then, since the walk uses its index, storage and allocator.
qelResult qelTrieDirectoryCompactAsync(qelTrieDirectoryContainer* container, const qelTrieDirCompactConfig& config) {
    if (!qelTrieDirectoryIsOpen(container)) {
        QEL_LOG_ERROR("Container to compact is not open.");
        return qelResult::NotOpened;
    }
    // Replacing a running compactor would leave its walker uncollected.
    if (container->compactor != nullptr) return qelResult::InvalidParam;
    ocMemoryAllocator& allocator = *container->allocator;
    void* block = allocator.Alloc(sizeof(qelTrieDirectoryCompactor), alignof(qelTrieDirectoryCompactor));
    if (block == nullptr) return qelResult::UnspecifiedError;
    auto* compactor = ::new (block) qelTrieDirectoryCompactor(container, config);
    // Stored before the thread starts, so that a completion callback can already find the
    // compactor through the container.
    container->compactor = compactor;
    ocThread thread;
    const ocResult started = ocCreateThread(thread, &CompactThread, compactor, 0);
    // No thread has seen the object here, so it can be destroyed at once and the slot cleared for
    // another try.
    if (started != ocResult::Success) {
        compactor->~qelTrieDirectoryCompactor();
        allocator.Free(block);
        container->compactor = nullptr;
        return qelResultFromOcResult(started);
    }
    ocDetachThread(thread);
    return qelResult::Success;
}

// Only asks for the stop; the walk notices at its next entry and ends with Canceled. It must not
// overlap with collecting the result, which frees the compactor used here.
void qelTrieDirectoryCompactCancel(qelTrieDirectoryContainer* container) {
    if (container != nullptr && container->compactor != nullptr) container->compactor->Cancel();
}

// Blocks until the walk ends, then destroys the compactor and empties the slot. A second call
// therefore returns InvalidParam.
qelResult qelTrieDirectoryCompactGetResult(qelTrieDirectoryContainer* container) {
    if (container == nullptr || container->compactor == nullptr) return qelResult::InvalidParam;
    qelTrieDirectoryCompactor* compactor = container->compactor;
    const qelResult r = compactor->GetResult();
    compactor->~qelTrieDirectoryCompactor();
    container->allocator->Free(compactor);
    container->compactor = nullptr;
    return r;
}

// ---- repair

size_t qelTrieDirectoryRepair::KeyHash::operator()(const qelKey128& k) const {
    // The cast to uint32_t keeps a hash with its top bit set from being sign-extended when it
    // widens to size_t.
    return uint32_t(ocMurmurHashData32(k.bytes, 16, 0));
}

qelTrieDirectoryRepair::qelTrieDirectoryRepair(const qelTrieDirRepairConfig& config, ocMemoryAllocator& allocator)
    : m_config(config), m_allocator(&allocator), m_path(config.path ? config.path : ""), m_metrics(this) {
    // Points the stored config at the object's own copy of the path, as the caller's string may be
    // gone while the thread still runs.
    m_config.path = m_path.c_str();
}

qelTrieDirectoryRepair::~qelTrieDirectoryRepair() = default;

void qelTrieDirectoryRepair::SendProgress(uint32_t percent) {
    if (m_config.progress) m_config.progress(qelRepairAsyncToken{this}, m_config.progressContext, percent);
}

bool qelTrieDirectoryRepair::IsComplete() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_done;
}

// Waits for the end and moves the reported keys out, so they can be fetched once; after a failure
// or cancel the list is empty. The allocator is handed out because the caller needs it after
// destroying this object.
qelResult qelTrieDirectoryRepair::GetResult(qelRepairSummary& summary, ocMemoryAllocator*& allocator) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_done; });
    summary.keys.clear();
    if (m_result == qelResult::Success) summary.keys = std::move(m_reported);
    allocator = m_allocator;
    return m_result;
}

// Publishes the result and wakes the collector. It has to be the last thing the repair thread does
// with the object, which is why its callers return straight after it.
void qelTrieDirectoryRepair::Complete(qelResult result) {
    auto completion = m_config.completion;
    void* context = m_config.completionContext;
    const qelRepairAsyncToken token{this};
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_result = result;
        m_done = true;
        m_cv.notify_all();
    }
    // The collector may free this object from here on.
    if (completion) completion(token, context);
}

bool qelTrieDirectoryRepair::NewIndex() {
    m_index.reset(new (std::nothrow) qelLooseContainerIndex(*m_allocator, &m_metrics));
    return m_index != nullptr;
}

// Starts over with a fresh index, after deleting either the tables of the buckets in
// m_failedBuckets or all of them. If no index can be allocated, the initial UnspecifiedError is
// what gets reported and returned.
qelResult qelTrieDirectoryRepair::RebindKMT(bool onlyFailedBuckets) {
    if (m_cancel.load()) return qelResult::Canceled;
    qelResult r = qelResult::UnspecifiedError;
    // Replacing the index destroys the previous one before any table is deleted, so it no longer
    // uses the files that are about to go.
    if (NewIndex()) {
        if (onlyFailedBuckets) {
            ocHashSet<uint32_t> buckets(*m_allocator);
            for (uint32_t b : m_failedBuckets) buckets.Insert(b);
            r = qelRepairDeleteKMT(m_path.c_str(), buckets, m_allocator);
        } else {
            r = qelRepairDeleteKMT(m_path.c_str(), m_allocator);
        }
        if (r == qelResult::Success) {
            // Set as soon as the deletion succeeded, even if the bind below fails, because the
            // tables are gone either way.
            m_tablesReplaced = true;
            m_metrics.Report(qelMetricCounter, "trie.dir.repair.delete_kmt", 1, 1.0f);
            r = m_index->Initialize(m_path.c_str(), qelDynamicOpenToolReadWrite);
            if (r == qelResult::Success) return r;
        }
    }
    m_metrics.Telemetry("qelt_trie_dir_repair_failed_bind|path=%s|error_code=%u|", m_path.c_str(), unsigned(r));
    return r;
}

// Tries the gentlest way first: bind the tables as they are, then without those of the failed
// buckets, then without any. Each step gives up more key mappings than the one before.
qelResult qelTrieDirectoryRepair::BindKMT() {
    if (m_cancel.load()) return qelResult::Canceled;
    qelResult r = m_index->Initialize(m_path.c_str(), qelDynamicOpenToolReadWrite);
    if (r == qelResult::Success) return r;
    // The failed buckets have to be read out before the reset below, since only this index knows
    // them.
    m_failedBuckets.clear();
    for (uint32_t b = 0; b < kQelIndexBucketCount; ++b)
        if (m_index->BucketFailedToBind(b)) m_failedBuckets.insert(b);
    m_index.reset();
    m_metrics.Telemetry("qelt_trie_dir_repair_failed_bind|path=%s|error_code=%u|", m_path.c_str(), unsigned(r));
    r = RebindKMT(true);
    if (r != qelResult::Success) r = RebindKMT(false);
    return r;
}

// Asks for the count first with null buffers, then fetches that many mappings. Each key enters
// m_keys as false, meaning not yet verified on disk.
qelResult qelTrieDirectoryRepair::CollectKMTEntries() {
    if (m_cancel.load()) return qelResult::Canceled;
    uint32_t counted = 0;
    qelResult r = m_index->GetAllKeyMappings(nullptr, nullptr, 0, counted);
    if (r != qelResult::Success) return r;
    if (counted == 0) return qelResult::Success;
    std::vector<qelKey128> keys(counted);
    std::vector<qelFileSpan64> spans(counted);
    uint32_t delivered = 0;
    r = m_index->GetAllKeyMappings(keys.data(), spans.data(), counted, delivered);
    if (r != qelResult::Success) return r;
    // Fewer mappings than were counted is reported as NoIndexFound, the one result for which Run
    // deletes all tables and tries again.
    if (delivered < counted) return qelResult::NoIndexFound;
    m_keys.clear();
    for (uint32_t i = 0; i < counted; ++i)
        if (spans[i].offset != ~0ull) m_keys.emplace(keys[i], false);
    return qelResult::Success;
}

// Compares the file's size with the end of its last resident span; the contents are not read.
// Spans at 0 with size 100 and at 300 with size 50 need a file of exactly 350 bytes. Each failure
// reports the key and returns false, which later makes Finalize delete it from the index.
bool qelTrieDirectoryRepair::VerifyFile(const qelKey128& key, const char* path) {
    std::vector<qelFileSpan64> spans(64);
    uint32_t count = 0;
    qelResult r = m_index->GetResidencySpans(key, true, spans.data(), uint32_t(spans.size()), count, {0, ~0ull});
    // A count above the 64 slots offered is the size needed: with 100 spans the vector grows to
    // 100 and the query is repeated.
    if (r == qelResult::Success && count > spans.size()) {
        spans.resize(count);
        r = m_index->GetResidencySpans(key, true, spans.data(), uint32_t(spans.size()), count, {0, ~0ull});
    }
    if (r != qelResult::Success || count == 0) {
        m_reported.push_back(key);
        return false;
    }
    spans.resize(std::min<size_t>(count, spans.size()));
    // Sorted so that back() is the span with the highest offset, from which the expected size is
    // taken.
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    const uint64_t expected = spans.back().offset + spans.back().size;
    ocFile file;
    if (ocOpenFile(file, path, ocFileRead) != ocResult::Success) {
        m_reported.push_back(key);
        return false;
    }
    if (ocGetFileSize(file) != expected) {
        m_reported.push_back(key);
        return false;
    }
    return true;
}

void qelTrieDirectoryRepair::ReportVerifyDirectoryProgress() {
    // Maps the folder count onto 10 to 90 percent: 128 of 256 folders give 50, hence 10 + 40 = 50.
    // The clamp holds the value at 90 if the root has more than 256 folders.
    const uint32_t percent = 100 * std::min(m_foldersDone, kFirstLevelFolders) / kFirstLevelFolders;
    SendProgress(10 + 80 * percent / 100);
}

// Walks the root and two folder levels without changing anything on disk. A file whose key is not
// in m_keys is only reported, and a name that does not convert to a key is passed over.
qelResult qelTrieDirectoryRepair::VerifyTrieDirectory(const char* path, uint32_t depth) {
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, path, *m_allocator);
    if (opened != ocResult::Success) return qelResultFromOcResult(opened);
    ocDirectoryEntry entry;
    while (ocNextDirectoryEntry(scanner, entry)) {
        if (m_cancel.load()) return qelResult::Canceled;
        char child[1024];
        if (ocConcatPathChecked(child, sizeof child, path, entry.name) != ocResult::Success) continue;
        if (entry.isDirectory) {
            if (depth >= 2) continue;
            const qelResult r = VerifyTrieDirectory(child, depth + 1);
            if (r != qelResult::Success) return r;
            if (depth == 0) {
                ++m_foldersDone;
                ReportVerifyDirectoryProgress();
            }
            continue;
        }
        qelKey128 key;
        if (!qelTrieNameToKey(entry.name, false, key)) continue;
        auto it = m_keys.find(key);
        if (it == m_keys.end())
            m_reported.push_back(key);
        else
            it->second = VerifyFile(key, child);
    }
    return qelResult::Success;
}

// Deletes from the index the keys that stayed false, because their file was missing or failed
// VerifyFile. Up to here the repair has removed no single keys, so a cancel seen at the start
// leaves them all in place.
void qelTrieDirectoryRepair::Finalize() {
    if (m_cancel.load()) {
        SendProgress(100);
        Complete(qelResult::Canceled);
        return;
    }
    std::vector<qelKey128> unverified;
    for (const auto& [key, verified] : m_keys)
        if (!verified) unverified.push_back(key);
    m_keysDeleted = uint32_t(unverified.size());
    // Whatever was never found on disk is reported too.
    for (const qelKey128& key : unverified)
        if (std::find(m_reported.begin(), m_reported.end(), key) == m_reported.end()) m_reported.push_back(key);
    qelResult r = qelResult::Success;
    // Sends the keys in slices, so 20000 keys go as 9999, 9999 and 2. The first failing slice ends
    // the loop and its error becomes the repair's result.
    for (size_t i = 0; i < unverified.size() && r == qelResult::Success; i += kDeleteBatch)
        r = m_index->DeleteKeys(unverified.data() + i, uint32_t(std::min<size_t>(kDeleteBatch, unverified.size() - i)));
    SendProgress(99);
    m_metrics.Telemetry("qelt_trie_dir_repair_summary|kmt_replaced=%u|keys_deleted=%u|", unsigned(m_tablesReplaced),
                        m_keysDeleted);
    SendProgress(100);
    Complete(r);
}

// Body of the repair thread: bind the index, collect its keys, verify the files, then finalize.
// Every way out sends 100 percent before Complete, since the object may be gone afterwards.
void qelTrieDirectoryRepair::Run() {
    // Connected before the bind, which already reports metrics and telemetry.
    m_metrics.SetReportMetricFunc(m_config.metricCallback, m_config.metricContext);
    m_metrics.SetReportTelemetryFunc(m_config.telemetryCallback, m_config.telemetryContext);
    if (!NewIndex()) {
        SendProgress(100);
        Complete(qelResult::UnspecifiedError);
        return;
    }
    SendProgress(0);
    qelResult r = BindKMT();
    if (r != qelResult::Success) {
        m_metrics.Report(qelMetricCounter, "trie.dir.repair.error.failed_kmt_bind", 1, 1.0f);
        SendProgress(100);
        Complete(r);
        return;
    }
    SendProgress(4);
    r = CollectKMTEntries();
    if (r != qelResult::Success) {
        m_metrics.Telemetry("qelt__trie_dir_repair_failed_get_spans|path=%s|error_code=%u|", m_path.c_str(),
                            unsigned(r));
        // Only an inconsistent key list is worth a rebuild; after one more attempt with all tables
        // deleted, an error is final.
        if (r == qelResult::NoIndexFound) {
            r = RebindKMT(false);
            if (r == qelResult::Success) r = CollectKMTEntries();
            if (r != qelResult::Success)
                m_metrics.Telemetry("qelt__trie_dir_repair_failed_get_spans|path=%s|error_code=%u|", m_path.c_str(),
                                    unsigned(r));
        }
    }
    if (r != qelResult::Success) {
        SendProgress(100);
        Complete(r);
        return;
    }
    SendProgress(9);
    char root[1024] = {};
    r = qelTrieDirectoryNormalizeRootPath(root, sizeof root, m_path.c_str());
    if (r == qelResult::Success) r = VerifyTrieDirectory(root, 0);
    if (r != qelResult::Success) {
        SendProgress(100);
        Complete(r);
        return;
    }
    Finalize();
}

// Creates the job and its thread; on failure the token is left untouched and nothing needs
// collecting.
qelResult qelTrieDirectoryRepairAsync(const qelTrieDirRepairConfig& config, qelRepairAsyncToken& token) {
    ocMemoryAllocator& allocator = config.allocator ? *config.allocator : ocGetDefaultAllocator();
    void* block = allocator.Alloc(sizeof(qelTrieDirectoryRepair), alignof(qelTrieDirectoryRepair));
    if (block == nullptr) return qelResult::UnspecifiedError;
    auto* repair = ::new (block) qelTrieDirectoryRepair(config, allocator);
    ocThread thread;
    const ocResult started = ocCreateThread(thread, &RepairThread, repair, 0);
    if (started != ocResult::Success) {
        repair->~qelTrieDirectoryRepair();
        allocator.Free(block);
        return qelResultFromOcResult(started);
    }
    ocDetachThread(thread);
    // The thread may already have called back by now; its callbacks are given a token of their own
    // and do not depend on this one.
    token.repair = repair;
    return qelResult::Success;
}

qelResult qelTrieDirectoryRepairCancel(const qelRepairAsyncToken& token) {
    if (token.repair != nullptr) token.repair->Cancel();
    return qelResult::Success;
}

// Waits for the repair and frees it, so the token and its copies must not be used again, not even
// to cancel.
qelResult qelTrieDirectoryRepairGetResult(const qelRepairAsyncToken& token, qelRepairSummary& summary) {
    summary.keys.clear();
    if (token.repair == nullptr) return qelResult::InvalidParam;
    ocMemoryAllocator* allocator = nullptr;
    qelTrieDirectoryRepair* repair = token.repair;
    const qelResult r = repair->GetResult(summary, allocator);
    repair->~qelTrieDirectoryRepair();
    allocator->Free(repair);
    return r;
}
