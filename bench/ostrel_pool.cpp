// An empty logical thread on a pool, from CreateFromPool to WaitForever, against starting a thread
// for it and against a plain mutex-and-condition-variable pool of one worker.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "Ostrel/ThreadPool.h"

namespace {

// Times the round trip of an empty task, from starting it to knowing that it has ended. It is run
// as a logical thread from an Ostrel pool, as a newly created Ostrel thread, and on PlainPool,
// which keeps one worker. In PlainPool the caller and the worker share one mutex: m_wake tells the
// worker of a task or a stop, and m_done tells the caller that the work is finished.
uint32_t Empty(void*) {
    return 0;
}

void BM_PoolLogicalThread(benchmark::State& state) {
    Ostrel::Thread::ThreadPoolRecord* pool = nullptr;
    Ostrel::Thread::CreatePool(pool, 1, 1, 0, 1);
    for (auto _ : state) {
        Ostrel::Thread::ThreadRecord* record = nullptr;
        // Retries until the pool grants a logical thread, so any refused attempts are part of the
        // measured time.
        while (!Ostrel::Thread::CreateFromPool(pool, Empty, nullptr, record, 0, 0)) {
        }
        Ostrel::Thread::WaitForever(record);
        Ostrel::Thread::Close(record);
    }
    Ostrel::Thread::ClosePool(pool);
}
BENCHMARK(BM_PoolLogicalThread)->UseRealTime();

void BM_CreateThread(benchmark::State& state) {
    for (auto _ : state) {
        Ostrel::Thread::ThreadRecord* record = nullptr;
        Ostrel::Thread::Create(Empty, nullptr, record, "bench", 0, 0);
        Ostrel::Thread::WaitForever(record);
        Ostrel::Thread::Close(record);
    }
}
BENCHMARK(BM_CreateThread)->UseRealTime();

class PlainPool {
public:
    PlainPool() : m_worker([this] { Run(); }) {}
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_worker.join();
    }
    void RunAndWait(uint32_t (*entry)(void*), void* argument) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_tasks.push_back([=] { entry(argument); });
        m_wake.notify_one();
        // Both tests are needed: the worker removes a task before running it, so an empty queue
        // alone could mean that the task is still in progress.
        m_done.wait(lock, [this] { return m_tasks.empty() && !m_busy; });
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            // A stop request wins over queued tasks.
            if (m_stop) return;
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_busy = true;
            // Released during the task so that callers can take the mutex, then taken again before
            // m_busy changes.
            lock.unlock();
            task();
            lock.lock();
            m_busy = false;
            m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    std::deque<std::function<void()>> m_tasks;
    bool m_busy = false;
    bool m_stop = false;
    // Declared last so that the mutex, conditions, queue and flags are all constructed before the
    // thread enters Run.
    std::thread m_worker;
};

void BM_PlainPool(benchmark::State& state) {
    PlainPool pool;
    for (auto _ : state) pool.RunAndWait(Empty, nullptr);
}
BENCHMARK(BM_PlainPool)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
