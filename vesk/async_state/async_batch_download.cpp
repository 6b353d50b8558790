/*
 * Downloads lists of files in batches, into the container or into loose files. Start fills
 * m_files, the lookup stage gives files their CDN batch and offset, and the prepare stage sorts
 * them and groups neighbours into spans. A fixed set of slots then downloads the spans, one span
 * per slot at a time. A completed span takes the write lock and either gives its slot more work or
 * counts it out; the last one out ends the operation. Once downloads start, m_files may not be
 * resized or reordered, since spans hold positions in it and downloads hold pointers.
 */
#include "async_state/async_batch_download.h"
#include <oc/clock.h>
#include <vesk/key_hash.h>
#include "async_state/async_cdn.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "download/download_queue.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Orders by the first 16 bytes of the key as unsigned values. The lookups get their key lists in
// this order.
bool KeyLess(const veskKey& a, const veskKey& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; }

// A queue that cannot download has no downloader to size the slots by, and nothing would resolve
// the batch: it ends at start.
bool RefuseWithoutDownloads(veskInstance* instance) {
    if (veskCdnDownloadsEnabled(instance) && instance->downloadQueue->Downloader() != nullptr) return false;
    VESK_LOG_WARNING("Batch download refused: downloading is not enabled.");
    return true;
}

// One slot needs room for the largest content read plus a fixed overhead, and the limit is raised
// to that much if it is smaller. With a unit of 30, a limit of 100 and a configured maximum of 4,
// the memory allows 3 slots and the queue 8, so 3 are made; with a limit of 500 the memory would
// allow 16, and 8 are made.
uint32_t SlotCountFor(const veskDownloadQueue& queue, uint64_t memoryLimit) {
    const uint64_t unit = veskBatchSlotMemory(queue);
    if (memoryLimit < unit) {
        VESK_LOG_WARNING("Memory limit is below minimum for batch download.");
        memoryLimit = unit;
    }
    uint64_t slots = std::min<uint64_t>(2ull * queue.ConfiguredMaximum(), memoryLimit / unit);
    // A concurrency of 0 would start nothing and never resolve.
    return slots == 0 ? 1u : uint32_t(slots);
}

template <class Slot>
Slot* CreateSlots(veskInstance* instance, uint32_t count) {
    // The array is raw memory: the slots are built one by one here and must be ended by
    // DestroySlotArray with the same count, which runs the destructors before it frees the block.
    void* p = g_veskTemporaryMemoryAllocator.Alloc(sizeof(Slot) * count, alignof(Slot));
    if (p == nullptr) _ocOutOfMemory(sizeof(Slot) * count);
    Slot* slots = static_cast<Slot*>(p);
    for (uint32_t i = 0; i < count; ++i) {
        new (&slots[i]) Slot();
        slots[i].download.Initialize(instance);
    }
    return slots;
}

template <class Slot>
void DestroySlotArray(Slot*& slots, uint32_t count) {
    // Null means that the operation ended before its slots were made. The pointer is cleared at
    // the end, so a second call does nothing.
    if (slots == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) slots[i].~Slot();
    g_veskTemporaryMemoryAllocator.Free(slots);
    slots = nullptr;
}

bool AppendState(ocString& out, uint32_t stage, uint32_t inFlight) {
    char line[96];
    // A 32-bit number has at most 10 digits, so the text is at most 51 characters long and n is
    // the full length, not a cut one.
    const int n = std::snprintf(line, sizeof line, "\tStage: %u\n\tInflight Downloads: %u\n", stage, inFlight);
    out.Insert(out.Length(), line, uint32_t(n));
    return true;
}

}  // namespace

void veskBatchBoundReadAhead(veskStreamBudget& budget, veskInstance* instance, uint64_t memoryLimit) {
    // What waits for decoding and writing, in all slots together, stays within the batch's memory
    // limit. Within it, no more waits than four files per task thread: enough that a thread that
    // ends a file finds the next one queued, while a killed process loses little it had read.
    budget.SetBound(std::max<uint64_t>(memoryLimit, veskBatchSlotMemory(*instance->downloadQueue)));
    const uint32_t threads = instance->taskScheduler != nullptr ? instance->taskScheduler->Concurrency() : 0;
    // With 8 task threads the lane bound is 32.
    budget.SetLaneBound(4 * threads);
}

// Without a downloader this is the overhead alone. The starters refuse to run in that case before
// they size their slots by it.
uint64_t veskBatchSlotMemory(const veskDownloadQueue& queue) {
    const veskDownloader* downloader = queue.Downloader();
    return (downloader != nullptr ? downloader->GetMaxContentReadSize() : 0) + veskBatchSlotOverhead;
}

// Decides whether the next file is fetched in the same request as the span, which means
// downloading the unused bytes between them too. The totals are running sums that the caller keeps
// for the open span. They may already include the next file when the answer is no, so the caller
// must reset them when it opens a new span.
bool veskBatchSpanJoins(uint64_t spanOffset, uint64_t spanSize, uint64_t& gapTotal, uint64_t& bytesTotal,
                        const veskBatchSpanFile& next, bool spanIsPatch, uint32_t spanBatch) {
    if (next.isPatch != spanIsPatch || next.batchIndex != spanBatch) return false;
    // Unsigned: a file that starts before the span's end gives a huge gap and never joins.
    const uint64_t gap = next.archiveOffset - (spanOffset + spanSize);
    if (gap > 8192) return false;
    gapTotal += gap;
    bytesTotal += next.encodedSize;
    // A span under 16384 bytes takes any file within the gap limit, whatever share of it is waste.
    if (spanSize < 0x4000) return true;
    // Past that size the gaps may be at most 5% of the file bytes. A span of 20000 bytes without
    // gaps, then a gap of 1000 and a file of 10000, gives 1000 / 30000, about 3.3%, and joins.
    // With a gap of 2000 it is about 6.7%, and the file starts a new span.
    return double(gapTotal) / double(bytesTotal) <= 0.05;
}

// Loose files join only when they touch: a span at 100 of size 50 takes a file at 150 and no other
// offset. There is no gap allowance here, so the span's size is the plain sum of its files.
bool veskBatchLooseSpanJoins(uint64_t spanOffset, uint64_t spanSize, const veskBatchSpanFile& next,
                             uint32_t spanBatch) {
    return next.batchIndex == spanBatch && next.archiveOffset == spanOffset + spanSize;
}

