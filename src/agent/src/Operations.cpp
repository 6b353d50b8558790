/*
 * Drives jobs at the Agent as small state machines: m_phase selects the request to build, and the
 * handler for that phase reads the reply and selects the next phase. OperationMessage ties an
 * Operation to the message states, asking it first whether there is anything to send, then letting
 * it fill in the request, then passing it the reply. Reply handlers record what changed in
 * m_reportBits, and GetMessages turns those bits and the phase into AgentEvents calls. The path
 * named by response_uri is kept in m_url and used by the later phases. Operations that need a
 * game's data reach a shared GameData through scoped handles, and interrupt its policy when that
 * data should be looked at again.
 */
#include "Agent/Operations.h"

#include <cmath>
#include <cstring>

#include "Agent/Session.h"
#include "Log.h"

namespace Agent {

namespace {

// Indexed by install type, so the upper bound in GetInstallTypeStr has to follow the length of
// this table.
const char* const k_installTypeStrs[] = {"torrent", "disk"};

// Trimmed of leading and trailing white space (as the default locale classifies it).
std::string Trim(const std::string& text) {
    // The range is half open: for two blanks, "ab", a blank and a newline, begin stops at 2 and
    // end at 4, which leaves "ab". Text of white space alone ends with begin equal to end and
    // gives an empty string. The casts matter because isspace is undefined for negative char
    // values.
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string UidBody(const std::string& uid) { return FormatJson(Json{{"uid", uid}}); }

// Each overwrites the field when the value is of the field's type and differs from it.
template <class T>
bool Take(const Json& v, T& field) {
    // Converted into a temporary, so a value that is no number leaves the field as it was. Every
    // other conversion result is accepted.
    T value{};
    if (ConvertNumber(v, value) == NumberFit::NotNumber || value == field) return false;
    field = value;
    return true;
}
bool TakeDouble(const Json& v, double& field) {
    if (!v.is_number()) return false;
    const double value = v.get<double>();
    if (value == field && !std::isnan(value)) return false;
    field = value;
    return true;
}
bool TakeFlag(const Json& v, bool& field) {
    if (!v.is_boolean() || v.get<bool>() == field) return false;
    field = v.get<bool>();
    return true;
}
bool TakeText(const Json& v, std::string& field) {
    // Compared through a reference, so an unchanged text is not copied.
    if (!v.is_string() || v.get_ref<const std::string&>() == field) return false;
    field = v.get_ref<const std::string&>();
    return true;
}
template <class T>
bool TakeList(const Json& v, std::vector<T>& field) {
    // Elements that are not numbers are dropped, and the rest close up: [1, "x", 3] is taken as
    // [1, 3].
    if (!v.is_array()) return false;
    std::vector<T> value;
    value.reserve(v.size());
    for (const Json& e : v) {
        T item{};
        if (ConvertNumber(e, item) != NumberFit::NotNumber) value.push_back(item);
    }
    // An array with elements but no usable one is refused and the old list stays, whereas an empty
    // array is a valid value and clears the list.
    if (!v.empty() && value.empty()) return false;
    bool same = value.size() == field.size();
    // NaN equals nothing, not even itself, so a list holding one counts as changed each time it
    // arrives.
    for (size_t i = 0; same && i < value.size(); ++i) same = value[i] == field[i] && !std::isnan(double(value[i]));
    if (same) return false;
    field = std::move(value);
    return true;
}
bool TakeMap(const Json& v, std::map<std::string, std::string>& field) {
    if (!v.is_object()) return false;
    std::map<std::string, std::string> value;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->is_string()) value[it.key()] = it->get<std::string>();
    // Unlike TakeList, an object without a single string member is not refused: the empty map goes
    // on to this comparison.
    return test_and_set(field, value);
}

}  // namespace

// Null for a type outside the table. SetInstallType uses that as its validity test, and the
// install request falls back to "torrent" on it.
const char* GetInstallTypeStr(int32_t type) {
    return type >= 0 && type <= 1 ? k_installTypeStrs[type] : nullptr;
}

// 1004 is left out of the range because InstallOperation treats it as finished.
bool IsRunningState(int state) { return state == 1001 || state == 1002 || state == 1003 || state == 1005; }

// The match is exact and case sensitive. "update" and "install" share one kind, since
// InstallOperation picks its own root url from whether the game is known.
AgentOpType OperationKindFromName(const std::string& name) {
    static const struct {
        const char* name;
        AgentOpType kind;
    } k_names[] = {
        {"update", AGENT_OP_INSTALL},         {"install", AGENT_OP_INSTALL},
        {"version", AGENT_OP_VERSION},        {"gamesession", AGENT_OP_EXECUTE},
        {"repair", AGENT_OP_REPAIR},          {"uninstall", AGENT_OP_UNINSTALL},
        {"delinstallres", AGENT_OP_DELETE_INSTALL_RESOURCE},
        {"backfill", AGENT_OP_BACKFILL},      {"move", AGENT_OP_MOVE},
        {"modify", AGENT_OP_MODIFY},          {"createshortcut", AGENT_OP_CREATE_SHORTCUT},
    };
    for (const auto& entry : k_names)
        if (name == entry.name) return entry.kind;
    return AGENT_OP_NONE;
}

// Merges a reply into the record and tells whether any field changed. Members that are absent,
// unknown or of the wrong type leave their fields alone, so a partial reply keeps the earlier
// figures.
bool UpdateClassFromJsonObject(const Json& o, InstallProgressInfo& t) {
    // Copied before the reply is read, so that afterwards a difference between error and
    // previousError means this reply changed the error. It happens for a reply that is not an
    // object too.
    t.previousError = t.error;
    if (!o.is_object()) return false;
    bool changed = false;
    // One pass over the reply's members (a reply has a few dozen; the record has twenty fields).
    for (auto it = o.begin(); it != o.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = *it;
        if (k == "state") changed |= Take(v, t.state);
        else if (k == "error") changed |= Take(v, t.error);
        else if (k == "error_details") changed |= TakeMap(v, t.errorDetails);
        else if (k == "progress") changed |= TakeDouble(v, t.progress);
        else if (k == "playable_progress") changed |= TakeDouble(v, t.playableProgress);
        else if (k == "time_playable") changed |= Take(v, t.timePlayable);
        else if (k == "time_complete") changed |= Take(v, t.timeComplete);
        else if (k == "download_rate") changed |= Take(v, t.downloadRate);
        else if (k == "download_remaining") changed |= Take(v, t.downloadRemaining);
        else if (k == "error_message") changed |= TakeText(v, t.errorMessage);
        else if (k == "thresholds") changed |= TakeList(v, t.thresholds);
        else if (k == "paused") changed |= TakeFlag(v, t.paused);
        else if (k == "update_applied") changed |= TakeFlag(v, t.updateApplied);
        else if (k == "critical_update") changed |= TakeFlag(v, t.criticalUpdate);
        else if (k == "size") changed |= Take(v, t.size);
        else if (k == "download_total") changed |= TakeList(v, t.downloadTotal);
        else if (k == "download_current") changed |= TakeList(v, t.downloadCurrent);
        else if (k == "update_total") changed |= TakeList(v, t.updateTotal);
        else if (k == "update_current") changed |= TakeList(v, t.updateCurrent);
    }
    return changed;
}

// ---- Operation ----

Operation::Operation(const std::string& uid, bool isNew)
    : m_phase(isNew ? PHASE_INITIALIZATION : PHASE_DISCOVERY), m_uid(uid) {}

// Built on first use and then kept. The operation name is part of the text, so two kinds of
// operation on the same uid are keyed apart.
const ResourceHash& Operation::GetPolicyDescriptor() {
    if (!m_keyMade) {
        m_key = MakeResourceHash(m_uid + " " + GetOperationName());
        m_keyMade = true;
    }
    return m_key;
}

// The interval is in milliseconds and applies to this operation's own policy. Without a handler
// this does nothing, and the same goes for Interrupt.
void Operation::ChangeResolution(uint32_t ms) {
    if (m_handler) m_handler->ChangeResolution(GetPolicyDescriptor(), ms);
}
void Operation::Interrupt() { Interrupt(GetPolicyDescriptor()); }
// The key need not be the operation's own: several operations pass the key of their game data to
// interrupt that policy instead.
void Operation::Interrupt(const ResourceHash& key) {
    if (m_handler) m_handler->Interrupt(key);
}

void Operation::GoToRest() {
    ChangeResolution(GetDefaultPolicyResolution());
    Reset();
}

// On false m_url keeps its former value, so a caller that ignores the result goes on using the
// path it had.
bool Operation::TakeResponseUri(ParsedData* body) {
    std::string uri;
    if (!body || !body->GetString("response_uri", uri)) return false;
    // The url becomes a request path: one that leads elsewhere is not followed.
    if (!IsResourcePath(uri)) {
        PRL_LOG(logAgent, prl::log::Level::Warning)
            << GetOperationName() << " of " << Quote(m_uid) << ": response_uri is not a resource path; ignored: "
            << Quote(uri);
        return false;
    }
    m_url = uri;
    return true;
}

// Points into m_path, so the pointer holds until m_path is next assigned. Only the initialization
// phase uses the root url; the others use the path held in m_url.
const char* Operation::PhasePath() {
    m_path = m_phase == PHASE_INITIALIZATION ? std::string(GetRootUrl()) : m_url;
    return m_path.c_str();
}

// The text is moved into m_body because the parameters carry bare pointers that must outlive this
// call. An empty body becomes a null pointer with length 0. The method pointer is stored as given,
// so it has to be a literal or something equally long-lived.
void Operation::SetBody(Transport::Parameters& p, const char* method, std::string body) {
    m_body = std::move(body);
    p.method = method;
    p.body = m_body.empty() ? nullptr : m_body.data();
    p.bodyLength = m_body.size();
}

int Operation::HandleMissingResponse() {
    if (m_phase == PHASE_INITIALIZATION) {
        // The resource that starts the job is missing: starting again would ask the same forever.
        PRL_LOG(logAgent, prl::log::Level::Warning)
            << GetOperationName() << " of " << Quote(m_uid) << ": the Agent has no " << Quote(GetRootUrl());
        return MESSAGE_FAILED;
    }
    if (m_phase == PHASE_CANCEL) {
        // The job is gone already: that is what the cancel wanted.
        m_reportBits = 0;
        // Goes through the cancel handler as if the DELETE had been answered, so that a subclass
        // does its own clean-up. The bits were cleared first because they decide the return value
        // below.
        HandleCancelResponse(404, nullptr);
        return m_reportBits ? MESSAGE_DISPATCH : MESSAGE_COMPLETE;
    }
    // The path being followed is gone, so the job starts over: the next request goes to the root
    // url again instead of m_url.
    m_phase = PHASE_INITIALIZATION;
    return MESSAGE_NOT_STARTED;
}

// False means not dealt with: OperationMessage then reports the error itself and resets the
// operation.
bool Operation::HandleErrorResponse(AgentEvents*, ParsedData*, int) { return false; }

// Neither status nor body is looked at: a DELETE that was answered brings the operation to rest.
// The bit makes sure the new status is dispatched.
void Operation::HandleCancelResponse(long, ParsedData*) {
    GoToRest();
    m_reportBits = REPORT_DISPATCH;
}

bool Operation::HandleAgentDisconnect() {
    GoToRest();
    return true;
}

void Operation::SetupInitializationRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    SetBody(p, "POST", UidBody(m_uid));
}

