/*
 * Moves a key's data to a new file span while merging in a partial write: it reads the old data
 * bytes, puts a new 30-byte header and the caller's bytes over them in one buffer, writes that
 * buffer to the new span and then updates the index. The steps form a chain of storage callbacks
 * from ReallocAsync to Complete, with the object itself as context, so it must stay alive until
 * Complete sets the event. Realloc runs the same chain and waits for it.
 */
#include <qelt/dynamic_container.h>
#include <qelt/key_reallocation.h>
#include <qelt/log.h>
#include <qelt/reconstruction_header.h>

#include <cstring>

namespace qel {

// The source bytes are held by pointer and read in FillAndWrite, possibly after ReallocAsync has
// returned, so they must outlive the read.
KeyReallocation::KeyReallocation(qelDynamicContainer& container, const qelKey128& key, const void* bytes,
                                 const Span& writeSpan, const Span& newSpan, const Span& oldSpan)
    : m_container(container), m_key(key), m_bytes(bytes), m_writeSpan(writeSpan), m_newSpan(newSpan),
      m_oldSpan(oldSpan) {}

KeyReallocation::~KeyReallocation() {
    if (m_buffer) m_container.allocator->Free(m_buffer);
}

qelResult KeyReallocation::ReallocAsync(qelDynamicAsyncWriteOp& op, qelAsyncOp token) {
    m_op = &op;
    m_token = token;
    // The new span has the old one's size; both at least cover the header.
    const uint32_t size = m_oldSpan.size < 30 ? 30 : m_oldSpan.size;
    m_buffer = static_cast<uint8_t*>(m_container.allocator->Alloc(size, 16));
    if (!m_buffer) _ocOutOfMemory(size);
    // Bytes that a failed or short read does not fill go to the file as zeros instead of old heap
    // contents.
    std::memset(m_buffer, 0, size);
    qelAsyncOp out = 0;
    // The old header is not read, because a header is tied to its file address and FillAndWrite
    // builds a new one.
    const qelResult r =
        m_container.storage->AsyncRead(m_buffer + 30, m_oldSpan.offset + 30, size - 30, qelNextToken(qelAsyncOpRead),
                                       out, &KeyReallocation::OnReadComplete, this, qelReadAsyncBypassCache);
    if (r != qelResult::Success) {
        char hex[33];
        ocToString(hex, sizeof hex, m_key);
        QEL_LOG_ERROR(
            "Failed to queue async read for key reallocation. Error: %s. Continuing with write request for key %s ",
            qelResultToString(r), hex);
        FillAndWrite(qelResult::Success);
    } else if (out == 0) {
        // Nothing to read: the file has no data bytes.
        FillAndWrite(qelResult::Success);
    }
    // Read and write errors do not show in the return value; the caller finds the outcome in
    // op.result once op.done is set.
    return qelResult::Success;
}

void KeyReallocation::OnReadComplete(void* context, void*, qelAsyncOp token) {
    auto* self = static_cast<KeyReallocation*>(context);
    uint32_t bytes = 0;
    bool found = false;
    const qelResult r = self->m_container.storage->AsyncOpGetResult(token, bytes, found);
    if (r != qelResult::Success)
        QEL_LOG_ERROR("Async read for key reallocation failed. Error: %s", qelResultToString(r));
    self->FillAndWrite(r);
}

void KeyReallocation::FillAndWrite(qelResult) {
    if (!qelReconstructionHeaderSerialize(m_buffer, 30, m_key, m_newSpan, qelIndexChannelFileData))
        QEL_LOG_ERROR("Failed to serialize reconstruction header.");
    // With a new span of 130 bytes the room is 100: a write of 20 bytes at offset 80 fits, one of
    // 21 is left out. Subtracting the offset instead of adding the size avoids overflow.
    const uint64_t room = m_newSpan.size > 30 ? m_newSpan.size - 30 : 0;
    if (m_writeSpan.offset <= room && m_writeSpan.size <= room - m_writeSpan.offset && m_bytes)
        std::memcpy(m_buffer + 30 + m_writeSpan.offset, m_bytes, m_writeSpan.size);
    WriteAsync();
}

void KeyReallocation::WriteAsync() {
    const qelResult r =
        m_container.storage->AsyncWrite(m_buffer, m_newSpan.offset, m_newSpan.size, qelNextToken(qelAsyncOpWrite),
                                        &KeyReallocation::OnWriteComplete, this);
    if (r != qelResult::Success) {
        QEL_LOG_ERROR("Failed to queue async write during key reallocation. Error: %s", qelResultToString(r));
        Complete(r, 0);
    }
}

void KeyReallocation::OnWriteComplete(void* context, void*, qelAsyncOp token) {
    auto* self = static_cast<KeyReallocation*>(context);
    uint32_t bytes = 0;
    bool found = false;
    qelResult r = self->m_container.storage->AsyncOpGetResult(token, bytes, found);
    if (r == qelResult::Success && bytes < self->m_newSpan.size) {
        QEL_LOG_ERROR("Truncated write during key reallocation.");
        self->Complete(qelResult::IOError, 0);
        return;
    }
    if (r == qelResult::Success) {
        // The index is told only after the full write has landed, so it does not announce data
        // that is not yet in the file. The byte count then becomes that of the caller's span, not
        // of the whole rewritten one.
        r = self->m_container.index.UpdateResidency(self->m_key, qelIndexChannelFileData, self->m_op->span, true);
        bytes = self->m_op->span.size;
    }
    self->Complete(r, bytes);
}

void KeyReallocation::Complete(qelResult result, uint32_t bytes) {
    qelDynamicAsyncWriteOp& op = *m_op;
    // Once the event is set the waiter may free this object and the record.
    const qelDynamicCallback callback = op.callback;
    void* context = op.context;
    qelDynamicContainer* container = &m_container;
    const qelAsyncOp token = m_token;
    // The result and the gate must be settled before the event is set, as the waiter reads them
    // from then on. The callback runs last and uses only the local copies.
    op.result = result;
    op.bytes = bytes;
    if (op.gated) {
        op.gated = false;
        qelDynamicWriteGateLeaveDetached(container->writeGate);
    }
    ocSetSyncEvent(op.done);
    if (callback) callback(context, container, token);
}

qelResult KeyReallocation::Realloc() {
    qelDynamicAsyncWriteOp op{};
    op.key = m_key;
    // The write span counts from the first data byte and op.span from the start of the file span,
    // so offset 10 becomes 40.
    op.span = Span{m_writeSpan.offset + 30, m_writeSpan.size};
    ocCreateSyncEvent(op.done, true, false);
    ReallocAsync(op, 0);
    ocWaitForSyncEvent(op.done);
    ocDestroySyncEvent(op.done);
    return op.result;
}

}  // namespace qel
