// The instance's prioritised queue of container reads: at most a set number in flight, waiting
// reads served by priority (2 first) in arrival order, batches that queue many reads under one
// lock, and decoding on the task threads with the slot already free for the next read.
#pragma once

#include <oc/mutex.h>
#include <oc/objectpool.h>
#include <vesk/encoding_header.h>
#include <vesk/key.h>
#include <vesk/read_flags.h>
#include <vesk/result.h>
#include "codec/decoding.h"
#include "codec/espec.h"
#include "container/container.h"
#include "file_streamer/streamer_services.h"

#include <cstdint>

class veskReadQueue {
public:
    enum PendingReadFlags : uint8_t {
        kSpanRead = 1,   // decode the covering blocks with the header
        kCpuTarget = 2,
        kHeld = 4,       // never started by the queue itself
    };
    using Callback = void (*)(void* context, veskResult result);

    struct PendingRead {
        veskContainerAsyncState base;  // first: the read is its container request
        PendingRead* next;
        PendingRead* prev;
        veskReadQueue* queue;
        const char* espec;
        const veskEncodingHeader* header;
        veskDecodeErrorContext* errors;
        void* encoded;
        void* destination;
        Callback callback;
        void* context;
        veskKey key;
        veskSpan encodedSpan;
        veskSpan decodedSpan;
        veskEncodingType type;
        uint32_t readFlags;
        uint8_t keySize;
        uint8_t priority;
        uint8_t flags;
        uint8_t target;  // 1 CPU buffer
    };

    explicit veskReadQueue(const veskReadQueueServices& services);
    ~veskReadQueue();
    veskReadQueue(const veskReadQueue&) = delete;
    veskReadQueue& operator=(const veskReadQueue&) = delete;

    void Initialize(uint32_t maximumInFlight);
    void Terminate() {}

    // readId is written at once (0 first); it is valid until the callback has been called.
    void ReadAndDecode(const veskKey& key, unsigned char keySize, const char* espec, veskEncodingType type,
                       const veskEncodingHeader* header, const veskSpan& encodedSpan, const veskSpan& decodedSpan,
                       void* destination, uint8_t pendingFlags, uint32_t priority, uint32_t readFlags,
                       Callback callback, void* context, uint64_t* readId, veskDecodeErrorContext* errors);
    void StartBatch();
    void EndBatch();
    // True when the read was still waiting and is dropped: its callback never comes.
    bool Remove(uint64_t readId);
    // True when a waiting read moved to another priority's list.
    bool SetPriority(uint64_t readId, uint32_t priority);

    uint32_t InFlight() const { return m_inFlight; }
    uint32_t LiveReads() const { return m_pool.LiveCount(); }

private:
    enum class Start { Done, Stalled };
    static uint8_t ListOf(uint32_t priority) { return priority > 2 ? 2 : uint8_t(priority); }
    bool CanStartNow(const PendingRead& read) const;
    void Append(PendingRead* read);
    void PushFront(PendingRead* read);
    static void Unlink(PendingRead* read);
    void Free(PendingRead* read);
    Start StartRead(PendingRead* read);
    void ProcessQueue();
    void OpenSlot();
    void Complete(PendingRead* read, veskResult result);
    void ReleaseEncoded(PendingRead* read);
    veskResult Decode(PendingRead* read);
    static void OnContainerRead(veskContainerAsyncState* state, veskResult result, uint32_t bytes);
    static void OnDecodeTask(void* context);
    static void OnStartPassTask(void* context);

    veskStreamerServices Parts() const { return m_services.current(m_services.context); }

    veskReadQueueServices m_services;
    PendingRead m_lists[3];  // sentinels of circular lists
    ocObjectPool<PendingRead> m_pool;
    ocRecursiveMutex m_lock;
    uint32_t m_maxInFlight = 16;
    uint32_t m_inFlight = 0;
    uint32_t m_passCounter = 0;
};
