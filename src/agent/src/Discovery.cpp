/*
 * Finds the local Agent, asks it over loopback HTTP who it is, and starts it when nothing answers.
 * PerformBlocking drives the sequence: SingleCheck sends one query and hands the reply to
 * ReadReply, AgentRestart launches the application once, and further queries follow until one
 * succeeds, the launched process ends, time runs out or a stop is requested. Path lookup, port
 * file and failure file all hang on FindAgentPath, so they refer to the same Agent. The outcome
 * lives in Impl, whose plain fields have no lock here; only the stop flag is atomic.
 */
#include "Agent/Discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Agent/ParsedData.h"
#include "Agent/Transport.h"
#include "Log.h"
#include "Ostrel/CodeSign.h"
#include "Ostrel/Process.h"
#include "Ostrel/String.h"

namespace Agent {

namespace {

constexpr uint32_t k_pollMilliseconds = 100;
// Whole-number division by 1000 turns this into the "30 s" of the failure text.
constexpr uint32_t k_waitMilliseconds = 30001;

// stat follows symbolic links, so a link to a folder counts as one. The empty path is false, which
// lets callers pass a candidate they never filled in.
bool IsFolder(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Exactly one "/" between the parts.
std::string Join(std::string first, const std::string& second) {
    while (!first.empty() && first.back() == '/') first.pop_back();
    size_t skip = 0;
    while (skip < second.size() && second[skip] == '/') ++skip;
    // "/opt/" and "/Agent.app" give "/opt/Agent.app". An empty first part gives a path from the
    // root: "" and "Apps" become "/Apps".
    return first + "/" + second.substr(skip);
}

// An existing but empty file returns true with empty text, so callers that need content must test
// for it. When the file cannot be opened, out keeps its value.
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The value of "key" in override text: up to the first CR or LF, or the end.
bool OverrideValue(const std::string& text, const char* key, std::string& out) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t start = at + std::strlen(key);
    // For "agentdir=/x\r\nprldir=/y" and the key "agentdir=", start is 9 and end is 11, which
    // leaves "/x".
    const size_t end = text.find_first_of("\r\n", start);
    out = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// The leading decimal number as a C conversion reads it; anything that is not a port counts as none.
int32_t PortFromText(const std::string& text) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good port.
    errno = 0;
    char* end = nullptr;
    // "8080\n" reads as 8080, as the conversion stops at the line end. Text without leading digits
    // reads as 0, which SingleCheck takes as no port.
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || value < 0 || value > 65535) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent port file holds no port: " << Quote(text.substr(0, 32));
        return 0;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// A name that matches none of the three, including the empty one the constructor passes for null,
// means retail and not default. The difference shows at launch: default adds no switch, retail
// does.
AgentType AgentTypeFromName(const std::string& name) {
    if (Ostrel::String::EqualI(name.c_str(), "default")) return AGENT_TYPE_DEFAULT;
    if (Ostrel::String::EqualI(name.c_str(), "beta")) return AGENT_TYPE_BETA;
    if (Ostrel::String::EqualI(name.c_str(), "ptr")) return AGENT_TYPE_PTR;
    return AGENT_TYPE_RETAIL;
}

// State shared by the steps of a check. Details change only when a reply has passed all its tests,
// so after a failed query they still hold the last good answer, or the session given at
// construction.
class AsyncStatusCheck::Impl {
public:
    Details details;
    std::string searchPath;
    std::string agentPath;
    std::string locale;
    int32_t errorCode = ERROR_NONE;
    AgentType agentType = AGENT_TYPE_DEFAULT;
    // The port of the last successful query, 0 when there is none.
    int32_t cachedPort = 0;
    // Nothing sets this back to false, so one stop holds for the life of the object. Its address
    // also goes to the transport, which lets a stop cut short a query in progress.
    std::atomic<bool> stopRequested{false};
    // The Agent this check launched, watched while it is polled; why it ended, when it said.
    std::unique_ptr<Ostrel::Process::LaunchHandle> launched;
    std::string failure;

