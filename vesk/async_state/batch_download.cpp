#include "async_state/batch_download.h"
#include <vesk/memory.h>
#include "async_state/async_cdn.h"
#include "async_state/download_request.h"
#include "common/log.h"
#include "common/result_ops.h"
#include "common/task.h"
#include "container/container.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"
#include "loose_file/loose_file.h"

#include <algorithm>
#include <cstring>

// Lookup.

veskBatchCdnLookupHelper::veskBatchCdnLookupHelper()
    : m_archiveKeys(g_veskTemporaryMemoryAllocator),
      m_offsets(g_veskTemporaryMemoryAllocator),
      m_order(g_veskTemporaryMemoryAllocator),
      m_sortedKeys(g_veskTemporaryMemoryAllocator),
      m_keyIndex(g_veskTemporaryMemoryAllocator),
      m_request(nullptr, 0, 9, false, &veskBatchCdnLookupHelper::OnLookupComplete, this, nullptr, nullptr) {}

void veskBatchCdnLookupHelper::StartLookup(veskInstance* instance, const veskKey* const* keys, uint32_t count,
                                           bool patch, Callback callback, void* context) {
    m_keys = keys;
    m_keyCount = count;
    m_callback = callback;
    m_context = context;
    m_archiveKeys.Resize(count, ocDefaultInit);
    m_offsets.Resize(count, ocDefaultInit);
    m_keyIndex.Resize(count, ocDefaultInit);
    m_sortedKeys.Resize(count, ocDefaultInit);
    for (uint32_t i = 0; i < count; ++i) m_keyIndex[i] = i;
    const auto less = [&](uint32_t a, uint32_t b) { return std::memcmp(keys[a]->bytes, keys[b]->bytes, 16) < 0; };
    // The batch operations hand their keys sorted already: not sorted a second time.
    if (!std::is_sorted(m_keyIndex.begin(), m_keyIndex.end(), less))
        std::sort(m_keyIndex.begin(), m_keyIndex.end(), less);
    for (uint32_t i = 0; i < count; ++i) m_sortedKeys[i] = keys[m_keyIndex[i]];
    new (&m_request)
        veskBatchCdnKeyLookupRequest(m_sortedKeys.Data(), count, 9, patch, &veskBatchCdnLookupHelper::OnLookupComplete,
                                     this, m_archiveKeys.Data(), m_offsets.Data());
    veskCdnLookupFiles(instance, m_request);
}

void veskBatchCdnLookupHelper::ReleaseMemory() {
    m_archiveKeys = ocVector<veskKey>(g_veskTemporaryMemoryAllocator);
    m_offsets = ocVector<uint64_t>(g_veskTemporaryMemoryAllocator);
    m_order = ocVector<uint32_t>(g_veskTemporaryMemoryAllocator);
    m_sortedKeys = ocVector<const veskKey*>(g_veskTemporaryMemoryAllocator);
    m_keyIndex = ocVector<uint32_t>(g_veskTemporaryMemoryAllocator);
}

void veskBatchCdnLookupHelper::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskBatchCdnLookupHelper*>(request->context);
    const bool patch = request->isPatch;
    ocVector<DownloadBatch> batches(g_veskTemporaryMemoryAllocator);
    if (result != veskSuccess) {
        VESK_LOG_ERROR("Failed to lookup CDN addresses for file set. Error(%u) : %s", unsigned(result),
                       veskResultToString(result));
        self->m_callback(self->m_context, result, patch, std::move(batches));
        return;
    }
    // Archive keys and offsets are in sorted-key order; CdnFile carries the caller's index.
    const uint32_t count = self->m_keyCount;
    self->m_order.Resize(count, ocDefaultInit);
    for (uint32_t i = 0; i < count; ++i) self->m_order[i] = i;
    const veskKey* archives = self->m_archiveKeys.Data();
    const uint64_t* offsets = self->m_offsets.Data();
    std::sort(self->m_order.begin(), self->m_order.end(), [&](uint32_t a, uint32_t b) {
        const int c = std::memcmp(archives[a].bytes, archives[b].bytes, 16);
        return c != 0 ? c < 0 : offsets[a] < offsets[b];
    });

    DownloadBatch current;
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t i = self->m_order[n];
        if (archives[i] == veskInvalidKey) {
            // All-zero keys sort first: a file in no index is met before any batch is closed.
            VESK_LOG_ERROR("Failed to find file %s in CDN Index.", veskKeyText(*self->m_sortedKeys[i]).text);
            self->m_callback(self->m_context, veskInvalidParameter, patch, std::move(batches));
            return;
        }
        if (current.files.Empty()) {
            current.archiveKey = archives[i];
        } else if (!(archives[i] == current.archiveKey)) {
            batches.EmplaceBack(std::move(current));
            current = DownloadBatch();
            current.archiveKey = archives[i];
        }
        current.files.EmplaceBack(CdnFile{self->m_keyIndex[i], offsets[i]});
    }
    if (!current.files.Empty()) batches.EmplaceBack(std::move(current));
    self->m_callback(self->m_context, veskSuccess, patch, std::move(batches));
}

