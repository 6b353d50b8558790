/*
 * Runs the client side of the Agent on one worker thread. Calls from other threads become closures
 * in a queue, and each turn of the worker drains that queue before it runs the messages of the
 * policies that are due. A message is a small state machine, stepped through building, sending,
 * parsing and dispatching until it completes or shutdown stops it. Work on a game goes through its
 * GameResource, created at first use. Results go out to the listeners and, for a registered
 * install, to its context. The server, games, queue and installations each have their own lock.
 */
#include "Agent/Manager.h"

#include <algorithm>

#include "Log.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Thread.h"

namespace Agent {

// Hashed into the key of the games list policy both where Initialize registers it and where
// GetGameList addresses it, so both must use this one constant.
const char* const AgentManager::s_gameListPolicyName = "games list policy";
// Serves launch exceptions and also the 2300 errors for refused tokens and bad requests.
const char* const AgentManager::s_agentLaunchExceptionTarget = "agent";

// Request, reply and parsed body of one run: a nested run (a command from a listener) has its own.
struct AgentManagerImpl::Run {
    // Built anew at each MESSAGE_BUILD, so a resend after authorization carries the server's
    // current parameters.
    Transport::Parameters parameters;
    // Cleared before each send; MESSAGE_REPLY_IN parses it and MESSAGE_LOOK passes its status on.
    Transport::Response response;
    ParsedData body;
    // Counts authorizations over the whole run and is not reset by a resend: refused tokens and
    // failed sends draw on the same limit.
    int authorizations = 0;
};

// No thread runs yet: a call posted before Initialize waits in the queue until the worker's first
// turn.
AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& server)
    : m_server(server), m_handler(new PolicyHandler()) {}

// Shutdown joins the worker first, so no turn is using the games or policies when they are
// dropped. After an earlier explicit Shutdown it finds no worker and no server and does nothing
// more to them.
AgentManagerImpl::~AgentManagerImpl() {
    Shutdown();
    std::lock_guard<std::mutex> hold(m_gamesLock);
    m_games.clear();
    m_handler->Clear();
    m_agentUpdate = nullptr;
}

// The games list policy is registered before the thread is created, so the first turn already sees
// it. An isolated manager has no such policy, and GetInstalledGames checks the same flag.
void AgentManagerImpl::Initialize() {
    if (!m_isolated)
        m_handler->Register(MakeResourceHash(s_gameListPolicyName), new Policy(new GameListMessage(this), 300000));
    // A failed creation leaves m_worker null: a later Initialize can try again, and Shutdown has
    // nothing to wait for.
    if (!m_worker) {
        Ostrel::Thread::ThreadRecord* record = nullptr;
        if (Ostrel::Thread::Create(&PolicyHandlerThreadProc, this, record, "Policy Handler Thread", 0, 0)) {
            m_worker = record;
        }
    }
}

// Order matters: discovery is told to end, the flag is set, the worker is woken and joined, and
// only then is the server taken away and disconnected. Call it from another thread than the
// worker, which would otherwise wait for its own end.
void AgentManagerImpl::Shutdown() {
    Scoped<AgentServer> server = CurrentServer();
    // A discovery in progress ends at its next poll rather than hold the worker.
    if (server) server->GetStatusCheck().StopConnecting();
    // Set before the event, so the woken worker sees it. A request in flight watches the same flag
    // through its abandon pointer.
    m_stop = true;
    if (m_worker) {
        m_handler->SetEvent();
        Ostrel::Thread::WaitForever(m_worker);
        Ostrel::Thread::Close(m_worker);
        m_worker = nullptr;
        m_workerRecord = nullptr;
    }
    {
        // The member is emptied under the lock, but Disconnect runs after it is released. Other
        // threads in CurrentServer are not held up by the goodbye and get null from here on.
        std::lock_guard<std::mutex> hold(m_serverLock);
        server = std::move(m_server);
        m_server = nullptr;
    }
    if (server) server->Disconnect();
}

void AgentManagerImpl::StopConnecting() {
    if (Scoped<AgentServer> server = CurrentServer()) server->GetStatusCheck().StopConnecting();
}

uint32_t AgentManagerImpl::PolicyHandlerThreadProc(void* manager) {
    AgentManagerImpl* self = static_cast<AgentManagerImpl*>(manager);
    // Recorded before any task runs, so that Post recognizes calls made from inside a task and
    // runs them in place.
    self->m_workerRecord = Ostrel::Thread::CurrentThread();
    self->HandlePolicies();
    return 0;
}

// False for every thread while no worker is recorded, that is, before it starts and after Shutdown
// has joined it.
bool AgentManagerImpl::IsWorkerThread() const {
    Ostrel::Thread::ThreadRecord* worker = m_workerRecord.load();
    return worker && Ostrel::Thread::CurrentThread() == worker;
}

