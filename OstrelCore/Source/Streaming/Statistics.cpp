// Streaming statistics: counters only grow until reset; races between downloading threads may
// lose an update, which only blurs the figures.
#include <cstring>

#include "Ostrel/String.h"
#include "Ostrel/StreamingStatistics.h"
#include "Ostrel/Time.h"

namespace Ostrel {
namespace Streaming {
namespace StreamingX {

namespace {
uint32_t SystemClock() {
    return Ostrel::Time::Milliseconds();
}
}  // namespace

uint32_t (*Statistics::ms_clock)() = SystemClock;
bool Statistics::ms_needSpeed = true;

Statistics::Statistics()
    : m_madeLocal(0), m_isLocal(0), m_downloaded(0), m_startTime(0), m_samples{}, m_index(0), m_callback(nullptr),
      m_timing(false) {
    m_startTime = static_cast<int32_t>(ms_clock ? ms_clock() : SystemClock());
}

Statistics::~Statistics() {
    m_startTime = 0;
    m_callback = nullptr;
    std::memset(m_samples, 0, sizeof m_samples);
}

void Statistics::ResetInternalStats() {
    m_madeLocal = m_isLocal = m_downloaded = 0;
    std::memset(m_samples, 0, sizeof m_samples);
    m_index = 0;
    m_timing = false;
    m_startTime = static_cast<int32_t>(ms_clock());
}

void Statistics::ResetTiming() {
    m_startTime = static_cast<int32_t>(ms_clock());
}

void Statistics::AddSpeedEntry(unsigned int time) {
    m_index = m_index >= k_samples - 1 ? 0 : m_index + 1;
    m_samples[m_index] = {m_downloaded, static_cast<int32_t>(time)};
}

void Statistics::TakeSample() {
    const uint32_t now = ms_clock();
    if (now - static_cast<uint32_t>(m_samples[m_index].time) < k_sampleSpacingMs) return;
    AddSpeedEntry(now);
    Callback();
}

void Statistics::Callback() {
    if (!m_timing) return;
    if (ms_needSpeed && ms_clock() - static_cast<uint32_t>(m_startTime) < k_needSpeedMs) return;
    if (!m_callback) return;
    m_callback(m_madeLocal, m_isLocal, m_downloaded, GetDownloadSpeed());
}

unsigned int Statistics::GetDownloadSpeed() const {
    auto next = [](int32_t i) { return i >= k_samples - 1 ? 0 : i + 1; };
    auto previous = [](int32_t i) { return i <= 0 ? k_samples - 1 : i - 1; };
    int32_t newest = previous(m_index);
    int32_t oldest = next(m_index);
    while (m_samples[oldest].time == 0 && oldest != newest) oldest = next(oldest);
    while (newest != oldest && m_samples[newest].time == 0) newest = previous(newest);
    int64_t bytes = m_samples[newest].downloaded - m_samples[oldest].downloaded;
    uint32_t ms = static_cast<uint32_t>(m_samples[newest].time) - static_cast<uint32_t>(m_samples[oldest].time);
    if (oldest == newest) {
        const Statistics::Sample& after = m_samples[next(oldest)];
        if (after.time != 0) {
            bytes = after.downloaded;
            ms = static_cast<uint32_t>(after.time) - static_cast<uint32_t>(m_startTime);
        }
    }
    if (bytes <= 0 || ms == 0) return 0;
    return static_cast<unsigned int>((bytes / int64_t(ms)) * 1000);
}

void Statistics::AddDownloadedAmount(int64_t bytes) {
    ms_stats.m_downloaded += bytes;
    ms_stats.TakeSample();
}

void Statistics::AddMakeLocalStat(int64_t bytes) {
    ms_stats.m_madeLocal += bytes;
    ms_stats.Callback();
}

void Statistics::AddIsLocalStat(int64_t bytes) {
    ms_stats.m_isLocal += bytes;
    ms_stats.Callback();
}

void Statistics::StartTiming() {
    ms_stats.m_startTime = static_cast<int32_t>(ms_clock());
    ms_stats.TakeSample();
    ms_stats.m_timing = true;
}

void Statistics::StopTiming(bool reset) {
    ms_stats.m_timing = false;
    if (!reset) return;
    ms_stats.m_madeLocal = ms_stats.m_isLocal = ms_stats.m_downloaded = 0;
    std::memset(ms_stats.m_samples, 0, sizeof ms_stats.m_samples);
    ms_stats.m_index = 0;
    ms_stats.m_startTime = static_cast<int32_t>(ms_clock());
}

std::string Statistics::GetDownloadSpeedString() {
    return std::string(
        Ostrel::String::QuickFormat<1024>("b,%d", static_cast<int>(ms_stats.GetDownloadSpeed())).c_str());
}

}  // namespace StreamingX

void SetStatisticsCallback(StatisticsCallback callback) {
    StreamingX::Statistics::ms_stats.m_callback = callback;
}

void SetStatisticsNeedSpeed(bool needSpeed) {
    StreamingX::Statistics::ms_needSpeed = needSpeed;
}

}  // namespace Streaming
}  // namespace Ostrel