// Batch download.

namespace {

// A range longer than this goes as pieces of kPieceSize over as many connections as the downloader
// opens to a host: a link that limits each connection then carries them side by side.
constexpr uint64_t kSplitAbove = 32ull << 20;
constexpr uint32_t kPieceSize = 16u << 20;
constexpr uint32_t kPiecesAtOnce = 3;
constexpr uint32_t kFlushStep = 256u << 10;
// Pieces held in memory until their turn, in all batch downloads of the process together. A piece
// that finds no room waits for one to drain; the head piece needs none.
constexpr uint64_t kHeldPieceBudget = 4ull * kPieceSize;
std::atomic<uint64_t> g_heldPieceBytes{0};

bool ReserveHeldPiece(uint32_t size) {
    uint64_t held = g_heldPieceBytes.load();
    do {
        if (held + size > kHeldPieceBudget) return false;
    } while (!g_heldPieceBytes.compare_exchange_weak(held, held + size));
    return true;
}

}  // namespace

veskBatchDownload::~veskBatchDownload() {
    ReleasePieces();
    delete[] m_pieces;
    delete[] m_slots;
}

void veskBatchDownload::Initialize(veskInstance* instance) {
    m_instance = instance;
    m_feed.SetScheduler(instance->taskScheduler);
}

void veskBatchDownload::ResetForNextBatch(uint32_t batchNumber, const veskKey& archiveKey, bool patch,
                                          uint32_t fileCount, BatchCallback batchCallback, FileCallback fileCallback,
                                          ProgressCallback progressCallback, void* context) {
    m_batchNumber = batchNumber;
    m_archiveKey = archiveKey;
    m_patch = patch;
    for (uint32_t i = 0; i < m_slotCount; ++i) m_slots[i].streamer.Cleanup();
    if (fileCount > m_slotCapacity) {
        delete[] m_slots;
        m_slots = new FileContext[fileCount];
        m_slotCapacity = fileCount;
    }
    for (uint32_t i = 0; i < fileCount; ++i) {
        m_slots[i].owner = this;
        m_slots[i].file = nullptr;
        m_slots[i].offset = 0;
        m_slots[i].prepared = veskUnknownFailure;
        m_slots[i].fed = false;
        m_slots[i].placed = false;
    }
    m_slotCount = fileCount;
    m_failed.exchange(0);
    m_pending.store(0);
    m_batchCallback = batchCallback;
    m_fileCallback = fileCallback;
    m_progressCallback = progressCallback;
    m_context = context;
    m_rangeStart = m_rangeEnd = 0;
    ReleasePieces();
    m_pieceCount = 0;
    m_head = m_nextPiece = m_pieceEnd = m_outstanding = m_busy = 0;
    m_cancelled = m_stopped = m_active = m_finished = false;
    m_anyContent.store(false);
    m_node = 0xFFFFFFFFu;
    m_downloadResult = veskSuccess;
}

uint32_t veskBatchDownload::TakeSlot(const veskFileInfo* file, uint64_t archiveOffset) {
    const uint32_t index = m_pending.fetch_add(1);
    if (index == 0) m_rangeStart = archiveOffset;
    m_rangeEnd = archiveOffset + file->encodedSize;
    FileContext& slot = m_slots[index];
    slot.file = file;
    slot.offset = archiveOffset;
    return index;
}

