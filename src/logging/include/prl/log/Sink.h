// Destinations of log entries and the process-wide registry that every finished statement is
// handed to, under one lock.
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "prl/log/Log.h"

namespace Ostrel::Util {
template <class T>
class BlockingQueue;
}

namespace prl::log {

class Sink {
public:
    virtual ~Sink() {}
    virtual void Commit(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Flush() {}
    // Runs under the registry lock: must neither log nor throw.
    virtual void Push(const Entry& entry) { Commit(entry); }
};

class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() {}
};

// A plain, non-recursive mutex.
class LogMutex : public Mutex {
public:
    void Lock() override { m_mutex.lock(); }
    void Unlock() override { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

Mutex* CreateMutex();
void DestroyMutex(Mutex* mutex);

// Starts the sink and lists it (once). The caller owns it until Shutdown.
void RegisterSink(Sink* sink);
// Stops and unlists the sink; it is not deleted.
void UnregisterSink(Sink* sink);
void DispatchEntry(const Entry& entry);
void Startup();
// Stops and deletes every registered sink.
void Shutdown();

// A sink with its own writer thread and queue; Push queues a copy, the writer commits it.
class ThreadedSink : public Sink {
public:
    using Queue = Ostrel::Util::BlockingQueue<Entry*>;

    ThreadedSink();
    ~ThreadedSink() override;

    // Starts the writer; a started sink stays as it is. Throws "thread constructor failed".
    void Start() override;
    void Stop() override;
    // Returns once every entry pushed before the call has been committed.
    void Flush() override;
    void Push(const Entry& entry) override;
    virtual void Initialize() {}
    virtual void Shutdown() {}

protected:
    void Run(Queue* queue);
    // Installs the replacement queue and ends the writer through the old queue's end marker.
    void StopThread(Queue* replacement);

private:
    // Guards the swap of the queue against pushes, so that no entry lands behind an end marker.
    std::mutex m_swap;
    std::atomic<Queue*> m_queue{nullptr};
    std::thread m_writer;
};

// Writes each entry's line and a line feed to a stream owned elsewhere, flushing every line.
class StreamSink : public ThreadedSink {
public:
    explicit StreamSink(std::ostream& stream) : m_stream(stream) {}
    ~StreamSink() override;
    void Commit(const Entry& entry) override;
    void Flush() override;

private:
    std::ostream& m_stream;
};

class NullSink : public Sink {
public:
    void Commit(const Entry&) override {}
};

// A log file. A file that cannot be opened makes a sink that discards every entry.
class FileSink : public Sink {
public:
    FileSink(const std::string& path, bool append);
    ~FileSink() override;
    void Commit(const Entry& entry) override;
    void Flush() override;

    // The path with "-" and the current UTC time (YYYYMMDDTHHMMSS) inserted before its last dot.
    static std::string GenerateNameWithTimestamp(const std::string& path);

private:
    std::ofstream m_file;
    Sink* m_inner;
};

// Writes each line to standard error.
class DebugSink : public Sink {
public:
    void Commit(const Entry& entry) override;

private:
    std::ostringstream m_text;
};

}  // namespace prl::log
