// Polling policies under an injected clock, and the worker's turns: tasks before messages, in
// order, a worker-posted call at once, an idle worker asleep.
#include "Agent/Policy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Agent/Manager.h"

namespace {

using Agent::Policy;
using Agent::PolicyHandler;
using Agent::Scoped;

std::atomic<uint64_t> s_now{0};
uint64_t FakeNow() { return s_now.load(); }

struct FakeClock {
    explicit FakeClock(uint64_t start = 1000000000) {
        s_now = start;
        Agent::SetPolicyClock(&FakeNow);
    }
    ~FakeClock() { Agent::SetPolicyClock(nullptr); }
    void AdvanceMs(uint64_t ms) { s_now += ms * 1000; }
    void AdvanceUs(uint64_t us) { s_now += us; }
};

// Completes at its first step and counts its runs.
class CountingMessage : public Agent::BaseMessage {
public:
    explicit CountingMessage(std::function<void()> onRun = {}) : m_onRun(std::move(onRun)) {}
    void HandlePreMessageProcessing() override {
        ++runs;
        if (m_onRun) m_onRun();
        m_state = Agent::MESSAGE_COMPLETE;
    }
    int runs = 0;

private:
    std::function<void()> m_onRun;
};

// The keys due at this moment.
std::vector<std::string> Due(PolicyHandler& handler, uint32_t* wait = nullptr) {
    std::vector<Scoped<Policy>> due;
    const uint32_t w = handler.SynthesizePolicies(due);
    if (wait) *wait = w;
    std::vector<std::string> names;
    for (auto& p : due) {
        names.push_back(p->GetMessage()->GetDescriptor());
        handler.ResetTimer(*p);
    }
    return names;
}

class Named : public CountingMessage {
public:
    explicit Named(const char* name) { m_descriptor = name; }
};

TEST(AgentPolicy, IntervalsAndWaitsAsATable) {
    FakeClock clock;
    Scoped<PolicyHandler> handler(new PolicyHandler());
    uint32_t wait = 0;
    EXPECT_TRUE(Due(*handler, &wait).empty());
    EXPECT_EQ(wait, UINT32_MAX);  // nothing to poll: asleep until woken

    // 50 ms is raised to 100; new policies are due at once, earliest due time first.
    handler->Register(Agent::MakeResourceHash("slow"), new Policy(new Named("slow"), 1000));
    handler->Register(Agent::MakeResourceHash("fast"), new Policy(new Named("fast"), 50));
    struct Step {
        uint64_t advanceUs;
        std::vector<std::string> due;
        uint32_t wait;
    };
    const Step steps[] = {
        {0, {"fast", "slow"}, 100},
        {99000, {}, 1},
        {1000, {}, 0},     // due in less than a millisecond: the thread turns again at once
        {1, {"fast"}, 100},
        {400000, {"fast"}, 100},
        {500000, {"fast", "slow"}, 100},
    };
    int i = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(i++);
        clock.AdvanceUs(st.advanceUs);
        EXPECT_EQ(Due(*handler, &wait), st.due);
        EXPECT_EQ(wait, st.wait);
    }
    Scoped<Policy> huge(new Policy(new Named("huge"), 4294967295u));
    EXPECT_EQ(huge->GetInterval(), 4294967295000ull);
    huge->ChangeResolution(4294967295u);
    EXPECT_EQ(huge->GetInterval(), 4294967295000ull);
}