void veskBatchDownload::AddContainerFile(const veskFileInfo* file, uint64_t archiveOffset,
                                         qelDynamicWriteHandle* handle) {
    FileContext& slot = m_slots[TakeSlot(file, archiveOffset)];
    veskFileStreamerProgress progress = m_progressCallback ? &OnFileStreamerProgress : nullptr;
    slot.prepared = m_patch ? slot.streamer.PrepareForPatchFile(veskInstanceStreamerServices(*m_instance), *file,
                                                                &OnFileStreamerComplete, 0, progress, &slot, handle)
                            : slot.streamer.PrepareForContainerFile(
                                  veskInstanceStreamerServices(*m_instance), *file, veskSpan{0, file->encodedSize},
                                  &OnFileStreamerComplete, nullptr, nullptr, 0, 0, progress, &slot, handle);
    // Verification, decoding and writes go to the task threads when the container takes writes of
    // different files at once; each file's stream stays on one task at a time.
    slot.fed = slot.prepared == veskSuccess && m_instance->container->TakesWritesFromManyThreads();
    if (slot.fed) m_feed.ResetLane(slot.lane, slot.streamer.Get());
    if (slot.prepared != veskSuccess)
        VESK_LOG_ERROR("Failed to prepare file with key %s for streaming. Error (%u): %s",
                       veskKeyText(file->encodingKey).text, unsigned(slot.prepared),
                       veskResultToString(slot.prepared));
}

void veskBatchDownload::AddLooseFile(veskLooseFileStorage* storage, const veskLooseFile* file,
                                     uint64_t archiveOffset) {
    FileContext& slot = m_slots[TakeSlot(&file->file, archiveOffset)];
    slot.prepared = slot.streamer.PrepareForLooseFile(
        veskInstanceStreamerServices(*m_instance), storage, file, veskSpan{0, file->file.encodedSize},
        &OnFileStreamerComplete, m_progressCallback ? &OnFileStreamerProgress : nullptr, &slot, nullptr, true);
    // Decoding and writing are the heavy part: they run on the task threads, file by file in parallel.
    slot.fed = slot.prepared == veskSuccess;
    slot.placed = slot.fed && slot.streamer.Get()->AcceptsDataAt();
    if (slot.fed) m_feed.ResetLane(slot.lane, slot.streamer.Get());
    if (slot.prepared != veskSuccess)
        VESK_LOG_ERROR("Failed to prepare loose file with key %s for streaming. Error (%u): %s",
                       veskKeyText(file->file.encodingKey).text, unsigned(slot.prepared),
                       veskResultToString(slot.prepared));
}

void veskBatchDownload::AddMemoryFile(const veskFileInfo* file, void* buffer, uint64_t archiveOffset) {
    FileContext& slot = m_slots[TakeSlot(file, archiveOffset)];
    slot.prepared = slot.streamer.PrepareForMemoryFile(veskInstanceStreamerServices(*m_instance), file->encodingKey,
                                                       file->encodedSize, buffer, &OnFileStreamerComplete,
                                                       m_progressCallback ? &OnFileStreamerProgress : nullptr, &slot);
    if (slot.prepared != veskSuccess)
        VESK_LOG_ERROR("Failed to prepare memory file with key %s for streaming. Error (%u): %s",
                       veskKeyText(file->encodingKey).text, unsigned(slot.prepared),
                       veskResultToString(slot.prepared));
}

void veskBatchDownload::FinishSlot(FileContext& slot, veskResult result) {
    m_failed.fetch_add(1);
    m_fileCallback(m_context, *slot.file, result);
    m_pending.fetch_sub(1);
}

