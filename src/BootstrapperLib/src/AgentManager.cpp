/*
 * Runs the update Agent's client for the setup program: listener callbacks write what the Agent
 * reports into two records, one for the Agent itself and one for the client product, and blocking
 * waits poll those records. A callback stores its values first and sets the record's event last,
 * so a woken wait finds them. The wait then checks the error code, throws if it is fatal, and
 * otherwise passes the figures to the GuiController. StartAgent has to run before the tracked
 * updates, which throw without a client; the queries answer false or empty instead. An impediment
 * being waited out is kept process-wide, outside both records.
 */
#include "Bootstrapper/AgentManager.h"

#include <chrono>
#include <cstdio>
#include <numeric>

#include "Agent/Session.h"
#include "Bootstrapper/Errors.h"
#include "Bootstrapper/Locator.h"
#include "Ostrel/Process.h"
#include "Ostrel/Time.h"
#include "prl/log/Log.h"

#define AM_LOG(level) PRL_LOG(prl::log::g_defaultSource, prl::log::Level::level)

namespace Bootstrapper {

const char* const k_AGENT_UID = "ostrel_update_agent";

namespace {

// Quitting is looked at only between two steps, so a wait can outlast a quit by about this long.
constexpr uint32_t k_waitStepMs = 100;

// Folds only A to Z, whatever the locale: "Agent" equals "AGENT", while bytes outside ASCII must
// match exactly.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The impediment being waited out, process-wide: its code and when it was first seen.
std::atomic<int32_t> s_impedimentCode{0};
// Counted in nanoseconds, as the division by 1e9 in CheckUpdateErrorCode shows; it has a meaning
// only while s_impedimentCode is not 0.
std::atomic<int64_t> s_impedimentSince{0};

// Entries of 0 or less are skipped, because a negative one cast to uint64_t would become huge: {5,
// -1, 7} gives 12. An empty list gives 0.
uint64_t Sum(const std::vector<int64_t>& values) {
    uint64_t total = 0;
    for (int64_t v : values)
        if (v > 0) total += uint64_t(v);
    return total;
}

}  // namespace

// --- EventInfo ---

EventInfo::EventInfo() { Ostrel::Lock::EventCreate(event); }
EventInfo::~EventInfo() { Ostrel::Lock::EventDestroy(event); }

// Called before a new operation, so that an old completion or error does not end the next wait at
// once. The event is not touched: a signal set earlier may still wake that wait, which then just
// reads the cleared fields.
void EventInfo::Reset() {
    {
        std::lock_guard<std::mutex> hold(m_detailsLock);
        m_details.clear();
        errorCode = 0;
    }
    status = 0;
    operationDone = false;
    updateComplete = false;
    launchEnded = false;
    launchPreparing = false;
    bytesDone = 0;
    bytesTotal = 0;
}

// Code and details are copied under one lock and so belong together. OnErrorCleared zeroes the
// code without touching the details, so a result of 0 means no error whatever the details hold.
// Null details asks for the code alone.
int32_t EventInfo::GetError(ErrorDetails* details) const {
    std::lock_guard<std::mutex> hold(m_detailsLock);
    if (details) *details = m_details;
    return errorCode;
}

// CheckUpdateErrorCode reads errorCode without this lock; when it then asks GetError for the
// details, that call waits until both are written.
void EventInfo::SetError(int32_t code, const ErrorDetails& details) {
    std::lock_guard<std::mutex> hold(m_detailsLock);
    m_details = details;
    errorCode = code;
}

// --- construction ---

AgentManager::AgentManager(const std::shared_ptr<Locator>& locator)
    : m_clientUid(Agent::GetClientName()), m_locator(locator) {
    Ostrel::Lock::EventCreate(m_installsInitialized);
}

AgentManager::~AgentManager() {
    // The client's thread ends first, so no callback reaches the context or this object after.
    if (m_agentManager) m_agentManager->Shutdown();
    // The client object is still alive here, though shut down; it is released only after the
    // context is gone.
    DiscardInstallContext();
    m_agentManager.reset();
    m_locator.reset();
    Ostrel::Lock::EventDestroy(m_installsInitialized);
}

std::unique_ptr<AgentManagerInterface> MakeAgentManager(const std::shared_ptr<Locator>& locator) {
    return std::make_unique<AgentManager>(locator);
}

// Spares the tracked updates a null check: they fail with code 2000 when StartAgent has not run.
Agent::AgentManagerImpl& AgentManager::Client() const {
    if (!m_agentManager)
        throw BootstrapperException(BootstrapperErrors::ErrorCode(2000),
                                    {{"message", "the Agent client was not started"}});
    return *m_agentManager;
}

bool AgentManager::IsClient(const std::string& uid) const { return EqualsNoCase(uid, m_clientUid); }
bool AgentManager::IsAgent(const std::string& uid) const { return EqualsNoCase(uid, k_AGENT_UID); }

// May be called again: the client is made and the listener registered only once, while Initialize
// runs and the session and user are read anew each time.
void AgentManager::StartAgent(int transportType, const std::string& session) {
    std::lock_guard<std::mutex> hold(m_mutex);
    AM_LOG(Debug) << "Starting agent";
    // Relies on these two being the lowest and highest transport values. Anything outside is
    // replaced here, before the cast to TransportType below.
    if (transportType < Transport::TRANSPORT_CURL || transportType > Transport::TRANSPORT_NAMEDPIPE_THEN_CURL) {
        AM_LOG(Warning) << "Unknown Agent transport " << transportType << "; using HTTP, then the named pipe";
        transportType = Transport::TRANSPORT_CURL_THEN_NAMEDPIPE;
    }
    if (!m_agentManager) {
        const std::string& processPath = m_locator->GetProcessPath();
        const std::string searchPath = !processPath.empty() ? processPath : m_locator->GetProgramPath();
        // The Agent is started from where this run downloads it (the folder options move it).
        Agent::Scoped<Agent::AgentServer> server(new Agent::AgentServer(
            searchPath, m_locator->GetCurrentLocale(), "default", Transport::TransportType(transportType), session,
            m_locator->GetAgentApplicationPath()));
        m_agentManager = std::make_unique<Agent::AgentManagerImpl>(server);
        m_agentManager->RegisterListener(this);
        // Published for StopWaiting, which must reach the client without m_mutex: this method
        // holds that lock for as long as Initialize takes.
        m_liveClient = m_agentManager.get();
    }
    // Quit came first: the discovery below makes its one query and launches nothing.
    if (m_stopWaiting) m_agentManager->StopConnecting();
    m_agentManager->Initialize();
    m_agentInfo.Reset();
    m_agentSession = m_agentManager->GetAgentSession();
    m_agentUser = m_agentManager->GetAgentUser();
}

void AgentManager::StopWaiting() {
    // The flag is set before the pointer is read, while StartAgent publishes the pointer before it
    // reads the flag. When the two cross, at least one of them calls StopConnecting.
    m_stopWaiting = true;
    if (Agent::AgentManagerImpl* client = m_liveClient.load()) client->StopConnecting();
}

// --- listener ---

void AgentManager::OnInstallsInitialized() {
    m_installsInitializedSeen = true;
    Ostrel::Lock::EventSet(m_installsInitialized);
}

void AgentManager::OnStatusChanged(const std::string& uid, int status) {
    EventInfo* info = IsAgent(uid) ? &m_agentInfo : IsClient(uid) ? &m_clientInfo : nullptr;
    if (!info) return;
    info->status = status;
    Ostrel::Lock::EventSet(info->event);
}

void AgentManager::OnErrorReported(const Agent::AgentErrorData& error) {
    AM_LOG(Error) << "Error reported by agent: target=" << error.target << " code=" << error.code
                  << " message=" << error.message;
    if (error.target == Agent::AgentManager::s_agentLaunchExceptionTarget) {
        // The Agent process itself failed: whichever wait runs ends.
        m_agentInfo.SetError(error.code, error.details);
        m_clientInfo.SetError(error.code, error.details);
        Ostrel::Lock::EventSet(m_agentInfo.event);
        Ostrel::Lock::EventSet(m_clientInfo.event);
        return;
    }
    EventInfo* info = IsAgent(error.target) ? &m_agentInfo : IsClient(error.target) ? &m_clientInfo : nullptr;
    if (!info) return;
    info->SetError(error.code, error.details);
    Ostrel::Lock::EventSet(info->event);
}

void AgentManager::OnErrorCleared(const std::string& uid, int code) {
    // The Agent's own record too: an impediment of its self-update is waited out and then cleared.
    EventInfo* info = IsAgent(uid) ? &m_agentInfo : IsClient(uid) ? &m_clientInfo : nullptr;
    if (!info) return;
    int32_t expected = code;
    // Clears the code only if it is still the recorded one: clearing 801 leaves a newer 2100 in
    // place. The event wakes the wait, whose CheckUpdateErrorCode then sees 0 and logs the end of
    // an impediment.
    if (info->errorCode.compare_exchange_strong(expected, 0)) Ostrel::Lock::EventSet(info->event);
}

void AgentManager::OnInstallProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& info) {
    if (!info) return;
    const bool agent = IsAgent(uid);
    if (!agent && !IsClient(uid)) return;
    EventInfo& record = agent ? m_agentInfo : m_clientInfo;
    (agent ? m_agentProgress : m_clientProgress) = info->progress;
    const uint64_t done = Sum(info->downloadCurrent), total = Sum(info->downloadTotal);
    // Done is stored before the total, and TrackProgress reads the total first, so a total above 0
    // there comes with a done already stored.
    record.bytesDone = done;
    record.bytesTotal = total;
    // Only once the wait has moved the controller to its zone: earlier bytes would count for the last one.
    if (GuiController* gui = m_trackingGui.load(); gui && total > 0 && gui->GetZone() == m_trackingZone.load())
        gui->SetTransfer(done, total);
    Ostrel::Lock::EventSet(record.event);
}