// ---- into the container --------------------------------------------------------------------------

veskAsyncBatchDownloadContainerState::veskAsyncBatchDownloadContainerState(veskInstance* instance, veskAsyncOp op,
                                                                           veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_files(g_veskTemporaryMemoryAllocator),
      m_dataKeys(g_veskTemporaryMemoryAllocator),
      m_patchKeys(g_veskTemporaryMemoryAllocator),
      m_dataBatches(g_veskTemporaryMemoryAllocator),
      m_patchBatches(g_veskTemporaryMemoryAllocator),
      m_spans(g_veskTemporaryMemoryAllocator),
      m_archives(g_veskTemporaryMemoryAllocator) {}

veskAsyncBatchDownloadContainerState::~veskAsyncBatchDownloadContainerState() { DestroySlots(); }

void veskAsyncBatchDownloadContainerState::DestroySlots() { DestroySlotArray(m_downloads, m_slotCount); }

uint64_t veskAsyncBatchDownloadContainerState::GetMinimumMemoryRequired(const veskDownloadQueue& queue) {
    return veskBatchSlotMemory(queue);
}

// SlotCountFor caps the slots at twice the configured maximum, so a larger limit adds no slots.
uint64_t veskAsyncBatchDownloadContainerState::GetMaximumMemoryRequired(const veskDownloadQueue& queue) {
    return 2ull * queue.ConfiguredMaximum() * veskBatchSlotMemory(queue);
}

// All three callbacks are required because they are later called without a null test. A refusal is
// queued as a completion, so the caller still gets an op and hears the result through it.
bool veskAsyncBatchDownloadContainerState::CheckStart(bool empty, ProgressCallback progress,
                                                      FileCallback dataFileComplete, FileCallback patchFileComplete) {
    if (progress == nullptr || dataFileComplete == nullptr || patchFileComplete == nullptr || empty) {
        EnqueueCompletion(veskInvalidParameter);
        return false;
    }
    if (RefuseWithoutDownloads(m_instance)) {
        EnqueueCompletion(veskNotSupported);
        return false;
    }
    return true;
}

void veskAsyncBatchDownloadContainerState::Start(ocSpan<const veskFileInfo> dataFiles,
                                                 ocSpan<const veskFileInfo> patchFiles, bool reserveInContainer,
                                                 uint64_t memoryLimit, ProgressCallback progress,
                                                 FileCallback dataFileComplete, FileCallback patchFileComplete,
                                                 void* context) {
    if (!CheckStart(dataFiles.Empty() && patchFiles.Empty(), progress, dataFileComplete, patchFileComplete)) return;
    m_dataFileCount = uint32_t(dataFiles.Size());
    m_patchFileCount = uint32_t(patchFiles.Size());
    m_files._GrowToSize(m_dataFileCount + m_patchFileCount);
    // The entries point into the caller's arrays, which must stay in place until the operation has
    // ended. Data files come first and patch files after them, and m_dataFileCount marks the
    // border until the files are sorted for download.
    for (const veskFileInfo& f : dataFiles) m_files.EmplaceBack(File{&f, false, {}, 0, 0});
    for (const veskFileInfo& f : patchFiles) m_files.EmplaceBack(File{&f, true, {}, 0, 0});
    SharedStart(reserveInContainer, memoryLimit, progress, dataFileComplete, patchFileComplete, context);
}

void veskAsyncBatchDownloadContainerState::Start(ocSpan<const veskFileMetaData> dataFiles,
                                                 ocSpan<const veskFileMetaData> patchFiles, bool reserveInContainer,
                                                 uint64_t memoryLimit, ProgressCallback progress,
                                                 FileCallback dataFileComplete, FileCallback patchFileComplete,
                                                 void* context) {
    // Entries with flags 0 were never resolved: every consumer skips them.
    for (const veskFileMetaData& m : dataFiles)
        if (m.flags != 0) m_files.EmplaceBack(File{&m.info, false, {}, 0, 0});
    // The counts are taken after the filter. With five data entries of which two have flags 0, the
    // count is 3 and the patch files start at position 3.
    m_dataFileCount = m_files.Size();
    for (const veskFileMetaData& m : patchFiles)
        if (m.flags != 0) m_files.EmplaceBack(File{&m.info, true, {}, 0, 0});
    m_patchFileCount = m_files.Size() - m_dataFileCount;
    // The emptiness test comes after the filter, since a list full of unresolved entries leaves
    // nothing to download.
    if (!CheckStart(m_files.Empty(), progress, dataFileComplete, patchFileComplete)) return;
    SharedStart(reserveInContainer, memoryLimit, progress, dataFileComplete, patchFileComplete, context);
}

// Everything the later stages read is set before the first stage is posted, because the task may
// start on another thread at once.
void veskAsyncBatchDownloadContainerState::SharedStart(bool reserveInContainer, uint64_t memoryLimit,
                                                       ProgressCallback progress, FileCallback dataFileComplete,
                                                       FileCallback patchFileComplete, void* context) {
    m_slotCount = SlotCountFor(*m_instance->downloadQueue, memoryLimit);
    veskBatchBoundReadAhead(m_queueBudget, m_instance, memoryLimit);
    m_reserveInContainer = reserveInContainer;
    m_progressCallback = progress;
    m_dataFileCompleteCallback = dataFileComplete;
    m_patchFileCompleteCallback = patchFileComplete;
    m_fileCallbackContext = context;
    EnqueueNextStage(StageLookup);
}

veskResult veskAsyncBatchDownloadContainerState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageLookup:
            // Set to true although the lookup reports before it returns: StartCdnLookup posts the
            // prepare stage itself, or ends the operation, and the stage runner must not post a
            // second time.
            wentAsync = true;
            StartCdnLookup();
            return veskSuccess;
        case StagePrepare:
            return StartDownloads(wentAsync);
        default:
            return veskUnknownFailure;
    }
}