void veskBatchDownload::Start() {
    for (uint32_t i = 0; i < m_slotCount; ++i)
        if (m_slots[i].prepared != veskSuccess) FinishSlot(m_slots[i], m_slots[i].prepared);
    if (m_pending.load() != 0 && m_rangeEnd - m_rangeStart > UINT32_MAX) {
        // A request carries a 32-bit size: a longer range would fetch a wrapped one.
        VESK_LOG_ERROR("Batch range of %llu bytes at %llu in %s exceeds the largest request.",
                       static_cast<unsigned long long>(m_rangeEnd - m_rangeStart),
                       static_cast<unsigned long long>(m_rangeStart), veskKeyText(m_archiveKey).text);
        for (uint32_t i = 0; i < m_slotCount; ++i) {
            if (m_slots[i].prepared != veskSuccess) continue;
            m_slots[i].streamer.Cleanup();
            m_slots[i].prepared = veskInvalidParameter;
            FinishSlot(m_slots[i], veskInvalidParameter);
        }
    }
    if (m_pending.load() == 0) return PostAllComplete();
    const uint64_t range = m_rangeEnd - m_rangeStart;
    const uint32_t count = range > kSplitAbove ? uint32_t((range + kPieceSize - 1) / kPieceSize) : 1;
    if (count > m_pieceCapacity) {
        delete[] m_pieces;
        m_pieces = new Piece[count];
        m_pieceCapacity = count;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Piece& piece = m_pieces[i];
        piece.request.Reset();
        piece.offset = m_rangeStart + uint64_t(i) * (count == 1 ? 0 : kPieceSize);
        piece.size = uint32_t(std::min<uint64_t>(m_rangeEnd - piece.offset, count == 1 ? range : kPieceSize));
        piece.received = 0;
        piece.state = Piece::kIdle;
        piece.result = veskSuccess;
        piece.direct = count > 1 && PlacesEveryFile(piece.offset, piece.offset + piece.size);
    }
    {
        std::lock_guard<std::mutex> lock(m_pieceLock);
        m_pieceCount = m_pieceEnd = count;
        m_active = true;
    }
    StartPieces();
}

bool veskBatchDownload::PlacesEveryFile(uint64_t start, uint64_t end) const {
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        const FileContext& slot = m_slots[i];
        if (slot.offset + slot.file->encodedSize <= start || slot.offset >= end) continue;
        if (slot.prepared == veskSuccess && !slot.placed) return false;
    }
    return true;
}

void veskBatchDownload::ReleaseBuffer(Piece& piece) {
    delete[] piece.buffer;
    piece.buffer = nullptr;
    if (piece.reserved) g_heldPieceBytes.fetch_sub(piece.size);
    piece.reserved = false;
}

void veskBatchDownload::ReleasePieces() {
    for (uint32_t i = 0; i < m_pieceCount; ++i) ReleaseBuffer(m_pieces[i]);
}

veskBatchDownload::Piece* veskBatchDownload::PieceOf(const veskCdnDownloadRequest* request) {
    for (uint32_t i = 0; i < m_pieceCount; ++i)
        if (&m_pieces[i].request == request) return &m_pieces[i];
    return nullptr;
}

void veskBatchDownload::StartPieces() {
    // Enqueueing may complete a request at once (a queue that is shut down): no lock is held then.
    for (;;) {
        Piece* piece = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_pieceLock);
            if (m_cancelled || m_stopped || m_nextPiece >= m_pieceEnd || m_nextPiece - m_head >= kPiecesAtOnce)
                return;
            Piece& next = m_pieces[m_nextPiece];
            if (m_nextPiece != m_head && !next.direct) {
                if (!ReserveHeldPiece(next.size)) return;
                next.reserved = true;
            }
            next.state = Piece::kStarted;
            next.request.Initialize(m_archiveKey, m_patch ? veskCdnKeyLookupPatch : veskCdnKeyLookupData, this,
                                    next.size, next.offset);
            ++m_outstanding;
            ++m_nextPiece;
            piece = &next;
        }
        veskCdnEnqueue(m_instance, &piece->request);
    }
}

bool veskBatchDownload::Cancel() {
    std::unique_lock<std::mutex> lock(m_pieceLock);
    m_cancelled = true;
    bool ran = m_anyContent.load();
    uint32_t taken = 0, running = 0;
    for (uint32_t i = m_head; i < m_nextPiece; ++i) {
        Piece& piece = m_pieces[i];
        if (piece.state != Piece::kStarted) {
            ran = true;
            continue;
        }
        // The queue completes requests under its own lock: it is never asked while this one is held.
        lock.unlock();
        const bool out = veskCdnCancel(m_instance, &piece.request);
        lock.lock();
        if (!out || piece.state != Piece::kStarted) {
            ++running;
            continue;
        }
        piece.state = Piece::kDone;
        piece.result = veskCancelled;
        --m_outstanding;
        ++taken;
    }
    // Nothing ran: no completion follows, the owner ends the files itself.
    if (!ran && running == 0 && taken != 0) return true;
    // What ran has completed already and the rest was taken out: the streamers end here, on a
    // task thread, as a completion would have had them end.
    if (TakeFinish()) {
        if (m_downloadResult == veskSuccess) m_downloadResult = veskCancelled;
        lock.unlock();
        m_instance->taskScheduler->Add(&OnFinishStreamersTask, this, veskTaskPriorityNormal);
    }
    return false;
}

