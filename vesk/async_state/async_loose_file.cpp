// Loose-file extraction and identification. Names come from install manifests: every join stays
// inside the installation folder. Extraction removes the stored copy only once the file is written;
// identification cuts a file before it marks what is left of it resident.
#include "async_state/async_loose_file.h"
#include <vesk/encoding_header.h>
#include "algorithm/span_merger.h"
#include "async_state/async_cdn.h"
#include "async_state/async_header_fetch.h"
#include "async_state/async_loose_file_extract.h"
#include "async_state/async_span_stream.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "async_state/loose_identify_start.h"
#include "async_state/make_resident_start.h"
#include "codec/espec.h"
#include "common/log.h"
#include "common/platform_utils.h"
#include "container/container.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "file_streamer/streamer_services.h"
#include "instance/instance.h"
#include "loose_file/install_path.h"
#include "loose_file/loose_file_storage.h"

#include <oc/file.h>
#include <oc/path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Runs three operations on installed files: extraction streams a stored copy out of the container
// to disk, identification judges what is on disk, and make-resident downloads what is missing.
// Identification passes its verdict on in the file's record: the action, a header size hint in
// firstPatchValue, and keptUnchecked, which asks make-resident for a check against the content
// key. All three are staged states whose completion callbacks take the write lock and queue the
// next stage. References are added before asynchronous work starts, so that a state outlives its
// callbacks, and OnDone does nothing once the operation is resolved.
constexpr size_t kPathSize = 1024;

// Holds an ocResult as text for a log call. Used as a temporary, it lives until the end of the
// full expression, so its text must not be kept beyond the call.
struct OcText {
    char text[128];
    explicit OcText(ocResult r) { ocToString(text, sizeof text, r); }
};

// Joins dir and relative into out, which must have room for kPathSize bytes. False means that
// there is no folder or that the checked join did not succeed; the name is logged then, and out
// must not be used.
bool JoinChecked(char* out, const char* dir, const char* relative) {
    if (dir != nullptr && ocConcatPathChecked(out, kPathSize, dir, relative) == ocResult::Success) return true;
    veskInstallPathLogRefusal(relative);
    return false;
}

}  // namespace

// ----- extraction

veskAsyncLooseFileExtractState::~veskAsyncLooseFileExtractState() {
    m_streamer.Cleanup();
    ReleaseBuffer();
}

void veskAsyncLooseFileExtractState::FreeObject() const { veskAsyncFreeTemporary(this); }

// Can be called again once the buffer is gone: OnReadComplete releases it on failure, and OnDone
// and the destructor come later.
void veskAsyncLooseFileExtractState::ReleaseBuffer() {
    if (m_buffer != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(m_buffer);
    m_buffer = nullptr;
}

void veskAsyncLooseFileExtractState::Start(const veskLooseFile* file, veskLooseFileStorage* storage,
                                           veskLooseFileExtractProgress progress, void* progressContext,
                                           bool keepInContainer, uint32_t chunkSize) {
    if (file == nullptr || storage == nullptr || progress == nullptr || m_instance->container == nullptr)
        return EnqueueCompletion(veskInvalidParameter);
    m_file = file;
    m_storage = storage;
    m_progress = progress;
    m_progressContext = progressContext;
    m_keepInContainer = keepInContainer;
    // A replaceable file of patch kind 2 is taken from its base version: m_size is then the base's
    // encoded size, and StartRead builds m_variant around the base's file info.
    m_fromVariant = file->replaceable != 0 && file->patchKind == 2;
    m_size = m_fromVariant ? file->baseFile.encodedSize : file->file.encodedSize;
    if (chunkSize == 0) chunkSize = kMaxChunk;
    // The chunk is no larger than the file but at least one byte. If the requested chunk and
    // kMaxChunk are both larger, a 10,000-byte file gets a buffer of 10,000 bytes; a size of zero
    // still gives a buffer of one.
    m_chunkSize = std::max<uint32_t>(1, std::min({m_size, chunkSize, kMaxChunk}));
    m_buffer = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_chunkSize));
    if (m_buffer == nullptr) return EnqueueCompletion(veskUnknownFailure);
    m_read.base.completion = &OnReadComplete;
    m_read.owner = this;
    EnqueueNextStage(StageStart);
}

veskResult veskAsyncLooseFileExtractState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
    case StageStart:
        return StartRead(wentAsync);
    // Hands one chunk to the streamer, then reads the next or finishes. Reads may come back short,
    // so the position moves by the bytes delivered: if 100 were asked for and 60 came, the next
    // read starts 60 further on.
    case StageWrite: {
        m_streamer.Get()->OnData(m_buffer, m_bytesInBuffer);
        m_bytesRead += m_bytesInBuffer;
        if (m_bytesRead >= m_size) {
            SetCurrentStage(StageFinishing);
            wentAsync = true;
            AddRef();  // for the streamer's completion
            m_streamer.Get()->Finish();
            return veskSuccess;
        }
        SetCurrentStage(StageReading);
        return SubmitNextRead(wentAsync);
    }
    default:
        return veskUnknownFailure;
    }
}

veskResult veskAsyncLooseFileExtractState::StartRead(bool& wentAsync) {
    if (m_fromVariant) {
        // This record carries the base's keys and sizes but the path and storage key of the
        // installed file, so the base version is written in that file's place.
        m_variant = veskLooseFile{};
        m_variant.file = m_file->baseFile;
        m_variant.storageKey = m_file->storageKey;
        m_variant.path = m_file->path;
        m_variant.firstPatchValue = m_file->secondPatchValue;
    }
    // The name is checked before the stored copy is touched at all.
    char path[kPathSize];
    if (!JoinChecked(path, m_storage->GetInstallDir(), m_file->path)) return veskInvalidParameter;
    const veskLooseFile& record = Record();
    const veskResult r = m_streamer.PrepareForLooseFile(veskInstanceStreamerServices(*m_instance), m_storage, &record,
                                                        veskSpan{0, record.file.encodedSize}, &OnStreamComplete,
                                                        &OnStreamProgress, this, nullptr, !m_fromVariant);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to prepare loose file streamer. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    // From here on OnDone has a streamer to clean up, even if the first read cannot be started.
    m_streamerActive = true;
    m_progress(m_progressContext, m_instance, 0, m_file->file.decodedSize);
    SetCurrentStage(StageReading);
    return SubmitNextRead(wentAsync);
}

// Starts one read of at most a chunk. If it cannot be started, the reference and the in-flight
// mark are taken back here, since no callback will come to do it. Reads follow one another: the
// next starts only after StageWrite has handed over the buffer, which they all share.
veskResult veskAsyncLooseFileExtractState::SubmitNextRead(bool& wentAsync) {
    const uint32_t length = std::min(m_size - m_bytesRead, m_chunkSize);
    m_readInFlight = true;
    bool wouldBlock = false;
    const veskKey& key = Record().file.encodingKey;
    AddRef();  // for the read's completion
    const veskResult r = m_instance->container->ReadFileAsync(key, m_buffer, m_bytesRead, length, &m_read.base,
                                                              wouldBlock, true);
    if (wouldBlock) {
        Release();
        m_readInFlight = false;
        VESK_LOG_ERROR("Loose file extraction would block.");
        return veskWouldBlock;
    }
    if (r != veskSuccess) {
        Release();
        m_readInFlight = false;
        VESK_LOG_ERROR("Failed to start read for loose file extraction. [%s|%s]. Error (%u): %s",
                       veskKeyText(m_file->file.contentKey).text, veskKeyText(m_file->file.encodingKey).text,
                       unsigned(r), veskResultToString(r));
        return r;
    }
    wentAsync = true;
    return veskSuccess;
}

