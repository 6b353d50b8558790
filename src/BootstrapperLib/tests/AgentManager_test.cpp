// The setup program's Agent manager against the stand-in Agent over real transports: the records
// it keeps per uid, the waits and their zones, the install form settled through the controller,
// and the desktop application's launch (the desktop stand-in records what it was started with).
#include "Bootstrapper/AgentManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "Bootstrapper/Errors.h"
#include "Bootstrapper/InstallerCommandLine.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/Settings.h"
#include "Localization/Localization.h"
#include "Ostrel/CodeSign.h"
#include "UI/Screen.h"
#include "UI/Widgets.h"
#include "agent_standin.h"
#include "platform/bundle.h"
#include "prl/log/Log.h"
#include "prl/log/Sink.h"
#include "test_support/wait.h"

namespace {

using Bootstrapper::AgentManager;
using Bootstrapper::EventInfo;
using Bootstrapper::GuiController;
using agent_standin::StandIn;
using nlohmann::json;

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the next line runs. Earlier content is replaced.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using test_support::WaitUntil;

// Python's sorted compact json.dumps, the stand-in's own way of writing JSON.
std::string PyDumps(const json& value) {
    // The process id keeps test programs that run side by side from writing each other's file.
    const std::string path = "/tmp/agmgr_py_" + std::to_string(getpid()) + ".json";
    Write(path, value.dump());
    // The value travels through a file rather than the command line, so quotes inside the JSON
    // need no shell escaping. Only the fixed script stands between the single quotes.
    const std::string cmd = "python3 -c 'import json,sys;print(json.dumps(json.load(open(sys.argv[1])),sort_keys=True,"
                            "separators=(\",\",\":\")),end=\"\")' " + path;
    // Stays empty if the pipe cannot be opened, which then shows up as a mismatch in the
    // comparison that asked for the text.
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    // pclose has waited for Python to end, so nothing reads the file any more.
    std::remove(path.c_str());
    return out;
}

// Collects log messages for as long as it exists. The tests create it after their World, so lines
// logged while that was being built are not counted, and it is unregistered before the manager
// goes away. The mutex is needed because the manager's work logs from other threads than the one
// that counts.
struct LogLines : prl::log::Sink {
    LogLines() { prl::log::RegisterSink(this); }
    ~LogLines() override { prl::log::UnregisterSink(this); }
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(entry.message);
    }
    // Counts the lines that begin with the prefix: rfind with position 0 can match at the very
    // start and nowhere else. A line holding the same words further in is not counted, so the
    // tests can leave out a varying tail such as a duration.
    int Count(const std::string& prefix) {
        std::lock_guard<std::mutex> hold(lock);
        return int(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::string Dump() {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// Hands the controller's actions to the manager, as the state machine does.
struct ForwardingMachine : Bootstrapper::BootstrapInterface {
    // Not owned. World sets it once its manager exists, and whoever replaces that manager must set
    // it again, since every forwarded action goes through this pointer.
    AgentManager* manager = nullptr;
    void RunInThread() override {}
    bool IsRunning() const override { return true; }
    bool TryStopThread() override { return true; }
    void Quit() override {}
    void LocaleSelected() override {}
    void StartInstall() override { manager->FinalizeInstall(); }
    void SetInstallationPath(const std::string& path) override { manager->SetInstallPath(path); }
    void SetCreateShortcut(bool create) override { manager->SetShortcutMode(create); }
    void SetClientRunOnStartupMode(bool run) override { manager->SetClientRunOnStartupMode(run); }
    bool HasInstallContext() const override { return manager->HasInstallContext(); }
    bool IsSetupMode() const override { return true; }
    std::shared_ptr<Bootstrapper::Locator> GetLocator() const override { return nullptr; }
};

// A controller without a window: the display hooks do nothing, while its state, zone and screens
// can still be read by the tests. The factory given to the base hands out the machine it was
// passed instead of making one, so World keeps its own handle on the same machine.
struct TestController : GuiController {
    explicit TestController(std::shared_ptr<ForwardingMachine> machine)
        : GuiController([machine](GuiController*) { return machine; }) {}
    void Display() override {}
    bool ShowSelectFolderUI(std::string&, const std::string&) override { return false; }
    void UpdateScreen() override {}
    void ShowNativeError() override {}
    void Shutdown() override {}
    void SetWindowTitle() const override {}
    void Exit() override {}
    void Move(float, float) override {}
    void Minimize() override {}
};

// A run's world: private home and data folders, the stand-in Agent found through the override
// file beside the program, a Locator, the manager and a controller.
struct World {
    explicit World(json scenario = json::object(), bool jobs = true) {
        home = agent_standin::MakeTempDir("agmgr");
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        mkdir((home + "/share").c_str(), 0755);
        mkdir((home + "/config").c_str(), 0755);
        mkdir((home + "/Applications").c_str(), 0755);
        // json{} is a null value, not an empty object. With jobs off nothing would turn it into
        // one, and the scenario would be written out as "null".
        if (!scenario.is_object()) scenario = json::object();
        if (jobs) scenario["jobs"] = true;
        agent_standin::Options o;
        o.scenario = scenario.dump();
        standIn = std::make_unique<StandIn>(o);
        mkdir(standIn->Bundle().c_str(), 0755);
        const std::string program = home + "/Parlon Setup.app";
        mkdir(program.c_str(), 0755);
        // The file shares its folder and base name with processpath below: Setup.app and
        // Setup.DEBUG.
        Write(home + "/Setup.DEBUG", "agentdir=" + standIn->Dir() + "\n");
        Bootstrapper::InstallerCommandLineArguments options;
        options.processpath = home + "/Setup.app";
        locator = std::make_shared<Bootstrapper::Locator>(options, program);
        manager = std::make_unique<AgentManager>(locator);
        // Set before the controller exists, so that no action of the controller can meet a null
        // manager.
        machine->manager = manager.get();
        controller = std::make_unique<TestController>(machine);
    }
    ~World() {
        if (controller) controller->m_quit = true;
        manager.reset();
        controller.reset();
        standIn.reset();
        std::system(("rm -rf '" + home + "'").c_str());
    }
    bool Start() {
        if (!standIn->Running()) return false;
        manager->StartAgent(Transport::TRANSPORT_CURL, "");
        return true;
    }
    // The requests of one method and path, in order.
    std::vector<json> Requests(const std::string& method, const std::string& path) const {
        std::vector<json> out;
        for (const json& e : standIn->Events("request"))
            if (e.value("method", "") == method && e.value("path", "") == path) out.push_back(e);
        return out;
    }
    // What the stand-in was asked, for failure messages.
    std::string Dump() const {
        std::string out = "controller state " + std::to_string(int(controller->State())) + "; requests:";
        for (const json& e : standIn->Events("request"))
            out += "\n  " + e.value("method", "") + " " + e.value("path", "") + " " +
                   std::to_string(e.value("status", 0)) + " " + e.value("body", "");
        return out;
    }
    // Runs the controller's ticks on this thread until done() or the deadline.
    bool TickUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = test_support::WaitDeadline()) {
        // Each round ticks before it asks, so done() sees the state after at least one tick.
        // Conditions that depend on the controller's state need this instead of a plain WaitUntil,
        // because no other thread ticks it.
        return WaitUntil([&] {
            controller->Tick();
            return done();
        }, deadline);
    }

    std::string home;
    std::unique_ptr<StandIn> standIn;
    std::shared_ptr<Bootstrapper::Locator> locator;
    // Created by its initializer, so it is there before the constructor's body stores the manager
    // in it and hands it to the controller.
    std::shared_ptr<ForwardingMachine> machine = std::make_shared<ForwardingMachine>();
    std::unique_ptr<AgentManager> manager;
    std::unique_ptr<TestController> controller;
};

class AgentManagerTest : public ::testing::Test {
protected:
    // These settings are global to the process. They are put back before each test, so a test does
    // not depend on what the one before it left behind.
    void SetUp() override {
        platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
        Bootstrapper::Localization::SetActiveLocale("enUS");
        Bootstrapper::Settings::Get().hasInterstitial = false;
        Bootstrapper::InitializeErrors();
    }
};

// The byte figures are lists whose entries are added up in the client's record. In the install
// test further down, {100, 150} of {400, 600} is read back as 250 of 1000.
Agent::Scoped<Agent::InstallProgressInfo> Progress(double fraction, std::vector<int64_t> done,
                                                   std::vector<int64_t> total) {
    Agent::Scoped<Agent::InstallProgressInfo> p(new Agent::InstallProgressInfo());
    p->progress = fraction;
    p->downloadCurrent = std::move(done);
    p->downloadTotal = std::move(total);
    return p;
}

// The target decides which record takes the error: "parlon" the client's, "agent" both, and an
// unrelated uid neither, as the table in the next test spells out.
Agent::AgentErrorData Error(const std::string& target, int code, Bootstrapper::ErrorDetails details = {}) {
    Agent::AgentErrorData e;
    e.target = target;
    e.code = code;
    e.details = std::move(details);
    return e;
}

// --- the records ---

TEST_F(AgentManagerTest, RecordsFollowTheirUidOnly) {
    // The manager is never started here. The test calls its callbacks directly, so the order and
    // the number of events are exactly those of the table.
    World w(json{}, false);
    AgentManager& m = *w.manager;
    // One callback and the state it must leave behind in two freshly reset records, including
    // whether each record's event was signalled. A missing signal matters as much as a wrong
    // value, since a waiting thread would sleep on.
    struct Case {
        const char* what;
        std::function<void()> call;
        int clientError, agentError, clientStatus, agentStatus;
        bool clientDone, clientComplete, agentComplete, clientSignalled, agentSignalled;
    };
    // The uid "parlon" is matched without regard to case and leads to the client's record,
    // "ostrel_update_agent" to the Agent's. An Agent process failure lands in both, because a
    // client wait cannot go on without the Agent either. An uninstall wakes the client's wait
    // whatever its uid.
    const std::vector<Case> cases = {
        {"unrelated status", [&] { m.OnStatusChanged("nimbus", 7); }, 0, 0, 0, 0, false, false, false, false, false},
        {"unrelated error", [&] { m.OnErrorReported(Error("nimbus", 2201)); }, 0, 0, 0, 0, false, false, false, false,
         false},
        {"unrelated progress", [&] { m.OnInstallProgress("nimbus", Progress(0.5, {1}, {2})); }, 0, 0, 0, 0, false,
         false, false, false, false},
        {"unrelated completion", [&] { m.OnUpdateComplete("nimbus", true); }, 0, 0, 0, 0, false, false, false, false,
         false},
        {"client status, any case", [&] { m.OnStatusChanged("PARLON", 1008); }, 0, 0, 1008, 0, false, false, false,
         true, false},
        {"agent status", [&] { m.OnStatusChanged("ostrel_update_agent", 3); }, 0, 0, 0, 3, false, false, false, false,
         true},
        {"client error", [&] { m.OnErrorReported(Error("parlon", 2201)); }, 2201, 0, 0, 0, false, false, false, true,
         false},
        {"the Agent process failed", [&] { m.OnErrorReported(Error("agent", 2)); }, 2, 2, 0, 0, false, false, false,
         true, true},
        {"launch done", [&] { m.OnOperationStatus("parlon", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_RUNNING); }, 0, 0,
         0, 0, true, false, false, true, false},
        // Not done, but it ends a launch's wait.
        {"launch ended is not done",
         [&] { m.OnOperationStatus("parlon", Agent::AGENT_OP_EXECUTE, Agent::OPERATION_NOT_RUNNING); }, 0, 0, 0, 0,
         false, false, false, true, false},
        {"registration done, undetermined uid",
         [&] { m.OnOperationStatus("plx_undetermined_", Agent::AGENT_OP_REGISTER, Agent::OPERATION_NOT_RUNNING); }, 0,
         0, 0, 0, true, false, false, true, false},
        {"client update complete", [&] { m.OnClientUpdateComplete("parlon", "1.0"); }, 0, 0, 0, 0, false, true, false,
         true, false},
        {"agent update complete, flag false", [&] { m.OnUpdateComplete("ostrel_update_agent", false); }, 0, 0, 0, 0,
         false, false, true, false, true},
        {"uninstalled, any uid", [&] { m.OnGameUninstalled("nimbus"); }, 0, 0, 0, 0, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.GetClientInfo().Reset();
        m.GetAgentInfo().Reset();
        // A zero wait takes a pending signal if there is one. Looping until it finds none keeps a
        // signal raised by the previous row from being credited to this one.
        while (Ostrel::Lock::EventWait(0, m.GetClientInfo().event)) {}
        while (Ostrel::Lock::EventWait(0, m.GetAgentInfo().event)) {}
        c.call();
        EXPECT_EQ(m.GetClientInfo().errorCode, c.clientError);
        EXPECT_EQ(m.GetAgentInfo().errorCode, c.agentError);
        EXPECT_EQ(m.GetClientInfo().status, c.clientStatus);
        EXPECT_EQ(m.GetAgentInfo().status, c.agentStatus);
        EXPECT_EQ(m.GetClientInfo().operationDone, c.clientDone);
        EXPECT_EQ(m.GetClientInfo().updateComplete, c.clientComplete);
        EXPECT_EQ(m.GetAgentInfo().updateComplete, c.agentComplete);
        // Polls without blocking: a non-null answer means that the call under test signalled the
        // event.
        EXPECT_EQ(Ostrel::Lock::EventWait(0, m.GetClientInfo().event) != nullptr, c.clientSignalled);
        EXPECT_EQ(Ostrel::Lock::EventWait(0, m.GetAgentInfo().event) != nullptr, c.agentSignalled);
    }
    // A clear of another code leaves the error; of the same code removes it.
    m.OnErrorReported(Error("parlon", 2201));
    m.OnErrorCleared("parlon", 2202);
    EXPECT_EQ(m.GetClientInfo().errorCode, 2201);
    m.OnErrorCleared("parlon", 2201);
    EXPECT_EQ(m.GetClientInfo().errorCode, 0);
}

// The three ways out of a wait: false once the work is complete, an AgentException on an error,
// and true when the controller quits. TrackProgress blocks, so each wait runs on a thread of its
// own while this one feeds it.
TEST_F(AgentManagerTest, TrackProgressEndsOnCompletionErrorOrQuit) {
    World w(json{}, false);
    AgentManager& m = *w.manager;
    EventInfo& client = m.GetClientInfo();
    // Atomic because this thread writes it while the waiting thread reads it.
    std::atomic<double> progress{0};

    // Completion (its flag not looked at) ends the wait; the progress reached the zone.
    client.Reset();
    // The launch policy is needed. A deferred task would first run inside get(), and the zone
    // awaited below would never appear.
    auto done = std::async(std::launch::async, [&] {
        return m.TrackProgress(w.controller.get(), GuiController::ZONE_UPDATECLIENT, client, progress);
    });
    progress = 0.4;
    // A wake-up with no change in the record: the wait must pass on the progress and go back to
    // waiting, not take the signal for the end.
    Ostrel::Lock::EventSet(client.event);
    ASSERT_TRUE(WaitUntil([&] { return w.controller->GetZone() == GuiController::ZONE_UPDATECLIENT; }));
    m.OnUpdateComplete("parlon", false);
    EXPECT_FALSE(done.get());

    // An error with target "agent" ends a client wait with that code and its details.
    client.Reset();
    // The exception is caught on the waiting thread and turned into its code and details. Code 0
    // stands for a wait that ended without throwing.
    auto failed = std::async(std::launch::async, [&] {
        try {
            m.TrackProgress(w.controller.get(), GuiController::ZONE_UPDATECLIENT, client, progress);
        } catch (const Bootstrapper::AgentException& e) {
            return std::make_pair(int(e.m_agentCode), e.m_details);
        }
        return std::make_pair(0, Bootstrapper::ErrorDetails());
    });
    // This may run before the other thread has reached the wait. The error is kept in the record,
    // so the wait must end on it in either order.
    m.OnErrorReported(Error("agent", 2, {{"filename", "/x/Agent.app"}}));
    const auto thrown = failed.get();
    EXPECT_EQ(thrown.first, 2);
    EXPECT_EQ(thrown.second, (Bootstrapper::ErrorDetails{{"filename", "/x/Agent.app"}}));

    // Quit ends it without throwing.
    client.Reset();
    auto quit = std::async(std::launch::async, [&] {
        return m.TrackProgress(w.controller.get(), GuiController::ZONE_UPDATECLIENT, client, progress);
    });
    // No event is signalled along with the flag, so the wait has to look at m_quit by itself and
    // cannot sleep on the event alone.
    w.controller->m_quit = true;
    EXPECT_TRUE(quit.get());
}

// Errors 805 and 806 are impediments, which are logged and waited out, while 811 is thrown.
// Calling CheckUpdateErrorCode directly, with the code put into the record by hand, replaces the
// polling of a real update.
TEST_F(AgentManagerTest, ImpedimentsAreLoggedOncePerCodeAndResolved) {
    World w(json{}, false);
    AgentManager& m = *w.manager;
    LogLines log;
    EventInfo& agent = m.GetAgentInfo();
    agent.Reset();
    for (int code : {805, 805, 806, 806, 805}) {
        agent.errorCode = code;
        m.CheckUpdateErrorCode(agent);
    }
    // Five checks, three lines: 805 is new, its repeat is silent, 806 is new, its repeat is
    // silent, and the return to 805 counts as new again.
    EXPECT_EQ(log.Count("Impediment received, but not handled: "), 3) << log.Dump();
    agent.errorCode = 0;
    m.CheckUpdateErrorCode(agent);
    // The second check with no error finds no open impediment, so the resolution is logged once
    // and not on each later poll.
    m.CheckUpdateErrorCode(agent);
    EXPECT_EQ(log.Count("Agent update impedimente resolved in "), 1) << log.Dump();
    agent.errorCode = 811;
    EXPECT_THROW(m.CheckUpdateErrorCode(agent), Bootstrapper::AgentException);
}

// --- against the stand-in ---

TEST_F(AgentManagerTest, AgentSelfUpdateWaitsOutImpediment805) {
    const json steps = json::array({{{"state", 1002}, {"progress", 0.2}},
                                    {{"state", 1002}, {"progress", 0.3}, {"error", 805}},
                                    {{"state", 1002}, {"progress", 0.3}, {"error", 805}},
                                    {{"state", 1002}, {"progress", 0.7}, {"error", 0}}});
    World w(json{{"self_update", steps}});
    LogLines log;
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(w.manager->GetAgentUser(), std::to_string(geteuid()));
    EXPECT_EQ(w.manager->GetAgentSession(), "standin-session");
    // False means that the update ended by itself and not through a quit.
    EXPECT_FALSE(w.manager->UpdateAgentTracked(w.controller.get())) << log.Dump();
    EXPECT_EQ(log.Count("Impediment received, but not handled: "), 1) << log.Dump();
    EXPECT_EQ(log.Count("Agent update impedimente resolved in "), 1) << log.Dump();
    EXPECT_EQ(w.controller->GetZone(), GuiController::ZONE_UPDATEAGENT);
}

TEST_F(AgentManagerTest, AgentSelfUpdateWithoutFiguresEndsOnTheStalledError) {
    World w(json{});  // GET /agent carries no self-update figures
    LogLines log;
    ASSERT_TRUE(w.Start());
    // Given in milliseconds. The log line below shows whole seconds, so 1500 appears there as 1 s.
    w.manager->SetAgentUpdateSilenceLimit(1500);
    // Stays 0 if no exception comes, which the comparison below then reports along with the log.
    int code = 0;
    try {
        w.manager->UpdateAgentTracked(w.controller.get());
    } catch (const Bootstrapper::AgentException& e) {
        code = int(e.m_agentCode);
    }
    EXPECT_EQ(code, int(AgentErrors::AGT_ERROR_TRANSFER_STALLED)) << log.Dump();
    EXPECT_EQ(log.Count("The Agent sent no update figures for 1 s; ending the wait"), 1) << log.Dump();
    // Shows that the manager was asking the Agent all along, so the silence lay in the answers and
    // not in a lack of questions.
    EXPECT_FALSE(w.Requests("GET", "/agent").empty()) << w.Dump();
}

TEST_F(AgentManagerTest, UnknownTransportFallsBackToTheDefault) {
    World w(json{{"games", json::object()}});
    ASSERT_TRUE(w.standIn->Running());
    LogLines log;
    // 99 names no transport. The start must still succeed, and the user read back below is the
    // same as over a transport that was named outright.
    w.manager->StartAgent(99, "");
    EXPECT_EQ(log.Count("Unknown Agent transport 99; using HTTP, then the named pipe"), 1) << log.Dump();
    EXPECT_EQ(w.manager->GetAgentUser(), std::to_string(geteuid()));
}

// Each half has a block of its own, so the first World is torn down before the second one sets the
// process's environment anew.
TEST_F(AgentManagerTest, ClientQueriesOfAKnownAndAnUnknownClient) {
    {
        World w(json{{"games", {{"parlon", {{"installed", true}, {"playable", true}, {"branch", "beta"},
                                        {"install_dir", "/opt/games/parlon"}}}}}});
        ASSERT_TRUE(w.Start());
        EXPECT_TRUE(w.manager->ClientExists(w.controller.get()));
        EXPECT_FALSE(w.manager->IsClientPreInstall());
        EXPECT_FALSE(w.manager->IsClientUpdating());
        EXPECT_FALSE(w.manager->ClientRunning());
        EXPECT_EQ(w.manager->GetClientBranch(), "beta");
        w.manager->SetClientBranchToRetail();
        w.manager->SetSelectedLanguage("deDE");
        // The two setters may return before their requests have arrived, so the test waits for
        // both. The order in which they came is checked as well: the branch first, then the
        // language.
        ASSERT_TRUE(WaitUntil([&] { return w.Requests("POST", "/game/parlon").size() == 2; }));
        const auto posts = w.Requests("POST", "/game/parlon");
        // Retail is asked for as a branch with an empty name, not by leaving the key out.
        EXPECT_EQ(posts[0]["body"], PyDumps({{"branch", ""}}));
        EXPECT_EQ(posts[1]["body"], PyDumps({{"selected_locale", "deDE"}}));
    }
    {
        World w(json{{"games", json::object()}});
        ASSERT_TRUE(w.Start());
        EXPECT_FALSE(w.manager->ClientExists(w.controller.get()));
        EXPECT_EQ(w.manager->GetClientBranch(), "");
        // Quit already set: no wait at all.
        w.controller->m_quit = true;
        EXPECT_FALSE(w.manager->ClientExists(w.controller.get()));
    }
}

// The client is installed before the run begins, which gives the plain update zone. An update that
// follows an install made by the same run uses the web zone instead, as
// FolderGivenUpFrontInstallsWithoutTheForm checks.
TEST_F(AgentManagerTest, UpdateClientTracksItsZoneByInstallKind) {
    World w(json{{"games", {{"parlon", {{"installed", true}, {"playable", true}}}}}});
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.manager->ClientExists(w.controller.get()));
    EXPECT_FALSE(w.manager->UpdateClientTracked(w.controller.get()));
    EXPECT_EQ(w.controller->GetZone(), GuiController::ZONE_UPDATECLIENT);
    EXPECT_EQ(w.Requests("POST", "/update").size(), 1u);
    EXPECT_EQ(w.manager->GetClientInfo().bytesTotal, 1000u);
}

TEST_F(AgentManagerTest, ClientErrorDuringUpdateThrowsItsCode) {
    // The second step carries the error, so it reaches the client's record while the update is
    // already being waited for.
    World w(json{{"games", {{"parlon", {{"installed", true}}}}},
             {"driver", {{"steps", json::array({{{"progress", 0.1}}, {{"progress", 0.2}, {"error", 2201}}})}}}});
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.manager->ClientExists(w.controller.get()));
    try {
        w.manager->UpdateClient(w.controller.get());
        // Without this line a call that returned normally would let the test pass.
        ADD_FAILURE() << "no exception";
    } catch (const Bootstrapper::AgentException& e) {
        EXPECT_EQ(int(e.m_agentCode), 2201);
    }
}

// --- the install form ---

Agent::InstallForm Form(const std::string& gameDir, bool eula, bool finalized, int pathError = 0) {
    // A form as the Agent would send it. The default folder ends in a slash, so joined with the
    // folder name it gives "/Applications/Parlon". A pathError of 0 means that the Agent has
    // nothing against the folder.
    Agent::InstallForm f;
    f.installPath.chosenFolder = gameDir;
    f.installPath.defaultFolder = "/Applications/";
    f.installPath.folderName = "Parlon";
    f.installPath.error = pathError;
    f.eula.accepted = eula;
    f.finalized = finalized;
    f.language.chosen = {"enUS"};
    return f;
}

// Drives the install context without an Agent. UpdateRequestInfo merges a form into the request
// and answers whether there is now something to send, so false covers both "all agreed" and "the
// user has to act". Each block starts from a new context, because confirmation, licence and
// languages are remembered inside it.
TEST_F(AgentManagerTest, FormCases) {
    using Bootstrapper::SimpleInstallContext;
    {
        // An empty folder gets default + dirname and is sent, not shown.
        SimpleInstallContext c(nullptr, "parlon", "u", "p", "enUS", "eu");
        EXPECT_TRUE(c.UpdateRequestInfo(Form("", true, false)));
        EXPECT_EQ(c.CopyRequest().installFolder, "/Applications/Parlon");
        // An unaccepted licence is no change until the user confirms; then it is accepted.
        EXPECT_FALSE(c.UpdateRequestInfo(Form("/Applications/Parlon", false, false)));
        EXPECT_FALSE(c.CopyRequest().licenceAccepted);
        // Confirming sets the licence and the finalized mark together; before it, the form alone
        // could set neither.
        c.BeginInstall();
        EXPECT_TRUE(c.CopyRequest().licenceAccepted);
        EXPECT_TRUE(c.CopyRequest().finalized);
        // Confirmed: a form that is not finalized yet is a change; the Agent's path error withdraws.
        EXPECT_TRUE(c.UpdateRequestInfo(Form("/Applications/Parlon", true, false)));
        // The form now matches the request in full, so there is nothing left to send. The same
        // form with error 804 is no reason to send either, but takes the confirmation back.
        EXPECT_FALSE(c.UpdateRequestInfo(Form("/Applications/Parlon", true, true)));
        EXPECT_FALSE(c.UpdateRequestInfo(Form("/Applications/Parlon", true, true, 804)));
        EXPECT_FALSE(c.IsUserConfirmed());
        EXPECT_FALSE(c.CopyRequest().finalized);
    }
    {
        // A confirmed folder meets a form that still names the folder the Agent refused before: the
        // refusal is not this folder's, which is sent, still confirmed.
        SimpleInstallContext c(nullptr, "parlon", "u", "p", "enUS", "eu");
        c.SetInstallPath("/Games/Parlon");
        c.BeginInstall();
        EXPECT_TRUE(c.UpdateRequestInfo(Form("/Deep/Games/Parlon", true, false, 2800)));
        EXPECT_TRUE(c.IsUserConfirmed());
        EXPECT_TRUE(c.CopyRequest().finalized);
        // Letter case and the trailing slash are ignored when the form's folder is compared with
        // the chosen one. This refusal therefore does concern "/Games/Parlon", and the
        // confirmation goes.
        EXPECT_FALSE(c.UpdateRequestInfo(Form("/games/parlon/", true, false, 2800)));
        EXPECT_FALSE(c.IsUserConfirmed());
    }
    {
        // A licence met unaccepted is named on the forms that follow once this run's Install
        // accepted it (the folder refused, the form comes back), in a later context of the run
        // too; one accepted before the run is not named.
        const std::string dir = agent_standin::MakeTempDir("agmgr_licence"), folder = dir + "/Parlon";
        const std::string url = "https://example.invalid/licence";
        // Builds a new form on every call, as each one is handed over to the context that receives
        // it.
        auto form = [&](bool eula, int error) {
            Agent::Scoped<Agent::InstallForm> f(new Agent::InstallForm(Form(folder, eula, false, error)));
            f->eula.url = url;
            return f;
        };
        SimpleInstallContext c(nullptr, "parlon", "u", "p", "enUS", "eu");
        c.SetInstallPath(folder);
        c.BeginInstall();
        // The context is already confirmed when it meets the unaccepted licence, which is the
        // moment at which this run accepts it.
        c.OnInstallFormRequest(form(false, 0));
        EXPECT_EQ(c.LastFormInfo(folder).licenceUrl, url);
        c.OnInstallFormRequest(form(true, 2205));
        EXPECT_EQ(c.LastFormInfo(folder).licenceUrl, url);
        SimpleInstallContext next(nullptr, "parlon", "u", "p", "enUS", "eu");
        // The licence is carried from one context to the next by hand here. The context after this
        // one gets no such handover and meets a licence that is already accepted, so it has no
        // address to name.
        next.SetLicence(c.Licence());
        next.OnInstallFormRequest(form(true, 0));
        EXPECT_EQ(next.LastFormInfo(folder).licenceUrl, url);
        SimpleInstallContext earlier(nullptr, "parlon", "u", "p", "enUS", "eu");
        earlier.OnInstallFormRequest(form(true, 0));
        EXPECT_EQ(earlier.LastFormInfo(folder).licenceUrl, "");
        std::filesystem::remove_all(dir);
    }
    {
        // Languages from the form's defaults once; the same form again is no change.
        SimpleInstallContext c(nullptr, "parlon", "u", "p", "enUS", "eu");
        Agent::InstallForm f = Form("/Applications/Parlon", true, false);
        // Without chosen languages the form's defaults take over, even from the language the
        // context was built with: frFR replaces enUS.
        f.language.chosen.clear();
        f.language.defaultLanguages = {"frFR"};
        EXPECT_TRUE(c.UpdateRequestInfo(f));
        EXPECT_EQ(c.CopyRequest().additionalLanguages, std::vector<std::string>{"frFR"});
        EXPECT_EQ(c.CopyRequest().chosenLanguage, "frFR");
        EXPECT_FALSE(c.UpdateRequestInfo(f));
        // The content source follows the form's torrent.
        f.contentSource.torrent = "magnet:x";
        c.UpdateRequestInfo(f);
        EXPECT_EQ(c.CopyRequest().contentSource, "magnet:x");
    }
    {
        // The same folder in another letter case, the same shortcut mode: nothing to send.
        SimpleInstallContext c(nullptr, "parlon", "u", "p", "enUS", "eu");
        c.SetInstallPath("/Applications/Parlon");
        // Reading the mark also clears it, which is why the next check can tell that the second
        // path changed nothing.
        EXPECT_TRUE(c.TakeRequestChanged());
        c.SetInstallPath("/applications/PARLON");
        EXPECT_FALSE(c.TakeRequestChanged());
        // The spelling given first is kept when a later one differs in letter case alone.
        EXPECT_EQ(c.CopyRequest().installFolder, "/Applications/Parlon");
        // Shortcuts are on from the start, sent as "all", so asking for them is no change; turning
        // them off is one and is sent as "none".
        c.SetShortcutMode(true);
        EXPECT_FALSE(c.TakeRequestChanged());
        c.SetShortcutMode(false);
        EXPECT_TRUE(c.TakeRequestChanged());
        EXPECT_EQ(c.CopyRequest().shortcut, "none");
    }
    // A chosen folder, the product's folder name and the location that should be left once that
    // name is taken off the end.
    struct Location {
        const char* folder;
        const char* dirName;
        const char* location;
    };
    // One trailing component is removed, and only if it equals the name as a whole.
    // "/home/u/Parlon/Games/Parlon" loses its last part but keeps the earlier "Parlon", and
    // "/x/MyParlon" is left alone. "/Parlon" becomes the root and not an empty string, a bare
    // "Parlon" has no parent to fall back to, and an empty name removes nothing.
    for (const Location& l : std::vector<Location>{{"/Applications/Parlon", "Parlon", "/Applications"},
                                                   {"/Parlon", "Parlon", "/"},
                                                   {"Parlon", "Parlon", "Parlon"},
                                                   {"/home/u/Parlon/Games/Parlon", "Parlon", "/home/u/Parlon/Games"},
                                                   {"/home/u/Parlon/Games", "Parlon", "/home/u/Parlon/Games"},
                                                   {"/x/MyParlon", "Parlon", "/x/MyParlon"},
                                                   {"/Applications/Parlon", "", "/Applications/Parlon"}}) {
        EXPECT_EQ(Bootstrapper::InstallLocation(l.folder, l.dirName), l.location) << l.folder;
    }
    // The volume of the nearest existing folder.
    const std::string dir = agent_standin::MakeTempDir("agmgr_space");
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize, which makes the
    // product a number of bytes.
    const int64_t free = int64_t(st.f_bavail) * int64_t(st.f_frsize);
    // Neither "Parlon" nor "Sub" exists, so the measurement has to climb to the folder created
    // above.
    const int64_t measured = Bootstrapper::GetAvailableSpace(dir + "/Parlon/Sub");
    EXPECT_GT(measured, 0);
    // Other programs may write to the volume between the two measurements, so a difference below 1
    // GiB is accepted.
    EXPECT_LT(std::llabs(measured - free), int64_t(1) << 30);
    EXPECT_EQ(Bootstrapper::GetAvailableSpace("not/an/absolute/folder"), 0);
    Agent::InstallForm f = Form("C:\\Games\\Parlon", true, false);
    f.installPath.folderName = "Parlon";
    // Of the two figures the first becomes the required size. The backslashes of the path come out
    // as forward slashes, with the product's folder removed.
    f.installPath.requiredSpace = {123, 1009};
    const Bootstrapper::InstallFormInfo info = Bootstrapper::MakeInstallFormInfo(f);
    EXPECT_EQ(info.installLocation, "C:/Games");
    EXPECT_EQ(info.requiredSize, 123u);
    EXPECT_TRUE(info.ready);
    EXPECT_FALSE(info.pathTooLong);
    // A folder whose storage's index would pass 255 bytes is refused with that reason; one byte
    // shorter is accepted, and an error of the Agent's own stays as it is.
    for (const auto& [length, tooLong] : std::vector<std::pair<size_t, bool>>{{239, false}, {240, true}, {244, true}}) {
        // "/tmp/" is five characters long, so the folder has exactly the given length. A length of
        // 239 passes and 240 does not, which puts the index path 16 bytes beyond the folder: 239 +
        // 16 = 255 still fits, 240 + 16 = 256 does not.
        const std::string folder = "/tmp/" + std::string(length - 5, 'l');
        SCOPED_TRACE(folder.size());
        const Bootstrapper::InstallFormInfo checked = Bootstrapper::MakeInstallFormInfo(Form(folder, true, false));
        EXPECT_EQ(checked.pathTooLong, tooLong);
        EXPECT_EQ(checked.errorCode, tooLong ? 2800 : 0);
        EXPECT_EQ(Bootstrapper::MakeInstallFormInfo(Form(folder, true, false, 801)).errorCode, 801);
        // Error 2800 from the Agent does not set the flag by itself. It follows the folder's own
        // length, so with 239 bytes it stays false.
        EXPECT_EQ(Bootstrapper::MakeInstallFormInfo(Form(folder, true, false, 2800)).pathTooLong, tooLong);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// What the system says of a refused folder, from real files: a file in the way (the folder itself
// or one above it), a folder that cannot be made (a virtual file system); a
// folder that can be made is made and taken away again, and one that is fine says nothing (the
// read-only volume is the machine tests' ReadOnlyDataFolderVolumeIsNamedAsSuch).
TEST(InstallFolderCause, FoundOnTheRealFileSystem) {
    const std::string dir = agent_standin::MakeTempDir("agmgr_cause");
    std::ofstream(dir + "/file") << "in the way";
    struct Row {
        std::string folder;
        int32_t error;
        std::string path;
    };
    // The path in each row is the thing that is in the way, not the folder asked for:
    // "/file/Parlon/" is blamed on the file above it. An error of -1 stands for any failure, as
    // the exact code is left to the system. A relative folder is not examined and yields no cause.
    for (const Row& row :
         {Row{dir + "/file", ENOTDIR, dir + "/file"}, Row{dir + "/file/Parlon/", ENOTDIR, dir + "/file"},
          Row{dir + "/new/Parlon", 0, ""}, Row{dir, 0, ""}, Row{"relative/Parlon", 0, ""},
          // Whatever the system says there (no such folder, as root too), it says no.
          Row{"/proc/parlon-" + std::to_string(getpid()), -1, "/proc/parlon-" + std::to_string(getpid())}}) {
        SCOPED_TRACE(row.folder);
        const Bootstrapper::FolderCause cause = Bootstrapper::DiagnoseInstallFolder(row.folder);
        if (row.error < 0)
            EXPECT_NE(cause.error, 0);
        else
            EXPECT_EQ(cause.error, row.error) << std::strerror(cause.error);
        EXPECT_EQ(cause.path, row.path);
    }
    // The folder "new" was missing before the check and must be missing again, so trying to make
    // "new/Parlon" also has to undo the parent it created.
    struct stat st;
    EXPECT_NE(stat((dir + "/new").c_str(), &st), 0);  // the probe left nothing behind
    // Refused by the Agent for another reason (read-only, 2123): the form carries the system's cause.
    const Bootstrapper::InstallFormInfo refused =
        Bootstrapper::MakeInstallFormInfo(Form(dir + "/file", true, false, 2123));
    EXPECT_EQ(refused.folderErrno, ENOTDIR);
    EXPECT_EQ(refused.causePath, dir + "/file");
    // The same file is in the way, but the Agent did not refuse the folder, so no cause is looked
    // up.
    EXPECT_EQ(Bootstrapper::MakeInstallFormInfo(Form(dir + "/file", true, false)).folderErrno, 0);  // not refused
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Runs InstallClient on a thread of its own (the "Bootstrapper" thread) while this thread ticks.
struct InstallRun {
    // The thread is started in the body, not in the initializer list: the member thread is
    // declared ahead of the result fields, so started there it could write to them before they are
    // initialized. The folder is copied into the lambda, as the argument is gone once the
    // constructor returns.
    InstallRun(World& w, std::string folder) : world(w) {
        thread = std::thread([this, folder] {
            try {
                quit = world.manager->InstallClientTracked(world.controller.get(), "http://cdn.example.invalid/patch",
                                                           "prl", "enUS", "eu", true, folder);
            } catch (const Bootstrapper::BootstrapperException& e) {
                // With the marker as its code, the exception carries an error of the Agent, and
                // that is the one kept. Otherwise the setup's own code is kept, so a test compares
                // a single number.
                error =
                    e.m_code == Bootstrapper::AgentException::k_agentErrorMarker ? int(e.m_agentCode) : int(e.m_code);
            }
            // Set last. A test that has seen it set may read quit and error, which are plain
            // fields, without a lock.
            ended = true;
        });
    }
    // Raising quit comes before the join, since an install that waits for the user's form would
    // otherwise never return. Leaving the scope in mid-install is thus also how a test closes the
    // window. The object must be destroyed before its World.
    ~InstallRun() {
        world.controller->m_quit = true;
        thread.join();
    }
    World& world;
    std::thread thread;
    std::atomic<bool> ended{false};
    bool quit = false;
    int error = 0;
};

TEST_F(AgentManagerTest, InstallThroughTheFormAsksBeforeAcceptingTheLicence) {
    const std::string gate = "/tmp/agmgr_gate_" + std::to_string(getpid());
    // A file left over from an earlier run would open the gate at once.
    std::remove(gate.c_str());
    const json steps =
        json::array({{{"progress", 0.25}, {"download_current", {100, 150}}, {"download_total", {400, 600}}},
                     {{"wait_for", gate}},
                     {{"progress", 1.0}, {"download_current", {400, 600}}, {"download_total", {400, 600}}}});
    World w(json{{"games", json::object()}, {"driver", {{"steps", steps}}}});
    ASSERT_TRUE(w.Start());
    const std::string folder = w.home + "/Applications/parlon";
    // An empty folder leaves the choice to the form, so the run stops there until the test
    // installs.
    InstallRun run(w, "");
    // The form is shown once the Agent's defaults are merged in.
    ASSERT_TRUE(w.TickUntil([&] { return w.controller->State() == GuiController::UISTATE_RUNNING_INSTALL_INIT; }))
        << w.Dump();
    EXPECT_TRUE(w.manager->HasInstallContext());
    // The licence is not accepted yet: the screen says that Install accepts it and links it.
    ui::Screen* splash = w.controller->GetScreen("splash");
    ASSERT_NE(splash, nullptr);
    for (const char* id : {"licence_notice", "licence_link"}) {
        ui::Layer* control = splash->GetById<ui::Layer>(id);
        ASSERT_NE(control, nullptr) << id;
        EXPECT_TRUE(control->m_visible) << id;
    }
    // The merged defaults may have been sent more than once by now. Counting them here makes this
    // number the index of the first request that follows the user's Install.
    const size_t beforeInstall = w.Requests("POST", "/install/parlon").size();
    ASSERT_GE(beforeInstall, 1u);
    w.controller->Install();
    ASSERT_TRUE(w.TickUntil([&] { return w.controller->State() == GuiController::UISTATE_RUNNING_INSTALL_PROGRESS; }));
    ASSERT_TRUE(w.TickUntil([&] { return w.manager->GetClientInfo().bytesTotal == 1000u; }));
    // The sums over both files: 100 + 150 done of 400 + 600.
    EXPECT_EQ(w.manager->GetClientInfo().bytesDone, 250u);
    // The figures may arrive before the wait tracks the zone; the wait then passes them on.
    EXPECT_TRUE(w.TickUntil([&] { return !w.controller->GetTransferText().empty(); }));
    // The job now runs to its last step, so the progress state and the figures above were sure to
    // be seen before the end.
    Write(gate, "go");
    ASSERT_TRUE(w.TickUntil([&] { return run.ended.load(); }));
    std::remove(gate.c_str());
    EXPECT_FALSE(run.quit);
    EXPECT_EQ(run.error, 0);
    // The web zone, since this run downloads the client itself.
    EXPECT_EQ(w.controller->GetZone(), GuiController::ZONE_INSTALLCLIENT_WEB);

    // The Agent's request log: the install, the merged folder unconfirmed, then the user's Install.
    const auto starts = w.Requests("POST", "/install");
    ASSERT_EQ(starts.size(), 1u);
    // The bodies are compared as text, so the expected value goes through the same sorted, compact
    // writer. A key too many or too few shows up as well.
    EXPECT_EQ(starts[0]["body"], PyDumps({{"uid", "parlon"},
                                          {"instructions_patch_url", "http://cdn.example.invalid/patch"},
                                          {"instructions_product", "prl"},
                                          {"instructions_dataset", {"torrent", "mac", "parlon", "enUS"}}}));
    const auto handshakes = w.Requests("POST", "/install/parlon");
    // Before the user confirms, "eula" and "finalized" are left out altogether and not sent as
    // false.
    const std::string unconfirmed =
        PyDumps({{"game_dir", folder}, {"language", {"enUS"}}, {"shortcut", "all"}, {"tome_torrent", ""}});
    const std::string confirmed = PyDumps({{"game_dir", folder},
                                           {"eula", true},
                                           {"finalized", true},
                                           {"language", {"enUS"}},
                                           {"shortcut", "all"},
                                           {"tome_torrent", ""}});
    ASSERT_GE(handshakes.size(), beforeInstall + 1);
    for (size_t i = 0; i < beforeInstall; ++i) EXPECT_EQ(handshakes[i]["body"], unconfirmed) << i;
    EXPECT_EQ(handshakes[beforeInstall]["body"], confirmed);
    EXPECT_EQ(handshakes[beforeInstall]["status"], 200);
    EXPECT_EQ(access((folder + "/.standin-installed").c_str(), F_OK), 0);
}

TEST_F(AgentManagerTest, FinalizedSurvivesTheTimedResendsWhileTheAgentIsSlow) {
    // The Agent starts the install 12 s after the first settled request; until then it answers
    // with the form.
    World w(json{{"games", json::object()}, {"start_delay", 12}});
    ASSERT_TRUE(w.Start());
    InstallRun run(w, "");
    ASSERT_TRUE(w.TickUntil([&] { return w.controller->State() == GuiController::UISTATE_RUNNING_INSTALL_INIT; }))
        << w.Dump();
    w.controller->Install();
    // A longer deadline than usual, as the Agent's delay alone takes 12 s.
    ASSERT_TRUE(w.TickUntil([&] { return run.ended.load(); }, std::chrono::seconds(120)));
    EXPECT_EQ(run.error, 0);
    ASSERT_GE(w.standIn->Events("held").size(), 1u);
    const auto handshakes = w.Requests("POST", "/install/parlon");
    // The first request the user had confirmed. Those before it lack the key, which reads as
    // false.
    const auto first = std::find_if(handshakes.begin(), handshakes.end(), [](const json& r) {
        return json::parse(r["body"].get<std::string>()).value("finalized", false);
    });
    ASSERT_NE(first, handshakes.end());
    // The timed re-sends while the Agent waited came after it, all still finalized.
    EXPECT_GE(handshakes.end() - first, 2);
    for (auto it = first; it != handshakes.end(); ++it)
        EXPECT_TRUE(json::parse((*it)["body"].get<std::string>()).value("finalized", false)) << (*it)["body"];
}

// With a folder passed in, the install counts as confirmed from the start: no form is shown, and
// the first request already has the licence accepted and is finalized.
TEST_F(AgentManagerTest, FolderGivenUpFrontInstallsWithoutTheForm) {
    World w(json{{"games", json::object()}});
    ASSERT_TRUE(w.Start());
    const std::string folder = w.home + "/Games/Parlon";
    // The parent folder is made here, the product's own folder is not.
    mkdir((w.home + "/Games").c_str(), 0755);
    InstallRun run(w, folder);
    ASSERT_TRUE(w.TickUntil([&] { return run.ended.load(); }));
    EXPECT_EQ(run.error, 0);
    EXPECT_NE(w.controller->State(), GuiController::UISTATE_RUNNING_INSTALL_INIT);
    const auto handshakes = w.Requests("POST", "/install/parlon");
    // One request is enough when there is nothing to settle with the user.
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0]["body"], PyDumps({{"game_dir", folder}, {"eula", true}, {"finalized", true},
                                              {"language", {"enUS"}}, {"shortcut", "all"}, {"tome_torrent", ""}}));
    // An update after this run's install follows the web install's zone.
    EXPECT_FALSE(w.manager->UpdateClientTracked(w.controller.get()));
    // The manager remembers that this run installed the client, which moves the update to the web
    // zone.
    EXPECT_EQ(w.controller->GetZone(), GuiController::ZONE_UPDATECLIENT_WEB);
    // A second install in the same run is refused.
    try {
        // A repeated install is refused with 2600 even though the first one succeeded. The catch
        // below expects the Agent kind of exception, with the code inside.
        w.manager->InstallClient(w.controller.get(), "u", "p", "enUS", "eu", true, folder);
        ADD_FAILURE() << "no exception";
    } catch (const Bootstrapper::AgentException& e) {
        EXPECT_EQ(int(e.m_agentCode), 2600);
    }
}

TEST_F(AgentManagerTest, AgentKilledMidInstallEndsTheWaitWithItsError) {
    const std::string gate = "/tmp/agmgr_gate_kill_" + std::to_string(getpid());
    std::remove(gate.c_str());
    // The gate is never opened, so the job stays at 250 of 1000 bytes and cannot finish before the
    // Agent is killed.
    const json steps = json::array({{{"progress", 0.25}, {"download_current", {250}}, {"download_total", {1000}}},
                                    {{"wait_for", gate}}});
    World w(json{{"games", json::object()}, {"driver", {{"steps", steps}}}});
    ASSERT_TRUE(w.Start());
    mkdir((w.home + "/Games").c_str(), 0755);
    InstallRun run(w, w.home + "/Games/Parlon");
    ASSERT_TRUE(w.TickUntil([&] { return w.manager->GetClientInfo().bytesTotal == 1000u; })) << w.Dump();
    // The Agent is gone and cannot be started again (its bundle holds no program).
    w.standIn->Kill();
    ASSERT_TRUE(w.TickUntil([&] { return run.ended.load(); }, std::chrono::seconds(120))) << w.Dump();
    EXPECT_FALSE(run.quit);
    EXPECT_NE(run.error, 0);
    // The error that ended the install is the one noted in the Agent's record, so the loss of the
    // Agent was the cause and not some failure of the client.
    EXPECT_EQ(w.manager->GetAgentInfo().errorCode, run.error);
}

// A setup run again after the window was closed mid-install, or after the install failed: the
// Agent answers the second install request by following its job, with no form to fill.
TEST_F(AgentManagerTest, SecondRunFollowsTheJobAnEarlierRunStarted) {
    struct Case {
        const char* name;
        json firstSteps;  // the job as the first run leaves it
        int firstError;
    };
    const std::string gate = "/tmp/agmgr_gate_again_" + std::to_string(getpid());
    // The first step of both jobs; its total of 1000 tells the test that the job is under way.
    const json progress = {{"progress", 0.25}, {"download_current", {250}}, {"download_total", {1000}}};
    // Both jobs end at the closed gate. In the first case the run is abandoned there, in the
    // second it has already ended on 2201 while the Agent still holds the job.
    for (const Case& c : std::vector<Case>{
             {"window closed", json::array({progress, {{"wait_for", gate}}}), 0},
             {"install failed", json::array({progress, {{"error", 2201}}, {{"wait_for", gate}}}), 2201}}) {
        SCOPED_TRACE(c.name);
        std::remove(gate.c_str());
        World w(json{{"games", json::object()}, {"driver", {{"steps", c.firstSteps}, {"step_seconds", 0.05}}}});
        ASSERT_TRUE(w.Start());
        mkdir((w.home + "/Games").c_str(), 0755);
        const std::string folder = w.home + "/Games/Parlon";
        {
            // The block ends the first run: its destructor raises quit and joins, just as if the
            // window were closed. If the install had already failed, only the join is left to do.
            InstallRun first(w, folder);
            if (c.firstError) {
                ASSERT_TRUE(w.TickUntil([&] { return first.ended.load(); })) << w.Dump();
                EXPECT_EQ(first.error, c.firstError);
            } else {
                ASSERT_TRUE(w.TickUntil([&] { return w.manager->GetClientInfo().bytesTotal == 1000u; })) << w.Dump();
            }
        }
        // The next run: a new program, the same Agent.
        w.manager.reset();
        // A new manager starts with empty records, so the figures awaited below can come from the
        // second run alone.
        w.manager = std::make_unique<AgentManager>(w.locator);
        // The machine still points at the manager that was just destroyed.
        w.machine->manager = w.manager.get();
        // The old controller keeps its quit flag, which would end the second run's waits at once.
        w.controller = std::make_unique<TestController>(w.machine);
        ASSERT_TRUE(w.Start());
        InstallRun second(w, folder);
        ASSERT_TRUE(w.TickUntil([&] { return w.manager->GetClientInfo().bytesTotal > 0; })) << w.Dump();
        // Opened only after the second run has shown figures, so it must have joined the running
        // job and not found a finished one.
        std::ofstream(gate) << "go";
        ASSERT_TRUE(w.TickUntil([&] { return second.ended.load(); })) << w.Dump();
        // The earlier failure must not carry over: the second run succeeds in both cases.
        EXPECT_EQ(second.error, 0);
        EXPECT_FALSE(second.quit);
        EXPECT_EQ(w.controller->GetZone(), GuiController::ZONE_INSTALLCLIENT_WEB);
    }
    std::remove(gate.c_str());
}

TEST_F(AgentManagerTest, InstallWaitIsBoundedWhileNothingIsUpToTheUser) {
    // The Agent takes the install request but neither asks for the form nor starts the job.
    World w(json{{"games", json::object()}, {"rules", json::array({{{"method", "POST"}, {"path", "/install"},
                                                                     {"status", 202}, {"body", json::object()}}})}});
    ASSERT_TRUE(w.Start());
    // In milliseconds, shown in the log line as whole seconds: 1500 becomes 1 s.
    w.manager->SetInstallAnswerTimeout(1500);
    LogLines log;
    InstallRun run(w, "");
    ASSERT_TRUE(w.TickUntil([&] { return run.ended.load(); })) << w.Dump();
    EXPECT_EQ(run.error, 100);
    EXPECT_EQ(log.Count("The Agent neither asked for the install form nor started the install of parlon within 1 s"), 1)
        << log.Dump();
}

// The Agent refuses the install once it began: the product's deepest file would pass the path
// limit in the folder, which the form's own check let through. The form comes back from the
// progress screen naming the folder and why, with Install off while that folder is chosen; another
// folder installs, in the same run.
TEST_F(AgentManagerTest, FolderRefusedOnceTheInstallBeganBringsTheFormBack) {
    World w(json{{"games", json::object()}, {"deepest_file", 900}});
    ASSERT_TRUE(w.Start());
    const std::string deep = w.home + "/" + std::string(150, 'd');
    mkdir(deep.c_str(), 0755);
    const std::string refused = deep + "/parlon", shorter = w.home + "/Applications/parlon";
    // The folder has to pass the setup's own length check. Otherwise the refusal would come from
    // there and not from the Agent, after the install has begun.
    ASSERT_TRUE(Bootstrapper::InstallFolderFitsStorage(refused));
    // The folder is given up front, so no form is due at first. The form state awaited below can
    // come about only through the refusal.
    InstallRun run(w, refused);
    ASSERT_TRUE(w.TickUntil([&] { return w.controller->State() == GuiController::UISTATE_RUNNING_INSTALL_INIT; }))
        << w.Dump();
    ui::Screen* splash = w.controller->GetScreen("splash");
    auto* notice = splash->GetById<ui::Label>("install_form_error");
    auto* install = splash->GetById<ui::Button>("install_button");
    auto* location = splash->GetById<ui::Status>("prl_install_location");
    ASSERT_TRUE(notice && install && location);
    const std::string why = Bootstrapper::Localization::GetUIString("Notice_FilesPathTooLong");
    EXPECT_EQ(w.controller->GetFormNotice(), why);
    EXPECT_TRUE(notice->m_visible);
    EXPECT_EQ(notice->m_localizedText, why);
    EXPECT_EQ(install->m_state, ui::BUTTONSTATE_DISABLED);
    // A set accessible description takes precedence over the shown text when the folder is read
    // back.
    EXPECT_EQ(location->m_accessibleDescription.empty() ? location->m_localizedText : location->m_accessibleDescription,
              refused);
    // The refusal sends the run back to the form instead of ending it.
    EXPECT_FALSE(run.ended.load());
    // The Agent's form for the folder arrives and keeps saying so.
    ASSERT_TRUE(w.TickUntil([&] { return !w.standIn->Events("form again").empty(); })) << w.Dump();
    // Another folder: the notice goes and Install may be chosen; the refused one again brings it back.
    auto choose = [&](const std::string& folder) {
        // Goes through the machine to the manager, the path a choice on the screen takes. The
        // ticks then run until notice and button agree: for the refused folder a notice and a
        // disabled button, for another one neither.
        w.machine->SetInstallationPath(folder);
        return w.TickUntil([&] {
            return w.controller->GetFormNotice().empty() == (folder != refused) &&
                   (install->m_state == ui::BUTTONSTATE_DISABLED) == (folder == refused);
        });
    };
    ASSERT_TRUE(choose(shorter)) << w.Dump();
    EXPECT_FALSE(notice->m_visible);
    ASSERT_TRUE(choose(refused)) << w.Dump();
    EXPECT_EQ(notice->m_localizedText, why);
    ASSERT_TRUE(choose(shorter)) << w.Dump();
    w.controller->Install();
    ASSERT_TRUE(w.TickUntil([&] { return run.ended.load(); })) << w.Dump();
    EXPECT_EQ(run.error, 0);
    EXPECT_FALSE(run.quit);
    EXPECT_EQ(access((shorter + "/.standin-installed").c_str(), F_OK), 0);
    EXPECT_NE(access((refused + "/.standin-installed").c_str(), F_OK), 0);
    // One request for the install that was refused and one for the folder that worked, both from
    // the same run.
    EXPECT_EQ(w.Requests("POST", "/install").size(), 2u);
}

// --- registration, search, launch ---

TEST_F(AgentManagerTest, RegisterSendsTheFolderAloneAndSearchEnds) {
    World w(json{{"games", json::object()}});
    ASSERT_TRUE(w.Start());
    // The letter outside ASCII and the quotes test the encoding of the body, which is checked
    // below both as parsed JSON and as raw text.
    const std::string folder = w.home + "/Games/Pärlon \"x\"";
    w.manager->RegisterClient(w.controller.get(), folder);
    EXPECT_TRUE(w.manager->GetClientInfo().operationDone);
    const auto registrations = w.standIn->Events("register");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0]["body"], (json{{"install_dir", folder}, {"uid", "parlon"}}));
    const auto posts = w.Requests("POST", "/register");
    ASSERT_EQ(posts.size(), 1u);
    // Written compactly, the folder's bytes as they are.
    EXPECT_NE(posts[0]["body"].get<std::string>().find("\"install_dir\":\"" + w.home + "/Games/Pärlon \\\"x\\\"\""),
              std::string::npos)
        << posts[0]["body"];

    EXPECT_FALSE(w.manager->SearchForClientTracked(w.controller.get(), "prl"));
    const auto searches = w.standIn->Events("register");
    // The registration from above and the search, both of which arrive as "register" events; index
    // 1 is the search.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[1]["body"].value("instructions_product", ""), "prl");
    // True if the address ends in "/patch", which has six characters. If the key were missing, 0 -
    // 6 would wrap around to a value that differs from rfind's "not found", so the check would
    // fail as it should.
    EXPECT_EQ(searches[1]["body"].value("instructions_patch_url", "").rfind("/patch"),
              searches[1]["body"].value("instructions_patch_url", "").size() - 6);
}

TEST_F(AgentManagerTest, SearchEndsAtOnceOnAnErrorAfterWaiting) {
    // The Agent never finishes the search; it reports the waiting status, then an error.
    const json rules = json::array({{{"method", "POST"}, {"path", "/register"}, {"status", 503}}});
    World w(json{{"games", json::object()}, {"rules", rules}});
    ASSERT_TRUE(w.Start());
    AgentManager& m = *w.manager;
    auto search = std::async(std::launch::async, [&] { return m.SearchForClientTracked(w.controller.get(), "prl"); });
    // The request must be out first, so that the status and the error below fall into the search's
    // wait.
    ASSERT_TRUE(WaitUntil([&] { return !w.Requests("POST", "/register").empty(); }));
    m.OnStatusChanged("parlon", 1008);
    m.OnErrorReported(Error("parlon", 2201));
    // An error ends the search with true and without an exception. The next check shows that the
    // result did not come from a quit.
    EXPECT_TRUE(search.get());
    EXPECT_FALSE(w.controller->m_quit);
}

// The desktop application's signed stand-in where the Agent says it is installed.
struct Desktop {
    // The program and its property list have to be in place before the bundle is signed, because a
    // later change breaks the signature, as ChangedByteLaunchesThroughTheAgent relies on. The
    // signing authority is made on the spot inside the home folder.
    explicit Desktop(const std::string& home) {
        folder = home + "/Games/parlon";
        bundle = folder + "/Parlon.app";
        executable = bundle + "/Contents/MacOS/Parlon";
        record = home + "/desktop.record.jsonl";
        keys = home + "/keys";
        std::system(("mkdir -p '" + bundle + "/Contents/MacOS' '" + keys + "'").c_str());
        Write(executable, Read(DESKTOP_STANDIN_SCRIPT));
        chmod(executable.c_str(), 0755);
        Write(bundle + "/Contents/Info.plist",
              "<?xml "
              "version=\"1.0\"?>\n<plist><dict><key>CFBundleExecutable</key><string>Parlon</string></dict></plist>\n");
        const std::string tool = std::string(PARLON_SOURCE_DIR) + "/tools/codesign/codesign-fixture.sh";
        // Three steps joined by &&: make the authority, issue the signer's certificate from it,
        // sign the bundle. The flag is true only if all three succeed, and LaunchWorld::Start
        // refuses to go on without it.
        signedOk =
            std::system(("sh " + tool + " ca " + keys + " ca '/O=Parlon Test Maker/CN=Anchor' >/dev/null 2>&1 && sh " +
                         tool + " leaf " + keys + " leaf '/O=Parlon Test Maker/CN=Signer' ca >/dev/null 2>&1 && sh " +
                         tool + " sign " + bundle + " " + keys + " leaf >/dev/null 2>&1")
                            .c_str()) == 0;
        // Must equal the organization in the signer's subject above, or the bundle would fail the
        // check despite its valid signature.
        Ostrel::Process::CodeSignSetExpectedOrganization("Parlon Test Maker");
        Ostrel::Process::CodeSignSetTrustAnchors((keys + "/ca.pem").c_str());
    }
    ~Desktop() {
        // The programs started by the tests linger on purpose, so each one on record is ended
        // here.
        for (const json& start : Starts()) {
            const pid_t pid = start.value("pid", -1);
            // A missing pid reads as -1, and kill with -1 would signal every process this user may
            // signal; 0 would hit the test's own group.
            if (pid > 0) {
                kill(pid, SIGKILL);
                // Collects the program if it is a child of this process. One started by the Agent
                // is not, and the call then returns at once with an error that is of no interest.
                waitpid(pid, nullptr, WNOHANG);
            }
        }
        // The anchors are global to the process, so this test's authority must not stay accepted
        // in the tests that follow.
        Ostrel::Process::CodeSignSetTrustAnchors(nullptr);
    }
    std::vector<json> Starts() const {
        std::vector<json> out;
        std::ifstream in(record);
        std::string line;
        while (std::getline(in, line)) {
            // Parses without exceptions. A line the program is still writing comes out as no
            // object and is skipped; the next poll reads the file afresh.
            json e = json::parse(line, nullptr, false);
            if (e.is_object()) out.push_back(std::move(e));
        }
        return out;
    }
    // The client's entry in the scenario. The install folder and the relative path together give
    // the bundle, and the arguments are those the Agent wants added to a launch.
    json Game(const std::vector<std::string>& launchArguments) const {
        return {{"installed", true}, {"playable", true}, {"install_dir", folder},
                {"binaries", {{"game", {{"relative_path", "Parlon.app"}, {"launch_arguments", launchArguments}}}}}};
    }
    std::string folder, bundle, executable, record, keys;
    bool signedOk = false;
};

struct LaunchWorld {
    explicit LaunchWorld(std::vector<std::string> launchArguments, json rules = json::array(),
                         json extra = json::object()) {
        home = agent_standin::MakeTempDir("agmgr_desk");
        desktop = std::make_unique<Desktop>(home);
        // Every start is recorded, also those of the Agent's sessions, which live long enough for
        // the Agent to see them running.
        setenv("PARLON_STANDIN_RECORD", desktop->record.c_str(), 1);
        setenv("PARLON_STANDIN_WAIT", "60", 1);
        json scenario = {{"games", {{"parlon", desktop->Game(launchArguments)}}},
                         {"game_command", {desktop->executable}}, {"rules", rules}};
        // Keys in extra replace those of the same name in the scenario built above.
        scenario.update(extra);
        world = std::make_unique<World>(scenario);
    }
    // The Agent goes first, so it cannot start another program after Desktop has ended the
    // recorded ones.
    ~LaunchWorld() {
        world.reset();
        desktop.reset();
        unsetenv("PARLON_STANDIN_RECORD");
        unsetenv("PARLON_STANDIN_WAIT");
        std::system(("rm -rf '" + home + "'").c_str());
    }
    bool Start() {
        // Stops at the first failure: without a good signature no Agent is started, and the client
        // is looked up only once the Agent is.
        return desktop->signedOk && world->Start() && world->manager->ClientExists(world->controller.get());
    }
    std::string home;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<World> world;
};

TEST_F(AgentManagerTest, DirectLaunchKeepsTheCallersArgumentsFirstAndOnce) {
    LaunchWorld l({"B", "C"});
    ASSERT_TRUE(l.Start());
    AgentManager& m = *l.world->manager;
    EXPECT_EQ(m.GetClientLaunchPath(), l.desktop->bundle);
    EXPECT_EQ(m.GetClientLaunchParams(), (std::vector<std::string>{"B", "C"}));
    // The caller's list comes first and the Agent's follows without repeats: {"A", "B"} and {"B",
    // "C"} give A, B, C.
    ASSERT_TRUE(m.HandleLaunchClientDirectly({"A", "B"}));
    ASSERT_TRUE(WaitUntil([&] { return l.desktop->Starts().size() == 1; }));
    EXPECT_EQ(l.desktop->Starts()[0]["argv"], json::array({"A", "B", "C"}));

    // A start launch: the formatted list, then the Agent's own arguments.
    LogLines log;
    m.LaunchClient(false);
    ASSERT_TRUE(WaitUntil([&] { return l.desktop->Starts().size() == 2; }));
    std::vector<std::string> expected = m.StartLaunchArguments();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected[0].rfind("--game=", 0), 0u) << expected[0];
    // The Agent's own arguments come after the formatted ones, in their own order.
    expected.insert(expected.end(), {"B", "C"});
    EXPECT_EQ(l.desktop->Starts()[1]["argv"], json(expected));
    EXPECT_EQ(log.Count("Launched " + l.desktop->bundle + " with args:"), 1) << log.Dump();
    // Both programs were started by the setup itself, so the Agent was never asked for a session.
    EXPECT_TRUE(l.world->Requests("POST", "/gamesession").empty());
}