void Operation::SetupProgressRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    SetBody(p, "GET", {});
}

// The phase is no longer initialization, so the DELETE goes to m_url, the same path that was being
// followed.
void Operation::SetupCancelRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    SetBody(p, "DELETE", {});
}

// At rest there is nothing to send. Operations that should start again from rest override this and
// move idle on to initialization.
int Operation::PreProcessOperation() { return m_phase == PHASE_IDLE ? MESSAGE_COMPLETE : MESSAGE_BUILD; }

// A pause is a cancel with a flag: the flag makes the install and backfill operations report
// OPERATION_PAUSED instead of OPERATION_NOT_RUNNING. It is set even when there was nothing to
// cancel, and stays until PerformUpdate or PerformBackfill clears it.
bool Operation::Pause() {
    m_paused = true;
    return Cancel();
}

// Marks the phase without interrupting the handler. The DELETE is built in the next run, and if no
// url is known by then HandlePreMessageProcessing ends the job without a request.
bool Operation::Cancel() {
    if (m_phase == PHASE_IDLE) return false;
    m_phase = PHASE_CANCEL;
    return true;
}

bool Operation::ShouldRetry() {
    // The count before the increment is compared, so the limit is exceeded one call later than it
    // may seem: from 0 with a limit of 3, calls one to four see 0 to 3 and return true, and the
    // fifth sees 4 and goes to rest.
    const int32_t n = m_retryCount++;
    if (n <= m_retryLimit) return true;
    GoToRest();
    return false;
}