void veskAsyncLooseFileExtractState::OnReadComplete(veskContainerAsyncState* state, veskResult result,
                                                    uint32_t bytes) {
    // The cast from the container's state to ReadRecord holds only while base is the first member
    // of ReadRecord.
    auto* self = reinterpret_cast<ReadRecord*>(state)->owner;
    veskRefCountWriteLock<veskAsyncLooseFileExtractState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_readInFlight = false;
    // A cancel is picked up here, since OnCancel does nothing once a stage has begun.
    if (self->m_cancelRequested) result = veskPrioritizeFailureDefault(result, veskCancelled);
    // A successful read of no bytes would leave m_bytesRead where it is, and the same range would
    // be asked for again without end.
    if (result == veskSuccess && bytes == 0) result = veskTruncated;
    if (result != veskSuccess) {
        self->ReleaseBuffer();
        return self->EnqueueCompletion(result);
    }
    self->m_bytesInBuffer = bytes;
    self->EnqueueNextStage(StageWrite);
}

void veskAsyncLooseFileExtractState::OnStreamProgress(void* context, unsigned long long, unsigned long long,
                                                      unsigned long long written, unsigned long long) {
    auto* self = static_cast<veskAsyncLooseFileExtractState*>(context);
    self->m_progress(self->m_progressContext, self->m_instance, written, self->m_file->file.decodedSize);
}

void veskAsyncLooseFileExtractState::OnStreamComplete(void* context, veskResult result, ocSpan<const veskSpan>,
                                                      unsigned) {
    auto* self = static_cast<veskAsyncLooseFileExtractState*>(context);
    veskRefCountWriteLock<veskAsyncLooseFileExtractState> lock(self, veskLockWordWrite(self->m_lockWord));
    if (result != veskSuccess && result != veskCancelled)
        VESK_LOG_ERROR("Loose file extraction streamer failed. [%s|%s]. Error (%u): %s",
                       veskKeyText(self->m_file->file.contentKey).text,
                       veskKeyText(self->m_file->file.encodingKey).text, unsigned(result), veskResultToString(result));
    // The raw result is kept for OnDone. A cancelled stream completes with success below, and it
    // is this field that still keeps the stored copy from being removed.
    self->m_streamResult = result;
    // The streamer is cleaned up on the next stage run, once its own task has returned.
    self->EnqueueCompletion(result == veskCancelled ? veskSuccess : result);
}

