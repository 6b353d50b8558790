// Graphs of small jobs on worker pools. A job takes up to four inputs and hands its one output to
// the input of at most one successor; a failed job hands the successor an empty marker instead, and
// the successor then fails without running. The controller's owner pumps it to move results along.
#pragma once

#include <cstdint>
#include <utility>

#include "Ostrel/Lock.h"

namespace Ostrel {
namespace Thread {
class ThreadPoolRecord;
}

namespace Jobs {

// One counted reference to a RefCounted object.
template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* object) : m_object(object) {  // NOLINT: implicit, as a plain pointer converts
        if (m_object) m_object->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_object) {}
    RefPtr(RefPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    template <class U>
    RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}  // NOLINT
    ~RefPtr() {
        if (m_object) m_object->Release();
    }
    RefPtr& operator=(const RefPtr& other) {
        RefPtr copy(other);
        std::swap(m_object, copy.m_object);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    RefPtr& operator=(T* object) {
        RefPtr copy(object);
        std::swap(m_object, copy.m_object);
        return *this;
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const RefPtr& other) const { return m_object == other.m_object; }

    // Hands the reference to the caller.
    T* Detach() {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }
    // Takes over a reference the caller holds.
    static RefPtr Adopt(T* object) {
        RefPtr ptr;
        ptr.m_object = object;
        return ptr;
    }

private:
    T* m_object = nullptr;
};

// Job-specific data derives from it; a bare JobData is the failure marker.
class JobData : public Ostrel::Lock::RefCounted {};

class Job : public Ostrel::Lock::RefCounted {
public:
    static constexpr int32_t k_maxInputs = 4;

    explicit Job(int32_t inputCount);
    ~Job() override;

    virtual bool Execute() = 0;
    virtual int32_t GetJobClass() = 0;
    virtual bool IsReady() const;

    int32_t GetNumInputs() const { return m_inputCount; }
    bool IsInputSet(int32_t index) const;
    // An index outside 0 to 3 changes nothing.
    void SetInputData(int32_t index, JobData* data);
    JobData* GetInputData(int32_t index) const;
    RefPtr<JobData> GetOutputData() const { return m_output; }
    void ConnectTo(const RefPtr<Job>& successor, int32_t input);
    void MonitoredExecute();
    bool DidFail() const { return !m_succeeded; }
    bool IsPropagatingFailure() const { return m_propagatingFailure; }
    // The successor after handing it the result; null when there is none or its input is not 0 to 3.
    RefPtr<Job> ForwardOutput();

    bool RunsOnPumpingThread() const { return m_runOnPumpingThread; }
    void SetRunOnPumpingThread(bool pumping) { m_runOnPumpingThread = pumping; }

protected:
    void SetOutputData(JobData* data) { m_output = data; }

private:
    int32_t m_inputCount;
    RefPtr<JobData> m_inputs[k_maxInputs];
    RefPtr<JobData> m_output;
    RefPtr<Job> m_successor;
    int32_t m_successorInput = 0;
    bool m_runOnPumpingThread = false;
    bool m_succeeded = true;
    bool m_propagatingFailure = false;
};

class WorkerPool {
public:
    struct Internal;

    // n threads, also the most jobs started per pump.
    explicit WorkerPool(int32_t n);
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    virtual bool RunOnThread(uint32_t (*entry)(void*), void* argument);

    void QueueJob(const RefPtr<Job>& job);
    // True while work remains.
    bool Pump();
    bool RunJob(const RefPtr<Job>& job);
    RefPtr<Job> GetCompletedJob();
    void Abort();
    void Restart();
    int32_t GetPendingJobCount() const;
    int32_t GetNumCompletedJobs() const;
    int32_t GetNumRunningJobs() const;
    int32_t GetOutstandingJobCount() const;

private:
    void Complete(Job* job);
    static uint32_t RunPooledJob(void* argument);

    Internal* m_state;
    int32_t m_jobsPerPump;
};

class JobController {
public:
    struct Internal;

    JobController();
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    virtual WorkerPool* CreateWorkerPool(int32_t threadCount) const;

    int32_t CreateThreadPool(int32_t threadCount);
    // A pool number that names no pool changes nothing.
    void MapJobClass(int32_t jobClass, int32_t poolNumber);
    // False when the job is not ready or there is no pool for it.
    bool SubmitJob(const RefPtr<Job>& job);
    bool Pump();
    int32_t GetPendingJobCount() const;
    int32_t GetPendingJobCount(int32_t poolNumber) const;
    void Abort_Async();
    // Returns once no pool has a running job.
    void Abort();
    void Restart();

private:
    Internal* m_state;
};

class WorkOrder {
public:
    struct Internal;

    WorkOrder();
    ~WorkOrder();
    WorkOrder(const WorkOrder&) = delete;
    WorkOrder& operator=(const WorkOrder&) = delete;

    int32_t AddJob(const RefPtr<Job>& job);
    RefPtr<Job> GetJob(int32_t number) const;
    bool Connect(int32_t source, int32_t target, int32_t input);
    bool IsInputConnected(int32_t target, int32_t input) const;
    int32_t GetNextJob(int32_t source) const;
    bool CheckForCycle(int32_t start) const;
    bool Validate() const;
    void BuildJobGraph();
    bool SubmitTo(JobController& controller);

private:
    Internal* m_state;
};

}  // namespace Jobs
}  // namespace Ostrel