// False for a phase that has no request. OperationMessage can ignore it because its pre-processing
// ends such runs before this point.
bool Operation::InitializeRequest(Transport::Parameters& p) {
    switch (m_phase) {
        case PHASE_INITIALIZATION: SetupInitializationRequest(p); return true;
        case PHASE_DISCOVERY: SetupDiscoveryRequest(p); return true;
        case PHASE_HANDSHAKING: SetupHandshakingRequest(p); return true;
        case PHASE_PROGRESS: SetupProgressRequest(p); return true;
        case PHASE_CANCEL: SetupCancelRequest(p); return true;
        default: return false;
    }
}

int Operation::HandleServerResponse(long status, ParsedData* body) {
    // Cleared for each reply, so the bits tell what this reply alone brought about. Any bit left
    // set by the handler asks for a dispatch, and none ends the message quietly.
    m_reportBits = 0;
    switch (m_phase) {
        case PHASE_INITIALIZATION: HandleInitializationResponse(status, body); break;
        case PHASE_DISCOVERY: HandleDiscoveryResponse(status, body); break;
        case PHASE_HANDSHAKING: HandleHandshakingResponse(status, body); break;
        case PHASE_PROGRESS: HandleProgressResponse(status, body); break;
        case PHASE_CANCEL: HandleCancelResponse(status, body); break;
        default: return MESSAGE_COMPLETE;
    }
    return m_reportBits ? MESSAGE_DISPATCH : MESSAGE_COMPLETE;
}

// ---- OperationMessage ----

OperationMessage::OperationMessage(Operation* operation)
    : BaseMessage(operation->GetOperationName()), m_operation(operation) {}

const char* OperationMessage::GetUrl() {
    // Copied into the message, so the returned pointer does not depend on the operation's url
    // staying unchanged.
    m_url = m_operation->GetPhase() == PHASE_INITIALIZATION ? std::string(m_operation->GetRootUrl())
                                                            : m_operation->GetUrl();
    return m_url.c_str();
}

void OperationMessage::InitializeParameters(Transport::Parameters& p) { m_operation->InitializeRequest(p); }

void OperationMessage::HandlePreMessageProcessing() {
    Operation& op = *m_operation;
    if (op.GetPhase() == PHASE_CANCEL && op.GetUrl().empty()) {
        // Nothing was started at the Agent yet: the cancel has nothing to delete.
        op.GoToRest();
        // Set after GoToRest, so that whatever the reset does to the operation cannot take the
        // dispatch away.
        op.SetReportBits(Operation::REPORT_DISPATCH);
        m_state = MESSAGE_DISPATCH;
        return;
    }
    // This call may change the phase, for example from idle to initialization, so the phase test
    // below has to come after it.
    m_state = op.PreProcessOperation();
    // Phases without a request of their own end the run unsent.
    if (m_state == MESSAGE_BUILD && (op.GetPhase() == PHASE_UNUSED || op.GetPhase() == PHASE_MISSING ||
                                     op.GetPhase() == PHASE_IDLE))
        m_state = MESSAGE_COMPLETE;
}

void OperationMessage::HandleResponse(long status, ParsedData* body) {
    m_state = m_operation->HandleServerResponse(status, body);
}

void OperationMessage::HandleErrorResponse(AgentEvents* events, ParsedData* body) {
    int32_t code = 0;
    // A reply without a numeric "error" member is no Agent error: nothing is reported and the
    // operation keeps its phase.
    if (!body || !ParsedData::GetNumeric(body->value, "error", code)) return;
    // The operation has the first say. True means it settled the matter itself, so there is
    // neither an error event nor a reset here.
    if (m_operation->HandleErrorResponse(events, body, code)) return;
    AgentErrorData error;
    error.target = m_operation->GetUid();
    error.code = code;
    ParsedData::GetObject(body->value, "error_details", error.details);
    // For this code the trimmed text is stored twice, as the message and among the details, so a
    // receiver that reads just the details finds it as well.
    if (code == 2600) {
        std::string message;
        if (body->GetString("error_message", message)) {
            error.message = Trim(message);
            error.details["error_message"] = error.message;
        }
    }
    if (events) events->ReportError(error);
    // Without the reset the operation would stay in the phase whose request has just failed.
    m_operation->Reset();
}

// ---- Install and update ----

InstallOperation::InstallOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_data(data), m_form(new InstallForm()), m_progress(new InstallProgressInfo()) {
    m_nonBlocking = false;
    // Held for the run instead of being asked at each event, so that the started, completed and
    // failed events of one run agree on whether it was a first install.
    m_newInstall = !IsKnown();
}

bool InstallOperation::IsKnown() {
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    return handle.GetServerData().known;
}

bool InstallOperation::IsUpdateOperation() { return IsKnown(); }

// Asked afresh on each call, so the root url changes from /install to /update as soon as the
// shared data says the game is known.
const char* InstallOperation::GetRootUrl() { return IsKnown() ? "/update" : "/install"; }

void InstallOperation::SetupInitializationRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    // A known game is updated by its uid alone; the instructions and dataset below are sent for a
    // game not yet known.
    if (IsKnown()) {
        SetBody(p, "POST", UidBody(m_uid));
        return;
    }
    // The order of the entries is fixed. With type 0, uid "abc", locale "enUS" and encryption the
    // array is "torrent", "mac", "abc", "enUS", "encrypted".
    Json dataset = Json::array();
    const char* type = GetInstallTypeStr(m_installType);
    dataset.push_back(type ? type : "torrent");
    dataset.push_back("mac");
    dataset.push_back(m_uid);
    dataset.push_back(m_locale);
    if (m_encrypted) dataset.push_back("encrypted");
    const Json body = {{"uid", m_uid},
                       {"instructions_patch_url", m_patchUrl},
                       {"instructions_product", m_product},
                       {"instructions_dataset", dataset}};
    SetBody(p, "POST", FormatJson(body));
}

void InstallOperation::SetupHandshakingRequest(Transport::Parameters& p) {
    std::string body;
    {
        // The inner block ends the handle as soon as the text is formed, so it is not held while
        // the request is filled in.
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        FormHandshakingJson(body, handle.GetLocalInfo());
    }
    p.path = PhasePath();
    SetBody(p, "POST", std::move(body));
}

void InstallOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (status == 201) {
        m_phase = PHASE_HANDSHAKING;
        if (body) ParsedData::GetObject(body->value, "form", m_form);
    } else if (status == 200) {
        // Only noted as pending. PreProcessOperation makes the switch at the next run, so
        // GetMessages still sees the initialization phase for this reply.
        m_pendingPhase = PHASE_PROGRESS;
        ChangeResolution(500);
    }
    // Taken for either status: the handshake after a 201 and the progress requests after a 200
    // both go to this path.
    TakeResponseUri(body);
    m_reportBits |= REPORT_DISPATCH;
}

