#include "Agent/GameData.h"

#include "Agent/Operations.h"
#include "Log.h"
#include "Ostrel/String.h"

#include <algorithm>

namespace Agent {

namespace {

bool CreatesIgnored(AgentOpType kind) {
    switch (kind) {
        case AGENT_OP_INSTALL:
        case AGENT_OP_VERSION:
        case AGENT_OP_EXECUTE:
        case AGENT_OP_UNINSTALL:
        case AGENT_OP_DELETE_INSTALL_RESOURCE:
        case AGENT_OP_BACKFILL:
        case AGENT_OP_REGISTER:
        case AGENT_OP_CREATE_SHORTCUT:
            return false;
        default:
            return true;
    }
}

}  // namespace

GameData::GameData(const std::string& uid) : m_key(MakeDescriptor(uid)) {}

ResourceHash GameData::MakeDescriptor(const std::string& uid) {
    const Ostrel::String::QuickFormat<1024> name("game data %s", uid.c_str());
    return MakeResourceHash(static_cast<const char*>(name));
}

ScopedGameDataHandle GameData::CreateScopedHandle() { return ScopedGameDataHandle(shared_from_this()); }

bool GameData::SyncRemoteData(const ServerData& data) {
    if (m_server.Equal(data)) return false;
    m_server = data;
    m_server.launchReady = 1;
    return true;
}

bool GameData::SyncPlayable(bool playable) {
    if (m_server.playable == playable) return false;
    m_server.playable = playable;
    return true;
}

bool GameData::SyncInstalled(bool installed) {
    if (m_server.known == installed) return false;
    m_server.known = installed;
    return true;
}

GameMessage::GameMessage(GameResource* resource) : BaseMessage("game status"), m_resource(resource) {}

const char* GameMessage::GetUrl() {
    m_url = m_resource->GetPath();
    return m_url.c_str();
}

std::shared_ptr<GameData> GameMessage::GetData() { return m_resource->GetGameData(); }

void GameMessage::HandleResponse(long, ParsedData* body) {
    m_bits = 0;
    static const Json empty = Json::object();
    const Json& reply = body ? body->value : empty;
    GameData fresh("_TEMPORARY_");
    ServerData& data = fresh.GetServerData();
    data.known = true;
    InitClassFromJsonObject(reply, data);
    std::vector<OperationInfo> operations;
    ParsedData::GetObjectList(reply, "operations", operations);

    const std::shared_ptr<GameData> game = GetData();
    bool known = false, playable = false;
    {
        ScopedGameDataHandle handle = game->CreateScopedHandle();
        known = handle.SyncInstalled(true);
        if (handle.GetServerData().launchReady == 1)
            playable = handle.SyncPlayable(data.playable) && data.playable;
        handle.SyncRemoteData(data);
        if (playable) m_bits |= REPORT_PLAYABLE;
    }
    if (m_resource->SyncActiveOperations(operations) || playable || known) m_bits |= REPORT_DATA_CHANGED;
    if (known && data.updateMethod != 2) {
        Scoped<Operation> version = m_resource->StartOperation(AGENT_OP_VERSION);
        m_resource->GetPolicyHandler()->Interrupt(version->GetPolicyDescriptor());
    }
    if (m_resource->TakeFirstReply()) {
        m_bits |= REPORT_FIRST_REPLY;
        m_state = MESSAGE_DISPATCH;
    } else {
        m_state = m_bits ? MESSAGE_DISPATCH : MESSAGE_COMPLETE;
    }
}

void GameMessage::HandleMissingResponse() {
    m_bits = 0;
    bool wasKnown = false;
    {
        ScopedGameDataHandle handle = GetData()->CreateScopedHandle();
        wasKnown = handle.GetServerData().known;
        handle.GetServerData() = ServerData();
        handle.GetServerData().launchReady = 1;
    }
    if (m_resource->TakeFirstReply()) m_bits |= REPORT_FIRST_REPLY;
    if (wasKnown) {
        m_bits |= REPORT_DISAPPEARED;
        m_state = MESSAGE_DISPATCH;
    } else {
        m_state = m_bits ? MESSAGE_DISPATCH : MESSAGE_COMPLETE;
    }
}

void GameMessage::GetMessage(AgentEvents* events) {
    const std::string& uid = m_resource->GetUid();
    if (m_bits & REPORT_DATA_CHANGED) events->ReportGameStatus(uid, GetData());
    if (m_bits & REPORT_PLAYABLE) events->ReportPlayable(uid);
    if (m_bits & REPORT_DISAPPEARED) events->ReportUninstallResult(uid);
    if (m_bits & REPORT_FIRST_REPLY) events->ReportInstallInitialResponse(uid);
}

GameResource::GameResource(const std::string& uid, const Scoped<PolicyHandler>& handler, bool isolated)
    : m_uid(uid), m_path("/game/" + uid), m_handler(handler), m_data(std::make_shared<GameData>(uid)),
      m_isolated(isolated) {
    Ostrel::Lock::MutexCreate(m_lock);
    if (!isolated) {
        Scoped<Operation> version = StartOperation(AGENT_OP_VERSION);
        m_handler->ChangeResolution(version->GetPolicyDescriptor(), version->GetDefaultPolicyResolution());
        m_handler->Interrupt(version->GetPolicyDescriptor());
        RequestGameData();
    }
}

GameResource::~GameResource() {
    m_operations.clear();
    m_data.reset();
    Ostrel::Lock::MutexDestroy(m_lock);
}

bool GameResource::TakeFirstReply() {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, true);
    const bool first = m_firstReplyPending;
    m_firstReplyPending = false;
    return first;
}

