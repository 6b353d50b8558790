/*
 * Runs jobs through a JobController and checks the outcome against values worked out
 * independently. The tree tests build a file, hash its chunks in leaf jobs, combine the results
 * upward through a WorkOrder, and compare the root with a CRC computed by Python. Other tests
 * watch which pool ran a job, which connections an order accepts, and what abort and restart leave
 * behind. Jobs start and finish only while the test pumps the controller, so results are read
 * after Pump returns false. Process-wide counters of live objects must be back at zero once the
 * references are dropped.
 */
#include "Ostrel/Jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/ThreadPool.h"

using namespace Ostrel::Jobs;

namespace {

#ifdef PARLON_SANITIZE
// The chunk count has to be a power of four, because BuildTree joins nodes in groups of four until
// one is left. With 64 the levels hold 64, 16, 4 and 1 jobs, 85 in all; with 16 they hold 16, 4
// and 1, which is 21.
constexpr int k_chunks = 16;
#else
constexpr int k_chunks = 64;
#endif
constexpr size_t k_chunkSize = 1 << 20;

// Atomic because objects are created, and may be released, on pool threads as well as on the
// test's thread. Only CrcData objects are counted here; a plain JobData does not change the
// number.
std::atomic<int> s_dataAlive{0};
std::atomic<int> s_jobsAlive{0};

// The length travels with the CRC because joining two CRCs needs the byte count of the second
// part.
struct CrcData : JobData {
    CrcData(uint32_t c, uint64_t l) : crc(c), length(l) { s_dataAlive.fetch_add(1); }
    ~CrcData() override { s_dataAlive.fetch_sub(1); }
    uint32_t crc;
    uint64_t length;
};

// Counts every job alive, so that a job destroyed twice or never shows.
class CountedJob : public Job {
public:
    explicit CountedJob(int32_t inputs, int32_t jobClass = 0) : Job(inputs), m_class(jobClass) {
        s_jobsAlive.fetch_add(1);
    }
    ~CountedJob() override { s_jobsAlive.fetch_sub(1); }
    int32_t GetJobClass() override { return m_class; }
    // Incremented at the top of each Execute, before any early return, so a job that fails still
    // shows that it ran.
    std::atomic<int> runs{0};

protected:
    int32_t m_class;
};

class LeafCrc : public CountedJob {
public:
    LeafCrc(int fd, uint64_t offset, bool fail) : CountedJob(0), m_fd(fd), m_offset(offset), m_fail(fail) {}
    bool Execute() override {
        runs.fetch_add(1);
        if (m_fail) return false;
        std::vector<unsigned char> buffer(k_chunkSize);
        // pread takes its own offset and leaves the descriptor's file position alone, so leaves on
        // different threads can share one descriptor without a lock.
        const ssize_t n = pread(m_fd, buffer.data(), buffer.size(), static_cast<off_t>(m_offset));
        if (n <= 0) return false;
        // Only the n bytes really read are hashed and recorded as the length. A short read would
        // therefore show up as a wrong total at the root.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, buffer.data(), static_cast<uInt>(n)));
        SetOutputData(new CrcData(crc, static_cast<uint64_t>(n)));
        return true;
    }

private:
    int m_fd;
    uint64_t m_offset;
    bool m_fail;
};

// Folds four neighbouring parts into one. Input order is file order: input 0 must hold the
// earliest bytes, since a CRC depends on the sequence of the parts.
class CombineCrc : public CountedJob {
public:
    CombineCrc() : CountedJob(4) {}
    bool Execute() override {
        runs.fetch_add(1);
        // Zero is the CRC of no bytes, so the first round of the loop simply yields the first
        // part's CRC and no special case is needed.
        uint32_t crc = 0;
        uint64_t length = 0;
        for (int i = 0; i < GetNumInputs(); ++i) {
            auto* part = dynamic_cast<CrcData*>(GetInputData(i));
            // The cast gives null both for an input that is missing and for data that is not a
            // CrcData, so a failure marker can never be added in as a result.
            if (!part) return false;
            crc = static_cast<uint32_t>(crc32_combine(crc, part->crc, static_cast<z_off_t>(part->length)));
            length += part->length;
        }
        SetOutputData(new CrcData(crc, length));
        return true;
    }
};

class JobTree : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ostrel_jobs_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/chunks.bin";
        // The fixed seed makes the bytes the same in every run. The script writes the file first
        // and then prints its CRC, which gives an expected value that does not come from the job
        // code.
        const std::string command = "python3 -c \"import random,zlib,sys; d=random.Random(31).randbytes(" +
                                    std::to_string(k_chunks * k_chunkSize) + "); open(sys.argv[1],'wb').write(d); " +
                                    "print(zlib.crc32(d))\" " + m_path;
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        unsigned long crc = 0;
        ASSERT_EQ(fscanf(p, "%lu", &crc), 1);
        // pclose waits for the script to end, so the file is opened below only after its writer
        // has exited successfully.
        ASSERT_EQ(pclose(p), 0);
        m_expected = static_cast<uint32_t>(crc);
        m_fd = open(m_path.c_str(), O_RDONLY);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override {
        // TearDown also runs when an assertion ends SetUp early; the descriptor is then still -1
        // and must not be closed.
        if (m_fd >= 0) close(m_fd);
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
        EXPECT_EQ(s_jobsAlive.load(), 0);
        EXPECT_EQ(s_dataAlive.load(), 0);
    }

