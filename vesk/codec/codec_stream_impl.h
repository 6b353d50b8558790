// A buffered codec stream: bytes are inserted as they arrive and decoded or encoded on extraction,
// over one of the streaming coders of codec_stream.h.
#pragma once

#include <oc/mutex.h>
#include <vesk/memory.h>
#include <vesk/result.h>
#include "codec/codec_stream.h"

#include <cstdint>
#include <cstring>

// A growable byte buffer on the temporary allocator holding data[start, length). Dropping from
// the front only moves start; the bytes move down when more are appended. Growth: the larger of the
// needed length and 1.5 times the old capacity, at least 8 bytes.
struct _veskGrowableBuffer {
    unsigned char* data = nullptr;
    // Between calls start <= length <= capacity holds. length is an end offset, not a count, so
    // Size() gives the live bytes.
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t capacity = 0;

    _veskGrowableBuffer() = default;
    _veskGrowableBuffer(const _veskGrowableBuffer&) = delete;
    _veskGrowableBuffer& operator=(const _veskGrowableBuffer&) = delete;
    ~_veskGrowableBuffer() { g_veskTemporaryMemoryAllocator.Free(data); }

    unsigned char* Begin() const { return data + start; }
    uint32_t Size() const { return length - start; }

    // Allocates before it frees, so a failed allocation leaves the old bytes and offsets as they
    // were. With capacity 100, a need of 120 gives 150 bytes and a need of 200 gives 200; a first
    // need of 3 gives 8.
    bool Reserve(uint64_t needed) {
        if (needed <= capacity) return true;
        if (needed > UINT32_MAX) return false;
        uint64_t grown = uint64_t(capacity) + capacity / 2;
        uint64_t size = needed > grown ? needed : grown;
        if (size < 8) size = 8;
        // Growing by half can pass 32 bits even when needed fits, and capacity is kept in 32 bits.
        if (size > UINT32_MAX) size = UINT32_MAX;
        auto* p = static_cast<unsigned char*>(g_veskTemporaryMemoryAllocator.Alloc(size, 16));
        if (p == nullptr) return false;
        if (Size()) std::memcpy(p, Begin(), Size());
        g_veskTemporaryMemoryAllocator.Free(data);
        data = p;
        length -= start;
        start = 0;
        capacity = uint32_t(size);
        return true;
    }
    bool Append(const void* bytes, uint32_t size) {
        // Moving the live bytes down first reuses the room that DropFront left. With capacity 16,
        // start 10 and length 14, an append of 8 moves 4 bytes and ends at 12 without allocating.
        // Pointers taken from Begin() do not survive an append.
        if (start != 0) {
            if (Size()) std::memmove(data, Begin(), Size());
            length -= start;
            start = 0;
        }
        // The 64-bit sum lets Reserve refuse a total past UINT32_MAX instead of seeing a wrapped
        // one.
        if (!Reserve(uint64_t(length) + size)) return false;
        std::memcpy(data + length, bytes, size);
        length += size;
        return true;
    }
    void DropFront(uint32_t size) {
        // A size beyond the content also ends here, so start cannot pass length.
        if (size >= Size()) {
            start = length = 0;
            return;
        }
        start += size;
    }
};

class veskCodecStream {
public:
    virtual ~veskCodecStream() = default;
    virtual veskResult Insert(const void* data, uint32_t size) = 0;
    virtual veskResult Extract(void* dst, uint32_t dstSize, uint32_t& produced, uint32_t& consumed) = 0;
};

using veskCodecStreamInsertCallback = void (*)(void* userData, veskCodecStream* stream, uint32_t inserted);
using veskCodecStreamExtractCallback = void (*)(void* userData, veskCodecStream* stream, uint32_t produced,
                                                uint32_t consumed);

// T needs a default constructor, Initialize and Process, as the streaming coders have. One mutex
// covers both m_input and the coder's Process, so Insert and Extract may run on different threads.
// Initialize and Codec() take no lock: set the coder up before the stream is shared.
template <class T>
class veskCodecStreamImpl : public veskCodecStream {
public:
    veskCodecStreamImpl() { ocCreateMutex(m_mutex); }
    veskCodecStreamImpl(uint32_t initialCapacity, veskCodecStreamInsertCallback insertCallback,
                        veskCodecStreamExtractCallback extractCallback, void* userData)
        : m_insertCallback(insertCallback), m_extractCallback(extractCallback), m_userData(userData) {
        ocCreateMutex(m_mutex);
        if (initialCapacity) m_input.Reserve(initialCapacity);
    }
    ~veskCodecStreamImpl() override { ocDestroyMutex(m_mutex); }
    veskCodecStreamImpl(const veskCodecStreamImpl&) = delete;
    veskCodecStreamImpl& operator=(const veskCodecStreamImpl&) = delete;

    // Initialises the coder with its own arguments.
    template <class... Args>
    veskResult Initialize(Args&&... args) {
        return m_codec.Initialize(static_cast<Args&&>(args)...);
    }
    T& Codec() { return m_codec; }

    veskResult Insert(const void* data, uint32_t size) override {
        if (data == nullptr || size == 0) return veskInvalidParameter;
        ocAcquireLock(m_mutex);
        const bool ok = m_input.Append(data, size);
        ocReleaseLock(m_mutex);
        if (!ok) return veskBufferTooSmall;
        // Runs after the lock is released, so the callback can call Extract or PendingInput on
        // this stream. By then another thread may already have taken the bytes.
        if (m_insertCallback) m_insertCallback(m_userData, this, size);
        return veskSuccess;
    }

    veskResult Extract(void* dst, uint32_t dstSize, uint32_t& produced, uint32_t& consumed) override {
        produced = consumed = 0;
        if (dst == nullptr) return veskInvalidParameter;
        ocAcquireLock(m_mutex);
        // An empty buffer still goes in as a valid pointer, so that the coder can flush.
        unsigned char none = 0;
        size_t p = 0, c = 0;
        // The lock is held while coding because the coder works directly in the buffer's memory,
        // which a concurrent Append could move or free.
        veskResult r = m_codec.Process(dst, dstSize, m_input.data ? m_input.Begin() : &none, m_input.Size(), p, c);
        // Success with both counts zero is the coder waiting: the buffer stays as it is and no
        // callback runs. On failure the counts stay 0 and no input is dropped.
        if (r == veskSuccess && (p || c)) {
            if (c > m_input.Size()) c = m_input.Size();
            m_input.DropFront(uint32_t(c));
            produced = uint32_t(p);
            consumed = uint32_t(c);
        }
        ocReleaseLock(m_mutex);
        if (r != veskSuccess) return r;
        if ((produced || consumed) && m_extractCallback) m_extractCallback(m_userData, this, produced, consumed);
        return veskSuccess;
    }

    // Bytes inserted and not yet taken by the coder.
    uint32_t PendingInput() {
        ocAcquireLock(m_mutex);
        uint32_t n = m_input.Size();
        ocReleaseLock(m_mutex);
        return n;
    }

private:
    veskCodecStreamInsertCallback m_insertCallback = nullptr;
    veskCodecStreamExtractCallback m_extractCallback = nullptr;
    void* m_userData = nullptr;
    _veskGrowableBuffer m_input;
    T m_codec;
    ocMutex m_mutex;
};