// The two sides are sorted separately so that the data files stay in front. Key lists are built
// from the sorted files, which makes position i in a key list the same as file i of that side; the
// results are matched back by that position.
void veskAsyncBatchDownloadContainerState::StartCdnLookup() {
    auto byKey = [](const File& a, const File& b) { return KeyLess(a.fileInfo->encodingKey, b.fileInfo->encodingKey); };
    File* files = m_files.Data();
    std::sort(files, files + m_dataFileCount, byKey);
    std::sort(files + m_dataFileCount, files + m_files.Size(), byKey);
    m_dataKeys._GrowToSize(m_dataFileCount);
    m_patchKeys._GrowToSize(m_patchFileCount);
    for (uint32_t i = 0; i < m_files.Size(); ++i)
        (m_files[i].isPatch ? m_patchKeys : m_dataKeys).EmplaceBack(&m_files[i].fileInfo->encodingKey);
    SetCurrentStage(StageLookupRunning);
    // Each lookup reports before it returns; the patch lookup follows the data lookup.
    if (m_dataFileCount != 0)
        m_lookupHelper.StartLookup(m_instance, m_dataKeys.Data(), m_dataKeys.Size(), false, &OnCdnLookupComplete,
                                   this);
    // The callback has already ended the operation, so nothing more may be looked up or posted.
    if (m_lookupFailed) return;
    if (m_patchFileCount != 0)
        m_lookupHelper.StartLookup(m_instance, m_patchKeys.Data(), m_patchKeys.Size(), true, &OnCdnLookupComplete,
                                   this);
    if (m_lookupFailed) return;
    m_lookupHelper.ReleaseMemory();
    // SetFileCdnData: key-list positions are file positions within each side.
    for (bool patch : {false, true}) {
        const auto& batches = patch ? m_patchBatches : m_dataBatches;
        // With three data files, index 1 in a patch batch is m_files[4].
        const uint32_t base = patch ? m_dataFileCount : 0;
        for (uint32_t b = 0; b < batches.Size(); ++b)
            for (const auto& f : batches[b].files) {
                File& file = m_files[base + f.index];
                file.batchIndex = b;
                file.archiveOffset = f.offset;
            }
    }
    EnqueueNextStage(StagePrepare);
}

// Called from within StartLookup on the thread that runs the stage, which already holds the write
// lock, so the lock below is granted again at once.
void veskAsyncBatchDownloadContainerState::OnCdnLookupComplete(
    void* context, veskResult result, bool patch, ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& batches) {
    auto* self = static_cast<veskAsyncBatchDownloadContainerState*>(context);
    auto lock = self->LockWrite();
    if (result != veskSuccess) {
        // Nothing is downloaded and no file is reported: the operation's result says it.
        self->m_lookupFailed = true;
        self->Fold(result);
        self->Finish(self->Failure());
        return;
    }
    (patch ? self->m_patchBatches : self->m_dataBatches) = std::move(batches);
    (patch ? self->m_patchKeys : self->m_dataKeys) = ocVector<const veskKey*>(g_veskTemporaryMemoryAllocator);
}

// The order of steps is fixed. Reserving finds files by their positions from the lookup, so it
// must come before the sort that orders the downloads. After that sort the positions in the
// batches no longer match m_files, and the lists are dropped; the archive keys in the batches
// stay, as StartDownload needs them.
veskResult veskAsyncBatchDownloadContainerState::StartDownloads(bool& wentAsync) {
    m_spans._GrowToSize(4ull * (m_dataBatches.Size() + m_patchBatches.Size()));
    if (m_reserveInContainer) {
        const veskResult r = ReserveFilesInContainer();
        // No slot exists yet and wentAsync is still false, so the stage runner ends the operation
        // with this result. The file callbacks are not run.
        if (r != veskSuccess) return r;
        OrderDownloadsByContainerSpan();
    } else {
        OrderDownloadsByCDNSpan();
    }
    for (auto* batches : {&m_dataBatches, &m_patchBatches})
        for (auto& b : *batches) b.files = ocVector<veskBatchCdnLookupHelper::CdnFile>(g_veskTemporaryMemoryAllocator);
    m_downloads = CreateSlots<Slot>(m_instance, m_slotCount);
    // The slots share one budget, so the memory limit holds for all of them together and not for
    // each one.
    for (uint32_t i = 0; i < m_slotCount; ++i) m_downloads[i].download.ShareQueueBudget(&m_queueBudget);
    SetCurrentStage(StageDownloading);
    wentAsync = true;
    if (m_reserveInContainer) {
        const uint32_t n = std::min(m_slotCount, m_archives.Size());
        // The full count is set before the first start, so that a completion counts down from the
        // right number whenever it comes.
        m_inFlightCount = n;
        // The first groups are all marked as started before one of them is started. A group that
        // completes early looks for the next one not started, and would otherwise take a group
        // that is about to get its own slot.
        for (uint32_t a = 0; a < n; ++a) {
            m_archives[a].started = true;
            m_archives[a].slot = a;
        }
        // The batch number is the group's index here, and the slot's index in the branch below.
        // OnBatchDownloadComplete tells them apart by m_reserveInContainer.
        for (uint32_t a = 0; a < n; ++a) StartDownload(a, m_archives[a].currentSpan, a);
    } else {
        const uint32_t n = std::min(m_slotCount, m_spans.Size());
        m_inFlightCount = n;
        m_nextSpan = n;
        for (uint32_t i = 0; i < n; ++i) StartDownload(i, i, i);
    }
    // Finish does nothing if the operation has already ended.
    if (m_inFlightCount == 0) Finish(Failure());
    return veskSuccess;
}

// The container pulls the keys through one callback and hands back the places through the other.
// The two share a cursor over the lookup's batches, which is set to the first data file here.
veskResult veskAsyncBatchDownloadContainerState::ReserveFilesInContainer() {
    veskContainer* container = m_instance->container;
    const int64_t started = ocReadMonotonicClock();
    m_cursorPatch = false;
    m_cursorBatch = 0;
    m_cursorFile = 0;
    const veskResult r = container == nullptr
                             ? veskNotSupported
                             : container->ReserveFiles(m_dataFileCount + m_patchFileCount, &ContainerReserveGetNextKey,
                                                       &ContainerReserveFileAllocated, this);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to reserve batch. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    // The clock difference is divided by 1000000 to get milliseconds, and the seconds are cut, not
    // rounded: 2500000000 gives 2500 ms and 2 s.
    const uint64_t ms = uint64_t(ocReadMonotonicClock() - started) / 1000000u;
    VESK_LOG_INFO("Batch container file reservation took '%llu ms' -or- '%llu s'", (unsigned long long)ms,
                  (unsigned long long)(ms / 1000u));
    return veskSuccess;
}