void veskAsyncLooseFileExtractState::OnDone(veskResult result) {
    if (!m_pending) return;
    if (m_streamerActive) {
        // The streamer is torn down first, so it is finished with the file before the stored copy
        // may go.
        m_streamer.Cleanup();
        m_streamerActive = false;
        // Only a file written whole may cost the stored copy: otherwise both could be lost.
        if (!m_keepInContainer && m_streamResult == veskSuccess && result == veskSuccess)
            m_instance->container->RemoveFile(Record().file.encodingKey);
    }
    ReleaseBuffer();
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncLooseFileExtractState::OnCancel() {
    if (GetCurrentStage() == StageUnknown) OnDone(veskCancelled);
}

// ----- identification

veskAsyncLooseFileIdentifyState::~veskAsyncLooseFileIdentifyState() {
    ReleaseBuffer();
    if (m_header != nullptr) veskEncodingHeaderDestroy(m_header);
}

void veskAsyncLooseFileIdentifyState::FreeObject() const { veskAsyncFreeTemporary(this); }

void veskAsyncLooseFileIdentifyState::ReleaseBuffer() {
    for (unsigned char*& b : m_buffers) {
        if (b != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(b);
        b = nullptr;
    }
}

// The file record is both input and output: its action says why the file is looked at and is
// replaced by the verdict. Record and storage are held by pointer, so both must outlive the
// operation.
void veskAsyncLooseFileIdentifyState::Start(veskLooseFileStorage* storage, veskLooseFile* file, bool readOnly,
                                            veskLooseFileDeleteCallback deleteCallback, void* deleteContext) {
    if (storage == nullptr || file == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_storage = storage;
    m_file = file;
    m_readOnly = readOnly;
    m_deleteCallback = deleteCallback;
    m_deleteContext = deleteContext;
    EnqueueNextStage(StageStart);
}

veskResult veskAsyncLooseFileIdentifyState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
    case StageStart:
        return StartRead(wentAsync);
    case StageHash: {
        const veskResult r = HashData();
        // HashData leaves StageReading behind when another read is under way, and only then does a
        // callback have to continue the work. After the last chunk the stage is StageDone.
        if (r == veskSuccess && GetCurrentStage() == StageReading) wentAsync = true;
        return r;
    }
    default:
        return veskUnknownFailure;
    }
}

veskResult veskAsyncLooseFileIdentifyState::StartRead(bool& wentAsync) {
    veskLooseFile& f = *m_file;
    const veskLooseFileAction incoming = f.action;
    // The default verdict. An early return that sets no other action leaves the file to be
    // downloaded.
    f.action = veskLooseFileAction::kDownload;
    // A name that leaves the folder: nothing is opened, copied, truncated or deleted.
    if (!JoinChecked(m_path, m_storage->GetInstallDir(), f.path)) {
        m_pathRefused = true;
        return veskInvalidParameter;
    }
    if (!m_readOnly) {
        // Only a file to be verified can have a record worth keeping. The first call counts the
        // runs and the second fetches them; the smaller count is kept, so a record that changed in
        // between leaves no unset entries. If 3 were counted and 2 returned, 2 remain.
        if (incoming == veskLooseFileAction::kVerify) {
            const veskSpan all{0, f.file.decodedSize};
            const uint32_t n = m_storage->GetResidentFileSpans(f.storageKey, nullptr, 0, all);
            if (n != 0) {
                m_recorded.Resize(n, ocDefaultInit);
                m_recorded.Resize(std::min(n, m_storage->GetResidentFileSpans(f.storageKey, m_recorded.Data(), n, all)),
                                  ocDefaultInit);
            }
        }
        // A record that may be kept stays until the verdict: a stop while the file is hashed must
        // not lose it.
        m_recordPending = true;
        // With no runs recorded there is nothing to lose, so the record is emptied now. This
        // relies on m_recordPending being set just above, as ResetRecord does nothing without it.
        if (m_recorded.Empty()) {
            const veskResult r = ResetRecord();
            if (r != veskSuccess) return r;
        }
    }
    // The file is first copied from the source folder. Without a source, or after a copy error
    // other than the three below, the stage ends with kDownload still set. After a good copy the
    // file is opened and hashed like any other.
    if (incoming == veskLooseFileAction::kInstallSource) {
        if (m_readOnly) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
        // The name was checked above; the copy walks the source folder as it walks this one.
        if (m_storage->GetInstallSourceFolder() == nullptr) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
        const veskResult copied =
            m_storage->GetInstallSourceFolder()->CopyTo(f.path, *m_storage->GetInstallFolder(), f.path);
        // The folder refuses the file: no other way will write it either.
        if (copied == veskAccessDenied || copied == veskPathConflict || copied == veskDiskFull) return copied;
        if (copied != veskSuccess) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
    }
    const veskResult opened =
        m_storage->GetInstallFolder()->OpenAio(m_instance->aio, f.path, aioFileOpenRead, m_handle);
    if (opened == veskNotFound) {
        // Gone since it was listed, or a link: fetched again.
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    if (opened != veskSuccess) {
        VESK_LOG_ERROR("Failed to open loose file %s for identification. Error(%u) : %s", f.path,
                       unsigned(opened), veskResultToString(opened));
        return opened == veskAccessDenied ? opened : veskUnknownFailure;
    }
    m_fileSize = aioFileGetSize(m_handle);
    // Sizes compare in 64 bits: a file of 4 GiB and more never matches a 32-bit size.
    const bool sizeMatches = m_fileSize == f.file.decodedSize ||
                             (f.replaceable != 0 && m_fileSize == f.baseFile.decodedSize);
    // Comes before the size test, because with a hash for each block a file of the wrong size can
    // still hold good blocks.
    const veskResult h = TryReadHeader();
    if (h != veskSuccess) return h;
    // Without block hashes, a file whose size fits neither version cannot match either content
    // key, so it is not hashed. Only its record can still speak for its bytes.
    if (m_header == nullptr && !sizeMatches) {
        SetCurrentStage(StageDone);
        return RecordFitsFile() ? KeepRecordedRuns() : veskSuccess;
    }
    // An empty file has nothing to read: the hash stage runs without a buffer and takes the digest
    // of zero bytes.
    if (m_fileSize == 0) {
        SetCurrentStage(StageHash);
        return veskSuccess;
    }
    // Two buffers let one chunk be read while the other is hashed. A file that fits into one chunk
    // needs only one.
    m_chunkSize = uint32_t(std::min<uint64_t>(m_fileSize, std::min(kMaxChunk, kPipelineChunk)));
    for (unsigned i = 0; i < (m_fileSize > m_chunkSize ? 2u : 1u); ++i) {
        m_buffers[i] = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(m_chunkSize));
        if (m_buffers[i] == nullptr) return veskUnknownFailure;
    }
    // ReadNext flips this index before it reads, so the first read goes to buffer 0, the one that
    // exists even for a single chunk.
    m_reading = 1;
    const veskResult r = ReadNext();
    if (r == veskSuccess) wentAsync = true;
    return r;
}

// Sets m_header only if the stored header parses and carries content hashes for its blocks. Every
// other outcome short of a critical failure returns success with m_header null, and the file is
// then judged as a whole.
veskResult veskAsyncLooseFileIdentifyState::TryReadHeader() {
    const veskKey& eKey = m_file->file.encodingKey;
    uint32_t size = 0;
    veskResult r = m_storage->GetEHeaderSize(eKey, size);
    if (veskResultIsCriticalFailure(r)) {
        VESK_LOG_ERROR("Failed to read e-header size. Error(%u) : %s", unsigned(r), veskResultToString(r));
        return r;
    }
    if (r != veskSuccess || size == 0) return veskSuccess;
    ocVector<unsigned char> bytes(g_veskTemporaryMemoryAllocator);
    bytes.Resize(size, ocDefaultInit);
    r = m_storage->ReadEHeader(eKey, bytes.Data(), size);
    if (veskResultIsCriticalFailure(r)) {
        VESK_LOG_ERROR("Failed to read e-header. Error(%u) : %s", unsigned(r), veskResultToString(r));
        return r;
    }
    if (r != veskSuccess) return veskSuccess;
    unsigned headerSize = 0;
    veskResult parse = veskSuccess;
    veskEncodingHeader* header =
        veskEncodingHeaderCreate(eKey, m_file->file.eKeySize, bytes.Data(), size, headerSize, &parse);
    if (header == nullptr) {
        // A stored header that does not parse is dropped, so later runs do not meet it again. A
        // read-only run changes nothing.
        if (!m_readOnly) m_storage->RemoveEHeader(eKey);
        return veskSuccess;
    }
    // Kept even when the header has no block hashes: StageHeader of the make-resident operation
    // passes it to the header fetch as the size hint.
    m_file->firstPatchValue = headerSize;
    if (header->contentHashes == nullptr) {
        veskEncodingHeaderDestroy(header);
        return veskSuccess;
    }
    m_header = header;
    // All blocks start as bad. Those beyond the end of a short file are not completed by
    // HashBlockData and stay that way.
    m_validBlocks.Resize(header->blockCount, false);
    return veskSuccess;
}

// The next chunk into the buffer not being hashed.
veskResult veskAsyncLooseFileIdentifyState::ReadNext() {
    // From here m_reading names the buffer being filled, so a caller that still needs the chunk
    // read before must take its index first, as HashData does.
    m_reading ^= 1;
    m_lengths[m_reading] = uint32_t(std::min<uint64_t>(m_chunkSize, m_fileSize - m_bytesRead));
    AddRef();  // for the read's completion
    const aioAsyncOp op = aioFileReadAsync(m_instance->aio, m_handle, m_buffers[m_reading], m_bytesRead,
                                           m_lengths[m_reading], &OnReadComplete, this);
    if (op == 0) {
        Release();
        VESK_LOG_ERROR("Failed to start read for loose file %s.", m_file->path);
        return veskUnknownFailure;
    }
    // Advanced when the read is submitted, not when it completes: HashData compares it with the
    // file size to see whether another read is due.
    m_bytesRead += m_lengths[m_reading];
    m_readInFlight = true;
    m_pendingRead = op;
    return veskSuccess;
}

void veskAsyncLooseFileIdentifyState::OnReadComplete(void* context, aioInstance* instance, aioAsyncOp op) {
    auto* self = static_cast<veskAsyncLooseFileIdentifyState*>(context);
    veskRefCountWriteLock<veskAsyncLooseFileIdentifyState> lock(self, veskLockWordWrite(self->m_lockWord));
    uint32_t bytes = 0;
    aioResult ar = aioAsyncOpGetResult(instance, op, bytes);
    self->m_pendingRead = 0;
    self->m_readInFlight = false;
    // m_reading still names this read's buffer, because the next read is started only by the hash
    // stage queued here. Fewer bytes than asked for are an error, since the length was worked out
    // from the size of the open file.
    if (ar == aioResultSuccess && bytes == self->m_lengths[self->m_reading])
        return self->EnqueueNextStage(StageHash);
    if (ar == aioResultSuccess) ar = aioResultTruncatedRead;
    VESK_LOG_ERROR("Failed to read loose file %s. Error(%u) : %s", self->m_file->path, unsigned(ar),
                   aioResultToString(ar));
    self->EnqueueCompletion(veskTranslateAioResult(ar));
}

// Cuts the data at block ends, which need not fall on chunk ends: m_blockDigest and m_blockBytes
// carry an unfinished block over to the next call. With blocks of 100 bytes and a chunk of 250,
// two blocks are judged and 50 bytes wait for the rest of the third. Bytes after the last block
// are ignored.
void veskAsyncLooseFileIdentifyState::HashBlockData(const unsigned char* data, uint32_t size) {
    while (size != 0 && m_currentBlock < m_header->blockCount) {
        const uint32_t blockSize = m_header->blocks[m_currentBlock].decodedSize;
        const uint32_t n = std::min(size, blockSize - m_blockBytes);
        m_blockDigest.Data(data, n);
        data += n;
        size -= n;
        m_blockBytes += n;
        if (m_blockBytes == blockSize) {
            ocHash128 digest;
            m_blockDigest.Done(digest);
            m_validBlocks[m_currentBlock] =
                std::memcmp(digest.bytes, m_header->contentHashes[m_currentBlock], 16) == 0;
            m_blockDigest.Reset();
            m_blockBytes = 0;
            ++m_currentBlock;
        }
    }
}

// Hashes the chunk just read and, after the last one, gives the verdict. The cases are tried from
// best to worst: the finished file, the base version that a patch can start from, single good
// blocks, and a partly written file backed by its record. If none applies, the action stays
// kDownload.
veskResult veskAsyncLooseFileIdentifyState::HashData() {
    // Taken before ReadNext flips m_reading. The read started below fills the other buffer, and
    // its callback has to wait for the write lock that this stage holds.
    const unsigned current = m_reading;
    const unsigned char* chunk = m_buffers[current];
    const uint32_t n = m_fileSize == 0 ? 0 : m_lengths[current];
    // The next read runs while this chunk is hashed.
    if (m_bytesRead < m_fileSize) {
        const veskResult r = ReadNext();
        if (r != veskSuccess) return r;
    }
    // Both digests see every chunk: the block digests find parts worth keeping, the digest of the
    // whole file is compared with the content keys.
    if (m_header != nullptr) HashBlockData(chunk, n);
    m_digest.Data(chunk, n);
    m_bytesHashed += n;
    // The next read is already running, so the stage has only to wait for its callback.
    if (m_bytesHashed < m_fileSize) {
        SetCurrentStage(StageReading);
        return veskSuccess;
    }
    aioFileClose(m_handle);
    ReleaseBuffer();
    ocHash128 digest;
    m_digest.Done(digest);
    veskLooseFile& f = *m_file;
    SetCurrentStage(StageDone);
    if (m_fileSize == f.file.decodedSize && std::memcmp(digest.bytes, f.file.contentKey.bytes, 16) == 0) {
        if (!m_readOnly) {
            // The record stays and is marked whole below; clearing the flag keeps OnDone from
            // resetting it.
            m_recordPending = false;
            const veskResult r = m_storage->UpdateResidency(f.storageKey, veskSpan{0, f.file.decodedSize}, true);
            if (r != veskSuccess) return r;
        }
        f.action = veskLooseFileAction::kNothing;
    } else if (f.replaceable != 0 && m_fileSize == f.baseFile.decodedSize &&
               std::memcmp(digest.bytes, f.baseFile.contentKey.bytes, 16) == 0) {
        if (!m_readOnly) {
            // What is on disk belongs to the base version, so no byte of it may remain recorded as
            // part of the new one.
            const veskResult r = ResetRecord();
            if (r != veskSuccess) return r;
        }
        f.action = veskLooseFileAction::kPatch;
        f.baseSource = 0;
    } else if (m_header != nullptr && !m_readOnly) {
        // The old record goes first, so that afterwards only blocks that matched their hash are
        // marked.
        const veskResult r = ResetRecord();
        if (r != veskSuccess) return r;
        return MarkValidRuns();
    } else if (RecordFitsFile()) {
        return KeepRecordedRuns();
    }
    return veskSuccess;
}

// A partly written file whose record lies within it: an update stopped in it (killed, failed or
// cancelled). Only blocks that decoded against their hash and reached the disk were recorded, so
// without per-block content hashes to check them again the record is what says which bytes stay
// (the finished file is read against its content key before it counts as installed); writes that
// were still unrecorded at the stop are cut off. A record that claims the whole file, or more than
// is on disk, is not the trace of a stopped download and is dropped.
bool veskAsyncLooseFileIdentifyState::RecordFitsFile() const {
    if (m_readOnly || m_recorded.Empty()) return false;
    // Runs (0, 100) and (200, 50) cover 150 bytes and end at 250. With a full size of 1000 they
    // fit a file that has 300 bytes on disk, but not one that has 240, where the last run would
    // reach past the end.
    uint64_t covered = 0;
    for (const veskSpan& s : m_recorded) covered += s.size;
    return RecordEnd() <= m_fileSize && covered < m_file->file.decodedSize;
}

uint64_t veskAsyncLooseFileIdentifyState::RecordEnd() const {
    // Takes the largest end, so the order of the runs does not matter. The sum is made in 64 bits,
    // so offset plus size cannot wrap.
    uint64_t end = 0;
    for (const veskSpan& s : m_recorded) end = std::max<uint64_t>(end, uint64_t(s.offset) + s.size);
    return end;
}

// The record stays as it is; only what lies past it goes.
veskResult veskAsyncLooseFileIdentifyState::KeepRecordedRuns() {
    // Runs that end at 250 in a file of 300 bytes cost it the last 50.
    if (RecordEnd() < m_fileSize) {
        const veskResult r = TruncateFile(RecordEnd());
        if (r != veskSuccess) return r;
    }
    // Cleared only after the cut. If the cut fails, the flag is still set, and OnDone drops the
    // record and deletes the file.
    m_recordPending = false;
    m_file->action = veskLooseFileAction::kResume;
    // The flag that StageFinalize of the make-resident operation looks at before it calls
    // StartCheck.
    m_file->keptUnchecked = 1;
    return veskSuccess;
}

// Replaces the record with an empty reservation of the full decoded size; a record that was not
// there is no error. m_recordPending is set only in runs that may write and is cleared first here,
// so the reset happens at most once and a read-only run skips it.
veskResult veskAsyncLooseFileIdentifyState::ResetRecord() {
    if (!m_recordPending) return veskSuccess;
    m_recordPending = false;
    veskResult r = m_storage->RemoveFile(m_file->storageKey);
    if (r == veskSuccess || r == veskNotFound)
        r = m_storage->ReserveFile(m_file->storageKey, m_file->file.decodedSize, false);
    return r;
}

// Joins neighbouring good blocks into runs, cuts the file after the last run and marks the runs
// resident. With blocks of 100 bytes of which 0, 1 and 3 are good, the runs are (0, 200) and (300,
// 100), the file is cut at 400, and block 2 stays unmarked and will be fetched. Without a good
// block the action stays kDownload.
veskResult veskAsyncLooseFileIdentifyState::MarkValidRuns() {
    struct Run {
        uint64_t offset, size;
    };
    ocVector<Run> runs(g_veskTemporaryMemoryAllocator);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < m_header->blockCount; ++i) {
        const uint32_t size = m_header->blocks[i].decodedSize;
        if (m_validBlocks[i]) {
            if (!runs.Empty() && runs.Back().offset + runs.Back().size == offset)
                runs.Back().size += size;
            else
                runs.EmplaceBack(Run{offset, size});
        }
        offset += size;
    }
    if (runs.Empty()) return veskSuccess;
    const uint64_t end = runs.Back().offset + runs.Back().size;
    // Cut first: marks must never cover bytes that a failed cut leaves to be deleted.
    if (end < m_fileSize) {
        const veskResult r = TruncateFile(end);
        if (r != veskSuccess) return r;
    }
    m_file->keptUnchecked = 0;  // every block kept was read and matched its hash
    for (const Run& run : runs) {
        const veskResult r =
            m_storage->UpdateResidency(m_file->storageKey, veskSpan{uint32_t(run.offset), uint32_t(run.size)}, true);
        if (r != veskSuccess) return r;
    }
    m_file->action = veskLooseFileAction::kResume;
    return veskSuccess;
}