    bool FindAgentPath(std::string& out) const;
    int32_t PortFromFile() const;
    bool SingleCheck();
    bool ReadReply(const Transport::Response& response);
    bool AgentRestart(uint32_t delayMilliseconds);
    bool LaunchedAgentEnded();
};

// The file an Agent that cannot serve leaves its reason in: beside it, "<path without extension>.failed".
static std::string FailureFile(std::string agentPath) {
    // Only a dot after the last slash starts an extension. "/a/Agent.app" gives "/a/Agent.failed",
    // while "/a.b/Agent" keeps its name and gives "/a.b/Agent.failed".
    const size_t slash = agentPath.rfind('/');
    const size_t dot = agentPath.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) agentPath.resize(dot);
    return agentPath + ".failed";
}

// The launched Agent ended before it answered: polling it on is pointless. Its reason is read once.
bool AsyncStatusCheck::Impl::LaunchedAgentEnded() {
    // Without a handle this check launched nothing, so there is no process whose end could matter.
    if (!launched || __atomic_load_n(&launched->status, __ATOMIC_SEQ_CST) != Ostrel::Process::STATUS_ENDED)
        return false;
    std::string path, text;
    if (FindAgentPath(path) && ReadWhole(FailureFile(path), text)) {
        // Only the first line is kept; without a line break find_first_of gives npos and the whole
        // text stays.
        text = text.substr(0, text.find_first_of("\r\n"));
        failure = text.substr(0, 300);
    }
    PRL_LOG(logAgent, prl::log::Level::Error)
        << "The Agent ended before it answered"
        << (failure.empty() ? std::string(" and left no reason") : ": " + failure);
    // Filled in after the log line, which tests for an empty reason. Whenever this method returns
    // true, failure therefore holds some text.
    if (failure.empty()) failure = "it ended before it answered";
    return true;
}

// Tries the override, then the caller's path, then the place beside the program, then the shared
// data folder. True means out is an existing folder. On false, out may still hold the last path
// tried, which AgentRestart puts in its message, or be empty.
bool AsyncStatusCheck::Impl::FindAgentPath(std::string& out) const {
    // A developer's override file beside the program.
    const size_t dot = searchPath.rfind('.');
    std::string text;
    // The dot is kept: a search path "/x/Setup.bin" looks for "/x/Setup.DEBUG".
    if (dot != std::string::npos && ReadWhole(searchPath.substr(0, dot + 1) + "DEBUG", text)) {
        std::string folder, candidate;
        if (OverrideValue(text, "agentdir=", folder) && folder.size() < 1024) candidate = Join(folder, "Agent.app");
        else if (OverrideValue(text, "prldir=", folder) && folder.size() < 1024)
            candidate = Join(Join(folder, "Agent"), "Agent.app");
        // An override that names no existing folder, or has neither key, leaves the normal search
        // to go on.
        if (IsFolder(candidate)) {
            out = candidate;
            return true;
        }
    }
    // Where the caller keeps it: an Agent missing there is missing, not one found elsewhere.
    if (!agentPath.empty()) {
        out = agentPath;
        return IsFolder(out);
    }
    std::string base = searchPath;
    // The search path may name the program file or a folder; for a file the search starts from its
    // folder.
    if (IsRegularFile(base)) {
        const size_t slash = base.find_last_of("/\\");
        base = slash == std::string::npos ? std::string() : base.substr(0, slash);
    }
    std::replace(base.begin(), base.end(), '\\', '/');
    const char* marker = "/Apps/Parlon/";
    // Cuts the path back to the root of the installation, so the part appended below is not
    // doubled. "/h/Apps/Parlon/bin" becomes "/h", and the candidate is
    // "/h/Apps/Parlon/Agent/Agent.app".
    if (const char* found = Ostrel::String::FindI(base.c_str(), marker, base.size()))
        base.resize(static_cast<size_t>(found - base.c_str()));
    std::string candidate = Join(Join(base, "Apps/Parlon/Agent"), "Agent.app");
    if (IsFolder(candidate)) {
        out = candidate;
        return true;
    }
    char shared[1024];
    if (!Ostrel::Process::GetSharedDataPath(shared, sizeof shared)) {
        out.clear();
        return false;
    }
    out = Join(Join(shared, "Parlon/Agent"), "Agent.app");
    return IsFolder(out);
}

// A missing Agent, port file or content means the default port. A file that has content but no
// valid port gives 0, and SingleCheck then sends nothing.
int32_t AsyncStatusCheck::Impl::PortFromFile() const {
    std::string path;
    if (!FindAgentPath(path)) return k_defaultAgentPort;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // The port file lies beside the application: "/a/Agent.app" leads to "/a/Agent.dat".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
    std::string text;
    if (!IsRegularFile(path + ".dat") || !ReadWhole(path + ".dat", text)) return k_defaultAgentPort;
    // Without this test an empty file would convert to 0 and suppress the query, instead of
    // falling back to the default.
    if (text.empty()) return k_defaultAgentPort;
    return PortFromText(text);
}

// One query without a launch: first to the cached port, then to the port from the file if the
// first was not delivered.
bool AsyncStatusCheck::Impl::SingleCheck() {
    // Set before anything can fail, so each early return below reports no answer.
    errorCode = ERROR_NO_ANSWER;
    int32_t port = cachedPort;
    // Forgotten until this query succeeds, so a port that stopped working is not tried first
    // again.
    cachedPort = 0;
    const std::string pid = std::to_string(Ostrel::Process::GetCurrentProcessID());
    Transport::Parameters p;
    p.method = "GET";
    p.path = "/agent";
    p.host = "127.0.0.1";
    p.headers["pid"] = pid;
    p.type = Transport::TRANSPORT_CURL;
    // ReadReply also depends on this: it compares the reply's user id with the uid the check
    // found, and refuses a reply when none was found.
    p.checkPeer = true;
    // A quit does not wait for an Agent that is slow to answer.
    p.abandon = &stopRequested;
    Transport::Response response;
    bool delivered = false;
    if (port != 0) {
        p.port = static_cast<uint16_t>(port);
        delivered = Transport::SendRequest(p, response) == 1;
    }
    // Only an undelivered request leads to the file's port. A peer that answered with a bad status
    // or body ends the query.
    if (!delivered) {
        port = PortFromFile();
        response.Clear();
        p.port = static_cast<uint16_t>(port);
        // The URL built for the first port is cached in the parameters and must go before the port
        // change can count.
        p.urlCache.clear();
        delivered = port != 0 && Transport::SendRequest(p, response) == 1;
    }
    if (!delivered) return false;
    if (response.status != 200) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent init returned status code=" << response.status;
        return false;
    }
    if (!ReadReply(response)) return false;
    cachedPort = port;
    errorCode = ERROR_NONE;
    details.found = true;
    details.port = port;
    return true;
}