    // A 4-ary tree over the chunks; leaves[failing] fails.
    RefPtr<Job> BuildTree(WorkOrder& order, std::vector<RefPtr<CountedJob>>& all, int failing) {
        // Holds the order's numbers for the nodes of the current level, left to right. Passing -1
        // as the failing leaf matches no index, so every leaf then succeeds.
        std::vector<int32_t> level;
        for (int i = 0; i < k_chunks; ++i) {
            RefPtr<CountedJob> leaf = new LeafCrc(m_fd, static_cast<uint64_t>(i) * k_chunkSize, i == failing);
            // The sequence of insertions matters: leaves come first, then each level upward, with
            // the root last. The failure test computes positions in this vector from that layout.
            all.push_back(leaf);
            level.push_back(order.AddJob(leaf));
        }
        while (level.size() > 1) {
            std::vector<int32_t> next;
            for (size_t i = 0; i < level.size(); i += 4) {
                RefPtr<CountedJob> inner = new CombineCrc();
                all.push_back(inner);
                const int32_t n = order.AddJob(inner);
                // Child k feeds input k, which keeps the chunks in file order. For i = 4 the
                // parent takes nodes 4 to 7 of the level as its inputs 0 to 3.
                for (int k = 0; k < 4; ++k) EXPECT_TRUE(order.Connect(level[i + k], n, k));
                next.push_back(n);
            }
            level = next;
        }
        return order.GetJob(level[0]);
    }

    // Keeps pumping from the calling thread until the controller reports nothing left to do,
    // yielding between rounds so the workers get processor time.
    static void PumpUntilDone(JobController& controller) {
        while (controller.Pump()) sched_yield();
    }

    std::string m_dir, m_path;
    int m_fd = -1;
    uint32_t m_expected = 0;
};

}  // namespace

TEST_F(JobTree, CrcTreeOverChunksEqualsTheWholeFilesCrc) {
    // Declared outside the block so that the jobs outlive the controller and the order. Clearing
    // it afterwards drops the test's own references before TearDown counts the survivors.
    std::vector<RefPtr<CountedJob>> all;
    {
        JobController controller;
        EXPECT_EQ(controller.CreateThreadPool(4), 0);
        WorkOrder order;
        RefPtr<Job> root = BuildTree(order, all, -1);
        ASSERT_TRUE(order.Validate());
        ASSERT_TRUE(order.SubmitTo(controller));
        PumpUntilDone(controller);
        ASSERT_FALSE(root->DidFail());
        auto* result = dynamic_cast<CrcData*>(root->GetOutputData().Get());
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->crc, m_expected);
        EXPECT_EQ(result->length, k_chunks * k_chunkSize);
        for (const auto& job : all) EXPECT_EQ(job->runs.load(), 1);
    }
    all.clear();
}

