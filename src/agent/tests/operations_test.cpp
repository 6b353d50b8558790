// Game operations through the manager interface against the stand-in Agent's jobs.
#include "Agent/Manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

// Python's sorted compact json.dumps of a JSON text.
std::string PyDumps(const std::string& text) {
    const std::string path = "/tmp/agop_py_" + std::to_string(getpid()) + ".json";
    std::ofstream(path) << text;
    const std::string cmd = "python3 -c 'import json,sys;print(json.dumps(json.load(open(sys.argv[1])),sort_keys=True,"
                            "separators=(\",\",\":\")),end=\"\")' " + path;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::remove(path.c_str());
    return out;
}

using test_support::WaitUntil;

class Recorder : public Agent::AgentListener {
public:
    void OnErrorReported(const Agent::AgentErrorData& e) override {
        Add("error " + e.target + " " + std::to_string(e.code));
    }
    void OnErrorCleared(const std::string& uid, int code) override {
        Add("cleared " + uid + " " + std::to_string(code));
    }
    void OnInstallStarted(const std::string& uid) override { Add("started " + uid); }
    void OnInstallProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>& p) override {
        std::lock_guard<std::mutex> hold(m_lock);
        progress.push_back(p->progress);
        lines.push_back("progress " + uid);
    }
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType kind, Agent::OperationStatus s) override {
        Add("status " + uid + " " + std::to_string(kind) + " " + std::to_string(s));
    }
    void OnUpdateStarted(const std::string& uid, bool n) override {
        Add("update started " + uid + " " + std::to_string(n));
    }
    void OnUpdateComplete(const std::string& uid, bool n) override { Add("complete " + uid + " " + std::to_string(n)); }
    void OnUpdateFailed(const std::string& uid, bool n) override { Add("failed " + uid + " " + std::to_string(n)); }
    void OnRebaseStarted(const std::string& uid) override { Add("rebase started " + uid); }
    void OnRebaseComplete(const std::string& uid) override { Add("rebase complete " + uid); }
    void OnGameUninstalled(const std::string& uid) override { Add("uninstalled " + uid); }
    void OnPatchAvailable(const std::string& uid, const std::string& v) override { Add("patch " + uid + " " + v); }
    void OnStatusChanged(const std::string& uid, int s) override { Add("state " + uid + " " + std::to_string(s)); }
    void OnBackfillStarted(const std::string& uid) override { Add("backfill started " + uid); }
    void OnBackfillComplete(const std::string& uid) override { Add("backfill complete " + uid); }
    void OnLaunchProgress(const std::string& uid, const Scoped<Agent::InstallProgressInfo>& p) override {
        std::lock_guard<std::mutex> hold(m_lock);
        launchBytes.push_back(p->downloadCurrent.empty() ? -1 : p->downloadCurrent[0]);
        lines.push_back("launch progress " + uid);
    }

    void Add(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        lines.push_back(line);
    }
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool WaitFor(const std::string& line) {
        return WaitUntil([&] { return Has(line); });
    }
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        return std::count(lines.begin(), lines.end(), line);
    }
    // Index of the first line equal to it, or -1.
    long First(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        const auto it = std::find(lines.begin(), lines.end(), line);
        return it == lines.end() ? -1 : it - lines.begin();
    }
    std::vector<double> Progress() {
        std::lock_guard<std::mutex> hold(m_lock);
        return progress;
    }
    std::vector<int64_t> LaunchBytes() {
        std::lock_guard<std::mutex> hold(m_lock);
        return launchBytes;
    }

    std::vector<std::string> lines;
    std::vector<double> progress;
    std::vector<int64_t> launchBytes;

private:
    std::mutex m_lock;
};

class Finder {
public:
    Finder() : m_dir(agent_standin::MakeTempDir("agopfind")) {}
    ~Finder() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    void PointAt(const StandIn& s) {
        mkdir(s.Bundle().c_str(), 0755);
        std::ofstream(m_dir + "/Setup.DEBUG") << "agentdir=" << s.Dir() << "\n";
    }
    std::string SearchPath() const { return m_dir + "/Setup.app"; }

private:
    std::string m_dir;
};

