// The file read: checks, the encoding header, the data read through the read queue, the copy out
// of a scratch decode buffer with its tail left in the decoded-data cache, and the endings. What
// storage cannot give ends with 7: the CDN stages are not linked yet.
#include <vesk/async_download.h>
#include <vesk/async_header_fetch.h>
#include <vesk/async_util.h>
#include <vesk/async_read.h>
#include <vesk/container.h>
#include <vesk/decoded_data_cache.h>
#include <vesk/download_queue.h>
#include <vesk/encoding_table.h>
#include <vesk/file_handle.h>
#include <vesk/file_manifest_cache.h>
#include <vesk/instance.h>
#include <vesk/log.h>
#include <vesk/metrics.h>
#include <vesk/scratch_buffer_pool.h>

#include <cstring>

namespace {

bool PassesUnchanged(veskResult r) {
    return r == veskCancelled || r == veskDiskFull || r == veskNeedsRepair || r == veskMissingEncryptionKey ||
           r == veskCriticalFailure;
}

}  // namespace

veskAsyncFileReadState::veskAsyncFileReadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                               void* context)
    : veskAsyncState(instance, op, callback, context), operation(op) {}

veskAsyncFileReadState::~veskAsyncFileReadState() {
    ReleaseDecodeBuffer();
    if (m_streamBuffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_streamBuffer);
}

void veskAsyncFileReadState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

uint32_t veskAsyncFileReadState::GetBytesTransferred() const {
    if (m_result != veskSuccess && m_result != veskTruncated) return 0;
    return m_cachedBytes + m_cSpan.size;
}

void veskAsyncFileReadState::ReleaseDecodeBuffer() {
    if (m_decodeBuffer != nullptr && m_decodeBuffer != m_buffer)
        m_instance->scratchPool->ReleaseScratchBuffer(m_decodeBuffer);
    m_decodeBuffer = nullptr;
    m_decodeBufferSize = 0;
}

void veskAsyncFileReadState::End(veskResult r) {
    ReleaseDecodeBuffer();
    m_stage = StageEnded;
    Resolve(r);
}

void veskAsyncFileReadState::Complete(veskResult r) {
    End(r == veskSuccess && m_truncated ? veskTruncated : r);
}

veskResult veskAsyncFileReadState::Initialize(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size,
                                              bool wholeFile, uint32_t bufferSize, uint32_t priority,
                                              uint32_t flags, veskFileHandle* handle) {
    const veskKeyText eKey(file.encodingKey);
    if (wholeFile) {
        if (bufferSize < file.decodedSize) {
            VESK_LOG_ERROR("Attempted full file read of file %s with buffer smaller than cSize. Expected %u, but got %u.",
                           eKey.text, file.decodedSize, bufferSize);
            return veskBufferTooSmall;
        }
        offset = 0;
        size = file.decodedSize;
    }
    if (offset > file.decodedSize || (offset == file.decodedSize && size != 0)) {
        VESK_LOG_ERROR("Invalid read offset requested for file %s. Offset: %llu FileSize: %u", eKey.text,
                       static_cast<unsigned long long>(offset), file.decodedSize);
        return veskInvalidParameter;
    }
    const uint32_t rest = file.decodedSize - static_cast<uint32_t>(offset);
    const uint32_t effective = size != 0 && size <= rest ? size : rest;
    m_truncated = effective < size;
    m_file = file;
    m_buffer = static_cast<unsigned char*>(buffer);
    m_cSpan = {static_cast<uint32_t>(offset), effective};
    m_priority = static_cast<uint8_t>(priority > 255 ? 255 : priority);
    m_readFlags = flags;
    m_handle = handle;
    m_targetKind = 1;
    veskContainer* container = m_instance->container;
    m_localOnly = (flags & veskReadFlagLocalOnly) != 0 || container == nullptr || !container->SupportsWrites() ||
                  !m_instance->downloadQueue.IsEnabled();
    m_encodingType = file.espec != nullptr ? veskESpecParseEncodingType(file.espec) : veskEncodingBlock;
    m_spanRead = !(m_cSpan.offset == 0 && m_cSpan.size == file.decodedSize);
    if (m_spanRead && m_encodingType != veskEncodingUncompressed && m_encodingType != veskEncodingBlock) {
        VESK_LOG_ERROR("Attempted span read on non-block encoded file. Key: %s", eKey.text);
        return veskInvalidParameter;
    }
    if (container == nullptr) return veskNotAvailable;
    return veskSuccess;
}