TEST_F(AgentManagerTest, InstallLaunchEndsWithTheLaunchMetadata) {
    LaunchWorld l({});
    ASSERT_TRUE(l.Start());
    AgentManager& m = *l.world->manager;
    l.world->locator->SetLaunchMetadata("eyJ4IjoxfQ==");
    // True selects the arguments for a launch after an install. The Agent adds none of its own
    // here, so the list must match InstallLaunchArguments exactly.
    m.LaunchClient(true);
    ASSERT_TRUE(WaitUntil([&] { return l.desktop->Starts().size() == 1; }));
    const json arguments = l.desktop->Starts()[0]["argv"];
    EXPECT_EQ(arguments, json(m.InstallLaunchArguments()));
    ASSERT_FALSE(arguments.empty());
    // The metadata is passed on unchanged behind its key and has to be the last argument.
    EXPECT_EQ(arguments.back(), "Client.ExternalMetadata=eyJ4IjoxfQ==");
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--install"), arguments.end());
}

TEST_F(AgentManagerTest, ChangedByteLaunchesThroughTheAgent) {
    LaunchWorld l({"B", "C"});
    // A single byte added after signing is enough to fail the signature check, which rules out a
    // direct launch.
    Write(l.desktop->executable, Read(l.desktop->executable) + "#");
    ASSERT_TRUE(l.Start());
    AgentManager& m = *l.world->manager;
    LogLines log;
    ASSERT_NO_THROW(m.LaunchClient(false));
    EXPECT_EQ(log.Count("Ostrel code signature check failed on '" + l.desktop->bundle + "', not launching. Error="), 1)
        << log.Dump();
    EXPECT_EQ(log.Count("Parlon launched successfully."), 1) << log.Dump();
    const auto sessions = l.world->Requests("POST", "/gamesession");
    ASSERT_EQ(sessions.size(), 1u);
    const std::vector<std::string> arguments = m.StartLaunchArguments();
    // The request holds the formatted arguments alone. The Agent's B and C are not repeated to it.
    EXPECT_EQ(json::parse(sessions[0]["body"].get<std::string>())["launch_arguments"], json(arguments));
    // The Agent started the program (its arguments as the Agent was given them).
    ASSERT_TRUE(WaitUntil([&] { return l.desktop->Starts().size() == 1; }));
    EXPECT_EQ(l.desktop->Starts()[0]["argv"], json(arguments));
}