std::string GameResource::GetPath() {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, true);
    return m_path;
}

bool GameResource::UpdateUri(const std::string& link) {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, true);
    if (link == m_path) return false;
    m_path = link;
    return true;
}

std::shared_ptr<GameData> GameResource::GetGameData() {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, true);
    if (!m_data) m_data = std::make_shared<GameData>(m_uid);
    return m_data;
}

const ResourceHash& GameResource::GetPolicyDescriptor() { return GetGameData()->GetKey(); }

void GameResource::RequestGameData() {
    const ResourceHash key = GetPolicyDescriptor();
    m_handler->Register(key, new Policy(new GameMessage(this), 60000));
}

Scoped<Operation> GameResource::CreateOperation(AgentOpType kind, bool isNew) {
    const std::shared_ptr<GameData> data = GetGameData();
    switch (kind) {
        case AGENT_OP_INSTALL: return Scoped<Operation>(new InstallOperation(m_uid, data, isNew));
        case AGENT_OP_VERSION: return Scoped<Operation>(new VersionOperation(m_uid, data, isNew));
        case AGENT_OP_EXECUTE: return Scoped<Operation>(new ExecuteOperation(m_uid, isNew));
        case AGENT_OP_UNINSTALL: return Scoped<Operation>(new UninstallOperation(m_uid, data, isNew));
        case AGENT_OP_DELETE_INSTALL_RESOURCE:
            return Scoped<Operation>(new DeleteInstallResourceOperation(m_uid, isNew));
        case AGENT_OP_BACKFILL: return Scoped<Operation>(new BackfillOperation(m_uid, data, isNew));
        case AGENT_OP_REGISTER: return Scoped<Operation>(new RegisterOperation(m_uid, data));
        case AGENT_OP_CREATE_SHORTCUT: return Scoped<Operation>(new CreateShortcutOperation(m_uid, isNew));
        default: return Scoped<Operation>(new IgnoredOperation(m_uid));
    }
}

Scoped<Operation> GameResource::StartOperation(AgentOpType kind, bool isNew) {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, true);
    // Kinds the client does not follow share one ignored operation, so the list cannot grow.
    const AgentOpType stored = CreatesIgnored(kind) ? AGENT_OP_NONE : kind;
    for (const Scoped<Operation>& op : m_operations)
        if (op->GetOpType() == stored) return op;
    Scoped<Operation> op = CreateOperation(kind, isNew);
    op->SetPolicyHandler(m_handler);
    m_operations.push_back(op);
    m_handler->Register(op->GetPolicyDescriptor(), new Policy(new OperationMessage(op.Get()), k_restResolution));
    return op;
}

Scoped<Operation> GameResource::FindOperation(AgentOpType kind, bool lock) {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, lock);
    for (const Scoped<Operation>& op : m_operations)
        if (op->GetOpType() == kind) return op;
    return Scoped<Operation>();
}

size_t GameResource::GetOperationCount() {
    Ostrel::Lock::ConditionalScopedMutex hold(m_lock, true);
    return m_operations.size();
}