TEST(AgentPolicy, InterruptsAndResolutionChanges) {
    FakeClock clock;
    Scoped<PolicyHandler> handler(new PolicyHandler());
    const auto key = Agent::MakeResourceHash("p");
    handler->Register(key, new Policy(new Named("p"), 1000));
    // Queued in this turn: an interrupt changes nothing for the turn.
    std::vector<Scoped<Policy>> due;
    handler->SynthesizePolicies(due);
    ASSERT_EQ(due.size(), 1u);
    handler->Interrupt(key);
    std::vector<Scoped<Policy>> again;
    handler->SynthesizePolicies(again);
    EXPECT_TRUE(again.empty());
    handler->ResetTimer(*due[0]);
    // After the reset it waits its full interval again.
    clock.AdvanceMs(999);
    EXPECT_TRUE(Due(*handler).empty());
    clock.AdvanceMs(2);
    EXPECT_EQ(Due(*handler), std::vector<std::string>{"p"});

    // Longer: never early. Shorter and already passed: due at once.
    clock.AdvanceMs(500);
    handler->ChangeResolution(key, 5000);
    EXPECT_TRUE(Due(*handler).empty());
    clock.AdvanceMs(600);
    EXPECT_TRUE(Due(*handler).empty());
    handler->ChangeResolution(key, 1000);
    EXPECT_EQ(Due(*handler), std::vector<std::string>{"p"});
    clock.AdvanceMs(200);
    handler->ChangeResolution(key, 300);
    EXPECT_TRUE(Due(*handler).empty());
    clock.AdvanceMs(101);
    EXPECT_EQ(Due(*handler), std::vector<std::string>{"p"});

    // Accurate within the asked time; otherwise due at once.
    clock.AdvanceMs(50);
    EXPECT_TRUE(handler->IsAccurateToMs(key, 100));
    EXPECT_FALSE(handler->IsAccurateToMs(key, 10));
    EXPECT_EQ(Due(*handler), std::vector<std::string>{"p"});
    // An interrupt early in the clock's life cannot go below zero.
    Scoped<Policy> early(new Policy(new Named("e"), 1000));
    s_now = 10;
    early->Interrupt();
    EXPECT_EQ(early->GetLastRun(), 0u);
}

TEST(AgentWorker, TasksFromEightThreadsRunInOrderBeforeMessages) {
    FakeClock clock;
    Scoped<Agent::AgentServer> server(
        new Agent::AgentServer("/nonexistent/Setup.app", "enUS", "default", Transport::TRANSPORT_CURL, ""));
    Agent::AgentManagerImpl manager(server);
    manager.SetIsolatedMode(true);
    std::mutex lock;
    std::vector<std::pair<int, int>> ran;
    bool messageRan = false, taskAfterMessage = false;
    manager.GetPolicyHandler()->Register(Agent::MakeResourceHash("m"), new Policy(new CountingMessage([&] {
                                                                          std::lock_guard<std::mutex> hold(lock);
                                                                          messageRan = true;
                                                                      }),
                                                                      1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                manager.Post([&, t, i] {
                    std::lock_guard<std::mutex> hold(lock);
                    if (messageRan) taskAfterMessage = true;
                    ran.emplace_back(t, i);
                });
        });
    for (auto& th : threads) th.join();
    manager.RunTurn();
    EXPECT_FALSE(taskAfterMessage);
    EXPECT_TRUE(messageRan);
    ASSERT_EQ(ran.size(), 1600u);
    std::vector<int> next(8, 0);
    for (const auto& [t, i] : ran) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    server->GetStatusCheck().StopConnecting();
}

TEST(AgentWorker, WorkerPostsRunAtOnceAndAnIdleWorkerSleeps) {
    Scoped<Agent::AgentServer> server(
        new Agent::AgentServer("/nonexistent/Setup.app", "enUS", "default", Transport::TRANSPORT_CURL, ""));
    Agent::AgentManagerImpl manager(server);
    manager.SetIsolatedMode(true);
    manager.Initialize();
    std::atomic<int> step{0};
    std::atomic<bool> innerFirst{false};
    manager.Post([&] {
        bool inner = false;
        manager.Post([&] { inner = true; });
        innerFirst = inner;
        step = 1;
    });
    for (int i = 0; i < 3000 && step == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(step, 1);
    EXPECT_TRUE(innerFirst);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &after);
    auto cpuUs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_LT(cpuUs(after) - cpuUs(before), 50000) << "an idle worker must sleep";
    manager.Shutdown();
}

}  // namespace