void AgentManager::OnLaunchProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& info) {
    if (!info || !IsClient(uid)) return;
    m_clientProgress = info->progress;
    m_clientInfo.bytesDone = Sum(info->downloadCurrent);
    m_clientInfo.bytesTotal = Sum(info->downloadTotal);
    // Stays set until an execute status of either kind arrives or the record is reset.
    m_clientInfo.launchPreparing = true;
    Ostrel::Lock::EventSet(m_clientInfo.event);
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType kind, Agent::OperationStatus status) {
    // Reports under this second id are taken as the client's own.
    if (!IsClient(uid) && !EqualsNoCase(uid, "plx_undetermined_")) return;
    if (kind == Agent::AGENT_OP_EXECUTE) m_clientInfo.launchPreparing = false;
    // The two kinds finish at opposite ends: an execute is done once it runs, a register once it
    // has stopped. A launch that starts and then exits therefore sets operationDone first and
    // launchEnded later.
    if ((kind == Agent::AGENT_OP_EXECUTE && status == Agent::OPERATION_RUNNING) ||
        (kind == Agent::AGENT_OP_REGISTER && status == Agent::OPERATION_NOT_RUNNING)) {
        m_clientInfo.operationDone = true;
        Ostrel::Lock::EventSet(m_clientInfo.event);
    } else if (kind == Agent::AGENT_OP_INSTALL && status == Agent::OPERATION_RUNNING) {
        NoteInstallRunning();
    } else if (kind == Agent::AGENT_OP_EXECUTE && status == Agent::OPERATION_NOT_RUNNING) {
        m_clientInfo.launchEnded = true;
        Ostrel::Lock::EventSet(m_clientInfo.event);
    }
}

