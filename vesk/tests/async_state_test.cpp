/*
 * Drives the async operation table with four small operation types: one that is resolved directly
 * and three that run numbered stages as scheduler tasks. Start returns a handle to the new state;
 * the tests keep the op id and mostly work through that. Collecting a result frees the state,
 * after which its id is unknown and pointers into it are dead. The types count constructions and
 * frees in shared counters, which the fixture compares after Terminate, so a leaked state fails
 * its test.
 */
#include "async_state/async_state.h"
#include <gtest/gtest.h>
#include <vesk/instance_params.h>
#include "async_state/async_util.h"
#include "async_state/task_scheduler.h"
#include "instance/instance.h"

#include <testlog.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// The constructors of the four operation types add to g_made and their FreeObject methods to
// g_freed. They are atomic because states are built on worker threads too, as when a Parent stage
// starts its children.
std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};

// Resolved by the test, or by a cancel request while pending.
struct Plain : veskAsyncState {
    Plain(veskInstance* i, veskAsyncOp op, veskAsyncCallback cb, void* c) : veskAsyncState(i, op, cb, c) { ++g_made; }
    void FreeObject() const override {
        ++g_freed;
        veskAsyncFreeTemporary(this);
    }
    uint32_t GetStateType() const override { return 99; }
    uint32_t GetBytesTransferred() const override { return bytes; }
    // This runs for a resolved operation too, so m_pending is tested first: only a pending one is
    // resolved here, and a finished one keeps its result. The counter stands outside the test so
    // that both kinds of call are seen.
    void OnCancel() override {
        ++cancels;
        if (m_pending) Resolve(veskCancelled);
    }
    uint32_t bytes = 0;
    int cancels = 0;
};

// Stage 3 runs `repeats` times (returning 0 without moving on), then stage 4 finishes.
struct Stepper : veskAsyncStagedState {
    Stepper(veskInstance* i, veskAsyncOp op, veskAsyncCallback cb, void* c) : veskAsyncStagedState(i, op, cb, c) {
        ++g_made;
    }
    void FreeObject() const override {
        ++g_freed;
        veskAsyncFreeTemporary(this);
    }
    uint32_t GetStateType() const override { return 98; }
    // Logs the stage on every call, then acts on it. With repeats = 3, the first two calls for
    // stage 3 leave the stage as it is, the third moves to 4, and the call for 4 sets StageDone,
    // so the log reads 3, 3, 3, 4.
    veskResult ExecuteStage(uint32_t stage, bool&) override {
        stages.push_back(stage);
        if (stage == 3) {
            if (++runs >= repeats) SetCurrentStage(4);
            return veskSuccess;
        }
        if (stage == 4) {
            SetCurrentStage(StageDone);
            return veskSuccess;
        }
        return veskUnknownFailure;
    }
    // The log is copied out before Resolve, because once the result is available another thread
    // may collect it and free this state together with its stages vector.
    void OnDone(veskResult r) override {
        if (out != nullptr) *out = stages;
        Resolve(r);
    }
    std::vector<uint32_t> stages;
    std::vector<uint32_t>* out = nullptr;
    int runs = 0;
    int repeats = 1;
};

// Waits on work that ends only when it is cancelled.
struct Waiter : veskAsyncStagedState {
    Waiter(veskInstance* i, veskAsyncOp op, veskAsyncCallback cb, void* c) : veskAsyncStagedState(i, op, cb, c) {
        ++g_made;
    }
    void FreeObject() const override {
        ++g_freed;
        veskAsyncFreeTemporary(this);
    }
    uint32_t GetStateType() const override { return 97; }
    // With wentAsync set, no further task follows this return. Stage 5 is only a parking place:
    // ExecuteStage itself would reject it, and the way out is the completion that OnCancel
    // enqueues.
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override {
        if (stage != 3) return veskUnknownFailure;
        wentAsync = true;
        SetCurrentStage(5);
        return veskSuccess;
    }
    // Ends the wait by queueing a completion, which leads to OnDone, instead of resolving on the
    // spot as Plain does. It acts only while the operation is pending and m_queued is clear.
    void OnCancel() override {
        if (m_pending && !m_queued) EnqueueCompletion(veskCancelled);
    }
    void OnDone(veskResult r) override { Resolve(r); }
};