// The reply must be a JSON object; a member of the wrong type fails the query, named in the log.
bool AsyncStatusCheck::Impl::ReadReply(const Transport::Response& response) {
    ParsedData reply;
    if (!reply.Parse(response.body, response.bodyLength) || !reply.value.is_object()) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent status reply is not a JSON object";
        return false;
    }
    const Json& o = reply.value;
    auto text = [&](const char* name, std::string& out) -> int {  // 1 taken, 0 absent, -1 mistyped
        const Json* v = ParsedData::Find(o, name);
        if (!v) return 0;
        if (!v->is_string()) {
            PRL_LOG(logAgent, prl::log::Level::Error) << "Agent status member \"" << name << "\" is not a string";
            return -1;
        }
        out = v->get<std::string>();
        return 1;
    };
    std::string version;
    if (text("version", version) != 1 || version.size() > k_maxVersion) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent did not provide a version";
        return false;
    }
    const Json* pid = ParsedData::Find(o, "pid");
    int32_t pidValue = -1;
    // A pid written as 12.0 is refused as a non-integer, and 3000000000 because it does not fit 32
    // bits.
    if (!pid || !(pid->is_number_integer() || pid->is_number_unsigned()) ||
        ConvertNumber(*pid, pidValue) != NumberFit::Exact) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent did not provide a pid";
        return false;
    }
    // The Agent must run as the user the peer check found, and say so.
    std::string userId;
    // Compared as text: for a peer with uid 1000 only "1000" passes, not "01000".
    if (text("user_id", userId) != 1 || userId.empty() || response.peerUid < 0 ||
        userId != std::to_string(response.peerUid)) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "Agent did not provide a valid user id";
        return false;
    }
    std::string authorization, session;
    const int a = text("authorization", authorization);
    const int s = text("session", session);
    // Both members may be absent, but one of the wrong type refuses the reply.
    if (a < 0 || s < 0) return false;
    details.version = version;
    details.pid = pidValue;
    details.userId = userId;
    // An absent or overlong value does not fail the query; the earlier one stays in details. The
    // same holds for the session.
    if (a == 1 && authorization.size() <= k_maxAuthorization) details.authorization = authorization;
    if (s == 1 && session.size() <= k_maxSession) details.session = session;
    return true;
}