veskResult veskAsyncLooseFileIdentifyState::TruncateFile(uint64_t length) {
    ocFile file;
    // The existing file only: one removed meanwhile must not come back as zeros.
    const veskResult opened = m_storage->GetInstallFolder()->OpenFile(m_file->path, O_RDWR, file.fd);
    if (opened != veskSuccess) {
        VESK_LOG_ERROR("Failed to open loose file %s for truncation. Error(%u): %s", m_file->path,
                       unsigned(opened), veskResultToString(opened));
        return opened == veskAccessDenied ? opened : veskUnknownFailure;
    }
    const ocResult r = ocSetFileSize(file, length);
    ocCloseFile(file);
    if (r != ocResult::Success) {
        VESK_LOG_ERROR("Failed to resize loose file %s. Error(%u): %s", m_file->path, r.Value(), OcText(r).text);
        return veskUnknownFailure;
    }
    return veskSuccess;
}

void veskAsyncLooseFileIdentifyState::OnDone(veskResult result) {
    if (!m_pending) return;
    aioFileClose(m_handle);
    ReleaseBuffer();
    veskLooseFile* f = m_file;
    // Cancelled before a verdict on a partly written file: it and its record stay for the next update.
    const bool untouched = result == veskCancelled && m_recordPending;
    if (f != nullptr && !m_pathRefused && !untouched) {
        // A record not kept goes before the file does.
        const veskResult reset = ResetRecord();
        if (reset != veskSuccess && result == veskSuccess) result = reset;
        // A file that would have to be downloaded is taken from the stored copy if the storage
        // says that it can be extracted. This also replaces a failure that is not critical.
        if (!veskResultIsCriticalFailure(result) && f->action == veskLooseFileAction::kDownload &&
            m_storage->IsExtractable(f)) {
            f->action = veskLooseFileAction::kExtract;
            result = veskSuccess;
        }
        if (!m_readOnly &&
            (f->action == veskLooseFileAction::kExtract || f->action == veskLooseFileAction::kDownload)) {
            result = veskSuccess;
            // Extraction and download both write the file afresh, so the old one is deleted, after
            // its record was emptied above.
            const veskResult r = veskLooseFileRemove(*m_storage->GetInstallFolder(), f->path, m_instance,
                                                     m_deleteCallback, m_deleteContext);
            if (r != veskSuccess) {
                VESK_LOG_ERROR("Failed to delete loose file %s. Error(%u) : %s", f->path, unsigned(r),
                               veskResultToString(r));
                // A refusal of the folder names its cause: no repair of the storage mends it.
                result =
                    r == veskAccessDenied || r == veskPathConflict || r == veskDiskFull ? r : veskNeedsRepair;
            }
        }
    }
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncLooseFileIdentifyState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // OnReadComplete then takes the cancelled read for a failed one and ends the operation.
    // Between two reads there is nothing to cancel here.
    if (m_pendingRead != 0) aioAsyncOpCancel(m_instance->aio, m_pendingRead);
}