Options Scenario(json scenario) {
    scenario["jobs"] = true;
    Options o;
    o.scenario = scenario.dump();
    return o;
}

struct Client {
    Client(const Finder& finder, bool isolated)
        : server(new AgentServer(finder.SearchPath(), "enUS", "default", Transport::TRANSPORT_CURL, "")),
          manager(server) {
        manager.SetIsolatedMode(isolated);
        manager.RegisterListener(&recorder);
    }
    ~Client() {
        server->GetStatusCheck().StopConnecting();
        manager.Shutdown();
    }
    Scoped<AgentServer> server;
    AgentManagerImpl manager;
    Recorder recorder;
};

std::vector<json> Requests(const StandIn& s, const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (const json& e : s.Events("request"))
        if (e.value("method", "") == method && e.value("path", "") == path) out.push_back(e);
    return out;
}

std::string Dump(Recorder& r, const StandIn& s) {
    std::string out = "reports:";
    for (const auto& l : r.lines) out += "\n  " + l;
    out += "\nrequests:";
    for (const json& e : s.Events("request"))
        out += "\n  " + e.value("method", "") + " " + e.value("path", "") + " " + std::to_string(e.value("status", 0)) +
               " " + e.value("body", "");
    return out;
}

// The setup application's side of one install: answers the form with a folder, licence and
// finalization, once it asks for them.
class Context : public Agent::InstallContext {
public:
    Context(Agent::AgentManager& manager, Recorder& recorder, std::string uid, std::string folder)
        : m_manager(manager), m_recorder(recorder), m_uid(std::move(uid)), m_folder(std::move(folder)) {}
    const std::string& GetUid() const override { return m_uid; }
    const std::string& GetInstructionsURL() const override { return m_url; }
    const std::string& GetInstructionsProduct() const override { return m_uid; }
    const std::string& GetLocale() const override { return m_locale; }
    const std::string& GetRegion() const override { return m_region; }
    Agent::InstallType GetInstallType() const override { return Agent::INSTALL_TYPE_TORRENT; }
    void ContextInitialized() override { m_recorder.Add("context initialized"); }
    void OnInstallFormRequest(const Scoped<Agent::InstallForm>& form) override {
        m_recorder.Add("context form");
        if (!answer) return;
        Agent::ParsedData settings;
        settings.SetString("game_dir", m_folder);
        settings.SetBoolean("eula", acceptLicence);
        settings.SetBoolean("finalized", true);
        if (form->installPath.error != 0 || form->eula.error != 0) m_manager.ModifyConfiguration(m_uid, settings);
        answer = answerAgain;
    }
    void OnRequestGameInstructions() override { m_recorder.Add("context instructions"); }
    void OnInstallStarted() override { m_recorder.Add("context started"); }

    bool answer = true;
    bool answerAgain = true;
    bool acceptLicence = true;

private:
    Agent::AgentManager& m_manager;
    Recorder& m_recorder;
    std::string m_uid, m_folder;
    std::string m_url = "http://cdn.example.invalid/nimbus/instructions";
    std::string m_locale = "enUS", m_region = "eu";
};

