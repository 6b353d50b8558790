// The re-encode patch operation. One pipeline pass per task: decode (or decrypt) what was read,
// encode, write, then queue the next base read. Nothing is marked ready before the result's MD5
// matched the target's key; every failure removes the reserved target.
#include "async_state/reencode_patch.h"
#include <vesk/encoding_header.h>
#include "async_state/patch_start.h"
#include "codec/codec_stream.h"
#include "common/log.h"
#include "common/task.h"
#include "container/container.h"
#include "file_streamer/read_queue.h"
#include "file_streamer/scratch_buffer_pool.h"
#include "instance/instance.h"
#include "statsd/metrics.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns a stored base file into the target encoding in small steps, so that neither file has to
// fit in memory. StartReEncodePatch checks the request and posts Initialize, which reserves the
// target, splits the budget and creates the codecs. ApplyPatch then repeats, driven in turn by
// posted tasks and by completed base reads, until the target is full and its digest can be
// compared. The buffers, positions and stage are shared by these steps and guarded by the state's
// write lock. Complete ends the work on every path, and StageComplete makes late tasks and reads
// return at once.
const char* ESpecEnd(const char* s) { return s + std::strlen(s); }

}  // namespace

veskAsyncFileReEncodePatchState::veskAsyncFileReEncodePatchState(veskInstance* instance, veskAsyncOp op,
                                                                 veskAsyncCallback callback, void* context)
    : veskAsyncState(instance, op, callback, context) {}

veskAsyncFileReEncodePatchState::~veskAsyncFileReEncodePatchState() {
    // Complete has normally released the buffers already, and a second call finds null pointers
    // and does nothing. The codecs are freed only here.
    ReleaseBuffers();
    veskDestroyCodecStreamer(m_decoder);
    veskDestroyCodecStreamer(m_decrypter);
    veskDestroyCodecStreamer(m_encoder);
}

void veskAsyncFileReEncodePatchState::FreeObject() const {
    veskAsyncFreeTemporary(this);
}

// A scheduler given by the caller wins; null falls back to the instance's own.
veskTaskScheduler* veskAsyncFileReEncodePatchState::Scheduler() const {
    return m_scheduler != nullptr ? m_scheduler : m_instance->taskScheduler;
}

// The stage is set before the task is added, since the task picks its work from m_stage. The
// reference keeps the state alive until the thunk has run.
void veskAsyncFileReEncodePatchState::EnqueueNextStage(Stage stage) {
    m_stage = stage;
    m_queued = true;
    AddRef();  // for the task
    Scheduler()->Add(&ExecuteStageThunk, this, veskTaskPriorityNormal);
}

// Leaves m_stage as it is. For a failure found in StartReEncodePatch that is StageNone, which
// together with m_queued tells OnCancel that a result is already on its way.
void veskAsyncFileReEncodePatchState::EnqueueCompletion(veskResult result) {
    m_stored = result;
    m_queued = true;
    AddRef();
    Scheduler()->Add(&CompleteAsyncThunk, this, veskTaskPriorityNormal);
}

void veskAsyncFileReEncodePatchState::CompleteAsyncThunk(void* context) {
    auto* self = static_cast<veskAsyncFileReEncodePatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileReEncodePatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_queued = false;
    if (self->m_stage == StageComplete) return;
    self->Complete(self->m_stored);
}

void veskAsyncFileReEncodePatchState::ExecuteStageThunk(void* context) {
    auto* self = static_cast<veskAsyncFileReEncodePatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileReEncodePatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_queued = false;
    if (self->m_stage == StageComplete) return;
    // A cancel that came while this task was queued is acted on here, because OnCancel returns
    // early when m_queued is set.
    if (self->m_cancelRequested) return self->Complete(veskCancelled);
    if (self->m_stage == StageInitialize) return self->Initialize();
    self->ApplyPatch();
}

// The budget is cut into thirds, so a block base needs three times its header for one third to
// hold that header: a 4096-byte header needs 12288 bytes. For other bases, 3 bytes give each of
// the three buffers one byte.
uint64_t veskAsyncFileReEncodePatchState::EstimateMinMemoryRequirement() const {
    return m_baseType == veskEncodingBlock ? 3ull * m_baseHeaderSize : 3;
}