// Gives the key under the cursor and moves past finished batches, but does not step over the file
// itself; ContainerReserveFileAllocated does that. Asking twice without an allocation in between
// therefore gives the same key. Data batches come first, then patch batches. With data batches of
// two files and none, and a patch batch of one, it yields the two data files, skips the empty
// batch, yields the patch file and then returns false.
bool veskAsyncBatchDownloadContainerState::ContainerReserveGetNextKey(void* context, veskKey& key, uint32_t& size) {
    auto* self = static_cast<veskAsyncBatchDownloadContainerState*>(context);
    for (;;) {
        const auto& batches = self->m_cursorPatch ? self->m_patchBatches : self->m_dataBatches;
        if (self->m_cursorBatch >= batches.Size()) {
            if (self->m_cursorPatch) return false;
            self->m_cursorPatch = true;
            self->m_cursorBatch = 0;
            self->m_cursorFile = 0;
            continue;
        }
        if (self->m_cursorFile >= batches[self->m_cursorBatch].files.Size()) {
            ++self->m_cursorBatch;
            self->m_cursorFile = 0;
            continue;
        }
        const uint32_t base = self->m_cursorPatch ? self->m_dataFileCount : 0;
        const File& f = self->m_files[base + batches[self->m_cursorBatch].files[self->m_cursorFile].index];
        key = f.fileInfo->encodingKey;
        size = f.fileInfo->encodedSize;
        return true;
    }
}

void veskAsyncBatchDownloadContainerState::ContainerReserveFileAllocated(void* context, const veskKey& key,
                                                                         qelDynamicWriteHandle&& handle) {
    auto* self = static_cast<veskAsyncBatchDownloadContainerState*>(context);
    const auto& batches = self->m_cursorPatch ? self->m_patchBatches : self->m_dataBatches;
    const uint32_t base = self->m_cursorPatch ? self->m_dataFileCount : 0;
    // The cursor may stand past the last file of a batch, because it is moved on to the next batch
    // only when the next key is asked for. An allocation that comes without such a request has no
    // file and is ignored.
    if (self->m_cursorBatch >= batches.Size() || self->m_cursorFile >= batches[self->m_cursorBatch].files.Size())
        return;
    File& file = self->m_files[base + batches[self->m_cursorBatch].files[self->m_cursorFile].index];
    // A reservation for another key would have one file's bytes written into another's place: the
    // file keeps no handle and fails on its first write instead.
    if (key == file.fileInfo->encodingKey)
        file.writeHandle = handle;
    else
        VESK_LOG_ERROR("Batch reservation for %s arrived for file %s.", veskKeyText(key).text,
                       veskKeyText(file.fileInfo->encodingKey).text);
    // Moves on after a mismatch as well, so that the next request does not ask for the same file
    // again.
    ++self->m_cursorFile;
}

// Sorts the files by their place in the container and makes one group of spans per archive. A
// group is downloaded by one slot, span after span, so its files arrive in the order in which they
// lie in the archive.
void veskAsyncBatchDownloadContainerState::OrderDownloadsByContainerSpan() {
    File* files = m_files.Data();
    std::sort(files, files + m_files.Size(), [](const File& a, const File& b) {
        const uint64_t an = a.writeHandle.GetArchiveNum(), bn = b.writeHandle.GetArchiveNum();
        if (an != bn) return an < bn;
        return a.writeHandle.GetArchiveOffset() < b.writeHandle.GetArchiveOffset();
    });
    m_archives._GrowToSize(256);
    for (uint32_t first = 0; first < m_files.Size();) {
        uint32_t last = first + 1;
        const uint64_t number = files[first].writeHandle.GetArchiveNum();
        while (last < m_files.Size() && files[last].writeHandle.GetArchiveNum() == number) ++last;
        // The group's span range is half open. If 4 spans exist and this archive adds 3,
        // currentSpan is 4 and endSpan becomes 7.
        Archive a{false, m_spans.Size(), 0, 0, false};
        CreateArchiveDownloadSpans(first, last);
        a.endSpan = m_spans.Size();
        for (uint32_t i = first; i < last; ++i) a.hasPatch |= files[i].isPatch;
        m_archives.EmplaceBack(a);
        first = last;
    }
    Archive* archives = m_archives.Data();
    // Groups that hold a patch file go first. Among equals the first span decides, which keeps the
    // archive order because spans were added in that order.
    std::sort(archives, archives + m_archives.Size(), [](const Archive& a, const Archive& b) {
        if (a.hasPatch != b.hasPatch) return a.hasPatch;
        return a.currentSpan < b.currentSpan;
    });
}

void veskAsyncBatchDownloadContainerState::OrderDownloadsByCDNSpan() {
    File* files = m_files.Data();
    // Batch numbers count separately for data and patch, so the side must be compared before them.
    // After this sort m_dataFileCount no longer marks a border in m_files.
    std::sort(files, files + m_files.Size(), [](const File& a, const File& b) {
        if (a.isPatch != b.isPatch) return a.isPatch;
        if (a.batchIndex != b.batchIndex) return a.batchIndex < b.batchIndex;
        return a.archiveOffset < b.archiveOffset;
    });
    CreateArchiveDownloadSpans(0, m_files.Size());
}