TEST_F(JobTree, FailingLeafStopsOnlyItsAncestors) {
    std::vector<RefPtr<CountedJob>> all;
    {
        JobController controller;
        controller.CreateThreadPool(3);
        WorkOrder order;
        const int failing = 5;
        RefPtr<Job> root = BuildTree(order, all, failing);
        ASSERT_TRUE(order.SubmitTo(controller));
        PumpUntilDone(controller);

        // Ancestors of leaf 5: inner node 1 of the first level, then on up to the root.
        std::vector<int> ancestors;
        // Walks from the leaf to the root by position in the vector. With 64 chunks, leaf 5 has
        // parent 0 + 64 + 5/4 = 65, then 64 + 16 + 1/4 = 80, then 80 + 4 + 0/4 = 84, the root.
        // With 16 chunks the ancestors are 17 and 20.
        int index = failing, levelStart = 0, levelSize = k_chunks;
        while (levelSize > 1) {
            const int parent = levelStart + levelSize + (index - levelStart) / 4;
            ancestors.push_back(parent);
            index = parent;
            levelStart += levelSize;
            levelSize /= 4;
        }
        for (int i = 0; i < static_cast<int>(all.size()); ++i) {
            const bool isAncestor = std::find(ancestors.begin(), ancestors.end(), i) != ancestors.end();
            SCOPED_TRACE(i);
            // Ancestors never execute, yet they count as failed, while the failing leaf has run
            // once. Every other job, including those in sibling branches, must run and succeed.
            EXPECT_EQ(all[i]->runs.load(), isAncestor ? 0 : 1);
            EXPECT_EQ(all[i]->DidFail(), isAncestor || i == failing);
        }
        EXPECT_TRUE(root->IsPropagatingFailure());
        // The root's input from the failed branch is the bare marker, the others real results.
        int markers = 0;
        for (int i = 0; i < root->GetNumInputs(); ++i) {
            ASSERT_NE(root->GetInputData(i), nullptr);
            markers += dynamic_cast<CrcData*>(root->GetInputData(i)) == nullptr;
        }
        EXPECT_EQ(markers, 1);
        EXPECT_FALSE(root->GetOutputData());
    }
    all.clear();
}

namespace {

// Stays -1 on a thread that no tagged pool is using, which is how a job run by the pumping thread
// is recognised.
thread_local int t_poolTag = -1;

// Tags its threads, so that a job can tell which pool ran it.
class TaggedPool : public WorkerPool {
public:
    TaggedPool(int32_t n, int tag) : WorkerPool(n), m_tag(tag) {}
    bool RunOnThread(uint32_t (*entry)(void*), void* argument) override {
        // On the heap because the worker uses it after this function has returned. Once the base
        // class accepts the call, Run owns and deletes it; if the base class refuses, Run never
        // starts and it is deleted here.
        auto* call = new Call{entry, argument, m_tag};
        if (WorkerPool::RunOnThread(Run, call)) return true;
        delete call;
        return false;
    }

private:
    struct Call {
        uint32_t (*entry)(void*);
        void* argument;
        int tag;
    };
    static uint32_t Run(void* argument) {
        auto* call = static_cast<Call*>(argument);
        t_poolTag = call->tag;
        const uint32_t result = call->entry(call->argument);
        // Reset before the thread goes back, so the tag covers exactly the time spent inside the
        // entry function.
        t_poolTag = -1;
        delete call;
        return result;
    }
    int m_tag;
};

class TaggedController : public JobController {
public:
    // Pools are tagged 0, 1 and so on in the order of creation, so a tag can be compared with the
    // index that CreateThreadPool returned. The counter is mutable because this override is const.
    WorkerPool* CreateWorkerPool(int32_t threadCount) const override {
        return new TaggedPool(threadCount, m_next++);
    }

private:
    mutable int m_next = 0;
};

class WhereJob : public CountedJob {
public:
    explicit WhereJob(int32_t jobClass, bool pumping = false) : CountedJob(0, jobClass) {
        SetRunOnPumpingThread(pumping);
    }
    bool Execute() override {
        runs.fetch_add(1);
        tag = t_poolTag;
        thread = std::this_thread::get_id();
        return true;
    }
    // Starts at -2, a value no thread carries, so a job that never ran cannot be mistaken for one
    // run on the pumping thread. Neither this field nor the thread id is atomic; the test reads
    // them after pumping has ended.
    int tag = -2;
    std::thread::id thread;
};

}  // namespace

