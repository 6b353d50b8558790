/*
 * Fills in the steps of the message state machine that differ by message: what to send, how to
 * read the reply and which state comes next. Plain and simple messages complete on a reply, while
 * the games list passes links to the game resources and asks for dispatch.
 */
#include "Agent/Messages.h"

#include "Agent/Manager.h"
#include "Log.h"

namespace Agent {

bool IsResourcePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20) return false;
    return true;
}

void BaseMessage::InitializeParameters(Transport::Parameters& p) {
    p.method = "GET";
    p.path = GetUrl();
    p.body = nullptr;
    p.bodyLength = 0;
}

void BaseMessage::HandleResponse(long, ParsedData*) { m_state = MESSAGE_COMPLETE; }

void BaseMessage::HandleErrorResponse(AgentEvents* events, ParsedData* body) {
    int32_t code = 0;
    // Without a numeric error there is nothing to report, and the caller still completes the
    // message.
    if (!body || !events || !ParsedData::GetNumeric(body->value, "error", code)) return;
    AgentErrorData error;
    error.code = code;
    ParsedData::GetObject(body->value, "error_details", error.details);
    events->ReportError(error);
}

SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body, std::function<void(int)> callback)
    : BaseMessage("simple " + path),
      m_path(std::move(path)),
      m_method(std::move(method)),
      m_body(std::move(body)),
      m_callback(std::move(callback)) {}

// The pointers refer to this message's own strings, so it must outlive the parameters.
void SimpleMessage::InitializeParameters(Transport::Parameters& p) {
    p.method = m_method.c_str();
    p.path = m_path.c_str();
    p.body = m_body.empty() ? nullptr : m_body.data();
    p.bodyLength = m_body.size();
}

void SimpleMessage::HandleResponse(long, ParsedData*) {
    m_result = 0;
    m_state = MESSAGE_COMPLETE;
}

void SimpleMessage::HandleErrorResponse(AgentEvents* events, ParsedData* body) {
    // Kept for the completion callback, which runs after the error has been reported.
    if (body) ParsedData::GetNumeric(body->value, "error", m_result);
    BaseMessage::HandleErrorResponse(events, body);
}

void SimpleMessage::CallCompletionCallback() {
    if (m_callback) m_callback(m_result);
}

GameListMessage::GameListMessage(AgentManagerImpl* owner) : BaseMessage("games list"), m_owner(owner) {}

void GameListMessage::HandleResponse(long, ParsedData* body) {
    // The policy uses one message for every refresh, so the previous list has to go first.
    m_uids.clear();
    if (body) {
        for (const std::string& uid : body->keys) {
            if (uid == "client") continue;
            std::string link;
            if (!body->GetLink(uid, link)) continue;
            // The link becomes a request path: one that leads elsewhere is not followed.
            if (!IsResourcePath(link)) {
                PRL_LOG(logAgent, prl::log::Level::Warning)
                    << "Games list: link of " << Quote(uid) << " is not a resource path; ignored: " << Quote(link);
                continue;
            }
            m_uids.push_back(uid);
            UpdateGameUri(uid, link);
        }
    }
    m_state = MESSAGE_DISPATCH;
}

void GameListMessage::UpdateGameUri(const std::string& uid, const std::string& link) {
    if (!m_owner) return;
    // Creates the resource of a game seen for the first time.
    if (Scoped<GameResource> game = m_owner->FindGame(uid)) game->UpdateUri(link);
}

}  // namespace Agent