void InstallOperation::HandleDiscoveryResponse(long status, ParsedData* body) {
    if (status == 200) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(500);
        // The body of a 200 is itself a progress reply, so it is read at once and its bits join
        // those of the discovery.
        HandleProgressResponse(status, body);
    } else if (status == 201) {
        m_phase = PHASE_HANDSHAKING;
        if (body) ParsedData::GetObject(body->value, "form", m_form);
    }
    m_reportBits |= REPORT_DISPATCH;
}

void InstallOperation::HandleHandshakingResponse(long status, ParsedData* body) {
    if (status == 200) {
        // The phase stays at handshaking until the next run, and GetMessages looks at the pending
        // phase to tell an accepted form from one that must be asked for again.
        m_pendingPhase = PHASE_PROGRESS;
        m_reportBits |= REPORT_INSTALL_STARTED;
        ChangeResolution(500);
    } else {
        // Not accepted: with nothing pending, GetMessages hands the form out again. The operation
        // then keeps to the rest resolution until something interrupts it.
        if (body) ParsedData::GetObject(body->value, "form", m_form);
        ChangeResolution(k_restResolution);
    }
    m_reportBits |= REPORT_DISPATCH;
}

void InstallOperation::HandleProgressResponse(long, ParsedData* body) {
    // Stands in for a null body. Reading it changes no field, yet previousError still catches up
    // with error. It is static because reply is a reference to it.
    static const Json empty = Json::object();
    const Json& reply = body ? body->value : empty;
    if (UpdateClassFromJsonObject(reply, *m_progress)) m_reportBits |= REPORT_PROGRESS;
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    bool playable = false;
    // Compared before the server data is updated below; afterwards the old value could already be
    // overwritten.
    if (ParsedData::GetTrivial(reply, "playable", playable) && playable != handle.GetServerData().playable)
        m_reportBits |= REPORT_PLAYABLE;
    if (UpdateClassFromJsonObject(reply, handle.GetServerData())) m_reportBits |= REPORT_GAME_DATA;
}

void InstallOperation::HandleCancelResponse(long, ParsedData*) {
    // Reset zeroes both figures, so they are saved around it. GetMessages resets once more for the
    // idle phase, and m_keepFigures tells it to save them again.
    const double progress = m_progress->progress, playable = m_progress->playableProgress;
    Reset();
    m_progress->progress = progress;
    m_progress->playableProgress = playable;
    m_keepFigures = true;
    // GetMessages acts on this bit only in the progress phase, so after a cancel its sole effect
    // is to get the reply dispatched.
    m_reportBits = REPORT_GAME_DATA;
}

// Brings the job to idle and clears its figures, but leaves the error fields, the form, the
// instructions and m_paused as they are.
void InstallOperation::Reset() {
    m_pendingPhase = 0;
    m_phase = PHASE_IDLE;
    InstallProgressInfo& p = *m_progress;
    // 1000 counts neither as running nor as finished here. A leftover 1200 or 1004 would end the
    // next run at its first progress step.
    p.state = 1000;
    p.downloadRemaining = 0;
    p.updateApplied = p.criticalUpdate = false;
    p.progress = p.playableProgress = 0;
    p.timePlayable = p.timeComplete = p.downloadRate = 0;
    m_newInstall = !IsKnown();
    m_rebaseReported = false;
    ChangeResolution(GetDefaultPolicyResolution());
}

bool InstallOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
    // Reported before the reset, which works out m_newInstall anew.
    events->ReportUpdateFailed(m_uid, m_newInstall);
    Reset();
    // Recorded by hand, so that a later GetMessages does not take the same status for a change and
    // report it twice. The false returned below lets OperationMessage report the error itself.
    m_reportedStatus = OPERATION_NOT_RUNNING;
    events->ReportOperationStatus(m_uid, AGENT_OP_INSTALL, OPERATION_NOT_RUNNING);
    events->ReportProgress(m_uid, m_progress, false);
    return false;
}

int InstallOperation::PreProcessOperation() {
    bool finishCheck = false;
    // The less-than relies on the order of the phase values: a phase numbered above progress is
    // not pulled back to it by a pending switch.
    if (m_pendingPhase == PHASE_PROGRESS && m_phase < PHASE_PROGRESS) {
        m_phase = PHASE_PROGRESS;
        m_pendingPhase = 0;
        finishCheck = true;
    } else if (m_phase == PHASE_IDLE) {
        Reset();
        return MESSAGE_COMPLETE;
    } else if (m_phase == PHASE_PROGRESS) {
        finishCheck = true;
    } else if (m_phase == PHASE_INITIALIZATION) {
        // An unknown game cannot be requested without a patch url. Dispatching instead lets
        // GetMessages ask for the instructions, and SetInstructions then interrupts to run this
        // again.
        if (!IsKnown() && m_patchUrl.empty()) return MESSAGE_DISPATCH;
        return MESSAGE_BUILD;
    } else {
        return MESSAGE_BUILD;
    }
    // The last reply already held a finishing state, so no further request is sent: the job goes
    // idle and the policy of its game data is interrupted.
    if (finishCheck && (m_progress->state == 1200 || m_progress->state == 1004)) {
        m_phase = PHASE_IDLE;
        Interrupt(m_data->GetKey());
        return MESSAGE_DISPATCH;
    }
    return MESSAGE_BUILD;
}

