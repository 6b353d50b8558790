/*
 * Turns the setup program's milestones and errors into protobuf events and sends each through a
 * SinkTelemetry of its own. The senders share one state behind s_mutex: the application facts, the
 * mode, the product code, the last step and the state name. SendAnalyticsSessionStart fills most
 * of it and belongs first, since SendAnalyticsSessionStop reuses its locale, mode and product
 * code. The mutex is not recursive, so it is released before a dispatch and before calling a
 * function that locks it.
 */
#include "plx/analytics/BootstrapperAnalytics.h"

#include <chrono>
#include <mutex>
#include <sstream>

#include "Ostrel/Hash.h"
#include "Utils/PlatformUtils.h"
#include "plx/analytics/BuildSettings.h"
#include "plx/analytics/ProgramVersion.h"
#include "plx/analytics/SinkTelemetry.h"
#include "prl/log/Log.h"
#include "telemetry_error.pb.h"
#include "telemetry_install_report.pb.h"
#include "telemetry_self_patch.pb.h"
#include "telemetry_session_generate.pb.h"
#include "telemetry_session_update.pb.h"

namespace Bootstrapper::Analytics {

namespace {

namespace proto = Ostrel::Telemetry::App::Bootstrapper;

// Marks both a seed not yet computed and a session id not yet read from the session text. It is
// the largest 32-bit value held in 64 bits, so a computed seed can lie above it.
constexpr uint64_t kUnset = 4294967295u;

// All module state, behind s_mutex; no sender holds it while it dispatches.
plx::analytics::ApplicationInfo g_appInfo;
// The last step sent, which error events quote. An error reported before any step goes out with
// "Unknown".
std::string s_funnelStep = "Unknown";
std::string s_productCode = "Unknown";
bool s_isSetupMode = true;
std::string s_bootstrapperState;
uint64_t s_seed = kUnset;
std::mutex s_mutex;

// The caller must hold s_mutex. Code that already holds it uses this function, because
// GetRandomNumberSeed would lock the mutex a second time.
uint64_t seedLocked() {
    if (s_seed == kUnset) s_seed = Ostrel::Util::Hash64("seedBase");
    return s_seed;
}

// Call without s_mutex held: GetApplicationInfo takes the same mutex, so a read of the application
// facts on this thread during the dispatch would deadlock.
void dispatch(const google::protobuf::MessageLite& payload) {
    plx::analytics::SinkTelemetry sink;
    sink.SetMessage(payload);
    sink.Dispatch();
}

}  // namespace

const char* GAEventCategoryText(GAEventCategory category) {
    switch (category) {
        case GA_ERROR_IMPRESSION:
            return "bootstrapper error-impression";
        case GA_ERROR_CLICK_THROUGH:
            return "bootstrapper error-click-through";
        case GA_ERROR_INVISIBLE:
            return "bootstrapper error-invisible";
    }
    return "";
}

void SendAnalyticsSessionStart(bool sendGenerate, const std::string& locale, const std::string& region,
                               const std::string& sessionText, bool igr, bool setupMode,
                               const std::string& productCode) {
    // Fetched once and before locking, so the lock is not held during the lookup and the
    // application facts and the generate event carry the same id.
    const std::string uuid = PlatformUtils::GetUserUUID();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        g_appInfo.screen_width = 0;
        g_appInfo.screen_height = 0;
        g_appInfo.rngseed = seedLocked();
        g_appInfo.session_id = kUnset;
        g_appInfo.version = plx::analytics::ProgramVersionText();
        g_appInfo.locale = locale;
        g_appInfo.region = region;
        g_appInfo.user_uuid = uuid;
    }
    // Locks s_mutex itself, hence the call between the two locked blocks. It replaces the
    // placeholder session id set above.
    UpdateAnalyticsSessionInfo(sessionText, igr);
    {
        // The mode must be stored before GetSessionStep runs below. With setupMode false the step
        // is "launcher-start", but with the initial true still in place it would read
        // "setup-start".
        std::lock_guard<std::mutex> lock(s_mutex);
        s_productCode = productCode;
        s_isSetupMode = setupMode;
    }
    if (sendGenerate) {
        proto::SessionGenerate generate;
        generate.set_uuid(uuid);
        dispatch(generate);
    }
    SendAnalyticsSessionUpdate(igr, setupMode, GetSessionStep("start"), productCode, locale);
}

void UpdateAnalyticsSessionInfo(const std::string& sessionText, bool igr) {
    std::istringstream in(sessionText);
    uint64_t session = 0;
    in >> session;  // 0 without digits, the largest value on overflow
    std::lock_guard<std::mutex> lock(s_mutex);
    g_appInfo.session_id = session;
    g_appInfo.igr_mode = igr;
}