// On the worker the call runs at once, nested in whatever is running, and has finished when Post
// returns. From another thread it is queued and Post returns before the outcome is known. Callers
// capture their arguments by value, because the closure can outlive them.
void AgentManagerImpl::Post(std::function<void()> call) {
    if (IsWorkerThread()) {
        call();
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_queueLock);
        m_requests.push_back(std::move(call));
    }
    // Signalled after the push, so that the turn it wakes finds the request.
    m_handler->SetEvent();
}

// One pass of the worker: queued requests first, then due policies, so a policy interrupted by a
// request can be picked up in the same turn. The result is the time HandlePolicies may wait.
uint32_t AgentManagerImpl::RunTurn() {
    {
        std::lock_guard<std::mutex> hold(m_queueLock);
        // The previous turn drained m_working, so the swap leaves m_requests empty. The tasks then
        // run without the lock and may queue further requests, which are left for the next turn.
        m_working.swap(m_requests);
    }
    while (!m_working.empty()) {
        // Taken off the queue before it runs, so the closure being executed is no longer an
        // element of the container.
        std::function<void()> task = std::move(m_working.front());
        m_working.pop_front();
        task();
    }
    std::vector<Scoped<Policy>> due;
    const uint32_t wait = m_handler->SynthesizePolicies(due);
    for (Scoped<Policy>& policy : due) {
        // After a stop the remaining messages are skipped, but their timers are still reset.
        if (!m_stop) HandleMessage(policy->GetMessage().Get());
        m_handler->ResetTimer(*policy);
    }
    return wait;
}

void AgentManagerImpl::HandlePolicies() {
    while (!m_stop) {
        const uint32_t wait = RunTurn();
        // Tested again after the turn, so a stop that came during it does not lead into another
        // wait.
        if (m_stop) break;
        m_handler->Wait(wait);
    }
}

// Creates the resource of an unknown uid, so the result is never null and callers use it without a
// test. Lookup and insertion share one hold of the lock; two threads asking for the same new uid
// get the same resource.
Scoped<GameResource> AgentManagerImpl::FindGame(const std::string& uid) {
    std::lock_guard<std::mutex> hold(m_gamesLock);
    Scoped<GameResource>& slot = m_games[MakeResourceHash(uid)];
    if (!slot) slot = new GameResource(uid, m_handler, m_isolated);
    return slot;
}

// Looks up without creating and returns null for an unknown uid. Only a const manager selects this
// overload.
Scoped<GameResource> AgentManagerImpl::FindGame(const std::string& uid) const {
    std::lock_guard<std::mutex> hold(m_gamesLock);
    const auto it = m_games.find(MakeResourceHash(uid));
    return it == m_games.end() ? Scoped<GameResource>() : it->second;
}

void AgentManagerImpl::RequestGameData(const std::string& uid) { FindGame(uid)->RequestGameData(); }

// The details always carry a filename entry, even an empty one; a reason is added only when the
// exception has one.
void AgentManagerImpl::ReportLaunchException(const AgentLaunchException& e) {
    AgentErrorData error;
    error.target = s_agentLaunchExceptionTarget;
    error.code = e.GetCode();
    error.details["filename"] = e.GetPath();
    if (!e.GetReason().empty()) error.details["reason"] = e.GetReason();
    ReportError(error);
}

// Hands out its own reference, so a caller can make a long request without the lock and the server
// outlives a Shutdown that empties the member meanwhile. The result is null after Shutdown and has
// to be tested.
Scoped<AgentServer> AgentManagerImpl::CurrentServer() const {
    std::lock_guard<std::mutex> hold(m_serverLock);
    return m_server;
}

// Authorizes on the calling thread, not on the worker, so the caller waits for it. A launch
// failure is reported rather than thrown, and the server is returned all the same: the getters
// then read whatever it holds.
Scoped<AgentServer> AgentManagerImpl::AuthorizedServer() {
    Scoped<AgentServer> server = CurrentServer();
    if (!server) return server;
    try {
        server->AuthorizeClient();
    } catch (const AgentLaunchException& e) {
        ReportLaunchException(e);
    }
    return server;
}

std::string AgentManagerImpl::GetAgentVersion() {
    const Scoped<AgentServer> server = AuthorizedServer();
    return server ? server->GetVersion() : std::string();
}

std::string AgentManagerImpl::GetAgentSession() {
    const Scoped<AgentServer> server = AuthorizedServer();
    return server ? server->GetSession() : std::string();
}

// Unlike the version and the session, the user id is read as it stands, without authorizing first.
std::string AgentManagerImpl::GetAgentUser() {
    std::lock_guard<std::mutex> hold(m_serverLock);
    return m_server ? m_server->GetUserId() : std::string();
}

// An empty body selects GET, any other POST. The callback is invoked on the worker in the
// completion step; a run ended earlier by m_stop or a launch exception does not get there.
void AgentManagerImpl::SimpleCommand(const std::string& path, const std::string& body,
                                     const std::function<void(int)>& callback) {
    Post([this, path, body, callback] {
        Scoped<BaseMessage> message(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, callback));
        HandleMessage(message.Get());
    });
}

