// The message loop, the reports to listeners and the game status poll, with the stand-in Agent.
#include "Agent/Manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_standin.h"
#include "test_support/wait.h"

namespace {

using Agent::AgentManagerImpl;
using Agent::AgentServer;
using Agent::Scoped;
using agent_standin::Options;
using agent_standin::StandIn;
using nlohmann::json;

const std::string k_uid = std::to_string(geteuid());

// Every report as one line, in order.
class Recorder : public Agent::AgentListener {
public:
    explicit Recorder(std::string name = "") : m_name(std::move(name)) {}
    void OnInstallsInitialized() override { Add("initialized"); }
    void OnErrorReported(const Agent::AgentErrorData& e) override {
        std::string line = "error " + e.target + " " + std::to_string(e.code);
        for (const auto& [k, v] : e.details) line += " " + k + "=" + v;
        Add(line);
    }
    void OnUpdateInstalledGames(const std::vector<std::string>& uids) override {
        std::string line = "games";
        for (const auto& u : uids) line += " " + u;
        Add(line);
    }
    void OnUpdateGameData(const std::string& uid, const std::shared_ptr<Agent::GameData>&) override {
        Add("data " + uid);
    }
    void OnGameUninstalled(const std::string& uid) override { Add("uninstalled " + uid); }
    void OnPlayable(const std::string& uid) override { Add("playable " + uid); }
    void OnClientUpdateComplete(const std::string& uid, const std::string& v) override {
        Add("client " + uid + " " + v);
    }
    void OnUpdateComplete(const std::string& uid, bool n) override { Add("complete " + uid + " " + std::to_string(n)); }
    void OnUpdateFailed(const std::string& uid, bool n) override { Add("failed " + uid + " " + std::to_string(n)); }
    std::vector<std::string> lines;
    // Waits (up to 60 s) for a line; reports may come from the worker thread.
    bool WaitFor(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                for (const auto& l : lines)
                    if (l == line) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        lines.push_back(m_name + line);
    }
    std::string m_name;
    std::mutex m_lock;
};

// A search path whose override file names a folder with an Agent.app; repointed when the Agent
// moves to another folder.
class Finder {
public:
    Finder() : m_dir(agent_standin::MakeTempDir("agfind")) {}
    ~Finder() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    void PointAt(const StandIn& s) {
        mkdir(s.Bundle().c_str(), 0755);
        std::ofstream(m_dir + "/Setup.DEBUG") << "agentdir=" << s.Dir() << "\n";
    }
    std::string SearchPath() const { return m_dir + "/Setup.app"; }

private:
    std::string m_dir;
};

Options WithRules(const json& rules) {
    Options o;
    o.scenario = json{{"rules", rules}}.dump();
    return o;
}

struct Client {
    explicit Client(const Finder& finder, Transport::TransportType type = Transport::TRANSPORT_CURL)
        : server(new AgentServer(finder.SearchPath(), "enUS", "default", type, "")), manager(server) {
        manager.SetIsolatedMode(true);
        manager.RegisterListener(&recorder);
    }
    ~Client() { server->GetStatusCheck().StopConnecting(); }
    // A command run at once through the loop; its result.
    int Command(const std::string& path, const std::string& body = "") {
        int result = -1;
        Scoped<Agent::BaseMessage> m(
            new Agent::SimpleMessage(path, body.empty() ? "GET" : "POST", body, [&](int r) { result = r; }));
        manager.HandleMessage(m.Get());
        return result;
    }
    Scoped<AgentServer> server;
    AgentManagerImpl manager;
    Recorder recorder;
};

TEST(AgentLoop, RepliesAndResultsAsATable) {
    struct Case {
        const char* name;
        json rule;
        int result;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"empty 2xx", {{"status", 204}}, 0, {}},
        {"agent error 2500",
         {{"text", R"({"error":2500,"error_details":{"a":"b"}})"}},
         2500,
         {"error __system__ 2500 a=b"}},
        {"agent error 3", {{"text", R"({"error":3})"}}, 3, {"error __system__ 3"}},
        {"3004 is a reply", {{"text", R"({"error":3004})"}}, 0, {}},
        {"0 is a reply", {{"text", R"({"error":0})"}}, 0, {}},
        {"4 is a reply", {{"text", R"({"error":4})"}}, 0, {}},
        {"text is a reply", {{"text", R"({"error":"2500"})"}}, 0, {}},
        {"not JSON", {{"action", "not_json"}}, 2400, {}},
        {"405", {{"status", 405}}, 2400, {"error agent 2300"}},
        {"404", {{"status", 404}}, 2400, {}},
        {"500", {{"status", 500}}, 2400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json rule = c.rule;
        rule["path"] = "/cmd";
        StandIn s(WithRules(json::array({rule})));
        ASSERT_TRUE(s.Running());
        Finder finder;
        finder.PointAt(s);
        Client client(finder);
        EXPECT_EQ(client.Command("/cmd", "{}"), c.result);
        EXPECT_EQ(client.recorder.lines, c.reports);
    }
}

TEST(AgentLoop, RotatedTokenCostsOneRefusalOneDiscoveryOneResend) {
    StandIn s(WithRules(json::array({{{"path", "/cmd"}, {"action", "rotate"}, {"count", 1}},
                                     {{"path", "/cmd"}, {"status", 200}, {"text", "{}"}}})));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client client(finder);
    EXPECT_EQ(client.Command("/cmd", "{}"), 0);
    const auto requests = s.WaitForEvents("request", 4);
    ASSERT_EQ(requests.size(), 4u);
    const char* expected[][2] = {{"GET", "/agent"}, {"POST", "/cmd"}, {"GET", "/agent"}, {"POST", "/cmd"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i]["method"], expected[i][0]);
        EXPECT_EQ(requests[i]["path"], expected[i][1]);
    }
    EXPECT_EQ(requests[1]["status"], 401);
    EXPECT_NE(requests[1]["headers"]["authorization"], requests[3]["headers"]["authorization"]);
    EXPECT_TRUE(client.recorder.lines.empty());
}