// Walks the files in their present order and either extends the last span or opens a new one.
// Files ordered by container place can step backwards on the CDN; the unsigned gap is huge then,
// and a new span begins.
void veskAsyncBatchDownloadContainerState::CreateArchiveDownloadSpans(uint32_t first, uint32_t last) {
    if (first >= last) return;
    auto open = [&](uint32_t i) {
        DownloadSpan& s = m_spans.EmplaceBack();
        s.isPatch = m_files[i].isPatch;
        s.batchIndex = m_files[i].batchIndex;
        s.offset = m_files[i].archiveOffset;
        s.size = m_files[i].fileInfo->encodedSize;
        s.fileIndices.EmplaceBack(i);
    };
    open(first);
    uint64_t gapTotal = 0;
    uint64_t bytesTotal = m_files[first].fileInfo->encodedSize;
    for (uint32_t i = first + 1; i < last; ++i) {
        // Fetched again in each round, because opening a span may move the vector's memory.
        DownloadSpan& s = m_spans.Back();
        const File& f = m_files[i];
        const veskBatchSpanFile next{f.isPatch, f.batchIndex, f.archiveOffset, f.fileInfo->encodedSize};
        if (veskBatchSpanJoins(s.offset, s.size, gapTotal, bytesTotal, next, s.isPatch, s.batchIndex)) {
            // The size runs to the end of the new file, gaps included: a span at 1000 of size 500
            // that takes a file at 1600 of size 300 becomes 900 bytes long.
            s.size = f.archiveOffset + f.fileInfo->encodedSize - s.offset;
            s.fileIndices.EmplaceBack(i);
        } else {
            open(i);
            // The refused file may already be in both totals, so they start again from the new
            // span's first file.
            gapTotal = 0;
            bytesTotal = f.fileInfo->encodedSize;
        }
    }
}

// Loads a span into a slot that has finished its last one. The span number is stored before the
// start so that OnCancel can see the slot as busy; 0xFFFFFFFF marks an idle slot.
void veskAsyncBatchDownloadContainerState::StartDownload(uint32_t batchNumber, uint32_t spanIndex, uint32_t slot) {
    const DownloadSpan& span = m_spans[spanIndex];
    const auto& batches = span.isPatch ? m_patchBatches : m_dataBatches;
    Slot& s = m_downloads[slot];
    s.span = spanIndex;
    s.download.ResetForNextBatch(batchNumber, batches[span.batchIndex].archiveKey, span.isPatch,
                                 span.fileIndices.Size(), &OnBatchDownloadComplete,
                                 span.isPatch ? &OnPatchFileDownloadComplete : &OnDataFileDownloadComplete,
                                 &OnFileDownloadProgress, this);
    for (uint32_t index : span.fileIndices) {
        File& f = m_files[index];
        // With a reservation the download gets a pointer to the file's write handle inside
        // m_files. Without one it gets null.
        s.download.AddContainerFile(f.fileInfo, f.archiveOffset, m_reserveInContainer ? &f.writeHandle : nullptr);
    }
    s.download.Start();
}

void veskAsyncBatchDownloadContainerState::OnBatchDownloadComplete(void* context, uint32_t batchNumber,
                                                                   uint32_t failed, uint32_t count) {
    auto* self = static_cast<veskAsyncBatchDownloadContainerState*>(context);
    if (failed != 0) VESK_LOG_ERROR("%u/%u files failed during batch download.", failed, count);
    // The lock is taken here and held while the next span is chosen and started, so completions of
    // several slots pass through one at a time.
    auto lock = self->LockWrite();
    if (self->m_reserveInContainer)
        self->OnReservedBatchComplete(batchNumber);
    else
        self->OnBatchComplete(batchNumber);
}

void veskAsyncBatchDownloadContainerState::OnBatchComplete(uint32_t slot) {
    m_downloads[slot].span = 0xFFFFFFFFu;
    // New work starts only while nothing has failed and the operation is open. A slot that goes
    // straight on to another span leaves m_inFlightCount as it is.
    if (m_nextSpan < m_spans.Size() && Failure() == veskSuccess && m_pending) {
        const uint32_t span = m_nextSpan++;
        return StartDownload(slot, span, slot);
    }
    if (--m_inFlightCount != 0) return;
    // The last slot out reports the spans that never ran. After a normal end m_nextSpan has
    // reached the end, and this reports nothing.
    ReportUnstarted(Failure());
    Finish(Failure());
}

// The number is a group index, and the group knows its slot. While the group has spans left it
// keeps that slot.
void veskAsyncBatchDownloadContainerState::OnReservedBatchComplete(uint32_t archiveIndex) {
    Archive& archive = m_archives[archiveIndex];
    m_downloads[archive.slot].span = 0xFFFFFFFFu;
    if (Failure() != veskSuccess || !m_pending) {
        // currentSpan is not moved on here: it names the span that has just run, and
        // ReportUnstarted counts on that to begin with the one after it.
        if (--m_inFlightCount != 0) return;
        ReportUnstarted(Failure());
        return Finish(Failure());
    }
    // For a group with spans 4 to 6, endSpan is 7: after span 4 the next is 5, and after span 6
    // the count reaches 7 and the slot is free.
    if (++archive.currentSpan < archive.endSpan) return StartDownload(archiveIndex, archive.currentSpan, archive.slot);
    // The archive is written: its slot goes to the next group that has not started.
    for (uint32_t a = archiveIndex + 1; a < m_archives.Size(); ++a) {
        Archive& next = m_archives[a];
        if (next.started) continue;
        next.started = true;
        next.slot = archive.slot;
        return StartDownload(a, next.currentSpan, next.slot);
    }
    // No group is left to start, and the groups still running work through their own spans. The
    // last of them ends the operation.
    if (--m_inFlightCount == 0) Finish(Failure());
}

void veskAsyncBatchDownloadContainerState::OnDataFileDownloadComplete(void* context, const veskFileInfo& file,
                                                                      veskResult result) {
    static_cast<veskAsyncBatchDownloadContainerState*>(context)->OnFileDownloadComplete(file, result, false);
}

void veskAsyncBatchDownloadContainerState::OnPatchFileDownloadComplete(void* context, const veskFileInfo& file,
                                                                       veskResult result) {
    static_cast<veskAsyncBatchDownloadContainerState*>(context)->OnFileDownloadComplete(file, result, true);
}

// A file's failure is just reported, and the batch goes on. A critical one is also folded into the
// operation's result, which makes the completions above start nothing more; spans already in
// flight run to their end. The state's write lock is not taken here, so the caller's callback does
// not run under a lock from this function.
void veskAsyncBatchDownloadContainerState::OnFileDownloadComplete(const veskFileInfo& file, veskResult result,
                                                                  bool isPatch) {
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_DEBUG("File [%s] failed during batch download. Error (%u): %s", veskKeyText(file.encodingKey).text,
                       unsigned(result), veskResultToString(result));
    FileCallback callback;
    void* context;
    if (veskResultIsCriticalFailure(result)) {
        VESK_LOG_ERROR("Encountered critical download error, stopping batches. Error (%u): %s", unsigned(result),
                       veskResultToString(result));
        Fold(result);
    }
    callback = isPatch ? m_patchFileCompleteCallback : m_dataFileCompleteCallback;
    context = m_fileCallbackContext;
    callback(context, file, result);
}

