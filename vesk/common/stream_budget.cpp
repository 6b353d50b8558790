#include "common/stream_budget.h"

veskStreamBudget::veskStreamBudget() {
    ocCreateMutex(m_mutex);
    ocCreateConditionVariable(m_room);
}

veskStreamBudget::~veskStreamBudget() {
    ocDestroyConditionVariable(m_room);
    ocDestroyMutex(m_mutex);
}

void veskStreamBudget::Take(uint64_t bytes) {
    ocAcquireLock(m_mutex);
    while (m_waiting != 0 && (m_waiting + bytes > m_bound || (m_laneBound != 0 && m_busyLanes >= m_laneBound))) {
        ++m_sleepers;
        ocWaitForConditionVariable(m_room, m_mutex);
        --m_sleepers;
    }
    m_waiting += bytes;
    if (m_waiting > m_peak) m_peak = m_waiting;
    ocReleaseLock(m_mutex);
}

void veskStreamBudget::Give(uint64_t bytes) {
    ocAcquireLock(m_mutex);
    m_waiting -= bytes;
    // Most releases find no producer waiting: no wake-up call for them.
    if (m_sleepers != 0) ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
}

uint64_t veskStreamBudget::Waiting() {
    ocAcquireLock(m_mutex);
    const uint64_t n = m_waiting;
    ocReleaseLock(m_mutex);
    return n;
}

uint64_t veskStreamBudget::PeakWaiting() {
    ocAcquireLock(m_mutex);
    const uint64_t n = m_peak;
    ocReleaseLock(m_mutex);
    return n;
}

uint32_t veskStreamBudget::BusyLanes() {
    ocAcquireLock(m_mutex);
    const uint32_t n = m_busyLanes;
    ocReleaseLock(m_mutex);
    return n;
}

void veskStreamBudget::LaneBusy() {
    ocAcquireLock(m_mutex);
    ++m_busyLanes;
    ocReleaseLock(m_mutex);
}

void veskStreamBudget::LaneIdle() {
    ocAcquireLock(m_mutex);
    --m_busyLanes;
    if (m_laneBound != 0 && m_sleepers != 0) ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
}
