// The header fetch. Sizes come from the caller, the e-spec or what the container holds; a header
// that claims more than the encoded file, or not more than was read, is bad data and never sizes a
// buffer. Downloads take at most the bytes asked for: more, or fewer, fail that node's attempt.
#include "async_state/async_header_fetch.h"
#include <vesk/encoding_header.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_handle.h>
#include "async_state/async_cdn.h"
#include "async_state/async_util.h"
#include "async_state/download_request.h"
#include "async_state/make_resident_start.h"
#include "codec/encryption.h"
#include "common/log.h"
#include "container/container.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"
#include "statsd/metrics.h"

#include <algorithm>
#include <cstring>

namespace {

// Gets one file's parsed encoding header into the header cache and into the caller's entry. Start
// and StartLoose answer from the cache when they can; otherwise the stages try local storage, look
// the file up in the CDN archives, download its first bytes, parse them and write them back. One
// scratch buffer carries the bytes through all of this, and m_headerSize holds the best known
// size, which SizeBuffer prefers to its other sources. When a parse needs more bytes the buffer
// grows and is filled again from the start; a bad download is retried.
constexpr uint32_t kEstimateCap = 4096;
// Bytes that stand before the header in an encrypted file. They are read together with it and
// skipped before parsing.
constexpr uint32_t kEncryptedPrefix = 20;

}  // namespace

veskAsyncFileHeaderFetchState::veskAsyncFileHeaderFetchState(veskInstance* instance, veskAsyncOp op,
                                                             veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_lookup(veskInvalidKey, 16, false, &veskAsyncFileHeaderFetchState::OnLookupComplete, this) {}

veskAsyncFileHeaderFetchState::~veskAsyncFileHeaderFetchState() {
    FreeRequest();
    ReleaseBuffer();
}

void veskAsyncFileHeaderFetchState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

void veskAsyncFileHeaderFetchState::ReleaseBuffer() {
    if (m_buffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_buffer);
    m_buffer = nullptr;
    m_bufferSize = 0;
}

// The old buffer goes first, so its bytes do not survive a resize and the header has to be read
// again from its start. After a failure the buffer is null and its size zero, which the read
// stages test before they size it anew.
bool veskAsyncFileHeaderFetchState::ResizeBuffer(uint32_t size) {
    ReleaseBuffer();
    m_buffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(size));
    if (m_buffer == nullptr) return false;
    m_bufferSize = size;
    return true;
}

void veskAsyncFileHeaderFetchState::FreeRequest() { veskFreeDownloadRequest(m_request); }

void veskAsyncFileHeaderFetchState::Start(const veskFileInfo& file,
                                          ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry,
                                          bool downloadAllowed, uint32_t priority, uint32_t headerSizeHint,
                                          veskFileHandle* handle, bool encrypted) {
    entry = m_instance->encodingHeaderCache->GetHeader(file.encodingKey, handle);
    // The address of the caller's pointer is kept, not a copy of it: ParseHeader stores the new
    // cache entry through it from a later stage.
    m_entry = &entry;
    // On a hit m_file and the members set below keep their defaults, so code that runs at
    // completion must not count on them.
    if (entry) return EnqueueCompletion(veskSuccess);
    m_file = file;
    m_downloadAllowed = downloadAllowed;
    m_priority = static_cast<uint8_t>(priority > 255 ? 255 : priority);
    m_headerSize = headerSizeHint;
    m_handle = handle;
    m_encrypted = encrypted;
    EnqueueNextStage(StageRead);
}

void veskAsyncFileHeaderFetchState::StartLoose(veskLooseFileStorage* storage, const veskFileInfo& file,
                                               ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry,
                                               bool downloadAllowed, uint32_t headerSizeHint) {
    entry = m_instance->encodingHeaderCache->GetHeader(file.encodingKey, nullptr);
    m_entry = &entry;
    if (entry) return EnqueueCompletion(veskSuccess);
    // A non-null m_loose is what makes SizeBuffer and WriteBack turn to the loose-file storage
    // instead of the container.
    m_loose = storage;
    m_file = file;
    m_downloadAllowed = downloadAllowed;
    m_priority = 2;
    m_headerSize = headerSizeHint;
    m_handle = nullptr;
    m_encrypted = false;
    EnqueueNextStage(StageLooseRead);
}

