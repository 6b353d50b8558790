#include "async_state/async_make_resident.h"
#include <vesk/encoding_header.h>
#include "algorithm/span_merger.h"
#include "async_state/async_cdn.h"
#include "async_state/async_header_fetch.h"
#include "async_state/async_span_stream.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/make_resident_start.h"
#include "codec/espec.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "instance/instance.h"

#include <algorithm>

namespace {

bool NotRetried(veskResult r) {
    return r == veskDiskFull || r == veskNeedsRepair || r == veskMissingEncryptionKey ||
           r == veskCdnHostsExhausted || r == veskCriticalFailure;
}

bool HasESpec(const veskFileInfo& file) { return file.espec != nullptr && file.espec[0] != '\0'; }

constexpr uint32_t kSpansInline = 8;

}  // namespace

veskAsyncFileMakeResidentState::veskAsyncFileMakeResidentState(veskInstance* instance, veskAsyncOp op,
                                                               veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context),
      m_progressContext(context),
      m_lookup(veskInvalidKey, 16, false, &CdnLookupCallback, this) {}

veskAsyncFileMakeResidentState::~veskAsyncFileMakeResidentState() {
    if (m_ownHeader != nullptr) veskEncodingHeaderDestroy(m_ownHeader);
}

void veskAsyncFileMakeResidentState::Complete(veskResult result) {
    if (!m_pending) return;
    if (m_retryToken != 0) {
        veskCdnFinishRetries(m_instance, m_retryToken);
        m_retryToken = 0;
    }
    m_stage = StageDone;
    Resolve(result);
}

void veskAsyncFileMakeResidentState::MakeResident(const char* path, veskFileMakeResidentProgressFunc progress) {
    veskFileInfo info{};
    const veskResult r = m_instance->fileManifestCache != nullptr
                             ? m_instance->fileManifestCache->GetFileInfo(path, info, true)
                             : veskNotAvailable;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Unable to lookup file with path '%s'. Error(%u): %s", path, unsigned(r), veskResultToString(r));
        return Complete(r);
    }
    MakeResident(info, {}, 0, info.encodedSize, progress, veskInvalidKey, 0);
}

void veskAsyncFileMakeResidentState::MakeResident(const veskKey& contentKey, uint8_t keySize,
                                                  veskFileMakeResidentProgressFunc progress) {
    veskFileInfo info{};
    if (m_instance->encodingTable == nullptr ||
        m_instance->encodingTable->GetFileInfo(contentKey, keySize, info) != veskSuccess) {
        VESK_LOG_ERROR("Cannot make unknown C-Key '%s' resident.", veskKeyText(contentKey).text);
        return Complete(veskNotFound);
    }
    MakeResident(info, {}, 0, info.encodedSize, progress, veskInvalidKey, 0);
}

void veskAsyncFileMakeResidentState::MakeResident(const veskFileInfo& file, veskFileMakeResidentProgressFunc progress,
                                                  const veskKey& cdnKey, uint64_t cdnOffset) {
    MakeResident(file, {}, 0, file.encodedSize, progress, cdnKey, cdnOffset);
}

void veskAsyncFileMakeResidentState::MakeResident(const veskFileInfo& file,
                                                  const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header,
                                                  uint32_t offset, uint32_t size,
                                                  veskFileMakeResidentProgressFunc progress, const veskKey& cdnKey,
                                                  uint64_t cdnOffset) {
    if (!veskCdnDownloadsEnabled(m_instance) || m_instance->container == nullptr) {
        VESK_LOG_ERROR("Make-resident functionality is not supported when downloading is disabled.");
        return Complete(veskNotSupported);
    }
    if (!HasESpec(file) && !header) VESK_LOG_INFO("Missing e-spec for make resident, assuming block encoding.");
    if (uint64_t(offset) + size > file.encodedSize) {
        VESK_LOG_ERROR("Requested make resident span lies outside the bounds of the file.");
        return Complete(veskInvalidParameter);
    }
    const uint32_t length = size != 0 ? size : file.encodedSize - offset;
    veskSpan span{offset, length};
    if (!(offset == 0 && length == file.encodedSize)) {
        if (!header) {
            VESK_LOG_ERROR("Cannot make span resident without an encoding header.");
            return Complete(veskInvalidParameter);
        }
        if (!veskEncodingHeaderAlignESpan(*header->header, span)) {
            VESK_LOG_ERROR("Invalid e-span requested for residency.");
            return Complete(veskInvalidParameter);
        }
    }
    m_file = file;
    m_headerEntry = header;
    m_span = span;
    m_progress = progress;
    m_lookup.eKey = file.encodingKey;
    m_lookup.keySize = file.eKeySize != 0 ? file.eKeySize : 16;
    m_lookup.archiveKey = cdnKey;
    m_lookup.offset = cdnOffset;
    m_lookup.size = file.encodedSize;
    if (cdnKey == veskInvalidKey)
        m_stage = StageLookup;
    else
        m_stage = ShouldFetchHeader() ? StageHeader : StageDownloads;
    Post();
}