veskResult veskAsyncFileReadState::LookupPath(const char* path, veskFileInfo& info) {
    veskResult r = m_instance->fileManifestCache != nullptr
                       ? m_instance->fileManifestCache->GetFileInfo(path, info, true)
                       : veskNotAvailable;
    if (r != veskSuccess)
        VESK_LOG_ERROR("Unable to lookup file with path %s. Error(%u) : %s", path, unsigned{r}, veskResultToString(r));
    return r;
}

veskResult veskAsyncFileReadState::LookupKey(const veskKey& contentKey, uint8_t keySize, veskFileInfo& info) {
    // A key of no bytes would match the table's first entry.
    if (keySize == 0 || keySize > sizeof(veskKey)) return veskInvalidParameter;
    veskResult r = m_instance->encodingTable != nullptr ? m_instance->encodingTable->GetFileInfo(contentKey, keySize, info)
                                                        : veskNotAvailable;
    if (r != veskSuccess)
        VESK_LOG_ERROR("Unable to lookup file with cKey %s. Error(%u) : %s", veskKeyText(contentKey).text, unsigned{r},
                       veskResultToString(r));
    return r;
}

veskResult veskAsyncFileReadState::Started(veskResult r) {
    if (r != veskSuccess) {
        End(r);
        return r;
    }
    StartCPU();
    return veskSuccess;
}

veskResult veskAsyncFileReadState::Prepared(veskResult r) {
    m_stage = StagePrepared;
    preparedResult = r;
    return r;
}

veskResult veskAsyncFileReadState::StartRead(const char* path, void* buffer, uint32_t bufferSize, uint32_t priority,
                                             uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupPath(path, info);
    if (r == veskSuccess) r = Initialize(info, buffer, 0, 0, true, bufferSize, priority, flags, nullptr);
    return Started(r);
}

veskResult veskAsyncFileReadState::StartRead(const char* path, void* buffer, uint64_t offset, uint32_t size,
                                             uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupPath(path, info);
    if (r == veskSuccess) r = Initialize(info, buffer, offset, size, false, 0, priority, flags, nullptr);
    return Started(r);
}

veskResult veskAsyncFileReadState::StartRead(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                             uint32_t bufferSize, uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupKey(contentKey, keySize, info);
    if (r == veskSuccess) r = Initialize(info, buffer, 0, 0, true, bufferSize, priority, flags, nullptr);
    return Started(r);
}

veskResult veskAsyncFileReadState::StartRead(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                             uint64_t offset, uint32_t size, uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupKey(contentKey, keySize, info);
    if (r == veskSuccess) r = Initialize(info, buffer, offset, size, false, 0, priority, flags, nullptr);
    return Started(r);
}

veskResult veskAsyncFileReadState::StartRead(const veskFileInfo& file, void* buffer, uint32_t bufferSize,
                                             uint32_t priority, uint32_t flags) {
    return Started(Initialize(file, buffer, 0, 0, true, bufferSize, priority, flags, nullptr));
}

veskResult veskAsyncFileReadState::StartRead(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size,
                                             uint32_t priority, uint32_t flags) {
    return Started(Initialize(file, buffer, offset, size, false, 0, priority, flags, nullptr));
}

veskResult veskAsyncFileReadState::StartRead(veskFileHandle* handle, void* buffer, uint64_t offset, uint32_t size,
                                             uint32_t priority, uint32_t flags) {
    if (handle == nullptr) return Started(veskInvalidParameter);
    return Started(Initialize(handle->info, buffer, offset, size, false, 0, priority, flags, handle));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const char* path, void* buffer, uint32_t bufferSize,
                                                   uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupPath(path, info);
    if (r == veskSuccess) r = Initialize(info, buffer, 0, 0, true, bufferSize, priority, flags, nullptr);
    return Prepared(r);
}