void AgentManager::OnUpdateGameData(const std::string& uid, const std::shared_ptr<Agent::GameData>&) {
    // Nothing is stored; the signal makes a wait such as ClientExists read the game data again.
    if (IsClient(uid)) Ostrel::Lock::EventSet(m_clientInfo.event);
}

void AgentManager::OnGameUninstalled(const std::string&) { Ostrel::Lock::EventSet(m_clientInfo.event); }

void AgentManager::OnUpdateComplete(const std::string& uid, bool) {
    EventInfo* info = IsAgent(uid) ? &m_agentInfo : IsClient(uid) ? &m_clientInfo : nullptr;
    if (!info) return;
    info->updateComplete = true;
    // A completed update must have been installing, so the context hears of it even if no running
    // status came before.
    if (info == &m_clientInfo) NoteInstallRunning();
    Ostrel::Lock::EventSet(info->event);
}

void AgentManager::NoteInstallRunning() {
    std::lock_guard<std::mutex> hold(m_contextLock);
    if (m_installContext) m_installContext->NoteInstallRunning();
}

void AgentManager::OnClientUpdateComplete(const std::string& uid, const std::string&) { OnUpdateComplete(uid, false); }

// --- waits ---

bool AgentManager::TrackProgress(GuiController* gui, GuiController::ProgressZone zone, EventInfo& info,
                                 std::atomic<double>& progress, int64_t silenceLimitMs) {
    // Returns true when the wait ended by quitting and false when the update completed; an error
    // or too long a silence leaves by exception. Works without a gui too, then only watching for
    // errors and completion.
    AM_LOG(Debug) << "Tracking agent progress for zone: " << zone;
    if (gui) m_lastGui = gui;
    // Zone first, then the controller: OnInstallProgress loads them in the opposite order, so it
    // does not compare a new controller with the zone of the previous wait.
    m_trackingZone = zone;
    m_trackingGui = gui;
    // The Agent's job fetches bytes: a wait for the first of them is shown as one.
    if (gui) gui->ExpectTransfer(true);
    // A destructor, because the checks in the loop throw: the callbacks must stop using the
    // controller on that way out as well.
    struct Untrack {
        std::atomic<GuiController*>& tracking;
        GuiController* gui;
        ~Untrack() {
            tracking = nullptr;
            if (gui) gui->ExpectTransfer(false);
        }
    } untrack{m_trackingGui, gui};
    auto heard = std::chrono::steady_clock::now();
    while (!Quitting(gui) && !info.updateComplete) {
        if (!Ostrel::Lock::EventWait(k_waitStepMs, info.event)) {
            CheckSilence(heard, silenceLimitMs);
            continue;
        }
        heard = std::chrono::steady_clock::now();
        // Runs before the gui test and before any figure is shown, so a fatal error ends the wait
        // even without a gui.
        CheckUpdateErrorCode(info);
        if (!gui) continue;
        gui->SetProgress(zone, float(progress.load()));
        if (const uint64_t total = info.bytesTotal; total > 0) gui->SetTransfer(info.bytesDone, total);
    }
    // Asked again after the loop: if quitting and completion coincide, quitting wins.
    return Quitting(gui);
}