// Sends no message itself: it passes the wanted accuracy to the policy handler, and the list is
// requested when a turn finds the policy due.
void AgentManagerImpl::GetGameList(uint32_t ms) {
    m_handler->IsAccurateToMs(MakeResourceHash(s_gameListPolicyName), ms);
}

// Steps the message until a step reports the end or m_stop is set. The local reference keeps the
// message alive for the whole run, even if what it triggers drops the policy that held it. Launch
// exceptions from building or authorizing end the run here and do not reach the worker loop.
void AgentManagerImpl::HandleMessage(BaseMessage* raw) {
    Scoped<BaseMessage> message(raw);
    Run run;
    try {
        while (!m_stop) {
            if (RunMessageLoop(message, run)) break;
        }
    } catch (const AgentLaunchException& e) {
        ReportLaunchException(e);
        // The throw left the state machine before MESSAGE_DISPATCH, so a message that has a result
        // for a lost Agent delivers it directly.
        if (message->HandleAgentDisconnect()) message->GetMessage(this);
    }
}

// Returns false once the limit is used up and leaves the consequence to the caller: a refused
// token becomes an error report, a failed send a launch exception. Throws when there is no server,
// and lets a launch failure of AuthorizeClient pass through.
bool AgentManagerImpl::Reauthorize(Run& run) {
    if (run.authorizations >= k_maxAuthorizationsPerRun) return false;
    // Counted before the attempt, so one that throws has been counted too.
    ++run.authorizations;
    Scoped<AgentServer> server = CurrentServer();
    if (!server) throw AgentLaunchException(std::string(), 2);
    server->AuthorizeClient();
    return true;
}

// Performs one step and returns true only from MESSAGE_COMPLETE. A plain run goes from build
// through send, reply and look to dispatch or straight to completion. Going back to the caller
// between steps lets it test m_stop each time.
bool AgentManagerImpl::RunMessageLoop(Scoped<BaseMessage>& message, Run& run) {
    switch (message->GetState()) {
        case MESSAGE_NOT_STARTED:
            // The message has to move its own state on here; nothing else does, and an unchanged
            // state would repeat this step.
            message->HandlePreMessageProcessing();
            return false;
        case MESSAGE_BUILD: {
            // Starts from empty parameters, so nothing of a previous attempt, such as a refused
            // token, is carried into a resend.
            run.parameters = Transport::Parameters();
            message->InitializeParameters(run.parameters);
            Scoped<AgentServer> server = CurrentServer();
            if (!server) throw AgentLaunchException(std::string(), 2);
            server->AddServerParams(run.parameters);
            // Shutdown does not wait out an Agent that is slow to answer.
            run.parameters.abandon = &m_stop;
            message->SetState(MESSAGE_SEND);
            return false;
        }
        case MESSAGE_SEND:
            OnSendMessage(message, run);
            return false;
        case MESSAGE_REPLY_IN:
            // A body that cannot be parsed ends the run as failed, without the message's
            // HandleResponse.
            message->SetState(AgentServer::ParseResponseBody(run.response, &run.body) ? MESSAGE_LOOK : MESSAGE_FAILED);
            return false;
        case MESSAGE_LOOK: {
            int64_t error = 0;
            const Json* member = ParsedData::Find(run.body.value, "error");
            const bool isInteger = member && (member->is_number_integer() || member->is_number_unsigned());
            // An error member of another type, such as a string, leaves error at 0 and the reply
            // counts as an ordinary one. Unsigned values are capped: 18446744073709551615 would
            // turn into -1 in a plain cast, but becomes INT64_MAX and stays outside both ranges
            // below.
            if (isInteger)
                error = member->is_number_unsigned()
                            ? static_cast<int64_t>(std::min<uint64_t>(member->get<uint64_t>(), INT64_MAX))
                            : member->get<int64_t>();
            // Only 1 to 3 and 2100 to 3003 count as a refusal of the request. For example, 2 and
            // 2300 go to OnErrorResponse, while 0, 4 and 3004 go to HandleResponse, where the
            // message can read the body itself.
            if (isInteger && ((error >= 2100 && error <= 3003) || (error >= 1 && error <= 3))) {
                OnErrorResponse(message, &run.body);
            } else {
                message->HandleResponse(static_cast<long>(run.response.status), &run.body);
            }
            return false;
        }
        case MESSAGE_DISPATCH:
            OnTriggerMessage(message);
            return false;
        case MESSAGE_COMPLETE:
            // Failed runs arrive here as well, so a completion callback has to judge by its result
            // and not take the call as success.
            if (message->IsComplete()) message->CallCompletionCallback();
            return true;
        case MESSAGE_FAILED:
        default:
            // Failure joins the common completion step. An unknown state takes the same way out
            // and cannot keep the loop turning.
            message->SetState(MESSAGE_COMPLETE);
            return false;
    }
}

