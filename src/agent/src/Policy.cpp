#include "Agent/Policy.h"

#include <algorithm>
#include <atomic>

#include "Agent/Messages.h"
#include "Ostrel/Hash.h"
#include "Ostrel/Time.h"

namespace Agent {

namespace {

std::atomic<PolicyClock> s_clock{nullptr};

}  // namespace

long long GetHash(const std::string& name) { return static_cast<long long>(Ostrel::Util::Hash64I(name.c_str())); }

ResourceHash MakeResourceHash(const std::string& name) { return {GetHash(name), name}; }

void SetPolicyClock(PolicyClock clock) { s_clock = clock; }

uint64_t PolicyNow() {
    const PolicyClock clock = s_clock.load();
    return clock ? clock() : Ostrel::Time::Microseconds();
}

uint64_t Policy::ToMicroseconds(uint32_t ms) {
    return static_cast<uint64_t>(std::max(ms, kMINIMUM_RESOLUTION)) * 1000u;
}

Policy::Policy(BaseMessage* message, uint32_t ms)
    : m_lastRun(PolicyNow()), m_interval(ToMicroseconds(ms)), m_message(message) {}

Policy::~Policy() = default;

void Policy::ResetTimer() {
    m_lastRun = PolicyNow();
    m_queued = false;
    m_interrupted = false;
    if (m_message) m_message->Reset();
}

bool Policy::IsAccurateToMs(uint32_t ms) {
    if (m_queued) return true;
    const uint64_t now = PolicyNow();
    if (now - m_lastRun <= static_cast<uint64_t>(ms) * 1000u) return true;
    Interrupt();
    return false;
}

void Policy::Interrupt() {
    const uint64_t now = PolicyNow();
    m_lastRun = now < m_interval ? 0 : std::min(now - m_interval, m_lastRun);
    m_interrupted = true;
}

void Policy::ChangeResolution(uint32_t ms) {
    const uint64_t interval = ToMicroseconds(ms);
    if (interval < m_interval && !m_queued && PolicyNow() - m_lastRun > interval) Interrupt();
    m_interval = interval;
}

bool Policy::NeedsUpdate(uint64_t now, uint32_t& ms) {
    ms = static_cast<uint32_t>(std::min<uint64_t>(m_interval / 1000u, UINT32_MAX));
    if (m_queued) return false;
    if (!m_interrupted && now - m_lastRun <= m_interval) {
        ms = static_cast<uint32_t>((m_interval - (now - m_lastRun)) / 1000u);
        return false;
    }
    m_queued = true;
    return true;
}

PolicyHandler::PolicyHandler() { Ostrel::Lock::EventCreate(m_event); }

PolicyHandler::~PolicyHandler() { Ostrel::Lock::EventDestroy(m_event); }

void PolicyHandler::Register(const ResourceHash& key, Policy* policy) {
    Scoped<Policy> held(policy);
    Scoped<Policy> old;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        Scoped<Policy>& slot = m_policies[key];
        old = std::move(slot);
        slot = std::move(held);
    }
    SetEvent();
}

void PolicyHandler::Unregister(const ResourceHash& key) {
    Scoped<Policy> old;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const auto it = m_policies.find(key);
    if (it == m_policies.end()) return;
    old = std::move(it->second);
    m_policies.erase(it);
}

void PolicyHandler::Clear() {
    std::map<ResourceHash, Scoped<Policy>> old;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        old.swap(m_policies);
    }
}

Scoped<Policy> PolicyHandler::Find(const ResourceHash& key) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const auto it = m_policies.find(key);
    return it == m_policies.end() ? Scoped<Policy>() : it->second;
}

void PolicyHandler::Interrupt(const ResourceHash& key) {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        const auto it = m_policies.find(key);
        if (it != m_policies.end() && it->second) it->second->Interrupt();
    }
    SetEvent();
}

void PolicyHandler::ChangeResolution(const ResourceHash& key, uint32_t ms) {
    bool wake = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        const auto it = m_policies.find(key);
        if (it == m_policies.end() || !it->second) return;
        it->second->ChangeResolution(ms);
        wake = it->second->GetInterval() < static_cast<uint64_t>(m_wait) * 1000u;
    }
    if (wake) SetEvent();
}

bool PolicyHandler::IsAccurateToMs(const ResourceHash& key, uint32_t ms) {
    bool accurate = true;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        const auto it = m_policies.find(key);
        if (it == m_policies.end() || !it->second) return true;
        accurate = it->second->IsAccurateToMs(ms);
    }
    if (!accurate) SetEvent();
    return accurate;
}

uint32_t PolicyHandler::SynthesizePolicies(std::vector<Scoped<Policy>>& due) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    uint64_t wait = UINT32_MAX;
    const uint64_t now = PolicyNow();
    for (auto& [key, policy] : m_policies) {
        if (!policy) continue;
        uint64_t candidate;
        if (policy->m_queued) {
            candidate = policy->m_interval;
        } else if (policy->m_interrupted || policy->m_interval < now - policy->m_lastRun) {
            policy->m_queued = true;
            due.push_back(policy);
            candidate = policy->m_interval;
        } else {
            candidate = policy->m_interval - (now - policy->m_lastRun);
        }
        wait = std::min(wait, candidate / 1000u);
    }
    m_wait = static_cast<uint32_t>(wait);
    std::stable_sort(due.begin(), due.end(), Policy::LessThan);
    return m_wait;
}

void PolicyHandler::ResetTimer(Policy& policy) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    policy.ResetTimer();
}

void PolicyHandler::SetEvent() { Ostrel::Lock::EventSet(m_event); }

bool PolicyHandler::Wait(uint32_t ms) { return Ostrel::Lock::EventWait(ms, m_event) != nullptr; }

}  // namespace Agent
