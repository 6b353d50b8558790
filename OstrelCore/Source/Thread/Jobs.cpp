/*
 * Runs jobs on thread pools and passes a job's output to an input of its successor. WorkOrder
 * checks and links a set of jobs and submits connected ones whose inputs are already set;
 * JobController picks a pool by job class; WorkerPool runs the job and puts it on its completed
 * queue. JobController::Pump drives the rest: it collects completed jobs, forwards their outputs,
 * submits successors that became ready and starts pending jobs, so no pending job starts until
 * somebody calls it.
 */
#include "Ostrel/Jobs.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "Ostrel/Containers.h"
#include "Ostrel/ThreadPool.h"

namespace Ostrel {
namespace Jobs {

namespace {

class ScopedMutex {
public:
    explicit ScopedMutex(Ostrel::Lock::Mutex& mutex) : m_mutex(mutex) { Ostrel::Lock::MutexEnter(m_mutex); }
    ~ScopedMutex() { Ostrel::Lock::MutexLeave(m_mutex); }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;

private:
    Ostrel::Lock::Mutex& m_mutex;
};

bool ValidInputIndex(int32_t index) {
    return index >= 0 && index < Job::k_maxInputs;
}

}  // namespace

// Job

Job::Job(int32_t inputCount) : m_inputCount(inputCount > k_maxInputs ? k_maxInputs : inputCount) {}

Job::~Job() = default;

bool Job::IsInputSet(int32_t index) const {
    if (index < 0 || index >= m_inputCount) return false;
    return static_cast<bool>(m_inputs[index]);
}

void Job::SetInputData(int32_t index, JobData* data) {
    if (!ValidInputIndex(index)) return;
    m_inputs[index] = data;
}

JobData* Job::GetInputData(int32_t index) const {
    return ValidInputIndex(index) ? m_inputs[index].Get() : nullptr;
}

void Job::ConnectTo(const RefPtr<Job>& successor, int32_t input) {
    m_successor = successor;
    m_successorInput = input;
}

bool Job::IsReady() const {
    // A job with a count of zero or less needs no input and is ready at once. The constructor caps
    // the count at k_maxInputs, which keeps the loop inside m_inputs.
    if (m_inputCount <= 0) return true;
    for (int32_t i = 0; i < m_inputCount; ++i) {
        if (!m_inputs[i]) return false;
    }
    return true;
}

void Job::MonitoredExecute() {
    // After a failure upstream Execute is skipped, yet the job still counts as finished and
    // forwards its own failure.
    m_succeeded = m_propagatingFailure ? false : Execute();
}

RefPtr<Job> Job::ForwardOutput() {
    // An input index outside 0 to 3 would write beside the successor's inputs: nothing is forwarded.
    if (!m_successor || !ValidInputIndex(m_successorInput)) return RefPtr<Job>();
    if (m_succeeded && m_output) {
        m_successor->SetInputData(m_successorInput, m_output.Get());
        m_output = nullptr;
    } else {
        // A failed job, or one that succeeded without output, fills the input with a fresh
        // JobData, so the successor can become ready and fail in turn. If A fails in a chain A, B,
        // C, neither B nor C executes, but both pass through the pools and the chain ends.
        m_successor->SetInputData(m_successorInput, new JobData());
        m_successor->m_propagatingFailure = true;
    }
    return m_successor;
}

// WorkerPool

struct WorkerPool::Internal {
    // Jobs started but not yet collected: raised before a job can reach completed, lowered when it
    // is collected or discarded.
    std::atomic<int32_t> outstanding{0};
    std::atomic<bool> aborted{false};
    Ostrel::Thread::ThreadPoolRecord* threads = nullptr;
    Ostrel::Util::ThreadSafeQueue<RefPtr<Job>> pending;
    Ostrel::Util::ThreadSafeQueue<Job*> completed;  // each carries one reference
};

namespace {
struct PooledRun {
    WorkerPool* pool;
    Job* job;
};
}  // namespace

WorkerPool::WorkerPool(int32_t n) : m_state(new Internal()), m_jobsPerPump(n) {
    const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
    m_state->threads = new Ostrel::Thread::ThreadPoolRecord(count, count, 0, 1);
}

WorkerPool::~WorkerPool() {
    // Every worker finishes its job before it stops.
    Ostrel::Thread::ClosePool(m_state->threads);
    m_state->threads = nullptr;
    Job* job = nullptr;
    while (m_state->completed.Pop(job)) job->Release();
    delete m_state;
}

bool WorkerPool::RunOnThread(uint32_t (*entry)(void*), void* argument) {
    return Ostrel::Thread::CreateFromPool(m_state->threads, entry, argument, 0, 0);
}

void WorkerPool::Complete(Job* job) {
    m_state->completed.Push(job);
}

uint32_t WorkerPool::RunPooledJob(void* argument) {
    auto* run = static_cast<PooledRun*>(argument);
    WorkerPool* pool = run->pool;
    Job* job = run->job;
    delete run;
    job->MonitoredExecute();
    pool->Complete(job);  // the reference taken by RunJob goes with it
    // The job must not be touched any more: the pumping thread may already have released the last
    // reference.
    sched_yield();
    return 0;
}

void WorkerPool::QueueJob(const RefPtr<Job>& job) {
    if (!job) return;
    // A job that will only pass on a failure needs no thread. It goes straight to completed,
    // counted and referenced like one that ran, so GetCompletedJob handles both alike.
    if (job->IsPropagatingFailure()) {
        job->MonitoredExecute();
        m_state->outstanding.fetch_add(1);
        job->AddRef();
        Complete(job.Get());
        return;
    }
    m_state->pending.Push(job);
}

bool WorkerPool::RunJob(const RefPtr<Job>& job) {
    if (m_state->aborted.load() || !job) return false;
    // Counted before the start, since a fast worker may complete the job before RunOnThread
    // returns.
    m_state->outstanding.fetch_add(1);
    // Reached from JobController::Pump, such a job executes with the controller's mutex held, so a
    // long one holds up everybody who submits.
    if (job->RunsOnPumpingThread()) {
        job->MonitoredExecute();
        job->AddRef();
        Complete(job.Get());
        sched_yield();
        return true;
    }
    job->AddRef();
    auto* run = new PooledRun{this, job.Get()};
    // No thread took the job: the argument, the reference and the count are all taken back, and
    // the false result leaves the job in pending.
    if (!RunOnThread(RunPooledJob, run)) {
        delete run;
        job->Release();
        m_state->outstanding.fetch_sub(1);
        return false;
    }
    return true;
}

bool WorkerPool::Pump() {
    if (m_state->aborted.load()) {
        Job* job = nullptr;
        while (m_state->completed.Pop(job)) {
            m_state->outstanding.fetch_sub(1);
            job->Release();
        }
    }
    // With 4 jobs per pump and 10 pending, three calls start 4, 4 and 2. A job is popped only
    // after RunJob accepted it, so a failed start is tried again and the order is kept.
    for (int32_t i = 0; i < m_jobsPerPump && m_state->pending.Size() != 0; ++i) {
        RefPtr<Job> job = m_state->pending.Front();
        if (RunJob(job)) m_state->pending.Pop();
    }
    return m_state->outstanding.load() != 0 || m_state->pending.Size() != 0 || m_state->completed.Size() != 0;
}

RefPtr<Job> WorkerPool::GetCompletedJob() {
    Job* job = nullptr;
    if (!m_state->completed.Pop(job)) return RefPtr<Job>();
    m_state->outstanding.fetch_sub(1);
    RefPtr<Job> held = RefPtr<Job>::Adopt(job);
    // After an abort the result is discarded: held drops the reference on return, and the caller
    // sees an empty pointer as if nothing had completed.
    if (m_state->aborted.load()) return RefPtr<Job>();
    return held;
}

void WorkerPool::Abort() {
    while (m_state->pending.Pop()) {
    }
    m_state->aborted.store(true);
    // Discarded jobs count as collected, or Abort of the controller would wait for them for ever.
    Job* job = nullptr;
    // Jobs still on a thread are not stopped; they reach completed later, where Pump discards them
    // while aborted is set.
    while (m_state->completed.Pop(job)) {
        m_state->outstanding.fetch_sub(1);
        job->Release();
    }
}

void WorkerPool::Restart() {
    m_state->aborted.store(false);
}

int32_t WorkerPool::GetPendingJobCount() const {
    return static_cast<int32_t>(m_state->pending.Size());
}

int32_t WorkerPool::GetNumCompletedJobs() const {
    return static_cast<int32_t>(m_state->completed.Size());
}

int32_t WorkerPool::GetNumRunningJobs() const {
    return m_state->outstanding.load() - GetNumCompletedJobs();
}

int32_t WorkerPool::GetOutstandingJobCount() const {
    return m_state->outstanding.load();
}

// JobController

struct JobController::Internal {
    std::vector<WorkerPool*> pools;
    // Maps a job class to an index in pools; a class without an entry goes to pool 0.
    std::map<int32_t, int32_t> classMap;
    mutable Ostrel::Lock::Mutex mutex;
};

JobController::JobController() : m_state(new Internal()) {
    Ostrel::Lock::MutexCreate(m_state->mutex);
}

JobController::~JobController() {
    for (WorkerPool* pool : m_state->pools) delete pool;
    Ostrel::Lock::MutexDestroy(m_state->mutex);
    delete m_state;
}

WorkerPool* JobController::CreateWorkerPool(int32_t threadCount) const {
    return new WorkerPool(threadCount);
}

int32_t JobController::CreateThreadPool(int32_t threadCount) {
    ScopedMutex lock(m_state->mutex);
    m_state->pools.push_back(CreateWorkerPool(threadCount));
    return static_cast<int32_t>(m_state->pools.size()) - 1;
}

void JobController::MapJobClass(int32_t jobClass, int32_t poolNumber) {
    ScopedMutex lock(m_state->mutex);
    if (poolNumber < 0 || poolNumber >= static_cast<int32_t>(m_state->pools.size())) return;
    m_state->classMap[jobClass] = poolNumber;
}

bool JobController::SubmitJob(const RefPtr<Job>& job) {
    // Pump calls this with the mutex already held, so the mutex has to allow a second entry by the
    // same thread.
    ScopedMutex lock(m_state->mutex);
    if (!job || !job->IsReady() || m_state->pools.empty()) return false;
    int32_t number = 0;
    const auto found = m_state->classMap.find(job->GetJobClass());
    if (found != m_state->classMap.end()) number = found->second;
    m_state->pools[static_cast<size_t>(number)]->QueueJob(job);
    return true;
}

bool JobController::Pump() {
    ScopedMutex lock(m_state->mutex);
    // Completed jobs are collected from every pool before any pool is pumped, so a successor made
    // ready here can start in the same call, even in a pool with a lower number. A successor with
    // two connected inputs is submitted by whichever output arrives last.
    for (WorkerPool* pool : m_state->pools) {
        while (RefPtr<Job> job = pool->GetCompletedJob()) {
            RefPtr<Job> successor = job->ForwardOutput();
            if (successor && successor->IsReady()) SubmitJob(successor);
        }
    }
    bool busy = false;
    for (WorkerPool* pool : m_state->pools) {
        if (pool->Pump()) busy = true;
    }
    return busy;
}

int32_t JobController::GetPendingJobCount() const {
    ScopedMutex lock(m_state->mutex);
    int32_t total = 0;
    for (WorkerPool* pool : m_state->pools) total += pool->GetPendingJobCount();
    return total;
}

int32_t JobController::GetPendingJobCount(int32_t poolNumber) const {
    ScopedMutex lock(m_state->mutex);
    if (poolNumber < 0 || poolNumber >= static_cast<int32_t>(m_state->pools.size())) return 0;
    return m_state->pools[static_cast<size_t>(poolNumber)]->GetPendingJobCount();
}

void JobController::Abort_Async() {
    ScopedMutex lock(m_state->mutex);
    for (WorkerPool* pool : m_state->pools) pool->Abort();
}

void JobController::Abort() {
    Abort_Async();
    for (;;) {
        bool running = false;
        {
            ScopedMutex lock(m_state->mutex);
            for (WorkerPool* pool : m_state->pools) {
                // Outstanding above completed means jobs are still on a thread: 3 against 1 leaves
                // two. The lock is dropped before the sleep, so other callers get in between the
                // rounds.
                if (pool->GetOutstandingJobCount() != pool->GetNumCompletedJobs()) running = true;
                pool->Pump();
            }
        }
        if (!running) return;
        usleep(10 * 1000);
    }
}

void JobController::Restart() {
    ScopedMutex lock(m_state->mutex);
    for (WorkerPool* pool : m_state->pools) pool->Restart();
}

// WorkOrder

struct WorkOrder::Internal {
    struct ConnectionInfo {
        int32_t source;
        int32_t target;
        int32_t input;
    };
    std::vector<RefPtr<Job>> jobs;
    std::vector<ConnectionInfo> connections;