// Sends once and turns the outcome into the next state. Only a return of 1 means there is an HTTP
// status to sort: 204 goes on to MESSAGE_REPLY_IN, while 500 or 302 ends in MESSAGE_FAILED. Any
// other return is a failed exchange, which is repeated after a change of transport and a new
// authorization, within the run's limit.
void AgentManagerImpl::OnSendMessage(Scoped<BaseMessage>& message, Run& run) {
    run.response.Clear();
    const int sent = Transport::SendRequest(run.parameters, run.response);
    if (sent == 1) {
        const int64_t status = run.response.status;
        if (status >= 200 && status <= 299) {
            message->SetState(MESSAGE_REPLY_IN);
        } else if (status == 400 || status == 405) {
            OnBadRequest(message);
        } else if (status == 401) {
            // A token that keeps being refused is not fetched again and again.
            if (Reauthorize(run)) {
                // Back to building, not to sending: the parameters at hand still hold what the
                // Agent has just refused.
                message->SetState(MESSAGE_BUILD);
            } else {
                PRL_LOG(logAgent, prl::log::Level::Error) << "Agent keeps refusing " << message->GetDescriptor();
                AgentErrorData error;
                error.target = s_agentLaunchExceptionTarget;
                error.code = 2300;
                ReportError(error);
                message->SetState(MESSAGE_COMPLETE);
            }
        } else if (status == 404) {
            // The message chooses the next state itself; if it left MESSAGE_SEND in place, the
            // same request would go out again.
            message->HandleMissingResponse();
        } else {
            message->SetState(MESSAGE_FAILED);
        }
        return;
    }
    // Tested before the recovery below, which would otherwise switch the transport and authorize
    // again in the middle of a shutdown.
    if (m_stop) {
        // Abandoned by Shutdown: the Agent is not lost, and its session stays for the goodbye.
        message->SetState(MESSAGE_FAILED);
        return;
    }
    // A request marked once that reached the Agent may already have taken effect, so the message
    // may settle the lost reply instead of having it repeated. When it returns true it must have
    // set the next state, or the loop sends again.
    if (run.parameters.once && run.response.reached && message->HandleLostReply()) return;
    Scoped<AgentServer> server = CurrentServer();
    // Comes before Reauthorize, so that the new authorization is made after the switch.
    if (server) server->SwitchTransport();
    if (!Reauthorize(run)) {
        // Undelivered again and again: a failed discovery.
        char path[1024] = {};
        if (server) server->GetStatusCheck().GetAgentPath(path, sizeof path);
        // Caught in HandleMessage, which reports it and offers the message its disconnect
        // handling.
        throw AgentLaunchException(path, 2);
    }
    message->SetState(MESSAGE_BUILD);
}

// These retries are not counted in the run, so ShouldRetry itself must turn false at some point
// for the loop to end.
void AgentManagerImpl::OnBadRequest(Scoped<BaseMessage>& message) {
    if (message->ShouldRetry()) {
        message->SetState(MESSAGE_BUILD);
        return;
    }
    AgentErrorData error;
    error.target = s_agentLaunchExceptionTarget;
    error.code = 2300;
    ReportError(error);
    message->SetState(MESSAGE_COMPLETE);
}

void AgentManagerImpl::OnErrorResponse(Scoped<BaseMessage>& message, ParsedData* body) {
    message->HandleErrorResponse(this, body);
    // Set after the handler, so it overrides a state the handler chose: an error reply is never
    // dispatched.
    message->SetState(MESSAGE_COMPLETE);
}

// Hands over the result according to the message type; other types have nothing to deliver.
// Completion is set last and overrides a state set during delivery.
void AgentManagerImpl::OnTriggerMessage(Scoped<BaseMessage>& message) {
    switch (message->GetMessageType()) {
        case MESSAGE_TYPE_RESULT:
            message->GetMessage(this);
            break;
        case MESSAGE_TYPE_GAME_LIST:
            if (const std::vector<std::string>* uids = message->GetUids()) ReportInstallList(*uids);
            break;
        default:
            break;
    }
    message->SetState(MESSAGE_COMPLETE);
}

// The lock is recursive because callers already hold it here. They must: the map does not own the
// context, and the returned pointer is good only while UnregisterInstallation is kept out.
InstallContext* AgentManagerImpl::FindInstallation(const std::string& uid) {
    std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
    const auto it = m_installations.find(uid);
    return it == m_installations.end() ? nullptr : it->second;
}