veskResult veskAsyncFileReadState::PrepareForBatch(const char* path, void* buffer, uint64_t offset, uint32_t size,
                                                   uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupPath(path, info);
    if (r == veskSuccess) r = Initialize(info, buffer, offset, size, false, 0, priority, flags, nullptr);
    return Prepared(r);
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                                   uint32_t bufferSize, uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupKey(contentKey, keySize, info);
    if (r == veskSuccess) r = Initialize(info, buffer, 0, 0, true, bufferSize, priority, flags, nullptr);
    return Prepared(r);
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                                   uint64_t offset, uint32_t size, uint32_t priority,
                                                   uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupKey(contentKey, keySize, info);
    if (r == veskSuccess) r = Initialize(info, buffer, offset, size, false, 0, priority, flags, nullptr);
    return Prepared(r);
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskFileInfo& file, void* buffer, uint32_t priority,
                                                   uint32_t flags) {
    return Prepared(Initialize(file, buffer, 0, 0, true, file.decodedSize, priority, flags, nullptr));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskFileInfo& file, void* buffer, uint64_t offset,
                                                   uint32_t size, uint32_t priority, uint32_t flags) {
    return Prepared(Initialize(file, buffer, offset, size, false, 0, priority, flags, nullptr));
}

void veskAsyncFileReadState::StartForBatch() {
    if (preparedResult != veskSuccess)
        End(preparedResult);
    else
        StartCPU();
}

void veskAsyncFileReadState::Start() {
    StartCPU();
}

void veskAsyncFileReadState::StartCPU() {
    const veskSpan whole{0, m_file.decodedSize};
    if (!m_spanRead) {
        m_decodedSpan = whole;
        m_eSpan = {0, m_file.encodedSize};
        m_decodeBuffer = m_buffer;
        m_decodeBufferSize = m_file.decodedSize;
        m_stage = StageDataRead;
        StartDataRead();
        return;
    }
    if (m_encodingType != veskEncodingUncompressed) {
        m_stage = StageHeader;
        RunHeaderStage();
        return;
    }
    if ((m_readFlags & veskReadFlagNoVerify) != 0) {
        m_eSpan = m_decodedSpan = m_cSpan;
        m_decodeBuffer = m_buffer;
        m_decodeBufferSize = m_cSpan.size;
    } else {
        VESK_LOG_WARNING(
            "Attempting uncompressed span read with verification enabled. This is not recommended. E-Key: %s",
            veskKeyText(m_file.encodingKey).text);
        m_decodedSpan = whole;
        m_eSpan = {0, m_file.encodedSize};
        m_decodeBuffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_file.decodedSize));
        if (m_decodeBuffer == nullptr) return End(veskUnknownFailure);
        m_decodeBufferSize = m_file.decodedSize;
    }
    m_stage = StageDataRead;
    StartDataRead();
}

// The header from the cache, else from a child fetch (storage, then the CDN when 0x8 allows it).
void veskAsyncFileReadState::RunHeaderStage() {
    m_header = m_instance->encodingHeaderCache.GetHeader(m_file.encodingKey, m_handle);
    if (m_header) return OnHeader(veskSuccess);
    auto child = m_instance->async.Start<veskAsyncFileHeaderFetchState>(&OnHeaderFetchedThunk, this);
    AddRef();  // for the child's callback
    m_headerFetch = child->m_op;
    child->Start(m_file, m_header, (m_readFlags & veskReadFlagHeaderDownload) != 0, m_priority, 0, m_handle, false);
}

void veskAsyncFileReadState::OnHeaderFetchedThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async.GetResult(op, nullptr);
    self->m_headerFetch = {};
    if (self->m_stage != StageHeader) return;
    if (self->m_cancelRequested) return self->End(veskCancelled);
    self->OnHeader(r);
}

void veskAsyncFileReadState::OnHeader(veskResult r) {
    if (r != veskSuccess && (m_readFlags & veskReadFlagHeaderDownload) != 0) return End(r);
    if (r == veskSuccess) {
        const veskEncodingHeader* h = m_header->header;
        m_headerSize = veskEncodingHeaderGetSize(h->blockCount, h->contentHashes);
        veskResult p = PrepareForBlockRead();
        if (p == veskAlreadyExists) return Complete(veskSuccess);
        if (p != veskSuccess) return End(veskInvalidParameter);
        m_stage = StageDataRead;
        return StartDataRead();
    }
    if (r == veskNotFound) return PostStage(StagePatch);
    PrepareWholeFileDecode();
    if (m_decodeBuffer == nullptr) return End(veskUnknownFailure);
    if (r != veskNotAvailable) (void)m_instance->container->RemoveFile(m_file.encodingKey);
    PostStage(StageLookup);
}

