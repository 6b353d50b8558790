#include "prl/log/Sink.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "LogInternal.h"
#include "Ostrel/Containers.h"

namespace prl::log {

namespace {

std::atomic<bool> s_inited{false};

struct SinkRegistry {
    Mutex* lock = CreateMutex();
    std::vector<Sink*> sinks;
};

// Created once and never freed: statements may end on other threads, or in exit handlers, while
// logging shuts down, and must always find a lock to take. Shutdown empties the list instead.
SinkRegistry& Registry() {
    static SinkRegistry* const registry = new SinkRegistry();
    return *registry;
}

class RegistryLock {
public:
    explicit RegistryLock(SinkRegistry& registry) : m_lock(*registry.lock) { m_lock.Lock(); }
    ~RegistryLock() { m_lock.Unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    Mutex& m_lock;
};

// The thread that runs static initialisers gets its state word here, as it logs first.
const bool s_staticInit = (Registry(), GetThreadState(), true);

}  // namespace

namespace internal {

bool IsStarted() {
    return s_inited.load(std::memory_order_acquire);
}

}  // namespace internal

Mutex* CreateMutex() {
    return new LogMutex();
}

void DestroyMutex(Mutex* mutex) {
    delete mutex;
}

void RegisterSink(Sink* sink) {
    if (!sink) return;
    sink->Start();
    SinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    if (std::find(registry.sinks.begin(), registry.sinks.end(), sink) == registry.sinks.end())
        registry.sinks.push_back(sink);
}

void UnregisterSink(Sink* sink) {
    SinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    auto it = std::find(registry.sinks.begin(), registry.sinks.end(), sink);
    if (it == registry.sinks.end()) return;
    sink->Stop();
    *it = registry.sinks.back();
    registry.sinks.pop_back();
}

void DispatchEntry(const Entry& entry) {
    SinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    for (Sink* sink : registry.sinks) sink->Push(entry);
}

void Startup() {
    s_inited.store(true, std::memory_order_release);
}

void Shutdown() {
    if (!s_inited.exchange(false, std::memory_order_acq_rel)) return;
    SinkRegistry& registry = Registry();
    RegistryLock hold(registry);
    for (Sink* sink : registry.sinks) {
        sink->Stop();
        delete sink;
    }
    registry.sinks.clear();
}

// Threaded sink.

ThreadedSink::ThreadedSink() = default;

ThreadedSink::~ThreadedSink() {
    Stop();
    // A queue left without a writer (its thread could not be started) goes with its entries.
    if (Queue* queue = m_queue.exchange(nullptr)) {
        Entry* entry = nullptr;
        while (queue->Size() && queue->Pop(entry)) delete entry;
        delete queue;
    }
}

void ThreadedSink::Start() {
    // A second start (a sink registered twice) keeps the running writer.
    if (m_writer.joinable()) return;
    Queue* queue = new Queue();
    {
        std::lock_guard<std::mutex> hold(m_swap);
        delete m_queue.exchange(queue);
    }
    try {
        m_writer = std::thread([this, queue] { Run(queue); });
    } catch (const std::system_error&) {
        throw std::runtime_error("thread constructor failed");
    }
}

void ThreadedSink::Push(const Entry& entry) {
    std::lock_guard<std::mutex> hold(m_swap);
    Queue* queue = m_queue.load();
    if (!queue) return;
    queue->Push(new Entry(entry));
}

void ThreadedSink::Run(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        // A false pop is a stale wake-up; only the end marker ends the writer.
        if (!queue->Pop(entry)) continue;
        if (!entry) return;
        Commit(*entry);
        delete entry;
    }
}

void ThreadedSink::StopThread(Queue* replacement) {
    Queue* old;
    {
        std::lock_guard<std::mutex> hold(m_swap);
        old = m_queue.exchange(replacement);
        if (old) old->Push(nullptr);
    }
    if (m_writer.joinable()) m_writer.join();
    delete old;
}

void ThreadedSink::Stop() {
    if (!m_writer.joinable()) return;
    StopThread(nullptr);
}

void ThreadedSink::Flush() {
    if (!m_writer.joinable()) return;
    Queue* queue = new Queue();
    StopThread(queue);
    try {
        m_writer = std::thread([this, queue] { Run(queue); });
    } catch (const std::system_error&) {
        throw std::runtime_error("thread constructor failed");
    }
}

// Stream sink.

StreamSink::~StreamSink() {
    // The writer calls Commit: it must end while this object is still whole.
    ThreadedSink::Stop();
    m_stream.flush();
}

void StreamSink::Commit(const Entry& entry) {
    m_stream << entry << '\n';
    m_stream.flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    m_stream.flush();
}

// File sink.

FileSink::FileSink(const std::string& path, bool append) : m_inner(nullptr) {
    if (append)
        m_file.open(path, std::ios::in | std::ios::out | std::ios::ate);
    else
        m_file.open(path, std::ios::out | std::ios::trunc);
    if (!m_file.is_open()) {
        m_file.clear();
        m_file.open(path, std::ios::out | std::ios::trunc);
    }
    if (m_file.is_open())
        m_inner = new StreamSink(m_file);
    else
        m_inner = new NullSink();
}

FileSink::~FileSink() {
    m_inner->Flush();
    delete m_inner;
    m_file.close();
}

void FileSink::Commit(const Entry& entry) {
    m_inner->Commit(entry);
}

void FileSink::Flush() {
    m_inner->Flush();
}

std::string FileSink::GenerateNameWithTimestamp(const std::string& path) {
    const time_t now = time(nullptr);
    struct tm fields;
    gmtime_r(&now, &fields);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &fields);
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path + "-" + stamp;
    return path.substr(0, dot) + "-" + stamp + path.substr(dot);
}

// Standard-error sink.

void DebugSink::Commit(const Entry& entry) {
    m_text << entry;
    std::fprintf(stderr, "%s\n", m_text.str().c_str());
    std::fflush(stderr);
    m_text.str(std::string());
    m_text.clear();
}

}  // namespace prl::log