void InstallOperation::GetMessages(AgentEvents* events) {
    int32_t phase = m_phase;
    if (phase == PHASE_INITIALIZATION) {
        if (m_patchUrl.empty()) events->ReportGameInstructionsRequest(m_uid);
        // Read again because the receiver of the event may have called back into this operation
        // and moved the phase.
        phase = m_phase;
    }
    if (phase == PHASE_HANDSHAKING) {
        // An accepted handshake does not ask for the form again.
        if (m_pendingPhase != PHASE_PROGRESS) events->ReportInstallFormRequest(m_uid, m_form);
    } else if (phase == PHASE_PROGRESS) {
        if (m_reportBits & REPORT_PROGRESS) events->ReportProgress(m_uid, m_progress, false);
        if (m_reportBits & REPORT_GAME_DATA) events->ReportGameStatus(m_uid, m_data);
        if (m_reportBits & REPORT_PLAYABLE) events->ReportPlayable(m_uid);
        const bool rebase = m_progress->state == 1002 && !m_newInstall;
        // Reports the edges only: for an update whose states run 1002, 1002, 1003 this gives one
        // start at the first 1002 and one completion at 1003.
        if (rebase != m_rebaseReported) {
            m_rebaseReported = rebase;
            if (rebase) events->ReportRebaseStarted(m_uid);
            else events->ReportRebaseComplete(m_uid);
        }
        const bool known = IsKnown();
        // Repeated on each dispatch in this state for as long as the game is not known.
        if (m_progress->state == 1003 && !known) Interrupt(m_data->GetKey());
        if (m_progress->error != m_progress->previousError) {
            // The old error is cleared before the new one is raised. Going from 5 to 7 clears 5
            // and reports 7; going from 7 to 0 only clears 7.
            if (m_progress->previousError != 0) events->ClearError(m_uid, m_progress->previousError);
            if (m_progress->error != 0) {
                AgentErrorData error;
                error.target = m_uid;
                error.code = m_progress->error;
                error.details = m_progress->errorDetails;
                error.message = Trim(m_progress->errorMessage);
                error.installed = known;
                events->ReportError(error);
            }
            // Reported once per change.
            m_progress->previousError = m_progress->error;
        }
    }
    // Tested outside the phase branches, because this bit is raised while the phase is still
    // handshaking.
    if (m_reportBits & REPORT_INSTALL_STARTED) events->ReportInstallStarted(m_uid);
    if (m_phase >= PHASE_PROGRESS) {
        if (m_progress->state == 1200 || m_progress->state == 1004) {
            // Set before the status is worked out below, so a finished job reports that it is not
            // running in this same pass.
            m_phase = PHASE_IDLE;
            std::string version;
            {
                // The version is copied inside its own block, so the handle is gone before the
                // event calls out to the receiver.
                ScopedGameDataHandle handle = m_data->CreateScopedHandle();
                version = handle.GetServerData().currentVersion;
            }
            events->ReportUpdateCompleted(m_uid, version, m_newInstall);
            Interrupt(m_data->GetKey());
        }
        // A cancel counts as not running from the moment it is requested, before the DELETE is
        // answered.
        const int32_t s = (m_phase == PHASE_IDLE || m_phase == PHASE_CANCEL)
                              ? (m_paused ? OPERATION_PAUSED : OPERATION_NOT_RUNNING)
                              : OPERATION_RUNNING;
        if (s != m_reportedStatus) {
            m_reportedStatus = s;
            events->ReportOperationStatus(m_uid, AGENT_OP_INSTALL, static_cast<OperationStatus>(s));
        }
        if (IsRunningState(m_progress->state) && s == OPERATION_RUNNING && !m_startReported) {
            m_startReported = true;
            events->ReportUpdateStarted(m_uid, m_newInstall);
        }
    }
    if (m_phase == PHASE_IDLE) {
        // A cancelled job's last figures stay for whoever looks next.
        const double progress = m_progress->progress, playable = m_progress->playableProgress;
        Reset();
        if (m_keepFigures) {
            m_progress->progress = progress;
            m_progress->playableProgress = playable;
        }
    }
    // Good for one dispatch: left set, it would make a job that finishes later keep its figures as
    // if it had been cancelled.
    m_keepFigures = false;
}

void InstallOperation::SetInstructions(InstructionsDataType type, const std::string& patchUrl,
                                       const std::string& product) {
    // Instructions of any other type are ignored, with no interrupt. A url interrupts so that a
    // run waiting for it in PreProcessOperation can go ahead.
    if (type != INSTRUCTIONS_URL) return;
    m_patchUrl = patchUrl;
    m_product = product;
    Interrupt();
}

void InstallOperation::SetLocale(const std::string& locale) {
    m_locale = locale;
    Interrupt();
}

void InstallOperation::SetRegion(const std::string& region) {
    m_region = region;
    Interrupt();
}

void InstallOperation::SetInstallType(int32_t type) {
    if (!GetInstallTypeStr(type)) {
        PRL_LOG(logAgent, prl::log::Level::Warning) << "Install of " << Quote(m_uid) << ": install type " << type
                                                    << " has no source; taken as torrent";
        type = INSTALL_TYPE_TORRENT;
    }
    // No interrupt, unlike the setters above: the type is read when the next initialization body
    // is built.
    m_installType = type;
}

void InstallOperation::PerformUpdate() {
    m_paused = false;
    switch (m_phase) {
        case PHASE_HANDSHAKING:
            // Nothing to change: the interrupt below makes the handshake go out again, with the
            // local info as it now stands.
            break;
        case PHASE_CANCEL:
            // A cancel that has not been carried out yet is taken back, and the job returns to
            // progress.
            m_phase = PHASE_PROGRESS;
            break;
        case PHASE_IDLE: {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            // A first install starts from nothing, so local info, form, figures and instructions
            // of an earlier attempt are dropped. Form and progress are replaced, not cleared, so a
            // holder of the old objects does not see them change. A known game keeps them all.
            if (!handle.GetServerData().known) {
                handle.GetLocalInfo() = LocalRequestInfo();
                m_form = new InstallForm();
                m_progress = new InstallProgressInfo();
                m_patchUrl.clear();
                m_newInstall = true;
                m_rebaseReported = false;
            }
            m_phase = PHASE_INITIALIZATION;
            break;
        }
        default:
            // Already starting or running: not even an interrupt is needed.
            return;
    }
    Interrupt();
}

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(k_AGENT_UID, std::make_shared<GameData>(k_AGENT_UID), false) {
    // isNew is false, so the job begins in discovery, which uses m_url before any reply could have
    // named a path.
    m_url = "/agent";
}

// ---- Execute ----

void ExecuteOperation::AddSession(const std::vector<std::string>& arguments, bool run64) {
    Scoped<GameSession> session(new GameSession());
    session->launchArguments = arguments;
    session->run64 = run64;
    // Only queued: nothing is launched until PerformExecute, and sessions then go out in the order
    // they were added.
    m_pending.push_back(session);
}