void veskAsyncFileReadState::PrepareWholeFileDecode() {
    ReleaseDecodeBuffer();
    m_decodedSpan = {0, m_file.decodedSize};
    m_eSpan = {0, m_file.encodedSize};
    if (m_cSpan.size >= m_file.decodedSize) {
        m_decodeBuffer = m_buffer;
    } else {
        m_decodeBuffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_file.decodedSize));
    }
    m_decodeBufferSize = m_file.decodedSize;
}

// 9 (veskAlreadyExists) when the decoded-data cache held the whole span.
veskResult veskAsyncFileReadState::PrepareForBlockRead() {
    ReleaseDecodeBuffer();
    if (m_instance->decodedDataCache != nullptr && m_cSpan.size != 0) {
        const uint32_t n =
            m_instance->decodedDataCache->CopyCachedSpan(m_file.encodingKey, m_buffer, m_cSpan.offset, m_cSpan.size);
        if (n >= m_cSpan.size) {
            m_cachedBytes += m_cSpan.size;
            m_cSpan = {m_cSpan.offset + m_cSpan.size, 0};
            return veskAlreadyExists;
        }
        m_cachedBytes += n;
        m_cSpan.offset += n;
        m_cSpan.size -= n;
        m_buffer += n;
    }
    veskResult r = veskEncodingHeaderTranslateSpan(m_header->header, m_cSpan, m_eSpan, &m_decodedSpan);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Invalid C-Span (%u, %u) requested for file %s|%s.", m_cSpan.offset, m_cSpan.size,
                       veskKeyText(m_file.contentKey).text, veskKeyText(m_file.encodingKey).text);
        return veskInvalidParameter;
    }
    if (m_decodedSpan.size == m_cSpan.size) {
        m_decodeBuffer = m_buffer;
    } else {
        m_decodeBuffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_decodedSpan.size));
        if (m_decodeBuffer == nullptr) return veskUnknownFailure;
    }
    m_decodeBufferSize = m_decodedSpan.size;
    return veskSuccess;
}

void veskAsyncFileReadState::StartDataRead() {
    if (m_cSpan.size == 0) return Complete(veskSuccess);
    m_stage = StageDataReading;
    const bool partial = m_eSpan.offset != 0 || m_eSpan.size != m_file.encodedSize;
    uint32_t flags = m_readFlags;
    if (m_decodeBuffer != m_buffer) flags &= ~uint32_t{veskReadFlagWriteOnly};
    m_instance->readQueue.ReadAndDecode(m_file.encodingKey, m_file.eKeySize, m_file.espec, m_encodingType,
                                        m_header ? m_header->header : nullptr, m_eSpan, m_decodedSpan,
                                        m_decodeBuffer, partial ? veskReadQueue::kSpanRead : 0, m_priority, flags,
                                        &OnDataReadThunk, this, &m_readId, &m_decodeErrors);
}

void veskAsyncFileReadState::OnDataReadThunk(void* context, veskResult r) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    self->AddRef();
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_readId = 0;
    self->OnDataRead(r);
}