bool veskAsyncFileMakeResidentState::ShouldFetchHeader() {
    if (m_headerEntry || m_ownHeader != nullptr) return false;
    if (HasESpec(m_file)) {
        const veskEncodingType type = veskESpecParseEncodingType(m_file.espec);
        if (type != veskEncodingBlock && type != veskEncodingNone) return false;
    }
    if (m_file.encodedSize > kMaxDownloadSpan) return true;
    return m_instance->container->GetResidentFileSpans(m_file.encodingKey, nullptr, 0, m_span) != 0;
}

void veskAsyncFileMakeResidentState::Post() {
    AddRef();
    m_instance->taskScheduler->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

void veskAsyncFileMakeResidentState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileMakeResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->ExecuteStage();
}

void veskAsyncFileMakeResidentState::ExecuteStage() {
    if (!m_pending) return;
    if (m_cancelRequested) return Complete(veskCancelled);
    switch (m_stage) {
        case StageLookup:
            m_stage = StageLookupRunning;
            m_lookup.isPatch = m_lookupType == veskCdnKeyLookupPatch || m_lookupType == veskCdnKeyLookupPatchIndex;
            // Calls back before it returns.
            veskCdnLookupFile(m_instance, m_lookup);
            return;
        case StageHeader:
            return StartEncodingHeaderFetch();
        case StageDownloads:
            if (const veskResult r = StartDownloads(); r != veskSuccess) return Complete(r);
            break;
        case StageFinalize:
            return Finalize();
        default:
            return Complete(veskUnknownFailure);
    }
    if (m_stage == StageDone) return Complete(veskSuccess);
    if (m_stage != StageStreamsRunning) Post();
}

void veskAsyncFileMakeResidentState::CdnLookupCallback(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncFileMakeResidentState*>(request->context);
    veskRefCountWriteLock<veskAsyncFileMakeResidentState> lock(
        (self->AddRef(), self), veskLockWordWrite(self->m_lockWord));
    self->OnCdnLookupCompleted(result);
}

void veskAsyncFileMakeResidentState::OnCdnLookupCompleted(veskResult result) {
    if (result != veskSuccess) return Complete(veskNotAvailable);
    m_stage = ShouldFetchHeader() ? StageHeader : StageDownloads;
    Post();
}

void veskAsyncFileMakeResidentState::StartEncodingHeaderFetch() {
    m_stage = StageHeaderRunning;
    auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnEncodingHeaderFetchComplete, this);
    AddRef();  // for the child's callback
    m_headerFetch = child->m_op;
    child->Start(m_file, m_headerEntry, true, 2, 0, nullptr, false);
}

void veskAsyncFileMakeResidentState::OnEncodingHeaderFetchComplete(void* context, veskInstance* instance,
                                                                   veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileMakeResidentState*>(context);
    veskRefCountWriteLock<veskAsyncFileMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_headerFetch = {};
    if (!self->m_pending) return;
    if (r != veskSuccess) {
        VESK_LOG_INFO(
            "Failed to read encoding header in file make resident. Falling back to full file download. Error (%u): %s",
            unsigned(r), veskResultToString(r));
        self->m_headerEntry.Reset();
    }
    self->m_stage = StageDownloads;
    self->Post();
}

const veskEncodingHeader* veskAsyncFileMakeResidentState::Header() const {
    return m_headerEntry ? m_headerEntry->header : m_ownHeader;
}

veskResult veskAsyncFileMakeResidentState::StartDownloads() {
    const veskEncodingHeader* header = Header();
    if (header == nullptr) {
        m_bytesTotal = m_span.size;
        SendProgress();
        m_stage = StageStreamsRunning;
        StartSpanStreamer(m_span);
        return veskSuccess;
    }
    veskSpanMerger merger;
    merger.maxGapRatio = 0.05f;
    merger.maxGap = 4096;
    merger.maxSpanSize = kMaxDownloadSpan;
    merger.allocator = &g_veskTemporaryMemoryAllocator;
    bool headerMissing = false;
    const veskResult r = GetAlignedDownloadSpans(*header, merger, headerMissing);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to get aligned download spans. Error (%u): %s", unsigned(r), veskResultToString(r));
        merger.Free();
        return r;
    }
    const veskSpan headerSpan{0, header->HeaderSize()};
    if (merger.count == 0 && !headerMissing) {
        m_stage = StageDone;
        return veskSuccess;
    }
    m_bytesTotal = headerMissing ? headerSpan.size : 0;
    for (uint32_t i = 0; i < merger.count; ++i) m_bytesTotal += merger.spans[i].size;
    SendProgress();
    m_stage = StageStreamsRunning;
    // The header's own bytes are no block: without them the file would never be whole.
    if (headerMissing) StartSpanStreamer(headerSpan);
    for (uint32_t i = 0; i < merger.count; ++i)
        StartSpanStreamer(veskSpan{uint32_t(merger.spans[i].offset), uint32_t(merger.spans[i].size)});
    merger.Free();
    return veskSuccess;
}