TEST(Jobs, ClassesRunOnTheirMappedPoolAndPumpingJobsOnTheCaller) {
    {
        TaggedController controller;
        ASSERT_EQ(controller.CreateThreadPool(2), 0);
        ASSERT_EQ(controller.CreateThreadPool(2), 1);
        controller.MapJobClass(7, 1);
        controller.MapJobClass(8, 5);   // no such pool: nothing mapped
        controller.MapJobClass(9, -1);  // likewise
        std::vector<RefPtr<WhereJob>> jobs;
        for (int i = 0; i < 12; ++i) {
            // Jobs 0 to 7 go through the four classes twice for the pools, and jobs 8 to 11 go
            // through them once more on the pumping thread, where the class must make no
            // difference.
            const int32_t classes[] = {0, 7, 8, 9};
            jobs.push_back(new WhereJob(classes[i % 4], i >= 8));
            ASSERT_TRUE(controller.SubmitJob(jobs.back()));
        }
        while (controller.Pump()) sched_yield();
        for (int i = 0; i < 12; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(jobs[i]->runs.load(), 1);
            if (i >= 8) {
                EXPECT_EQ(jobs[i]->thread, std::this_thread::get_id());
                EXPECT_EQ(jobs[i]->tag, -1);
            } else {
                EXPECT_NE(jobs[i]->thread, std::this_thread::get_id());
                // Only class 7 (i = 1 and 5) reaches pool 1. Class 0 and the two classes whose
                // mapping was refused fall back to pool 0.
                EXPECT_EQ(jobs[i]->tag, i % 4 == 1 ? 1 : 0);
            }
        }
    }
    EXPECT_EQ(s_jobsAlive.load(), 0);

    JobController empty;
    RefPtr<Job> lone = new WhereJob(0);
    EXPECT_FALSE(empty.SubmitJob(lone));  // no pool to take it
    // Dropping this reference must destroy the job, which shows that the refusing controller kept
    // none of its own.
    lone = nullptr;
    EXPECT_EQ(s_jobsAlive.load(), 0);
}

namespace {

class PlainJob : public CountedJob {
public:
    explicit PlainJob(int32_t inputs, bool produces = true) : CountedJob(inputs), m_produces(produces) {}
    bool Execute() override {
        runs.fetch_add(1);
        if (m_produces) SetOutputData(new JobData());
        return true;
    }

private:
    bool m_produces;
};

}  // namespace