// Starts two waiting children and ends when both have.
struct Parent : veskAsyncStagedState {
    Parent(veskInstance* i, veskAsyncOp op, veskAsyncCallback cb, void* c) : veskAsyncStagedState(i, op, cb, c) {
        ++g_made;
    }
    void FreeObject() const override {
        ++g_freed;
        veskAsyncFreeTemporary(this);
    }
    uint32_t GetStateType() const override { return 96; }
    veskResult ExecuteStage(uint32_t stage, bool& wentAsync) override {
        if (stage != 3) return veskUnknownFailure;
        for (int i = 0; i < 2; ++i) {
            auto child = m_instance->async->Start<Waiter>(&Parent::OnChildDone, this);
            children[i] = child->m_op;
            child->EnqueueNextStage(3);
        }
        inflight = 2;
        wentAsync = true;
        SetCurrentStage(5);
        return veskSuccess;
    }
    // The child's result is collected first, which frees the child; only then is the parent
    // locked, since the two callbacks change the same fields. Each clears its own slot, so that a
    // later cancel skips it, and folds a failure into the shared one. inflight goes 2, 1, 0, and
    // the call that reaches 0 enqueues the parent's completion.
    static void OnChildDone(void* context, veskInstance* instance, veskAsyncOp op) {
        veskResult r = veskAsyncOpGetResult(instance, op, nullptr);
        auto* self = static_cast<Parent*>(context);
        auto lock = self->LockWrite();
        for (auto& c : self->children)
            if (c == op) c = veskAsyncOp{0};
        if (r != veskSuccess) self->failure = veskPrioritizeFailureDefault(self->failure, r);
        if (--self->inflight == 0) self->EnqueueCompletion(self->failure);
    }
    // Passes the cancel on to children that have not reported yet and leaves the parent pending;
    // its end still comes through OnChildDone. Ids start at 1, so 0 marks an empty or finished
    // slot. With one child done, n is 1.
    void OnCancel() override {
        veskAsyncOp live[2];
        uint32_t n = 0;
        for (auto c : children)
            if (c.id != 0) live[n++] = c;
        if (n != 0) veskAsyncOpCancelLockSafe(m_instance, live, n);
    }
    void OnDone(veskResult r) override { Resolve(r); }
    veskAsyncOp children[2] = {};
    int inflight = 0;
    veskResult failure = veskSuccess;
};

// A gate that blocks one scheduler worker. open is never reset, so a second Open, such as the one
// in TearDown after a test's own, changes nothing, and a Task that starts late does not block.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    static void Task(void* c) {
        auto* l = static_cast<Latch*>(c);
        std::unique_lock<std::mutex> g(l->m);
        l->entered = true;
        l->cv.notify_all();
        l->cv.wait(g, [&] { return l->open; });
    }
    void AwaitEntered() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// threads is read in SetUp, after construction, so a derived fixture can change it in its
// constructor. HoldWorker posts a single blocking task and so relies on the default of one worker.
struct Engine : ::testing::Test {
    void SetUp() override {
        g_made = g_freed = 0;
        ASSERT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, threads, ~0ull, ocThreadPriorityNormal));
    }
    // Holds the only worker until Open, so that posted tasks stay queued.
    void HoldWorker() {
        instance.taskScheduler->Add(&Latch::Task, &latch, veskTaskPriorityNormal);
        latch.AwaitEntered();
    }
    // The latch opens first, because a worker still held in Latch::Task could run none of the
    // tasks that wind up the operations. Whatever a test leaves pending is cancelled and freed by
    // Terminate, so tests need not collect it all.
    void TearDown() override {
        latch.Open();
        instance.async->Terminate();
        EXPECT_EQ(0u, instance.async->Count());
        EXPECT_EQ(g_made.load(), g_freed.load());
    }
    uint32_t threads = 1;
    veskInstance instance;
    Latch latch;
};

veskAsyncCallback CallbackOf(veskInstance& instance, veskAsyncOp op) {
    auto s = instance.async->ReadState(op);
    return s ? s->m_callback : nullptr;
}
void* ContextOf(veskInstance& instance, veskAsyncOp op) {
    auto s = instance.async->ReadState(op);
    return s ? s->m_callbackContext : nullptr;
}
// Waits until a veskAsyncOpGetResult call on another thread has put its own callback and record on
// the operation; without this, a test could resolve before the wait began. Waiters share the
// thunk, so a second one is told from the first by its context, with the first one's passed as
// notContext.
void AwaitWaiter(veskInstance& instance, veskAsyncOp op, void* notContext) {
    while (CallbackOf(instance, op) != &veskAsync::WaitHelperThunk || ContextOf(instance, op) == notContext)
        usleep(100);
}
}  // namespace