TEST(AgentLoop, RefusalWithoutEndIsBounded) {
    StandIn s(WithRules(json::array({{{"path", "/cmd"}, {"status", 401}}})));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client client(finder);
    EXPECT_EQ(client.Command("/cmd", "{}"), 2400);
    EXPECT_EQ(client.recorder.lines, std::vector<std::string>{"error agent 2300"});
    int posts = 0, discoveries = 0;
    for (const json& r : s.Events("request")) {
        if (r["path"] == "/cmd") ++posts;
        if (r["path"] == "/agent") ++discoveries;
    }
    EXPECT_EQ(posts, 1 + AgentManagerImpl::k_maxAuthorizationsPerRun);
    EXPECT_EQ(discoveries, 1 + AgentManagerImpl::k_maxAuthorizationsPerRun);
}

TEST(AgentLoop, AgentRestartedElsewhereIsRediscovered) {
    Finder finder;
    auto first = std::make_unique<StandIn>();
    ASSERT_TRUE(first->Running());
    finder.PointAt(*first);
    Client client(finder);
    EXPECT_EQ(client.Command("/nothing"), 2400);  // 404: reached
    first->Kill();
    StandIn second(WithRules(json::array({{{"path", "/cmd"}, {"status", 200}, {"text", "{}"}}})));
    ASSERT_TRUE(second.Running());
    finder.PointAt(second);
    EXPECT_EQ(client.Command("/cmd"), 0);
    EXPECT_TRUE(client.recorder.lines.empty());
    const auto requests = second.Events("request");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/agent");
    // The undelivered request switched the transport: the resend went over the pipe.
    EXPECT_EQ(requests[1]["via"], "pipe");
    first.reset();
}

TEST(AgentLoop, UnreachableAgentIsAFailedDiscovery) {
    Finder finder;
    StandIn s;
    ASSERT_TRUE(s.Running());
    finder.PointAt(s);
    Client client(finder);
    EXPECT_EQ(client.Command("/nothing"), 2400);
    s.Kill();
    // No Agent answers and the folder holds no signed Agent: discovery fails, reported as "agent".
    EXPECT_EQ(client.Command("/cmd"), -1);
    ASSERT_EQ(client.recorder.lines.size(), 1u);
    EXPECT_EQ(client.recorder.lines[0], "error agent 3 filename=" + s.Bundle());
}

TEST(AgentLoop, StopFlagEndsARunUnreported) {
    StandIn s;
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client client(finder);
    bool called = false;
    class Stopping : public Agent::SimpleMessage {
    public:
        Stopping(AgentManagerImpl& m, bool& called)
            : SimpleMessage("/agent", "GET", "", [&called](int) { called = true; }), m_manager(m) {}
        void HandlePreMessageProcessing() override {
            m_manager.Shutdown();
            m_state = Agent::MESSAGE_BUILD;
        }

    private:
        AgentManagerImpl& m_manager;
    };
    Scoped<Agent::BaseMessage> m(new Stopping(client.manager, called));
    client.manager.HandleMessage(m.Get());
    EXPECT_FALSE(called);
    EXPECT_EQ(m->GetState(), Agent::MESSAGE_BUILD);
}

