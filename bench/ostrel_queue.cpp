// BlockingQueue throughput against a plain mutex-and-condition-variable queue, with equal numbers
// of producers and consumers.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Ostrel/Containers.h"

namespace {

// Times a complete exchange: each iteration builds a new queue, starts the consumers and then the
// producers, and ends once all of them are joined. Exchange drives both queue types through the
// same Push and Pop calls, so they face the same load. Producers send only non-negative numbers,
// which leaves -1 free to tell a consumer to stop.
constexpr int k_perProducer = 50000;

class PlainQueue {
public:
    void Push(int v) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(v);
        }
        // The lock is already released here, so the woken consumer need not wait for this thread
        // to let go of it.
        m_ready.notify_one();
    }
    bool Pop(int& v) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers spurious wakeups and values pushed before the wait began.
        m_ready.wait(lock, [this] { return !m_queue.empty(); });
        v = m_queue.front();
        m_queue.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<int> m_queue;
};

template <class Queue>
void Exchange(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Queue queue;
        std::vector<std::thread> threads;
        for (int c = 0; c < pairs; ++c) {
            threads.emplace_back([&] {
                int v;
                for (;;) {
                    if (!queue.Pop(v)) continue;
                    if (v < 0) return;
                    benchmark::DoNotOptimize(v);
                }
            });
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < pairs; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < k_perProducer; ++i) queue.Push(i);
            });
        }
        for (auto& t : producers) t.join();
        // One stop value per consumer, pushed only after the producers are joined so that it
        // queues behind all the data. A consumer returns on its first one and leaves the rest to
        // the others.
        for (int c = 0; c < pairs; ++c) queue.Push(-1);
        for (auto& t : threads) t.join();
    }
    // Stop values are not counted: 8 pairs make 400000 items per iteration.
    state.SetItemsProcessed(state.iterations() * pairs * k_perProducer);
}

void BM_BlockingQueue(benchmark::State& state) {
    Exchange<Ostrel::Util::BlockingQueue<int>>(state);
}
void BM_MutexConditionQueue(benchmark::State& state) {
    Exchange<PlainQueue>(state);
}
BENCHMARK(BM_BlockingQueue)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexConditionQueue)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
