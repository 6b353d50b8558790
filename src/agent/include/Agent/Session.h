// The setup program's connection to the local Agent: discovery on first use, the addressing and
// headers of every request, the switch between HTTP and the named pipe, and the goodbye.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Agent/Discovery.h"
#include "Agent/ParsedData.h"
#include "Agent/Transport.h"
#include "Ostrel/Lock.h"

namespace Agent {

class AgentLaunchException : public std::exception {
public:
    AgentLaunchException(std::string path, int32_t code, std::string reason = {})
        : m_path(std::move(path)), m_code(code), m_reason(std::move(reason)) {}
    const char* what() const noexcept override { return m_path.c_str(); }
    const std::string& GetPath() const { return m_path; }
    int32_t GetCode() const { return m_code; }
    // Why the launched Agent did not answer, when known.
    const std::string& GetReason() const { return m_reason; }

private:
    std::string m_path;
    int32_t m_code;  // 1 not found or launch failed, 2 no answer, 3 code-signature check failed
    std::string m_reason;
};

// Stands in Authorization whenever the Agent gave no token.
inline constexpr const char* k_placeholderToken = "00000000000000000000000000000000";

class AgentServer : public Ostrel::Lock::RefCounted {
public:
    // agentPath: the Agent application where the caller keeps it; empty: searched for from searchPath.
    AgentServer(const std::string& searchPath, const std::string& locale, const std::string& agentType,
                Transport::TransportType transport, const std::string& session, const std::string& agentPath = {});
    ~AgentServer() override;

    // Makes sure the Agent was discovered (launching it if need be); throws AgentLaunchException.
    void InitializeServer();
    // Forgets the discovery and discovers again; throws like InitializeServer.
    void AuthorizeClient();
    // Host, port, "Authorization", "pid", both pipe addresses, transport and the peer check.
    void AddServerParams(Transport::Parameters& parameters);
    void SwitchTransport();
    // One DELETE of "/agent" when a discovery succeeded; stops any discovery for good. Never throws.
    void Disconnect();
    // An empty body is a valid reply; false when the body is not JSON.
    static bool ParseResponseBody(const Transport::Response& response, ParsedData* parsed);

    Transport::TransportType GetTransportType() const { return m_transportType; }
    // Read under the session's lock: another thread's re-discovery rewrites them.
    std::string GetSession();
    std::string GetUserId();
    std::string GetVersion();
    AsyncStatusCheck& GetStatusCheck() { return *m_statusCheck; }

private:
    std::unique_ptr<AsyncStatusCheck> m_statusCheck;
    std::string m_token;
    std::string m_agentPath;
    std::string m_session;
    uint16_t m_port = 0;
    int32_t m_pid = -1;
    std::string m_userId;
    std::string m_version;
    bool m_initialized = false;
    Transport::TransportType m_transportType;
    std::recursive_mutex m_lock;
};

// The address of one of the Agent's named pipes (a Unix-domain socket): the Agent application's path
// followed by the tail (".<port>.pipe" or ".pipe") when that fits a socket address; else a name of
// fixed length derived from it, "prl-" and 16 hex digits of the path's 64-bit FNV-1a hash followed by
// the tail, in $XDG_RUNTIME_DIR (or /tmp when that is unset, relative or too long). The Agent listens
// where this says, so both sides must derive it alike.
std::string PipeAddress(const std::string& agentPath, const std::string& tail);

// The desktop application's uids in the Agent protocol.
const char* GetClientName();                      // "parlon"
bool IsClientName(const std::string& uid);         // "parlon"
bool IsClientNameVariant(const std::string& uid);  // "parlon" or "client"
// The parent of the folder that holds the program's bundle; empty when unknown.
const std::string& GetClientInstallPath();

}  // namespace Agent