TEST(AgentLoop, GamesListAndListeners) {
    const json list = {{"client", {{"link", "/game/client"}}},
                       {"parlon", {{"link", "/game/parlon"}}},
                       {"g1", {{"link", "/game/g1"}}},
                       {"g2", {{"link", "/elsewhere/g2"}}},
                       {"bad", {{"link", "@evil.invalid/x"}}},
                       {"ctl", {{"link", "/game/a\nb"}}},
                       {"nolink", json::object()}};
    StandIn s(WithRules(json::array({{{"path", "/game"}, {"text", list.dump()}}})));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client client(finder);
    Recorder second("2:");
    client.manager.RegisterListener(&second);
    Scoped<Agent::BaseMessage> m(new Agent::GameListMessage(&client.manager));
    client.manager.HandleMessage(m.Get());
    m->Reset();
    client.manager.HandleMessage(m.Get());
    const std::vector<std::string> expected = {"games g1 g2 parlon", "games g1 g2 parlon"};
    EXPECT_EQ(client.recorder.lines, expected);
    EXPECT_EQ(second.lines, (std::vector<std::string>{"2:games g1 g2 parlon", "2:games g1 g2 parlon"}));
    ASSERT_TRUE(client.manager.FindGame(std::string("g2")));
    EXPECT_EQ(client.manager.FindGame(std::string("g2"))->GetPath(), "/elsewhere/g2");
    const AgentManagerImpl& constManager = client.manager;
    EXPECT_FALSE(constManager.FindGame(std::string("bad")));
    EXPECT_FALSE(constManager.FindGame(std::string("nolink")));
    EXPECT_FALSE(constManager.FindGame(std::string("client")));
}

TEST(AgentLoop, GameStatusPollReportsChangesOnly) {
    const json status = {{"installed", true}, {"playable", false}, {"local_version", "1.0"},
                         {"operations", json::array({{{"install", "/install/g1"}}})}};
    const json changed = {{"installed", true}, {"playable", true}, {"local_version", "1.1"}};
    StandIn s(WithRules(json::array({{{"path", "/game"}, {"text", json{{"g1", {{"link", "/game/g1"}}}}.dump()}},
                                     {{"path", "/game/g1"}, {"text", status.dump()}, {"count", 2}},
                                     {{"path", "/game/g1"}, {"text", changed.dump()}, {"count", 1}},
                                     {{"path", "/game/g1"}, {"status", 404}}})));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client client(finder);
    Scoped<Agent::BaseMessage> list(new Agent::GameListMessage(&client.manager));
    client.manager.HandleMessage(list.Get());
    Scoped<Agent::GameResource> game = client.manager.FindGame(std::string("g1"));
    Scoped<Agent::BaseMessage> poll(new Agent::GameMessage(game.Get()));
    for (int i = 0; i < 5; ++i) {
        poll->Reset();
        client.manager.HandleMessage(poll.Get());
    }
    const std::vector<std::string> expected = {
        "games g1",
        "data g1", "initialized",  // first reply: known now; every listed game has reported
        // the same status again: nothing
        "data g1", "playable g1",  // playable after the data were synced once: reported
        "uninstalled g1",          // 404 of a known game
        // 404 again: nothing
    };
    EXPECT_EQ(client.recorder.lines, expected);
    auto handle = game->GetGameData()->CreateScopedHandle();
    EXPECT_FALSE(handle.GetServerData().known);
    EXPECT_EQ(handle.GetServerData().localVersion, "0.0.0.0");
}