// Prefixes the word with the stored mode, so "stop" becomes "setup-stop" or "launcher-stop". Until
// a session start has stored a mode, the prefix is "setup".
std::string GetSessionStep(const std::string& word) {
    std::lock_guard<std::mutex> lock(s_mutex);
    return std::string(s_isSetupMode ? "setup" : "launcher") + "-" + word;
}

void SendAnalyticsSessionUpdate(bool igr, bool setupMode, const std::string& step, const std::string& gameUid,
                                const std::string& gameLocale) {
    proto::SessionUpdate update;
    update.set_step(step);
    update.set_uuid(PlatformUtils::GetUserUUID());
    update.set_game_uid(gameUid);
    update.set_game_locale(gameLocale);
    update.set_bootstrapper_version(plx::analytics::ProgramBuildNumber());
    update.set_is_bootstrapper_setup(setupMode);
    update.set_is_igr_mode(igr);
    dispatch(update);
    // The step becomes current only after the dispatch has returned. An error reported from
    // another thread in the meantime still carries the previous step.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_funnelStep = step;
}

// Copies what it needs in one locked block and sends after releasing it, because GetSessionStep
// and the update both lock s_mutex. The igr flag is the latest one stored, which may have changed
// since the session start.
void SendAnalyticsSessionStop() {
    bool igr, setupMode;
    std::string productCode, locale;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        igr = g_appInfo.igr_mode;
        setupMode = s_isSetupMode;
        productCode = s_productCode;
        locale = g_appInfo.locale;
    }
    SendAnalyticsSessionUpdate(igr, setupMode, GetSessionStep("stop"), productCode, locale);
}

void SendAnalyticsInstallReport(const std::string& step, const std::string&, int32_t retailAgentVersion,
                                int32_t betaAgentVersion) {
    proto::InstallReport report;
    report.set_step(step);
    report.set_retail_agent_version(retailAgentVersion);
    report.set_beta_agent_version(betaAgentVersion);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        report.set_is_bootstrapper_setup(s_isSetupMode);
    }
    dispatch(report);
    std::lock_guard<std::mutex> lock(s_mutex);
    s_funnelStep = step;
}

void SendAnalyticsSelfUpdate(int32_t newVersion) {
    proto::SelfPatch patch;
    patch.set_old_version(PLX_BUILD_NUMBER);
    patch.set_new_version(newVersion);
    dispatch(patch);
    std::lock_guard<std::mutex> lock(s_mutex);
    // This step has no "setup-" or "launcher-" prefix, so errors that follow report plain
    // "selfupdate" until another step is sent.
    s_funnelStep = "selfupdate";
}

void SendAnalyticsError(GAEventCategory category, const std::string& error, const std::string& info) {
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
        << "Reporting error string: " << error << " additionalInfo: " << info;
    // An empty error text is logged above but produces no event.
    if (error.empty()) return;
    proto::Error event;
    {
        // Step and state are read under one lock, so the event describes a single moment even
        // while other threads change them.
        std::lock_guard<std::mutex> lock(s_mutex);
        event.set_step(s_funnelStep);
        event.set_error_type(GAEventCategoryText(category));
        event.set_error_message(error);
        event.set_context(info);
        event.set_bootstrapper_version(plx::analytics::ProgramBuildNumber());
        event.set_bootstrapper_state(s_bootstrapperState);
    }
    dispatch(event);
}

// Sends nothing itself. The name goes out with the error events that follow, until it is replaced.
void UpdateBootstrapperState(const std::string& name) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_bootstrapperState = name;
}

// An empty id falls back to the user UUID, which is looked up before the lock is taken.
void SetAnalyticsGaClientId(const std::string& id) {
    const std::string value = id.empty() ? PlatformUtils::GetUserUUID() : id;
    std::lock_guard<std::mutex> lock(s_mutex);
    g_appInfo.client_id = value;
}

std::string GetAnalyticsGaClientId() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return g_appInfo.client_id;
}

// Returns a copy made under the lock, so the caller can read it freely, but later updates do not
// show in it.
plx::analytics::ApplicationInfo GetApplicationInfo() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return g_appInfo;
}

uint64_t GetRandomNumberSeed() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return seedLocked();
}

plx::analytics::FieldTupleList GetGACustomVariables() {
    plx::analytics::FieldTupleList list;
    list.name = "custom_variables";
    list.tuples.push_back({3, "BootstrapperVersion", 2, plx::analytics::ProgramVersionText()});
    return list;
}

// Uses the wall clock, so a clock adjustment can make a later event carry a smaller value. A time
// 1.5 seconds after the epoch gives 1500000.
plx::analytics::Field<uint64_t> GetMicrosecondsSinceEpoch() {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return {"timestamp", static_cast<uint64_t>(now.count())};
}

}  // namespace Bootstrapper::Analytics
