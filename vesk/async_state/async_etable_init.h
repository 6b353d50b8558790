// Loading a build's encoding table into a caller's reader: the 22-byte header first, then its five
// sections in one read batch, each straight into the buffer the reader then owns.
#pragma once

#include <oc/list.h>
#include <vesk/file_info.h>
#include "async_state/async_state.h"
#include "encoding_table/encoding_table.h"

#include <cstdint>

class veskAsyncETableInitState : public veskAsyncStagedState {
public:
    enum : uint32_t {
        StageReadHeader = 3,
        StageHeaderRunning = 4,
        StageReadData = 5,
        StageDataRunning = 6,
        StageFinalize = 7,
    };
    struct ReadContext {
        veskAsyncETableInitState* state;
        veskAsyncOp op;
    };

    veskAsyncETableInitState(veskInstance* instance, veskAsyncOp op, veskAsyncCallback callback, void* context);
    ~veskAsyncETableInitState() override;

    // The reader drops what it held; it and the file info's e-spec outlive the operation. Caller
    // holds the write lock.
    void Start(const veskFileInfo& file, veskEncodingTableReader* reader, uint32_t readFlags);

    void FreeObject() const override { veskAsyncFreeTemporary(this); }
    uint32_t GetStateType() const override { return veskAsyncStateTypeETableInit; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override;
    void OnDone(veskResult result) override;
    void OnCancel() override;

private:
    veskResult ReadHeader(bool& wentAsync);
    veskResult ReadData(bool& wentAsync);
    veskResult Finalize();
    void Fold(veskResult result);
    static void OnHeaderReadComplete(void* context, veskInstance* instance, veskAsyncOp op);
    static void OnDataReadComplete(void* context, veskInstance* instance, veskAsyncOp op);

    veskFileInfo m_file{};
    veskEncodingTableReader* m_reader = nullptr;
    uint32_t m_readFlags = 0;
    veskAsyncOp m_headerRead{0};
    unsigned char m_header[veskEncodingTableReader::kHeaderSize] = {};
    // Fixed storage: running reads hold pointers to their contexts.
    ReadContext m_contexts[veskEncodingTableReader::kSectionCount] = {};
    uint32_t m_contextCount = 0;
    uint32_t m_outstanding = 0;
    veskResult m_failure = veskSuccess;
};