void ExecuteOperation::PerformExecute() {
    if (m_pending.empty()) return;
    // Done even while earlier sessions are being followed; the launch request comes first and
    // following resumes after it.
    m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void ExecuteOperation::SetupInitializationRequest(Transport::Parameters& p) {
    p.path = PhasePath();
    Json body = {{"uid", m_uid}};
    if (!m_pending.empty()) {
        // Read but not removed: the session leaves the queue on a 200, so after another status it
        // is still first in line.
        const GameSession& next = *m_pending.front();
        if (!next.launchArguments.empty()) body["launch_arguments"] = next.launchArguments;
        if (next.run64) body["run64bit"] = true;
    }
    SetBody(p, "POST", FormatJson(body));
}

void ExecuteOperation::HandleInitializationResponse(long status, ParsedData* body) {
    const bool followed = TakeResponseUri(body);
    if (status == 200) {
        // One 200 settles one session, refused or not, so a refused launch is not posted again.
        if (!m_pending.empty()) m_pending.pop_front();
        // A session is started only when the Agent names the path that follows it; a 200 without
        // one (or carrying an error code the loop does not treat as an Agent error) launched nothing.
        int64_t refusal = 0;
        if (body) ParsedData::GetNumeric(body->value, "error", refusal);
        if (!followed || refusal != 0) {
            PRL_LOG(logAgent, prl::log::Level::Warning)
                << "Launch of " << Quote(m_uid) << " not taken by the Agent"
                << (followed ? "" : ": no response_uri") << (refusal ? ": error " + std::to_string(refusal) : "");
            // Kept for GetMessages, which reports it unless it is 0. A launch that merely lacked a
            // response_uri leaves 0 here and is just logged.
            m_refusal = int32_t(refusal);
            m_phase = PHASE_IDLE;
            ChangeResolution(GetDefaultPolicyResolution());
        } else {
            m_phase = PHASE_PROGRESS;
            ChangeResolution(5000);
        }
        if (!m_pending.empty()) {
            // Overrides the phase chosen above. With two sessions queued, the first 200 removes
            // one and returns to initialization, and the second is then posted.
            m_phase = PHASE_INITIALIZATION;
            Interrupt();
        }
    }
    m_reportBits |= REPORT_DISPATCH;
}

void ExecuteOperation::Parse(ParsedData* body) {
    std::vector<Scoped<GameSession>> sessions;
    if (body) {
        // Each member of the body is tried as a session; those that do not parse as one or have a
        // pid below 1 are skipped. The result replaces the old list, so a null body leaves it
        // empty.
        for (const std::string& key : body->keys) {
            Scoped<GameSession> session;
            if (ParsedData::GetObject(body->value, key, session) && session && session->pid >= 1)
                sessions.push_back(session);
        }
    }
    m_sessions = std::move(sessions);
}

void ExecuteOperation::HandleDiscoveryResponse(long status, ParsedData* body) {
    if (status != 200) return;
    Parse(body);
    // Sessions already running are followed from here on. With none found the phase stays at
    // discovery and nothing is reported.
    if (!m_sessions.empty()) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(5000);
        m_reportBits |= REPORT_GAME_DATA;
    }
}

void ExecuteOperation::HandleProgressResponse(long, ParsedData* body) {
    Parse(body);
    // No session left in the reply means the game has ended. A null body counts as that too, since
    // Parse then empties the list.
    if (m_sessions.empty()) {
        m_phase = PHASE_IDLE;
        m_reportBits |= REPORT_DISPATCH;
    }
}

int ExecuteOperation::HandleMissingResponse() {
    if (m_phase == PHASE_INITIALIZATION) return Operation::HandleMissingResponse();
    // Past the launch, a missing resource means the sessions are over. The base class would return
    // to initialization and so request a launch again.
    m_sessions.clear();
    m_phase = PHASE_IDLE;
    ChangeResolution(GetDefaultPolicyResolution());
    return MESSAGE_DISPATCH;
}

void ExecuteOperation::GetMessages(AgentEvents* events) {
    if (m_refusal != 0) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = m_refusal;
        // Cleared before the event, so one refusal is reported once.
        m_refusal = 0;
        events->ReportError(error);
    }
    events->ReportOperationStatus(m_uid, AGENT_OP_EXECUTE,
                                  m_phase != PHASE_IDLE ? OPERATION_RUNNING : OPERATION_NOT_RUNNING);
}

// ---- Uninstall ----

UninstallOperation::UninstallOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_gamePath(std::string("/game/") + uid), m_data(data) {}

void UninstallOperation::PerformUninstall() {
    // A second call during an uninstall is ignored, and so is one after PHASE_MISSING.
    if (m_phase != PHASE_IDLE) return;
    m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void UninstallOperation::SetupInitializationRequest(Transport::Parameters& p) {
    // The uid is part of the path, so the DELETE has no body. Copying to m_path keeps the string
    // that p.path points to alive.
    m_path = m_gamePath;
    p.path = m_path.c_str();
    SetBody(p, "DELETE", {});
}

void UninstallOperation::ForgetGame() {
    // Written through the shared data, so other operations on this GameData see the reset values
    // as well.
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    handle.GetLocalInfo() = LocalRequestInfo();
    handle.GetServerData() = ServerData();
}

void UninstallOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (TakeResponseUri(body)) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(1000);
    } else if (status == 200) {
        // A 200 without a path to follow ends the job but forgets nothing; GetMessages then
        // reports a result only if the game is not known.
        m_phase = PHASE_IDLE;
    }
    m_reportBits |= REPORT_GAME_DATA;
}

void UninstallOperation::HandleProgressResponse(long, ParsedData* body) {
    bool complete = false;
    // A reply without this member says nothing about the uninstall, so no bit is raised and the
    // phase stays.
    if (!body || !body->GetBoolean("uninstall_complete", complete)) return;
    m_reportBits = REPORT_PROGRESS;
    if (complete) {
        m_phase = PHASE_IDLE;
        // Must precede the dispatch, because GetMessages reports the result only for a game that
        // is no longer known.
        ForgetGame();
        ChangeResolution(GetDefaultPolicyResolution());
    }
}

int UninstallOperation::HandleMissingResponse() {
    // Instead of starting over as the base class does, this phase makes GetMessages report error
    // 2421. HandlePreMessageProcessing sends nothing while it lasts.
    m_phase = PHASE_MISSING;
    ForgetGame();
    return MESSAGE_DISPATCH;
}

void UninstallOperation::GetMessages(AgentEvents* events) {
    if (m_phase == PHASE_IDLE) {
        bool known = false;
        {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            known = handle.GetServerData().known;
        }
        if (!known) events->ReportUninstallResult(m_uid);
    } else if (m_phase == PHASE_MISSING) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = 2421;
        events->ReportError(error);
    }
}

// ---- Delete install resource, create shortcut ----

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid, bool isNew)
    : Operation(uid, isNew), m_resourcePath(std::string("/install/") + uid) {}

void DeleteInstallResourceOperation::SetupInitializationRequest(Transport::Parameters& p) {
    // The uid is in this path, so PhasePath and the root url are passed over and the DELETE goes
    // without a body.
    m_path = m_resourcePath;
    p.path = m_path.c_str();
    SetBody(p, "DELETE", {});
}

int CreateShortcutOperation::PreProcessOperation() {
    // The base class would end an idle run unsent; here being idle means the request is due, so it
    // is posted.
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    return MESSAGE_BUILD;
}

