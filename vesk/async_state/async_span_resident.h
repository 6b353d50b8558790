// A span of a file's decoded bytes: made resident in the container (through the encoded span of
// the whole blocks that hold it), or asked whether it is resident.
#pragma once

#include <oc/refcount.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_info.h>
#include <vesk/key.h>
#include "async_state/async_state.h"

#include <cstdint>

using veskSpanMakeResidentProgressFunc = bool (*)(void* context, veskInstance* instance, uint64_t done,
                                                  uint64_t total);

// Declares two operations on a range of a file's decoded bytes: one makes the range resident, the
// other only answers whether it already is. Each keeps the file's info, the range and a counted
// encoding header entry as its own state, and advances by a stage number through a static thunk
// that receives the state as its context. The caller sets options and starts the work while
// holding the write lock; the outcome then travels through the base state's result and callback.
class veskAsyncFileSpanMakeResidentState : public veskAsyncState {
public:
    // Numbered apart from veskAsyncStagedState, which this class does not derive from: StageDone
    // is 5 here but 1 there, so the two sets must not be mixed.
    enum Stage : uint8_t {
        StageConstructed = 0,
        StageFetchHeader = 1,
        StageHeaderRunning = 2,
        StageMakeResident = 3,
        StageChildRunning = 4,
        StageDone = 5,
    };

    veskAsyncFileSpanMakeResidentState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback,
                                       void* context);
    ~veskAsyncFileSpanMakeResidentState() override = default;

    // Destroys the state in place and returns its memory to the temporary allocator, which matches
    // the placement new in veskAsync::MakeState.
    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileSpanMakeResident; }
    void OnCancel() override;

    void SkipHashVerification() { m_skipVerification = true; }
    void SetCdnKeyLookupType(uint8_t type) { m_lookupType = type; }

    // Called write-locked. Size 0, or one past the end: to the end of the file.
    void MakeSpanResident(const veskFileInfo& info, uint32_t offset, uint32_t size,
                          veskSpanMakeResidentProgressFunc progress);
    void MakeSpanResident(const char* path, uint32_t offset, uint32_t size, veskSpanMakeResidentProgressFunc progress);
    void MakeSpanResident(const veskKey& contentKey, uint8_t keySize, uint32_t offset, uint32_t size,
                          veskSpanMakeResidentProgressFunc progress);
    void Complete(veskResult result);

    // Refers to a field of the state, so it is valid only while the caller keeps the state alive.
    const veskSpan& GetESpan() const { return m_eSpan; }

private:
    void Post();
    static void ExecuteStageThunk(void* context);
    void ExecuteStage();
    static void OnFetchEncodingHeaderComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnSpanMakeResidentComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static bool OnSpanMakeResidentProgress(void* context, veskInstance* instance, uint64_t done, uint64_t total);

    uint8_t m_stage = StageConstructed;
    // No MakeSpanResident overload takes a context for its progress function, and this field has
    // no default value, unlike its neighbours.
    void* m_progressContext;
    veskFileInfo m_file{};
    veskSpan m_decodedSpan{};
    veskSpan m_eSpan{};
    // Counted, so the entry stays alive for as long as this state uses it, whatever the cache
    // drops.
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_headerEntry;
    veskSpanMakeResidentProgressFunc m_progress = nullptr;
    veskAsyncOp m_headerFetch{};
    veskAsyncOp m_makeResident{};
    bool m_skipVerification = false;
    uint8_t m_lookupType = 0;
    bool m_wholeFile = false;
};

class veskAsyncFileSpanResidentState : public veskAsyncState {
public:
    // Starts at 1 because m_stage begins at 0, which thus means that no check has been started.
    enum Stage : uint8_t { StagePrepare = 1, StageHeaderRead = 2, StageCheck = 3, StageDone = 4 };
    static constexpr uint32_t kFirstHeaderRead = 4096;

    using veskAsyncState::veskAsyncState;
    // Not defaulted like its sibling's: m_buffer is a raw pointer that no member destructor
    // releases.
    ~veskAsyncFileSpanResidentState() override;

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeFileSpanResident; }

    // Called write-locked. Resolves with veskSuccess when the span is resident, veskNotAvailable when not.
    void StartResidencyCheck(const veskFileInfo& info, uint32_t offset, uint32_t size);
    void StartResidencyCheck(const char* path, uint32_t offset, uint32_t size);
    void StartResidencyCheck(const veskKey& contentKey, uint8_t keySize, uint32_t offset, uint32_t size);

    uint32_t HeaderReads() const { return m_headerReads; }

private:
    void Post();
    static void ExecuteStageThunk(void* context);
    void ExecuteStage();
    void End(veskResult result);
    veskResult Check();
    veskResult ReadEncodingHeader();
    void ReleaseBuffer();
    // Receives just the state and a result, so the buffer and its size have to be found in the
    // state's own fields.
    static void OnHeaderReadComplete(void* context, veskResult result);

    veskFileInfo m_file{};
    veskSpan m_span{};
    ocRefCountPtr<const veskEncodingHeaderCache::Entry> m_headerEntry;
    uint32_t m_headerSize = 0;
    unsigned char* m_buffer = nullptr;
    uint32_t m_bufferSize = 0;
    uint8_t m_stage = 0;
    uint32_t m_headerReads = 0;
    uint64_t m_readId = 0;
};