TEST_F(Engine, IdsCountFromOneAndAResultIsCollectedOnce) {
    veskAsyncOp ops[3];
    for (auto& op : ops) op = instance.async->Start<Plain>(nullptr, nullptr)->m_op;
    EXPECT_EQ(1u, ops[0].id);
    EXPECT_EQ(2u, ops[1].id);
    EXPECT_EQ(3u, ops[2].id);
    {
        auto s = instance.async->WriteState(ops[1]);
        static_cast<Plain*>(s.Get())->bytes = 77;
        s->Resolve(veskDataError);
    }
    EXPECT_FALSE(veskAsyncOpIsComplete(&instance, ops[0]));
    EXPECT_TRUE(veskAsyncOpIsComplete(&instance, ops[1]));
    // The 5 is a marker: the first collection overwrites it with 77 although the result is a
    // failure, while the second no longer finds the id and leaves it alone.
    uint32_t bytes = 5;
    EXPECT_EQ(veskDataError, veskAsyncOpGetResult(&instance, ops[1], &bytes));
    EXPECT_EQ(77u, bytes);
    bytes = 5;
    EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(&instance, ops[1], &bytes));
    EXPECT_EQ(5u, bytes);
    EXPECT_TRUE(veskAsyncOpIsComplete(&instance, ops[1]));  // unknown ids count as complete
    EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(&instance, veskAsyncOp{1000}, nullptr));
    EXPECT_EQ(4u, instance.async->Start<Plain>(nullptr, nullptr)->m_op.id);  // never reused

    testlog::Clear();
    EXPECT_EQ(veskInvalidParameter, veskAsyncOpGetResult(nullptr, ops[0], nullptr));
    // A null instance reads as not complete, unlike an unknown id, which reads as complete.
    EXPECT_FALSE(veskAsyncOpIsComplete(nullptr, ops[0]));
    veskAsyncOpCancel(nullptr, ops[0]);
    EXPECT_TRUE(testlog::Contains("Unable to get the result of async op. Invalid vesk instance."));
    EXPECT_TRUE(testlog::Contains("Unable to check for async op completion. Invalid vesk instance."));
    EXPECT_TRUE(testlog::Contains("Unable to cancel async op. Invalid vesk instance."));
}

namespace {
// finished is set only after a 20 ms sleep, so a wait that returned without regard to the callback
// would find it still false.
struct SlowCallback {
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    static void Call(void* c, veskInstance*, veskAsyncOp) {
        auto* s = static_cast<SlowCallback*>(c);
        ++s->calls;
        usleep(20000);
        s->finished = true;
    }
};
}  // namespace

TEST_F(Engine, WaitingReturnsAfterTheOperationsOwnCallback) {
    SlowCallback cb;
    veskAsyncOp op = instance.async->Start<Plain>(&SlowCallback::Call, &cb)->m_op;
    std::atomic<bool> callbackDoneAtReturn{false};
    uint32_t bytes = 0;
    veskResult got = veskUnknownFailure;
    std::thread waiter([&] {
        got = veskAsyncOpGetResult(&instance, op, &bytes);
        callbackDoneAtReturn = cb.finished.load();
    });
    AwaitWaiter(instance, op, nullptr);
    {
        auto s = instance.async->WriteState(op);
        static_cast<Plain*>(s.Get())->bytes = 12;
        s->Resolve(veskNotFound);
    }
    waiter.join();
    EXPECT_EQ(veskNotFound, got);
    EXPECT_EQ(12u, bytes);
    EXPECT_TRUE(callbackDoneAtReturn);
    EXPECT_EQ(1, cb.calls.load());
    EXPECT_EQ(0u, instance.async->Count());
}