TEST(Jobs, InputsAndForwardingStayWithinTheFourSlots) {
    {
        PlainJob six(6), none(0, false), two(2);
        // These jobs live on the stack. The extra reference keeps the count from reaching zero
        // when a RefPtr made during a call lets go, which would delete an object that did not come
        // from new.
        six.AddRef();
        none.AddRef();
        two.AddRef();
        // A request for six inputs is cut to the four slots a job has.
        EXPECT_EQ(six.GetNumInputs(), 4);
        EXPECT_TRUE(none.IsReady());
        EXPECT_FALSE(two.IsReady());
        EXPECT_FALSE(two.IsInputSet(-1));
        EXPECT_FALSE(two.IsInputSet(2));

        RefPtr<JobData> data = new JobData();
        for (int32_t bad : {-1, 4, 100, -100000}) two.SetInputData(bad, data.Get());
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(six.IsInputSet(i));
        // The count shows that the bad indices stored nothing, even where IsInputSet could not
        // tell.
        EXPECT_EQ(data->RefCount(), 1);  // nothing else holds it
        two.SetInputData(0, data.Get());
        two.SetInputData(1, data.Get());
        EXPECT_TRUE(two.IsReady());

        // A successor input outside 0 to 3 is refused: nothing forwarded, nothing marked.
        RefPtr<Job> successor = new PlainJob(4);
        for (int32_t bad : {-1, -5, 4}) {
            none.ConnectTo(successor, bad);
            EXPECT_FALSE(none.ForwardOutput());
            for (int i = 0; i < 4; ++i) EXPECT_FALSE(successor->IsInputSet(i));
            EXPECT_FALSE(successor->IsPropagatingFailure());
        }
        // Success without an output makes the successor propagate failure.
        none.ConnectTo(successor, 3);
        none.MonitoredExecute();
        EXPECT_FALSE(none.DidFail());
        // The successor is handed back although only one of its four inputs is set, so a returned
        // job is not necessarily a ready one.
        EXPECT_EQ(none.ForwardOutput(), successor);
        EXPECT_TRUE(successor->IsInputSet(3));
        EXPECT_TRUE(successor->IsPropagatingFailure());
        none.ConnectTo(RefPtr<Job>(), 0);
    }
    EXPECT_EQ(s_jobsAlive.load(), 0);
}

TEST(WorkOrder, ConnectionsAndValidation) {
    struct Connection {
        int32_t source, target, input;
        bool accepted;
    };
    struct Case {
        const char* name;
        std::vector<int32_t> inputs;  // one job per entry, with that many inputs
        std::vector<std::pair<int32_t, int32_t>> preset;  // (job, input) holding data before connecting
        std::vector<Connection> connections;
        bool valid;
        int submitted;  // jobs that run once the order is submitted and pumped; -1: SubmitTo refuses
    };
    // A job without any connection is not submitted: "lone job" runs nothing, and in "input fed
    // twice" job 1 is left out once its connection is refused, so 2 of 3 run. A refused connection
    // does not spoil the order by itself; "second successor" is invalid because job 2 is left with
    // an unfed input.
    const Case cases[] = {
        {"empty", {}, {}, {}, true, 0},
        {"lone job", {0}, {}, {}, true, 0},
        {"chain", {0, 1, 1}, {}, {{0, 1, 0, true}, {1, 2, 0, true}}, true, 3},
        {"cycle", {1, 1}, {}, {{0, 1, 0, true}, {1, 0, 0, true}}, false, -1},
        {"input fed twice", {0, 0, 1}, {}, {{0, 2, 0, true}, {1, 2, 0, false}}, true, 2},
        {"input never fed", {0, 2}, {}, {{0, 1, 0, true}}, false, -1},
        {"input set and connected", {0, 1}, {{1, 0}}, {{0, 1, 0, false}}, true, 0},
        {"second successor", {0, 1, 1}, {}, {{0, 1, 0, true}, {0, 2, 0, false}}, false, -1},
        {"refused numbers",
         {0, 2},
         {},
         {{-1, 1, 0, false},
          {0, -1, 0, false},
          {0, 2, 0, false},
          {5, 1, 0, false},
          {0, 1, -1, false},
          {0, 1, 2, false},
          {0, 1, 1, true}},
         false,
         -1},
        {"preset input completes", {0, 2}, {{1, 0}}, {{0, 1, 1, true}}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            JobController controller;
            controller.CreateThreadPool(2);
            WorkOrder order;
            std::vector<RefPtr<PlainJob>> jobs;
            for (int32_t n : c.inputs) {
                jobs.push_back(new PlainJob(n));
                order.AddJob(jobs.back());
            }
            EXPECT_FALSE(order.GetJob(-1));
            EXPECT_FALSE(order.GetJob(static_cast<int32_t>(jobs.size())));
            // Has to come before the connections, since a filled input is what makes Connect
            // refuse in "input set and connected".
            for (const auto& [job, input] : c.preset) jobs[job]->SetInputData(input, new JobData());
            for (const Connection& k : c.connections) {
                EXPECT_EQ(order.Connect(k.source, k.target, k.input), k.accepted)
                    << k.source << "->" << k.target << ":" << k.input;
            }
            EXPECT_EQ(order.Validate(), c.valid);
            EXPECT_EQ(order.SubmitTo(controller), c.submitted >= 0);
            while (controller.Pump()) sched_yield();
            int ran = 0;
            for (const auto& job : jobs) ran += job->runs.load();
            EXPECT_EQ(ran, c.submitted < 0 ? 0 : c.submitted);
            // Built graphs hold references between jobs: drop them before the jobs go.
            for (const auto& job : jobs) job->ConnectTo(RefPtr<Job>(), 0);
        }
        EXPECT_EQ(s_jobsAlive.load(), 0);
    }
    WorkOrder cyclic;
    RefPtr<Job> a = new PlainJob(1), b = new PlainJob(1);
    cyclic.AddJob(a);
    cyclic.AddJob(b);
    // One edge is no cycle yet; adding 1 -> 0 closes the loop. Numbers outside the order are
    // answered with false or -1 instead of being followed.
    cyclic.Connect(0, 1, 0);
    EXPECT_FALSE(cyclic.CheckForCycle(0));
    EXPECT_FALSE(cyclic.CheckForCycle(-1));
    cyclic.Connect(1, 0, 0);
    EXPECT_TRUE(cyclic.CheckForCycle(0));
    EXPECT_EQ(cyclic.GetNextJob(1), 0);
    EXPECT_EQ(cyclic.GetNextJob(7), -1);
    EXPECT_TRUE(cyclic.IsInputConnected(0, 0));
    EXPECT_FALSE(cyclic.IsInputConnected(0, 1));
}