bool GameResource::SyncActiveOperations(const std::vector<OperationInfo>& operations) {
    if (m_isolated) return false;
    bool changed = false;
    for (const OperationInfo& info : operations) {
        const AgentOpType kind = OperationKindFromName(info.name);
        Scoped<Operation> op = StartOperation(kind, false);
        if (op->GetOpType() == AGENT_OP_NONE || op->GetUrl() == info.resource) continue;
        // The resource becomes a request path: one that leads elsewhere is not followed.
        if (!IsResourcePath(info.resource)) {
            PRL_LOG(logAgent, prl::log::Level::Warning) << "Game " << Quote(m_uid) << ": operation " << Quote(info.name)
                                                        << " lists no resource path; ignored: " << Quote(info.resource);
            continue;
        }
        op->SetUrl(info.resource);
        changed = true;
    }
    return changed;
}

void GameResource::InterruptInstall() {
    Scoped<Operation> install = StartOperation(AGENT_OP_INSTALL);
    m_handler->Interrupt(install->GetPolicyDescriptor());
}

void GameResource::ModifyConfiguration(const std::shared_ptr<LocalRequestInfo>& info) {
    if (!info) return;
    {
        ScopedGameDataHandle handle = GetGameData()->CreateScopedHandle();
        handle.GetLocalInfo() = *info;
    }
    InterruptInstall();
}

void GameResource::ModifyConfiguration(const ParsedData& data) {
    const Json& o = data.value;
    uint32_t mask = 0;
    {
        ScopedGameDataHandle handle = GetGameData()->CreateScopedHandle();
        LocalRequestInfo& local = handle.GetLocalInfo();
        std::string text;
        bool flag = false;
        int32_t number = 0;
        auto takeText = [&](const char* name, std::string& field, uint32_t bits) {
            if (ParsedData::GetString(o, name, text) && text != field) {
                field = text;
                mask |= bits;
            }
        };
        takeText("game_dir", local.installFolder, 3);
        if (ParsedData::GetTrivial(o, "eula", flag) && flag != local.licenceAccepted) {
            local.licenceAccepted = flag;
            mask |= 1;
        }
        if (ParsedData::GetNumeric(o, "expansionLevel", number) && number != local.expansionLevel) {
            local.expansionLevel = number;
            mask |= 2;
        }
        takeText("authentication_key", local.authenticationKey, 1);
        takeText("primary_language", local.chosenLanguage, 3);
        if (ParsedData::GetString(o, "add_language", text)) {
            auto& list = local.additionalLanguages;
            if (std::find(list.begin(), list.end(), text) == list.end()) {
                list.push_back(text);
                mask |= 3;
            }
        }
        if (ParsedData::GetString(o, "remove_language", text)) {
            auto& list = local.additionalLanguages;
            const auto end = std::remove(list.begin(), list.end(), text);
            if (end != list.end()) {
                list.erase(end, list.end());
                mask |= 3;
            }
        }
        takeText("selected_locale", local.selectedLocale, 3);
        takeText("selected_locale_audio", local.audioLocale, 3);
        takeText("shortcut", local.shortcut, 3);
        if (ParsedData::GetString(o, "tome_path", text)) {
            if (text != local.contentSource) mask |= 3;
            if (local.installType != INSTALL_TYPE_DISK) mask |= 3;
            local.contentSource = text;
            local.installType = INSTALL_TYPE_DISK;
        } else if (ParsedData::GetString(o, "tome_torrent", text)) {
            if (text != local.contentSource) mask |= 3;
            if (local.installType != INSTALL_TYPE_TORRENT) mask |= 3;
            local.contentSource = text;
            local.installType = INSTALL_TYPE_TORRENT;
        }
        if (ParsedData::GetTrivial(o, "finalized", flag) && flag != local.finalized) {
            local.finalized = flag;
            mask |= 3;
        }
    }
    bool force = false;
    if ((mask & 1) || (mask == 0 && ParsedData::GetTrivial(o, "force_interrupt", force))) InterruptInstall();
}

void GameResource::PauseBlockingOperations() {
    for (const Scoped<Operation>& op : m_operations)
        if (!op->IsNonBlocking()) op->Cancel();
}

void GameResource::PauseLowerPriorityOperations(AgentOpType kind) {
    if (kind != AGENT_OP_INSTALL && kind != AGENT_OP_EXECUTE) return;
    for (const Scoped<Operation>& op : m_operations)
        if (op->GetOpType() == AGENT_OP_BACKFILL) op->Cancel();
}

}  // namespace Agent