bool veskBatchDownload::TakeFinish() {
    // Under m_pieceLock. Once every piece has come back and no completion is still feeding.
    if (m_finished || m_outstanding != 0 || m_busy != 0) return false;
    if (!m_stopped && !m_cancelled && m_head < m_pieceEnd) return false;
    m_finished = true;
    return true;
}

bool veskBatchDownload::OnDownloadContent(const veskCdnDownloadRequest* request, void* data, uint32_t size,
                                          uint64_t offset) {
    Piece* piece = PieceOf(request);
    if (piece == nullptr || (m_stopped && !piece->direct)) return false;
    m_anyContent.store(true);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Bytes past the piece are dropped; a piece that did not get all of its own fails on completion.
    if (offset >= piece->size) return true;
    const uint32_t take = uint32_t(std::min<uint64_t>(size, piece->size - offset));
    if (piece != &m_pieces[m_head] && !piece->direct) {
        // Not its turn yet: held in order until the pieces before it have gone through.
        if (piece->buffer == nullptr) piece->buffer = new unsigned char[piece->size];
        std::memcpy(piece->buffer + offset, bytes, take);
    } else {
        FeedRange(piece->offset + offset, bytes, take, piece->offset + piece->size);
    }
    piece->received = uint32_t(std::max<uint64_t>(piece->received, offset + take));
    return true;
}

void veskBatchDownload::FeedRange(uint64_t chunkStart, const unsigned char* bytes, uint32_t size, uint64_t streamEnd) {
    const uint64_t chunkEnd = chunkStart + size;
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        FileContext& slot = m_slots[i];
        const uint64_t fileStart = slot.offset;
        const uint64_t fileEnd = fileStart + slot.file->encodedSize;
        if (fileEnd <= chunkStart) continue;
        if (fileStart >= chunkEnd) break;
        if (slot.prepared != veskSuccess) continue;
        const uint64_t from = fileStart > chunkStart ? fileStart - chunkStart : 0;
        const uint64_t to = std::min(chunkEnd, fileEnd) - chunkStart;
        if (to == from) continue;
        if (!slot.fed) {
            slot.streamer.Get()->OnData(bytes + from, uint32_t(to - from));
            continue;
        }
        // A copy per file, each after its own wait for room: a content read that covers many small
        // files queues only as many as the bound lets through. A file's bytes over several reads
        // are gathered into one copy, up to the end of what this stream brings of it.
        const uint32_t rest = uint32_t(std::min(fileEnd, std::max(streamEnd, chunkEnd)) - (chunkStart + to));
        m_feed.Gather(slot.lane, bytes + from, uint32_t(to - from), rest,
                      slot.placed ? uint32_t(chunkStart + from - fileStart) : veskStreamFeed::kInOrder);
    }
}

void veskBatchDownload::OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult http) {
    Piece* piece = PieceOf(request);
    if (piece == nullptr) return;
    veskResult result = veskHttpResultToResult(http);
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_ERROR("Failed to download file data, some files may be truncated. HTTP Response (%d) | Error (%u): %s",
                       int(http), unsigned(result), veskResultToString(result));
    // A piece that ends short would shift every byte after it.
    if (result == veskSuccess && piece->received != piece->size) result = veskTruncated;
    m_node = request->nodeId;
    {
        std::lock_guard<std::mutex> lock(m_pieceLock);
        if (result != veskSuccess && m_downloadResult == veskSuccess) m_downloadResult = result;
        if (result != veskSuccess) m_pieceEnd = std::min<uint32_t>(m_pieceEnd, uint32_t(piece - m_pieces) + 1);
        piece->state = Piece::kDone;
        piece->result = result;
        --m_outstanding;
        ++m_busy;
    }
    AdvanceHead();
    StartPieces();
    EndIfDone();
}

