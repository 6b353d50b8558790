// The file read: checks, the encoding header, the data read through the read queue, the copy out
// of a scratch decode buffer with its tail left in the decoded-data cache, and the endings; then the
// recovery of what storage could not give: stored blocks one by one, corrupt blocks dropped, and the
// missing ranges merged and streamed from the CDN.
#include "async_state/async_read.h"
#include <vesk/encoding_header_cache.h>
#include <vesk/file_handle.h>
#include "algorithm/span_merger.h"
#include "async_state/async_bsdiff_patch.h"
#include "async_state/async_cdn.h"
#include "async_state/async_header_fetch.h"
#include "async_state/async_span_stream.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/block_patch.h"
#include "async_state/patch_record_lookup.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "encoding_table/encoding_table.h"
#include "file_manifest/file_manifest_cache.h"
#include "file_streamer/decoded_data_cache.h"
#include "file_streamer/read_queue.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"
#include "patch/patch_index.h"
#include "statsd/metrics.h"

#include <algorithm>

#include <cstring>

namespace {

// The results a caller gets as they are: Finalize and the local-only branch of OnDataRead test for
// them before falling back to veskNotAvailable, and OnSpanStreamResult does not retry a stream
// that ended with one of them.
bool PassesUnchanged(veskResult r) {
    return r == veskCancelled || r == veskDiskFull || r == veskNeedsRepair || r == veskMissingEncryptionKey ||
           r == veskCriticalFailure;
}

}  // namespace

// The key and key size given to m_lookup are placeholders that StartLookup overwrites. The request
// carries this object as its context, which is how OnLookupComplete finds its way back.
veskAsyncFileReadState::veskAsyncFileReadState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                               void* context)
    : veskAsyncState(instance, op, callback, context),
      operation(op),
      m_lookup(veskInvalidKey, 16, false, &OnLookupComplete, this) {}

// Covers a read that is dropped before End ran. After End the call does nothing, because
// ReleaseDecodeBuffer clears the pointer.
veskAsyncFileReadState::~veskAsyncFileReadState() { ReleaseDecodeBuffer(); }

void veskAsyncFileReadState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

// The sum stays equal to the requested span however much the cache supplied, because
// PrepareForBlockRead moves bytes from m_cSpan.size to m_cachedBytes. A read of 60000 bytes with
// 46608 cached counts 46608 + 13392. A truncated read reports its shortened size, any other
// failure 0.
uint32_t veskAsyncFileReadState::GetBytesTransferred() const {
    if (m_result != veskSuccess && m_result != veskTruncated) return 0;
    return m_cachedBytes + m_cSpan.size;
}

// m_decodeBuffer is either the caller's buffer or one from the scratch pool, and only the latter
// may go back to the pool. Clearing the pointer makes a second call harmless, and OnPatchComplete
// also reads the null as a sign that the patch had no buffer to write to.
void veskAsyncFileReadState::ReleaseDecodeBuffer() {
    if (m_decodeBuffer != nullptr && m_decodeBuffer != m_buffer)
        m_instance->scratchPool->ReleaseScratchBuffer(m_decodeBuffer);
    m_decodeBuffer = nullptr;
    m_decodeBufferSize = 0;
}

// The paths to an ending meet here. StageEnded is what makes a late callback or an already posted
// task return without touching the read, so it is set before Resolve publishes the result. The
// scratch buffer is given back first too, so nothing may use m_decodeBuffer after this call.
void veskAsyncFileReadState::End(veskResult r) {
    if (m_retryToken != 0) {
        veskCdnFinishRetries(m_instance, m_retryToken);
        m_retryToken = 0;
    }
    ReleaseDecodeBuffer();
    m_stage = StageEnded;
    Resolve(r);
}

// Success goes through here rather than straight to End, so that a request reaching past the end
// of the file reports veskTruncated.
void veskAsyncFileReadState::Complete(veskResult r) {
    End(r == veskSuccess && m_truncated ? veskTruncated : r);
}

// Checks the request and fills the fields that the later stages work from; it starts no I/O. The
// StartRead and PrepareForBatch overloads lead here, and differ in how they obtain the file info
// and in what they do with the result.
veskResult veskAsyncFileReadState::Initialize(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size,
                                              bool wholeFile, uint32_t bufferSize, uint32_t priority,
                                              uint32_t flags, veskFileHandle* handle) {
    const veskKeyText eKey(file.encodingKey);
    // A whole-file read takes its size from the file info, so the caller's buffer has to hold all
    // decoded bytes. The check runs before any field is set.
    if (wholeFile) {
        if (bufferSize < file.decodedSize) {
            VESK_LOG_ERROR(
                "Attempted full file read of file %s with buffer smaller than cSize. Expected %u, but got %u.",
                eKey.text, file.decodedSize, bufferSize);
            return veskBufferTooSmall;
        }
        offset = 0;
        size = file.decodedSize;
    }
    // An offset exactly at the end is accepted only with size 0, which gives an empty read that
    // completes at once in StartDataRead. Rejecting larger offsets here is also what keeps the
    // narrowing to 32 bits and the subtraction below from wrapping.
    if (offset > file.decodedSize || (offset == file.decodedSize && size != 0)) {
        VESK_LOG_ERROR("Invalid read offset requested for file %s. Offset: %llu FileSize: %u", eKey.text,
                       static_cast<unsigned long long>(offset), file.decodedSize);
        return veskInvalidParameter;
    }
    const uint32_t rest = file.decodedSize - static_cast<uint32_t>(offset);
    // Size 0 means up to the end of the file. With 1000 decoded bytes and offset 900, size 0 reads
    // 100 bytes and is not truncated; size 200 also reads 100 bytes, but 100 < 200 sets
    // m_truncated.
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
    // Local-only is forced, whatever the flags say, when there is no container, when the container
    // cannot be written, or when downloads are off. ExecuteStage then refuses the stages that lead
    // to the CDN.
    m_localOnly = (flags & veskReadFlagLocalOnly) != 0 || container == nullptr || !container->SupportsWrites() ||
                  !veskCdnDownloadsEnabled(m_instance);
    // A file without an encoding spec is treated as block encoded, so a span read of it goes
    // through the header stage.
    m_encodingType = file.espec != nullptr ? veskESpecParseEncodingType(file.espec) : veskEncodingBlock;
    // A span that covers the whole file counts as a whole-file read, so it needs no header and is
    // allowed for the other encodings as well.
    m_spanRead = !(m_cSpan.offset == 0 && m_cSpan.size == file.decodedSize);
    // Part of a file can be decoded on its own only if it is split into blocks or stored as plain
    // bytes.
    if (m_spanRead && m_encodingType != veskEncodingUncompressed && m_encodingType != veskEncodingBlock) {
        VESK_LOG_ERROR("Attempted span read on non-block encoded file. Key: %s", eKey.text);
        return veskInvalidParameter;
    }
    if (container == nullptr) return veskNotAvailable;
    return veskSuccess;
}