// ----- make-resident

veskAsyncLooseFileMakeResidentState::veskAsyncLooseFileMakeResidentState(veskInstance* instance, veskAsyncOp op,
                                                                         veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context),
      m_lookup(veskInvalidKey, 16, false, &veskAsyncLooseFileMakeResidentState::OnLookupComplete, this) {}

veskAsyncLooseFileMakeResidentState::~veskAsyncLooseFileMakeResidentState() {
    EndCheck();
    if (m_ownHeader != nullptr) veskEncodingHeaderDestroy(m_ownHeader);
}

void veskAsyncLooseFileMakeResidentState::FreeObject() const { veskAsyncFreeTemporary(this); }

// Tells whether the download can resume: some bytes must be recorded, and the e-spec, if there is
// one, must be block-encoded, of type none, or a plain stream. For other encodings the record does
// not count, and the file is fetched whole.
bool veskAsyncLooseFileMakeResidentState::IsPartiallyResident() const {
    const char* espec = m_file->file.espec;
    if (espec != nullptr && espec[0] != 0) {
        const veskEncodingType type = veskESpecParseEncodingType(espec);
        if (type != veskEncodingBlock && type != veskEncodingNone && !IsPlainStream()) return false;
    }
    return m_storage->GetResidentFileSpans(m_file->storageKey, nullptr, 0, veskSpan{0, m_file->file.decodedSize}) != 0;
}

// Asked at the start and again after the lookup. The archive location comes first, as no download
// can do without it. The header is fetched only for a partly resident file that may have blocks;
// with nothing on disk the whole file is streamed, which needs no block table beforehand.
uint32_t veskAsyncLooseFileMakeResidentState::ChooseStage() const {
    if (m_cdnKey == veskInvalidKey) return StageLookup;
    const char* espec = m_file->file.espec;
    if (espec != nullptr && espec[0] != 0) {
        const veskEncodingType type = veskESpecParseEncodingType(espec);
        if (type != veskEncodingBlock && type != veskEncodingNone) return StageDownloads;
    }
    if (m_headerEntry || !IsPartiallyResident()) return StageDownloads;
    return StageHeader;
}

// An entry from the cache or from the header fetch goes before a header that a stream passed on.
// Null means that no block table is known, and StartDownloads can work without one.
const veskEncodingHeader* veskAsyncLooseFileMakeResidentState::Header() const {
    return m_headerEntry ? m_headerEntry->header : m_ownHeader;
}

void veskAsyncLooseFileMakeResidentState::MakeResident(
    veskLooseFileStorage* storage, const veskLooseFile* file,
    const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header, const veskKey& cdnKey, uint64_t cdnOffset,
    veskLooseFileMakeResidentProgress progress, void* progressContext) {
    if (storage == nullptr || file == nullptr) return EnqueueCompletion(veskInvalidParameter);
    m_storage = storage;
    m_file = file;
    m_headerEntry = header;
    m_cdnKey = cdnKey;
    m_cdnOffset = cdnOffset;
    m_progress = progress;
    m_progressContext = progressContext;
    EnqueueNextStage(ChooseStage());
}

veskResult veskAsyncLooseFileMakeResidentState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
    case StageLookup:
        wentAsync = true;
        SetCurrentStage(StageLookupRunning);
        m_lookup.eKey = m_file->file.encodingKey;
        m_lookup.keySize = m_file->file.eKeySize;
        AddRef();  // for the lookup's callback
        veskCdnLookupFile(m_instance, m_lookup);
        return veskSuccess;
    case StageHeader: {
        wentAsync = true;
        SetCurrentStage(StageHeaderRunning);
        auto child = m_instance->async->Start<veskAsyncFileHeaderFetchState>(&OnHeaderFetchComplete, this);
        AddRef();  // for the child's callback
        m_headerFetch = child->m_op;
        // The child fills m_headerEntry through a reference, so this object must stay until the
        // callback has run, which the added reference sees to. firstPatchValue is the header size
        // that identification found, or zero if it is unknown.
        child->StartLoose(m_storage, m_file->file, m_headerEntry, true, m_file->firstPatchValue);
        return veskSuccess;
    }
    case StageDownloads:
        return StartDownloads(wentAsync);
    case StageFinalize: {
        // No stream is live any more when this stage runs, so m_failure is final.
        veskResult f = m_failure;
        // m_checked keeps this from going round for ever: StartCheck sets it, and CheckNext clears
        // it only for the single repeat after the kept runs were fetched again.
        if (f == veskSuccess && (m_file->keptUnchecked != 0 || m_plainResumed) && !m_checked) return StartCheck();
        if (f == veskSuccess) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
        // Four results pass through unchanged. Others, such as veskCdnHostsExhausted, become
        // veskNotAvailable.
        if (f != veskDiskFull && f != veskNeedsRepair && f != veskMissingEncryptionKey && f != veskCriticalFailure)
            f = veskNotAvailable;
        VESK_LOG_ERROR("Failed to make loose file resident. C-Key: %s E-Key: %s. Error (%u): %s",
                       veskKeyText(m_file->file.contentKey).text, veskKeyText(m_file->file.encodingKey).text,
                       unsigned(f), veskResultToString(f));
        return f;
    }
    case StageCheck:
        return CheckNext();
    default:
        return veskUnknownFailure;
    }
}

// A file that holds bytes an earlier run wrote, trusted on its record alone (a kill, a power loss
// or a hand may have changed them since): once the rest is written, the whole file is read against
// its content key before it counts as installed. Until the check passes, its first block stays
// unrecorded, so that a stop during the check leaves a partly written file, checked again next time.
veskResult veskAsyncLooseFileMakeResidentState::StartCheck() {
    m_checked = true;
    const uint32_t size = uint32_t(m_file->file.decodedSize);
    const veskEncodingHeader* header = Header();
    // A plain stream has no blocks: its first 64 KiB stand for one.
    const uint32_t first = header != nullptr && header->blockCount != 0 ? header->blocks[0].decodedSize : 65536;
    // Of a plain stream of 1000 bytes the whole file is held back, of one with 1,000,000 bytes the
    // first 65,536.
    const veskSpan heldBack{0, std::min(first, size)};
    veskResult r = m_storage->UpdateResidency(m_file->storageKey, heldBack, false);
    if (r != veskSuccess) return r;
    r = m_storage->GetInstallFolder()->OpenFile(m_file->path, O_RDONLY, m_checkFd);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to open loose file %s to check it. Error(%u) : %s", m_file->path, unsigned(r),
                       veskResultToString(r));
        return r == veskNotFound ? veskNotAvailable : r;
    }
    m_checkBuffer = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(kCheckChunk, 16));
    if (m_checkBuffer == nullptr) _ocOutOfMemory(kCheckChunk);
    m_checkDigest.Reset();
    m_checkOffset = 0;
    SetCurrentStage(StageCheck);
    return veskSuccess;
}