namespace {

std::atomic<int> s_sleepersDone{0};

class SleepJob : public CountedJob {
public:
    SleepJob() : CountedJob(0) {}
    bool Execute() override {
        runs.fetch_add(1);
        // Long enough that all eight sleepers are still running when the test reaches Abort.
        usleep(200 * 1000);
        s_sleepersDone.fetch_add(1);
        return true;
    }
};

}  // namespace

TEST(Jobs, AbortWaitsForRunningJobsAndPumpStartsNothingUntilRestart) {
    {
        JobController controller;
        controller.CreateThreadPool(8);
        std::vector<RefPtr<SleepJob>> sleepers;
        for (int i = 0; i < 8; ++i) {
            sleepers.push_back(new SleepJob());
            ASSERT_TRUE(controller.SubmitJob(sleepers.back()));
        }
        // Pending jobs are discarded by the abort.
        std::vector<RefPtr<PlainJob>> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(new PlainJob(0));
            controller.SubmitJob(waiting.back());
        }
        // The sleepers were submitted first and fill all eight threads, so 8 of the 11 jobs start
        // and 3 stay pending.
        controller.Pump();  // starts the eight; the pool has no thread for the rest
        EXPECT_EQ(controller.GetPendingJobCount(), 3);
        controller.Abort();
        // No further waiting happens here: a count of 8 straight after Abort means that it
        // returned only when every running job was through.
        EXPECT_EQ(s_sleepersDone.load(), 8);
        EXPECT_EQ(controller.GetPendingJobCount(), 0);
        for (const auto& job : waiting) EXPECT_EQ(job->runs.load(), 0);

        RefPtr<PlainJob> later = new PlainJob(0);
        ASSERT_TRUE(controller.SubmitJob(later));
        // A job submitted after the abort is accepted and stays pending, but repeated pumping must
        // not start it before Restart.
        for (int i = 0; i < 5; ++i) controller.Pump();
        EXPECT_EQ(later->runs.load(), 0);
        EXPECT_EQ(controller.GetPendingJobCount(0), 1);
        controller.Restart();
        while (controller.Pump()) sched_yield();
        EXPECT_EQ(later->runs.load(), 1);
        // Only the test's references are left.
        for (const auto& job : sleepers) EXPECT_EQ(job->RefCount(), 1);
        EXPECT_EQ(later->RefCount(), 1);
    }
    EXPECT_EQ(s_jobsAlive.load(), 0);
}