// An instance without a manifest cache gives veskNotAvailable, the same way as a failed lookup, so
// callers need only one check.
veskResult veskAsyncFileReadState::LookupPath(const char* path, veskFileInfo& info) {
    veskResult r = m_instance->fileManifestCache != nullptr
                       ? m_instance->fileManifestCache->GetFileInfo(path, info, true)
                       : veskNotAvailable;
    if (r != veskSuccess)
        VESK_LOG_ERROR("Unable to lookup file with path %s. Error(%u) : %s", path, unsigned{r}, veskResultToString(r));
    return r;
}

// Looks the file up by a content key that may be cut short: keySize is the number of key bytes to
// use, from 1 up to the size of veskKey.
veskResult veskAsyncFileReadState::LookupKey(const veskKey& contentKey, uint8_t keySize, veskFileInfo& info) {
    // A key of no bytes would match the table's first entry.
    if (keySize == 0 || keySize > sizeof(veskKey)) return veskInvalidParameter;
    veskResult r = m_instance->encodingTable != nullptr
                       ? m_instance->encodingTable->GetFileInfo(contentKey, keySize, info)
                       : veskNotAvailable;
    if (r != veskSuccess)
        VESK_LOG_ERROR("Unable to lookup file with cKey %s. Error(%u) : %s", veskKeyText(contentKey).text, unsigned{r},
                       veskResultToString(r));
    return r;
}

// A read that cannot start both resolves the operation and returns the error, so a waiter and the
// direct caller see the same result. A success returned here says only that the read began: it may
// already have failed or finished inside StartCPU, and that result is found on the operation.
veskResult veskAsyncFileReadState::Started(veskResult r) {
    if (r != veskSuccess) {
        End(r);
        return r;
    }
    StartCPU();
    return veskSuccess;
}

veskResult veskAsyncFileReadState::InitializeByPath(const char* path, void* buffer, uint64_t offset,
                                                    uint32_t size, bool wholeFile, uint32_t bufferSize,
                                                    uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupPath(path, info);
    if (r != veskSuccess) return r;
    return Initialize(info, buffer, offset, size, wholeFile, bufferSize, priority, flags, nullptr);
}

veskResult veskAsyncFileReadState::InitializeByKey(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                                   uint64_t offset, uint32_t size, bool wholeFile,
                                                   uint32_t bufferSize, uint32_t priority, uint32_t flags) {
    veskFileInfo info{};
    veskResult r = LookupKey(contentKey, keySize, info);
    if (r != veskSuccess) return r;
    return Initialize(info, buffer, offset, size, wholeFile, bufferSize, priority, flags, nullptr);
}

// Unlike Started, an error here does not resolve the operation. It is kept in preparedResult until
// StartForBatch ends the read with it, so a failed preparation still needs that call.
veskResult veskAsyncFileReadState::Prepared(veskResult r) {
    m_stage = StagePrepared;
    preparedResult = r;
    return r;
}

veskResult veskAsyncFileReadState::StartRead(const char* path, void* buffer, uint32_t bufferSize, uint32_t priority,
                                             uint32_t flags) {
    return Started(InitializeByPath(path, buffer, 0, 0, true, bufferSize, priority, flags));
}

veskResult veskAsyncFileReadState::StartRead(const char* path, void* buffer, uint64_t offset, uint32_t size,
                                             uint32_t priority, uint32_t flags) {
    return Started(InitializeByPath(path, buffer, offset, size, false, 0, priority, flags));
}

veskResult veskAsyncFileReadState::StartRead(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                             uint32_t bufferSize, uint32_t priority, uint32_t flags) {
    return Started(InitializeByKey(contentKey, keySize, buffer, 0, 0, true, bufferSize, priority, flags));
}

veskResult veskAsyncFileReadState::StartRead(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                             uint64_t offset, uint32_t size, uint32_t priority, uint32_t flags) {
    return Started(InitializeByKey(contentKey, keySize, buffer, offset, size, false, 0, priority, flags));
}

veskResult veskAsyncFileReadState::StartRead(const veskFileInfo& file, void* buffer, uint32_t bufferSize,
                                             uint32_t priority, uint32_t flags) {
    return Started(Initialize(file, buffer, 0, 0, true, bufferSize, priority, flags, nullptr));
}

veskResult veskAsyncFileReadState::StartRead(const veskFileInfo& file, void* buffer, uint64_t offset, uint32_t size,
                                             uint32_t priority, uint32_t flags) {
    return Started(Initialize(file, buffer, offset, size, false, 0, priority, flags, nullptr));
}

// The read keeps the bare handle pointer and uses it again when it looks up or adds an encoding
// header, so the handle must stay valid until the read has ended.
veskResult veskAsyncFileReadState::StartRead(veskFileHandle* handle, void* buffer, uint64_t offset, uint32_t size,
                                             uint32_t priority, uint32_t flags) {
    if (handle == nullptr) return Started(veskInvalidParameter);
    return Started(Initialize(handle->info, buffer, offset, size, false, 0, priority, flags, handle));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const char* path, void* buffer, uint32_t bufferSize,
                                                   uint32_t priority, uint32_t flags) {
    return Prepared(InitializeByPath(path, buffer, 0, 0, true, bufferSize, priority, flags));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const char* path, void* buffer, uint64_t offset, uint32_t size,
                                                   uint32_t priority, uint32_t flags) {
    return Prepared(InitializeByPath(path, buffer, offset, size, false, 0, priority, flags));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                                   uint32_t bufferSize, uint32_t priority, uint32_t flags) {
    return Prepared(InitializeByKey(contentKey, keySize, buffer, 0, 0, true, bufferSize, priority, flags));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskKey& contentKey, uint8_t keySize, void* buffer,
                                                   uint64_t offset, uint32_t size, uint32_t priority,
                                                   uint32_t flags) {
    return Prepared(InitializeByKey(contentKey, keySize, buffer, offset, size, false, 0, priority, flags));
}

