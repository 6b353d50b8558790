// The encoding table's load. Stages run on the task threads under the state's write lock; the read
// callbacks take the same lock, so they never overlap a stage.
#include "async_state/async_etable_init.h"
#include "async_state/async_read.h"
#include "async_state/async_state.h"
#include "async_state/async_util.h"
#include "common/log.h"
#include "instance/instance.h"

namespace {
// Loads an encoding table in stages: fetch the fixed-size header, fetch all sections in one batch,
// then set the reader up and mark it ready. ReadHeader and ReadData start child reads and return;
// the static callbacks take the write lock, note the outcome and either queue the next stage or
// end the operation through OnDone. The caller's reader is shared by all of it: its parsed header
// gives the section sizes, and the reads fill the buffers it was given. Failures gather in
// m_failure, so a failed section is reported only after the last read has come back.
constexpr uint32_t kReadPriority = 2;
}  // namespace

veskAsyncETableInitState::veskAsyncETableInitState(veskInstance* instance, veskAsyncOp op,
                                                   veskAsyncCallback callback, void* context)
    : veskAsyncStagedState(instance, op, callback, context) {}

veskAsyncETableInitState::~veskAsyncETableInitState() = default;

void veskAsyncETableInitState::Start(const veskFileInfo& file, veskEncodingTableReader* reader,
                                     uint32_t readFlags) {
    // OnCancel resolves the operation at once while the stage is still StageUnknown, so no stage
    // may be queued after that.
    if (GetCurrentStage() == StageDone) return;  // cancelled before it started
    m_file = file;
    m_reader = reader;
    if (m_reader != nullptr) m_reader->Cleanup();
    m_readFlags = readFlags;
    EnqueueNextStage(StageReadHeader);
}

// Folds a result into m_failure, the value OnDone resolves with. Success is ignored, so a good
// section that finishes after a bad one cannot hide the failure.
void veskAsyncETableInitState::Fold(veskResult result) {
    if (result != veskSuccess) m_failure = veskPrioritizeFailureDefault(m_failure, result);
}

veskResult veskAsyncETableInitState::ExecuteStage(uint32_t stage, bool& wentAsync) {
    switch (stage) {
    case StageReadHeader: return ReadHeader(wentAsync);
    case StageReadData: return ReadData(wentAsync);
    case StageFinalize: return Finalize();
    default: return veskUnknownFailure;
    }
}

// Resolves with the folded failure, not with the argument alone: OnDataReadComplete passes
// veskSuccess after a failed read, and the caller still gets that read's error.
void veskAsyncETableInitState::OnDone(veskResult result) {
    Fold(result);
    SetCurrentStage(StageDone);
    Resolve(m_failure);
}

// Once the work has started this only asks the running reads to stop. Their callbacks end the
// operation, since until then a read may still write into m_header or into the reader's buffers.
void veskAsyncETableInitState::OnCancel() {
    const uint32_t stage = GetCurrentStage();
    if (stage == StageDone) return;
    if (stage == StageUnknown) {
        OnDone(veskCancelled);
        return;
    }
    // An id of zero marks a read that was not started or has already reported; the callbacks clear
    // it.
    if (m_headerRead.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_headerRead);
    for (uint32_t i = 0; i < m_contextCount; ++i)
        if (m_contexts[i].op.id != 0) veskAsyncOpCancelLockSafe(m_instance, m_contexts[i].op);
}

veskResult veskAsyncETableInitState::ReadHeader(bool& wentAsync) {
    if (m_reader == nullptr || m_file.decodedSize == 0) return veskInvalidParameter;
    SetCurrentStage(StageHeaderRunning);
    wentAsync = true;
    auto child = m_instance->async->Start<veskAsyncFileReadState>(&OnHeaderReadComplete, this);
    m_headerRead = child->m_op;
    child->StartRead(m_file, m_header, 0, sizeof m_header, kReadPriority, m_readFlags);
    return veskSuccess;
}