// Refuses a null context, a uid that is registered already and a game whose data says it is
// installed. Only an accepted context is initialized and has its install requested, in that order,
// so it is ready before the first callback of the install.
bool AgentManagerImpl::RegisterInstallation(InstallContext* context) {
    if (!context) return false;
    const std::string uid = context->GetUid();
    bool registered = false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
        if (m_installations.count(uid)) {
            PRL_LOG(logAgent, prl::log::Level::Warning) << "Install of " << Quote(uid) << " is registered already";
        } else {
            bool installed = false;
            // The cast selects the lookup that does not create: asking about an unknown uid must
            // not leave a game behind. It takes m_gamesLock inside m_installationsLock, and code
            // that needs both has to keep that order.
            if (Scoped<GameResource> game = static_cast<const AgentManagerImpl*>(this)->FindGame(uid)) {
                ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
                installed = handle.GetServerData().installed;
            }
            if (!installed) {
                m_installations[uid] = context;
                registered = true;
            }
        }
    }
    if (!registered) return false;
    {
        std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
        // Called under the lock, like the other calls into a context, so that
        // UnregisterInstallation waits until it is over. Being recursive, the lock lets the
        // context call back into the manager.
        context->ContextInitialized();
    }
    // Made without the lock, because on the worker Post runs the whole install request before it
    // returns.
    InstallGame(uid, context->GetInstructionsURL(), context->GetInstructionsProduct(), context->GetLocale(),
                context->GetRegion(), context->GetInstallType());
    return true;
}

// Once this returns, the manager makes no further call into the context through the map, and its
// owner may destroy it.
void AgentManagerImpl::UnregisterInstallation(InstallContext* context) {
    if (!context) return;
    std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
    const auto it = m_installations.find(context->GetUid());
    // The pointer is compared as well as the uid. If A is registered and B was refused for the
    // same uid, unregistering B must leave A in place.
    if (it != m_installations.end() && it->second == context) m_installations.erase(it);
    // Holding the lock here also waits out a call into the context that is running.
}

// Lets callers work on the games without m_gamesLock. It is not recursive, so an operation that
// came back to FindGame while it was held would deadlock.
std::vector<Scoped<GameResource>> AgentManagerImpl::CopyGames() {
    std::lock_guard<std::mutex> hold(m_gamesLock);
    std::vector<Scoped<GameResource>> games;
    games.reserve(m_games.size());
    for (const auto& [key, game] : m_games) games.push_back(game);
    return games;
}

void AgentManagerImpl::PauseAllGameOperations() {
    // The client's own entry is left out, here and in PauseAllLowerPriorityOperations, so its
    // update goes on while games are paused.
    for (const Scoped<GameResource>& game : CopyGames())
        if (!IsClientName(game->GetUid())) game->PauseBlockingOperations();
}

// The kind is that of the operation about to run; each game decides which of its own rank below
// it.
void AgentManagerImpl::PauseAllLowerPriorityOperations(AgentOpType kind) {
    for (const Scoped<GameResource>& game : CopyGames())
        if (!IsClientName(game->GetUid())) game->PauseLowerPriorityOperations(kind);
}

// The cast is unchecked, so T must be the class the resource creates for this kind, such as
// InstallOperation with AGENT_OP_INSTALL.
template <class T>
Scoped<T> AgentManagerImpl::StartOperation(const std::string& uid, AgentOpType kind) {
    Scoped<Operation> op = FindGame(uid)->StartOperation(kind);
    return Scoped<T>(static_cast<T*>(op.Get()));
}

void AgentManagerImpl::GetInstalledGames() {
    Post([this] {
        // An isolated manager never registered the games list policy, so there is nothing to
        // refresh.
        if (!m_isolated) GetGameList(100);
    });
}

void AgentManagerImpl::UpdateAgent() {
    Post([this] { UpdateAgentInternal(); });
}

// Runs on the worker only, so m_agentUpdate needs no lock. The first call creates the operation
// and its policy, which are then kept; later calls just interrupt that policy.
void AgentManagerImpl::UpdateAgentInternal() {
    if (!m_agentUpdate) {
        m_agentUpdate = new AgentUpdateOperation();
        m_agentUpdate->SetPolicyHandler(m_handler);
        m_handler->Register(m_agentUpdate->GetPolicyDescriptor(),
                            new Policy(new OperationMessage(m_agentUpdate.Get()), 300000));
    }
    m_handler->Interrupt(m_agentUpdate->GetPolicyDescriptor());
}

void AgentManagerImpl::StartUpdate(const std::string& uid, bool pauseOthers) {
    Post([this, uid, pauseOthers] { StartUpdateInternal(uid, pauseOthers); });
}

// Pausing comes before the start because PauseAllGameOperations covers this game too and would
// otherwise act on the update just begun.
void AgentManagerImpl::StartUpdateInternal(const std::string& uid, bool pauseOthers) {
    if (pauseOthers) PauseAllGameOperations();
    else PauseAllLowerPriorityOperations(AGENT_OP_INSTALL);
    StartOperation<InstallOperation>(uid, AGENT_OP_INSTALL)->PerformUpdate();
}

void AgentManagerImpl::StopOperation(const std::string& uid, AgentOpType kind, bool pause) {
    Post([this, uid, kind, pause] {
        Scoped<Operation> op = FindGame(uid)->StartOperation(kind);
        // The policy is interrupted only if the operation accepted the pause or cancel; otherwise
        // there is nothing new to send.
        if (pause ? op->Pause() : op->Cancel()) m_handler->Interrupt(op->GetPolicyDescriptor());
    });
}