TEST_F(Engine, TwoWaitersOnOneOperationBothGetItsResult) {
    SlowCallback cb;
    veskAsyncOp op = instance.async->Start<Plain>(&SlowCallback::Call, &cb)->m_op;
    veskResult got[2] = {veskUnknownFailure, veskUnknownFailure};
    uint32_t bytes[2] = {0, 0};
    std::thread first([&] { got[0] = veskAsyncOpGetResult(&instance, op, &bytes[0]); });
    AwaitWaiter(instance, op, nullptr);
    // The second waiter must have replaced this record before the operation is resolved. Otherwise
    // it could arrive after the first had collected the result and get veskInvalidParameter.
    void* firstRecord = ContextOf(instance, op);
    std::thread second([&] { got[1] = veskAsyncOpGetResult(&instance, op, &bytes[1]); });
    AwaitWaiter(instance, op, firstRecord);
    {
        auto s = instance.async->WriteState(op);
        static_cast<Plain*>(s.Get())->bytes = 3;
        s->Resolve(veskAlreadyExists);
    }
    first.join();
    second.join();
    EXPECT_EQ(veskAlreadyExists, got[0]);
    EXPECT_EQ(veskAlreadyExists, got[1]);
    EXPECT_EQ(3u, bytes[0]);
    EXPECT_EQ(3u, bytes[1]);
    EXPECT_EQ(1, cb.calls.load());
    EXPECT_EQ(0u, instance.async->Count());
}

TEST_F(Engine, LocksAreReentrantAndExcludeOtherThreads) {
    veskAsyncOp op = instance.async->Start<Plain>(nullptr, nullptr)->m_op;
    auto outer = instance.async->WriteState(op);
    ASSERT_TRUE(outer);
    ASSERT_NE(nullptr, outer.Word());
    {
        // Word() is null on a handle whose thread already held the lock. Only outer carries the
        // lock word, so releasing the inner handles must not unlock the state.
        auto inner = instance.async->WriteState(op);
        auto read = instance.async->ReadState(op);
        EXPECT_TRUE(inner && read);
        EXPECT_EQ(nullptr, inner.Word());
        EXPECT_EQ(nullptr, read.Word());
    }
    EXPECT_GT(outer->m_lockWord.load(), 0);  // the inner releases left it held
    std::atomic<bool> got{false};
    std::thread other([&] {
        auto r = instance.async->ReadState(op);
        got = true;
    });
    usleep(20000);
    EXPECT_FALSE(got.load());
    outer.Release();
    other.join();
    EXPECT_TRUE(got.load());

    // Readers share; a writer waits for the last of them.
    auto r1 = instance.async->ReadState(op);
    // Declared here and filled on another thread, so that the read lock outlives that thread. The
    // lock word is positive under a writer and counts readers downwards, hence -2 for r1 and r2.
    veskRefCountReadLock<veskAsyncState> r2;
    std::thread reader([&] { r2 = instance.async->ReadState(op); });
    reader.join();
    EXPECT_EQ(-2, r1->m_lockWord.load());
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        auto w = instance.async->WriteState(op);
        wrote = true;
    });
    r1.Release();
    usleep(20000);
    EXPECT_FALSE(wrote.load());
    r2.Release();
    writer.join();
    EXPECT_TRUE(wrote.load());
}

TEST_F(Engine, CancelCallsOnCancelOnceEvenWhenResolved) {
    veskAsyncOp pending = instance.async->Start<Plain>(nullptr, nullptr)->m_op;
    veskAsyncOp resolved;
    {
        auto s = instance.async->Start<Plain>(nullptr, nullptr);
        resolved = s->m_op;
        s->Resolve(veskSuccess);
    }
    for (veskAsyncOp op : {pending, resolved}) {
        auto s = instance.async->WriteState(op);
        s->RequestCancel();
        s->RequestCancel();
        EXPECT_EQ(1, static_cast<Plain*>(s.Get())->cancels);
    }
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(&instance, pending, nullptr));
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(&instance, resolved, nullptr));
}

TEST_F(Engine, StagesRunAsTasksUntilDone) {
    std::vector<uint32_t> stages;
    veskAsyncOp op;
    {
        auto s = instance.async->Start<Stepper>(nullptr, nullptr);
        op = s->m_op;
        s->repeats = 3;
        s->out = &stages;
        s->EnqueueNextStage(3);
    }
    // A stage that returns 0 without moving on runs again, in a new task.
    EXPECT_EQ(veskSuccess, veskAsyncOpGetResult(&instance, op, nullptr));
    EXPECT_EQ((std::vector<uint32_t>{3, 3, 3, 4}), stages);
}

