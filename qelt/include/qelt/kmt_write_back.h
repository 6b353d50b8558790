// The synchronous write-back of a filled group of key-mapping log pages, and a queue that runs an
// index's write-backs one at a time on a worker of an aio instance. Each waits for the device; run
// by the updating thread it would hold the writer lock, and every writer behind it, for that long.
#pragma once

#include <aio/aio.h>
#include <oc/mmap.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

// The pages over a mapping of their own, so that a flush that rebinds the table to a new file
// leaves them mapped until they are written back.
struct qelKmtWriteBack {
    ocMemoryMap pages;
    bool errorText = true;  // the failure message carries the error's text (version 7)

    bool Pending() const { return pages.data != nullptr; }
    // Writes the pages back and waits for the device; a failure is logged. Releases the mapping.
    void Run();
    // Releases the mapping unwritten: the pages stay in the page cache for the kernel to write.
    void Drop();
};

class qelKmtWriteBackQueue {
public:
    qelKmtWriteBackQueue() = default;
    qelKmtWriteBackQueue(const qelKmtWriteBackQueue&) = delete;
    qelKmtWriteBackQueue& operator=(const qelKmtWriteBackQueue&) = delete;
    ~qelKmtWriteBackQueue() {
        Stop();
        Settle(false);
    }

    // The instance must stay until Stop. Without one every write-back runs at once on the thread
    // that hands it over.
    void Start(aioInstance* aio);
    // Never waits for the device while started: every write-back waits for the worker, or, when no
    // worker takes them, is set aside as SetAsideWaiting does.
    void Submit(qelKmtWriteBack&& writeBack);
    // Waits for the write-backs handed over; later ones run at once.
    void Stop();
    // For a close whose flush of every table follows: the write-backs not yet started are set aside
    // unwritten, and Settle drops them when that flush made their pages durable, else runs them.
    // Waiting for them at a close costs a device flush each, which under a large install's
    // write-out is tens of milliseconds.
    void SetAsideWaiting();
    void Settle(bool flushed);

private:
    static void RunOnWorker(void* context, aioInstance* instance, aioAsyncOp op);
    void RunWaiting();
    void SetAsideWaitingLocked();

    std::mutex m_mutex;
    std::condition_variable m_idle;
    aioInstance* m_aio = nullptr;
    std::deque<qelKmtWriteBack> m_waiting;
    std::deque<qelKmtWriteBack> m_setAside;
    bool m_running = false;  // a worker (or a submitter it failed to reach) is taking them
};
