#include <vesk/memory.h>
#include "common/stream_budget.h"

#include <algorithm>

veskStreamBudget::veskStreamBudget() {
    ocCreateMutex(m_mutex);
    ocCreateConditionVariable(m_room);
}

veskStreamBudget::~veskStreamBudget() {
    FreeSpares();
    ocDestroyConditionVariable(m_room);
    ocDestroyMutex(m_mutex);
}

void veskStreamBudget::Take(uint64_t bytes) {
    uint32_t none = 0;
    TakeBlock(bytes, none);
}

bool veskStreamBudget::TryTake(uint64_t bytes) {
    ocAcquireLock(m_mutex);
    const bool room = !MustWait(bytes);
    if (room) {
        m_waiting += bytes;
        if (m_waiting > m_peak) m_peak = m_waiting;
    }
    ocReleaseLock(m_mutex);
    return room;
}

bool veskStreamBudget::MustWait(uint64_t bytes) const {
    return m_waiting != 0 && (m_waiting + bytes > m_bound || (m_laneBound != 0 && m_busyLanes >= m_laneBound));
}

void* veskStreamBudget::TakeBlock(uint64_t bytes, uint32_t& capacity) {
    ocAcquireLock(m_mutex);
    while (MustWait(bytes)) {
        ++m_sleepers;
        ocWaitForConditionVariable(m_room, m_mutex);
        --m_sleepers;
    }
    m_waiting += bytes;
    if (m_waiting > m_peak) m_peak = m_waiting;
    void* block = capacity != 0 ? PopSpare(capacity) : nullptr;
    ocReleaseLock(m_mutex);
    return block;
}

void* veskStreamBudget::PopSpare(uint32_t& capacity) {
    const uint32_t first = (capacity + kBlockStep - 1) / kBlockStep;
    if (first >= kBlockClasses) return nullptr;
    // The same size, or up to twice it: a spare no larger than the copy could have been.
    const uint32_t last = std::min(2 * first, kBlockClasses - 1);
    for (uint32_t c = first; c <= last; ++c) {
        if (Spare* s = m_spares[c]) {
            m_spares[c] = s->next;
            m_spareBytes -= uint64_t(c) * kBlockStep;
            capacity = c * kBlockStep;
            return s;
        }
    }
    capacity = first * kBlockStep;
    return nullptr;
}

void veskStreamBudget::FreeSpares() {
    for (Spare*& head : m_spares) {
        while (Spare* s = head) {
            head = s->next;
            g_veskTemporaryMemoryAllocator.Free(s);
        }
    }
    m_spareBytes = 0;
}

void veskStreamBudget::Give(uint64_t bytes) { GiveBlock(bytes, nullptr, 0); }

void veskStreamBudget::GiveBlock(uint64_t bytes, void* block, uint32_t capacity) {
    ocAcquireLock(m_mutex);
    m_waiting -= bytes;
    // Spares up to a quarter of the bound: enough for the copies that end while the producer
    // makes new ones, little held once the download ends.
    const uint32_t c = capacity / kBlockStep;
    if (block != nullptr && c != 0 && c < kBlockClasses && capacity % kBlockStep == 0 &&
        m_spareBytes + capacity <= m_bound / 4) {
        auto* s = static_cast<Spare*>(block);
        s->next = m_spares[c];
        m_spares[c] = s;
        m_spareBytes += capacity;
        block = nullptr;
    }
    // Most releases find no producer waiting: no wake-up call for them. A waiting one is woken once
    // a quarter of the bound is free, not for each copy that ends: it then queues several at once
    // instead of trading the CPU with the drains copy by copy.
    if (m_sleepers != 0 && (m_waiting == 0 || m_waiting <= m_bound - m_bound / 4))
        ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
    if (block != nullptr) g_veskTemporaryMemoryAllocator.Free(block);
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
    if (m_laneBound != 0 && m_sleepers != 0 && m_busyLanes <= m_laneBound - m_laneBound / 4)
        ocBroadcastConditionVariable(m_room);
    ocReleaseLock(m_mutex);
}