// With the only worker held, all three operations are queued before any stage runs, which fixes
// the order. A log of 77 alone shows one failing stage; an empty log shows that the cancel came
// before ExecuteStage. Uncancelled, the last two would have logged 3, 4 and succeeded.
TEST_F(Engine, StageFailureAndCancelEndTheOperation) {
    HoldWorker();
    veskAsyncOp failing, cancelled, deferred;
    // These point into the states themselves and are valid only until veskAsyncOpGetResult
    // collects each operation.
    std::vector<uint32_t>* seen[3];
    {
        auto s = instance.async->Start<Stepper>(nullptr, nullptr);
        failing = s->m_op;
        s->EnqueueNextStage(77);  // no such stage: 1
        seen[0] = &s->stages;
    }
    {
        auto s = instance.async->Start<Stepper>(nullptr, nullptr);
        cancelled = s->m_op;
        s->EnqueueNextStage(3);
        s->RequestCancel();  // before its task runs, whatever its stage
        seen[1] = &s->stages;
    }
    {
        auto s = instance.async->Start<Stepper>(nullptr, nullptr);
        deferred = s->m_op;
        s->EnqueueNextStage(3);
        seen[2] = &s->stages;
    }
    // Queued at the front: it overtakes the three stage tasks.
    veskAsyncOpCancel(&instance, deferred);
    veskAsyncOpCancel(&instance, deferred);
    latch.Open();
    EXPECT_TRUE(veskAsyncOpIsComplete(&instance, veskAsyncOp{999}));
    // Read what the stages saw before collecting frees the states.
    while (!veskAsyncOpIsComplete(&instance, failing) || !veskAsyncOpIsComplete(&instance, cancelled) ||
           !veskAsyncOpIsComplete(&instance, deferred))
        usleep(100);
    EXPECT_EQ(std::vector<uint32_t>{77}, *seen[0]);
    EXPECT_TRUE(seen[1]->empty());
    EXPECT_TRUE(seen[2]->empty());
    EXPECT_EQ(veskUnknownFailure, veskAsyncOpGetResult(&instance, failing, nullptr));
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(&instance, cancelled, nullptr));
    EXPECT_EQ(veskCancelled, veskAsyncOpGetResult(&instance, deferred, nullptr));
    // A collected operation: cancelling it does nothing.
    veskAsyncOpCancel(&instance, deferred);
}

struct ManyEngine : Engine {
    ManyEngine() { threads = 4; }
};

// Of 1000 operations, 250 are parents that add two children each, so the table settles at 1000 +
// 500 = 1500. Nothing leaves it before Terminate: the steppers have 1 << 30 repeats, the waiters
// need a cancel, and resolved operations count until they are collected.
TEST_F(ManyEngine, TerminateCancelsAndCollectsEveryOperationInFlight) {
#if defined(PARLON_SANITIZE)
    const int kOps = 300;
#else
    const int kOps = 1000;
#endif
    for (int i = 0; i < kOps; ++i) {
        switch (i % 4) {
            case 0: {
                auto s = instance.async->Start<Parent>(nullptr, nullptr);
                s->EnqueueNextStage(3);
                break;
            }
            case 1: {
                // Mid-stage: runs its stage again and again until cancelled.
                auto s = instance.async->Start<Stepper>(nullptr, nullptr);
                s->repeats = 1 << 30;
                s->EnqueueNextStage(3);
                break;
            }
            case 2: {
                auto s = instance.async->Start<Waiter>(nullptr, nullptr);
                s->EnqueueNextStage(3);
                break;
            }
            default: {
                auto s = instance.async->Start<Plain>(nullptr, nullptr);
                if (i % 8 == 3) s->Resolve(veskSuccess);  // resolved, never collected
                break;
            }
        }
    }
    // Every parent has started its two children before the table ends.
    for (int i = 0; i < 100000 && instance.async->Count() < uint32_t(kOps + kOps / 2); ++i) usleep(100);
    // The loop above gives up after 100000 polls, so a child that never starts shows up here as a
    // failure and not as a hang.
    EXPECT_EQ(uint32_t(kOps + kOps / 2), instance.async->Count());
    instance.async->Terminate();
    EXPECT_EQ(0u, instance.async->Count());
    EXPECT_EQ(g_made.load(), g_freed.load());
}