// No buffer size is taken, and the file's own decoded size is passed in its place, so the size
// check cannot fail. The caller has to provide at least file.decodedSize bytes.
veskResult veskAsyncFileReadState::PrepareForBatch(const veskFileInfo& file, void* buffer, uint32_t priority,
                                                   uint32_t flags) {
    return Prepared(Initialize(file, buffer, 0, 0, true, file.decodedSize, priority, flags, nullptr));
}

veskResult veskAsyncFileReadState::PrepareForBatch(const veskFileInfo& file, void* buffer, uint64_t offset,
                                                   uint32_t size, uint32_t priority, uint32_t flags) {
    return Prepared(Initialize(file, buffer, offset, size, false, 0, priority, flags, nullptr));
}

// Acts on what PrepareForBatch stored: a failed preparation is resolved only now, a good one
// begins its first stage.
void veskAsyncFileReadState::StartForBatch() {
    if (preparedResult != veskSuccess)
        End(preparedResult);
    else
        StartCPU();
}

void veskAsyncFileReadState::Start() {
    StartCPU();
}

// Chooses how much to read and where it is decoded. OnPatchComplete calls this a second time after
// a block-diff patch, so it must work from m_cSpan and m_buffer as they are then, which may
// already have moved past bytes served from the cache.
void veskAsyncFileReadState::StartCPU() {
    const veskSpan whole{0, m_file.decodedSize};
    // The whole file is decoded straight into the caller's buffer. No header is loaded, so
    // m_header stays empty, and if storage fails the recovery streams the whole file instead of
    // single blocks.
    if (!m_spanRead) {
        m_decodedSpan = whole;
        m_eSpan = {0, m_file.encodedSize};
        m_decodeBuffer = m_buffer;
        m_decodeBufferSize = m_file.decodedSize;
        m_stage = StageDataRead;
        StartDataRead();
        return;
    }
    // Only the encoding header tells which encoded bytes hold the requested decoded ones, so the
    // spans are worked out later, in PrepareForBlockRead.
    if (m_encodingType != veskEncodingUncompressed) {
        m_stage = StageHeader;
        RunHeaderStage();
        return;
    }
    // In an uncompressed file the encoded and decoded offsets are the same, so one span serves for
    // all three and the bytes land directly in the caller's buffer.
    if ((m_readFlags & veskReadFlagNoVerify) != 0) {
        m_eSpan = m_decodedSpan = m_cSpan;
        m_decodeBuffer = m_buffer;
        m_decodeBufferSize = m_cSpan.size;
    } else {
        // With verification on, the whole file is read into a scratch buffer even for a few bytes,
        // and Finalize copies the requested part out.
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
    m_header = m_instance->encodingHeaderCache->GetHeader(m_file.encodingKey, m_handle);
    if (m_header) return OnHeader(veskSuccess);
    // m_header is handed to the child to be filled, and OnHeader reads it once the result is
    // success. The reference added here belongs to the lock in OnHeaderFetchedThunk, which
    // releases it at the end of the callback.
    auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnHeaderFetchedThunk, this);
    AddRef();  // for the child's callback
    m_headerFetch = child->m_op;
    child->Start(m_file, m_header, (m_readFlags & veskReadFlagHeaderDownload) != 0, m_priority, 0, m_handle, false);
}

void veskAsyncFileReadState::OnHeaderFetchedThunk(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    // The child's handle is cleared before the stage check, so that it does not linger on a read
    // that has ended. A cancel during the header stage only sets the flag, which is why it is
    // tested here before going on.
    self->m_headerFetch = {};
    if (self->m_stage != StageHeader) return;
    if (self->m_cancelRequested) return self->End(veskCancelled);
    self->OnHeader(r);
}

// Carries on after the header is found or not. With it, the spans are computed and the data read
// starts. Without it, a file missing from storage goes to patching, and other failures fall back
// to decoding the whole file from the CDN.
void veskAsyncFileReadState::OnHeader(veskResult r) {
    // With this flag the header fetch was already allowed to use the CDN, so its failure ends the
    // read instead of starting a larger download.
    if (r != veskSuccess && (m_readFlags & veskReadFlagHeaderDownload) != 0) return End(r);
    if (r == veskSuccess) {
        const veskEncodingHeader* h = m_header->header;
        m_headerSize = veskEncodingHeaderGetSize(h->blockCount, h->contentHashes);
        veskResult p = PrepareForBlockRead();
        // Not an error: the decoded-data cache filled the caller's buffer completely, so the read
        // is done without touching storage.
        if (p == veskAlreadyExists) return Complete(veskSuccess);
        if (p != veskSuccess) return End(veskInvalidParameter);
        m_stage = StageDataRead;
        return StartDataRead();
    }
    if (r == veskNotFound) return PostStage(StagePatch);
    PrepareWholeFileDecode();
    if (m_decodeBuffer == nullptr) return End(veskUnknownFailure);
    // For a failure other than veskNotAvailable the stored file is dropped before the whole file
    // is streamed again. The lookup stage follows with m_header empty, which selects the
    // whole-file stream.
    if (r != veskNotAvailable) (void)m_instance->container->RemoveFile(m_file.encodingKey);
    PostStage(StageLookup);
}

// Switches the read from a block range to the full file. Both spans must change together with the
// buffer, since Finalize finds the requested bytes by their distance from m_decodedSpan.offset.
// The scratch buffer can be null, and callers that go on to write into it check for that.
void veskAsyncFileReadState::PrepareWholeFileDecode() {
    ReleaseDecodeBuffer();
    m_decodedSpan = {0, m_file.decodedSize};
    m_eSpan = {0, m_file.encodedSize};
    // The caller's buffer can take the whole decode only if the request spans all of it; otherwise
    // a larger scratch buffer is needed.
    if (m_cSpan.size >= m_file.decodedSize) {
        m_decodeBuffer = m_buffer;
    } else {
        m_decodeBuffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_file.decodedSize));
    }
    m_decodeBufferSize = m_file.decodedSize;
}