// Takes the first size it can get: m_headerSize (the caller's hint, or what an earlier parse asked
// for), then the size of the stored loose header, then the one worked out from the e-spec, and
// last an estimate. Zero means unknown at each step. An estimate that is too small is no error,
// since ParseHeader then finds out how much is needed.
veskResult veskAsyncFileHeaderFetchState::SizeBuffer() {
    uint32_t size = m_headerSize;
    if (size == 0 && m_loose != nullptr) {
        uint32_t stored = 0;
        if (m_loose->GetEHeaderSize(m_file.encodingKey, stored) == veskSuccess) size = stored;
    }
    if (size == 0 && m_file.espec != nullptr) {
        unsigned sized = 0;
        const veskResult r = veskEncodingHeaderGetSize(m_file.espec, m_file.decodedSize, sized);
        // veskNotAvailable only means that the e-spec does not give the size, so the estimate
        // below takes over. Other failures end the sizing.
        if (r != veskSuccess && r != veskNotAvailable) {
            VESK_LOG_ERROR("Failed to extract encoding header size for key: %s", veskKeyText(m_file.encodingKey).text);
            return r;
        }
        if (r == veskSuccess) size = sized;
    }
    if (size == 0) {
        // What the container holds from the front tells most; else all of the file, within reason.
        size = m_file.encodedSize;
        veskContainer* container = m_instance->container;
        uint32_t stored = 0;
        if (container != nullptr && container->GetFileSize(m_file.encodingKey, stored) == veskSuccess) {
            veskSpan spans[8];
            const uint32_t n = container->GetResidentFileSpans(m_file.encodingKey, spans, 8,
                                                               veskSpan{0, m_file.encodedSize});
            if (n != 0 && (spans[0].offset == 0 || spans[0].size >= veskEncodingHeaderGetSize(1, false)))
                size = spans[0].size;
        }
        // The estimate is capped: a file of 1,000,000 encoded bytes of which the container has
        // nothing is tried with 4096 bytes, one of 900 bytes with all 900.
        size = std::min(size, kEstimateCap);
    }
    if (m_encrypted) size += kEncryptedPrefix;
    // Zero is left over when the encoded size itself is zero. A size beyond the encoded file would
    // ask the archive for bytes that are not this file's.
    if (size == 0 || size > m_file.encodedSize) return veskDataError;
    return ResizeBuffer(size) ? veskSuccess : veskUnknownFailure;
}

// Turns the buffer into a cache entry. Done means that the caller's entry is set. TooSmall means
// that the buffer has already been resized to the full need and is waiting to be filled from the
// start. Bad leaves the reason in result. Stored and downloaded bytes both pass through here, so
// the same size checks hold for either source.
veskAsyncFileHeaderFetchState::Parse veskAsyncFileHeaderFetchState::ParseHeader(veskResult& result) {
    unsigned char* bytes = m_buffer;
    uint32_t size = m_bufferSize;
    if (m_encrypted) {
        // Decodes within the buffer, which afterwards no longer holds the bytes as they were
        // stored. WriteBack looks at m_encrypted and leaves such a buffer alone.
        result = veskEncryptionInPlaceDecode(m_buffer, m_bufferSize, m_bufferSize - kEncryptedPrefix, 0,
                                             m_instance->keyGetterFunc, m_instance->keyGetterContext);
        if (result != veskSuccess) {
            VESK_LOG_ERROR("Failed to decode encrypted e-header with key %s. Error(%u): %s",
                           veskKeyText(m_file.encodingKey).text, unsigned{result}, veskResultToString(result));
            return Parse::Bad;
        }
        bytes += kEncryptedPrefix;
        size -= kEncryptedPrefix;
    }
    uint32_t keySize = m_file.eKeySize;
    // The shorter key length counts: 16 bytes in the file info and 9 in the container give 9.
    if (m_instance->container != nullptr) keySize = std::min(keySize, m_instance->container->GetEKeyHashDataLength());
    unsigned needed = 0;
    const veskKey& checkKey = m_encrypted ? m_file.contentKey : m_file.encodingKey;
    veskEncodingHeader* header = veskEncodingHeaderCreate(checkKey, static_cast<unsigned char>(keySize), bytes, size,
                                                          true, needed, &result);
    if (header == nullptr) {
        // Without a header, veskNotAvailable is the one result that means too few bytes; needed
        // then holds the claimed header size.
        if (result != veskNotAvailable) return Parse::Bad;
        // A claimed size past the encoded file, or not past what was read, is forged or damaged.
        const uint64_t full = uint64_t(needed) + (m_encrypted ? kEncryptedPrefix : 0);
        // With 4096 bytes read, a claim of 6000 in a file of 50,000 is accepted and the buffer
        // grows to 6000, or 6020 with the encrypted prefix. A claim of 4000 would repeat the same
        // read without end, and one of 60,000 cannot be met. The 64-bit sum keeps a claim near the
        // 32-bit limit from wrapping when the prefix is added.
        if (needed <= size || full > m_file.encodedSize) {
            result = veskDataError;
            return Parse::Bad;
        }
        m_instance->metrics->Report(veskMetricCounter, "read_file.header_read.too_small", 1);
        // Kept without the prefix, because SizeBuffer adds it again when it starts from
        // m_headerSize.
        m_headerSize = needed;
        if (!ResizeBuffer(static_cast<uint32_t>(full))) {
            result = veskUnknownFailure;
            return Parse::Bad;
        }
        return Parse::TooSmall;
    }
    // The header's real length, which can be less than what was read. WriteBack stores just this
    // many bytes.
    m_headerSize = header->HeaderSize();
    *m_entry = m_instance->encodingHeaderCache->AddHeader(m_file.encodingKey, header, m_handle);
    result = veskSuccess;
    return Parse::Done;
}