    bool IsJob(int32_t number) const { return number >= 0 && number < static_cast<int32_t>(jobs.size()); }
};

WorkOrder::WorkOrder() : m_state(new Internal()) {}

WorkOrder::~WorkOrder() {
    delete m_state;
}

int32_t WorkOrder::AddJob(const RefPtr<Job>& job) {
    m_state->jobs.push_back(job);
    return static_cast<int32_t>(m_state->jobs.size()) - 1;
}

RefPtr<Job> WorkOrder::GetJob(int32_t number) const {
    if (!m_state->IsJob(number)) return RefPtr<Job>();
    return m_state->jobs[static_cast<size_t>(number)];
}

bool WorkOrder::Connect(int32_t source, int32_t target, int32_t input) {
    if (!m_state->IsJob(source) || !m_state->IsJob(target) || input < 0) return false;
    const RefPtr<Job>& targetJob = m_state->jobs[static_cast<size_t>(target)];
    if (!targetJob || input >= targetJob->GetNumInputs()) return false;
    if (GetNextJob(source) != -1) return false;
    if (IsInputConnected(target, input)) return false;
    if (targetJob->IsInputSet(input)) return false;
    m_state->connections.push_back({source, target, input});
    return true;
}

bool WorkOrder::IsInputConnected(int32_t target, int32_t input) const {
    for (const auto& c : m_state->connections) {
        if (c.target == target && c.input == input) return true;
    }
    return false;
}

int32_t WorkOrder::GetNextJob(int32_t source) const {
    for (const auto& c : m_state->connections) {
        if (c.source == source) return c.target;
    }
    return -1;
}

// Connect allows one successor per job, so the walk follows a single path. With 0 to 1, 1 to 2 and
// 2 to 0 it adds 1 and 2 to seen, then meets 0 again and reports a cycle.
bool WorkOrder::CheckForCycle(int32_t start) const {
    if (start == -1) return false;
    std::set<int32_t> seen{start};
    for (int32_t current = start;;) {
        const int32_t next = GetNextJob(current);
        if (next == -1) return false;
        if (!seen.insert(next).second) return true;
        current = next;
    }
}

bool WorkOrder::Validate() const {
    for (int32_t n = 0; n < static_cast<int32_t>(m_state->jobs.size()); ++n) {
        if (CheckForCycle(n)) return false;
        const RefPtr<Job>& job = m_state->jobs[static_cast<size_t>(n)];
        if (!job) return false;
        for (int32_t i = 0; i < job->GetNumInputs(); ++i) {
            // Equal answers mean that the input has neither a source nor data, and would never be
            // filled, or has both, and its data would be overwritten. Exactly one of the two is
            // accepted.
            if (IsInputConnected(n, i) == job->IsInputSet(i)) return false;
        }
    }
    return true;
}

void WorkOrder::BuildJobGraph() {
    for (const auto& c : m_state->connections) {
        m_state->jobs[static_cast<size_t>(c.source)]->ConnectTo(GetJob(c.target), c.input);
    }
}

bool WorkOrder::SubmitTo(JobController& controller) {
    if (!Validate()) return false;
    BuildJobGraph();
    // Ready jobs are gathered before the first is submitted. With 0 feeding 1 and 1 feeding 2,
    // another thread's Pump could finish 0 and fill the input of 1 meanwhile; a test made then
    // would submit 1 a second time.
    std::vector<RefPtr<Job>> ready;
    for (const auto& c : m_state->connections) {
        const RefPtr<Job>& job = m_state->jobs[static_cast<size_t>(c.source)];
        if (job->IsReady()) ready.push_back(job);
    }
    for (const RefPtr<Job>& job : ready) controller.SubmitJob(job);
    return true;
}

}  // namespace Jobs
}  // namespace Ostrel