void veskBatchDownload::AdvanceHead() {
    // Runs on the downloader's thread only, as do content and completions: the head moves here.
    for (;;) {
        Piece* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_pieceLock);
            if (m_head >= m_pieceCount || m_pieces[m_head].state != Piece::kDone) return;
            if (m_pieces[m_head].result != veskSuccess) {
                m_stopped = true;
                break;
            }
            ++m_head;
            if (m_head < m_nextPiece) next = &m_pieces[m_head];
        }
        if (next == nullptr) continue;
        // In read-sized steps, as the connection would have handed them: the feed's bound holds.
        for (uint32_t at = 0; next->buffer != nullptr && at < next->received; at += kFlushStep)
            FeedRange(next->offset + at, next->buffer + at, std::min(kFlushStep, next->received - at),
                      next->offset + next->received);
        ReleaseBuffer(*next);
    }
    StopPieces();
}

void veskBatchDownload::StopPieces() {
    std::unique_lock<std::mutex> lock(m_pieceLock);
    for (uint32_t i = m_head; i < m_nextPiece; ++i) {
        Piece& piece = m_pieces[i];
        // A direct piece runs on: what it brings is written at its place and kept.
        if (piece.state != Piece::kStarted || piece.direct) continue;
        lock.unlock();
        const bool out = veskCdnCancel(m_instance, &piece.request);
        lock.lock();
        if (out && piece.state == Piece::kStarted) {
            piece.state = Piece::kDone;
            piece.result = veskCancelled;
            --m_outstanding;
        }
    }
}

void veskBatchDownload::EndIfDone() {
    {
        std::lock_guard<std::mutex> lock(m_pieceLock);
        --m_busy;
        if (!TakeFinish()) return;
    }
    FinishStreamers();
}

void veskBatchDownload::OnFinishStreamersTask(void* context) {
    static_cast<veskBatchDownload*>(context)->FinishStreamers();
}

void veskBatchDownload::FinishStreamers() {
    // Every piece has come back: what a cut stream still held goes, what was gathered is queued.
    ReleasePieces();
    m_feed.Flush();
    // The last streamer's completion may end the batch and free the slots: nothing is touched
    // after the last Finish.
    uint32_t last = 0;
    for (uint32_t i = 0; i < m_slotCount; ++i)
        if (m_slots[i].prepared == veskSuccess) last = i + 1;
    FileContext* slots = m_slots;
    for (uint32_t i = 0; i < last; ++i) {
        if (slots[i].prepared != veskSuccess) continue;
        if (slots[i].fed)
            m_feed.Finish(slots[i].lane);
        else
            slots[i].streamer.Get()->Finish();
    }
}

void veskBatchDownload::OnFileStreamerComplete(void* context, veskResult result, ocSpan<const veskSpan>, unsigned) {
    auto& slot = *static_cast<FileContext*>(context);
    veskBatchDownload* self = slot.owner;
    if (result != veskSuccess) {
        if (result == veskDataError) {
            veskCdnInvalidData(self->m_instance, self->m_node, slot.file->encodingKey);
        }
        // A failed request is what the file failed of; the streamer only saw the bytes stop.
        if (self->m_downloadResult != veskSuccess)
            result = veskPrioritizeFailureDefault(result, self->m_downloadResult);
        self->m_failed.fetch_add(1);
    }
    self->m_fileCallback(self->m_context, *slot.file, result);
    if (self->m_pending.fetch_sub(1) == 1) self->PostAllComplete();
}

void veskBatchDownload::OnFileStreamerProgress(void* context, unsigned long long received, unsigned long long total,
                                               unsigned long long consumed, unsigned long long total2) {
    auto& slot = *static_cast<FileContext*>(context);
    veskBatchDownload* self = slot.owner;
    if (self->m_progressCallback == nullptr) return;
    const veskUpdateProgress progress{consumed, total2, received, total};
    self->m_progressCallback(self->m_context, *slot.file, progress);
}

void veskBatchDownload::PostAllComplete() {
    m_instance->taskScheduler->Add(&OnAllFileStreamersComplete, this, veskTaskPriorityNormal);
}

void veskBatchDownload::OnAllFileStreamersComplete(void* context) {
    auto* self = static_cast<veskBatchDownload*>(context);
    const uint32_t count = self->m_slotCount;
    const uint32_t failed = self->m_failed.load();
    for (uint32_t i = 0; i < count; ++i) self->m_slots[i].streamer.Cleanup();
    self->m_slotCount = 0;
    self->m_batchCallback(self->m_context, self->m_batchNumber, failed, count);
}