// The Agent checks and repairs the application before it starts it, for longer than it takes to
// answer and than the launch's time-out: the wait follows it (one launch, one start, the figures
// on the controller, the bar following the bytes, the log saying what it waits for); a quit during
// it gives the launch up. Its bytes come in two files; its progress runs ahead of them.
json PreparedLaunch(int steps) {
    // At step i each of the two files has i of steps + 1 parts of 512 KiB, while the progress
    // figure is already at i + 1. With eight steps, step 4 reports 4/9 of the bytes but a progress
    // of 5/9, so a bar that follows the wrong figure can be told apart.
    json list = json::array();
    for (int i = 1; i <= steps; ++i)
        list.push_back({{"progress", (i + 1) / double(steps + 1)},
                        {"download_current", {i << 19, i << 19}},
                        {"download_total", {(steps + 1) << 19, (steps + 1) << 19}}});
    // The answer comes after 0.2 s, long before the check ends: eight steps of 0.4 s take 3.2 s.
    return {{"launch_answer_seconds", 0.2}, {"launch_check", {{"steps", list}, {"step_seconds", 0.4}}}};
}

TEST_F(AgentManagerTest, ALaunchTheAgentPreparesIsWaitedForOnce) {
    LaunchWorld l({}, json::array(), PreparedLaunch(8));
    Write(l.desktop->executable, Read(l.desktop->executable) + "#");  // not started directly
    ASSERT_TRUE(l.Start());
    AgentManager& m = *l.world->manager;
    m.SetLaunchTimeout(1500);  // shorter than the repair: each of its reports moves it
    LogLines log;
    // The repair's bar, as the screen reads it while the launch waits.
    std::atomic<bool> launched{false};
    // Filled by the watching thread and read here only after the join, so it needs no lock.
    std::vector<float> bar;
    std::thread watch([&] {
        while (!launched) {
            // Samples outside the repair's zone belong to other work and would spoil the order
            // checked below.
            if (l.world->controller->GetZone() == GuiController::ZONE_UPDATECLIENT)
                bar.push_back(l.world->controller->GetProgress());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // EXPECT and not ASSERT: an early return would leave the watching thread joinable, and its
    // destructor would end the whole test program.
    EXPECT_NO_THROW(m.LaunchClient(false));
    launched = true;
    watch.join();
    // From near empty up with the bytes reported (ninths), never ahead of them nor back.
    ASSERT_FALSE(bar.empty()) << "the repair's zone was never shown";
    // The first sample may already fall on the second step, hence 2/9. The small addition allows
    // for float rounding.
    EXPECT_LE(bar.front(), 2 / 9.0f + 1e-4f);
    // The sampling may miss the last steps, so reaching 4/9 is enough to show that the bar moved.
    EXPECT_GE(bar.back(), 4 / 9.0f);
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    for (float shown : bar) EXPECT_NEAR(shown * 9, std::round(shown * 9), 1e-3f) << "not the bytes: " << shown;
    EXPECT_EQ(log.Count("The Agent checks and repairs Parlon before starting it; waiting for it"), 1) << log.Dump();
    EXPECT_EQ(log.Count("Parlon launched successfully."), 1) << log.Dump();
    EXPECT_EQ(l.world->Requests("POST", "/gamesession").size(), 1u);
    EXPECT_FALSE(l.world->controller->GetTransferText().empty()) << "no figures reached the controller";
    EXPECT_TRUE(WaitUntil([&] { return l.desktop->Starts().size() == 1; }));
    EXPECT_EQ(l.world->standIn->Events("session").size(), 1u);
}

TEST_F(AgentManagerTest, QuitWhileTheAgentPreparesTheLaunchStartsNothing) {
    // A hundred steps of 0.4 s take 40 s, so the quit falls well inside the Agent's check.
    LaunchWorld l({}, json::array(), PreparedLaunch(100));
    Write(l.desktop->executable, Read(l.desktop->executable) + "#");
    ASSERT_TRUE(l.Start());
    AgentManager& m = *l.world->manager;
    LogLines log;
    std::thread quit([&] {
        // Waits for the log line that marks the start of the wait. A quit before it would test a
        // launch that was never under way.
        if (WaitUntil([&] {
                return log.Count("The Agent checks and repairs Parlon before starting it; waiting for it") == 1;
            }))
            l.world->controller->m_quit = true;
    });
    // Giving up on a quit is not a failure, so no exception may come out.
    ASSERT_NO_THROW(m.LaunchClient(false));
    quit.join();
    EXPECT_EQ(log.Count("The Agent gave up the launch"), 1) << log.Dump();
    // The Agent is told to drop the launch. Without this request it would finish the repair and
    // start the program after the setup has gone.
    EXPECT_EQ(l.world->Requests("DELETE", "/gamesession/parlon").size(), 1u);
    EXPECT_TRUE(WaitUntil([&] { return l.world->standIn->Events("launch cancelled").size() == 1; }));
    EXPECT_TRUE(l.world->standIn->Events("session").empty());
    EXPECT_TRUE(l.desktop->Starts().empty());
    EXPECT_EQ(l.world->Requests("POST", "/gamesession").size(), 1u);
}

TEST_F(AgentManagerTest, LaunchFailuresThroughTheAgentAsATable) {
    // What goes wrong on the Agent's side, followed by the setup code, the log line and the
    // details that must come out of it.
    struct Case {
        int agentError;  // in the Agent's reply to the launch; 0: the launch is refused without one
        int reported;    // reported for the client while the launch waits (an update of it runs, say)
        int setupError;
        const char* line;
        json reply = nullptr;  // a 200 body that names no session, in place of the error
        int agentCode = 0;     // an error the Agent explains arrives as its own (setup code 1000)
        std::string cause = {};  // its "error_message", kept for the screen
    };
    const char* const unknown = "Failed to launch Parlon due to ongoing operations (or unknown).";
    // A conflict such as 2410 becomes 94 and an error without an explanation of its own becomes
    // 93. One the Agent explains keeps its code under 1000, with the cause text if there was one.
    // The rows without any error end in 93 as well.
    for (const Case& c :
         std::vector<Case>{{2410, 0, 94, "Failed to launch Parlon due to conflict: 2410"},
                           {3, 0, 93, "Failed to launch Parlon via agent: 3"},
                           {2201, 0, 1000, "Failed to launch Parlon via agent: 2201", nullptr, 2201},
                           {2800, 0, 1000, "Failed to launch Parlon via agent: 2800",
                            json{{"error", 2800},
                                 {"error_details",
                                  {{"filename", "/x/Parlon"},
                                   {"error_message", "the install folder /x/Parlon cannot be made: File exists"}}}},
                            2800, "the install folder /x/Parlon cannot be made: File exists"},
                           {0, 3004, 93, unknown},
                           {0, 0, 93, unknown},
                           // A 200 is a launch only with the path that follows the session.
                           {0, 0, 93, unknown, json::object()},
                           {0, 0, 93, unknown, json{{"error", 3004}}}}) {
        SCOPED_TRACE(std::to_string(c.agentError) + " " + std::to_string(c.reported) + " " + c.reply.dump());
        json rule = {{"method", "POST"}, {"path", "/gamesession"}};
        // The reply body takes precedence over the error code. With neither, the launch is refused
        // with a bare 503.
        if (!c.reply.is_null())
            rule["body"] = c.reply;
        else if (c.agentError)
            rule["body"] = {{"error", c.agentError}};
        else
            rule["status"] = 503;
        LaunchWorld l({}, json::array({rule}));
        std::remove(l.desktop->executable.c_str());  // nothing to start directly
        ASSERT_TRUE(l.Start());
        AgentManager& m = *l.world->manager;
        m.SetLaunchTimeout(3000);
        LogLines log;
        // Started for every row so that the join below is valid in each; a row with nothing to
        // report returns at once.
        std::thread reporter([&] {
            if (!c.reported) return;
            // The error has to arrive while the launch is waiting, so it is held back until the
            // Agent has been asked.
            if (WaitUntil([&] { return !l.world->Requests("POST", "/gamesession").empty(); }))
                m.OnErrorReported(Error("parlon", c.reported));
        });
        try {
            m.LaunchClient(false);
            ADD_FAILURE() << "no exception";
        } catch (const Bootstrapper::BootstrapperException& e) {
            EXPECT_EQ(int(e.m_code), c.setupError);
            EXPECT_EQ(int(e.m_agentCode), c.agentCode);
            const auto cause = e.m_details.find("error_message");
            // An exception without the detail compares as an empty string, which is what the rows
            // without a cause expect.
            EXPECT_EQ(cause == e.m_details.end() ? std::string() : cause->second, c.cause);
        }
        reporter.join();
        EXPECT_EQ(log.Count(c.line), 1) << log.Dump();
    }
}

}  // namespace
