// Discovery and launch of the Agent and the session over it: the stand-in Agent as a running peer,
// and as a signed bundle that discovery finds, checks and launches.
#include "Agent/Session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/CodeSign.h"
#include "agent_standin.h"
#include "prl/log/Sink.h"

namespace {

using Agent::AgentServer;
using Agent::AsyncStatusCheck;
using agent_standin::Options;
using agent_standin::StandIn;
using nlohmann::json;

const std::string k_uid = std::to_string(geteuid());

class CapturedLog : public prl::log::Sink {
public:
    CapturedLog() { prl::log::RegisterSink(this); }
    ~CapturedLog() override { prl::log::UnregisterSink(this); }
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_text += entry.message + "\n";
    }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_text.find(text) != std::string::npos;
    }
    std::string Text() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_text;
    }

private:
    std::mutex m_lock;
    std::string m_text;
};

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A search path whose override file names the stand-in's folder, where an Agent.app folder stands.
struct Beside {
    explicit Beside(const StandIn& s) : searchPath(s.Dir() + "/Setup.app") {
        mkdir(s.Bundle().c_str(), 0755);
        Write(s.Dir() + "/Setup.DEBUG", "agentdir=" + s.Dir() + "\n");
    }
    std::string searchPath;
};

Options WithAgentReply(const std::string& text, int status = 200) {
    Options o;
    o.scenario =
        json{{"rules", json::array({{{"method", "GET"}, {"path", "/agent"}, {"status", status}, {"text", text}}})}}
            .dump();
    return o;
}