void veskAsyncFileReadState::OnDataRead(veskResult r) {
    if (m_stage != StageDataReading) return;  // ended by a cancel meanwhile
    if (r == veskSuccess) {
        if (m_decodeBuffer == m_buffer) return Complete(veskSuccess);
        return PostStage(StageFinalize);
    }
    if (!m_localOnly && m_recovered) {
        // What came from the CDN did not read back either: drop it, so that the next read fetches again.
        if (r == veskDataError) RemoveCorrupt();
        return End(PassesUnchanged(r) ? r : veskNotAvailable);
    }
    if (!m_localOnly) {
        if (r == veskNotFound) return PostStage(StagePatch);
        if (r == veskNotAvailable || r == veskDataError) {
            if (r == veskDataError) m_instance->metrics->Report(veskMetricCounter, "read_file.repair.start", 1);
            if (m_header) return PostStage(r == veskDataError ? StageRepair : StageResidentBlocks);
            if (m_encodingType == veskEncodingUncompressed) PrepareWholeFileDecode();
            return PostStage(StageLookup);
        }
        return End(r);
    }
    VESK_LOG_ERROR("Read failed for file '%s|%s' while streaming is disabled. Error (%u): %s",
                   veskKeyText(m_file.contentKey).text, veskKeyText(m_file.encodingKey).text, unsigned{r},
                   veskResultToString(r));
    if (PassesUnchanged(r)) return End(r);
    if (r == veskNotFound) return PostStage(StagePatch);
    if (r == veskDataError) {
        m_instance->container->CreateDataRepairMarker(m_file.encodingKey);
        return End(veskNeedsRepair);
    }
    End(veskNotAvailable);
}

void veskAsyncFileReadState::PostStage(uint8_t stage) {
    m_stage = stage;
    AddRef();
    m_instance->taskScheduler->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

void veskAsyncFileReadState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->ExecuteStage();
}

void veskAsyncFileReadState::ExecuteStage() {
    if (m_stage == StageEnded) return;
    if (m_cancelRequested) return End(veskCancelled);
    switch (m_stage) {
    case StageDataRead:
        return StartDataRead();
    case StageFinalize:
        return Finalize();
    case StageResidentBlocks:
    case StageRepair:
    case StageLookup:
    case StagePatch:
    case StageStreamMissing:
    case StageStreamWhole:
        if (m_localOnly) return End(veskNotAvailable);  // the patch stand-in answers 5: the CDN it would be
        return StartRecovery();
    default:
        return End(veskUnknownFailure);
    }
}

// Drops the corrupt blocks that the data read found, or the whole file without a header.
void veskAsyncFileReadState::RemoveCorrupt() {
    veskContainer* container = m_instance->container;
    if (!m_header) {
        (void)container->RemoveFile(m_file.encodingKey);
        return;
    }
    const veskEncodingHeader& h = *m_header->header;
    for (uint32_t i = 0; i < h.blockCount; ++i) {
        if (!m_decodeErrors.Contains(i)) continue;
        const veskSpan block = veskEncodingHeaderBlockIndexToESpan(h, i);
        (void)container->RemoveFileSpan(m_file.encodingKey, block.offset, block.size);
    }
}

// Until the span streams are linked: the missing encoded bytes of the E-span as one range from the
// CDN, written to the container, then the data read again.
void veskAsyncFileReadState::StartRecovery() {
    if (m_recovered) return End(veskNotAvailable);
    veskContainer* container = m_instance->container;
    if (m_stage == StageRepair) RemoveCorrupt();
    uint32_t stored = 0;
    if (container->GetFileSize(m_file.encodingKey, stored) != veskSuccess) {
        const veskResult r = container->ReserveFile(m_file.encodingKey, m_file.encodedSize);
        if (r != veskSuccess && r != veskAlreadyExists) return End(r);
    }
    constexpr uint32_t kSpans = 64;
    veskSpan spans[kSpans];
    const uint32_t n = container->GetNonResidentFileSpans(m_file.encodingKey, spans, kSpans, m_eSpan);
    // Nothing missing (a repair that found no corrupt block) still fetches the covering range.
    veskSpan range = m_eSpan;
    if (n != 0 && n <= kSpans) {
        const uint64_t end = uint64_t(spans[n - 1].offset) + spans[n - 1].size;
        range = {spans[0].offset, static_cast<uint32_t>(end - spans[0].offset)};
    }
    if (range.size == 0) return End(veskNotAvailable);
    m_streamBuffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(range.size));
    if (m_streamBuffer == nullptr) return End(veskUnknownFailure);
    m_streamSpan = range;
    m_stage = StageStreamsRunning;
    auto child = m_instance->async.Start<veskAsyncSpanDownloadState>(&OnStreamDoneThunk, this);
    AddRef();  // for the child's callback
    m_stream = child->m_op;
    child->Start(m_file.encodingKey, range, m_streamBuffer, nullptr, nullptr, veskKey{}, 0);
}