TEST(AgentManager, WorkerPollsTheGamesAndSaysGoodbye) {
    // g2 is listed but gone by its first poll: its 404 still counts as its first status.
    Options o;
    o.scenario = json{{"games", {{"g1", {{"installed", true}}}, {"client", {{"installed", true}}}}},
                      {"rules", json::array({{{"path", "/game"},
                                              {"text", json{{"g1", {{"link", "/game/g1"}}},
                                                            {"g2", {{"link", "/game/g2"}}},
                                                            {"client", {{"link", "/game/client"}}}}
                                                           .dump()}}})}}
                     .dump();
    StandIn s(o);
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Scoped<AgentServer> server(new AgentServer(finder.SearchPath(), "enUS", "default", Transport::TRANSPORT_CURL, ""));
    // Reports come on the worker; read once it has stopped.
    Recorder recorder;
    {
        AgentManagerImpl manager(server);
        manager.RegisterListener(&recorder);
        manager.Initialize();
        // Both games answer their first status (g2 with a 404), then the manager is initialized.
        EXPECT_TRUE(recorder.WaitFor("initialized"));
        // A command from another thread runs on the worker; the Agent stores the setting.
        std::atomic<int> result{-1};
        manager.SimpleCommand("/game/g1", R"({"branch":"beta"})", [&](int r) { result = r; });
        for (int i = 0; i < 3000 && result == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(result, 0);
        manager.Shutdown();
        manager.Shutdown();
    }
    const std::vector<std::string> expected = {"games g1 g2", "data g1", "initialized"};
    EXPECT_EQ(recorder.lines, expected);
    int goodbyes = 0;
    for (const json& r : s.Events("request"))
        if (r["method"] == "DELETE" && r["path"] == "/agent") ++goodbyes;
    EXPECT_EQ(goodbyes, 1);
}

TEST(AgentManager, ShutdownAbandonsARequestTheAgentHoldsAndStillSaysGoodbye) {
    StandIn s(WithRules(json::array({{{"path", "/held"}, {"action", "stall"}}})));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Scoped<AgentServer> server(new AgentServer(finder.SearchPath(), "enUS", "default", Transport::TRANSPORT_CURL, ""));
    std::atomic<int> result{-1};
    std::chrono::steady_clock::duration took{};
    {
        AgentManagerImpl manager(server);
        manager.SetIsolatedMode(true);
        manager.Initialize();
        manager.SimpleCommand("/held", "", [&](int r) { result = r; });
        auto held = [&] {
            for (const json& r : s.Events("request"))
                if (r["path"] == "/held") return true;
            return false;
        };
        ASSERT_TRUE(test_support::WaitUntil(held));
        const auto start = std::chrono::steady_clock::now();
        manager.Shutdown();
        took = std::chrono::steady_clock::now() - start;
    }
    // The Agent holds the request for ever (each of its sends would wait 30 s for a byte).
    EXPECT_LT(took, std::chrono::seconds(25));
    EXPECT_NE(result, 0);
    int goodbyes = 0;
    for (const json& r : s.WaitForEvents("request", 3))
        if (r["method"] == "DELETE" && r["path"] == "/agent") ++goodbyes;
    EXPECT_EQ(goodbyes, 1);
}

TEST(AgentEvents, FilteredReportsAsATable) {
    Finder finder;
    Client client(finder);
    client.manager.ReportUpdateCompleted("parlon", "2.0", false);
    client.manager.ReportUpdateCompleted("client", "2.0", false);
    client.manager.ReportUpdateCompleted("g", "2.0", true);
    client.manager.ReportUpdateFailed("client", false);
    client.manager.ReportUpdateFailed("client", true);
    client.manager.ReportPlayable("parlon");
    client.manager.ReportPlayable("g");
    client.manager.ReportInstallList({"client", "parlon"});
    client.manager.ReportInstallList({"g"});
    const std::vector<std::string> expected = {"client parlon 2.0", "complete g 1", "failed client 1", "playable g",
                                               "games client parlon", "initialized", "games g"};
    EXPECT_EQ(client.recorder.lines, expected);
}

}  // namespace

namespace {

TEST(AgentGameData, HandlesSyncAndKeys) {
    Agent::GameData unowned("g");
    EXPECT_THROW(unowned.CreateScopedHandle(), std::bad_weak_ptr);
    auto data = std::make_shared<Agent::GameData>("g");
    EXPECT_EQ(data->GetKey().hash, Agent::GameData::MakeDescriptor("G").hash);  // letter case is one key
    EXPECT_EQ(data->GetKey().name, "game data g");
    Agent::ServerData fresh;
    fresh.binaries["game"].relativePath = "Game";
    {
        auto handle = data->CreateScopedHandle();
        EXPECT_EQ(handle.GetServerData().GetLaunchInfo(), nullptr);
        EXPECT_TRUE(handle.SyncRemoteData(fresh));
        EXPECT_FALSE(handle.SyncRemoteData(fresh));
        ASSERT_NE(handle.GetServerData().GetLaunchInfo(), nullptr);
        EXPECT_EQ(handle.GetServerData().GetLaunchInfo()->relativePath, "Game");
        EXPECT_TRUE(handle.SyncInstalled(true));
        EXPECT_FALSE(handle.SyncInstalled(true));
        EXPECT_TRUE(handle.SyncPlayable(true));
    }
    // The lock was released with the handle.
    auto again = data->CreateScopedHandle();
    EXPECT_TRUE(again.GetServerData().known);
}

}  // namespace