// veskAlreadyExists when the decoded-data cache held the whole span.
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
        // The cache can supply only the front of the span, so the span and the caller's buffer are
        // moved forward by n. With blocks of 65536 bytes, a read of {150000, 60000} with 46608
        // cached bytes becomes {196608, 13392}, which starts on a block edge, so the block before
        // it is not decoded again.
        m_cachedBytes += n;
        m_cSpan.offset += n;
        m_cSpan.size -= n;
        m_buffer += n;
    }
    // The span is widened to whole blocks, as a block is decoded as a unit. With 65536-byte
    // blocks, {100000, 50000} gives the decoded span {65536, 131072}.
    veskResult r = veskEncodingHeaderTranslateSpan(m_header->header, m_cSpan, m_eSpan, &m_decodedSpan);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Invalid C-Span (%u, %u) requested for file %s|%s.", m_cSpan.offset, m_cSpan.size,
                       veskKeyText(m_file.contentKey).text, veskKeyText(m_file.encodingKey).text);
        return veskInvalidParameter;
    }
    // The decoded span contains the requested one, so equal sizes mean that they are the same
    // range and no scratch copy is needed.
    if (m_decodedSpan.size == m_cSpan.size) {
        m_decodeBuffer = m_buffer;
    } else {
        m_decodeBuffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_decodedSpan.size));
        if (m_decodeBuffer == nullptr) return veskUnknownFailure;
    }
    m_decodeBufferSize = m_decodedSpan.size;
    return veskSuccess;
}

// Queues one read for the whole of m_eSpan. The stage is set before the call, because OnDataRead
// ignores a completion that arrives in any other stage.
void veskAsyncFileReadState::StartDataRead() {
    if (m_cSpan.size == 0) return Complete(veskSuccess);
    m_stage = StageDataReading;
    // Tells the queue that it gets only a part of the encoded file, not all of it from the first
    // byte to the last.
    const bool partial = m_eSpan.offset != 0 || m_eSpan.size != m_file.encodedSize;
    uint32_t flags = m_readFlags;
    // A scratch buffer is read back by Finalize, so the write-only flag may be passed on only when
    // decoding goes straight to the caller's buffer.
    if (m_decodeBuffer != m_buffer) flags &= ~uint32_t{veskReadFlagWriteOnly};
    m_instance->readQueue->ReadAndDecode(m_file.encodingKey, m_file.eKeySize, m_file.espec, m_encodingType,
                                         m_header ? m_header->header : nullptr, m_eSpan, m_decodedSpan, m_decodeBuffer,
                                         partial ? veskReadQueue::kSpanRead : 0, m_priority, flags, &OnDataReadThunk,
                                         this, &m_readId, &m_decodeErrors);
}

void veskAsyncFileReadState::OnDataReadThunk(void* context, veskResult r) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    // Queuing the read added no reference, so one is taken here for the lock to release. The
    // callbacks of child operations differ: there the starting code has already added it.
    self->AddRef();
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_readId = 0;
    self->OnDataRead(r);
}