void AgentManagerImpl::PauseUpdate(const std::string& uid) { StopOperation(uid, AGENT_OP_INSTALL, true); }

void AgentManagerImpl::CancelUpdate(const std::string& uid) { StopOperation(uid, AGENT_OP_INSTALL, false); }

void AgentManagerImpl::LaunchGame(const std::string& uid) { LaunchGame(uid, {}); }

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
    Post([this, uid, arguments] { LaunchGameInternal(uid, arguments); });
}

// Lower operations of all games give way first. The session is added before PerformExecute, so the
// arguments are in place when the launch is performed, and a version check of the same game
// follows.
void AgentManagerImpl::LaunchGameInternal(const std::string& uid, const std::vector<std::string>& arguments) {
    PauseAllLowerPriorityOperations(AGENT_OP_EXECUTE);
    Scoped<ExecuteOperation> execute = StartOperation<ExecuteOperation>(uid, AGENT_OP_EXECUTE);
    execute->AddSession(arguments, false);
    execute->PerformExecute();
    StartOperation<VersionOperation>(uid, AGENT_OP_VERSION)->PerformVersion();
}

void AgentManagerImpl::StartBackfill(const std::string& uid, bool background) {
    Post([this, uid, background] {
        StartOperation<BackfillOperation>(uid, AGENT_OP_BACKFILL)->PerformBackfill(background);
    });
}

void AgentManagerImpl::PauseBackfill(const std::string& uid) { StopOperation(uid, AGENT_OP_BACKFILL, true); }

void AgentManagerImpl::CancelBackfill(const std::string& uid) { StopOperation(uid, AGENT_OP_BACKFILL, false); }

void AgentManagerImpl::VersionGame(const std::string& uid) {
    Post([this, uid] { StartOperation<VersionOperation>(uid, AGENT_OP_VERSION)->PerformVersion(); });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    Post([this, uid] { UninstallGameInternal(uid); });
}

// Besides the uninstall itself, an operation that deletes the install resource is triggered,
// except in an isolated manager.
void AgentManagerImpl::UninstallGameInternal(const std::string& uid) {
    StartOperation<UninstallOperation>(uid, AGENT_OP_UNINSTALL)->PerformUninstall();
    if (!m_isolated) {
        Scoped<Operation> remove = FindGame(uid)->StartOperation(AGENT_OP_DELETE_INSTALL_RESOURCE);
        m_handler->Interrupt(remove->GetPolicyDescriptor());
    }
}

// Sends a body with a single member, so other settings of the game are not mentioned. The pointer
// in what is kept by the callback, so it must outlive the request, as the string literals passed
// here do; member is used up before the call returns.
void AgentManagerImpl::ChangeGameSetting(const std::string& uid, const char* member, const std::string& value,
                                         const char* what) {
    ParsedData data;
    data.SetString(member, value);
    std::string text;
    data.FormatOutputString(text);
    SimpleCommand("/game/" + uid, text, [uid, value, what](int code) {
        if (code != 0)
            PRL_LOG(logAgent, prl::log::Level::Error)
                << "Agent " << what << " change for uid:" << uid << " " << what << ": " << value
                << " failed: " << code;
    });
}

void AgentManagerImpl::SetBranch(const std::string& uid, const std::string& branch) {
    ChangeGameSetting(uid, "branch", branch, "branch");
}

void AgentManagerImpl::SetSelectedLanguage(const std::string& uid, const std::string& locale) {
    ChangeGameSetting(uid, "selected_locale", locale, "language");
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    Post([this, uid, title] {
        Scoped<CreateShortcutOperation> op = StartOperation<CreateShortcutOperation>(uid, AGENT_OP_CREATE_SHORTCUT);
        // Set before the interrupt, so the message that it sets off finds the title.
        op->SetTitle(title);
        m_handler->Interrupt(op->GetPolicyDescriptor());
    });
}

void AgentManagerImpl::PauseBlockingOperations(const std::string& uid) {
    Post([this, uid] { FindGame(uid)->PauseBlockingOperations(); });
}

void AgentManagerImpl::ModifyConfiguration(const std::string& uid, const ParsedData& data) {
    // Always queued, like the other overload: made from a listener during the install's own run,
    // its interrupt would be spent on the policy already running and the handshake never sent.
    {
        std::lock_guard<std::mutex> hold(m_queueLock);
        // Pushed directly because Post would run it in place on the worker. The running turn has
        // already swapped its queue, so this waits for the next one; the data is copied into the
        // closure.
        m_requests.push_back([this, uid, data] { FindGame(uid)->ModifyConfiguration(data); });
    }
    m_handler->SetEvent();
}

void AgentManagerImpl::ModifyConfiguration(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& info) {
    // Always queued, also on the worker: the settings apply after what is running now.
    {
        std::lock_guard<std::mutex> hold(m_queueLock);
        m_requests.push_back([this, uid, info] { FindGame(uid)->ModifyConfiguration(info); });
    }
    // Makes the wait after the current turn end early, so the settings are not held back until a
    // policy is due.
    m_handler->SetEvent();
}

