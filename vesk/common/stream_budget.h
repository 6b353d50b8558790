// A bound on bytes that wait to be consumed, shared by the producers that take from it: the stream
// feeds' received bytes, the loose files' writes in flight.
#pragma once

#include <oc/mutex.h>
#include <oc/sync.h>

#include <cstdint>

// The bytes that wait in one or more feeds, and their bound.
class veskStreamBudget {
public:
    static constexpr uint64_t kDefaultBound = 4ull << 20;

    veskStreamBudget();
    ~veskStreamBudget();
    veskStreamBudget(const veskStreamBudget&) = delete;
    veskStreamBudget& operator=(const veskStreamBudget&) = delete;

    void SetBound(uint64_t bytes) { m_bound = bytes == 0 ? kDefaultBound : bytes; }
    uint64_t Bound() const { return m_bound; }
    // 0: no lane bound, only the bytes count.
    void SetLaneBound(uint32_t lanes) { m_laneBound = lanes; }
    uint32_t LaneBound() const { return m_laneBound; }
    // Waits while taking the bytes would pass the bound, or while the lane bound's count of lanes
    // have work; a take still passes when nothing waits, so that a download never stalls for good.
    void Take(uint64_t bytes);
    // The same without the wait: false (nothing taken) where Take would wait.
    bool TryTake(uint64_t bytes);
    void Give(uint64_t bytes);
    uint64_t Waiting();
    uint64_t PeakWaiting();
    uint32_t BusyLanes();
    // A lane of a feed on this budget got work, or drained it.
    void LaneBusy();
    void LaneIdle();
    // Take and Give of a copy's bytes, with the memory that holds them: a block of at least the
    // capacity comes from the budget's spares when one fits (else null: the caller allocates), and
    // a given block joins the spares unless they already hold their share of the bound.
    void* TakeBlock(uint64_t bytes, uint32_t& capacity);
    void GiveBlock(uint64_t bytes, void* block, uint32_t capacity);

private:
    static constexpr uint32_t kBlockStep = 16384;
    static constexpr uint32_t kBlockClasses = 32;  // spares of up to 512 KiB
    struct Spare {
        Spare* next;
    };
    bool MustWait(uint64_t bytes) const;  // under the mutex
    void* PopSpare(uint32_t& capacity);
    void FreeSpares();

    uint64_t m_bound = kDefaultBound;
    uint32_t m_laneBound = 0;
    ocMutex m_mutex;
    ocConditionVariable m_room;
    uint64_t m_waiting = 0;  // under the mutex
    uint64_t m_peak = 0;
    uint32_t m_busyLanes = 0;  // lanes with a drain queued or running
    uint32_t m_sleepers = 0;   // producers waiting in Take
    Spare* m_spares[kBlockClasses] = {};  // by capacity in steps, under the mutex
    uint64_t m_spareBytes = 0;
};