void veskAsyncBatchDownloadContainerState::OnFileDownloadProgress(void* context, const veskFileInfo& file,
                                                                  const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBatchDownloadContainerState*>(context);
    self->m_progressCallback(self->m_fileCallbackContext, file, progress);
}

// Reports the files of a span that will not run, through the callback of the span's own side, so
// that the caller hears of them like the others.
void veskAsyncBatchDownloadContainerState::ReportSpan(uint32_t span, veskResult result) {
    const DownloadSpan& s = m_spans[span];
    const FileCallback callback = s.isPatch ? m_patchFileCompleteCallback : m_dataFileCompleteCallback;
    for (uint32_t index : s.fileIndices) callback(m_fileCallbackContext, *m_files[index].fileInfo, result);
}

void veskAsyncBatchDownloadContainerState::ReportUnstarted(veskResult result) {
    if (m_reserveInContainer) {
        for (Archive& a : m_archives) {
            // A started group's current span ran (or was reported when it was taken out).
            const uint32_t from = a.started ? a.currentSpan + 1 : a.currentSpan;
            for (uint32_t s = from; s < a.endSpan; ++s) ReportSpan(s, result);
            // Marks the group as used up, so a second pass finds nothing and no file is reported
            // twice.
            a.started = true;
            a.currentSpan = a.endSpan;
        }
    } else {
        for (; m_nextSpan < m_spans.Size(); ++m_nextSpan) ReportSpan(m_nextSpan, result);
    }
}

// Cancel, failure and the last completion can all lead here. The first to arrive sets the result
// and the later ones do nothing, so the callback runs once.
void veskAsyncBatchDownloadContainerState::Finish(veskResult result) {
    if (!m_pending) return;
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncBatchDownloadContainerState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    // Recorded before the slots are touched, so that spans which complete from now on start no
    // further work.
    Fold(veskCancelled);
    // No stage was ever queued, so no task would come to end the operation.
    if (stage == StageUnknown) return Finish(Failure());
    if (m_downloads == nullptr) return;  // a queued stage ends the operation with veskCancelled
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        Slot& s = m_downloads[i];
        // Cancel returning false means that the download is past being taken out. Its completion
        // callback will still come and count the slot out.
        if (s.span == 0xFFFFFFFFu || !s.download.IsActive() || !s.download.Cancel()) continue;
        // Taken out before it ran: no callback follows, its files end here.
        const uint32_t span = s.span;
        s.span = 0xFFFFFFFFu;
        --m_inFlightCount;
        ReportSpan(span, veskCancelled);
    }
    // With three spans in flight of which two are taken out, the count is 1 here and the running
    // span's completion ends the operation. If all three are taken out, no callback is left to do
    // it, and it is done here.
    if (stage == StageDownloading && m_inFlightCount == 0) {
        ReportUnstarted(Failure());
        Finish(Failure());
    }
}

// Reached from the stage runner after a cancel, a queued completion or a failed stage. The result
// passes through Fold first, so a failure recorded earlier is taken into account.
void veskAsyncBatchDownloadContainerState::OnDone(veskResult result) {
    if (result != veskSuccess) Fold(result);
    Finish(Failure());
}

bool veskAsyncBatchDownloadContainerState::SerializeState(ocString& out) const {
    return AppendState(out, GetCurrentStage(), m_inFlightCount);
}

// ---- into install-folder files -------------------------------------------------------------------

veskAsyncBatchDownloadLooseState::veskAsyncBatchDownloadLooseState(veskInstance* instance, veskAsyncOp op,
                                                                   veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_files(g_veskTemporaryMemoryAllocator),
      m_keys(g_veskTemporaryMemoryAllocator),
      m_filesByKey(g_veskTemporaryMemoryAllocator),
      m_batches(g_veskTemporaryMemoryAllocator),
      m_spans(g_veskTemporaryMemoryAllocator) {}

veskAsyncBatchDownloadLooseState::~veskAsyncBatchDownloadLooseState() {
    // The storage may still hold a pointer to m_openAhead, which must be withdrawn before this
    // object goes away. Finish does the same, so stopping has to bear being done twice.
    StopOpenAhead();
    DestroySlotArray(m_downloads, m_slotCount);
}

uint64_t veskAsyncBatchDownloadLooseState::GetMinimumMemoryRequired(const veskDownloadQueue& queue) {
    return veskBatchSlotMemory(queue);
}

uint64_t veskAsyncBatchDownloadLooseState::GetMaximumMemoryRequired(const veskDownloadQueue& queue) {
    return 2ull * queue.ConfiguredMaximum() * veskBatchSlotMemory(queue);
}

// The callbacks may be null here, and each call tests for that. The files are kept by pointer and
// must outlive the operation.
void veskAsyncBatchDownloadLooseState::Start(veskLooseFileStorage* storage, ocSpan<const veskLooseFile* const> files,
                                             uint64_t memoryLimit, ProgressCallback progress,
                                             LooseFileCallback looseFileComplete, void* context) {
    if (storage == nullptr || files.Empty()) return EnqueueCompletion(veskInvalidParameter);
    if (RefuseWithoutDownloads(m_instance)) return EnqueueCompletion(veskNotSupported);
    m_looseFileStorage = storage;
    m_files._GrowToSize(std::max<uint64_t>(8, files.Size()));
    for (const veskLooseFile* f : files) m_files.EmplaceBack(File{f, 0, 0});
    m_slotCount = SlotCountFor(*m_instance->downloadQueue, memoryLimit);
    veskBatchBoundReadAhead(m_queueBudget, m_instance, memoryLimit);
    m_progressCallback = progress;
    m_looseFileCompleteCallback = looseFileComplete;
    m_fileCallbackContext = context;
    EnqueueNextStage(StageLookup);
}

veskResult veskAsyncBatchDownloadLooseState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageLookup: {
            wentAsync = true;
            File* files = m_files.Data();
            // The key list is built in this order, and the lookup's indices are positions in it,
            // so m_files must not be sorted again until those positions have been used up.
            std::sort(files, files + m_files.Size(), [](const File& a, const File& b) {
                return KeyLess(a.looseFile->file.encodingKey, b.looseFile->file.encodingKey);
            });
            m_keys._GrowToSize(m_files.Size());
            for (const File& f : m_files) m_keys.EmplaceBack(&f.looseFile->file.encodingKey);
            SetCurrentStage(StageLookupRunning);
            m_lookupHelper.StartLookup(m_instance, m_keys.Data(), m_keys.Size(), false, &OnCdnLookupComplete, this);
            return veskSuccess;
        }
        case StagePrepare: {
            m_spans._GrowToSize(4ull * m_batches.Size());
            File* files = m_files.Data();
            std::sort(files, files + m_files.Size(), [](const File& a, const File& b) {
                if (a.batchIndex != b.batchIndex) return a.batchIndex < b.batchIndex;
                return a.archiveOffset < b.archiveOffset;
            });
            CreateArchiveDownloadSpans();
            // The sort above has made the indices in these lists stale, and they are not read
            // again.
            for (auto& b : m_batches)
                b.files = ocVector<veskBatchCdnLookupHelper::CdnFile>(g_veskTemporaryMemoryAllocator);
            m_downloads = CreateSlots<Slot>(m_instance, m_slotCount);
            for (uint32_t i = 0; i < m_slotCount; ++i) m_downloads[i].download.ShareQueueBudget(&m_queueBudget);
            // Must follow the sort, because the lanes name files by their position in m_files. It
            // comes before the first StartDownload, which sets a lane.
            StartOpenAhead();
            SetCurrentStage(StageDownloading);
            wentAsync = true;
            const uint32_t n = std::min(m_slotCount, m_spans.Size());
            // The count and the next span are both in place before a download starts, since a
            // completion reads and changes them.
            m_inFlightCount = n;
            m_nextSpan = n;
            for (uint32_t i = 0; i < n; ++i) StartDownload(i, i);
            if (m_inFlightCount == 0) Finish(Failure());
            return veskSuccess;
        }
        default:
            return veskUnknownFailure;
    }
}