// Does nothing without a patch URL. The other values are hints and go into the JSON only when
// given, so an absent one is left out and not sent as an empty string. The JSON is built on the
// calling thread; only the registration is posted.
void AgentManagerImpl::SearchUnregisteredGame(const std::string& product, const std::string& patchUrl,
                                              const std::string& localeHint, const std::string& regionHint,
                                              const std::string& installFolder, const std::string& uid) {
    if (patchUrl.empty()) return;
    Json instructions = Json::object();
    instructions["instructions_patch_url"] = patchUrl;
    if (!product.empty()) instructions["instructions_product"] = product;
    if (!localeHint.empty()) instructions["primary_locale_hint"] = localeHint;
    if (!regionHint.empty()) instructions["patch_region_hint"] = regionHint;
    if (!installFolder.empty()) {
        char folder[1024];
        // Both calls work in the fixed buffer, whose size bounds the converted path.
        Ostrel::String::MakeUnivPath(installFolder.c_str(), folder, sizeof folder);
        Ostrel::String::StripTrailingSeparator(folder);
        instructions["install_dir"] = std::string(folder);
    }
    const std::string text = FormatJson(instructions);
    // False keeps the uid out of the registration: here it only selects the resource that runs the
    // operation. RegisterExistingGame passes true.
    Post([this, uid, text] { RegisterInternal(uid, text, false); });
}

void AgentManagerImpl::RegisterExistingGame(const std::string& uid, const std::string& instructions) {
    Post([this, uid, instructions] { RegisterInternal(uid, instructions, true); });
}

void AgentManagerImpl::RegisterInternal(const std::string& uid, const std::string& instructions, bool includeUid) {
    Scoped<RegisterOperation> op = StartOperation<RegisterOperation>(uid, AGENT_OP_REGISTER);
    // Set before PerformRegister, which would otherwise go by the flag of an earlier registration.
    op->SetIncludeUid(includeUid);
    op->PerformRegister(INSTRUCTIONS_JSON, instructions);
}

void AgentManagerImpl::InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                                   const std::string& locale, const std::string& region, InstallType type) {
    // Copies every argument into the closure, so the caller's strings may be gone when it runs.
    Post([=, this] { InstallGameInternal(uid, patchUrl, product, locale, region, type); });
}

void AgentManagerImpl::InstallGameInternal(const std::string& uid, const std::string& patchUrl,
                                           const std::string& product, const std::string& locale,
                                           const std::string& region, InstallType type) {
    Scoped<InstallOperation> op = StartOperation<InstallOperation>(uid, AGENT_OP_INSTALL);
    // An operation at rest (an earlier install of the game ended) starts afresh first: set before,
    // the instructions would be cleared with the rest of the earlier job.
    op->PerformUpdate();
    // Empty values are skipped, so they do not overwrite what the operation holds after its fresh
    // start.
    if (!patchUrl.empty()) op->SetInstructions(INSTRUCTIONS_URL, patchUrl, product);
    if (!locale.empty()) op->SetLocale(locale);
    if (!region.empty()) op->SetRegion(region);
    op->SetInstallType(type);
    PauseAllLowerPriorityOperations(AGENT_OP_INSTALL);
}