// Sorts the outcome of the storage read. Success either completes or goes on to the copy. A
// failure picks a recovery by two questions: is the data absent, incomplete or corrupt, and may
// the CDN be used.
void veskAsyncFileReadState::OnDataRead(veskResult r) {
    if (m_stage != StageDataReading) return;  // ended by a cancel meanwhile
    if (r == veskSuccess) {
        if (m_decodeBuffer == m_buffer) return Complete(veskSuccess);
        return PostStage(StageFinalize);
    }
    if (!m_localOnly) {
        if (r == veskNotFound) return PostStage(StagePatch);
        if (r == veskNotAvailable || r == veskDataError) {
            if (r == veskDataError) m_instance->metrics->Report(veskMetricCounter, "read_file.repair.start", 1);
            // With a header the damage can be narrowed down: corrupt blocks are repaired one by
            // one, and for incomplete data the stored blocks are read first. Without a header
            // there is nothing to tell the blocks apart, so the whole file is fetched.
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
    // Patching is tried even in a local-only read. m_localOnly is passed on to the patch, and if
    // no patch helps, the lookup stage that follows ends the read with veskNotAvailable.
    if (r == veskNotFound) return PostStage(StagePatch);
    // Replacing corrupt data takes a download, which this read may not do. The marker records the
    // file for a repair, and the caller is told through veskNeedsRepair.
    if (r == veskDataError) {
        m_instance->container->CreateDataRepairMarker(m_file.encodingKey);
        return End(veskNeedsRepair);
    }
    End(veskNotAvailable);
}

// Runs the next stage as a scheduler task instead of on the stack of the callback that asked for
// it. The reference added here keeps the read alive until the task runs and is released by the
// lock in ExecuteStageThunk. A cancel arriving in between only sets the flag, which ExecuteStage
// tests first.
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
    // The one gate that keeps a local-only read off the network. The patch and resident-block
    // stages are let through, and whatever they leave unfinished comes back here as StageLookup. A
    // new stage that downloads has to be added to this test.
    if (m_localOnly && (m_stage == StageRepair || m_stage == StageLookup || m_stage == StageStreamMissing ||
                        m_stage == StageStreamWhole))
        return End(veskNotAvailable);
    switch (m_stage) {
    case StageDataRead:
        return StartDataRead();
    case StageResidentBlocks:
        return StartResidentBlockReads();
    case StageRepair:
        return StartBlockRepair();
    case StageLookup:
        return StartLookup();
    case StagePatch:
        return StartPatch();
    case StageStreamMissing:
        return StartBlockSpanStreamers();
    case StageStreamWhole:
        return StartWholeFileStream();
    case StageFinalize:
        return Finalize();
    default:
        return End(veskUnknownFailure);
    }
}

// Describes one part of the read that runs on its own, a stored block or a CDN stream, and lists
// it in m_live until FreeContext. The target is found by distance: with m_decodedSpan starting at
// 65536, a block at decoded offset 131072 is written 65536 bytes into the decode buffer.
// decodedSpan must therefore lie inside m_decodedSpan.
veskAsyncFileReadState::SpanContext* veskAsyncFileReadState::NewContext(const veskSpan& eSpan,
                                                                        const veskSpan& decodedSpan) {
    SpanContext* c = m_contexts.New();
    *c = SpanContext{this, eSpan, decodedSpan, m_decodeBuffer + (decodedSpan.offset - m_decodedSpan.offset), 0, {},
                     false, false};
    m_live.EmplaceBack(c);
    return c;
}

void veskAsyncFileReadState::FreeContext(SpanContext* c) {
    for (uint32_t i = 0; i < m_live.Size(); ++i) {
        if (m_live[i] != c) continue;
        // The last entry fills the gap, so the order of m_live changes. Code that walks m_live
        // must not free contexts on the way, or it would skip the moved one; the loops here
        // collect them first and free them afterwards.
        m_live[i] = m_live[m_live.Size() - 1];
        m_live.PopBack();
        break;
    }
    m_contexts.Delete(c);
}

// The blocks the container holds are read one by one; the rest is listed as missing.
void veskAsyncFileReadState::StartResidentBlockReads() {
    constexpr uint32_t kInline = 8;
    veskSpan inlineSpans[kInline];
    veskSpan* spans = inlineSpans;
    ocVector<veskSpan> more(g_veskTemporaryMemoryAllocator);
    veskContainer* container = m_instance->container;
    // The returned count can be larger than the room given, which means that more spans exist than
    // were written. Up to 8 fit on the stack; beyond that the call is repeated with a larger
    // array.
    uint32_t n = container->GetResidentFileSpans(m_file.encodingKey, spans, kInline, m_eSpan);
    if (n > kInline) {
        more.Resize(n);
        spans = more.Data();
        // The number of stored spans may have changed between the two calls, so it is capped at
        // what the array can hold.
        n = std::min(n, container->GetResidentFileSpans(m_file.encodingKey, spans, n, m_eSpan));
    }
    // Nothing of the range is stored, so all of it goes to the CDN. m_header is still set, so the
    // lookup leads to streaming just m_missing.
    if (n == 0) {
        m_missing.EmplaceBack(m_eSpan);
        return PostStage(StageLookup);
    }
    if (FilterResidentSpans(spans, n) != veskSuccess) {
        VESK_LOG_ERROR("Internal Error: filter e-span is expected to be aligned.");
        return End(veskUnknownFailure);
    }
    if (m_live.Size() == 0) return PostStage(StageLookup);
    m_stage = StageResidentBlocksRunning;
    uint32_t flags = m_readFlags;
    if (m_decodeBuffer != m_buffer) flags &= ~uint32_t{veskReadFlagWriteOnly};
    // A read that fails to start completes on this thread: its context is freed only after the loop.
    m_startingReads = true;
    for (uint32_t i = 0; i < m_live.Size(); ++i) {
        SpanContext* c = m_live[i];
        m_instance->readQueue->ReadAndDecode(m_file.encodingKey, m_file.eKeySize, m_file.espec, m_encodingType,
                                             m_header->header, c->eSpan, c->decodedSpan, c->target,
                                             veskReadQueue::kSpanRead, m_priority, flags, &OnResidentBlockRead, c,
                                             &c->readId, nullptr);
    }
    m_startingReads = false;
    ocVector<SpanContext*> finished(g_veskTemporaryMemoryAllocator);
    for (SpanContext* c : m_live)
        if (c->finished) finished.EmplaceBack(c);
    for (SpanContext* c : finished) FreeContext(c);
    // A read that completed inside the loop returned before its own check for the last one, so the
    // check is made here. Without it, a round in which all reads failed to start would never move
    // on.
    if (m_live.Size() == 0) ResidentReadsSettled();
}

// Walks the blocks of the range and the sorted stored spans side by side, giving each block either
// a context to read or an entry in m_missing. For blocks at 50, 150 and 250 of 100 bytes each, and
// stored spans {50, 100} and {200, 150}, the first and third are read and the second is missing,
// as only its latter half is stored.
veskResult veskAsyncFileReadState::FilterResidentSpans(veskSpan* spans, uint32_t count) {
    std::sort(spans, spans + count, [](const veskSpan& a, const veskSpan& b) { return a.offset < b.offset; });
    const veskEncodingHeader& h = *m_header->header;
    unsigned first = 0, end = 0;
    veskSpan decoded{};
    const veskResult r = veskEncodingHeaderGetBlockSpan(h, m_eSpan, first, end, decoded);
    if (r != veskSuccess) return r;
    // Offsets are summed in 64 bits, so a range that ends near 4 GB does not wrap in the
    // comparisons.
    uint64_t encodedOffset = veskEncodingHeaderBlockIndexToESpan(h, first).offset;
    uint64_t decodedOffset = decoded.offset;
    uint32_t current = 0;
    for (unsigned i = first; i < end; ++i) {
        const uint64_t blockEnd = encodedOffset + h.blocks[i].encodedSize;
        while (current < count && uint64_t(spans[current].offset) + spans[current].size <= encodedOffset) ++current;
        if (current == count) {
            // Nothing further is stored: the rest of the range is one missing span.
            const uint64_t rangeEnd = uint64_t(m_eSpan.offset) + m_eSpan.size;
            m_missing.EmplaceBack(veskSpan{uint32_t(encodedOffset), uint32_t(rangeEnd - encodedOffset)});
            break;
        }
        const veskSpan& resident = spans[current];
        // A block counts as stored only if a single span holds all of it. One covered by two
        // adjoining spans together is listed as missing and fetched again.
        if (resident.offset <= encodedOffset && blockEnd <= uint64_t(resident.offset) + resident.size) {
            NewContext(veskSpan{uint32_t(encodedOffset), h.blocks[i].encodedSize},
                       veskSpan{uint32_t(decodedOffset), h.blocks[i].decodedSize});
        } else {
            m_missing.EmplaceBack(veskSpan{uint32_t(encodedOffset), h.blocks[i].encodedSize});
        }
        encodedOffset = blockEnd;
        decodedOffset += h.blocks[i].decodedSize;
    }
    return veskSuccess;
}

void veskAsyncFileReadState::OnResidentBlockRead(void* context, veskResult result) {
    auto* c = static_cast<SpanContext*>(context);
    veskAsyncFileReadState* self = c->owner;
    self->AddRef();
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    c->readId = 0;
    if (self->m_stage != StageResidentBlocksRunning) return;
    // The kind of failure does not matter here: a block that could not be read is simply fetched
    // from the CDN with the others.
    if (result != veskSuccess) self->m_missing.EmplaceBack(c->eSpan);
    // StartResidentBlockReads is still walking m_live on this thread, so the context is only
    // marked, and that function frees it after its loop.
    if (self->m_startingReads) {
        c->finished = true;
        return;
    }
    self->FreeContext(c);
    if (self->m_live.Size() == 0) self->ResidentReadsSettled();
}

// Runs once, when the last block read is done. OnCancel cannot stop a read that has already left
// the queue, so the flag is tested here to end such a read.
void veskAsyncFileReadState::ResidentReadsSettled() {
    if (m_cancelRequested) return End(veskCancelled);
    if (m_missing.Size() != 0) return PostStage(StageLookup);
    if (m_decodeBuffer == m_buffer) return Complete(veskSuccess);
    PostStage(StageFinalize);
}

// The corrupt blocks the data read found leave storage and are listed as missing.
void veskAsyncFileReadState::StartBlockRepair() {
    const veskEncodingHeader& h = *m_header->header;
    unsigned first = 0, end = 0;
    veskSpan decoded{};
    if (veskEncodingHeaderGetBlockSpan(h, m_eSpan, first, end, decoded) != veskSuccess) {
        VESK_LOG_ERROR("Internal Error: repair e-span is expected to be aligned.");
        return End(veskUnknownFailure);
    }
    for (unsigned i = 0; i < end; ++i) {
        if (!m_decodeErrors.Contains(i)) continue;
        const veskSpan block = veskEncodingHeaderBlockIndexToESpan(h, i);
        m_missing.EmplaceBack(block);
        (void)m_instance->container->RemoveFileSpan(m_file.encodingKey, block.offset, block.size);
    }
    // A failed decode that named no block still has to end: the whole range is fetched again.
    if (m_missing.Size() == 0) m_missing.EmplaceBack(m_eSpan);
    m_instance->metrics->Report(veskMetricTimer, "read_file.repair.corrupt_blocks", m_missing.Size());
    // Only the listed blocks are fetched again. The others keep the bytes that the first read
    // decoded, and Finalize copies the range out as one piece.
    PostStage(StageLookup);
}

// Finds where the CDN holds the file. The archive key and offset left in m_lookup are used by
// StartSpanStreamer. The stage must be set before the call, since the completion runs inside it
// and checks for StageLookupRunning.
void veskAsyncFileReadState::StartLookup() {
    m_stage = StageLookupRunning;
    m_lookup.eKey = m_file.encodingKey;
    m_lookup.keySize = m_file.eKeySize != 0 ? m_file.eKeySize : 16;
    m_lookup.isPatch = m_lookupType == veskCdnKeyLookupPatch || m_lookupType == veskCdnKeyLookupPatchIndex;
    // Completes on this thread, before it returns.
    veskCdnLookupFile(m_instance, m_lookup);
}

// Takes no lock, because it runs within ExecuteStage, whose thunk already holds it. m_header
// decides what comes next: with it only the missing blocks are streamed, without it the whole
// file.
void veskAsyncFileReadState::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncFileReadState*>(request->context);
    if (self->m_stage != StageLookupRunning) return;
    if (result != veskSuccess) return self->End(veskNotAvailable);
    if (self->m_header) return self->PostStage(StageStreamMissing);
    self->PrepareWholeFileDecode();
    if (self->m_decodeBuffer == nullptr) return self->End(veskUnknownFailure);
    self->PostStage(StageStreamWhole);
}