// Finds, verifies and launches the Agent, then pauses so that it can start up. True means only
// that it was launched; whether it answers is for the caller to query.
bool AsyncStatusCheck::Impl::AgentRestart(uint32_t delayMilliseconds) {
    std::string path;
    if (!FindAgentPath(path)) {
        PRL_LOG(logAgent, prl::log::Level::Error) << "No Agent found";
        errorCode = ERROR_NOT_FOUND;
        failure = "no Agent application was found" + (path.empty() ? std::string() : " at " + path);
        return false;
    }
    // Must come before the launch, so an application that fails the check is not started. In this
    // case failure stays empty and the error code alone tells the cause.
    const Ostrel::Process::CodeSignResult sign = Ostrel::Process::CodeSignVerifyOstrelSignature(path.c_str());
    if (sign.result != 0) {
        PRL_LOG(logAgent, prl::log::Level::Error)
            << "Code sign verification failed for Agent, err=" << sign.result << " OS err details1=" << sign.osError1
            << " OS err details2=" << sign.osError2;
        errorCode = ERROR_CODE_SIGN;
        return false;
    }
    std::string argument = "--locale=" + locale;
    // All options travel in one string, separated by line feeds:
    // "--locale=enUS\n--session=abc\n--switcherbeta". A known session is passed on, so a restarted
    // Agent is given the same one.
    if (!details.session.empty()) argument += "\n--session=" + details.session;
    switch (agentType) {
        case AGENT_TYPE_DEFAULT:
            break;
        case AGENT_TYPE_BETA:
            argument += "\n--switcherbeta";
            break;
        case AGENT_TYPE_PTR:
            argument += "\n--switcherptr";
            break;
        default:
            argument += "\n--switcherretail";
            break;
    }
    Ostrel::Process::LaunchParms parms;
    parms.AddArgument(argument.c_str());
    // A plain launch: the Agent runs as this user, also when the program runs as root.
    parms.mode = Ostrel::Process::MODE_NORMAL;
    // A reason left by an earlier start is not this one's.
    unlink(FailureFile(path).c_str());
    // Created before the call because the launch fills it, and the error path reads its status,
    // result and OS error.
    launched = std::make_unique<Ostrel::Process::LaunchHandle>();
    if (!Ostrel::Process::LaunchChildProcess(path.c_str(), &parms, launched.get())) {
        errorCode = ERROR_NOT_FOUND;
        PRL_LOG(logAgent, prl::log::Level::Error)
            << "Failed to launch Agent, launch status=" << launched->status << " launch result=" << launched->result
            << " OS error=" << launched->osError;
        failure = "it could not be started (launch result " + std::to_string(launched->result) + ")";
        // Dropped after its values were used, so that no later poll takes the failed launch for a
        // running Agent.
        launched.reset();
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMilliseconds));
    return true;
}

AsyncStatusCheck::AsyncStatusCheck(const char*, const char* searchPath, const char* locale, const char* session,
                                   const char* agentType, const char* agentPath)
    : m_impl(std::make_unique<Impl>()) {
    // Null arguments become empty strings. The session is cut to the same limit that ReadReply
    // applies to the one in a reply.
    m_impl->searchPath = searchPath ? searchPath : "";
    m_impl->agentPath = agentPath ? std::string(agentPath).substr(0, 1023) : "";
    m_impl->locale = locale ? locale : "";
    m_impl->agentType = AgentTypeFromName(agentType ? agentType : "");
    m_impl->details.session = std::string(session ? session : "").substr(0, k_maxSession);
}

// Sets the flag but waits for nobody, so a PerformBlocking on another thread must have returned
// before the object is destroyed.
AsyncStatusCheck::~AsyncStatusCheck() { StopConnecting(); }

void AsyncStatusCheck::StopConnecting() { m_impl->stopRequested = true; }

// A reference into the object, not a copy: a later successful query rewrites what it shows.
const Details& AsyncStatusCheck::GetDetails() const { return m_impl->details; }