veskResult veskAsyncFileMakeResidentState::GetAlignedDownloadSpans(const veskEncodingHeader& header,
                                                                  veskSpanMerger& merger, bool& headerMissing) {
    veskContainer* container = m_instance->container;
    ocVector<veskSpan> missing(g_veskTemporaryMemoryAllocator);
    missing.Resize(kSpansInline);
    uint32_t n = container->GetNonResidentFileSpans(m_file.encodingKey, missing.Data(), kSpansInline, m_span);
    if (n > kSpansInline) {
        missing.Resize(n);
        n = std::min(n, container->GetNonResidentFileSpans(m_file.encodingKey, missing.Data(), n, m_span));
    }
    if (n == 0) return veskSuccess;
    std::sort(missing.Data(), missing.Data() + n,
              [](const veskSpan& a, const veskSpan& b) { return a.offset < b.offset; });
    // The header's bytes go on a stream of their own; the blocks start after them.
    const uint32_t headerSize = header.HeaderSize();
    headerMissing = missing[0].offset < headerSize;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        veskSpan s = missing[i];
        const uint64_t end = uint64_t(s.offset) + s.size;
        if (end <= headerSize) continue;
        if (s.offset < headerSize) s = {headerSize, uint32_t(end - headerSize)};
        missing[kept++] = s;
    }
    n = kept;
    if (n == 0) return veskSuccess;
    ocVector<veskSpan> aligned(g_veskTemporaryMemoryAllocator);
    aligned.Resize(kSpansInline);
    unsigned needed = 0;
    for (;;) {
        const veskResult r = veskEncodingHeaderGetAlignedESpans(header, missing.Data(), n, kMaxDownloadSpan,
                                                               aligned.Data(), aligned.Size(), needed);
        if (r != veskSuccess) return r;
        if (needed <= aligned.Size()) break;
        aligned.Resize(needed);
    }
    for (unsigned i = 0; i < needed; ++i) merger.AddFileSpan(aligned[i].offset, aligned[i].size);
    return veskSuccess;
}

void veskAsyncFileMakeResidentState::StartSpanStreamer(const veskSpan& eSpan) {
    DownloadContext* context = m_contexts.New();
    *context = DownloadContext{};
    m_active.PushBack(context);
    context->owner = this;
    context->eSpan = eSpan;
    // A span from the file's start carries the header itself: the streamer parses it from the bytes.
    const veskEncodingHeader* header = eSpan.offset == 0 ? nullptr : Header();
    if (header == nullptr || veskEncodingHeaderGetRawSpan(*header, eSpan, context->decodedSpan) != veskSuccess)
        context->decodedSpan = {0, m_file.decodedSize};
    auto child = m_instance->async->Start<veskAsyncSpanStreamState>(&OnSpanStreamComplete, context);
    AddRef();  // for the child's completion
    context->stream = child->m_op;
    if (m_skipVerification) child->SkipHashVerification();
    child->SetCdnKeyLookupType(m_lookupType);
    child->StreamSpan(m_file, m_lookup.archiveKey, m_lookup.offset, eSpan, context->decodedSpan, header,
                      m_progress != nullptr ? &OnSpanStreamProgress : nullptr, context, &OnSpanStreamResult, context,
                      m_retryToken, nullptr);
}

void veskAsyncFileMakeResidentState::OnSpanStreamProgress(void* context, uint64_t, uint64_t, uint64_t consumed,
                                                          uint64_t) {
    auto* c = static_cast<DownloadContext*>(context);
    veskAsyncFileMakeResidentState* self = c->owner;
    veskRefCountWriteLock<veskAsyncFileMakeResidentState> lock((self->AddRef(), self),
                                                               veskLockWordWrite(self->m_lockWord));
    c->bytesProgressed = consumed;
    self->SendProgress();
}