// It's not yet known which pipeline will run when this is called, so the larger need counts: base,
// decoded and target sizes together for re-encoding, or the base plus its body for decryption. The
// sizes are widened to 64 bits before they are added or doubled.
uint64_t veskAsyncFileReEncodePatchState::EstimateMaxMemoryRequirement() const {
    const uint64_t s = m_baseStored, d = m_record.sourceSize, t = m_target.encodedSize, h = m_baseHeaderSize;
    const uint64_t twice = 2 * s > h ? 2 * s - h : 0;
    return std::max(s + d + t, twice);
}

// Equal header sizes are required because decrypted bytes are written straight after the target's
// header, and their count is taken from the base's body. Both specs are judged against the same
// decoded size, as the content doesn't change.
bool veskAsyncFileReEncodePatchState::IsDecryptionPatch() const {
    const char* base = m_record.espec;
    const char* target = m_target.espec;
    return m_baseHeaderSize == m_targetHeaderSize &&
           veskESpecIsDecryption(base, ESpecEnd(base), m_record.sourceSize, target, ESpecEnd(target),
                                 m_record.sourceSize);
}

veskReEncodeBuffers veskReEncodeSplitBudget(uint64_t b, uint64_t s, uint64_t d, uint64_t t, uint64_t h,
                                            bool decryption) {
    // Without this clamp a header larger than the file would make the unsigned s - h below wrap to
    // a huge value.
    h = std::min(h, s);
    // Saturates instead of truncating, so a size above 32 bits can't turn into a tiny buffer.
    auto u32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    veskReEncodeBuffers out{};
    const uint64_t twice = 2 * s - h;
    // Everything fits whole. With s=100, d=300, t=120 and h=20 the limit is max(520, 180), so
    // b=520 gives read 100, decode 300 and encode 120, or read 100 and decrypt 80 for a
    // decryption.
    if (b >= std::max(s + d + t, twice)) {
        out.read = u32(s);
        if (decryption) {
            out.decrypt = u32(s - h);
        } else {
            out.decode = u32(d);
            out.encode = u32(t);
        }
        return out;
    }
    // Two buffers share the budget here. With s=100 and h=20, b=120 gives 60 to each. If b=210 and
    // d=300, the read buffer needs only 100 of its 105, so 110 is on offer and decrypt takes the
    // 80 it can use. Clearing the low bit of b keeps the sum at twice the half.
    if (decryption) {
        const uint64_t half = b / 2;
        out.read = u32(std::min(half, s));
        const uint64_t left = s > half ? half : (b & ~uint64_t{1}) - s;
        out.decrypt = u32(std::min(left, s - h));
        return out;
    }
    // Three buffers share the budget here. With b=300 and s, d and t all 400, each gets 100.
    const uint64_t third = b / 3;
    out.read = u32(std::min(third, s));
    const uint64_t left = s > third ? third : 2 * third - s;
    out.decode = u32(std::min(left, d));
    const uint64_t forEncoder = left < d ? left : 2 * left - d;
    out.encode = u32(std::min(forEncoder, t));
    return out;
}

// Needs m_decryption and both header sizes settled, and has to run before Acquire, which allocates
// by capacity. Buffers that the chosen pipeline doesn't use get capacity 0.
void veskAsyncFileReEncodePatchState::PrepareMemoryReservations() {
    const veskReEncodeBuffers b = veskReEncodeSplitBudget(m_budget, m_baseStored, m_record.sourceSize,
                                                          m_target.encodedSize, m_baseHeaderSize, m_decryption);
    m_read.capacity = b.read;
    m_decrypt.capacity = b.decrypt;
    m_decode.capacity = b.decode;
    m_encode.capacity = b.encode;
}