TEST(AgentDiscovery, StatusRepliesAsATable) {
    const std::string id = "\"user_id\": \"" + k_uid + "\"";
    const std::string token32(32, 'a'), token33(33, 'b');
    struct Case {
        const char* name;
        std::string reply;
        int status;
        bool ok;
        std::string version, authorization;
        int32_t pid;
    };
    const Case cases[] = {
        {"complete",
         "{\"version\": \"1.2.3.4\", \"pid\": 77, " + id + ", \"authorization\": \"" + token32 +
             "\", \"session\": \"s\"}",
         200, true, "1.2.3.4", token32, 77},
        {"no blanks", "{\"version\":\"9.9\",\"pid\":5,\"user_id\":\"" + k_uid + "\"}", 200, true, "9.9", "", 5},
        {"33-character token ignored",
         "{\"version\": \"1\", \"pid\": 1, " + id + ", \"authorization\": \"" + token33 + "\"}", 200, true, "1", "", 1},
        {"40-character version", "{\"version\": \"" + std::string(40, '7') + "\", \"pid\": 1, " + id + "}", 200, false,
         "", "", -1},
        {"31-character version", "{\"version\": \"" + std::string(31, '7') + "\", \"pid\": 1, " + id + "}", 200, true,
         std::string(31, '7'), "", 1},
        {"status 201", "{\"version\": \"1\", \"pid\": 1, " + id + "}", 201, false, "", "", -1},
        {"huge pid", "{\"version\": \"1\", \"pid\": 99999999999, " + id + "}", 200, false, "", "", -1},
        {"pid as text", "{\"version\": \"1\", \"pid\": \"12\", " + id + "}", 200, false, "", "", -1},
        {"no pid", "{\"version\": \"1\", " + id + "}", 200, false, "", "", -1},
        {"user id absent", "{\"version\": \"1\", \"pid\": 1}", 200, false, "", "", -1},
        {"user id empty", "{\"version\": \"1\", \"pid\": 1, \"user_id\": \"\"}", 200, false, "", "", -1},
        {"user id of another",
         "{\"version\": \"1\", \"pid\": 1, \"user_id\": \"" + std::to_string(geteuid() + 1) + "\"}", 200, false, "", "",
         -1},
        {"user id a number", "{\"version\": \"1\", \"pid\": 1, \"user_id\": " + k_uid + "}", 200, false, "", "", -1},
        {"token a number", "{\"version\": \"1\", \"pid\": 1, " + id + ", \"authorization\": 5}", 200, false, "", "",
         -1},
        {"not JSON", "version: 1, pid: 1", 200, false, "", "", -1},
        {"an array", "[\"version\", \"1\"]", 200, false, "", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn s(WithAgentReply(c.reply, c.status));
        ASSERT_TRUE(s.Running());
        Beside beside(s);
        AsyncStatusCheck check("parlon", beside.searchPath.c_str(), "enUS", "", "default");
        EXPECT_EQ(check.RefreshPort(), c.ok);
        EXPECT_EQ(check.GetErrorCode(), c.ok ? 0 : 2);
        const Agent::Details& d = check.GetDetails();
        EXPECT_EQ(d.found, c.ok);
        if (c.ok) {
            EXPECT_EQ(d.port, s.Port());
            EXPECT_EQ(d.version, c.version);
            EXPECT_EQ(d.authorization, c.authorization);
            EXPECT_EQ(d.pid, c.pid);
            EXPECT_EQ(d.userId, k_uid);
        } else {
            EXPECT_EQ(d.pid, -1);
            EXPECT_TRUE(d.version.empty());
        }
    }
}

TEST(AgentDiscovery, PortFileAsATable) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    Beside beside(s);
    const std::string portFile = s.Dir() + "/Agent.dat";
    const std::string port = std::to_string(s.Port());
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {{port + "\n", true},   {"  +" + port + " trailing", true}, {"70000", false},
                          {"-1", false},          {"99999999999999999999", false},  {"no number", false},
                          {std::to_string(s.Port() + 65536), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Write(portFile, c.text);
        AsyncStatusCheck check("parlon", beside.searchPath.c_str(), "enUS", "", "default");
        EXPECT_EQ(check.RefreshPort(), c.ok);
    }
    // The port that answered is tried first next time, without the file.
    Write(portFile, port);
    AsyncStatusCheck check("parlon", beside.searchPath.c_str(), "enUS", "", "default");
    ASSERT_TRUE(check.RefreshPort());
    Write(portFile, "garbage");
    EXPECT_TRUE(check.RefreshPort());
}

TEST(AgentDiscovery, AgentThatMovedItsPortAndOneThatExited) {
    StandIn first;
    ASSERT_TRUE(first.Running());
    Options o;
    o.extra = {"--port", std::to_string(first.Port())};  // taken: the Agent moves
    o.scenario = json{{"rules", json::array({{{"path", "/bye"}, {"action", "exit"}}})}}.dump();
    StandIn moved(o);
    ASSERT_TRUE(moved.Running());
    EXPECT_NE(moved.Port(), first.Port());
    Beside beside(moved);
    AsyncStatusCheck check("parlon", beside.searchPath.c_str(), "enUS", "", "default");
    ASSERT_TRUE(check.RefreshPort());
    EXPECT_EQ(check.GetDetails().port, moved.Port());
    Transport::Parameters p;
    p.host = "127.0.0.1";
    p.port = static_cast<uint16_t>(moved.Port());
    p.path = "/bye";
    Transport::Response r;
    EXPECT_EQ(Transport::SendRequest(p, r), 1);
    // Gone: the remembered port and the port file lead nowhere.
    for (int i = 0; i < 600 && check.RefreshPort(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(check.RefreshPort());
    EXPECT_EQ(check.GetErrorCode(), 2);
}

TEST(AgentDiscovery, WithoutPortFileTheQueryGoesTo1120) {
    // The Agent there refuses to name its user, so that no other test's discovery can take it.
    Options o = WithAgentReply("{\"version\": \"1\", \"pid\": 1}");
    o.extra = {"--port", "1120"};
    StandIn s(o);
    ASSERT_TRUE(s.Running());
    if (s.Port() != 1120) GTEST_SKIP() << "port 1120 is taken";
    Beside beside(s);
    unlink((s.Dir() + "/Agent.dat").c_str());
    AsyncStatusCheck check("parlon", beside.searchPath.c_str(), "enUS", "", "default");
    EXPECT_FALSE(check.RefreshPort());
    // Other tests' discoveries may ask here too; this one's request carries this process's pid.
    bool ours = false;
    for (const json& r : s.WaitForEvents("request", 1))
        ours = ours || (r["path"] == "/agent" && r["headers"]["pid"] == std::to_string(getpid()));
    EXPECT_TRUE(ours);
}

TEST(AgentDiscovery, AgentPathSearch) {
    const std::string dir = agent_standin::MakeTempDir("agpath");
    const std::string data = dir + "/data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto made = [](const std::string& path) { return std::system(("mkdir -p '" + path + "'").c_str()) == 0; };
    ASSERT_TRUE(made(dir + "/tree/Apps/Parlon/Agent/Agent.app"));
    ASSERT_TRUE(made(dir + "/tree/Apps/Parlon/Setup/Setup.app"));
    ASSERT_TRUE(made(dir + "/other/Agent/Agent.app"));
    ASSERT_TRUE(made(data + "/Parlon/Agent/Agent.app"));
    ASSERT_TRUE(made(dir + "/plain") && made(dir + "/over") && made(dir + "/missing"));
    Write(dir + "/plain/Setup.bin", "x");
    Write(dir + "/over/Setup.DEBUG", "prldir=" + dir + "/other\r\n");
    Write(dir + "/missing/Setup.DEBUG", "agentdir=" + dir + "/nowhere\n");
    ASSERT_TRUE(made(dir + "/moved/Agent/Agent.app"));
    struct Case {
        std::string searchPath, agent;
        bool found;
        std::string named = {};  // where the caller keeps the Agent
    };
    const Case cases[] = {
        {dir + "/tree/Apps/Parlon/Setup/Setup.app", dir + "/tree/Apps/Parlon/Agent/Agent.app", true},
        {dir + "/tree/apps/parlon/Setup/Setup.app", dir + "/tree/Apps/Parlon/Agent/Agent.app", true},
        {dir + "/over/Setup.app", dir + "/other/Agent/Agent.app", true},
        {dir + "/missing/Setup.app", data + "/Parlon/Agent/Agent.app", true},
        {dir + "/plain/Setup.bin", data + "/Parlon/Agent/Agent.app", true},
        // A folder the caller names wins over the search; one without the Agent is not replaced by
        // the Agent of the default folder. The developer's override still comes first.
        {dir + "/plain/Setup.bin", dir + "/moved/Agent/Agent.app", true, dir + "/moved/Agent/Agent.app"},
        {dir + "/tree/Apps/Parlon/Setup/Setup.app", dir + "/moved/Agent/Agent.app", true,
         dir + "/moved/Agent/Agent.app"},
        {dir + "/plain/Setup.bin", dir + "/gone/Agent/Agent.app", false, dir + "/gone/Agent/Agent.app"},
        {dir + "/over/Setup.app", dir + "/other/Agent/Agent.app", true, dir + "/moved/Agent/Agent.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.searchPath + " " + c.named);
        AsyncStatusCheck check("parlon", c.searchPath.c_str(), "enUS", "", "default", c.named.c_str());
        char path[1024];
        EXPECT_EQ(check.GetAgentPath(path, sizeof path), c.found);
        EXPECT_EQ(std::string(path), c.agent);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    unsetenv("XDG_DATA_HOME");
}

// A signed Agent bundle where discovery looks for it, and the trust to check it.
class AgentBundle {
public:
    // dataName: the data folder's path below the bundle's own folder.
    explicit AgentBundle(const std::string& dataName = "data") {
        dir = agent_standin::MakeTempDir("agbundle");
        data = dir + "/" + dataName;
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        bundle = data + "/Parlon/Agent/Agent.app";
        std::system(("mkdir -p '" + bundle + "/Contents/MacOS' '" + dir + "/keys'").c_str());
        std::string script = Read(AGENT_STANDIN_SCRIPT);
        script = "#!/usr/bin/python3 -B" + script.substr(script.find('\n'));
        executable = bundle + "/Contents/MacOS/Agent";
        Write(executable, script);
        chmod(executable.c_str(), 0755);
        Write(bundle + "/Contents/Info.plist",
              "<?xml "
              "version=\"1.0\"?>\n<plist><dict><key>CFBundleExecutable</key><string>Agent</string></dict></plist>\n");
        const std::string tool = std::string(PARLON_SOURCE_DIR) + "/tools/codesign/codesign-fixture.sh";
        const std::string keys = dir + "/keys";
        ok = std::system(("sh " + tool + " ca " + keys + " ca '/O=Parlon Test Maker/CN=Anchor' >/dev/null 2>&1 && sh " +
                          tool + " leaf " + keys + " leaf '/O=Parlon Test Maker/CN=Signer' ca >/dev/null 2>&1 && sh " +
                          tool + " sign " + bundle + " " + keys + " leaf >/dev/null 2>&1")
                             .c_str()) == 0;
        Ostrel::Process::CodeSignSetExpectedOrganization("Parlon Test Maker");
        Ostrel::Process::CodeSignSetTrustAnchors((keys + "/ca.pem").c_str());
        searchPath = dir + "/Setup.app";
    }
    ~AgentBundle() {
        // Whatever was launched ends with the test.
        const std::string pidFile = data + "/Parlon/Agent/Agent.log.jsonl";
        std::ifstream in(pidFile);
        std::string line;
        while (std::getline(in, line)) {
            const json e = json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == "start") {
                const pid_t pid = e.value("pid", -1);
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        }
        Ostrel::Process::CodeSignSetTrustAnchors(nullptr);
        unsetenv("XDG_DATA_HOME");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::vector<json> Events(const std::string& kind) const {
        std::vector<json> out;
        std::ifstream in(data + "/Parlon/Agent/Agent.log.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            json e = json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == kind) out.push_back(std::move(e));
        }
        return out;
    }

    bool ok = false;
    std::string dir, data, bundle, executable, searchPath;
};

// What discovery of the bundle's Agent throws (the request left unaddressed); none when it succeeds.
std::optional<Agent::AgentLaunchException> DiscoveryFailure(const AgentBundle& b) {
    AgentServer server(b.searchPath, "enUS", "default", Transport::TRANSPORT_CURL, "");
    Transport::Parameters p;
    try {
        server.AddServerParams(p);
    } catch (const Agent::AgentLaunchException& e) {
        EXPECT_EQ(p.host, nullptr);
        return e;
    }
    ADD_FAILURE() << "no exception";
    return std::nullopt;
}

TEST(AgentDiscovery, LaunchesTheSignedBundleAndReachesIt) {
    AgentBundle b;
    ASSERT_TRUE(b.ok);
    AgentServer server(b.searchPath, "deDE", "BETA", Transport::TRANSPORT_CURL, "session-1");
    Transport::Parameters p;
    ASSERT_NO_THROW(server.AddServerParams(p));
    const auto start = b.Events("start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["arguments"], json::array({"--locale=deDE\n--session=session-1\n--switcherbeta"}));
    EXPECT_EQ(p.port, start[0]["port"].get<int>());
    EXPECT_EQ(std::to_string(p.port) + "\n", Read(b.data + "/Parlon/Agent/Agent.dat"));
    EXPECT_EQ(p.pipeName, b.bundle + "." + std::to_string(p.port) + ".pipe");
    EXPECT_EQ(p.altPipeName, b.bundle + ".pipe");
    EXPECT_TRUE(p.checkPeer);
    EXPECT_EQ(server.GetUserId(), k_uid);
    EXPECT_EQ(server.GetSession(), "standin-session");
    // The token works: an authorized request is answered, not refused.
    for (auto type : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
        p.type = type;
        p.path = "/echo";
        Transport::Response r;
        ASSERT_EQ(Transport::SendRequest(p, r), 1);
        EXPECT_EQ(r.status, 200);
    }
}

TEST(AgentDiscovery, ChangedByteIsNotStarted) {
    AgentBundle b;
    ASSERT_TRUE(b.ok);
    std::string text = Read(b.executable);
    text[text.size() / 2] ^= 1;
    Write(b.executable, text);
    CapturedLog log;
    const auto e = DiscoveryFailure(b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetCode(), 3);
    EXPECT_EQ(e->GetPath(), b.bundle);
    EXPECT_TRUE(log.Has("Code sign verification failed for Agent, err=2")) << log.Text();
    EXPECT_TRUE(b.Events("start").empty());
}

TEST(AgentDiscovery, NoAgentAnywhere) {
    const std::string dir = agent_standin::MakeTempDir("agnone");
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    CapturedLog log;
    AsyncStatusCheck check("parlon", (dir + "/Setup.app").c_str(), "enUS", "", "default");
    EXPECT_FALSE(check.PerformBlocking(false));
    EXPECT_EQ(check.GetErrorCode(), 1);
    EXPECT_TRUE(log.Has("No Agent found"));
    EXPECT_TRUE(log.Has("Failed to start Agent"));
    EXPECT_EQ(check.GetFailure(), "no Agent application was found at " + dir + "/data/Parlon/Agent/Agent.app");
    unsetenv("XDG_DATA_HOME");
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(AgentDiscovery, StopConnectingEndsThePollsAfterALaunch) {
    // The launched Agent never answers its status: it refuses it, or holds the request unanswered
    // (the query in progress is abandoned).
    for (const json& rule :
         {json{{"path", "/agent"}, {"status", 503}}, json{{"path", "/agent"}, {"action", "stall"}}}) {
        SCOPED_TRACE(rule.dump());
        AgentBundle b;
        ASSERT_TRUE(b.ok);
        Write(b.data + "/Parlon/Agent/Agent.scenario.json", json{{"rules", json::array({rule})}}.dump());
        AsyncStatusCheck check("parlon", b.searchPath.c_str(), "enUS", "", "default");
        std::thread stopper([&] {
            // Stopped once the launch happened, well inside the 30 s of polls.
            for (int i = 0; i < 600 && b.Events("start").empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            check.StopConnecting();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(check.PerformBlocking(false));
        stopper.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(29));
        EXPECT_EQ(b.Events("start").size(), 1u);
    }
}

TEST(AgentDiscovery, AnAgentThatCannotListenSaysWhyAndIsNotWaitedFor) {
    AgentBundle b;
    ASSERT_TRUE(b.ok);
    // A folder stands where the Agent's plain pipe goes.
    ASSERT_EQ(std::system(("mkdir -p '" + b.bundle + ".pipe/kept'").c_str()), 0);
    CapturedLog log;
    const auto e = DiscoveryFailure(b);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetCode(), 2);
    EXPECT_NE(e->GetReason().find("cannot listen on the pipe " + b.bundle + ".pipe"), std::string::npos)
        << e->GetReason();
    EXPECT_TRUE(log.Has("The Agent ended before it answered: cannot listen on the pipe")) << log.Text();
    EXPECT_FALSE(log.Has("Failed to communicate with Agent after launch")) << log.Text();
    EXPECT_EQ(b.Events("failed").size(), 1u);
    EXPECT_TRUE(b.Events("start").empty());
}

TEST(AgentDiscovery, PipeAddressesFitForAnyPath) {
    const std::string shortPath = "/home/u/.local/share/Parlon/Agent/Agent.app";
    const std::string longPath = "/home/" + std::string(90, 'h') + "/.local/share/Parlon/Agent/Agent.app";
    struct Case {
        std::string agentPath;
        std::optional<std::string> runtime;  // none: unset
        std::string folder;   // where the address lies; empty: beside the Agent
    };
    const std::vector<Case> cases = {
        {shortPath, "/run/user/1000", ""},
        {longPath, "/run/user/1000", "/run/user/1000"},
        {longPath, "/run/user/1000/", "/run/user/1000"},
        {longPath, std::nullopt, "/tmp"},
        {longPath, "run/relative", "/tmp"},
        {longPath, "/" + std::string(100, 'r'), "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agentPath.size());
        SCOPED_TRACE(c.runtime.value_or("(unset)"));
        if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        const std::string withPort = Agent::PipeAddress(c.agentPath, ".65535.pipe");
        const std::string plain = Agent::PipeAddress(c.agentPath, ".pipe");
        EXPECT_LE(withPort.size(), Ostrel::NamedPipe::k_maxPipeName);
        if (c.folder.empty()) {
            EXPECT_EQ(withPort, c.agentPath + ".65535.pipe");
            EXPECT_EQ(plain, c.agentPath + ".pipe");
            continue;
        }
        EXPECT_EQ(withPort.rfind(c.folder + "/prl-", 0), 0u) << withPort;
        EXPECT_EQ(withPort.size(), c.folder.size() + 1 + 4 + 16 + std::string(".65535.pipe").size()) << withPort;
        EXPECT_EQ(plain, withPort.substr(0, withPort.size() - std::string(".65535.pipe").size()) + ".pipe");
        // Another Agent gets another name.
        EXPECT_NE(Agent::PipeAddress(longPath + "2", ".pipe"), plain);
    }
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(AgentDiscovery, AnAgentUnderALongDataFolderIsReachedThroughBothPipes) {
    // The pipes beside the Agent would pass the socket address's limit: both sides derive the same
    // short ones, in the runtime folder and, without one, in /tmp.
    for (const bool runtime : {true, false}) {
        SCOPED_TRACE(runtime ? "runtime folder" : "no runtime folder");
        AgentBundle b("data/" + std::string(90, 'd'));
        ASSERT_TRUE(b.ok);
        ASSERT_GT((b.bundle + ".pipe").size(), Ostrel::NamedPipe::k_maxPipeName);
        const std::string folder = runtime ? b.dir + "/rt" : "/tmp";
        if (runtime) {
            mkdir(folder.c_str(), 0700);
            setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        AgentServer server(b.searchPath, "enUS", "default", Transport::TRANSPORT_NAMEDPIPE, "");
        Transport::Parameters p;
        ASSERT_NO_THROW(server.AddServerParams(p));
        EXPECT_EQ(p.pipeName.rfind(folder + "/prl-", 0), 0u) << p.pipeName;
        EXPECT_EQ(p.altPipeName.rfind(folder + "/prl-", 0), 0u) << p.altPipeName;
        for (const std::string& name : {p.pipeName, p.altPipeName}) {
            Transport::Parameters one = p;
            one.pipeName = one.altPipeName = name;
            one.path = "/echo";
            Transport::Response r;
            EXPECT_EQ(Transport::SendNamedPipeRequest(one, r), 0) << name;
            EXPECT_EQ(r.status, 200) << name;
        }
        EXPECT_TRUE(b.Events("failed").empty());
        // The stand-in ends killed: what it made outside its folder goes here.
        if (!runtime) {
            unlink(p.pipeName.c_str());
            unlink(p.altPipeName.c_str());
        }
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST(AgentSession, PlaceholderTokenDisconnectAndTransportSwitch) {
    StandIn s(WithAgentReply("{\"version\": \"1\", \"pid\": 3, \"user_id\": \"" + k_uid + "\"}"));
    ASSERT_TRUE(s.Running());
    Beside beside(s);
    {
        // No discovery, no goodbye.
        AgentServer unused(beside.searchPath, "enUS", "default", Transport::TRANSPORT_CURL, "");
        unused.Disconnect();
    }
    EXPECT_TRUE(s.Events("request").empty());

    AgentServer server(beside.searchPath, "enUS", "default", Transport::TRANSPORT_NAMEDPIPE_THEN_CURL, "");
    Transport::Parameters p;
    p.headers["Authorization"] = "stale";
    p.headers["X-Other"] = "kept";
    server.AddServerParams(p);
    EXPECT_EQ(p.headers["Authorization"], Agent::k_placeholderToken);
    EXPECT_EQ(p.headers["X-Other"], "kept");
    EXPECT_EQ(p.headers["pid"], std::to_string(getpid()));
    EXPECT_EQ(p.type, Transport::TRANSPORT_NAMEDPIPE_THEN_CURL);
    server.SwitchTransport();
    EXPECT_EQ(server.GetTransportType(), Transport::TRANSPORT_NAMEDPIPE);
    server.SwitchTransport();
    EXPECT_EQ(server.GetTransportType(), Transport::TRANSPORT_CURL);

    server.Disconnect();
    server.Disconnect();  // the port is still known: a second goodbye goes out too
    const auto requests = s.WaitForEvents("request", 3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[1]["method"], "DELETE");
    EXPECT_EQ(requests[1]["path"], "/agent");
    EXPECT_EQ(requests[1]["headers"]["authorization"], Agent::k_placeholderToken);
}

TEST(AgentSession, ReplyBodiesAndClientNames) {
    Transport::Response empty;
    Agent::ParsedData parsed;
    parsed.SetString("stale", "x");
    EXPECT_TRUE(AgentServer::ParseResponseBody(empty, &parsed));
    EXPECT_TRUE(parsed.value.is_null());
    EXPECT_TRUE(parsed.keys.empty());
    Transport::Response bad;
    const char text[] = "{\"a\":";
    Transport::WriteMemoryCallback(const_cast<char*>(text), 1, sizeof text - 1, &bad);
    EXPECT_FALSE(AgentServer::ParseResponseBody(bad, &parsed));
    EXPECT_TRUE(parsed.value.is_null());

    // The text scan of a member: the value search starts two characters after the key.
    const char* b = nullptr;
    const char* e = nullptr;
    const char* reply = R"({"version": "1.2", "esc": "a\"b", "tight":"x", "n": 5})";
    ASSERT_TRUE(Agent::ParseStringCommon(reply, "version", &b, &e));
    EXPECT_EQ(std::string(b, e), "1.2");
    ASSERT_TRUE(Agent::ParseStringCommon(reply, "esc", &b, &e));
    EXPECT_EQ(std::string(b, e), "a\\\"b");
    ASSERT_TRUE(Agent::ParseStringCommon(reply, "tight", &b, &e));
    EXPECT_NE(std::string(b, e), "x");
    EXPECT_FALSE(Agent::ParseStringCommon(reply, "absent", &b, &e));
    EXPECT_FALSE(Agent::ParseStringCommon(reply, "version", nullptr, &e));

    EXPECT_TRUE(Agent::IsClientNameVariant("client"));
    EXPECT_TRUE(Agent::IsClientNameVariant("parlon"));
    EXPECT_FALSE(Agent::IsClientName("client"));
    EXPECT_FALSE(Agent::IsClientName("Parlon"));
    EXPECT_FALSE(Agent::IsClientNameVariant("Parlon"));
    for (const auto& [name, type] : std::vector<std::pair<std::string, Agent::AgentType>>{
             {"default", Agent::AGENT_TYPE_DEFAULT}, {"DEFAULT", Agent::AGENT_TYPE_DEFAULT},
             {"Beta", Agent::AGENT_TYPE_BETA},       {"ptr", Agent::AGENT_TYPE_PTR},
             {"", Agent::AGENT_TYPE_RETAIL},         {"retail", Agent::AGENT_TYPE_RETAIL}})
        EXPECT_EQ(Agent::AgentTypeFromName(name), type) << name;
}

}  // namespace