// A file without any stored data may be made from a base of an older build instead of the CDN.
void veskAsyncFileReadState::StartPatch() {
    // With no stored blocks to build on, the header is dropped, which makes a later lookup stream
    // the whole file.
    m_header.Reset();
    const veskFileBlockDiffPatchRecord* blockDiff =
        m_patched ? nullptr : m_instance->patchIndex->FindBlockDiffRecord(m_file.encodingKey);
    if (blockDiff != nullptr) {
        // The block-diff patch writes to storage and needs no buffer. The null pointer left here
        // is how OnPatchComplete tells this kind of patch from the other.
        ReleaseDecodeBuffer();
        m_stage = StagePatchRunning;
        auto child = m_instance->async->Start<veskAsyncFileBlockPatchState>(&OnPatchComplete, this);
        AddRef();  // for the child's completion
        m_patch = child->m_op;
        m_patched = true;
        child->Start(m_file, *blockDiff, 0xFFFFFFFFu, nullptr, nullptr, nullptr, m_localOnly,
                     m_instance->taskScheduler);
        return;
    }
    veskFileBsDiffPatchRecord record{};
    if (!m_patched && veskLookupPatchRecord(m_instance, m_file, record)) {
        // The bsdiff patch produces the whole decoded file, so even a span read needs a buffer of
        // full size. The child writes into it while it runs, so the buffer must not be released
        // before OnPatchComplete.
        PrepareWholeFileDecode();
        if (m_decodeBuffer == nullptr) return End(veskUnknownFailure);
        m_instance->metrics->Report(veskMetricCounter, "read_file.not_resident.patch", 1);
        m_stage = StagePatchRunning;
        auto child = m_instance->async->Start<veskAsyncFileBsDiffPatchState>(&OnPatchComplete, this);
        AddRef();  // for the child's completion
        m_patch = child->m_op;
        m_patched = true;
        child->StartPatch(m_decodeBuffer, m_file, record, veskReadPriorityHigh, nullptr, nullptr, 0xFFFFFFFFu, nullptr,
                          m_localOnly, m_instance->taskScheduler);
        return;
    }
    PostStage(StageLookup);
}

void veskAsyncFileReadState::OnPatchComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncFileReadState*>(context);
    // Takes over the reference the patch's start added.
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_patch = {};
    if (self->m_stage != StagePatchRunning) return;
    if (self->m_cancelRequested) return self->End(veskCancelled);
    if (r != veskSuccess) {
        VESK_LOG_WARNING("Failed to patch file with e-key: %s. Error (%u): %s",
                         veskKeyText(self->m_file.encodingKey).text, unsigned(r), veskResultToString(r));
        // A failed patch does not fail the read; it goes on to the CDN, or ends with
        // veskNotAvailable if it is local-only.
        return self->PostStage(StageLookup);
    }
    if (self->m_decodeBuffer == nullptr) {
        // A block-diff patch wrote the file into storage, not into the read's buffer: read it from there.
        self->m_stage = StageConstructed;
        return self->StartCPU();
    }
    // The bsdiff patch decoded either into the caller's buffer, and the read is done, or into
    // scratch, and the requested span still has to be copied out.
    if (self->m_decodeBuffer == self->m_buffer) return self->Complete(veskSuccess);
    self->PostStage(StageFinalize);
}