// Tries the container at most twice: the first pass may find the buffer too small, and the second
// reads with the size ParseHeader asked for. A missing file or unusable bytes lead on to the CDN
// when downloads are allowed, and otherwise return their error. Any other read error ends the
// fetch as it is.
veskResult veskAsyncFileHeaderFetchState::ReadStored(bool& wentAsync) {
    veskContainer* container = m_instance->container;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_buffer == nullptr) {
            const veskResult s = SizeBuffer();
            if (s != veskSuccess) return s;
        }
        veskResult r = container != nullptr ? container->ReadFile(m_file.encodingKey, m_buffer, 0, m_bufferSize)
                                            : veskNotAvailable;
        if (r == veskNotFound || r == veskNotAvailable) {
            if (!m_downloadAllowed) return r;
            break;
        }
        if (r != veskSuccess) return r;
        const Parse p = ParseHeader(r);
        if (p == Parse::Done) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
        if (p == Parse::Bad) {
            if (!m_downloadAllowed) return r;
            break;
        }
    }
    // The buffer is null here if ParseHeader could not enlarge it. The download needs it, since
    // its size is the length that will be requested.
    if (m_buffer == nullptr && SizeBuffer() != veskSuccess) return veskDataError;
    wentAsync = true;
    EnqueueNextStage(StageLookup);
    return veskSuccess;
}

// An installed file's header comes from the loose-file storage's header store.
veskResult veskAsyncFileHeaderFetchState::ReadLoose(bool& wentAsync) {
    if (m_loose == nullptr) return veskInvalidParameter;
    const veskResult s = SizeBuffer();
    if (s != veskSuccess) return s;
    veskResult r = m_loose->ReadEHeader(m_file.encodingKey, m_buffer, m_bufferSize);
    // A critical failure ends the fetch. A lesser one, or a header that does not parse, falls
    // through to the download.
    if (veskResultIsCriticalFailure(r)) return r;
    // TooSmall is not read a second time here: ParseHeader has already sized the buffer, and the
    // download asks for the full length.
    if (r == veskSuccess && ParseHeader(r) == Parse::Done) {
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    if (!m_downloadAllowed) return veskNotAvailable;
    // The lookup needs the buffer sized for what the header is known to need.
    if (m_buffer == nullptr && SizeBuffer() != veskSuccess) return veskDataError;
    wentAsync = true;
    EnqueueNextStage(StageLookup);
    return veskSuccess;
}

veskResult veskAsyncFileHeaderFetchState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
        case StageRead:
            return ReadStored(wentAsync);
        case StageLooseRead:
            return ReadLoose(wentAsync);
        case StageLookup:
            wentAsync = true;
            // The stage moves on before the lookup is issued, since the lookup's callback is what
            // queues StageDownload. The value in between has no case of its own in this switch.
            SetCurrentStage(StageLookup + 1);
            m_lookup.eKey = m_file.encodingKey;
            m_lookup.keySize = m_file.eKeySize;
            veskCdnLookupFile(m_instance, m_lookup);
            return veskSuccess;
        case StageDownload:
            wentAsync = true;
            return StartDownload();
        case StageWrite:
            WriteBack();
            SetCurrentStage(StageDone);
            return veskSuccess;
        default:
            return veskUnknownFailure;
    }
}