// One chunk per pass, so that a large file holds no task thread for long and a cancel is seen.
veskResult veskAsyncLooseFileMakeResidentState::CheckNext() {
    const uint64_t size = m_file->file.decodedSize;
    if (m_checkOffset < size) {
        const size_t want = size_t(std::min<uint64_t>(kCheckChunk, size - m_checkOffset));
        const ssize_t n = pread(m_checkFd, m_checkBuffer, want, off_t(m_checkOffset));
        // The stage is unchanged, so the next pass reads the same chunk again. Going on after a
        // good chunk works the same way, with the offset moved.
        if (n < 0 && errno == EINTR) return veskSuccess;
        if (n < 0) {
            // Taken before the log call, which may itself change errno.
            const int error = errno;
            VESK_LOG_ERROR("Failed to read loose file %s to check it. Error (%d): %s", m_file->path, error,
                           std::strerror(error));
            return m_storage->GetInstallFolder()->Fail(
                m_file->path, error,
                veskInstallPathErrno(error) == veskAccessDenied ? veskAccessDenied : veskUnknownFailure);
        }
        // A short read is no error, since the offset moves by what came. Zero bytes mean that the
        // file ended early: control falls to the verdict below, where the offset does not reach
        // the expected size.
        if (n > 0) {
            m_checkDigest.Data(m_checkBuffer, size_t(n));
            m_checkOffset += uint64_t(n);
            return veskSuccess;
        }
    }
    struct stat st {};
    // Also catches a file that has grown. Its first bytes could match the content key although
    // more follow.
    const bool sized = fstat(m_checkFd, &st) == 0 && uint64_t(st.st_size) == size;
    // The verdict needs neither the descriptor nor the buffer, and a second check opens its own.
    EndCheck();
    ocHash128 digest;
    m_checkDigest.Done(digest);
    if (sized && m_checkOffset == size && std::memcmp(digest.bytes, m_file->file.contentKey.bytes, 16) == 0) {
        // Proven whole: the record says so, whatever holes it had.
        const veskResult r = m_storage->UpdateResidency(m_file->storageKey, veskSpan{0, uint32_t(size)}, true);
        if (r != veskSuccess) return r;
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    // The first failed check costs only the runs kept from before, along with the first block,
    // which StartCheck had already taken out of the record. If the check fails again, if no kept
    // runs were noted, or if the size is wrong, the whole file is fetched.
    if (sized && !m_keptAgain && !m_kept.Empty()) {
        // What this run wrote came in verified blocks (a plain stream's runs are checked again with
        // the file): only the runs kept from before are fetched again, then the file is checked once
        // more.
        VESK_LOG_WARNING("Loose file %s does not match its content key after a resume: fetching its kept part again.",
                         m_file->path);
        for (const veskSpan& kept : m_kept) {
            const veskResult r = m_storage->UpdateResidency(m_file->storageKey, kept, false);
            if (r != veskSuccess) return r;
        }
        m_keptAgain = true;
        // Lets StageFinalize check once more. The full fetch further down leaves m_checked set, so
        // no further check follows it.
        m_checked = false;
        // StartDownloads adds to the totals in two of its paths, so sums left from the last pass
        // would be counted again.
        m_encodedDone = m_decodedDone = m_encodedTotal = m_decodedTotal = 0;
        SetCurrentStage(StageDownloads);
        return veskSuccess;
    }
    // Bytes kept from before are wrong and nothing says which: the file is fetched whole, now.
    VESK_LOG_WARNING("Loose file %s does not match its content key after a resume: fetching it whole again.",
                     m_file->path);
    m_kept.Clear();
    // Removed and reserved anew, the record names no runs, so StartDownloads finds the whole file
    // missing.
    veskResult r = m_storage->RemoveFile(m_file->storageKey);
    if (r == veskSuccess || r == veskNotFound) r = m_storage->ReserveFile(m_file->storageKey, size, false);
    if (r != veskSuccess) return r;
    m_encodedDone = m_decodedDone = m_encodedTotal = m_decodedTotal = 0;
    m_plainResumed = false;
    SetCurrentStage(StageDownloads);
    return veskSuccess;
}

// Can be called repeatedly, since descriptor and buffer are reset as they are released. CheckNext,
// OnDone and the destructor all rely on this.
void veskAsyncLooseFileMakeResidentState::EndCheck() {
    if (m_checkFd >= 0) close(m_checkFd);
    m_checkFd = -1;
    if (m_checkBuffer != nullptr) g_veskTemporaryMemoryAllocator.Free(m_checkBuffer);
    m_checkBuffer = nullptr;
}

void veskAsyncLooseFileMakeResidentState::OnLookupComplete(veskCdnKeyLookupRequest* request, veskResult result) {
    auto* self = static_cast<veskAsyncLooseFileMakeResidentState*>(request->context);
    veskRefCountWriteLock<veskAsyncLooseFileMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    // A lookup that succeeds without naming an archive counts as a failed one.
    if (result != veskSuccess || self->m_lookup.archiveKey == veskInvalidKey)
        return self->EnqueueCompletion(veskNotAvailable);
    self->m_cdnKey = self->m_lookup.archiveKey;
    self->m_cdnOffset = self->m_lookup.offset;
    // The archive key is set by now, so ChooseStage cannot answer StageLookup again.
    self->EnqueueNextStage(self->ChooseStage());
}

void veskAsyncLooseFileMakeResidentState::OnHeaderFetchComplete(void* context, veskInstance* instance,
                                                                veskAsyncOp op) {
    auto* self = static_cast<veskAsyncLooseFileMakeResidentState*>(context);
    veskRefCountWriteLock<veskAsyncLooseFileMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    const veskResult r = instance->async->GetResult(op, nullptr);
    self->m_headerFetch = {};
    if (r != veskSuccess) {
        VESK_LOG_INFO("Failed to read encoding header while making loose file resident. Falling back to full file "
                      "download. Error(%u): %s",
                      unsigned(r), veskResultToString(r));
        // With no block table, a partly resident plain stream still gets only its missing runs;
        // any other file is streamed whole.
        self->m_headerEntry = nullptr;
    }
    self->EnqueueNextStage(StageDownloads);
}

// The file's decoded spans not yet on disk, into missing; their count.
uint32_t veskAsyncLooseFileMakeResidentState::NonResidentSpans(ocVector<veskSpan>& missing) const {
    const veskSpan range{0, m_file->file.decodedSize};
    // Callers must go by the returned count, not by the vector's size: with 3 missing runs the
    // vector still has 8 entries, and the last 5 are unset. With 11 runs the first call only tells
    // the number, and the second fetches them all.
    missing.Resize(8, ocDefaultInit);
    const uint32_t n = m_storage->GetNonResidentFileSpans(m_file->storageKey, missing.Data(), 8, range);
    if (n <= 8) return n;
    missing.Resize(n, ocDefaultInit);
    return std::min(n, m_storage->GetNonResidentFileSpans(m_file->storageKey, missing.Data(), n, range));
}

// Turns the missing decoded runs into the encoded spans to request: each run is translated through
// the block table, then they are sorted, aligned by the header and merged. Success with nothing
// added to merged means that nothing is missing.
veskResult veskAsyncLooseFileMakeResidentState::GetAlignedDownloadSpans(ocVector<veskSpan64>& merged) {
    const veskEncodingHeader* header = Header();
    ocVector<veskSpan> missing(g_veskTemporaryMemoryAllocator);
    const uint32_t n = NonResidentSpans(missing);
    if (n == 0) return veskSuccess;
    for (uint32_t i = 0; i < n; ++i) {
        veskSpan encoded{};
        const veskResult r = veskEncodingHeaderTranslateSpan(header, missing[i], encoded, nullptr);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to translate non-resident loose file span to aligned download span when making "
                           "loose file resident. Error(%u): %s",
                           unsigned(r), veskResultToString(r));
            return r;
        }
        missing[i] = encoded;
    }
    // Only the first n entries are sorted, since the vector can be longer than the number of runs.
    std::sort(missing.begin(), missing.begin() + n,
              [](const veskSpan& a, const veskSpan& b) { return a.offset < b.offset; });
    ocVector<veskSpan> aligned(g_veskTemporaryMemoryAllocator);
    aligned.Resize(8, ocDefaultInit);
    unsigned count = 0;
    veskResult r = veskEncodingHeaderGetAlignedESpans(*header, missing.Data(), n, kMaxMergedSpan, aligned.Data(),
                                                      aligned.Size(), count);
    // The first call tells how many spans there are. If that is more than the eight offered, a
    // second call collects them all.
    if (r == veskSuccess && count > aligned.Size()) {
        aligned.Resize(count, ocDefaultInit);
        r = veskEncodingHeaderGetAlignedESpans(*header, missing.Data(), n, kMaxMergedSpan, aligned.Data(),
                                               aligned.Size(), count);
    }
    if (r != veskSuccess) return r;
    veskSpanMerger merger;
    // Spans may be joined across a small gap, so a merged span can take in encoded bytes whose
    // data is already on disk. The totals in StartDownloads count those bytes as well.
    merger.maxGapRatio = 0.05f;
    merger.maxGap = 4096;
    merger.maxSpanSize = kMaxMergedSpan;
    merger.allocator = &g_veskTemporaryMemoryAllocator;
    for (unsigned i = 0; i < count && i < aligned.Size(); ++i) merger.AddFileSpan(aligned[i].offset, aligned[i].size);
    for (uint32_t i = 0; i < merger.count; ++i) merged.EmplaceBack(merger.spans[i]);
    merger.Free();
    return veskSuccess;
}