void veskAsyncBatchDownloadLooseState::OnCdnLookupComplete(
    void* context, veskResult result, bool, ocVector<veskBatchCdnLookupHelper::DownloadBatch>&& batches) {
    auto* self = static_cast<veskAsyncBatchDownloadLooseState*>(context);
    auto lock = self->LockWrite();
    if (result != veskSuccess) {
        self->m_lookupFailed = true;
        self->Fold(result);
        return self->Finish(self->Failure());
    }
    self->m_batches = std::move(batches);
    self->m_keys = ocVector<const veskKey*>(g_veskTemporaryMemoryAllocator);
    self->m_lookupHelper.ReleaseMemory();
    // There is no patch side here, so an index is a position in m_files without a base.
    for (uint32_t b = 0; b < self->m_batches.Size(); ++b)
        for (const auto& f : self->m_batches[b].files) {
            File& file = self->m_files[f.index];
            file.batchIndex = b;
            file.archiveOffset = f.offset;
        }
    self->EnqueueNextStage(StagePrepare);
}

// Adds touching files to the last span. Files at 0, 100 and 300 of 100 bytes each, in one batch,
// give a span of 200 bytes with two files and a span of 100 with one.
void veskAsyncBatchDownloadLooseState::CreateArchiveDownloadSpans() {
    for (uint32_t i = 0; i < m_files.Size(); ++i) {
        const File& f = m_files[i];
        const veskBatchSpanFile next{false, f.batchIndex, f.archiveOffset, f.looseFile->file.encodedSize};
        if (!m_spans.Empty() && veskBatchLooseSpanJoins(m_spans.Back().offset, m_spans.Back().size, next,
                                                        m_spans.Back().batchIndex)) {
            m_spans.Back().size += next.encodedSize;
            m_spans.Back().fileIndices.EmplaceBack(i);
            continue;
        }
        DownloadSpan& s = m_spans.EmplaceBack();
        s.batchIndex = f.batchIndex;
        s.offset = f.archiveOffset;
        s.size = next.encodedSize;
        s.fileIndices.EmplaceBack(i);
    }
}

void veskAsyncBatchDownloadLooseState::StartOpenAhead() {
    // One batch at a time makes files ahead in a storage.
    if (m_looseFileStorage->GetOpenAhead() != nullptr || m_files.Empty()) return;
    ocVector<const veskLooseFile*> files(g_veskTemporaryMemoryAllocator);
    files._GrowToSize(m_files.Size());
    // Keeps the order of m_files, so that the positions given to SetLane mean the same files.
    for (const File& f : m_files) files.EmplaceBack(f.looseFile);
    if (m_openAhead.Start(m_looseFileStorage->GetInstallFolder(), files.Data(), files.Size(), m_slotCount))
        m_looseFileStorage->SetOpenAhead(&m_openAhead);
}

void veskAsyncBatchDownloadLooseState::StopOpenAhead() {
    // Stopped while still the storage's: a retry opening one of its files meanwhile is told to make
    // its own only once the untaken ones are gone, never left to open one that is about to go.
    m_openAhead.Stop();
    // The storage's pointer may belong to another batch, and then it is left alone.
    if (m_looseFileStorage != nullptr && m_looseFileStorage->GetOpenAhead() == &m_openAhead)
        m_looseFileStorage->SetOpenAhead(nullptr);
}

