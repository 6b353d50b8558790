// Finding the local Agent and making sure it runs: its application on disk (with a developer
// override file), its port file, a GET of "/agent", and, when nobody answers, a code-signature check
// and a launch followed by polls. Every call blocks its thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Agent {

enum AgentType : int32_t {
    AGENT_TYPE_NONE = 0,
    AGENT_TYPE_DEFAULT = 1,
    AGENT_TYPE_RETAIL = 2,
    AGENT_TYPE_BETA = 3,
    AGENT_TYPE_PTR = 4,
};

// "default", "beta", "ptr" (ignoring ASCII case); any other name is retail.
AgentType AgentTypeFromName(const std::string& name);

inline constexpr int32_t k_defaultAgentPort = 1120;
inline constexpr size_t k_maxVersion = 31;
inline constexpr size_t k_maxAuthorization = 32;
inline constexpr size_t k_maxSession = 31;

// What the last successful status query learned.
struct Details {
    bool found = false;
    int32_t pid = -1;
    std::string userId;
    int32_t port = k_defaultAgentPort;
    std::string version;        // at most 31 characters
    std::string authorization;  // at most 32 characters
    std::string session;        // at most 31 characters
};

class AsyncStatusCheck {
public:
    enum ErrorCode : int32_t {
        ERROR_NONE = 0,
        ERROR_NOT_FOUND = 1,  // no Agent application, or its launch failed
        ERROR_NO_ANSWER = 2,
        ERROR_CODE_SIGN = 3,
    };

    // agentPath: the Agent application where the caller keeps it (its folder options moved it), which
    // then is the only place looked at after the developer's override file; empty or null: searched for.
    AsyncStatusCheck(const char* productUid, const char* searchPath, const char* locale, const char* session,
                     const char* agentType, const char* agentPath = nullptr);
    ~AsyncStatusCheck();
    AsyncStatusCheck(const AsyncStatusCheck&) = delete;
    AsyncStatusCheck& operator=(const AsyncStatusCheck&) = delete;

    // A query; else (unless stopped) a launch and up to 30 s of polls. With waitFirst, up to 30 s of
    // polls come first.
    bool PerformBlocking(bool waitFirst);
    // One status query, no launch.
    bool RefreshPort();
    const Details& GetDetails() const;
    int32_t GetErrorCode() const;
    // Why the Agent is not there: none found, its start failed, what it said when it ended before
    // answering, or the time-out; empty when no launch failed.
    const std::string& GetFailure() const;
    // The Agent application's path; true when it names an existing folder.
    bool GetAgentPath(char* buffer, size_t size) const;
    // A running check ends at its next poll and launches nothing; for good.
    void StopConnecting();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// A string member in JSON text: value positions of its first and one past its last character.
bool ParseStringCommon(const char* text, const char* name, const char** begin, const char** end);

}  // namespace Agent
