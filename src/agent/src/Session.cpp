#include "Agent/Session.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Log.h"
#include "Ostrel/NamedPipe.h"
#include "Ostrel/Process.h"

namespace Agent {

AgentServer::AgentServer(const std::string& searchPath, const std::string& locale, const std::string& agentType,
                         Transport::TransportType transport, const std::string& session, const std::string& agentPath)
    : m_statusCheck(std::make_unique<AsyncStatusCheck>(GetClientName(), searchPath.c_str(), locale.c_str(),
                                                       session.c_str(), agentType.c_str(), agentPath.c_str())),
      m_transportType(transport) {}

AgentServer::~AgentServer() = default;

void AgentServer::InitializeServer() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_initialized) return;
    if (!m_statusCheck->PerformBlocking(false)) {
        m_port = 0;
        m_token = k_placeholderToken;
        char path[1024];
        m_statusCheck->GetAgentPath(path, sizeof path);
        const int32_t code = m_statusCheck->GetErrorCode();
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent launch exception, path='" << path << "' error=" << code;
        throw AgentLaunchException(path, code, m_statusCheck->GetFailure());
    }
    const Details& d = m_statusCheck->GetDetails();
    m_port = static_cast<uint16_t>(d.port);
    m_token = d.authorization.empty() ? std::string(k_placeholderToken) : d.authorization;
    m_pid = d.pid;
    m_userId = d.userId;
    m_session = d.session;
    m_version = d.version;
    char path[1024];
    m_statusCheck->GetAgentPath(path, sizeof path);
    m_agentPath = path;
    m_initialized = true;
}

void AgentServer::AuthorizeClient() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_initialized = false;
    InitializeServer();
}

void AgentServer::AddServerParams(Transport::Parameters& p) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    InitializeServer();
    p.host = "127.0.0.1";
    p.port = m_port;
    p.urlCache.clear();
    p.headers["Authorization"] = m_token;
    p.headers["pid"] = std::to_string(Ostrel::Process::GetCurrentProcessID());
    p.pipeName = PipeAddress(m_agentPath, "." + std::to_string(m_port) + ".pipe");
    p.altPipeName = PipeAddress(m_agentPath, ".pipe");
    p.type = m_transportType;
    // Only the Agent of this user (or root) is told the token.
    p.checkPeer = true;
}

void AgentServer::SwitchTransport() {
    if (m_transportType == Transport::TRANSPORT_NAMEDPIPE) {
        m_transportType = Transport::TRANSPORT_CURL;
        PRL_LOG(logAgent, prl::log::Level::Warning) << "Transport changed to CURL";
    } else {
        m_transportType = Transport::TRANSPORT_NAMEDPIPE;
        PRL_LOG(logAgent, prl::log::Level::Warning) << "Transport changed to NAMEDPIPE";
    }
}

void AgentServer::Disconnect() {
    m_statusCheck->StopConnecting();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_port == 0) return;
    Transport::Parameters p;
    try {
        AddServerParams(p);
    } catch (const AgentLaunchException&) {
        return;
    }
    p.method = "DELETE";
    p.path = "/agent";
    Transport::Response response;
    Transport::SendRequest(p, response);
}

bool AgentServer::ParseResponseBody(const Transport::Response& response, ParsedData* parsed) {
    if (!parsed) return false;
    parsed->value = Json();
    parsed->keys.clear();
    if (response.bodyLength == 0) return true;
    return parsed->Parse(response.body, response.bodyLength);
}

std::string AgentServer::GetSession() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_session;
}

std::string AgentServer::GetUserId() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_userId;
}

std::string AgentServer::GetVersion() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_version;
}

std::string PipeAddress(const std::string& agentPath, const std::string& tail) {
    std::string address = agentPath + tail;
    if (address.size() <= Ostrel::NamedPipe::k_maxPipeName) return address;
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : agentPath) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[24];
    std::snprintf(name, sizeof name, "prl-%016llx", static_cast<unsigned long long>(hash));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && runtime[0] == '/' ? runtime : "";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    address = folder + "/" + name + tail;
    if (folder.empty() || address.size() > Ostrel::NamedPipe::k_maxPipeName)
        address = std::string("/tmp/") + name + tail;
    return address;
}

const char* GetClientName() { return "parlon"; }
bool IsClientName(const std::string& uid) { return uid == "parlon"; }
bool IsClientNameVariant(const std::string& uid) { return uid == "parlon" || uid == "client"; }

const std::string& GetClientInstallPath() {
    static const std::string path = [] {
        char folder[1024];
        if (!Ostrel::Process::GetProcessDirectory(folder, sizeof folder)) return std::string();
        std::string p = folder;
        for (char& c : p)
            if (c == '\\') c = '/';
        if (p.size() > 1 && p.back() == '/') p.pop_back();
        const size_t slash = p.rfind('/');
        return slash == std::string::npos ? std::string() : p.substr(0, slash);
    }();
    return path;
}

}  // namespace Agent
