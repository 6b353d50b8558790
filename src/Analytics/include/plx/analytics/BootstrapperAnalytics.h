// The setup program's telemetry events and the application facts every envelope carries.
#pragma once

#include <cstdint>
#include <string>

#include "plx/analytics/Analytics.h"

namespace Bootstrapper::Analytics {

// The value only selects a text in GAEventCategoryText. An error event carries that text as its
// type, not the number.
enum GAEventCategory : int32_t {
    GA_ERROR_IMPRESSION = 0,
    GA_ERROR_CLICK_THROUGH = 1,
    GA_ERROR_INVISIBLE = 2,
};

const char* GAEventCategoryText(GAEventCategory category);

void SendAnalyticsSessionStart(bool sendGenerate, const std::string& locale, const std::string& region,
                               const std::string& sessionText, bool igr, bool setupMode,
                               const std::string& productCode);
// Every argument is sent as given, and setupMode here does not change the stored mode that
// GetSessionStep reads. The step is remembered, so a later SendAnalyticsError reports it as the
// place where the error happened.
void SendAnalyticsSessionUpdate(bool igr, bool setupMode, const std::string& step, const std::string& gameUid,
                                const std::string& gameLocale);
void SendAnalyticsSessionStop();
std::string GetSessionStep(const std::string& word);
void SendAnalyticsInstallReport(const std::string& step, const std::string& text, int32_t retailAgentVersion,
                                int32_t betaAgentVersion);
void SendAnalyticsSelfUpdate(int32_t newVersion);
void SendAnalyticsError(GAEventCategory category, const std::string& error, const std::string& info);
void UpdateBootstrapperState(const std::string& name);
// Replaces the session id and the igr flag together and leaves the other application facts as they
// were. Text such as "42x" gives session 42.
void UpdateAnalyticsSessionInfo(const std::string& sessionText, bool igr);
void SetAnalyticsGaClientId(const std::string& id);
std::string GetAnalyticsGaClientId();
plx::analytics::ApplicationInfo GetApplicationInfo();

// Computed once from a constant text and then kept, so repeated calls return the same value.
uint64_t GetRandomNumberSeed();
plx::analytics::FieldTupleList GetGACustomVariables();
plx::analytics::Field<uint64_t> GetMicrosecondsSinceEpoch();

}  // namespace Bootstrapper::Analytics
