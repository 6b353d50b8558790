// Polling policies: a message tied to an interval, kept by key in the policy handler, which tells
// "Policy Handler Thread" what is due and how long it may sleep.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Agent/Records.h"
#include "Ostrel/Lock.h"

namespace Agent {

class BaseMessage;

// Key of policies and game resources: ordered by the signed hash of the name (upper-cased bytes).
template <class T>
struct ResourceHash_T {
    T hash = 0;
    std::string name;
    bool operator<(const ResourceHash_T& other) const { return hash < other.hash; }
    bool operator==(const ResourceHash_T& other) const { return hash == other.hash; }
};
using ResourceHash = ResourceHash_T<long long>;

long long GetHash(const std::string& name);
ResourceHash MakeResourceHash(const std::string& name);

// The clock of every policy, in microseconds; tests put their own in its place.
using PolicyClock = uint64_t (*)();
void SetPolicyClock(PolicyClock clock);  // null: the monotonic clock
uint64_t PolicyNow();

class Policy : public Ostrel::Lock::RefCounted {
public:
    static constexpr uint32_t kMINIMUM_RESOLUTION = 100;

    Policy(BaseMessage* message, uint32_t ms);
    ~Policy() override;

    void ResetTimer();
    bool IsAccurateToMs(uint32_t ms);
    void Interrupt();
    void ChangeResolution(uint32_t ms);
    bool NeedsUpdate(uint64_t now, uint32_t& ms);
    uint64_t DueTime() const { return m_lastRun + m_interval; }
    bool operator<(const Policy& other) const { return DueTime() < other.DueTime(); }
    static bool LessThan(const Scoped<Policy>& a, const Scoped<Policy>& b) { return *a < *b; }

    bool IsQueued() const { return m_queued; }
    uint64_t GetInterval() const { return m_interval; }
    uint64_t GetLastRun() const { return m_lastRun; }
    const Scoped<BaseMessage>& GetMessage() const { return m_message; }

private:
    friend class PolicyHandler;
    static uint64_t ToMicroseconds(uint32_t ms);

    bool m_queued = false;
    bool m_interrupted = true;
    uint64_t m_lastRun;
    uint64_t m_interval;
    Scoped<BaseMessage> m_message;
};

class PolicyHandler : public Ostrel::Lock::RefCounted {
public:
    PolicyHandler();
    ~PolicyHandler() override;

    void Register(const ResourceHash& key, Policy* policy);
    void Unregister(const ResourceHash& key);
    // Drops every policy (their messages may hold what holds this handler).
    void Clear();
    Scoped<Policy> Find(const ResourceHash& key);
    void Interrupt(const ResourceHash& key);
    void ChangeResolution(const ResourceHash& key, uint32_t ms);
    // The due policies, each marked queued; returns the time the thread may sleep (ms).
    uint32_t SynthesizePolicies(std::vector<Scoped<Policy>>& due);
    // ResetTimer under the handler's lock (another thread may re-time the same policy).
    void ResetTimer(Policy& policy);
    bool IsAccurateToMs(const ResourceHash& key, uint32_t ms);

    void SetEvent();
    // True when woken, false when the time passed.
    bool Wait(uint32_t ms);

private:
    uint32_t m_wait = 100;
    std::map<ResourceHash, Scoped<Policy>> m_policies;
    Ostrel::Lock::Event m_event;
    std::recursive_mutex m_lock;
};

}  // namespace Agent