void veskAsyncFileReadState::StartBlockSpanStreamers() {
    // Failed block reads are added in the order they complete, so the list is sorted to let the
    // merger see neighbouring blocks one after the other.
    std::sort(m_missing.begin(), m_missing.end(),
              [](const veskSpan& a, const veskSpan& b) { return a.offset < b.offset; });
    veskSpanMerger merger;
    // Missing blocks with only small gaps between them are fetched in one request. The bytes in
    // the gap are then downloaded as well, which the ratio and the 4096-byte limit keep small.
    merger.maxGapRatio = 0.05f;
    merger.maxGap = 4096;
    merger.maxSpanSize = 0xFFFFFFFFu;
    merger.allocator = &g_veskTemporaryMemoryAllocator;
    for (const veskSpan& s : m_missing) merger.AddFileSpan(s.offset, s.size);
    m_missing.Clear();
    m_stage = StageStreamsRunning;
    // The full number is set before the first stream starts, so that the count cannot reach zero
    // while others are still to be started.
    m_outstandingStreams = merger.count;
    for (uint32_t i = 0; i < merger.count; ++i)
        StartSpanStreamer(veskSpan{uint32_t(merger.spans[i].offset), uint32_t(merger.spans[i].size)});
    const bool none = merger.count == 0;
    merger.Free();
    // Normally the last stream posts the finalize stage. With no streams there would be no one to
    // do it.
    if (none) PostStage(StageFinalize);
}

void veskAsyncFileReadState::StartWholeFileStream() {
    m_stage = StageStreamsRunning;
    m_outstandingStreams = 1;
    StartSpanStreamer(veskSpan{0, m_file.encodedSize});
}

// Starts one download that decodes directly into its place in the decode buffer. The caller must
// already have counted it in m_outstandingStreams.
void veskAsyncFileReadState::StartSpanStreamer(const veskSpan& eSpan) {
    const veskEncodingHeader* header = m_header ? m_header->header : nullptr;
    veskSpan decoded{0, m_file.decodedSize};
    if (header != nullptr && veskEncodingHeaderGetRawSpan(*header, eSpan, decoded) != veskSuccess)
        decoded = {0, m_file.decodedSize};
    SpanContext* c = NewContext(eSpan, decoded);
    auto child = m_instance->async->Start<veskAsyncSpanStreamState>(&OnSpanStreamComplete, c);
    AddRef();  // for the child's completion
    // Kept so that OnCancel can reach the stream. OnSpanStreamComplete clears it again.
    c->stream = child->m_op;
    if ((m_readFlags & veskReadFlagNoVerify) != 0) child->SkipHashVerification();
    child->SetCdnKeyLookupType(m_lookupType);
    child->StreamSpan(m_file, m_lookup.archiveKey, m_lookup.offset, eSpan, decoded, header, nullptr, nullptr,
                      &OnSpanStreamResult, c, m_retryToken, c->target);
}

// Called with the stream's outcome while its context is still live; OnSpanStreamComplete is what
// frees that context. Here it is decided whether the failed parts are tried again.
void veskAsyncFileReadState::OnSpanStreamResult(void* context, veskResult result, uint32_t server,
                                                const veskEncodingHeader* header, const veskSpan* spans,
                                                uint32_t count) {
    auto* c = static_cast<SpanContext*>(context);
    veskAsyncFileReadState* self = c->owner;
    self->AddRef();
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    if (header != nullptr) {
        // The header passed in is owned by this callback, so it is either given to the cache or
        // destroyed. It is kept for a span read, or when parts of a whole-file read must be
        // retried, because the new streams need it to find the decoded place of their spans.
        if (self->m_spanRead || count != 0) {
            self->m_header =
                self->m_instance->encodingHeaderCache->AddHeader(self->m_file.encodingKey, header, self->m_handle);
            self->m_headerSize = veskEncodingHeaderGetSize(header->blockCount, header->contentHashes != nullptr);
        } else {
            veskEncodingHeaderDestroy(header);
        }
    }
    if (result == veskSuccess || PassesUnchanged(result)) return;
    const veskFileInfo& file = self->m_file;
    if (result == veskCdnHostsExhausted) {
        VESK_LOG_ERROR("Exhausted all hosts trying to download '%s' for read.", veskKeyText(file.encodingKey).text);
        return;
    }
    VESK_LOG_WARNING("Failed to make data (%u, %u) resident for e-key %s. Server: %u | Error (%u): %s",
                     c->eSpan.offset, c->eSpan.size, veskKeyText(file.encodingKey).text, server, unsigned(result),
                     veskResultToString(result));
    // No retry once the read has left this stage, was cancelled, or has no spans to ask for again.
    // The context then stays unmarked, and OnSpanStreamComplete records the failure.
    if (self->m_stage != StageStreamsRunning || self->m_cancelRequested || count == 0) return;
    // Tells OnSpanStreamComplete to leave this stream's result out, since the streams started
    // below answer for its spans now.
    c->retried = true;
    veskCdnRetryAfterFailure(self->m_instance, self->m_retryToken, server);
    // The spans live in the failed stream: copied before new streams start.
    ocVector<veskSpan> again(g_veskTemporaryMemoryAllocator);
    for (uint32_t i = 0; i < count; ++i) again.EmplaceBack(spans[i]);
    // The failed stream is still counted until its own completion. One stream failing with two
    // spans makes the count 3, its completion brings it to 2, and the two new streams bring it to
    // 0.
    self->m_outstandingStreams += count;
    for (const veskSpan& s : again) self->StartSpanStreamer(s);
}

void veskAsyncFileReadState::OnSpanStreamComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* c = static_cast<SpanContext*>(context);
    veskAsyncFileReadState* self = c->owner;
    c->stream = {};
    // Takes over the reference the stream's start added.
    veskRefCountWriteLock<veskAsyncFileReadState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    // Folds the results of many streams into one. Disk full, needs repair and critical failure
    // replace whatever was recorded; otherwise the first failure stays. veskNotAvailable followed
    // by veskDiskFull gives veskDiskFull, and so does the reverse order.
    if (!c->retried) {
        veskResult& failure = self->m_downloadFailure;
        if (r == veskSuccess || r == veskCancelled) {
            if (failure == veskSuccess) failure = r;
        } else {
            VESK_LOG_ERROR("Streamer failed for '%s|%s'. Error (%u): %s", veskKeyText(self->m_file.contentKey).text,
                           veskKeyText(self->m_file.encodingKey).text, unsigned(r), veskResultToString(r));
            if (r == veskDiskFull || r == veskNeedsRepair || r == veskCriticalFailure)
                failure = r;
            else if (failure == veskSuccess)
                failure = r == veskInvalidParameter ? veskUnknownFailure : r;
        }
    }
    --self->m_outstandingStreams;
    self->FreeContext(c);
    if (self->m_stage != StageStreamsRunning) return;
    // The read moves on only when no stream is outstanding and no context is left, so nothing
    // writes into the decode buffer any more when Finalize copies from it.
    if (self->m_outstandingStreams == 0 && self->m_live.Size() == 0) self->PostStage(StageFinalize);
}