TEST(InstallContext, UnknownGameInstallsThroughTheFormInOrder) {
    // The job waits at a gate so that it is seen running before it ends.
    const std::string gate = "/tmp/agop_gate1_" + std::to_string(getpid());
    std::remove(gate.c_str());
    const json steps =
        json::array({{{"state", 1001}, {"progress", 0.2}, {"download_current", {200}}, {"download_total", {1000}}},
                     {{"wait_for", gate}},
                     {{"state", 1001}, {"progress", 0.6}, {"download_current", {600}}, {"download_total", {1000}}},
                     {{"state", 1001}, {"progress", 1.0}, {"download_current", {1000}}, {"download_total", {1000}}}});
    StandIn s(Scenario({{"games", json::object()}, {"driver", {{"steps", steps}}}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    const std::string folder = s.Dir() + "/Games/Nimbus";
    Client c(finder, false);
    Context context(c.manager, c.recorder, "nimbus", folder);
    c.manager.Initialize();
    ASSERT_TRUE(c.manager.RegisterInstallation(&context));
    // A second context for the same game is refused and starts nothing.
    Context other(c.manager, c.recorder, "nimbus", folder);
    EXPECT_FALSE(c.manager.RegisterInstallation(&other));

    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 1 1")) << Dump(c.recorder, s);
    std::ofstream(gate) << "go";
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 1 0")) << Dump(c.recorder, s);
    std::remove(gate.c_str());
    ASSERT_TRUE(c.recorder.WaitFor("complete nimbus 1"));

    const auto installs = Requests(s, "POST", "/install");
    ASSERT_EQ(installs.size(), 1u);
    const std::string body = installs[0]["body"];
    EXPECT_EQ(body,
              PyDumps(R"({"uid":"nimbus","instructions_patch_url":"http://cdn.example.invalid/nimbus/instructions",
        "instructions_product":"nimbus","instructions_dataset":["torrent","mac","nimbus","enUS"]})"));
    const auto handshakes = Requests(s, "POST", "/install/nimbus");
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0]["body"].get<std::string>(),
              PyDumps(json{{"game_dir", folder}, {"eula", true}, {"finalized", true}, {"tome_torrent", ""}}.dump()));

    // form, install started (context, then listeners), progress with status 1, completion, status 0.
    const long form = c.recorder.First("context form"), started = c.recorder.First("context started"),
               listeners = c.recorder.First("started nimbus"), progress = c.recorder.First("progress nimbus"),
               running = c.recorder.First("status nimbus 1 1"), complete = c.recorder.First("complete nimbus 1"),
               stopped = c.recorder.First("status nimbus 1 0");
    EXPECT_EQ(c.recorder.First("context initialized"), 0);
    EXPECT_EQ(c.recorder.Count("context form"), 1u);
    EXPECT_LT(form, started);
    EXPECT_LT(started, listeners);
    EXPECT_LT(listeners, progress);
    EXPECT_LT(progress, complete);
    EXPECT_LT(running, complete);
    EXPECT_LT(complete, stopped);
    EXPECT_EQ(c.recorder.Count("update started nimbus 1"), 1u);
    const std::vector<double> figures = c.recorder.Progress();
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << "progress fell";
    EXPECT_EQ(access((folder + "/.standin-installed").c_str(), F_OK), 0);
    c.manager.UnregisterInstallation(&context);
}

TEST(InstallContext, RejectedHandshakeWaitsForNewSettings) {
    StandIn s(Scenario({{"games", json::object()}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    Context context(c.manager, c.recorder, "nimbus", s.Dir() + "/Games/Nimbus");
    context.acceptLicence = false;
    context.answerAgain = false;
    c.manager.Initialize();
    ASSERT_TRUE(c.manager.RegisterInstallation(&context));
    ASSERT_TRUE(WaitUntil([&] { return Requests(s, "POST", "/install/nimbus").size() == 1; }));
    // Refused: the corrected form is shown and nothing more is sent until the settings change.
    ASSERT_TRUE(WaitUntil([&] { return c.recorder.Count("context form") == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Requests(s, "POST", "/install/nimbus").size(), 1u);
    EXPECT_FALSE(c.recorder.Has("started nimbus"));
    Agent::ParsedData licence;
    licence.SetBoolean("eula", true);
    c.manager.ModifyConfiguration("nimbus", licence);
    ASSERT_TRUE(c.recorder.WaitFor("complete nimbus 1"));
    EXPECT_EQ(Requests(s, "POST", "/install/nimbus").size(), 2u);
    c.manager.UnregisterInstallation(&context);
}

}  // namespace

namespace {

const json k_knownGame = {{"installed", true}, {"playable", true}, {"current_version", "1.0.0.0"},
                          {"local_version", "1.0.0.0"}, {"update_method", "client update"}};

bool WaitKnown(Client& c, const std::string& uid) {
    return WaitUntil([&] {
        Scoped<Agent::GameResource> game = static_cast<const AgentManagerImpl&>(c.manager).FindGame(uid);
        if (!game) return false;
        Agent::ScopedGameDataHandle handle = game->GetGameData()->CreateScopedHandle();
        return handle.GetServerData().known;
    });
}

TEST(GameOperations, UpdatePausesResumesAndCancelsKeepingTheFigures) {
    const std::string gate = "/tmp/agop_gate_" + std::to_string(getpid());
    std::remove(gate.c_str());
    const json steps = json::array({{{"state", 1001}, {"progress", 0.1}},
                                    {{"state", 1002}, {"progress", 0.3}},
                                    {{"pause", 60}},
                                    {{"state", 1002}, {"progress", 0.5}},
                                    {{"wait_for", gate}},
                                    {{"state", 1001}, {"progress", 0.6}},
                                    {{"pause", 60}},
                                    {{"progress", 0.9}}});
    StandIn s(Scenario({{"games", {{"nimbus", k_knownGame}}}, {"driver", {{"steps", steps}, {"step_seconds", 0.05}}}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, false);
    c.manager.Initialize();
    c.manager.RequestGameData("nimbus");
    ASSERT_TRUE(WaitKnown(c, "nimbus"));

    c.manager.StartUpdate("nimbus", false);
    ASSERT_TRUE(c.recorder.WaitFor("rebase started nimbus")) << Dump(c.recorder, s);
    c.manager.PauseUpdate("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 1 2")) << Dump(c.recorder, s);
    c.manager.StartUpdate("nimbus", false);
    ASSERT_TRUE(WaitUntil([&] { return c.recorder.Count("rebase started nimbus") == 2; })) << Dump(c.recorder, s);
    std::ofstream(gate) << "go";
    ASSERT_TRUE(c.recorder.WaitFor("rebase complete nimbus")) << Dump(c.recorder, s);
    c.manager.CancelUpdate("nimbus");
    ASSERT_TRUE(WaitUntil([&] { return c.recorder.Count("status nimbus 1 0") == 1; })) << Dump(c.recorder, s);

    const auto updates = Requests(s, "POST", "/update");
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0]["body"].get<std::string>(), R"({"uid":"nimbus"})");
    EXPECT_EQ(Requests(s, "DELETE", "/update/nimbus").size(), 2u);
    EXPECT_EQ(c.recorder.Count("update started nimbus 0"), 1u) << "the start is reported once";
    EXPECT_FALSE(c.recorder.Has("complete nimbus 0"));
    // The cancel keeps the last figures for the next report.
    Scoped<Agent::Operation> op = c.manager.FindGame("nimbus")->FindOperation(Agent::AGENT_OP_INSTALL);
    ASSERT_TRUE(op);
    EXPECT_DOUBLE_EQ(static_cast<Agent::InstallOperation*>(op.Get())->GetProgress()->progress, 0.6);
    const std::vector<double> figures = c.recorder.Progress();
    ASSERT_FALSE(figures.empty());
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << "progress fell";
    std::remove(gate.c_str());
}

TEST(GameOperations, TwoLaunchesSendTwoPostsAndFollowTheProcesses) {
    StandIn s(Scenario(
        {{"games", {{"nimbus", k_knownGame}}}, {"game_command", {"python3", "-c", "import time; time.sleep(600)"}}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.LaunchGame("nimbus", {"-windowed", "-profile=two"});
    c.manager.LaunchGame("nimbus");
    ASSERT_TRUE(WaitUntil([&] { return s.Events("session").size() == 2; })) << Dump(c.recorder, s);
    const auto launches = Requests(s, "POST", "/gamesession");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0]["body"].get<std::string>(),
              R"({"launch_arguments":["-windowed","-profile=two"],"uid":"nimbus"})");
    EXPECT_EQ(launches[1]["body"].get<std::string>(), R"({"uid":"nimbus"})");
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 1"));
    // Both processes end: the next poll finds none running.
    for (const json& e : s.Events("session")) kill(e["pid"].get<int>(), SIGKILL);
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 0")) << Dump(c.recorder, s);
}

// A launch the Agent prepares (checks and repairs the game first) for longer than it takes to
// answer: one program starts however long it takes, the figures arrive meanwhile, a launch asked
// for again while it is prepared joins it, a cancel while it is prepared starts nothing, and a
// failed check arrives as the Agent's error.
json LaunchCheck(json steps, double stepSeconds) {
    return {{"games", {{"nimbus", k_knownGame}}},
            {"game_command", {"python3", "-c", "import time; time.sleep(600)"}},
            {"launch_answer_seconds", 0.2},
            {"launch_check", {{"steps", steps}, {"step_seconds", stepSeconds}}}};
}

json Figures(int done) {
    return {{"progress", done / 1000.0}, {"download_current", {done}}, {"download_total", {1000}}};
}

TEST(GameOperations, ALaunchThePreparingAgentTakesLongStartsOneProgram) {
    StandIn s(Scenario(LaunchCheck({Figures(200), Figures(400), Figures(600), Figures(800)}, 0.5)));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.LaunchGame("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("launch progress nimbus")) << Dump(c.recorder, s);
    c.manager.LaunchGame("nimbus");  // asked again while the Agent still prepares the first
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 1")) << Dump(c.recorder, s);
    ASSERT_TRUE(WaitUntil([&] { return s.Events("session").size() == 1; })) << Dump(c.recorder, s);
    EXPECT_LT(c.recorder.First("launch progress nimbus"), c.recorder.First("status nimbus 3 1"))
        << "the launch counts as running only once the program started";
    EXPECT_EQ(Requests(s, "POST", "/gamesession").size(), 2u);
    EXPECT_EQ(s.Events("launch joined").size(), 1u) << "the second launch joins the one being prepared";
    EXPECT_EQ(s.Events("launch check").size(), 1u);
    const std::vector<int64_t> bytes = c.recorder.LaunchBytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end())) << "the figures fell";
    EXPECT_GE(bytes.front(), 0);
    for (const json& e : s.Events("session")) kill(e["pid"].get<int>(), SIGKILL);
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 0")) << Dump(c.recorder, s);
    EXPECT_EQ(s.Events("session").size(), 1u);
}

// The program the Agent started after preparing may be gone by the next poll: it was launched.
TEST(GameOperations, APreparedLaunchWhoseProgramEndedAtOnceCountsAsLaunched) {
    json scenario = LaunchCheck({Figures(500), Figures(900)}, 0.4);
    scenario["game_command"] = {"true"};
    StandIn s(Scenario(scenario));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.LaunchGame("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 1")) << Dump(c.recorder, s);
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 0")) << Dump(c.recorder, s);
    EXPECT_LT(c.recorder.First("status nimbus 3 1"), c.recorder.First("status nimbus 3 0"));
    EXPECT_EQ(s.Events("session").size(), 1u);
}

TEST(GameOperations, ALaunchCancelledWhilePreparedStartsNothing) {
    json steps = json::array();
    for (int i = 1; i <= 60; ++i) steps.push_back(Figures(i * 10));
    StandIn s(Scenario(LaunchCheck(steps, 0.5)));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.LaunchGame("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("launch progress nimbus")) << Dump(c.recorder, s);
    c.manager.CancelLaunch("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 0")) << Dump(c.recorder, s);
    ASSERT_TRUE(WaitUntil([&] { return s.Events("launch cancelled").size() == 1; })) << Dump(c.recorder, s);
    EXPECT_EQ(Requests(s, "DELETE", "/gamesession/nimbus").size(), 1u);
    EXPECT_TRUE(s.Events("session").empty());
    EXPECT_FALSE(c.recorder.Has("status nimbus 3 1"));
}

TEST(GameOperations, ALaunchWhoseCheckFailsReportsTheAgentsError) {
    StandIn s(Scenario(LaunchCheck({Figures(300), {{"error", 2213}}}, 0.5)));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.LaunchGame("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("error nimbus 2213")) << Dump(c.recorder, s);
    EXPECT_TRUE(c.recorder.Has("launch progress nimbus"));
    EXPECT_TRUE(s.Events("session").empty());
    EXPECT_FALSE(c.recorder.Has("status nimbus 3 1"));
}

// A launch whose reply never comes (the transfer stalls) is not sent again, over this transport
// or the other: the session's resource is followed instead.
TEST(GameOperations, ALaunchWhoseReplyIsLostIsNotSentAgain) {
    json scenario = LaunchCheck({Figures(500)}, 0.1);
    scenario["rules"] =
        json::array({{{"method", "POST"}, {"path", "/gamesession"}, {"action", "stall"}, {"count", 1}}});
    StandIn s(Scenario(scenario));
    ASSERT_TRUE(s.Running());
    const Transport::Settings saved = Transport::GetSettings();
    Transport::Settings quick = saved;
    quick.stallSeconds = 1;
    Transport::SetSettings(quick);
    struct Restore {
        Transport::Settings settings;
        ~Restore() { Transport::SetSettings(settings); }
    } restore{saved};
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.LaunchGame("nimbus");
    ASSERT_TRUE(WaitUntil([&] { return !Requests(s, "GET", "/gamesession/nimbus").empty(); })) << Dump(c.recorder, s);
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 3 0")) << Dump(c.recorder, s);
    EXPECT_EQ(Requests(s, "POST", "/gamesession").size(), 1u) << Dump(c.recorder, s);
    EXPECT_TRUE(s.Events("session").empty());
}

TEST(GameOperations, UninstallVersionBackfillRegisterShortcutAndAgentUpdate) {
    const std::string desktop = "/tmp/agop_desktop_" + std::to_string(getpid());
    StandIn s(Scenario({{"games", {{"nimbus", k_knownGame}}},
                        {"version_reply", {{"state", 1004}, {"playable", false}, {"current_version", "2.0.0.0"}}},
                        {"desktop_dir", desktop},
                        {"self_update", json::array({{{"state", 1001}, {"progress", 0.5}},
                                                     {{"state", 1001}, {"progress", 0.7}}})}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    c.manager.RequestGameData("nimbus");
    ASSERT_TRUE(WaitKnown(c, "nimbus"));

    c.manager.UninstallGame("ghost");
    ASSERT_TRUE(c.recorder.WaitFor("error ghost 2421")) << Dump(c.recorder, s);

    c.manager.VersionGame("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("patch nimbus 2.0.0.0")) << Dump(c.recorder, s);

    c.manager.StartBackfill("nimbus", true);
    ASSERT_TRUE(c.recorder.WaitFor("backfill complete nimbus")) << Dump(c.recorder, s);
    EXPECT_TRUE(c.recorder.Has("backfill started nimbus"));
    EXPECT_EQ(Requests(s, "POST", "/backfill").at(0)["body"].get<std::string>(),
              R"({"uid":"nimbus","background_download": true})");

    c.manager.RegisterExistingGame("nimbus", R"({"instructions_patch_url":"http://cdn.example.invalid/n"})");
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 10 0")) << Dump(c.recorder, s);
    EXPECT_TRUE(c.recorder.Has("state nimbus 1008"));
    const auto registers = s.Events("register");
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0]["body"],
              json({{"instructions_patch_url", "http://cdn.example.invalid/n"}, {"uid", "nimbus"}}));

    c.manager.CreateShortcut("nimbus", "Nimbus \"Deluxe\"");
    ASSERT_TRUE(WaitUntil([&] { return Requests(s, "POST", "/createshortcut").size() == 1; }));
    EXPECT_EQ(Requests(s, "POST", "/createshortcut")[0]["body"].get<std::string>(),
              R"({"uid" : "nimbus","title" : "Nimbus \"Deluxe\""})");
    EXPECT_EQ(access((desktop + "/nimbus.desktop").c_str(), F_OK), 0);

    c.manager.UpdateAgent();
    ASSERT_TRUE(c.recorder.WaitFor("complete ostrel_update_agent 1")) << Dump(c.recorder, s);
    c.manager.Shutdown();
    std::system(("rm -rf '" + desktop + "'").c_str());
}

}  // namespace

namespace {

// Returns once the worker has finished the turn that runs what was posted before: queued tasks run
// before the turn's due messages, so the second command waits for the next turn.
void Drain(Client& c) {
    for (int turn = 0; turn < 2; ++turn) {
        std::atomic<bool> done{false};
        c.manager.SimpleCommand("/echo", "", [&](int) { done = true; });
        ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    }
}

TEST(OperationFaults, MissingStartsEndTheRunAndCancelsEndQuietly) {
    const json steps = json::array({{{"state", 1001}, {"progress", 0.2}}, {{"pause", 60}}});
    StandIn s(Scenario({{"games", {{"nimbus", k_knownGame}}},
                        {"driver", {{"steps", steps}}},
                        {"rules", json::array({{{"method", "POST"}, {"path", "/createshortcut"}, {"status", 404}},
                                               {{"method", "DELETE"}, {"path", "/update/nimbus"}, {"status", 404}},
                                               {{"method", "GET"}, {"path", "/version/*"},
                                                {"text", R"({"error":2426})"}}})}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();

    // A 404 to the request that starts a job ends the run instead of asking again forever.
    c.manager.CreateShortcut("nimbus", "Nimbus");
    Drain(c);
    EXPECT_EQ(Requests(s, "POST", "/createshortcut").size(), 1u);

    // A cancel before the job has a url sends nothing (no DELETE of the root).
    c.manager.InstallGame("ghost", "", "", "", "", Agent::INSTALL_TYPE_TORRENT);
    c.manager.CancelUpdate("ghost");
    Drain(c);
    for (const json& e : s.Events("request")) EXPECT_NE(e.value("method", ""), "DELETE") << e.dump();

    c.manager.RequestGameData("nimbus");
    ASSERT_TRUE(WaitKnown(c, "nimbus"));
    // A 404 to a cancel's DELETE is the cancel's reply: the job is not started again.
    c.manager.StartUpdate("nimbus", false);
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 1 1")) << Dump(c.recorder, s);
    c.manager.CancelUpdate("nimbus");
    ASSERT_TRUE(c.recorder.WaitFor("status nimbus 1 0")) << Dump(c.recorder, s);
    Drain(c);
    EXPECT_EQ(Requests(s, "POST", "/update").size(), 1u);

    // Error 2426 of the version query (started when the game became known) is silent, and the
    // query's fast polling ends with it.
    ASSERT_TRUE(WaitUntil([&] { return Requests(s, "GET", "/version/nimbus").size() == 1; }));
    Drain(c);
    Scoped<Agent::Operation> version = c.manager.FindGame("nimbus")->FindOperation(Agent::AGENT_OP_VERSION);
    ASSERT_TRUE(version);
    EXPECT_EQ(c.manager.GetPolicy(version->GetPolicyDescriptor())->GetInterval(), 3600000ull * 1000);
    EXPECT_FALSE(c.recorder.Has("error nimbus 2426"));
    EXPECT_EQ(version->GetPhase(), Agent::PHASE_IDLE);
}

TEST(GameResource, FollowsListedJobsAtResourcePathsOnly) {
    Scoped<Agent::PolicyHandler> handler(new Agent::PolicyHandler());
    Scoped<Agent::GameResource> game(new Agent::GameResource("nimbus", handler, false));
    const size_t before = game->GetOperationCount();  // the version query
    using Ops = std::vector<Agent::OperationInfo>;
    EXPECT_TRUE(game->SyncActiveOperations(Ops{{"update", "/update/nimbus"}}));
    Scoped<Agent::Operation> install = game->FindOperation(Agent::AGENT_OP_INSTALL);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->GetPhase(), Agent::PHASE_DISCOVERY);
    EXPECT_EQ(install->GetUrl(), "/update/nimbus");
    EXPECT_FALSE(game->SyncActiveOperations(Ops{{"update", "/update/nimbus"}}));
    // Paths that lead elsewhere are not followed.
    EXPECT_FALSE(game->SyncActiveOperations(Ops{{"install", "http://elsewhere.invalid/x"}, {"backfill", "/b\x01"}}));
    EXPECT_EQ(install->GetUrl(), "/update/nimbus");
    // Jobs the client does not follow share one ignored operation.
    game->SyncActiveOperations(Ops{{"repair", "/r"}, {"move", "/m"}, {"Update", "/u"}, {"modify", "/x"}});
    game->SyncActiveOperations(Ops{{"repair", "/r"}});
    EXPECT_EQ(game->GetOperationCount(), before + 3);  // install, backfill, one ignored
    EXPECT_EQ(game->StartOperation(Agent::AGENT_OP_INSTALL).Get(), install.Get());

    Scoped<Agent::GameResource> isolated(new Agent::GameResource("quiet", handler, true));
    EXPECT_FALSE(isolated->SyncActiveOperations(Ops{{"update", "/update/quiet"}}));
    EXPECT_EQ(isolated->GetOperationCount(), 0u);

    // A response_uri that is not a resource path is not taken.
    Scoped<Agent::Operation> backfill = game->FindOperation(Agent::AGENT_OP_BACKFILL);
    backfill->SetPhase(Agent::PHASE_INITIALIZATION);
    backfill->SetUrl("");
    for (const char* uri : {"http://elsewhere.invalid/x", "/job\x1f", ""}) {
        Agent::ParsedData reply;
        reply.SetString("response_uri", uri);
        backfill->HandleServerResponse(200, &reply);
        EXPECT_EQ(backfill->GetUrl(), "") << uri;
        backfill->SetPhase(Agent::PHASE_INITIALIZATION);
    }
    handler->Clear();
}

TEST(GameResource, ConfigurationChangesAsATable) {
    struct Case {
        const char* name;
        const char* settings;
        bool startsInstall;
        std::vector<std::string> languages;
    };
    const Case cases[] = {
        {"licence", R"({"eula":true})", true, {"enUS", "enUS"}},
        {"folder", R"({"game_dir":"/games/nimbus"})", true, {"enUS", "enUS"}},
        {"expansion only", R"({"expansionLevel":3})", false, {"enUS", "enUS"}},
        {"nothing", R"({"unknown":1})", false, {"enUS", "enUS"}},
        {"force", R"({"force_interrupt":false})", true, {"enUS", "enUS"}},
        {"remove absent language", R"({"remove_language":"frFR"})", false, {"enUS", "enUS"}},
        {"remove listed twice", R"({"remove_language":"enUS"})", true, {}},
        {"add present language", R"({"add_language":"enUS"})", false, {"enUS", "enUS"}},
        {"mistyped", R"({"eula":"yes","game_dir":7})", false, {"enUS", "enUS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped<Agent::PolicyHandler> handler(new Agent::PolicyHandler());
        Scoped<Agent::GameResource> game(new Agent::GameResource("nimbus", handler, true));
        {
            Agent::ScopedGameDataHandle h = game->GetGameData()->CreateScopedHandle();
            h.GetLocalInfo().additionalLanguages = {"enUS", "enUS"};
        }
        Agent::ParsedData data;
        ASSERT_TRUE(data.Parse(c.settings));
        game->ModifyConfiguration(data);
        EXPECT_EQ(bool(game->FindOperation(Agent::AGENT_OP_INSTALL)), c.startsInstall);
        Agent::ScopedGameDataHandle h = game->GetGameData()->CreateScopedHandle();
        EXPECT_EQ(h.GetLocalInfo().additionalLanguages, c.languages);
        handler->Clear();
    }
}

TEST(AgentManagerInterface, PostsInOrderShutdownOnceIsolatedWithoutGamesList) {
    StandIn s(Scenario({{"games", json::object()}}));
    ASSERT_TRUE(s.Running());
    Finder finder;
    finder.PointAt(s);
    Client c(finder, true);
    c.manager.Initialize();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 5; ++n)
                c.manager.SimpleCommand("/echo?t=" + std::to_string(t) + "&n=" + std::to_string(n), "", nullptr);
        });
    for (auto& t : threads) t.join();
    Drain(c);
    int next[8] = {};
    for (const json& e : s.Events("request")) {
        const std::string path = e.value("path", "");
        int t = 0, n = 0;
        if (std::sscanf(path.c_str(), "/echo?t=%d&n=%d", &t, &n) != 2) continue;
        EXPECT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
    }
    for (int t = 0; t < 8; ++t) EXPECT_EQ(next[t], 5);
    c.manager.GetInstalledGames();
    Drain(c);
    c.manager.Shutdown();
    c.manager.Shutdown();
    EXPECT_EQ(Requests(s, "DELETE", "/agent").size(), 1u);
    EXPECT_TRUE(Requests(s, "GET", "/game").empty()) << "isolated mode polled the games list";
}

}  // namespace