void CreateShortcutOperation::SetupInitializationRequest(Transport::Parameters& p) {
    m_path = GetRootUrl();
    p.path = m_path.c_str();
    // The object is joined by hand, but both values pass through FormatJson, which adds their
    // quotes and escapes. For uid abc and title Play it reads {"uid" : "abc","title" : "Play"}.
    SetBody(p, "POST",
            "{\"uid\" : " + FormatJson(Json(m_uid)) + ",\"title\" : " + FormatJson(Json(m_title)) + "}");
}

// ---- Version ----

uint32_t VersionOperation::s_selfVersionPolicyResolution = 3600000;

VersionOperation::VersionOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_data(data) {}

uint32_t VersionOperation::GetDefaultPolicyResolution() {
    // In milliseconds, so the 3600000 used for client names is one hour.
    return IsClientName(m_uid) ? s_selfVersionPolicyResolution : s_defaultVersionPolicyResolution;
}

int VersionOperation::PreProcessOperation() {
    ScopedGameDataHandle handle = m_data->CreateScopedHandle();
    const ServerData& server = handle.GetServerData();
    // Returns before the phase is touched, so the query is still due once the shared data allows
    // it.
    if (!server.known || server.updateMethod == 2) return MESSAGE_COMPLETE;
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    return MESSAGE_BUILD;
}

void VersionOperation::PerformVersion() {
    // The query is about to go out anyway. In any later phase the interrupt merely brings the next
    // request forward.
    if (m_phase == PHASE_INITIALIZATION) return;
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void VersionOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (status != 200) return;
    m_phase = PHASE_PROGRESS;
    // A short interval for the time the query runs. Both the finishing reply and the error handler
    // put the default back.
    ChangeResolution(200);
    TakeResponseUri(body);
}

void VersionOperation::HandleProgressResponse(long, ParsedData* body) {
    int32_t state = 0;
    // Any state but 1004 means the answer is not ready: nothing is read and the short interval
    // goes on.
    if (!body || !ParsedData::GetNumeric(body->value, "state", state) || state != 1004) return;
    bool playable = false, rebase = false;
    std::string version;
    const bool hasPlayable = body->GetBoolean("playable", playable);
    // An absent member is not the same as false: only an explicit false raises the bit that
    // GetMessages turns into a patch notice.
    if (hasPlayable && !playable) m_reportBits |= REPORT_PLAYABLE;
    body->GetBoolean("needs_rebase", rebase);
    body->GetString("local_version", version);
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        const ServerData& server = handle.GetServerData();
        // Compared before the update below overwrites the same data. Members missing from the
        // reply enter the comparison as false or as an empty version.
        if (server.playable != playable || server.localVersion != version || server.needsRebase != rebase)
            Interrupt(m_data->GetKey());
        if (UpdateClassFromJsonObject(body->value, handle.GetServerData())) m_reportBits |= REPORT_GAME_DATA;
    }
    Reset();
    ChangeResolution(GetDefaultPolicyResolution());
}

bool VersionOperation::HandleErrorResponse(AgentEvents*, ParsedData*, int code) {
    Reset();
    // The query's 200 ms polling must not outlive it, silent error or not.
    ChangeResolution(GetDefaultPolicyResolution());
    // This code is swallowed, since true keeps OperationMessage from reporting it; any other code
    // is reported there.
    return code == 2426;
}

void VersionOperation::GetMessages(AgentEvents* events) {
    if (m_reportBits & REPORT_GAME_DATA) events->ReportGameStatus(m_uid, m_data);
    if (m_reportBits & REPORT_PLAYABLE) {
        std::string version;
        {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            version = handle.GetServerData().currentVersion;
        }
        events->ReportPatchAvailable(m_uid, version);
    }
}

// ---- Backfill ----

BackfillOperation::BackfillOperation(const std::string& uid, const std::shared_ptr<GameData>& data, bool isNew)
    : Operation(uid, isNew), m_data(data), m_progress(new InstallProgressInfo()) {}

int BackfillOperation::PreProcessOperation() {
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        // Ends the run with the phase unchanged, so a backfill requested early can still start
        // once the game is known.
        if (!handle.GetServerData().known) return MESSAGE_COMPLETE;
    }
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    return MESSAGE_BUILD;
}

void BackfillOperation::PerformBackfill(bool background) {
    m_paused = false;
    m_background = background;
    // The request has not been answered yet, so no interrupt is made; a body built after this call
    // carries the new background flag.
    if (m_phase == PHASE_INITIALIZATION) return;
    if (m_phase == PHASE_IDLE) m_phase = PHASE_INITIALIZATION;
    Interrupt();
}

void BackfillOperation::SetupInitializationRequest(Transport::Parameters& p) {
    // A job that stopped on an error and still has a path is resumed there instead of being
    // started anew. This relies on Reset leaving both error and m_url in place.
    if (m_progress->error != 0 && !m_url.empty()) {
        m_path = m_url;
        p.path = m_path.c_str();
        SetBody(p, "POST", "{\"paused\": false}");
        return;
    }
    p.path = PhasePath();
    SetBody(p, "POST",
            "{\"uid\":" + FormatJson(Json(m_uid)) + ",\"background_download\": " +
                (m_background ? "true" : "false") + "}");
}

void BackfillOperation::HandleInitializationResponse(long status, ParsedData* body) {
    if (status == 200) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(500);
    }
    TakeResponseUri(body);
    m_reportBits |= REPORT_DISPATCH;
}

void BackfillOperation::HandleProgressResponse(long, ParsedData* body) {
    // Looks at the state kept from the previous reply, as this one has not been read yet. After
    // the reset the reply is still read and its changes flagged.
    if (m_progress->state == 1200) Reset();
    static const Json empty = Json::object();
    const Json& reply = body ? body->value : empty;
    if (UpdateClassFromJsonObject(reply, *m_progress)) m_reportBits |= REPORT_PROGRESS;
    {
        ScopedGameDataHandle handle = m_data->CreateScopedHandle();
        if (UpdateClassFromJsonObject(reply, handle.GetServerData())) m_reportBits |= REPORT_GAME_DATA;
    }
    // From here the state is that of the new reply. 1100 just moves the phase to idle, while 1009
    // also interrupts the policy of the game data and restores the default interval.
    if (m_progress->state == 1100) {
        m_phase = PHASE_IDLE;
    } else if (m_progress->state == 1009) {
        Interrupt(m_data->GetKey());
        Reset();
    }
}