// A plain stream (no block table, bytes as they are) whose encoded offsets are its decoded ones.
bool veskAsyncLooseFileMakeResidentState::IsPlainStream() const {
    // Equal sizes alone do not make a plain stream: the e-spec must say uncompressed, and
    // v2FullFiles must be off. Then a run missing at decoded offset 5000 can be requested at
    // encoded offset 5000.
    const veskFileInfo& f = m_file->file;
    return f.espec != nullptr && veskESpecParseEncodingType(f.espec) == veskEncodingUncompressed &&
           f.encodedSize == f.decodedSize && !veskInstanceStreamerServices(*m_instance).v2FullFiles;
}

// The runs an earlier run left on disk, unchecked, before this run writes any: should the finished
// file fail its check, they are what is fetched again.
void veskAsyncLooseFileMakeResidentState::NoteKeptRuns() {
    // On the repeat after a failed check, m_kept must go on naming the old runs. By then the
    // record also holds what this run wrote, and reading it again would mix the two.
    if (m_keptAgain || m_checked) return;
    const veskSpan range{0, m_file->file.decodedSize};
    m_kept.Resize(8, ocDefaultInit);
    uint32_t n = m_storage->GetResidentFileSpans(m_file->storageKey, m_kept.Data(), 8, range);
    if (n > 8) {
        m_kept.Resize(n, ocDefaultInit);
        n = std::min(n, m_storage->GetResidentFileSpans(m_file->storageKey, m_kept.Data(), n, range));
    }
    // Trimmed to the real count, so that CheckNext can walk the whole vector without meeting unset
    // entries.
    m_kept.Resize(std::min<uint32_t>(n, uint32_t(m_kept.Size())), ocDefaultInit);
}

// Fetches in one of three ways: the missing runs of a plain stream, the whole file when no block
// table is known, or the aligned spans that hold missing blocks. In each of them the totals are
// complete and reported before the first streamer starts, so later progress is measured against
// fixed totals.
veskResult veskAsyncLooseFileMakeResidentState::StartDownloads(bool& wentAsync) {
    const veskEncodingHeader* header = Header();
    if (header == nullptr && IsPlainStream() && IsPartiallyResident()) {
        // Only the runs not yet on disk; what is kept is checked with the finished file.
        NoteKeptRuns();
        // Makes StageFinalize check the finished file, and tells StartSpanStreamer that an encoded
        // span is also the decoded one.
        m_plainResumed = true;
        ocVector<veskSpan> missing(g_veskTemporaryMemoryAllocator);
        const uint32_t n = NonResidentSpans(missing);
        if (n == 0) {
            // Nothing is left to fetch, but the kept bytes are still unchecked, so the file goes
            // on to StageFinalize and not straight to StageDone.
            SetCurrentStage(StageFinalize);
            return veskSuccess;
        }
        for (uint32_t i = 0; i < n; ++i) m_encodedTotal += missing[i].size;
        m_decodedTotal = m_encodedTotal;
        SendProgress();
        wentAsync = true;
        SetCurrentStage(StageStreaming);
        // This stage holds the write lock, so the callback of a stream that ends early waits until
        // all are started. The count of live contexts therefore cannot reach zero halfway through
        // the loop.
        for (uint32_t i = 0; i < n; ++i) StartSpanStreamer(missing[i]);
        return veskSuccess;
    }
    if (header == nullptr) {
        m_encodedTotal = m_file->file.encodedSize;
        m_decodedTotal = m_file->file.decodedSize;
        SendProgress();
        wentAsync = true;
        SetCurrentStage(StageStreaming);
        StartSpanStreamer(veskSpan{0, m_file->file.encodedSize});
        return veskSuccess;
    }
    if (m_file->keptUnchecked != 0) NoteKeptRuns();
    ocVector<veskSpan64> merged(g_veskTemporaryMemoryAllocator);
    const veskResult r = GetAlignedDownloadSpans(merged);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to get aligned download spans. Error (%u): %s", unsigned(r), veskResultToString(r));
        return r;
    }
    if (merged.Empty()) {
        SetCurrentStage(StageDone);
        return veskSuccess;
    }
    for (const veskSpan64& s : merged) {
        m_encodedTotal += s.size;
        veskSpan decoded{};
        // The decoded total needs the way back: each merged span is translated into the raw bytes
        // it yields, which can be more than the runs that were missing.
        const veskResult t = veskEncodingHeaderGetRawSpan(*header, veskSpan{uint32_t(s.offset), uint32_t(s.size)},
                                                          decoded);
        if (t != veskSuccess) {
            VESK_LOG_ERROR("Failed to translate merged download span to its corresponding aligned raw span while "
                           "making loose file resident. Error(%u): %s",
                           unsigned(t), veskResultToString(t));
            return t;
        }
        m_decodedTotal += decoded.size;
    }
    SendProgress();
    wentAsync = true;
    SetCurrentStage(StageStreaming);
    for (const veskSpan64& s : merged) StartSpanStreamer(veskSpan{uint32_t(s.offset), uint32_t(s.size)});
    return veskSuccess;
}

// Starts one child stream with a context of its own. m_contexts owns the context and m_active
// lists it for progress and cancelling; the child's callbacks hold its address until
// OnSpanStreamComplete deletes it. The caller holds the write lock.
void veskAsyncLooseFileMakeResidentState::StartSpanStreamer(const veskSpan& eSpan) {
    const veskEncodingHeader* header = Header();
    DownloadContext* ctx = m_contexts.New();
    *ctx = DownloadContext{this, eSpan, veskSpan{0, m_file->file.decodedSize}, {}, 0, 0, 0};
    m_active.EmplaceBack(ctx);
    // Narrows the decoded span from the whole file, its starting value, to what this encoded span
    // yields.
    if (header != nullptr) veskEncodingHeaderGetRawSpan(*header, eSpan, ctx->decodedSpan);
    if (header == nullptr && m_plainResumed) ctx->decodedSpan = eSpan;
    auto child = m_instance->async->Start<veskAsyncSpanStreamState>(&OnSpanStreamComplete, ctx);
    AddRef();  // for the child's completion
    ctx->stream = child->m_op;
    child->SetCdnKeyLookupType(0);
    child->StreamLooseSpan(m_storage, m_file, m_cdnKey, m_cdnOffset, eSpan, ctx->decodedSpan, header,
                           m_progress != nullptr ? &OnSpanStreamProgress : nullptr, ctx, &OnSpanStreamResult, ctx,
                           m_retryToken);
}

// Adds what the running streams have done so far to the finished amounts. When a span is booked as
// done, its context's own progress must be set to zero, or the span would be counted twice until
// the context is deleted.
void veskAsyncLooseFileMakeResidentState::SendProgress() {
    if (m_progress == nullptr) return;
    uint64_t encoded = m_encodedDone, decoded = m_decodedDone;
    for (const DownloadContext* c : m_active) {
        encoded += c->encodedProgress;
        decoded += c->decodedProgress;
    }
    m_progress(m_progressContext, encoded, m_encodedTotal, decoded, m_decodedTotal);
}