void veskAsyncFileReEncodePatchState::StartReEncodePatch(const veskFileInfo& targetInfo,
                                                         const veskFileReEncodePatchRecord& record,
                                                         uint32_t readPriority, veskReEncodeProgressFunc progress,
                                                         void* context, uint32_t budget, uint32_t* reserved,
                                                         veskTaskScheduler* scheduler) {
    // Cleared first, so the paths that end early report no memory taken.
    if (reserved != nullptr) *reserved = 0;
    // Set before the first check, because even an immediate failure is posted through Scheduler().
    m_scheduler = scheduler;
    veskContainer* container = m_instance->container;
    if (container == nullptr || !container->SupportsWrites()) {
        VESK_LOG_ERROR("Failed to apply re-encode patch.  Container write support is required.");
        return EnqueueCompletion(veskNotSupported);
    }
    m_target = targetInfo;
    m_record = record;
    m_priority = readPriority;
    m_progress = progress;
    m_progressContext = context;
    // A caller may ask for more, but the cap bounds the buffer split and the amount reported
    // through reserved.
    m_budget = std::min(budget, kBudgetCap);
    m_instance->metrics->Report(veskMetricCounter, "patch_file.start_reencode_patch", 1, 1.0f);
    const veskKeyText baseKey(m_record.sourceKey);
    if (!container->IsFileResident(m_record.sourceKey)) {
        VESK_LOG_ERROR("Failed to apply re-encode patch. Base file with key '%s' is missing.", baseKey.text);
        return EnqueueCompletion(veskNotAvailable);
    }
    // The stored size comes from the container, not from the record, because the pipeline reads
    // the base's stored bytes and uses this size to know when it has them all.
    if (container->GetFileSize(m_record.sourceKey, m_baseStored) != veskSuccess) {
        VESK_LOG_ERROR("Failed to get base file size for patching, using key: %s", baseKey.text);
        return EnqueueCompletion(veskNotAvailable);
    }
    // Has to come before the comparison below, since ESpecEnd runs strlen on both specs.
    if (m_record.espec == nullptr || m_record.espec[0] == '\0' || m_target.espec == nullptr ||
        m_target.espec[0] == '\0') {
        VESK_LOG_ERROR(
            "Failed to determine re-encode strategy: eSpec must be provided for both base and target files.");
        return EnqueueCompletion(veskInvalidParameter);
    }
    // Equal content under an equal encoding is the resident base itself.
    if (veskESpecStringsAreEquivalent(m_record.espec, ESpecEnd(m_record.espec), m_target.espec,
                                      ESpecEnd(m_target.espec)))
        return EnqueueCompletion(veskSuccess);
    m_baseType = veskESpecParseEncodingType(m_record.espec);
    m_targetType = veskESpecParseEncodingType(m_target.espec);
    m_baseHeaderSize = m_record.extraSize1;
    // Zero in the record means that the size isn't given. It is then worked out from the spec, and
    // only for block encodings; other types keep 0, so their data starts at offset 0.
    if (m_baseHeaderSize == 0 && m_baseType == veskEncodingBlock) {
        unsigned size = 0;
        const veskResult r = veskEncodingHeaderGetSize(m_record.espec, m_record.sourceSize, size);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to get encoding header size for base file with key: %s", baseKey.text);
            return EnqueueCompletion(r);
        }
        m_baseHeaderSize = size;
    }
    m_targetHeaderSize = m_record.extraSize2;
    // Same rule as for the base, but measured with the target's own spec and decoded size.
    if (m_targetHeaderSize == 0 && m_targetType == veskEncodingBlock) {
        unsigned size = 0;
        const veskResult r = veskEncodingHeaderGetSize(m_target.espec, m_target.decodedSize, size);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to get encoding header size for target file with key: %s",
                           veskKeyText(m_target.encodingKey).text);
            return EnqueueCompletion(r);
        }
        m_targetHeaderSize = size;
    }
    // Has to follow the header sizes, on which the minimum depends. A budget of 0 always fails
    // here, as the minimum for a base that isn't block encoded is 3.
    if (m_budget < EstimateMinMemoryRequirement()) {
        VESK_LOG_ERROR("Minimum valid memory limit exceeded for base file with key: %s", baseKey.text);
        return EnqueueCompletion(veskNotSupported);
    }
    // Written before this method returns, so the caller can account for it at once. With s=100,
    // d=300, t=120 and h=20, a budget of 1000 reports 520 and one of 400 reports 400.
    if (reserved != nullptr)
        *reserved = static_cast<uint32_t>(std::min<uint64_t>(m_budget, EstimateMaxMemoryRequirement()));
    EnqueueNextStage(StageInitialize);
}