void veskAsyncETableInitState::OnHeaderReadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* self = static_cast<veskAsyncETableInitState*>(context);
    uint32_t bytes = 0;
    const veskResult r = veskAsyncOpGetResult(instance, op, &bytes);
    auto lock = self->LockWrite();
    self->m_headerRead = veskAsyncOp{0};
    veskResult failure = veskSuccess;
    if (r == veskCancelled) {
        failure = r;
    } else if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read encoding table header. Error (%u): %s", unsigned(r), veskResultToString(r));
        failure = r;
    } else if (bytes != veskEncodingTableReader::kHeaderSize) {
        VESK_LOG_ERROR("Truncated read for encoding table header.");
        failure = veskTruncated;
    } else if (const veskResult p = self->m_reader->ParseHeader(self->m_header, sizeof self->m_header);
               p != veskSuccess) {
        VESK_LOG_ERROR("Failed to parse encoding table header. Error (%u): %s", unsigned(p), veskResultToString(p));
        failure = veskTruncated;
    } else {
        // An empty section rules the table out here, so each read that ReadData starts asks for at
        // least one byte.
        for (unsigned s = 0; s < veskEncodingTableReader::kSectionCount; ++s)
            if (self->m_reader->GetSectionSize(veskEncodingTableReader::Section(s)) == 0) {
                VESK_LOG_ERROR("Invalid encoding table header.");
                failure = veskDataError;
                break;
            }
    }
    if (failure != veskSuccess) {
        self->OnDone(failure);
        return;
    }
    self->EnqueueNextStage(StageReadData);
}

veskResult veskAsyncETableInitState::ReadData(bool& wentAsync) {
    using Reader = veskEncodingTableReader;
    // Offsets and sizes of the file are 32-bit: a header whose sections run past that, or past the
    // decoded size, describes no file we can read.
    uint64_t offset = Reader::kHeaderSize;
    uint64_t sizes[Reader::kSectionCount];
    for (unsigned s = 0; s < Reader::kSectionCount; ++s) {
        sizes[s] = m_reader->GetSectionSize(Reader::Section(s));
        offset += sizes[s];
    }
    // The sum is kept in 64 bits so that it cannot wrap before this test. Two sections of
    // 3,000,000,000 bytes and the 22-byte header give 6,000,000,022 and are refused; in 32 bits
    // they would look like 1,705,032,726.
    if (offset > m_file.decodedSize || offset > 0xFFFFFFFFull) {
        VESK_LOG_ERROR("Invalid encoding table header.");
        return veskDataError;
    }
    // All reads are prepared before the first one starts, so buffers, contexts and the outstanding
    // count are complete when the batch runs.
    veskRefCountWriteLock<veskAsyncFileReadState> prepared[Reader::kSectionCount];
    offset = Reader::kHeaderSize;
    m_contextCount = 0;
    for (unsigned s = 0; s < Reader::kSectionCount; ++s) {
        auto* buffer = static_cast<unsigned char*>(m_reader->GetAllocator().Alloc(sizes[s], 16));
        if (buffer == nullptr) _ocOutOfMemory(sizes[s]);
        // The reader has the buffer from here on, even while the read into it is running, so a
        // failed load leaves this class nothing to free.
        m_reader->SetSection(Reader::Section(s), buffer);
        ReadContext& context = m_contexts[m_contextCount++];
        context.state = this;
        prepared[s] = m_instance->async->Start<veskAsyncFileReadState>(&OnDataReadComplete, &context);
        context.op = prepared[s]->m_op;
        prepared[s]->PrepareForBatch(m_file, buffer, offset, uint32_t(sizes[s]), kReadPriority, m_readFlags);
        // Counted before the batch starts, because OnDataReadComplete takes zero to mean that the
        // last read is back.
        ++m_outstanding;
        offset += sizes[s];
    }
    SetCurrentStage(StageDataRunning);
    wentAsync = true;
    veskAsyncStartReadBatch(m_instance);
    for (auto& read : prepared) {
        read->StartForBatch();
        read.Release();
    }
    veskAsyncEndReadBatch(m_instance);
    return veskSuccess;
}

// Reports one section. Only the callback that brings the count to zero moves on, so Finalize does
// not work on the reader while another section is still being filled.
void veskAsyncETableInitState::OnDataReadComplete(void* context, veskInstance* instance, veskAsyncOp op) {
    auto* read = static_cast<ReadContext*>(context);
    veskAsyncETableInitState* self = read->state;
    const veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
    auto lock = self->LockWrite();
    read->op = veskAsyncOp{0};
    --self->m_outstanding;
    if (r != veskSuccess) {
        VESK_LOG_ERROR("Failed to read encoding table data. Error(%u) : %s", unsigned(r), veskResultToString(r));
        self->Fold(r);
    }
    if (self->m_outstanding != 0) return;
    if (self->m_failure != veskSuccess) {
        self->OnDone(veskSuccess);
        return;
    }
    self->EnqueueNextStage(StageFinalize);
}

veskResult veskAsyncETableInitState::Finalize() {
    const veskResult r = m_reader->SetupESpecs();
    // Set only after SetupESpecs has succeeded, so a reader marked ready here has its e-specs set
    // up.
    if (r == veskSuccess) m_reader->SetReady(true);
    SetCurrentStage(StageDone);
    return r;
}
