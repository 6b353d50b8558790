// Byte counts of streaming and the download speed over the last few seconds, reported to a host
// callback.
#pragma once

#include <cstdint>
#include <string>

namespace Ostrel {
namespace Streaming {

using StatisticsCallback = void (*)(int64_t madeLocal, int64_t isLocal, int64_t downloaded, unsigned int speed);

namespace StreamingX {

class Statistics {
public:
    static constexpr int32_t k_samples = 51;
    // Callbacks wait this long after the start so that the speed has samples to stand on.
    static constexpr uint32_t k_needSpeedMs = 5000;
    static constexpr uint32_t k_sampleSpacingMs = 101;

    struct Sample {
        int64_t downloaded;
        int32_t time;
    };

    Statistics();
    ~Statistics();
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    void ResetInternalStats();
    void ResetTiming();
    void AddSpeedEntry(unsigned int time);
    void Callback();
    unsigned int GetDownloadSpeed() const;

    static void AddDownloadedAmount(int64_t bytes);
    static void AddMakeLocalStat(int64_t bytes);
    static void AddIsLocalStat(int64_t bytes);
    static void StartTiming();
    static void StopTiming(bool reset);
    static std::string GetDownloadSpeedString();

    int64_t m_madeLocal;
    int64_t m_isLocal;
    int64_t m_downloaded;
    int32_t m_startTime;
    Sample m_samples[k_samples];
    int32_t m_index;
    StatisticsCallback m_callback;
    bool m_timing;

    static Statistics ms_stats;
    static bool ms_needSpeed;
    // The millisecond clock; tests put their own in.
    static uint32_t (*ms_clock)();

private:
    void TakeSample();
};

}  // namespace StreamingX

void SetStatisticsCallback(StatisticsCallback callback);
void SetStatisticsNeedSpeed(bool needSpeed);

}  // namespace Streaming
}  // namespace Ostrel