bool veskAsyncFileReEncodePatchState::Acquire(Buffer& buffer) {
    // An empty file can give a buffer no capacity at all. Asking for one byte keeps a null pointer
    // meaning only that the pool failed.
    if (buffer.capacity == 0) buffer.capacity = 1;
    buffer.data = static_cast<unsigned char*>(m_instance->scratchPool->AcquireScratchBuffer(buffer.capacity));
    return buffer.data != nullptr;
}

void veskAsyncFileReEncodePatchState::ReleaseBuffers() {
    for (Buffer* b : {&m_read, &m_decrypt, &m_decode, &m_encode}) {
        if (b->data != nullptr) m_instance->scratchPool->ReleaseScratchBuffer(b->data);
        // Nulling the pointer keeps a buffer from going back to the pool twice, as both Complete
        // and the destructor come through here.
        b->data = nullptr;
    }
}

void veskAsyncFileReEncodePatchState::Initialize() {
    const veskKeyText baseKey(m_record.sourceKey);
    veskContainer* container = m_instance->container;
    veskResult r = container->ReserveFile(m_target.encodingKey, m_target.encodedSize);
    if (r != veskSuccess && r != veskAlreadyExists) {
        VESK_LOG_ERROR("Failed to establish container residency for target file with key: %s",
                       veskKeyText(m_target.encodingKey).text);
        return Complete(veskNotAvailable);
    }
    // Set straight after the reservation, so that every later failure, such as a buffer or codec
    // that can't be had, makes Complete remove the target.
    m_reservedTarget = true;
    // The choice decides the buffer split, so it has to precede PrepareMemoryReservations.
    m_decryption = IsDecryptionPatch();
    PrepareMemoryReservations();
    if (!Acquire(m_read)) return Complete(veskUnknownFailure);
    if (m_decryption) {
        if (!Acquire(m_decrypt)) return Complete(veskUnknownFailure);
        // The target's header arrives through OnHeaderThunk, not in the output buffer. That's why
        // m_decrypt.output counts only body bytes.
        m_decrypter = _veskFactoryCodecStreamer<veskFileStreamDecrypter>(
            &r, m_record.sourceKey, uint64_t{m_baseStored}, &OnHeaderThunk, static_cast<void*>(this), m_record.espec,
            unsigned{m_target.eKeySize}, m_instance->keyGetterFunc, m_instance->keyGetterContext);
        if (m_decrypter == nullptr) {
            VESK_LOG_ERROR("Failed to initialize streaming decrypter for base file with key: %s", baseKey.text);
            return Complete(r);
        }
        m_decrypt.output = 0;
    } else {
        if (!Acquire(m_decode) || !Acquire(m_encode)) return Complete(veskUnknownFailure);
        m_decoder = _veskFactoryCodecStreamer<veskFileStreamDecoder>(
            &r, m_record.sourceKey, uint64_t{m_record.sourceSize}, uint64_t{m_baseStored}, m_record.espec,
            unsigned{m_target.eKeySize}, m_instance->keyGetterFunc, m_instance->keyGetterContext,
            m_instance->scratchPool, m_instance->hardwareDecoder, false);
        if (m_decoder == nullptr) {
            VESK_LOG_ERROR("Failed to initialize streaming decoder for base file with key: %s", baseKey.text);
            return Complete(r);
        }
        unsigned headerSize = 0;
        m_encoder = _veskFactoryCodecStreamer<veskFileStreamEncoder>(
            &r, uint64_t{m_record.sourceSize}, m_target.espec, 0u, &OnHeaderThunk, static_cast<void*>(this),
            &headerSize, m_instance->keyGetterFunc, m_instance->keyGetterContext, m_instance->scratchPool);
        if (m_encoder == nullptr) {
            VESK_LOG_ERROR("Failed to initialize streaming encoder for base file with key: %s. Error(%u): %s",
                           baseKey.text, unsigned{r}, veskResultToString(r));
            return Complete(r);
        }
        // The encoder hands over the header separately, yet ApplyPatch compares this count with
        // the full encoded size. With 1000 encoded bytes and a 60-byte header it starts at 60, and
        // the encoder owes 940 more.
        m_encode.output = m_targetType == veskEncodingBlock ? m_targetHeaderSize : 0;
    }
    // Body bytes go after the header, whose place at offset 0 is filled by the header callback.
    m_writePosition = m_targetHeaderSize;
    m_md5.Reset();
    if (m_progress != nullptr) m_progress(m_progressContext, 0, m_target.encodedSize);
    EnqueueNextStage(StageApply);
}