void BackfillOperation::Reset() {
    // Only previousError is cleared. The error itself must stay, because the next initialization
    // request uses it to choose between resuming and starting.
    m_progress->previousError = 0;
    m_phase = PHASE_IDLE;
    ChangeResolution(GetDefaultPolicyResolution());
}

bool BackfillOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
    Reset();
    // Recorded so that the next GetMessages does not report the same status again. The error event
    // is left to OperationMessage, which goes on because of the false returned below.
    m_reportedStatus = OPERATION_NOT_RUNNING;
    events->ReportOperationStatus(m_uid, AGENT_OP_BACKFILL, OPERATION_NOT_RUNNING);
    events->ReportProgress(m_uid, m_progress, true);
    return false;
}

void BackfillOperation::GetMessages(AgentEvents* events) {
    const int32_t s = (m_phase == PHASE_IDLE || m_phase == PHASE_CANCEL)
                          ? (m_paused ? OPERATION_PAUSED : OPERATION_NOT_RUNNING)
                          : OPERATION_RUNNING;
    // Started and completed events hang on a change of status, so repeated dispatches in the same
    // status do not repeat them.
    if (s != m_reportedStatus) {
        m_reportedStatus = s;
        events->ReportOperationStatus(m_uid, AGENT_OP_BACKFILL, static_cast<OperationStatus>(s));
        if (s == OPERATION_RUNNING) events->ReportBackfillStarted(m_uid);
        if (m_phase == PHASE_IDLE) events->ReportBackfillCompleted(m_uid);
    }
    if (m_phase >= PHASE_PROGRESS) {
        if (m_reportBits & REPORT_PROGRESS) events->ReportProgress(m_uid, m_progress, true);
        if (m_reportBits & REPORT_GAME_DATA) events->ReportGameStatus(m_uid, m_data);
    }
    const int32_t e = m_progress->error;
    // Raised only while the job is paused as well. When the error returns to 0, previousError
    // still names the one to clear: previous 7 and now 0 clears 7.
    if (e > 0 && m_progress->paused) {
        AgentErrorData error;
        error.target = m_uid;
        error.code = e;
        events->ReportError(error);
    } else if (e == 0 && m_progress->previousError > 0) {
        events->ClearError(m_uid, m_progress->previousError);
    }
}

// ---- Register ----

RegisterOperation::RegisterOperation(const std::string& uid, const std::shared_ptr<GameData>& data)
    : Operation(uid, true), m_data(data) {
    m_nonBlocking = false;
    // Replaces the initialization phase set by the base constructor, so nothing is sent before
    // PerformRegister supplies instructions.
    m_phase = PHASE_IDLE;
}

int RegisterOperation::PreProcessOperation() {
    if (m_phase == PHASE_IDLE) return MESSAGE_COMPLETE;
    // The body is formed here and not with the request, because a failure has to stop the run
    // before anything is sent.
    if (m_phase == PHASE_INITIALIZATION && !FormRegisterRequestJson(m_body, this)) {
        // Instructions that are not a JSON object register nothing: rest and say so.
        m_phase = PHASE_IDLE;
        m_status = 0;
        return MESSAGE_DISPATCH;
    }
    return MESSAGE_BUILD;
}

void RegisterOperation::PerformRegister(InstructionsDataType type, const std::string& text) {
    if (m_phase != PHASE_INITIALIZATION && m_phase != PHASE_IDLE) return;
    // Texts of an earlier registration are dropped only when starting from rest. A second call
    // before the request is answered adds to the first, so a url and an instructions text can be
    // given one after the other and both are kept.
    if (m_phase == PHASE_IDLE) {
        m_instructionsUrl.clear();
        m_instructions.clear();
        m_resultPath.clear();
        m_phase = PHASE_INITIALIZATION;
    }
    if (type == INSTRUCTIONS_URL) m_instructionsUrl = text;
    else m_instructions = text;
    Interrupt();
}

void RegisterOperation::SetupInitializationRequest(Transport::Parameters& p) {
    // The body was formed by the pre-processing of this run.
    p.path = PhasePath();
    // Filled in directly because SetBody would assign m_body, which already holds the text to
    // send.
    p.method = "POST";
    p.body = m_body.data();
    p.bodyLength = m_body.size();
}

void RegisterOperation::HandleInitializationResponse(long, ParsedData* body) {
    // The path decides, not the status: with one the registration is followed, without one it is
    // complete at once.
    if (TakeResponseUri(body)) {
        m_phase = PHASE_PROGRESS;
        ChangeResolution(500);
    } else {
        MarkComplete(body);
    }
    m_reportBits = REPORT_PROGRESS;
}

void RegisterOperation::HandleProgressResponse(long, ParsedData* body) {
    int32_t status = 1008;
    if (body) ParsedData::GetNumeric(body->value, "status", status);
    // Tells a status the Agent sent from the 1008 preset above. A reply without the member changes
    // nothing and the job goes on being followed.
    const bool present = body && ParsedData::Find(body->value, "status");
    if (present && status == 1008) {
        m_status = status;
        m_reportBits = REPORT_DISPATCH;
    } else if (status == 1009) {
        MarkComplete(body);
        ChangeResolution(GetDefaultPolicyResolution());
        m_reportBits = REPORT_PROGRESS;
    }
}

void RegisterOperation::MarkComplete(ParsedData* body) {
    m_phase = PHASE_IDLE;
    // The phase is idle either way; without a result_uri the shared data and the other policies
    // are left alone.
    if (body && body->GetString("result_uri", m_resultPath)) {
        {
            ScopedGameDataHandle handle = m_data->CreateScopedHandle();
            handle.GetServerData().launchReady = 0;
        }
        // This key comes from a fixed text and not from a uid, so the text must be spelled exactly
        // as where that policy's key is made.
        Interrupt(MakeResourceHash("games list policy"));
        Interrupt(m_data->GetKey());
    }
}

bool RegisterOperation::HandleErrorResponse(AgentEvents* events, ParsedData*, int) {
    GoToRest();
    events->ReportOperationStatus(m_uid, AGENT_OP_REGISTER, OPERATION_NOT_RUNNING);
    // True keeps OperationMessage from raising an error event, so a failed registration shows only
    // as not running.
    return true;
}

void RegisterOperation::GetMessages(AgentEvents* events) {
    const bool running = m_phase != PHASE_IDLE;
    if (running && m_status == 1008) events->ReportStatusChanged(m_uid, 1008);
    // Sent on each dispatch, without comparing it to the status reported last as the install and
    // backfill operations do.
    events->ReportOperationStatus(m_uid, AGENT_OP_REGISTER, running ? OPERATION_RUNNING : OPERATION_NOT_RUNNING);
}

}  // namespace Agent