void veskAsyncBatchDownloadLooseState::StartDownload(uint32_t spanIndex, uint32_t slot) {
    const DownloadSpan& span = m_spans[spanIndex];
    Slot& s = m_downloads[slot];
    // The lane follows the slot: it names the files of the span that the slot is about to write,
    // and replaces those of its last span.
    m_openAhead.SetLane(slot, span.fileIndices.Data(), span.fileIndices.Size());
    s.span = spanIndex;
    s.download.ResetForNextBatch(slot, m_batches[span.batchIndex].archiveKey, false, span.fileIndices.Size(),
                                 &OnBatchDownloadComplete, &OnFileDownloadComplete, &OnFileDownloadProgress, this);
    {
        // The keys are entered before the download starts, because a completion finds its loose
        // file through this map. Completions of other slots erase from it without the state's
        // write lock, so the map has a lock of its own.
        std::lock_guard<std::mutex> lock(m_failureLock);
        for (uint32_t index : span.fileIndices) {
            File& f = m_files[index];
            m_filesByKey.InsertOrAssign(f.looseFile->file.encodingKey, &f);
        }
    }
    for (uint32_t index : span.fileIndices) {
        File& f = m_files[index];
        s.download.AddLooseFile(m_looseFileStorage, f.looseFile, f.archiveOffset);
    }
    s.download.Start();
}

void veskAsyncBatchDownloadLooseState::OnBatchDownloadComplete(void* context, uint32_t slot, uint32_t failed,
                                                               uint32_t count) {
    auto* self = static_cast<veskAsyncBatchDownloadLooseState*>(context);
    if (failed != 0) VESK_LOG_ERROR("%u/%u loose files failed during batch download.", failed, count);
    auto lock = self->LockWrite();
    self->m_downloads[slot].span = 0xFFFFFFFFu;
    // The same rule as for container downloads without a reservation: a slot takes the next span
    // while nothing has failed, and otherwise counts itself out.
    if (self->m_nextSpan < self->m_spans.Size() && self->Failure() == veskSuccess && self->m_pending) {
        const uint32_t span = self->m_nextSpan++;
        return self->StartDownload(span, slot);
    }
    if (--self->m_inFlightCount != 0) return;
    self->ReportUnstarted(self->Failure());
    self->Finish(self->Failure());
}

// The download reports a veskFileInfo, while the caller wants its veskLooseFile, so the key is
// turned back into the file through m_filesByKey. The entry is removed in the same step. The lock
// covers just that step and is released before the caller's callback runs.
void veskAsyncBatchDownloadLooseState::OnFileDownloadComplete(void* context, const veskFileInfo& file,
                                                              veskResult result) {
    auto* self = static_cast<veskAsyncBatchDownloadLooseState*>(context);
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_DEBUG("Loose file [%s] failed during batch download. Error (%u): %s",
                       veskKeyText(file.encodingKey).text, unsigned(result), veskResultToString(result));
    const veskLooseFile* looseFile = nullptr;
    LooseFileCallback callback;
    void* context2;
    {
        std::lock_guard<std::mutex> lock(self->m_failureLock);
        if (auto* e = self->m_filesByKey.Find(file.encodingKey)) {
            looseFile = e->value->looseFile;
            self->m_filesByKey.Erase(file.encodingKey);
        }
    }
    {
        if (veskResultIsCriticalFailure(result)) {
            VESK_LOG_ERROR("Encountered critical download error, stopping batches. Error (%u): %s", unsigned(result),
                           veskResultToString(result));
            // Keeps further spans from starting. The failed file itself is still reported below.
            self->Fold(result);
        }
        callback = self->m_looseFileCompleteCallback;
        context2 = self->m_fileCallbackContext;
    }
    if (looseFile == nullptr) {
        // Only a list that holds one key twice gets here; its second file was reported already.
        VESK_LOG_ERROR("Loose file [%s] completed without a pending entry; its result (%u) is dropped.",
                       veskKeyText(file.encodingKey).text, unsigned(result));
        return;
    }
    if (callback != nullptr) callback(context2, looseFile, result);
}

void veskAsyncBatchDownloadLooseState::OnFileDownloadProgress(void* context, const veskFileInfo& file,
                                                              const veskUpdateProgress& progress) {
    auto* self = static_cast<veskAsyncBatchDownloadLooseState*>(context);
    if (self->m_progressCallback != nullptr) self->m_progressCallback(self->m_fileCallbackContext, file, progress);
}

void veskAsyncBatchDownloadLooseState::ReportSpan(uint32_t span, veskResult result) {
    for (uint32_t index : m_spans[span].fileIndices) {
        const veskLooseFile* f = m_files[index].looseFile;
        {
            std::lock_guard<std::mutex> lock(m_failureLock);
            // A span that was taken out of the queue has its keys in the map and loses them here,
            // so no entry stays behind for a file already reported.
            m_filesByKey.Erase(f->file.encodingKey);
        }
        if (m_looseFileCompleteCallback != nullptr) m_looseFileCompleteCallback(m_fileCallbackContext, f, result);
    }
}

void veskAsyncBatchDownloadLooseState::ReportUnstarted(veskResult result) {
    // m_nextSpan is itself the loop variable, so the spans passed here cannot be started or
    // reported again.
    for (; m_nextSpan < m_spans.Size(); ++m_nextSpan) ReportSpan(m_nextSpan, result);
}

void veskAsyncBatchDownloadLooseState::Finish(veskResult result) {
    if (!m_pending) return;
    // Done before Resolve, because Resolve runs the caller's callback, and by then the storage
    // must no longer point at this batch's m_openAhead.
    StopOpenAhead();
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncBatchDownloadLooseState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    // As for the container: the cancel is recorded first, waiting spans are taken out and
    // reported, and running ones end through their completion callback.
    Fold(veskCancelled);
    if (stage == StageUnknown) return Finish(Failure());
    // Without slots a stage is still queued or running, and the stage runner ends the operation
    // when it sees the cancel flag.
    if (m_downloads == nullptr) return;
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        Slot& s = m_downloads[i];
        if (s.span == 0xFFFFFFFFu || !s.download.IsActive() || !s.download.Cancel()) continue;
        const uint32_t span = s.span;
        s.span = 0xFFFFFFFFu;
        --m_inFlightCount;
        ReportSpan(span, veskCancelled);
    }
    // No download is left that could call back, so the remaining spans are reported and the
    // operation ends here.
    if (stage == StageDownloading && m_inFlightCount == 0) {
        ReportUnstarted(Failure());
        Finish(Failure());
    }
}

void veskAsyncBatchDownloadLooseState::OnDone(veskResult result) {
    if (result != veskSuccess) Fold(result);
    Finish(Failure());
}

bool veskAsyncBatchDownloadLooseState::SerializeState(ocString& out) const {
    return AppendState(out, GetCurrentStage(), m_inFlightCount);
}