void veskAsyncLooseFileMakeResidentState::OnSpanStreamProgress(void* context, uint64_t received, uint64_t,
                                                               uint64_t consumed, uint64_t) {
    auto* ctx = static_cast<DownloadContext*>(context);
    auto lock = ctx->owner->LockWrite();
    ctx->encodedProgress = received;
    ctx->decodedProgress = consumed;
    ctx->owner->SendProgress();
}

// Settles a finished span while its context still exists: it books the span as done, leaves a
// failure for OnSpanStreamComplete to record, or starts new streams for the bad parts.
void veskAsyncLooseFileMakeResidentState::OnSpanStreamResult(void* context, veskResult result, uint32_t node,
                                                             const veskEncodingHeader* header, const veskSpan* spans,
                                                             uint32_t count) {
    auto* ctx = static_cast<DownloadContext*>(context);
    veskAsyncLooseFileMakeResidentState* self = ctx->owner;
    auto lock = self->LockWrite();
    // The header passed in belongs to this object from here on. The first one is kept if no cache
    // entry is there, and the destructor frees it; any other is destroyed at once. A kept header
    // lets retries work out the decoded span of each bad part.
    if (header != nullptr) {
        if (!self->m_headerEntry && self->m_ownHeader == nullptr)
            self->m_ownHeader = header;
        else
            veskEncodingHeaderDestroy(header);
    }
    const veskFileInfo& info = self->m_file->file;
    if (result == veskSuccess) {
        self->m_encodedDone += ctx->eSpan.size;
        self->m_decodedDone += ctx->decodedSpan.size;
        ctx->encodedProgress = ctx->decodedProgress = 0;
        return;
    }
    // The context is not marked as retried, so OnSpanStreamComplete folds the cancel into
    // m_failure.
    if (result == veskCancelled) return;
    VESK_LOG_WARNING("Failed to make c-span (%u, %u) resident. C-Key: %s E-Key: %s. Server: %u | Error (%u): %s",
                     ctx->decodedSpan.offset, ctx->decodedSpan.size, veskKeyText(info.contentKey).text,
                     veskKeyText(info.encodingKey).text, node, unsigned(result), veskResultToString(result));
    // After these results, or once a cancel is requested, the span is not fetched again. retried
    // stays zero, so OnSpanStreamComplete records the failure.
    if (result == veskDiskFull || result == veskNeedsRepair || result == veskMissingEncryptionKey ||
        result == veskCdnHostsExhausted || result == veskCriticalFailure || self->m_cancelRequested)
        return;
    if (count == 0) {
        VESK_LOG_ERROR("Failed span stream reported no bad spans. C-Key: %s E-Key: %s.",
                       veskKeyText(info.contentKey).text, veskKeyText(info.encodingKey).text);
        return;
    }
    // Tells OnSpanStreamComplete that new streams take over this failure, so it does not go into
    // m_failure.
    ctx->retried = 1;
    veskCdnRetryAfterFailure(self->m_instance, self->m_retryToken, node);
    uint64_t badEncoded = 0, badDecoded = 0;
    const veskEncodingHeader* h = self->Header();
    for (uint32_t i = 0; i < count; ++i) {
        badEncoded += spans[i].size;
        veskSpan decoded = ctx->decodedSpan;
        if (h != nullptr) veskEncodingHeaderGetRawSpan(*h, spans[i], decoded);
        badDecoded += decoded.size;
    }
    // Started while the old context is still live, so the live count does not drop to zero between
    // the failed stream and its successors, and StageFinalize is not queued too early.
    for (uint32_t i = 0; i < count; ++i) self->StartSpanStreamer(spans[i]);
    // Only the good part is booked: of a 1000-byte span with 300 bad bytes, 700 are done, and the
    // other 300 are counted by the new streams. The cap keeps the unsigned difference from
    // wrapping if the bad spans add up to more than the span itself.
    self->m_encodedDone += ctx->eSpan.size - std::min<uint64_t>(badEncoded, ctx->eSpan.size);
    self->m_decodedDone += ctx->decodedSpan.size - std::min<uint64_t>(badDecoded, ctx->decodedSpan.size);
    ctx->encodedProgress = ctx->decodedProgress = 0;
}

void veskAsyncLooseFileMakeResidentState::OnSpanStreamComplete(void* context, veskInstance* instance,
                                                               veskAsyncOp op) {
    auto* ctx = static_cast<DownloadContext*>(context);
    veskAsyncLooseFileMakeResidentState* self = ctx->owner;
    ctx->stream = {};
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    veskRefCountWriteLock<veskAsyncLooseFileMakeResidentState> lock(self, veskLockWordWrite(self->m_lockWord));
    if (r != veskSuccess && ctx->retried == 0) self->m_failure = veskPrioritizeFailureDefault(self->m_failure, r);
    for (uint32_t i = 0; i < self->m_active.Size(); ++i) {
        if (self->m_active[i] != ctx) continue;
        // The order of m_active has no meaning, so the last entry fills the gap.
        self->m_active[i] = self->m_active.Back();
        self->m_active.PopBack();
        break;
    }
    self->m_contexts.Delete(ctx);
    self->SendProgress();
    // Retries have contexts of their own, so zero means that they have ended as well.
    if (self->m_contexts.LiveCount() == 0) self->EnqueueNextStage(StageFinalize);
}

void veskAsyncLooseFileMakeResidentState::OnDone(veskResult result) {
    if (!m_pending) return;
    // An error or a cancel can end the operation in the middle of a check, with the file still
    // open.
    EndCheck();
    if (m_retryToken != 0) {
        veskCdnFinishRetries(m_instance, m_retryToken);
        m_retryToken = 0;
    }
    SetCurrentStage(StageDone);
    Resolve(result);
}

void veskAsyncLooseFileMakeResidentState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    if (stage == StageUnknown) return OnDone(veskCancelled);
    // The ops are gathered first and then cancelled in one call. The operation itself ends later,
    // through the callbacks of those children. During the lookup or the check the list is empty
    // and nothing is cancelled here.
    ocVector<veskAsyncOp> ops(g_veskTemporaryMemoryAllocator);
    for (const DownloadContext* c : m_active)
        if (c->stream.id != 0) ops.EmplaceBack(c->stream);
    if (m_headerFetch.id != 0) ops.EmplaceBack(m_headerFetch);
    if (!ops.Empty()) veskAsyncOpCancelLockSafe(m_instance, ops.Data(), ops.Size());
}

void veskAsyncStartLooseMakeResident(veskInstance* instance, veskAsyncCallback callback, void* context,
                                     veskAsyncRegisteredFunc registered, void* registeredContext,
                                     veskLooseFileStorage* storage, const veskLooseFile* file,
                                     const ocRefCountPtr<const veskEncodingHeaderCache::Entry>& header,
                                     veskLooseFileMakeResidentProgress progress, void* progressContext) {
    auto state = instance->async->Start<veskAsyncLooseFileMakeResidentState>(callback, context);
    // The caller learns the op before MakeResident can queue a stage or a completion.
    if (registered != nullptr) registered(registeredContext, state->m_op);
    // No archive location is passed in, so ChooseStage begins with the lookup.
    state->MakeResident(storage, file, header, veskInvalidKey, 0, progress, progressContext);
}

void veskAsyncStartLooseFileIdentify(veskInstance* instance, veskAsyncCallback callback, void* context,
                                     veskAsyncRegisteredFunc registered, void* registeredContext,
                                     veskLooseFileStorage* storage, veskLooseFile* file, bool readOnly,
                                     veskLooseFileDeleteCallback deleteCallback, void* deleteContext) {
    auto state = instance->async->Start<veskAsyncLooseFileIdentifyState>(callback, context);
    if (registered != nullptr) registered(registeredContext, state->m_op);
    state->Start(storage, file, readOnly, deleteCallback, deleteContext);
}
