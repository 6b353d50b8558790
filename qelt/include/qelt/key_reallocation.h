// Moves a stored file to a new allocation while a write lands in it: the file's current bytes are
// read, the new header and the caller's bytes placed into that copy, and the whole span written at
// its new address.
#pragma once

#include <qelt/result.h>

#include <cstdint>

struct qelDynamicContainer;
struct qelDynamicAsyncWriteOp;

namespace qel {

class KeyReallocation {
public:
    using Span = qelFileSpanT<unsigned int>;

    KeyReallocation(qelDynamicContainer& container, const qelKey128& key, const void* bytes, const Span& writeSpan,
                    const Span& newSpan, const Span& oldSpan);
    ~KeyReallocation();
    KeyReallocation(const KeyReallocation&) = delete;
    KeyReallocation& operator=(const KeyReallocation&) = delete;

    // Failures reach the write operation.
    qelResult ReallocAsync(qelDynamicAsyncWriteOp& op, qelAsyncOp token);
    qelResult Realloc();

    static void OnReadComplete(void* context, void* container, qelAsyncOp token);
    static void OnWriteComplete(void* context, void* container, qelAsyncOp token);
    void WriteAsync();
    void Complete(qelResult result, uint32_t bytes);

private:
    void FillAndWrite(qelResult readResult);

    qelDynamicContainer& m_container;
    qelKey128 m_key;
    const void* m_bytes;
    Span m_writeSpan;
    Span m_newSpan;
    Span m_oldSpan;
    qelAsyncOp m_token = 0;
    qelDynamicAsyncWriteOp* m_op = nullptr;
    uint8_t* m_buffer = nullptr;
};

}  // namespace qel