// A wait that hears nothing from the Agent (no figure, error or completion) ends after the limit,
// as if the Agent had reported its transfer stalled; an impediment being waited out does not count.
void AgentManager::CheckSilence(std::chrono::steady_clock::time_point& heard, int64_t limitMs) {
    // A limit of 0 or less turns the check off. During an impediment the starting point keeps
    // moving to now, so with a limit of 30000 the full 30 s count again once it is over.
    if (limitMs <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (s_impedimentCode.load() != 0) heard = now;
    if (now - heard < std::chrono::milliseconds(limitMs)) return;
    AM_LOG(Error) << "The Agent sent no update figures for " << limitMs / 1000 << " s; ending the wait";
    throw AgentException(AgentErrors::AGT_ERROR_TRANSFER_STALLED, {{"game_name", "Parlon Agent"}});
}

// Codes 800 to 810 are impediments, which the wait sits out; any other code but 0 is thrown by
// HandleFatalError.
void AgentManager::CheckUpdateErrorCode(const EventInfo& info) {
    const int32_t code = info.errorCode;
    if (code >= 800 && code <= 810) {
        // The exchange yields the previous code, so a repeated 801 is logged and timed once, while
        // a change from 801 to 803 logs again and restarts the time.
        if (s_impedimentCode.exchange(code) != code) {
            AM_LOG(Warning) << "Impediment received, but not handled: "
                            << GetOSTErrorCode(AgentErrors::ErrorCode(code));
            s_impedimentSince = Ostrel::Time::GetTimestamp();
        }
        return;
    }
    HandleFatalError(info);
    // The test of code is needed because HandleFatalError reads the record afresh: it also returns
    // when an error seen above was cleared in between.
    if (code == 0 && s_impedimentCode.exchange(0) != 0) {
        const float seconds = float(double(Ostrel::Time::GetTimestamp() - s_impedimentSince.load()) / 1e9);
        char text[32];
        // Two significant digits: 0.456 becomes "0.46", 12.3 becomes "12" and 123 becomes
        // "1.2e+02".
        std::snprintf(text, sizeof text, "%.2g", double(seconds));
        AM_LOG(Warning) << "Agent update impedimente resolved in " << text << " seconds";
    }
}

// Makes no exception for 800 to 810; CheckUpdateErrorCode filters those before calling, whereas
// ClientExists calls directly and so throws on them too.
void AgentManager::HandleFatalError(const EventInfo& info) {
    ErrorDetails details;
    const int32_t code = info.GetError(&details);
    if (code == 0) return;
    AM_LOG(Error) << "Fatal error occurred while updating: " << code;
    throw AgentException(AgentErrors::ErrorCode(code), std::move(details));
}

bool AgentManager::UpdateAgentTracked(GuiController* gui) {
    m_agentProgress = 0;
    // Must come before the request: a reset after it could wipe out a completion that arrived
    // quickly and leave the wait without its end.
    m_agentInfo.Reset();
    Client().UpdateAgent();
    return TrackProgress(gui, GuiController::ZONE_UPDATEAGENT, m_agentInfo, m_agentProgress, m_agentUpdateSilenceMs);
}

bool AgentManager::UpdateClientTracked(GuiController* gui) {
    m_clientInfo.Reset();
    m_clientProgress = 0;
    AM_LOG(Debug) << "Performing client update";
    Client().StartUpdate(m_clientUid, true);
    const GuiController::ProgressZone zone = m_installKind == 1   ? GuiController::ZONE_UPDATECLIENT_DISC
                                             : m_installKind == 2 ? GuiController::ZONE_UPDATECLIENT_WEB
                                                                  : GuiController::ZONE_UPDATECLIENT;
    return TrackProgress(gui, zone, m_clientInfo, m_clientProgress);
}

// --- client queries ---

Agent::Scoped<Agent::GameResource> AgentManager::FindClient() const {
    if (!m_agentManager) return {};
    return static_cast<const Agent::AgentManager&>(*m_agentManager).FindGame(m_clientUid);
}

// Waits until the Agent's data says launchReady and no register operation is active, then tells
// whether the product is known. There is no time limit; quitting ends the wait, and the answer
// then comes from the data as it stands.
bool AgentManager::ClientExists(GuiController* gui) {
    if (gui) m_lastGui = gui;
    if (!m_agentManager) return false;
    Agent::Scoped<Agent::GameResource> game = m_agentManager->FindGame(m_clientUid);
    if (!game) return false;
    while (!Quitting(gui)) {
        bool answered = false;
        {
            // The handle lives only in this block, so it is released before the operation lookup
            // and the wait below.
            Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
            answered = handle.GetServerData().launchReady == 1;
        }
        if (answered) {
            Agent::Scoped<Agent::Operation> reg = game->FindOperation(Agent::AGENT_OP_REGISTER);
            if (!reg || reg->GetPhase() == Agent::PHASE_IDLE) break;
        }
        if (Ostrel::Lock::EventWait(k_waitStepMs, m_clientInfo.event)) HandleFatalError(m_clientInfo);
    }
    Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
    return handle.GetServerData().known;
}

// Any phase but idle counts as running. False also covers a client not started and a product not
// found.
bool AgentManager::OperationRunning(Agent::AgentOpType kind) const {
    Agent::Scoped<Agent::GameResource> game = FindClient();
    if (!game) return false;
    Agent::Scoped<Agent::Operation> op = game->FindOperation(kind);
    return op && op->GetPhase() != Agent::PHASE_IDLE;
}

bool AgentManager::ClientRunning() { return OperationRunning(Agent::AGENT_OP_EXECUTE); }
bool AgentManager::IsClientUpdating() { return OperationRunning(Agent::AGENT_OP_INSTALL); }

bool AgentManager::IsClientPreInstall() {
    AM_LOG(Info) << "Checking Client Install settings";
    Agent::Scoped<Agent::GameResource> game = FindClient();
    // False here means the product was not found, not that it is installed.
    if (!game) return false;
    AM_LOG(Info) << "Found client (" << m_clientUid << "). Checking install status";
    Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
    return !handle.GetServerData().installed;
}

std::string AgentManager::GetClientBranch() {
    Agent::Scoped<Agent::GameResource> game = FindClient();
    if (!game) return {};
    Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
    // An empty result can mean no product or an empty branch name, the value
    // SetClientBranchToRetail sets.
    return handle.GetServerData().branch;
}

std::string AgentManager::GetClientInstallFolder() {
    Agent::Scoped<Agent::GameResource> game = FindClient();
    if (!game) return {};
    Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
    // The folder is given only for an installed product, so callers can take an empty string as
    // not installed.
    return handle.GetServerData().installed ? handle.GetServerData().installFolder : std::string();
}

void AgentManager::SetClientBranchToRetail() {
    if (m_agentManager) m_agentManager->SetBranch(m_clientUid, "");
}

void AgentManager::SetSelectedLanguage(const std::string& locale) {
    if (m_agentManager) m_agentManager->SetSelectedLanguage(m_clientUid, locale);
    m_languageSelected = true;
}

}  // namespace Bootstrapper
