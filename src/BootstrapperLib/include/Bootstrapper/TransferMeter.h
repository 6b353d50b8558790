// Bytes done of a total over time, as the progress screens show them: the rate of the last few
// seconds measured up to the moment asked (so a stall brings it down instead of freezing it), the
// time left at that rate, and whether the transfer is waiting because nothing arrives.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace Bootstrapper {

class TransferMeter {
public:
    // The rate covers this much of the recent past.
    static constexpr int64_t k_windowUs = 5'000'000;
    // No new byte for this long: the transfer is waiting.
    static constexpr int64_t k_waitingUs = 3'000'000;

    void Reset();
    // A report at now (microseconds): done bytes of total. The total is the largest one reported
    // since the reset, so that a smaller figure of a restarted count does not replace it; a done
    // that goes back (a count started anew) starts the rate anew.
    void Report(int64_t now, uint64_t done, uint64_t total);

    bool Empty() const { return m_samples.empty(); }
    uint64_t Done() const { return m_samples.empty() ? 0 : m_samples.back().second; }
    uint64_t Total() const { return m_total; }
    // Bytes a second over the window that ends at now; 0 before two reports.
    double Rate(int64_t now) const;
    // Reported, not complete, and no byte arrived for k_waitingUs.
    bool Waiting(int64_t now) const;
    // Seconds left at the rate, rounded up; 0 when complete, -1 when unknown or waiting.
    int64_t SecondsLeft(int64_t now) const;

private:
    // (time, done): the newest report at or before the window's start, then those within it.
    std::deque<std::pair<int64_t, uint64_t>> m_samples;
    uint64_t m_total = 0;
    int64_t m_lastArrival = 0;  // when done last grew (or the first report)
};

}  // namespace Bootstrapper