// Whatever made the lookup fail, the caller sees veskNotAvailable: without an archive key and
// offset there is nothing to download.
void veskAsyncFileHeaderFetchState::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncFileHeaderFetchState*>(request->context);
    if (result != veskSuccess) return self->EnqueueCompletion(veskNotAvailable);
    self->EnqueueNextStage(StageDownload);
}

veskResult veskAsyncFileHeaderFetchState::StartDownload() {
    // A disabled queue fails every request at once; retrying that would never end.
    if (!veskCdnDownloadsEnabled(m_instance)) return veskNotSupported;
    FreeRequest();
    m_request = veskNewDownloadRequest();
    // Requests exactly the buffer's length, starting at the file's place in the archive. A repeat
    // after TooSmall comes straight back to this stage, because m_lookup still holds the archive
    // key and offset.
    m_request->Initialize(m_lookup.archiveKey, veskCdnKeyLookupData, this, m_bufferSize, m_lookup.offset);
    m_request->SetRetryToken(m_retryToken);
    // Count and flag start anew with each attempt, so bytes from a failed one do not count towards
    // the next.
    m_received = 0;
    m_overrun = false;
    SetCurrentStage(StageDownloadRunning);
    veskCdnEnqueue(m_instance, m_request);
    return veskSuccess;
}

bool veskAsyncFileHeaderFetchState::OnDownloadContent(const veskCdnDownloadRequest* request, void* data,
                                                      uint32_t size, uint64_t) {
    auto lock = LockWrite();
    // The chunk is refused after a cancel, for a request that has since been replaced, and once
    // the buffer has overflowed.
    if (m_cancelRequested || request != m_request || m_overrun) return false;
    // Never past the buffer; the attempt fails.
    if (!veskCopyDownloadChunk(m_buffer, m_bufferSize, m_received, data, size)) m_overrun = true;
    return !m_overrun;
}

// Reports the failed node to the retry bookkeeping and goes back to StageDownload. No attempts are
// counted here; OnDownloadComplete leaves the loop on a cancel, a critical failure or exhausted
// hosts.
void veskAsyncFileHeaderFetchState::Retry(uint32_t node) {
    veskCdnRetryAfterFailure(m_instance, m_retryToken, node);
    EnqueueNextStage(StageDownload);
}

void veskAsyncFileHeaderFetchState::OnDownloadComplete(const veskCdnDownloadRequest* request, veskHttpResult http) {
    auto lock = LockWrite();
    // A late report for a resolved operation or a replaced request must not touch the buffer or
    // the stage.
    if (!m_pending || request != m_request) return;
    // Read before FreeRequest, since request is the same object as m_request and must not be used
    // after it.
    m_node = request->nodeId;
    const bool overrun = m_overrun;
    FreeRequest();
    veskResult result = veskHttpResultToResult(http);
    if (result == veskUnknownFailure || result == veskNotFound || result == veskCdnHostsExhausted ||
        result == veskCriticalFailure)
        VESK_LOG_ERROR("Failed to make e-header resident. E-Key: %s. Server: %u | Error (%u): %s",
                       veskKeyText(m_file.encodingKey).text, m_node, unsigned{result}, veskResultToString(result));
    // The order of these tests matters: a cancel goes before any transport error, critical and
    // exhausted results end the fetch, and only what is left may be retried.
    if (m_cancelRequested || result == veskCancelled) return EnqueueCompletion(veskCancelled);
    if (veskResultIsCriticalFailure(result)) return EnqueueCompletion(result);
    if (result == veskCdnHostsExhausted) return EnqueueCompletion(veskNotAvailable);
    // A transfer that succeeded but brought the wrong number of bytes counts as bad data: 4000
    // bytes where 4096 were asked for are retried, not parsed.
    if (result == veskSuccess && (overrun || m_received != m_bufferSize)) result = veskDataError;
    if (result != veskSuccess) return Retry(m_node);
    const Parse p = ParseHeader(result);
    // Same archive and offset with a larger buffer. The node is not blamed, as it sent what was
    // asked of it.
    if (p == Parse::TooSmall) return EnqueueNextStage(StageDownload);
    if (p == Parse::Bad) {
        // The node is reported for sending bytes that do not parse, in addition to the retry. A
        // short transfer above is retried without this report.
        veskCdnInvalidData(m_instance, m_node, m_file.encodingKey);
        return Retry(m_node);
    }
    EnqueueNextStage(StageWrite);
}