void AgentManagerImpl::ReportError(const AgentErrorData& error) {
    CallListeners([error](AgentListener* l) { l->OnErrorReported(error); });
}
void AgentManagerImpl::ReportStatusChanged(const std::string& uid, int status) {
    CallListeners([uid, status](AgentListener* l) { l->OnStatusChanged(uid, status); });
}
void AgentManagerImpl::ClearError(const std::string& uid, int code) {
    CallListeners([uid, code](AgentListener* l) { l->OnErrorCleared(uid, code); });
}
// Install and backfill share the progress type; the flag alone selects the callback.
void AgentManagerImpl::ReportProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                                      bool backfill) {
    if (backfill) CallListeners([uid, progress](AgentListener* l) { l->OnBackfillProgress(uid, progress); });
    else CallListeners([uid, progress](AgentListener* l) { l->OnInstallProgress(uid, progress); });
}
void AgentManagerImpl::ReportLaunchProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) {
    CallListeners([uid, progress](AgentListener* l) { l->OnLaunchProgress(uid, progress); });
}
void AgentManagerImpl::ReportGameStatus(const std::string& uid, const std::shared_ptr<GameData>& data) {
    CallListeners([uid, data](AgentListener* l) { l->OnUpdateGameData(uid, data); });
}
void AgentManagerImpl::ReportPlayable(const std::string& uid) {
    // The client's names are not announced as games. Several reports below apply the same filter.
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid](AgentListener* l) { l->OnPlayable(uid); });
}
void AgentManagerImpl::ReportPatchAvailable(const std::string& uid, const std::string& version) {
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid, version](AgentListener* l) { l->OnPatchAvailable(uid, version); });
}
// The context hears first, under its lock; the listeners follow after the lock is released, so
// they cannot hold up a thread that is unregistering.
void AgentManagerImpl::ReportInstallStarted(const std::string& uid) {
    {
        std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
        if (InstallContext* context = FindInstallation(uid)) context->OnInstallStarted();
    }
    CallListeners([uid](AgentListener* l) { l->OnInstallStarted(uid); });
}
void AgentManagerImpl::ReportOperationStatus(const std::string& uid, AgentOpType kind, OperationStatus status) {
    CallListeners([uid, kind, status](AgentListener* l) { l->OnOperationStatus(uid, kind, status); });
}
void AgentManagerImpl::ReportUpdateStarted(const std::string& uid, bool newInstall) {
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid, newInstall](AgentListener* l) { l->OnUpdateStarted(uid, newInstall); });
}
// Takes one of three ways. A client name becomes a client update under GetClientName, with the
// version; the uid "client" is dropped; any other uid is a game update, passed on without the
// version.
void AgentManagerImpl::ReportUpdateCompleted(const std::string& uid, const std::string& version, bool newInstall) {
    if (IsClientName(uid)) {
        const std::string product = GetClientName();
        CallListeners([product, version](AgentListener* l) { l->OnClientUpdateComplete(product, version); });
    } else if (uid != "client") {
        CallListeners([uid, newInstall](AgentListener* l) { l->OnUpdateComplete(uid, newInstall); });
    }
}
void AgentManagerImpl::ReportUpdateFailed(const std::string& uid, bool newInstall) {
    // Only failed updates are silenced for the client's names; a failed new install is reported
    // for them too.
    if (!newInstall && IsClientNameVariant(uid)) return;
    CallListeners([uid, newInstall](AgentListener* l) { l->OnUpdateFailed(uid, newInstall); });
}
void AgentManagerImpl::ReportRebaseStarted(const std::string& uid) {
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid](AgentListener* l) { l->OnRebaseStarted(uid); });
}
void AgentManagerImpl::ReportRebaseComplete(const std::string& uid) {
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid](AgentListener* l) { l->OnRebaseComplete(uid); });
}
void AgentManagerImpl::ReportBackfillStarted(const std::string& uid) {
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid](AgentListener* l) { l->OnBackfillStarted(uid); });
}
void AgentManagerImpl::ReportBackfillCompleted(const std::string& uid) {
    if (IsClientNameVariant(uid)) return;
    CallListeners([uid](AgentListener* l) { l->OnBackfillComplete(uid); });
}
// Goes to the registered context alone. Without one the form is dropped, and the listeners are not
// told.
void AgentManagerImpl::ReportInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) {
    std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
    if (InstallContext* context = FindInstallation(uid)) context->OnInstallFormRequest(form);
}
void AgentManagerImpl::ReportGameInstructionsRequest(const std::string& uid) {
    std::lock_guard<std::recursive_mutex> hold(m_installationsLock);
    if (InstallContext* context = FindInstallation(uid)) context->OnRequestGameInstructions();
}
void AgentManagerImpl::ReportUninstallResult(const std::string& uid) {
    CallListeners([uid](AgentListener* l) { l->OnGameUninstalled(uid); });
}

// Only the first list decides which games must answer before the manager counts as initialized;
// later lists are just passed on. Listeners get the list before they can get
// OnInstallsInitialized.
void AgentManagerImpl::ReportInstallList(const std::vector<std::string>& uids) {
    if (!m_installListReceived) {
        m_installListReceived = true;
        // An existing entry is not overwritten by emplace. If A answered before the list of A and
        // B arrived, A stays true and only B is still awaited.
        for (const std::string& uid : uids)
            if (!IsClientNameVariant(uid)) m_gamesInitialized.emplace(uid, false);
    }
    CallListeners([uids](AgentListener* l) { l->OnUpdateInstalledGames(uids); });
    CheckGamesInitialized();
}

// May come before the install list; the mark is then kept, and the check waits for the list.
void AgentManagerImpl::ReportInstallInitialResponse(const std::string& uid) {
    if (IsClientNameVariant(uid) || m_allGamesInitialized) return;
    m_gamesInitialized[uid] = true;
    if (m_installListReceived) CheckGamesInitialized();
}

// Announces once, when the list is in and no entry is false. An empty first list therefore
// completes at once.
void AgentManagerImpl::CheckGamesInitialized() {
    if (!m_installListReceived || m_allGamesInitialized) return;
    for (const auto& [uid, initialized] : m_gamesInitialized)
        if (!initialized) return;
    // Set before the listeners are called, so a report made from inside a callback returns early
    // and does not announce again.
    m_allGamesInitialized = true;
    PRL_LOG(logAgent, prl::log::Level::Info) << "AgentManager is now initialized";
    CallListeners([](AgentListener* l) { l->OnInstallsInitialized(); });
}

}  // namespace Agent