veskResult veskAsyncFileReEncodePatchState::OnHeaderThunk(void* context, const void* data, unsigned length) {
    auto* self = static_cast<veskAsyncFileReEncodePatchState*>(context);
    // The lock object gives back one reference when it goes out of scope, as in the task thunks,
    // so one has to be taken for it here. Without this the count would drop once too often.
    self->AddRef();
    veskRefCountWriteLock<veskAsyncFileReEncodePatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    return self->OnTargetFileEncodingHeaderComplete(data, length);
}

// The header goes into the digest for every target type; for block targets it is the only thing
// hashed. An error returned here goes back to the codec that made the call.
veskResult veskAsyncFileReEncodePatchState::OnTargetFileEncodingHeaderComplete(const void* data, unsigned length) {
    m_md5.Data(data, length);
    const veskResult r = m_instance->container->WriteContingentSpan(m_target.encodingKey, data, 0, length);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to write encoding header for target file with key %s. Error(%u): %s",
                       veskKeyText(m_target.encodingKey).text, unsigned{r}, veskResultToString(r));
        return r;
    }
    // m_written is the total for progress reports and m_writePosition the next body offset. With a
    // 60-byte header the position starts at 60 while the total starts at 0, and they agree once
    // the header is written.
    m_written += length;
    if (m_progress != nullptr) m_progress(m_progressContext, m_written, m_target.encodedSize);
    return veskSuccess;
}

// One codec step from one buffer into the free tail of the next; consumed bytes leave the front.
veskResult veskAsyncFileReEncodePatchState::Run(veskCodecStreamer* codec, Buffer& from, Buffer& to, bool hashOutput,
                                                bool& moved) {
    size_t produced = 0, consumed = 0;
    const veskResult r =
        codec->Process(to.data + to.fill, to.capacity - to.fill, from.data, from.fill, produced, consumed);
    if (r != veskSuccess) return r;
    // Counts beyond the buffers would make the unsigned fill wrap below, so they end the patch as
    // bad data.
    if (consumed > from.fill || produced > to.capacity - to.fill) return veskDataError;
    if (hashOutput && produced != 0) m_md5.Data(to.data + to.fill, produced);
    if (consumed != 0) {
        // The ranges can overlap, so this has to be memmove. With 100 bytes held and 30 consumed,
        // the last 70 move to the front, and the next read is appended behind them.
        std::memmove(from.data, from.data + consumed, from.fill - consumed);
        from.fill -= static_cast<uint32_t>(consumed);
    }
    to.fill += static_cast<uint32_t>(produced);
    // Unlike fill, output never shrinks; ApplyPatch uses it to tell when a stage has produced
    // everything.
    to.output += produced;
    moved |= produced != 0 || consumed != 0;
    return veskSuccess;
}

