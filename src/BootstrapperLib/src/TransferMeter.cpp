#include "Bootstrapper/TransferMeter.h"

#include <algorithm>
#include <cmath>

namespace Bootstrapper {

void TransferMeter::Reset() {
    m_samples.clear();
    m_total = 0;
    m_lastArrival = 0;
}

void TransferMeter::Report(int64_t now, uint64_t done, uint64_t total) {
    m_total = std::max(m_total, total);
    done = std::min(done, m_total);
    if (!m_samples.empty() && (done < m_samples.back().second || now < m_samples.back().first)) m_samples.clear();
    if (m_samples.empty() || done > m_samples.back().second) m_lastArrival = now;
    m_samples.emplace_back(now, done);
    while (m_samples.size() > 2 && m_samples[1].first <= now - k_windowUs) m_samples.pop_front();
}

double TransferMeter::Rate(int64_t now) const {
    if (m_samples.size() < 2) return 0;
    // Done bytes are a step over time: what the newest report at or before a moment said. Over
    // the window up to now, or since the first report while that is younger.
    const int64_t start = now - k_windowUs;
    int64_t from = m_samples.front().first;
    uint64_t base = m_samples.front().second;
    for (const auto& [t, d] : m_samples) {
        if (t > start) break;
        from = start;
        base = d;
    }
    const int64_t span = now - from;
    if (span <= 0) return 0;
    return double(m_samples.back().second - base) * 1e6 / double(span);
}

bool TransferMeter::Waiting(int64_t now) const {
    return !m_samples.empty() && Done() < m_total && now - m_lastArrival >= k_waitingUs;
}

int64_t TransferMeter::SecondsLeft(int64_t now) const {
    if (m_samples.empty()) return -1;
    if (Done() >= m_total) return 0;
    const double rate = Rate(now);
    if (Waiting(now) || rate <= 0) return -1;
    return int64_t(std::ceil(double(m_total - Done()) / rate));
}

}  // namespace Bootstrapper
