#include "Agent/GameData.h"

#include "Log.h"
#include "Ostrel/String.h"

namespace Agent {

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
        m_resource->StartOperation(AGENT_OP_VERSION);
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
    if (!isolated) {
        StartOperation(AGENT_OP_VERSION);
        RequestGameData();
    }
}

bool GameResource::TakeFirstReply() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    const bool first = m_firstReplyPending;
    m_firstReplyPending = false;
    return first;
}

std::string GameResource::GetPath() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_path;
}

bool GameResource::UpdateUri(const std::string& link) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (link == m_path) return false;
    m_path = link;
    return true;
}

std::shared_ptr<GameData> GameResource::GetGameData() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_data) m_data = std::make_shared<GameData>(m_uid);
    return m_data;
}

const ResourceHash& GameResource::GetPolicyDescriptor() { return GetGameData()->GetKey(); }

void GameResource::RequestGameData() {
    const ResourceHash key = GetPolicyDescriptor();
    m_handler->Register(key, new Policy(new GameMessage(this), 60000));
}

void GameResource::StartOperation(AgentOpType, bool) {}

bool GameResource::SyncActiveOperations(const std::vector<OperationInfo>&) { return false; }

}  // namespace Agent