// Stages run from the decoder towards the container, so bytes decoded in this pass can be encoded
// and written in the same pass, freeing room for the next read. On the first pass the read buffer
// is empty and the codecs get no input; the pass then queues the first base read.
void veskAsyncFileReEncodePatchState::ApplyPatch() {
    const veskKeyText baseKey(m_record.sourceKey);
    const veskKeyText targetKey(m_target.encodingKey);
    const uint64_t targetSize = m_target.encodedSize;
    const bool blockTarget = m_targetType == veskEncodingBlock;
    bool moved = false;
    veskResult r = veskSuccess;
    if (!m_decryption && m_decode.output < m_record.sourceSize) {
        r = Run(m_decoder, m_read, m_decode, false, moved);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to decode data for base file with key %s. Error(%u): %s", baseKey.text,
                           unsigned{r}, veskResultToString(r));
            return Complete(r);
        }
    }
    // Only the base's body counts here, as the header is left out of the decrypter's output.
    if (m_decryption && m_decrypt.output < uint64_t{m_baseStored} - m_baseHeaderSize) {
        r = Run(m_decrypter, m_read, m_decrypt, false, moved);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to decrypt data for base file with key %s. Error(%u): %s", baseKey.text,
                           unsigned{r}, veskResultToString(r));
            return Complete(r);
        }
    }
    if (!m_decryption && m_encode.output < targetSize) {
        r = Run(m_encoder, m_decode, m_encode, false, moved);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to encode data for target file with key %s. Error(%u): %s", targetKey.text,
                           unsigned{r}, veskResultToString(r));
            return Complete(r);
        }
    }
    // What is written is what the key covers: the header alone for block targets, else every byte.
    Buffer& out = m_decryption ? m_decrypt : m_encode;
    if (m_writePosition < targetSize && out.fill != 0) {
        // Stops a codec that yields too much from writing past the reserved size. At position 950
        // of 1000, a fill of 51 fails and 50 is accepted.
        if (m_writePosition + out.fill > targetSize) {
            VESK_LOG_ERROR("Failed to write data for target file with key %s. Error(%u): %s", targetKey.text,
                           unsigned{veskDataError}, veskResultToString(veskDataError));
            return Complete(veskDataError);
        }
        if (!blockTarget) m_md5.Data(out.data, out.fill);
        r = m_instance->container->WriteContingentSpan(m_target.encodingKey, out.data, m_writePosition, out.fill);
        if (r != veskSuccess) {
            VESK_LOG_ERROR("Failed to write data for target file with key %s. Error(%u): %s", targetKey.text,
                           unsigned{r}, veskResultToString(r));
            return Complete(r);
        }
        m_written += out.fill;
        m_writePosition += out.fill;
        // The whole buffer was written, so it restarts empty. Its output count stays, as it
        // measures the total produced.
        out.fill = 0;
        moved = true;
        if (m_progress != nullptr) m_progress(m_progressContext, m_written, targetSize);
    }
    if (m_read.output < m_baseStored) {
        // Only the free tail is filled, since unconsumed input stays at the front. When the buffer
        // is full, length is 0 and control falls through to another codec pass or to the final
        // check.
        const uint32_t room = m_read.capacity - m_read.fill;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(room, m_baseStored - m_read.output));
        if (length != 0) {
            // Length and pending flag are set before the read is issued, because the completion
            // and OnCancel rely on them.
            m_readLength = length;
            m_readPending = true;
            // The offset fits 32 bits because it is below m_baseStored, itself a 32-bit size.
            const veskSpan span{static_cast<uint32_t>(m_read.output), length};
            AddRef();  // for the read's completion
            // Asks for the bytes as uncompressed data, with the same span for the encoded and
            // decoded side, so they arrive just as stored and the pipeline's own codec does the
            // decoding.
            m_instance->readQueue->ReadAndDecode(m_record.sourceKey, m_target.eKeySize, "n", veskEncodingUncompressed,
                                                 nullptr, span, span, m_read.data + m_read.fill,
                                                 veskReadQueue::kSpanRead, m_priority, veskReadFlagNoVerify,
                                                 &OnBaseReadThunk, this, &m_readId, nullptr);
            // No task is queued while the read is out. Its completion posts the next pass, so no
            // codec touches the buffers in the meantime.
            return;
        }
    }
    if (m_writePosition < targetSize) {
        // Reached with no read issued. If no byte was consumed, produced or written either,
        // another pass would see the same state and loop forever, so the patch fails instead.
        if (!moved) {
            VESK_LOG_ERROR("Re-encode of target file with key %s made no progress.", targetKey.text);
            return Complete(veskDataError);
        }
        return EnqueueNextStage(StageApply);
    }
    // Compare first: a target is marked ready only with the right bytes.
    ocHash128 digest;
    m_md5.Done(digest);
    // Keys can be shorter than the digest: with eKeySize 9 only the first 9 of the 16 bytes are
    // compared.
    if (std::memcmp(digest.bytes, m_target.encodingKey.bytes, std::min<unsigned>(m_target.eKeySize, 16)) != 0) {
        VESK_LOG_ERROR("Failed to validate patched data for target file with key %s.", targetKey.text);
        return Complete(veskDataError);
    }
    r = m_instance->container->MarkContingentSpanReady(m_target.encodingKey, 0, m_target.encodedSize);
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to finalize container data for target file with key %s. Error(%u): %s", targetKey.text,
                       unsigned{r}, veskResultToString(r));
        return Complete(r);
    }
    Complete(veskSuccess);
}