// The last step for a read that used a scratch buffer or the CDN: it reports a download failure,
// or copies the requested bytes out and completes.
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
        // With m_decodedSpan {65536, 131072} and m_cSpan {100000, 50000}, front is 34464. 50000
        // bytes are copied from there, and the tail starts at 84464.
        const uint32_t front = m_cSpan.offset - m_decodedSpan.offset;
        std::memcpy(m_buffer, m_decodeBuffer + front, m_cSpan.size);
        const uint32_t tailStart = front + m_cSpan.size;
        // The decoded bytes behind the requested span are kept for a read that continues where
        // this one stopped. In the same example, 46608 bytes are cached at file offset 150000,
        // where PrepareForBlockRead finds them. This must happen before Complete, which gives the
        // scratch buffer back.
        if (m_instance->decodedDataCache != nullptr && tailStart < m_decodedSpan.size)
            m_instance->decodedDataCache->CacheData(m_file.encodingKey, m_decodeBuffer + tailStart,
                                                    m_decodedSpan.offset + tailStart, m_decodedSpan.size - tailStart);
    }
    Complete(veskSuccess);
}

// Before the data read is queued, storing the value is enough, as StartDataRead passes it on. Once
// it is queued, the queue must accept the change first, so that m_priority matches what is in
// effect. In later stages the call does nothing. The comparison relies on the order of the stage
// values.
void veskAsyncFileReadState::SetReadPriority(uint32_t priority) {
    const uint8_t p = static_cast<uint8_t>(priority > 255 ? 255 : priority);
    if (m_stage <= StageDataRead && m_stage != StageQueuedOther) {
        m_priority = p;
    } else if (m_stage == StageQueuedOther || m_stage == StageDataReading) {
        if (m_readId != 0 && m_instance->readQueue->SetPriority(m_readId, p)) m_priority = p;
    }
}

// Ends the read at once only if nothing can still write to its buffers. Otherwise the running work
// is asked to stop, and its completion, or the next stage, ends the read.
void veskAsyncFileReadState::OnCancel() {
    switch (m_stage) {
    case StageConstructed:
    case StagePrepared:
        return End(veskCancelled);
    case StageQueuedOther:
    case StageDataReading:
        // If the queue no longer holds the read, it is being carried out, and OnDataRead follows
        // with its result.
        if (m_readId != 0 && m_instance->readQueue->Remove(m_readId)) {
            m_readId = 0;
            End(veskCancelled);
        }
        return;
    case StageResidentBlocksRunning: {
        ocVector<SpanContext*> removed(g_veskTemporaryMemoryAllocator);
        // Reads that can still be taken out of the queue are dropped here. For those already
        // running, OnResidentBlockRead is awaited, and the last one ends the read through
        // ResidentReadsSettled. If none are left, no callback will come, so the read is ended
        // here.
        for (SpanContext* c : m_live)
            if (c->readId != 0 && m_instance->readQueue->Remove(c->readId)) removed.EmplaceBack(c);
        for (SpanContext* c : removed) FreeContext(c);
        if (m_live.Size() == 0) End(veskCancelled);
        return;
    }
    case StagePatchRunning:
        // The patch may be writing into the decode buffer, so the read does not end until
        // OnPatchComplete has run.
        if (m_patch.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_patch);
        return;
    case StageStreamsRunning: {
        // The handles are gathered first, so that m_live is not being walked while streams are
        // cancelled.
        ocVector<veskAsyncOp> ops(g_veskTemporaryMemoryAllocator);
        for (const SpanContext* c : m_live)
            if (c->stream.id != 0) ops.EmplaceBack(c->stream);
        if (ops.Size() != 0) veskAsyncOpCancelLockSafe(m_instance, ops.Data(), ops.Size());
        return;
    }
    default:
        return;  // the next stage sees the flag
    }
}

// Gives up the write lock and the reference that veskAsyncStartFileRead left with the caller. The
// order matters: Release may free the object, and the lock word is part of it.
void veskAsyncFileReadState::Unlock() {
    veskLockWordReleaseWrite(&m_lockWord);
    Release();
}

namespace {

// Adapts the general completion callback to the read callback, which also gets the result. Its
// context is the read itself, from which the caller's function and context are taken.
void ReadCallbackThunk(void* context, veskInstance*, veskAsyncOp op) {
    auto* state = static_cast<veskAsyncFileReadState*>(context);
    if (state->readCallback != nullptr) state->readCallback(state->readContext, op, state->m_result);
}

}  // namespace

// Returns the read locked and referenced. The caller calls one of the start or prepare methods and
// then Unlock; until then, other threads' callbacks wait for the lock.
veskAsyncFileReadState* veskAsyncStartFileRead(veskInstance* instance, veskAsyncReadCallback callback, void* context) {
    auto lock =
        instance->async->Start<veskAsyncFileReadState>(callback != nullptr ? &ReadCallbackThunk : nullptr, nullptr);
    veskAsyncFileReadState* state = lock.Get();
    // The read serves as its own callback context, which can be set only now that the object
    // exists. The lock is still held, so no completion can run before these fields are filled.
    state->m_callbackContext = state;
    state->readCallback = callback;
    state->readContext = context;
    lock.Detach();  // Unlock releases both
    return state;
}

veskResult veskAsyncWaitFileRead(veskInstance* instance, veskAsyncOp operation, uint32_t* bytes) {
    return veskAsyncOpGetResult(instance, operation, bytes);
}

void veskAsyncStartReadBatch(veskInstance* instance) {
    instance->readQueue->StartBatch();
}

void veskAsyncEndReadBatch(veskInstance* instance) {
    instance->readQueue->EndBatch();
}
