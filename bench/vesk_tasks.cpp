// Task posting onto the task threads against a plain mutex, condition variable and deque pool,
// and the operation states' lock word against the standard mutexes.
#include <benchmark/benchmark.h>
#include "async_state/async_state.h"
#include "async_state/task_scheduler.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {
constexpr int kTasks = 1000000;

std::atomic<int> g_done{0};
void EmptyTask(void*) { g_done.fetch_add(1, std::memory_order_relaxed); }

// The reference: one queue under one mutex, notify_one per post.
class PlainPool {
public:
    explicit PlainPool(int workers) {
        for (int i = 0; i < workers; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& t : m_threads) t.join();
    }
    void Add(void (*f)(void*), void* c) {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_queue.emplace_back(f, c);
        }
        m_cv.notify_one();
    }

private:
    void Run() {
        for (;;) {
            std::pair<void (*)(void*), void*> task;
            {
                std::unique_lock<std::mutex> l(m_mutex);
                m_cv.wait(l, [&] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                task = m_queue.front();
                m_queue.pop_front();
            }
            task.first(task.second);
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<void (*)(void*), void*>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_stop = false;
};

template <class Post>
void PostFrom(int posters, Post post) {
    g_done = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            int share = kTasks / posters + (p < kTasks % posters ? 1 : 0);
            for (int i = 0; i < share; ++i) post();
        });
    for (auto& t : threads) t.join();
    while (g_done.load(std::memory_order_relaxed) < kTasks) std::this_thread::yield();
}

void BM_TaskThreads(benchmark::State& state) {
    veskDefaultTaskScheduler scheduler;
    scheduler.Initialize(uint32_t(state.range(1)), ~0ull, ocThreadPriorityNormal);
    for (auto _ : state)
        PostFrom(int(state.range(0)), [&] { scheduler.Add(EmptyTask, nullptr, veskTaskPriorityNormal); });
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_PlainPool(benchmark::State& state) {
    PlainPool pool(int(state.range(1)));
    for (auto _ : state) PostFrom(int(state.range(0)), [&] { pool.Add(EmptyTask, nullptr); });
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void PostersAndWorkers(benchmark::internal::Benchmark* b) {
    b->ArgNames({"posters", "workers"});
    for (int w : {2, 8})
        for (int p : {1, 2, 8}) b->Args({p, w});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}
BENCHMARK(BM_TaskThreads)->Apply(PostersAndWorkers);
BENCHMARK(BM_PlainPool)->Apply(PostersAndWorkers);

void BM_LockWordWrite(benchmark::State& state) {
    std::atomic<int64_t> word{0};
    for (auto _ : state) {
        veskLockWordReleaseWrite(veskLockWordWrite(word));
        benchmark::ClobberMemory();
    }
}
void BM_LockWordRead(benchmark::State& state) {
    std::atomic<int64_t> word{0};
    for (auto _ : state) {
        veskLockWordReleaseRead(veskLockWordRead(word));
        benchmark::ClobberMemory();
    }
}
void BM_StdMutex(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
        benchmark::ClobberMemory();
    }
}
void BM_StdSharedMutexShared(benchmark::State& state) {
    std::shared_mutex m;
    for (auto _ : state) {
        m.lock_shared();
        m.unlock_shared();
        benchmark::ClobberMemory();
    }
}
void BM_StdSharedMutexExclusive(benchmark::State& state) {
    std::shared_mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LockWordWrite);
BENCHMARK(BM_LockWordRead);
BENCHMARK(BM_StdMutex);
BENCHMARK(BM_StdSharedMutexShared);
BENCHMARK(BM_StdSharedMutexExclusive);
}  // namespace

BENCHMARK_MAIN();