void veskAsyncFileMakeResidentState::OnSpanStreamResult(void* context, veskResult result, uint32_t server,
                                                        const veskEncodingHeader* header, const veskSpan* spans,
                                                        uint32_t count) {
    auto* c = static_cast<DownloadContext*>(context);
    veskAsyncFileMakeResidentState* self = c->owner;
    veskRefCountWriteLock<veskAsyncFileMakeResidentState> lock((self->AddRef(), self),
                                                               veskLockWordWrite(self->m_lockWord));
    if (header != nullptr) {
        if (!self->m_headerEntry && self->m_ownHeader == nullptr)
            self->m_ownHeader = header;
        else
            veskEncodingHeaderDestroy(header);
    }
    if (result == veskSuccess) {
        self->m_bytesDone += c->eSpan.size;
        c->bytesProgressed = 0;
        return;
    }
    if (result == veskCancelled) return;
    const veskFileInfo& file = self->m_file;
    VESK_LOG_WARNING("Failed to make e-span (%u, %u) resident. C-Key: %s E-Key: %s. Server: %u | Error (%u): %s",
                     c->eSpan.offset, c->eSpan.size, veskKeyText(file.contentKey).text,
                     veskKeyText(file.encodingKey).text, server, unsigned(result), veskResultToString(result));
    if (NotRetried(result) || self->m_cancelRequested) return;
    if (count == 0) {
        VESK_LOG_ERROR("Failed span stream reported no bad spans. C-Key: %s E-Key: %s.",
                       veskKeyText(file.contentKey).text, veskKeyText(file.encodingKey).text);
        return;
    }
    c->retried = 1;
    veskCdnRetryAfterFailure(self->m_instance, self->m_retryToken, server);
    uint64_t bad = 0;
    for (uint32_t i = 0; i < count; ++i) bad += spans[i].size;
    // The spans may point into the failed stream: copy them before new streams start.
    ocVector<veskSpan> again(g_veskTemporaryMemoryAllocator);
    for (uint32_t i = 0; i < count; ++i) again.EmplaceBack(spans[i]);
    for (const veskSpan& s : again) self->StartSpanStreamer(s);
    self->m_bytesDone += c->eSpan.size > bad ? c->eSpan.size - bad : 0;
    c->bytesProgressed = 0;
}

void veskAsyncFileMakeResidentState::OnSpanStreamComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* c = static_cast<DownloadContext*>(context);
    veskAsyncFileMakeResidentState* self = c->owner;
    c->stream = {};
    // Takes over the reference the stream's start added.
    veskRefCountWriteLock<veskAsyncFileMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    if (r != veskSuccess && !c->retried) self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
    for (uint32_t i = 0; i < self->m_active.Size(); ++i) {
        if (self->m_active[i] != c) continue;
        self->m_active[i] = self->m_active[self->m_active.Size() - 1];
        self->m_active.PopBack();
        break;
    }
    self->m_contexts.Delete(c);
    self->SendProgress();
    if (self->m_active.Size() == 0 && self->m_pending) {
        self->m_stage = StageFinalize;
        self->Post();
    }
}

void veskAsyncFileMakeResidentState::Finalize() {
    veskResult f = m_failure;
    if (f == veskSuccess) return Complete(veskSuccess);
    if (f != veskDiskFull && f != veskNeedsRepair && f != veskMissingEncryptionKey && f != veskCriticalFailure)
        f = veskNotAvailable;
    VESK_LOG_ERROR("Failed to make file resident. C-Key: %s E-Key: %s. Error (%u): %s",
                   veskKeyText(m_file.contentKey).text, veskKeyText(m_file.encodingKey).text, unsigned(f),
                   veskResultToString(f));
    Complete(f);
}

void veskAsyncFileMakeResidentState::SendProgress() {
    if (m_progress == nullptr) return;
    uint64_t done = m_bytesDone;
    for (const DownloadContext* c : m_active) done += c->bytesProgressed;
    m_progress(m_progressContext, m_instance, done, m_bytesTotal);
}

void veskAsyncFileMakeResidentState::OnCancel() {
    if (m_stage == StageDone || !m_pending) return;
    if (m_stage == StageConstructed) return Complete(veskCancelled);
    ocVector<veskAsyncOp> ops(g_veskTemporaryMemoryAllocator);
    for (const DownloadContext* c : m_active)
        if (c->stream.id != 0) ops.EmplaceBack(c->stream);
    if (m_headerFetch.id != 0) ops.EmplaceBack(m_headerFetch);
    if (ops.Size() != 0) veskAsyncOpCancelLockSafe(m_instance, ops.Data(), ops.Size());
}

void veskAsyncStartMakeResident(veskInstance* instance, veskAsyncCallback callback, void* context,
                                veskAsyncRegisteredFunc registered, void* registeredContext, uint8_t lookupType,
                                const veskFileInfo& file,
                                const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header, uint32_t offset,
                                uint32_t size, veskFileMakeResidentProgressFunc progress) {
    auto state = instance->async->Start<veskAsyncFileMakeResidentState>(callback, context);
    if (registered != nullptr) registered(registeredContext, state->m_op);
    state->SetCdnKeyLookupType(lookupType);
    state->MakeResident(file, header, offset, size, progress, veskInvalidKey, 0);
}