void veskAsyncFileReadState::OnStreamDoneThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    veskResult r = instance->async.GetResult(op, nullptr);
    self->m_stream = {};
    if (self->m_stage != StageStreamsRunning) return;
    if (r == veskSuccess)
        r = instance->container->WriteFile(self->m_file.encodingKey, self->m_streamBuffer, self->m_streamSpan.offset,
                                           self->m_streamSpan.size);
    instance->scratchPool->ReleaseScratchBuffer(self->m_streamBuffer);
    self->m_streamBuffer = nullptr;
    if (self->m_cancelRequested) return self->End(veskCancelled);
    if (r != veskSuccess) {
        self->m_downloadFailure = r;
        return self->Finalize();
    }
    self->m_recovered = true;
    self->PostStage(StageDataRead);
}

void veskAsyncFileReadState::Finalize() {
    m_stage = StageEnded;
    if (m_downloadFailure != veskSuccess) {
        const veskResult r = m_downloadFailure;
        VESK_LOG_ERROR("Failed to download missing data for target '%s|%s'. Error(%u) : %s",
                       veskKeyText(m_file.contentKey).text, veskKeyText(m_file.encodingKey).text, unsigned{r},
                       veskResultToString(r));
        return End(PassesUnchanged(r) ? r : veskNotAvailable);
    }
    if (m_decodeBuffer != nullptr && m_decodeBuffer != m_buffer) {
        const uint32_t front = m_cSpan.offset - m_decodedSpan.offset;
        std::memcpy(m_buffer, m_decodeBuffer + front, m_cSpan.size);
        const uint32_t tailStart = front + m_cSpan.size;
        if (m_instance->decodedDataCache != nullptr && tailStart < m_decodedSpan.size)
            m_instance->decodedDataCache->CacheData(m_file.encodingKey, m_decodeBuffer + tailStart,
                                                    m_decodedSpan.offset + tailStart, m_decodedSpan.size - tailStart);
    }
    Complete(veskSuccess);
}

void veskAsyncFileReadState::SetReadPriority(uint32_t priority) {
    const uint8_t p = static_cast<uint8_t>(priority > 255 ? 255 : priority);
    if (m_stage <= StageDataRead && m_stage != StageQueuedOther) {
        m_priority = p;
    } else if (m_stage == StageQueuedOther || m_stage == StageDataReading) {
        if (m_readId != 0 && m_instance->readQueue.SetPriority(m_readId, p)) m_priority = p;
    }
}

void veskAsyncFileReadState::OnCancel() {
    switch (m_stage) {
    case StageConstructed:
    case StagePrepared:
        return End(veskCancelled);
    case StageQueuedOther:
    case StageDataReading:
        if (m_readId != 0 && m_instance->readQueue.Remove(m_readId)) {
            m_readId = 0;
            End(veskCancelled);
        }
        return;
    case StageStreamsRunning:
        if (m_stream.id != 0) veskAsyncOpCancelLockSafe(m_instance, &m_stream, 1);
        return;
    default:
        return;  // the next stage sees the flag
    }
}

void veskAsyncFileReadState::Unlock() {
    veskLockWordReleaseWrite(&m_lockWord);
    Release();
}

namespace {

void ReadCallbackThunk(void* context, veskInstance*, veskAsyncOp op) {
    auto* state = static_cast<veskAsyncFileReadState*>(context);
    if (state->readCallback != nullptr) state->readCallback(state->readContext, op, state->m_result);
}

}  // namespace

__attribute__((weak)) veskAsyncFileReadState* veskAsyncStartFileRead(veskInstance* instance,
                                                                     veskAsyncReadCallback callback, void* context) {
    auto lock = instance->async.Start<veskAsyncFileReadState>(callback != nullptr ? &ReadCallbackThunk : nullptr,
                                                              nullptr);
    veskAsyncFileReadState* state = lock.Get();
    state->m_callbackContext = state;
    state->readCallback = callback;
    state->readContext = context;
    lock.Detach();  // Unlock releases both
    return state;
}

__attribute__((weak)) veskResult veskAsyncWaitFileRead(veskInstance* instance, veskAsyncOp operation,
                                                       uint32_t* bytes) {
    return veskAsyncOpGetResult(instance, operation, bytes);
}