int32_t AsyncStatusCheck::GetErrorCode() const { return m_impl->errorCode; }

const std::string& AsyncStatusCheck::GetFailure() const { return m_impl->failure; }

// Never launches the Agent. On failure the details stay, but the cached port is gone and the error
// code says no answer.
bool AsyncStatusCheck::RefreshPort() { return m_impl->SingleCheck(); }

bool AsyncStatusCheck::GetAgentPath(char* buffer, size_t size) const {
    std::string path;
    const bool found = m_impl->FindAgentPath(path);
    // Copied even when nothing was found, so the caller can name the path that was tried. A null
    // buffer or zero size just asks whether the Agent exists.
    if (buffer && size) Ostrel::String::Copy(buffer, path.c_str(), size);
    return found;
}

// Blocks until a query succeeds or the attempt is over, and launches the Agent at most once. With
// waitFirst, a running Agent gets the full waiting time to answer before a launch is considered.
bool AsyncStatusCheck::PerformBlocking(bool waitFirst) {
    Impl& s = *m_impl;
    s.failure.clear();
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto elapsed = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    auto sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(k_pollMilliseconds)); };
    if (waitFirst) {
        const auto start = Clock::now();
        for (;;) {
            if (s.SingleCheck()) return true;
            sleep();
            if (s.stopRequested || elapsed(start) >= k_waitMilliseconds) break;
        }
    }
    // After a wait this is one more query right before the launch, so an Agent that came up during
    // the last sleep is not started a second time.
    if (s.SingleCheck()) return true;
    // Keeps a stop that came during the query from launching an Agent nobody wants any more.
    if (s.stopRequested) return false;
    if (!s.AgentRestart(k_pollMilliseconds)) {
        if (!s.stopRequested) PRL_LOG(logAgent, prl::log::Level::Error) << "Failed to start Agent";
        return false;
    }
    // The Agent's monitor is let go however the polls end: the Agent outlives this check.
    struct Release {
        // A reference to the member, so each return below clears the handle in Impl itself. A
        // failed launch has already cleared it in AgentRestart.
        std::unique_ptr<Ostrel::Process::LaunchHandle>& handle;
        ~Release() { handle.reset(); }
    } release{s.launched};
    const auto launched = Clock::now();
    // Starts at 1 to count the final query after the loop: three rounds give 4.
    int attempts = 1;
    do {
        if (s.SingleCheck()) return true;
        // Asked after the query, so an answer counts even if the launched process has ended.
        if (s.LaunchedAgentEnded()) return false;
        sleep();
        ++attempts;
        if (s.stopRequested) return false;
    } while (elapsed(launched) < k_waitMilliseconds);
    // Covers an answer that became possible during the last sleep, when the loop had already run
    // out of time.
    if (s.SingleCheck()) return true;
    PRL_LOG(logAgent, prl::log::Level::Error) << "Failed to communicate with Agent after launch, attempts=" << attempts;
    s.failure = "it did not answer within " + std::to_string(k_waitMilliseconds / 1000) + " s of its start";
    return false;
}

// Finds a quoted string value by plain text search, without parsing JSON. The results point into
// text, so they live as long as it does, and escapes between them stay undecoded. On false neither
// output is written.
bool ParseStringCommon(const char* text, const char* name, const char** begin, const char** end) {
    if (!text || !name) return false;
    const std::string key = std::string("\"") + name + "\"";
    const char* at = std::strstr(text, key.c_str());
    if (!at) return false;
    const char* after = at + key.size();
    // The key is expected to be followed by a colon and one blank.
    if (std::strlen(after) < 2) return false;
    // For {"uid": "abc"} and the name uid, after points at the colon and after + 2 at the opening
    // quote, so begin lands on a and end on the closing quote.
    const char* open = std::strchr(after + 2, '"');
    if (!open) return false;
    const char* value = open + 1;
    const char* close = value;
    for (;; ++close) {
        if (!*close) return false;
        // A quote preceded by a backslash belongs to the value. For an empty value the first
        // character is already the closing quote, so begin equals end.
        if (*close == '"' && (close == value || close[-1] != '\\')) break;
    }
    if (!begin || !end) return false;
    *begin = value;
    *end = close;
    return true;
}

}  // namespace Agent