// A failed write is logged and the fetch still succeeds, because ParseHeader has already set the
// caller's entry.
void veskAsyncFileHeaderFetchState::WriteBack() {
    if (m_loose != nullptr) {
        const veskResult r = m_loose->ReserveAndWriteEHeader(m_file.encodingKey, m_buffer, m_headerSize);
        if (r != veskSuccess)
            VESK_LOG_ERROR("Failed to write loose header for file [%s]. Error(%u) : %s",
                           veskKeyText(m_file.encodingKey).text, unsigned{r}, veskResultToString(r));
        return;
    }
    veskContainer* container = m_instance->container;
    // An encrypted header was decoded in place, so the buffer no longer matches the stored form.
    if (container == nullptr || m_encrypted) return;
    const veskKeyText key(m_file.encodingKey);
    // The reservation covers the whole encoded file, although only the header is written below.
    // veskAlreadyExists is accepted, since the file may have been reserved or partly written
    // before.
    veskResult r = container->ReserveFile(m_file.encodingKey, m_file.encodedSize);
    if (r != veskSuccess && r != veskAlreadyExists) {
        VESK_LOG_ERROR("Failed to reserve header for file [%s]. Error(%u) : %s", key.text, unsigned{r},
                       veskResultToString(r));
        return;
    }
    r = container->WriteFile(m_file.encodingKey, m_buffer, 0, m_headerSize);
    if (r != veskSuccess)
        VESK_LOG_ERROR("Failed to write header for file [%s]. Error(%u) : %s", key.text, unsigned{r},
                       veskResultToString(r));
}

// Request, buffer and retry token are given up before Resolve reports the result. The token is
// cleared so that it is finished once.
void veskAsyncFileHeaderFetchState::OnDone(veskResult result) {
    FreeRequest();
    ReleaseBuffer();
    if (m_retryToken != 0) {
        veskCdnFinishRetries(m_instance, m_retryToken);
        m_retryToken = 0;
    }
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncFileHeaderFetchState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone || !m_pending) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // Only a request still waiting can be withdrawn here. A running one ends on its own:
    // OnDownloadContent refuses its next chunk, and OnDownloadComplete then sees
    // m_cancelRequested.
    if (stage == StageDownloadRunning && !m_queued && veskCancelWaitingRequest(m_instance, m_request))
        EnqueueCompletion(veskCancelled);
}

void veskAsyncStartHeaderFetch(veskInstance* instance, veskAsyncCallback callback, void* context,
                               veskAsyncRegisteredFunc registered, void* registeredContext, const veskFileInfo& file,
                               ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry, bool downloadAllowed,
                               uint32_t priority, uint32_t headerSizeHint) {
    auto state = instance->async->Start<veskAsyncFileHeaderFetchState>(callback, context);
    // The caller learns the op before Start can queue a stage or a completion.
    if (registered != nullptr) registered(registeredContext, state->m_op);
    state->Start(file, entry, downloadAllowed, priority, headerSizeHint, nullptr, false);
}

void veskAsyncStartLooseHeaderFetch(veskInstance* instance, veskAsyncCallback callback, void* context,
                                    veskAsyncRegisteredFunc registered, void* registeredContext,
                                    veskLooseFileStorage* storage, const veskFileInfo& file,
                                    ocRefCountPtr<const veskEncodingHeaderCache::Entry>& entry, bool downloadAllowed,
                                    uint32_t headerSizeHint) {
    auto state = instance->async->Start<veskAsyncFileHeaderFetchState>(callback, context);
    if (registered != nullptr) registered(registeredContext, state->m_op);
    state->StartLoose(storage, file, entry, downloadAllowed, headerSizeHint);
}