void veskAsyncFileReEncodePatchState::OnBaseReadThunk(void* context, veskResult result) {
    auto* self = static_cast<veskAsyncFileReEncodePatchState*>(context);
    veskRefCountWriteLock<veskAsyncFileReEncodePatchState> lock(self, veskLockWordWrite(self->m_lockWord));
    self->m_readId = 0;
    self->m_readPending = false;
    // The read was already over when this lock was taken, but the state may have ended before
    // that; its buffers are then back in the pool and must not be used.
    if (self->m_stage == StageComplete) return;
    if (result != veskSuccess) {
        VESK_LOG_ERROR("Failed to perform base file streaming read. Error(%u): %s", unsigned{result},
                       veskResultToString(result));
        return self->Complete(result);
    }
    // The data landed at the old fill position, which hasn't moved since the read was issued, so
    // both counts grow by the same length. A cancel requested meanwhile is picked up by the task
    // posted next.
    self->m_read.output += self->m_readLength;
    self->m_read.fill += self->m_readLength;
    self->EnqueueNextStage(StageApply);
}

// Callers must hold the write lock and return straight after. A failed patch loses its reserved
// target before the result is reported, and the stage changes before Resolve, so anything that
// runs later sees a finished state.
void veskAsyncFileReEncodePatchState::Complete(veskResult result) {
    ReleaseBuffers();
    if (result != veskSuccess && m_reservedTarget) {
        if (m_instance->container->RemoveFile(m_target.encodingKey) != veskSuccess)
            VESK_LOG_ERROR("Failed to remove target file for failed patch from container with key %s.",
                           veskKeyText(m_target.encodingKey).text);
        m_reservedTarget = false;
    }
    m_stage = StageComplete;
    Resolve(result);
}

// Either a task is queued, or a read is out, or neither, and each case ends differently. When
// something still to come will see the cancel, this leaves the ending to it, so the state
// completes just once.
void veskAsyncFileReEncodePatchState::OnCancel() {
    if (m_stage == StageComplete) return;
    if (m_stage == StageNone) {
        if (m_queued) return;  // the posted completion ends it with its result
        return Complete(veskCancelled);
    }
    if (m_readPending) {
        // If the read can't be withdrawn, its completion still runs, and it also gives back the
        // read's reference. Releasing that here as well would drop it twice.
        if (!m_instance->readQueue->Remove(m_readId)) return;  // its completion sees the cancel
        m_readPending = false;
        m_readId = 0;
        Release();  // the read's reference: its completion never comes
    }
    if (m_queued) return;
    Complete(veskCancelled);
}

// Start builds the state with the callback and its context, and everything else goes to
// StartReEncodePatch. The memory figure in reserved is filled in by the time this returns, whereas
// the result comes later through the callback.
void veskAsyncStartReEncodePatch(veskInstance* instance, veskAsyncCallback callback, void* context, veskAsyncOp& op,
                                 const veskFileInfo& targetInfo, const veskFileReEncodePatchRecord& record,
                                 uint32_t readPriority, veskReEncodeProgressFunc progress, void* progressContext,
                                 uint32_t budget, uint32_t* reserved, veskTaskScheduler* scheduler) {
    auto state = instance->async->Start<veskAsyncFileReEncodePatchState>(callback, context);
    op = state->m_op;
    state->StartReEncodePatch(targetInfo, record, readPriority, progress, progressContext, budget, reserved, scheduler);
}
