// The state machine through its real loop and thread, with a scripted Agent manager and product
// updaters, a headless controller, real folders and the log and telemetry it writes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "Bootstrapper/Bootstrap.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/Settings.h"
#include "Localization/Localization.h"
#include "agent_standin.h"
#include "http_receiver.h"
#include "platform/preferences.h"
#include "platform/bundle.h"
#include "plx/analytics/Analytics.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "prl/log/Log.h"
#include "prl/log/Sink.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_error.pb.h"

using namespace Bootstrapper;
namespace pa = plx::analytics;

namespace {

// The limit for one wait in WaitDone and WaitFor, counted on the steady clock. A machine that
// hangs turns into a failed assertion after this time instead of blocking the test program, while
// a healthy run returns as soon as its condition holds.
constexpr auto k_deadline = std::chrono::seconds(60);

// The log's lines. The sink belongs to the log's registry once registered: the machine's end
// shuts logging down and deletes it, so each run registers a new one.
struct RecordedLines {
    // The machine logs from its worker while the test thread reads, so each method here takes this
    // lock, and States hands out a copy that stays valid while further lines arrive.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Picks the state lines in the order they were logged and strips the prefix, so "Bootstrapper
    // State: STATE_EXITING" comes back as "STATE_EXITING". The rfind with position 0 matches only
    // at the start of a line, so a message that merely mentions the prefix later on is not
    // counted.
    std::vector<std::string> States() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        const std::string prefix = "Bootstrapper State: ";
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    // Compares whole lines: a message with anything before or after the given text does not match.
    bool Has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

// Holds the lines through a shared pointer because the sink may be deleted at the end of a run,
// while the test still has to read what was logged.
struct RecordingSink : prl::log::Sink {
    std::shared_ptr<RecordedLines> to;
    explicit RecordingSink(std::shared_ptr<RecordedLines> to) : to(std::move(to)) {}
    void Commit(const prl::log::Entry& entry) override {
        std::lock_guard<std::mutex> lock(to->mutex);
        to->lines.push_back(entry.message);
    }
};

// Telemetry uploads, decoded: the error events with the state they name.
struct RecordingRequest : pa::http::Request {
    // Set by RecordingProcessor::CreateRequest. Perform calls it with the bytes that SetPostData
    // stored, so SetPostData has to come first for there to be anything to decode.
    std::function<void(std::string)> done;
    std::string body;
    void DisableLogging() override {}
    void DisableRedirects() override {}
    void AddHeader(const std::string&, const std::string&) override {}
    void SetPostData(const unsigned char* data, unsigned int length, const std::string&) override {
        // Copies by length and not up to a zero byte: the body is a serialized protobuf message,
        // which may hold zero bytes, and the caller's buffer need not outlive this call.
        body.assign(reinterpret_cast<const char*>(data), length);
    }
    // Records the upload before answering, and answers 200 on the spot, so the sender sees a
    // success and has nothing to wait for. The callback may be empty.
    void Perform(const ResponseCallback& callback) override {
        done(body);
        if (callback) callback(std::make_shared<pa::http::AnalyticsResponse>(200));
    }
};

// Stands in for the network side of telemetry. Tasks run inside Post on the calling thread, with
// no queue in between, and the requests it makes write their decoded events back into this object.
// It must therefore outlive them, and the fixture declares it before the Analytics object that
// uses it.
struct RecordingProcessor : pa::RequestProcessor {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> errors;  // (message, state)
    void Post(const std::function<void()>& task) override { task(); }
    std::shared_ptr<pa::http::Request> CreateRequest(const std::string&, pa::http::RequestType) override {
        auto r = std::make_shared<RecordingRequest>();
        // Decodes in two steps: the outer envelope gives the message name, and only for "Error"
        // are its contents parsed as an error event. Other events and bodies that do not parse are
        // dropped silently, so a test sees only complete errors. The lock is taken after the
        // parsing, just for the append.
        r->done = [this](const std::string& body) {
            Ostrel::Telemetry::Envelope envelope;
            if (!envelope.ParseFromString(body) || envelope.message_name() != "Error") return;
            Ostrel::Telemetry::App::Bootstrapper::Error error;
            if (!error.ParseFromString(envelope.contents())) return;
            std::lock_guard<std::mutex> lock(mutex);
            errors.emplace_back(error.error_message(), error.bootstrapper_state());
        };
        return r;
    }
};

// One scripted failure: the call's n-th use (0: every use) throws.
struct Failure {
    // Compared with the whole recorded text of a call, arguments included. "LaunchClient 1" fails
    // the launch as installer and leaves "LaunchClient 0" alone, and each matching use throws for
    // as long as the entry is in the list.
    std::string call;
    int setupCode = 0;  // 1000 with agentCode for an Agent error
    int agentCode = 0;
};

// The scripted Agent manager: a test sets the answers and failures before the worker starts, the
// machine calls the methods, and the test reads the recorded calls afterwards. The lock covers
// calls and clientExists, which change during a run. The other fields are read without it, so they
// must not be altered while the worker runs.
struct ScriptedManager : AgentManagerInterface {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<Failure> failures;
    std::deque<bool> clientExists;  // answers in turn; the last one stays
    std::string agentUser;
    bool updating = false, running = false, preInstall = false;
    std::string branch;

    // Records first and throws afterwards, so a call that fails still shows up in Calls. The lock
    // is released before the failures are searched. The first entry with the same text decides:
    // {"UpdateClient", 1000, 2250} throws an AgentException with 2250, {"SearchForClient", 74, 0}
    // a BootstrapperException with 74.
    void Call(const std::string& name) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(name);
        }
        for (const Failure& f : failures) {
            if (f.call != name) continue;
            if (f.setupCode == 1000) throw AgentException(static_cast<AgentErrors::ErrorCode>(f.agentCode));
            throw BootstrapperException(static_cast<BootstrapperErrors::ErrorCode>(f.setupCode));
        }
    }
    // The transport becomes part of the recorded text, so a run without the transport option is
    // expected as "StartAgent 2" and one with --transport=1 as "StartAgent 1". The second argument
    // is not recorded.
    void StartAgent(int transport, const std::string&) override { Call("StartAgent " + std::to_string(transport)); }
    // The comma runs Call first, so a scripted failure throws before the user name is returned.
    std::string GetAgentUser() override { return Call("GetAgentUser"), agentUser; }
    void UpdateAgent(GuiController*) override { Call("UpdateAgent"); }
    void ClearAgentInfo() override { Call("ClearAgentInfo"); }
    // Sends its telemetry event before Call, so a use that is scripted to throw still leaves a
    // "probe" event behind; the test of the tenth exception counts on that. With {false, true} the
    // answers are false, true, true and so on; with an empty script the answer stays false.
    bool ClientExists(GuiController*) override {
        // The state the probe reaches telemetry in.
        Analytics::SendAnalyticsError(Analytics::GA_ERROR_INVISIBLE, "probe", "");
        Call("ClientExists");
        std::lock_guard<std::mutex> lock(mutex);
        const bool answer = clientExists.empty() ? false : clientExists.front();
        if (clientExists.size() > 1) clientExists.pop_front();
        return answer;
    }
    // These queries just return the scripted flags and are not recorded, so the expected call
    // lists of the tables do not name them.
    bool IsClientPreInstall() override { return preInstall; }
    bool IsClientUpdating() override { return updating; }
    bool ClientRunning() override { return running; }
    void SetSelectedLanguage(const std::string& locale) override { Call("SetSelectedLanguage " + locale); }
    std::string GetClientBranch() override { return branch; }
    void SetClientBranchToRetail() override { Call("SetClientBranchToRetail"); }
    void UpdateClient(GuiController*) override { Call("UpdateClient"); }
    void RegisterClient(GuiController*, const std::string& folder) override { Call("RegisterClient " + folder); }
    void SearchForClient(GuiController*, const std::string&) override { Call("SearchForClient"); }
    void InstallClient(GuiController*, const std::string&, const std::string&, const std::string& locale,
                       const std::string& region, bool, const std::string& path) override {
        // An empty path leaves a trailing space, as in "InstallClient enUS us ". Expected calls
        // and scripted failures for an install without a folder have to be written with that
        // space, or they will not match.
        Call("InstallClient " + locale + " " + region + " " + path);
    }
    void LaunchClient(bool asInstaller) override { Call(std::string("LaunchClient ") + (asInstaller ? "1" : "0")); }
    void FinalizeInstall() override {}
    void SetInstallPath(const std::string&) override {}
    void SetShortcutMode(bool) override {}
    void SetClientRunOnStartupMode(bool) override {}
    bool HasInstallContext() const override { return false; }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// What one product's updater shall answer and what was asked of it. The test and the updaters
// share it, so the records remain readable whatever the machine does with the updater it was
// given.
struct UpdaterScript {
    int32_t remoteBuild = 0;
    bool needsUpdate = false;
    bool downloadResult = true;
    ProductUpdater::ErrorCode syncError = ProductUpdater::NoError;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<VeskProductData> made;
};

// One class serves both products and finds its script by the product code in its data, "bts" or
// "agent". Another code would make the map lookup throw, so a new product needs an entry in the
// map that Start builds.
struct ScriptedUpdater : ProductUpdater {
    VeskProductData data;
    std::map<std::string, std::shared_ptr<UpdaterScript>> scripts;
    UpdaterScript& S() { return *scripts.at(data.productCode); }
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(S().mutex);
        S().calls.push_back(call);
    }
    bool synced = false;
    // Counts as synced even when an error is scripted. The error goes out through the handler in
    // the product data, with "/x" as the detail that the tests later look for in the message
    // shown. The progress report follows only if that handler returns.
    void SyncRemoteVersion(const ProgressFunction& progress) override {
        Record("sync");
        synced = true;
        if (S().syncError != NoError) data.onError(S().syncError, "/x");
        progress(0, 0, 0);
    }
    bool NeedsUpdate() const override { return scripts.at(data.productCode)->needsUpdate; }
    // Reports an empty start and a complete end, 100 of 100, and then gives the scripted result.
    // No file is written, so whatever the machine expects on disk after a download is not there.
    bool DownloadLatest(const ProgressFunction& progress) override {
        Record("download");
        progress(0, 0, 100);
        progress(1, 100, 100);
        return S().downloadResult;
    }
    // Gives 0 until SyncRemoteVersion has run, so a caller that reads the number too early sees 0
    // and not the scripted build.
    int32_t GetRemoteBuildNumber() const override { return synced ? scripts.at(data.productCode)->remoteBuild : 0; }
    void CancelAll() override { Record("cancel"); }
};

// Has no window: every screen operation is empty and the folder dialog answers false, as if no
// folder had been chosen. Tests follow the user interface through the requested state, the error
// and the form notice the base class keeps.
struct TestController : GuiController {
    using GuiController::GuiController;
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

void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on its way to the
    // file before the caller goes on. Text that was already in the file is replaced.
    std::ofstream(path) << text;
}

// The smallest bundle information file that carries a version. InstallAgent passes "1.0.0." plus
// the build, so build "1234" is written as version 1.0.0.1234.
std::string Plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleVersion</key>\n<string>" + version + "</string>\n</dict>\n</plist>\n";
}

// The CPU time a thread of this process spent, by its name; -1 when no such thread. Read from the
// thread's CPU clock: the tick counts of /proc/<pid>/stat charge a whole 10 ms tick to a thread
// that merely woke up.
double ThreadCpuSeconds(const std::string& name) {
    // Every entry of this folder is one thread of the process, named by its thread id. The kernel
    // keeps at most 15 characters of a thread's name, and "Bootstrapper" with its 12 fits. Should
    // several threads share the name, the last one whose clock can be read gives the result.
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    double result = -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        // The kernel ends the name with a newline; getline drops it, which lets the next line
        // compare for equality.
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        if (comm != name) continue;
        // The kernel's per-thread scheduler clock, as pthread_getcpuclockid makes it from a thread id.
        const unsigned tid = static_cast<unsigned>(std::stoul(e->d_name));
        // The id is stored inverted above the three low bits, and 6 in those bits asks for the
        // scheduler clock of a single thread. For thread id 1, ~1 is 0xFFFFFFFE, shifted
        // 0xFFFFFFF0, and with the 6 it becomes 0xFFFFFFF6, or -10 as a signed clock id.
        const clockid_t clock = static_cast<clockid_t>((~tid << 3) | 6u);
        timespec ts{};
        // A thread can end between the listing and this call. The clock read then fails and the
        // result keeps the value it had, -1 if nothing was measured.
        if (clock_gettime(clock, &ts) == 0) result = double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    closedir(d);
    return result;
}

// The fixture of almost all the tests. SetUp makes a private folder and telemetry, the test fills
// the scripts, Start builds the controller and the machine and usually starts the worker, and
// WaitDone waits for its end. Only then are log, calls and error compared. Tests that go through a
// table call Reset after each row.
struct Machine : ::testing::Test {
    std::string home, prl, program;
    std::shared_ptr<RecordedLines> logLines = std::make_shared<RecordedLines>();
    // A reference into *logLines, bound once when the fixture is constructed. Lines are therefore
    // cleared in place between runs; putting a new object into logLines would leave this name
    // pointing at the old one.
    RecordedLines& log = *logLines;
    RecordingProcessor telemetry;
    pa::SinkRegistry registry;
    std::unique_ptr<pa::Analytics> analytics;
    std::unique_ptr<InstallerCommandLine> commandLine = std::make_unique<InstallerCommandLine>();
    std::shared_ptr<ScriptedManager> manager = std::make_shared<ScriptedManager>();
    std::shared_ptr<UpdaterScript> bts = std::make_shared<UpdaterScript>();
    std::shared_ptr<UpdaterScript> agent = std::make_shared<UpdaterScript>();
    std::unique_ptr<TestController> controller;
    // Not owned here: the factory in Start sets it and the controller keeps the machine alive. It
    // may be used only as long as that controller exists.
    Bootstrap* machine = nullptr;
    // Tells TearDown that a worker was started and has an end to wait for. A test that starts the
    // worker itself must set it, and one that destroys the controller itself clears it again.
    bool ran = false;
    bool realAgent = false;  // the program's own Agent manager instead of the scripted one

    // Each run gets a folder of its own and points the XDG variables into it, so runs do not see
    // each other's settings, logs or Agent files. The locale and the settings object are shared by
    // the whole process, which is why they are put back to a known value here.
    void SetUp() override {
        // mkdtemp writes the random letters over the X characters, so this has to be a writable
        // array and not a string constant.
        char dir[] = "/tmp/bootstrap_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        prl = home + "/share/Parlon";
        // Only the parent is made. The data folder itself is left to InstallAgent or to the
        // machine, and one test puts a plain file in its place.
        mkdir((home + "/share").c_str(), 0755);
        program = home + "/Parlon Test Setup.app";
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/share").c_str(), 1);
        platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
        Localization::SetActiveLocale("enUS");
        Settings::Get().hasInterstitial = false;
        pa::SinkConfiguration configuration;
        analytics = std::make_unique<pa::Analytics>(&telemetry, &registry, configuration);
    }
    // The order matters: the worker is told to quit and waited for before the controller goes, the
    // telemetry goes only after the controller that might still report through it, and the folder
    // is deleted last. It can follow a test that already destroyed its controller, and then just
    // the last two steps remain.
    void TearDown() override {
        if (controller) {
            controller->Quit();
            if (ran) WaitDone();
            controller.reset();
            ran = false;
        }
        analytics.reset();
        std::system(("rm -rf '" + home + "'").c_str());
    }

    // The Agent as on disk: its application and one versioned copy.
    void InstallAgent(const std::string& build = "1234") {
        const std::string agentDir = prl + "/Agent";
        // Parents come before children because mkdir makes one level at a time. Its result is not
        // looked at, so folders that exist already do no harm.
        for (const std::string& d : {prl, agentDir, agentDir + "/Agent.app", agentDir + "/Agent.app/Contents",
                                     agentDir + "/Agent." + build, agentDir + "/Agent." + build + "/Agent.app",
                                     agentDir + "/Agent." + build + "/Agent.app/Contents"})
            mkdir(d.c_str(), 0755);
        WriteFile(agentDir + "/Agent.app/Contents/Info.plist", Plist("1.0.0." + build));
        WriteFile(agentDir + "/Agent." + build + "/Agent.app/Contents/Info.plist", Plist("1.0.0." + build));
    }

    // With run set to false the machine is only constructed, so a test can look at it before any
    // worker exists and start it later. The region option is appended after the caller's
    // arguments; region set to false leaves it out, for the test that needs the region to be
    // looked up.
    void Start(std::vector<std::string> args, bool run = true, bool region = true) {
        if (region) args.push_back("--region=us");
        commandLine->ParseArguments(args);
        BootstrapServices services;
        services.commandLine = commandLine.get();
        services.locator = std::make_shared<Locator>(commandLine->GetArgs(), program);
        // The lambda keeps its own shared pointer, so a test may put a new script into the member
        // for its next run without pulling the old one away from a machine that still holds it.
        auto m = manager;
        // For the program's own Agent manager this service is left unset. Otherwise the factory
        // returns a thin object that forwards the calls: the machine wants sole ownership of its
        // manager, and the script has to survive the machine so that the test can read it.
        if (!realAgent) services.agentManager = [m](const std::shared_ptr<Locator>&) {
            // The machine owns its manager; the test keeps looking at the shared script.
            struct Owned : AgentManagerInterface {
                std::shared_ptr<ScriptedManager> s;
                void StartAgent(int t, const std::string& x) override { s->StartAgent(t, x); }
                std::string GetAgentUser() override { return s->GetAgentUser(); }
                void UpdateAgent(GuiController* c) override { s->UpdateAgent(c); }
                void ClearAgentInfo() override { s->ClearAgentInfo(); }
                bool ClientExists(GuiController* c) override { return s->ClientExists(c); }
                bool IsClientPreInstall() override { return s->IsClientPreInstall(); }
                bool IsClientUpdating() override { return s->IsClientUpdating(); }
                bool ClientRunning() override { return s->ClientRunning(); }
                void SetSelectedLanguage(const std::string& l) override { s->SetSelectedLanguage(l); }
                std::string GetClientBranch() override { return s->GetClientBranch(); }
                void SetClientBranchToRetail() override { s->SetClientBranchToRetail(); }
                void UpdateClient(GuiController* c) override { s->UpdateClient(c); }
                void RegisterClient(GuiController* c, const std::string& f) override { s->RegisterClient(c, f); }
                void SearchForClient(GuiController* c, const std::string& p) override { s->SearchForClient(c, p); }
                void InstallClient(GuiController* c, const std::string& a, const std::string& b, const std::string& l,
                                   const std::string& r, bool i, const std::string& p) override {
                    s->InstallClient(c, a, b, l, r, i, p);
                }
                void LaunchClient(bool a) override { s->LaunchClient(a); }
                void FinalizeInstall() override {}
                void SetInstallPath(const std::string&) override {}
                void SetShortcutMode(bool) override {}
                void SetClientRunOnStartupMode(bool) override {}
                bool HasInstallContext() const override { return false; }
            };
            auto owned = std::make_unique<Owned>();
            owned->s = m;
            return owned;
        };
        std::map<std::string, std::shared_ptr<UpdaterScript>> scripts{{"bts", bts}, {"agent", agent}};
        // Runs when the machine asks for an updater, not when Start is called. Each updater gets a
        // copy of the product data plus the shared scripts, and the same data goes into "made", so
        // a test can check what was built, for which product, and how often.
        services.updater = [scripts](const VeskProductData& data) {
            auto u = std::make_unique<ScriptedUpdater>();
            u->data = data;
            u->scripts = scripts;
            std::lock_guard<std::mutex> lock(scripts.at(data.productCode)->mutex);
            scripts.at(data.productCode)->made.push_back(data);
            return u;
        };
        services.ownTelemetry = false;
        // Registered before the controller is built, because the machine already logs in its
        // constructor. One test looks for such a line without ever starting the worker.
        prl::log::RegisterSink(new RecordingSink(logLines));
        // The services are copied into the factory, but they hold a bare pointer to the command
        // line. The command line must therefore stay alive until the controller and its machine
        // are gone, which is why tests replace it only after destroying the controller.
        controller = std::make_unique<TestController>([this, services](GuiController* c) {
            auto b = std::make_shared<Bootstrap>(c, services);
            machine = b.get();
            return b;
        });
        if (run) {
            ran = true;
            controller->StartBootstrapper();
        }
    }

    // A fresh run in a fresh folder.
    void Reset() {
        // The old controller has to be gone before the scripts and the command line are replaced,
        // since the machine may still use them. SetUp comes last and makes a new folder, so files
        // a test wrote by hand must be written again. The recorded telemetry events and realAgent
        // are carried over into the next run.
        TearDown();
        log.Clear();
        manager = std::make_shared<ScriptedManager>();
        bts = std::make_shared<UpdaterScript>();
        agent = std::make_shared<UpdaterScript>();
        commandLine = std::make_unique<InstallerCommandLine>();
        machine = nullptr;
        SetUp();
    }

    // Polls the controller's done flag every 5 ms. False means that the deadline passed, so
    // callers assert on the result before reading the log or the calls. A controller must exist.
    bool WaitDone() {
        const auto end = std::chrono::steady_clock::now() + k_deadline;
        while (!controller->m_done.load()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Tests the condition before looking at the clock, so one that already holds returns at once,
    // however late it is. The condition runs on the calling thread and has to do its own locking
    // or read atomics.
    template <class F>
    bool WaitFor(F condition) {
        const auto end = std::chrono::steady_clock::now() + k_deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Returns the code as the user would see it, or an empty string when no error was set, so
    // comparing with "" is how a test checks that a run ended without one.
    std::string ErrorShown() {
        std::string code, message;
        bool fatal = false;
        controller->GetError(code, message, fatal);
        return code;
    }
    std::string MessageShown() {
        std::string code, message;
        bool fatal = false;
        controller->GetError(code, message, fatal);
        return message;
    }
};

// The same number can mean different things as a setup code and as an Agent code. The cast picks
// the overload of GetOSTErrorCode, so SetupCode and AgentCode must not be mixed up in the tables.
std::string SetupCode(int code) { return GetOSTErrorCode(static_cast<BootstrapperErrors::ErrorCode>(code)); }
std::string AgentCode(int code) { return GetOSTErrorCode(static_cast<AgentErrors::ErrorCode>(code)); }

// The states that every run without an early failure or restart passes first. Tables list just
// what follows and join the two with Concat. The order counts: the recovery test cuts the list
// after its fourth entry, the state that starts the Agent.
const std::vector<std::string> k_toAgent = {"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                            "STATE_EXTRACT_AGENT",     "STATE_START_AGENT",
                                            "STATE_CHECK_AGENT",       "STATE_UPDATE_AGENT"};

// Takes its first list by value and extends that copy, so the shared k_toAgent stays as it is.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Every move a handler makes without an exception, as the log's state lines show them (one per
// change), with the Agent manager calls they made.
TEST_F(Machine, TransitionTable) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool agentPresent;
        std::deque<bool> clientExists;
        bool updating, running;
        std::vector<std::string> states;  // after the Agent states
        std::vector<std::string> calls;
    };
    // The first two rows differ in the second answer about the client: {false} stays false after
    // the search and leads to an install, while {false, true} skips it. UpdateAgent is expected in
    // the setup rows and not in the launcher rows, and LaunchClient gets 1 in setup mode and 0 in
    // launcher mode. One row spells the mode in capitals, so case must not matter.
    const std::vector<Row> rows = {
        {"fresh setup: search, install, follow, launch",
         {"--mode=setup", "--lang=enUS", "--installpath=/opt/prl"},
         false,
         {false},
         false,
         false,
         {"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT",
          "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         {"StartAgent 2", "GetAgentUser", "UpdateAgent", "ClientExists", "SearchForClient", "ClientExists",
          "InstallClient enUS us /opt/prl", "UpdateClient", "LaunchClient 1"}},
        {"search finds it",
         {"--mode=setup", "--lang=enUS"},
         true,
         {false, true},
         false,
         false,
         {"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT",
          "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         {"StartAgent 2", "GetAgentUser", "UpdateAgent", "ClientExists", "SearchForClient", "ClientExists",
          "UpdateClient", "LaunchClient 1"}},
        {"running client is launched",
         {"--mode=setup", "--lang=enUS", "--transport=1"},
         true,
         {true},
         false,
         true,
         {"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         {"StartAgent 1", "GetAgentUser", "UpdateAgent", "ClientExists", "LaunchClient 1"}},
        {"an update in progress is followed",
         {"--mode=launcher", "--lang=enUS"},
         true,
         {true},
         true,
         false,
         {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         {"StartAgent 2", "GetAgentUser", "ClientExists", "UpdateClient", "LaunchClient 0"}},
        {"launcher launches without updating",
         {"--mode=LAUNCHER", "--lang=enUS"},
         true,
         {true},
         false,
         false,
         {"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         {"StartAgent 2", "GetAgentUser", "ClientExists", "LaunchClient 0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The script must be complete before Start, because the worker reads most of it without a
        // lock.
        manager->clientExists = row.clientExists;
        manager->updating = row.updating;
        manager->running = row.running;
        if (row.agentPresent) InstallAgent();
        Start(row.args);
        ASSERT_TRUE(WaitDone());
        EXPECT_EQ(log.States(), Concat(k_toAgent, row.states));
        EXPECT_EQ(manager->Calls(), row.calls);
        EXPECT_EQ(ErrorShown(), "");
        EXPECT_TRUE(log.Has("Bootstrapper thread completed"));
        Reset();
    }
}

// The Agent's files: launcher mode fetches nothing for a present Agent, setup mode asks for the
// versions and downloads only a newer one; a missing Agent is downloaded in either mode.
TEST_F(Machine, AgentFilesAsATable) {
    struct Row {
        const char* mode;
        bool present, remoteNewer;
        std::vector<std::string> calls;
        bool askedToUpdate;
    };
    // The first row has a newer build waiting and still expects no request at all, not even for
    // the versions. The last one downloads although no newer build is scripted, because there is
    // no Agent on disk.
    const std::vector<Row> rows = {
        {"launcher", true, true, {}, false},
        {"setup", true, false, {"sync"}, true},
        {"setup", true, true, {"sync", "download"}, true},
        {"launcher", false, false, {"sync", "download"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + (row.present ? " present" : " missing") +
                     (row.remoteNewer ? " newer" : ""));
        if (row.present) InstallAgent();
        agent->needsUpdate = row.remoteNewer;
        // Stays the same in all rows. Whether the updater calls for a download is decided by
        // needsUpdate alone, not by comparing this number with the 1234 that InstallAgent writes.
        agent->remoteBuild = 1300;
        // A client that exists and is running takes the shortest way from the Agent to the end:
        // check, launch, exit. Several tests use this pair to keep the client out of what they
        // examine.
        manager->clientExists = {true};
        manager->running = true;
        Start({std::string("--mode=") + row.mode, "--lang=enUS"});
        ASSERT_TRUE(WaitDone());
        EXPECT_EQ(agent->calls, row.calls);
        const auto calls = manager->Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "UpdateAgent"), row.askedToUpdate ? 1 : 0);
        EXPECT_EQ(ErrorShown(), "");
        Reset();
    }
}

// The updaters' records, built on the worker: what each keeps current and from which rows.
TEST_F(Machine, UpdatersAreBuiltByTheWorker) {
    // Builds the machine without a worker, so the two empty lists below show that construction
    // alone makes no updater. Start adds its own region after this one, so the arguments end with
    // both eu and us.
    Start({"--mode=setup", "--lang=enUS", "--region=eu"}, false);
    EXPECT_TRUE(bts->made.empty());
    EXPECT_TRUE(agent->made.empty());
    manager->clientExists = {true};
    manager->running = true;
    ran = true;
    controller->StartBootstrapper();
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(bts->made.size(), 1u);
    ASSERT_EQ(agent->made.size(), 1u);
    EXPECT_EQ(bts->made[0].downloadRegion, "us");  // the region option given last wins
    EXPECT_EQ(agent->made[0].versionsRegion, "us");
    EXPECT_EQ(agent->made[0].fallbackRegion, "");
    EXPECT_TRUE(agent->made[0].useProductConfig);
    EXPECT_FALSE(bts->made[0].useProductConfig);
    EXPECT_EQ(agent->made[0].installLocation, prl + "/Agent");
    EXPECT_EQ(bts->made[0].versionsRegion, Personality::Get().GetGameProductCode());
    EXPECT_EQ(bts->made[0].localBuildNumber, Locator::GetBuildNumber());
}

// The language screen waits on an event, not on a spinning core; the confirmation moves on at once.
TEST_F(Machine, LanguageScreenWaitsWithoutSpinning) {
    setenv("LANGUAGE", "", 1);
    manager->clientExists = {true};
    manager->running = true;
    Start({"--mode=setup", "--lang=enUS", "--selectlang"});
    // Waiting for the screen first keeps the CPU time of the start-up out of the measurement.
    ASSERT_TRUE(
        WaitFor([&] { return controller->m_requestedState.load() == GuiController::UISTATE_RUNNING_LANGUAGE; }));
    const double before = ThreadCpuSeconds("Bootstrapper");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = ThreadCpuSeconds("Bootstrapper");
    // 50 ms out of 2 s is 2.5 percent of one core: room enough for a few wake-ups, but far below
    // what a loop that keeps polling without sleeping would use.
    EXPECT_LT(after - before, 0.050) << "a spinning wait burns about the whole 2 s";
    EXPECT_EQ(log.States(), std::vector<std::string>{"STATE_SELECT_LANGUAGE"});
    machine->LocaleSelected();
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(log.States(), Concat(Concat({"STATE_SELECT_LANGUAGE"}, k_toAgent),
                                   {"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"}));
    EXPECT_EQ(ErrorShown(), "");
}

// The bundle's settings pin no language: without one the language screen asks, and what the user
// picked there is the next start's language, with no question.
TEST_F(Machine, TheLanguagePickedIsKeptForTheNextStart) {
    manager->clientExists = {true};
    manager->running = true;
    Start({"--mode=setup"});
    ASSERT_TRUE(
        WaitFor([&] { return controller->m_requestedState.load() == GuiController::UISTATE_RUNNING_LANGUAGE; }));
    // The pick is made in the same way as on the screen: the active locale changes first, and the
    // confirmation that follows lets the waiting worker go on with it.
    Localization::SetActiveLocale("frFR");
    controller->LanguageSelected();
    ASSERT_TRUE(WaitDone());
    // The controller is destroyed by hand and not through Reset, since Reset would delete the
    // folder and with it the language the first run stored there.
    controller.reset();
    ran = false;
    log.Clear();
    // Goes back to enUS so that the frFR expected at the end can come only from what the first run
    // kept, not from a locale still active in this process.
    Localization::SetActiveLocale("enUS");
    commandLine = std::make_unique<InstallerCommandLine>();
    manager = std::make_shared<ScriptedManager>();
    manager->clientExists = {true};
    manager->running = true;
    Start({"--mode=setup"});
    ASSERT_TRUE(WaitDone());
    ASSERT_FALSE(log.States().empty());
    EXPECT_EQ(log.States().front(), "STATE_CHECK_ENVIRONMENT");
    EXPECT_EQ(Localization::GetActiveLocale(), "frFR");
    EXPECT_EQ(ErrorShown(), "");
}

TEST_F(Machine, QuitOnTheLanguageScreenEndsTheRun) {
    Start({"--mode=setup", "--lang=enUS", "--selectlang"});
    ASSERT_TRUE(
        WaitFor([&] { return controller->m_requestedState.load() == GuiController::UISTATE_RUNNING_LANGUAGE; }));
    controller->Quit();
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(log.Has("Bootstrapper thread completed"));
    // After the run has ended there is nothing left to stop, and the machine must report that as a
    // success.
    EXPECT_TRUE(machine->TryStopThread());
}

TEST_F(Machine, InvalidStateIsError2000) {
    Start({"--mode=setup", "--lang=enUS", "--selectlang"});
    ASSERT_TRUE(
        WaitFor([&] { return controller->m_requestedState.load() == GuiController::UISTATE_RUNNING_LANGUAGE; }));
    // Set from the test thread while the worker sits on the language screen. No language is
    // confirmed here, so the run ending at all shows that a new state wakes that wait.
    machine->SetNextState(STATE_INVALID_PROGRESS_STATE);
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), SetupCode(2000));
    EXPECT_NE(MessageShown().find("Invalid transition to state: STATE_INVALID_PROGRESS_STATE"), std::string::npos)
        << MessageShown();
}

// The "error" and "agenterror" options raise their error before any state runs; "error" wins.
TEST_F(Machine, ErrorOptions) {
    struct Row {
        std::vector<std::string> args;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {{"--error=12"}, SetupCode(12)},
        {{"--agenterror=805"}, AgentCode(805)},
        {{"--error=12", "--agenterror=805"}, SetupCode(12)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        auto args = row.args;
        args.push_back("--lang=enUS");
        Start(args);
        ASSERT_TRUE(WaitDone());
        EXPECT_EQ(ErrorShown(), row.shown);
        // The run ends with the error and not one state line, which is what tells these options
        // apart from a failure inside a state.
        EXPECT_TRUE(log.States().empty());
        Reset();
    }
}

// Personality, self-update permission and the first state, from the options and the starter.
TEST_F(Machine, PersonalitySelfUpdateAndFirstState) {
    struct Row {
        std::vector<std::string> args;
        bool setup, selfUpdate;
        ProgressState first;
    };
    // A given mode decides first, and a value other than launcher counts as setup. Without one,
    // the starter's name does: Product-Setup.app gives setup, Product.app launcher. In setup mode
    // a starter with cmdver=2 turns self-update off and cmdver=1 leaves it on; a launcher gets it
    // through forceupdate. The language screen comes first for selectlang with a mode alone, but
    // not once cmdver is given too.
    const std::vector<Row> rows = {
        {{"--mode=LAUNCHER", "--lang=enUS"}, false, false, STATE_CHECK_ENVIRONMENT},
        {{"--mode=launcher", "--lang=enUS", "--forceupdate"}, false, true, STATE_CHECK_ENVIRONMENT},
        {{"--mode=anything", "--lang=enUS"}, true, true, STATE_CHECK_ENVIRONMENT},
        {{"--processpath=/a/Product-Setup.app", "--lang=enUS", "--cmdver=2"}, true, false, STATE_CHECK_ENVIRONMENT},
        {{"--processpath=/a/Product-Setup.app", "--lang=enUS", "--cmdver=1"}, true, true, STATE_CHECK_ENVIRONMENT},
        {{"--processpath=/a/Product.app", "--lang=enUS", "--cmdver=1"}, false, false, STATE_CHECK_ENVIRONMENT},
        {{"--mode=setup", "--lang=enUS", "--selectlang"}, true, true, STATE_SELECT_LANGUAGE},
        {{"--mode=setup", "--lang=enUS", "--selectlang", "--cmdver=1"}, true, true, STATE_CHECK_ENVIRONMENT},
        {{"--processpath=/a/Product-Setup.app", "--lang=enUS", "--selectlang"}, true, true, STATE_CHECK_ENVIRONMENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args.back());
        // All three answers are settled in the constructor, so no worker is started, and Reset has
        // no run to wait for.
        Start(row.args, false);
        EXPECT_EQ(machine->IsSetupMode(), row.setup);
        EXPECT_EQ(machine->IsSelfUpdateAllowed(), row.selfUpdate);
        EXPECT_EQ(machine->GetNextState(), row.first);
        Reset();
    }
    // Built once more after the loop because Reset cleared the log of the row with the same
    // arguments.
    Start({"--processpath=/a/Product-Setup.app", "--lang=enUS", "--cmdver=1"}, false);
    EXPECT_TRUE(log.Has("We were launched by cmdver=1 and we are cmdver=2, allowing self-patching to occur"));
}

// Recovery as one table: the failing call, its error, the states run after it and the final code.
TEST_F(Machine, RecoveryAsATable) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<Failure> failures;
        std::deque<bool> clientExists;
        std::vector<std::string> statesAfterAgent;
        std::string shown;
    };
    const std::vector<std::string> launch = {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT"};
    // In the launcher row for 75 the launch fails each time. The first failure leads to a client
    // update, the second to an Agent update, the third to the self-update and again through all
    // the Agent states, and the fourth ends the run as 77. In the search row every failure goes
    // back through the client check, so the search appears five times before 74 is final.
    const std::vector<Row> rows = {
        {"Agent 2250 updating the client launches it anyway",
         {"--mode=setup"},
         {{"UpdateClient", 1000, 2250}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         ""},
        {"Agent 805 is final with the Agent's code",
         {"--mode=setup"},
         {{"ClientExists", 1000, 805}},
         {true},
         {"STATE_CHECK_CLIENT"},
         AgentCode(805)},
        {"setup 75 stays 75 in setup mode, where the self-update was checked",
         {"--mode=setup"},
         {{"LaunchClient 1", 75, 0}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT"},
         SetupCode(75)},
        {"setup 75 becomes 77 in launcher mode: update, Agent update, self-update, then final",
         {"--mode=launcher"},
         {{"LaunchClient 0", 75, 0}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT",
          "STATE_UPDATE_AGENT", "STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_UPDATE_BOOTSTRAPPER",
          "STATE_EXTRACT_AGENT", "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT", "STATE_CHECK_CLIENT",
          "STATE_LAUNCH_CLIENT"},
         SetupCode(77)},
        // The Agent checked the application for the launch and said why it cannot start it: one answer.
        {"Agent 2213 launching (the network) is final at once as 74",
         {"--mode=launcher"},
         {{"LaunchClient 0", 1000, 2213}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT"},
         SetupCode(74)},
        {"Agent 2800 launching is final at once with the Agent's code",
         {"--mode=setup"},
         {{"LaunchClient 1", 1000, 2800}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT"},
         AgentCode(2800)},
        {"Agent 2602 becomes 13",
         {"--mode=setup"},
         {{"UpdateClient", 1000, 2602}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_UPDATE_CLIENT"},
         SetupCode(13)},
        {"Agent 1 once the Agent is current: one self-update (launcher)",
         {"--mode=launcher"},
         {{"ClientExists", 1000, 1}},
         {true},
         Concat(Concat({"STATE_CHECK_CLIENT"}, {"STATE_UPDATE_BOOTSTRAPPER", "STATE_EXTRACT_AGENT", "STATE_START_AGENT",
                                                "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT"}),
                {"STATE_CHECK_CLIENT"}),
         SetupCode(92)},
        {"Agent 1 in setup mode after the self-update check is final",
         {"--mode=setup"},
         {{"ClientExists", 1000, 1}},
         {true},
         {"STATE_CHECK_CLIENT"},
         SetupCode(92)},
        {"Agent 3 becomes 17", {"--mode=setup"}, {{"StartAgent 2", 1000, 3}}, {true}, {}, SetupCode(17)},
        {"a failed install is final",
         {"--mode=setup"},
         {{"InstallClient enUS us ", 74, 0}},
         {false},
         {"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT"},
         SetupCode(74)},
        {"the search: four retries, the fifth failure is final",
         {"--mode=setup"},
         {{"SearchForClient", 74, 0}},
         {false},
         {"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT",
          "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
          "STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_CHECK_CLIENT",
          "STATE_CHECK_UNREGISTERED_CLIENT"},
         SetupCode(74)},
        {"the Agent update may fail once",
         {"--mode=setup"},
         {{"UpdateAgent", 74, 0}},
         {true},
         {"STATE_CHECK_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_EXITING"},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InstallAgent();
        manager->failures = row.failures;
        manager->clientExists = row.clientExists;
        // Taken from the row's name: the two rows that contain "Agent update" have a running
        // client, which is launched without an update first. Renaming a row can therefore change
        // its script and the states it runs through.
        manager->running = std::string(row.name).find("Agent update") != std::string::npos;
        auto args = row.args;
        args.push_back("--lang=enUS");
        Start(args);
        ASSERT_TRUE(WaitDone());
        std::vector<std::string> expected = k_toAgent;
        // When starting the Agent fails for good, the run stops in STATE_START_AGENT, the fourth
        // state, so the two Agent states after it must not be expected.
        if (row.failures[0].call == "StartAgent 2") expected.resize(4);
        expected = Concat(expected, row.statesAfterAgent);
        EXPECT_EQ(log.States(), expected);
        EXPECT_EQ(ErrorShown(), row.shown);
        Reset();
    }
}

// An install folder option the install cannot use is not sent to the Agent: the form asks for the
// folder, saying why the one given was not taken.
TEST_F(Machine, UnusableInstallPathOptionIsNotSentAndTheFormSaysWhy) {
    struct Row {
        std::string path;
        std::string why;
    };
    // The expected notice is built from the same localized text as the form's, with the given path
    // filled in, so the test does not depend on the wording.
    std::string notFull = Localization::GetUIString("Notice_FolderNotFullPath");
    Localization::FormatString(notFull, "filename", "relative/Parlon");
    for (const Row& row :
         {Row{"relative/Parlon", notFull},
          Row{"/opt/" + std::string(2000, 'x'), Localization::GetUIString("Notice_FolderPathTooLong")}}) {
        SCOPED_TRACE(row.path.substr(0, 20));
        manager->clientExists = {false};
        InstallAgent();
        Start({"--mode=setup", "--lang=enUS", "--installpath=" + row.path});
        ASSERT_TRUE(WaitDone());
        const auto calls = manager->Calls();
        // The recorded call ends in a space because the path is empty. Had the rejected folder
        // been passed on, the text would continue and this search for the exact call would fail.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "InstallClient enUS us "), calls.end());
        EXPECT_EQ(controller->GetFormNotice(), row.why);
        Reset();
    }
}

// A cancelled Agent download leaves the Agent not ready, so every failure goes back to it: the
// tenth exception ends the run and telemetry hears of it, with the state names the loop set.
TEST_F(Machine, TenthExceptionIsFinalAndTelemetryNamesTheStates) {
    // No Agent is installed on disk, so the machine has to download one, and the scripted result
    // says that the download did not complete.
    agent->downloadResult = false;
    manager->failures = {{"ClientExists", 74, 0}};
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), SetupCode(74));
    const auto states = log.States();
    // Every round passes the Agent states and reaches the client check, where ClientExists throws.
    // Ten exceptions therefore mean ten visits to each of these two states; the tenth exception is
    // not followed by another round.
    EXPECT_EQ(std::count(states.begin(), states.end(), "STATE_CHECK_CLIENT"), 10);
    EXPECT_EQ(std::count(states.begin(), states.end(), "STATE_EXTRACT_AGENT"), 10);
    std::lock_guard<std::mutex> lock(telemetry.mutex);
    ASSERT_FALSE(telemetry.errors.empty());
    int probes = 0;
    for (const auto& [message, state] : telemetry.errors)
        if (message == "probe") {
            ++probes;
            EXPECT_EQ(state, "STATE_CHECK_CLIENT");
        }
    // One event for each visit, as ClientExists reports before it throws. The names must match the
    // state the loop was in, not the state it went to next.
    EXPECT_EQ(probes, 10);
    EXPECT_EQ(telemetry.errors.back(), std::make_pair(std::string("Exceeded maximum exception count"),
                                                      std::string("STATE_CHECK_CLIENT")));
}

// A newer setup build restarts into the downloaded program; one without a valid signature is not
// started.
TEST_F(Machine, SelfUpdateTargetWithoutSignatureIs17) {
    // Any number above the program's own build would do. The scripted download writes no file, so
    // there is no signed program to restart into, and the run ends in STATE_TRIGGER_RESTART
    // without reaching STATE_EXITING.
    bts->remoteBuild = Locator::GetBuildNumber() + 68;
    bts->needsUpdate = true;
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(log.States(), (std::vector<std::string>{"STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
                                                      "STATE_TRIGGER_RESTART"}));
    EXPECT_EQ(bts->calls, (std::vector<std::string>{"sync", "download"}));
    EXPECT_TRUE(log.Has("Restart triggered with reason: RESTART_RUN_SETUP"));
    EXPECT_EQ(ErrorShown(), SetupCode(17));
}

// Running from the setup destination folder itself: no download, on to the Agent.
TEST_F(Machine, PatchingLocationIsNotPatched) {
    bts->needsUpdate = true;
    manager->clientExists = {true};
    manager->running = true;
    InstallerCommandLine probe;
    probe.ParseArguments({});
    // The destination folder is asked from a locator with the original program path, and the
    // program is then moved into it. Start builds its own locator from the new path, so this has
    // to happen before it.
    program = Locator(probe.GetArgs(), program).GetSetupDestDir() + "/Parlon Test Setup.app";
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    // The update is scripted as needed and the versions are still asked for; it is the download
    // that must be missing.
    EXPECT_EQ(bts->calls, std::vector<std::string>{"sync"});
    EXPECT_TRUE(log.Has("We need to patch but are running from the patching location. Continuing without patching."));
    EXPECT_EQ(ErrorShown(), "");
}

// A product-update failure reaches the machine as a setup error: as the self-update fails after
// its check, the run ends with it.
TEST_F(Machine, ProductUpdateFailuresAsATable) {
    // Each updater error with the setup code and the details expected for it. The same "/x" lands
    // under a different key by kind: "directory" for folder and space errors, "filename" for a
    // file in use, "message" for internal ones, and nowhere for network errors. A number outside
    // the list, 99, is treated like an internal error.
    const std::vector<std::pair<ProductUpdater::ErrorCode, std::pair<int, ErrorDetails>>> rows = {
        {ProductUpdater::NoError, {2000, {{"message", "/x"}}}},
        {ProductUpdater::InternalError, {2000, {{"message", "/x"}}}},
        {ProductUpdater::RemoteConfigurationError, {41, {}}},
        {ProductUpdater::PatchServiceInternalError, {41, {}}},
        {ProductUpdater::DownloadFileError, {74, {}}},
        {ProductUpdater::DecryptFileError, {74, {}}},
        {ProductUpdater::WriteFolderError, {50, {{"directory", "/x"}}}},
        {ProductUpdater::NetworkInstallError, {15, {{"directory", "/x"}}}},
        {ProductUpdater::DiskFull, {12, {{"directory", "/x"}}}},
        {ProductUpdater::PathTooLong, {56, {{"directory", "/x"}}}},
        {ProductUpdater::StorageInUse, {13, {{"filename", "/x"}}}},
        {ProductUpdater::ErrorCode(99), {2000, {{"message", "/x"}}}},
    };
    for (const auto& [code, expected] : rows) {
        SCOPED_TRACE(int(code));
        // The function has to throw for every code, even for NoError. ADD_FAILURE records the miss
        // without throwing, so the handler below does not catch it and the remaining rows still
        // run.
        try {
            HandleVeskProductError(code, "/x");
            ADD_FAILURE() << "returned";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(int(e.m_code), expected.first);
            EXPECT_EQ(e.m_details, expected.second);
        }
    }
    // The versions list that cannot be fetched is told apart from the build's data.
    try {
        // The same error code as above, but with "fetch_version" as its detail: 79 in place of 74,
        // and no details.
        HandleVeskProductError(ProductUpdater::DownloadFileError, "fetch_version");
        ADD_FAILURE() << "returned";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(int(e.m_code), 79);
        EXPECT_TRUE(e.m_details.empty());
    }
    // The same mapping through a whole run: the scripted updater reports WriteFolderError with
    // "/x" while syncing, and both the code 50 and the folder in the message must reach the user.
    bts->syncError = ProductUpdater::WriteFolderError;
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), SetupCode(50));
    EXPECT_EQ(MessageShown(), GetErrorMessage(static_cast<BootstrapperErrors::ErrorCode>(50), {{"directory", "/x"}}));
}

// Start-up: the platform data folder, the log folder and its file.
TEST_F(Machine, StartUpFolders) {
    // A plain file where the data folder belongs, so the folder cannot be made. The run ends
    // before the first state is logged, and the message names this path.
    WriteFile(prl, "in the way");
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), SetupCode(14));
    EXPECT_EQ(MessageShown(), GetErrorMessage(static_cast<BootstrapperErrors::ErrorCode>(14), {{"filename", prl}}));
    EXPECT_TRUE(log.States().empty());
    Reset();

    InstallerCommandLine probe;
    probe.ParseArguments({});
    const std::string dest = Locator(probe.GetArgs(), program).GetSetupDestDir();
    // Puts a plain file where the log folder belongs. Unlike the data folder above, this must not
    // stop the run: the machine has to end with a real folder there and a log file in it.
    ASSERT_EQ(std::system(("mkdir -p '" + dest + "' && echo x > '" + dest + "/Logs'").c_str()), 0);
    manager->clientExists = {true};
    manager->running = true;
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), "");
    EXPECT_EQ(dest, prl + "/Setup/" + Personality::Get().GetGameProductCode() + "_2");
    struct stat st;
    ASSERT_EQ(stat((dest + "/Logs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    bool found = false;
    // The middle of the log file's name is not fixed, so the folder is searched for the known
    // beginning and ending.
    if (DIR* d = opendir((dest + "/Logs").c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("parlon-setup-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log")
                found = true;
        }
        closedir(d);
    }
    EXPECT_TRUE(found);
}

// Less than 100,000,000 free bytes where the platform data folder lies: any failure is error 12.
// A small tmpfs in this thread's own mount namespace (the worker inherits it); root only.
TEST_F(Machine, LowDiskSpaceMakesAnyFailure12) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    // The new namespace belongs to the calling thread, and making the whole tree private keeps the
    // mounts below from spreading to the rest of the system. Both must happen before Start,
    // because a thread receives the namespace of the thread that creates it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here";
    const std::string small = home + "/small";
    mkdir(small.c_str(), 0755);
    // 32 MiB is 33,554,432 bytes, below the limit even while the volume is empty.
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=32m"), 0);
    // Replaces the folder that SetUp chose. The data folder path is then asked from a locator
    // again, so that InstallAgent writes its files onto the small volume.
    setenv("XDG_DATA_HOME", small.c_str(), 1);
    InstallerCommandLine probe;
    probe.ParseArguments({});
    prl = Locator(probe.GetArgs(), program).GetPrlFolder();
    EXPECT_EQ(prl, small + "/Parlon");
    InstallAgent();
    manager->failures = {{"UpdateClient", 1000, 2250}};  // recoverable with room to spare
    manager->clientExists = {true};
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), SetupCode(12));
    // The controller goes first, so that its files on the volume are closed before the unmount.
    // MNT_DETACH takes the volume out of the tree even if something still holds it, and TearDown
    // can then delete the folder.
    controller.reset();
    ran = false;
    umount2(small.c_str(), MNT_DETACH);
}

// A data folder that cannot be made on a read-only volume says so, not that rights are missing:
// no rights would help. A read-only tmpfs in this thread's own mount namespace; root only.
TEST_F(Machine, ReadOnlyDataFolderVolumeIsNamedAsSuch) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here";
    const std::string frozen = home + "/frozen";
    mkdir(frozen.c_str(), 0755);
    // Root passes permission checks but cannot write to a read-only volume, so the folder fails
    // for exactly the reason under test.
    ASSERT_EQ(mount("tmpfs", frozen.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0);
    setenv("XDG_DATA_HOME", frozen.c_str(), 1);
    Start({"--mode=setup", "--lang=enUS"});
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(ErrorShown(), SetupCode(18));
    EXPECT_EQ(MessageShown(), GetErrorMessage(BootstrapperErrors::ErrorCode(18), {{"directory", frozen + "/Parlon"}}));
    controller.reset();
    ran = false;
    umount2(frozen.c_str(), MNT_DETACH);
}

// A running program of the same bundle name: a second copy ends with error 11, silently in IGR
// mode (a platform data folder given on the command line counts as one).
TEST_F(Machine, SecondCopyEndsTheRun) {
    // A bundle name of its own: the running copy must not be seen by the machines of other tests
    // that run beside this one.
    program = home + "/Parlon Second Copy Setup.app";
    const std::string bundleMacOS = program + "/Contents/MacOS";
    // A copy of sleep inside the bundle gives a harmless process whose executable path lies under
    // the program's name, which makes it look like a running first copy.
    ASSERT_EQ(std::system(("mkdir -p '" + bundleMacOS + "' && cp /bin/sleep '" + bundleMacOS + "/first'").c_str()), 0);
    const std::string exe = bundleMacOS + "/first";
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("120"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Ends and reaps the process on every way out of the test, also when an assertion returns
    // early. It runs before TearDown deletes the folder that holds the executable.
    struct Guard {
        pid_t pid;
        ~Guard() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } guard{pid};
    const struct {
        std::vector<std::string> args;
        std::string shown;
        std::vector<std::string> states;
    } rows[] = {
        {{"--mode=setup", "--lang=enUS"}, SetupCode(11), {"STATE_CHECK_ENVIRONMENT"}},
        {{"--mode=setup", "--lang=enUS", "--prldir=" + home + "/igr"},
         "",
         {"STATE_CHECK_ENVIRONMENT", "STATE_EXITING"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        Start(row.args);
        ASSERT_TRUE(WaitDone());
        EXPECT_EQ(log.States(), row.states);
        EXPECT_TRUE(log.Has("Another instance of bootstrapper is running. Shutting down..."));
        EXPECT_EQ(ErrorShown(), row.shown);
        // Cleaned up by hand and not with Reset: the running copy lives in this folder, and SetUp
        // would choose a new folder and program name, so the second row would no longer find a
        // first copy.
        controller.reset();
        ran = false;
        log.Clear();
        manager = std::make_shared<ScriptedManager>();
        commandLine = std::make_unique<InstallerCommandLine>();
    }
}

// The region may need a geo request: nothing asks for it before the worker runs.
TEST_F(Machine, NoGeoRequestBeforeTheWorker) {
    http_receiver::Receiver receiver;
    ASSERT_GT(receiver.Port(), 0);
    // Sends the region lookup to the local receiver, whose port is known only once it runs. This
    // must be in place before the worker starts.
    ASSERT_TRUE(platform::preferences::WriteString(PLX_PRODUCT_DOMAIN, "LinkServiceHost",
                                                   "127.0.0.1:" + std::to_string(receiver.Port())));
    const std::string savedRegion = Settings::Get().defaultRegion;
    // Neither a setting nor an option may name the region here, or there would be no reason to ask
    // for it. The settings object is shared by the whole process, so the old value is put back at
    // the end.
    Settings::Get().defaultRegion.clear();
    const auto geoRequests = [&] {
        size_t n = 0;
        for (const auto& r : receiver.Requests()) n += r.target == "/geoip";
        return n;
    };
    manager->clientExists = {true};
    manager->running = true;
    Start({"--mode=setup", "--lang=enUS"}, false, false);
    // Gives a request that was sent too early time to arrive; without the pause the zero below
    // would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(geoRequests(), 0u);
    ran = true;
    controller->StartBootstrapper();
    EXPECT_TRUE(WaitFor([&] { return geoRequests() > 0; }));
    ASSERT_TRUE(WaitDone());
    Settings::Get().defaultRegion = savedRegion;
}

// Launch data: expiry, the members read, and what the metadata option does.
TEST(LaunchData, QueryAsATable) {
    // The expiry in the text is in milliseconds, so this moment is 1700000000000 there. That value
    // itself already counts as expired, and 1700000000001 does not.
    const int64_t now = 1'700'000'000'000'000;  // microseconds
    struct Row {
        std::string text;
        bool expired;
        std::string session;
    };
    // Only an expiry given as a string with a usable number counts. A JSON number, a word, a
    // negative or too large value leaves the data valid. 18446744073709551 still fits 64 bits as
    // milliseconds, but times 1000 it exceeds the signed range, so it must not wrap round to a
    // past date. A session that is not a string reads as empty.
    const std::vector<Row> rows = {
        {"", false, ""},
        {"{\"session\":\"77\"}", false, "77"},
        {"{\"session\":\"77\",\"expires_at\":\"1699999999999\"}", true, ""},
        {"{\"session\":\"77\",\"expires_at\":\"1700000000000\"}", true, ""},
        {"{\"session\":\"77\",\"expires_at\":\"1700000000001\"}", false, "77"},
        {"{\"session\":\"77\",\"expires_at\":1}", false, "77"},
        {"{\"session\":\"77\",\"expires_at\":\"soon\"}", false, "77"},
        {"{\"session\":\"77\",\"expires_at\":\"99999999999999999999999\"}", false, "77"},
        {"{\"session\":\"77\",\"expires_at\":\"-5\"}", false, "77"},
        {"{\"session\":\"77\",\"expires_at\":\"18446744073709551\"}", false, "77"},
        {"{\"session\":77}", false, ""},
        {"{not json", false, ""},
        {"[\"session\"]", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const EmbeddedDataQuery query(row.text, now);
        EXPECT_EQ(query.IsExpired(), row.expired);
        EXPECT_EQ(query.GetKey("session"), row.session);
        // Text that does not parse counts as none.
        EXPECT_EQ(query.Text(), row.expired || row.text == "{not json" ? "" : row.text);
    }
}

TEST(ProgressStates, PrintedNames) {
    std::ostringstream out;
    // Numbers without a name of their own must print as "Unknown", and not as a number or as a
    // neighbouring name.
    out << STATE_CHECK_ENVIRONMENT << " " << STATE_EXITING << " " << ProgressState(14) << " " << RESTART_ELEVATE << " "
        << RestartReason(3);
    EXPECT_EQ(out.str(), "STATE_CHECK_ENVIRONMENT STATE_EXITING Unknown RESTART_ELEVATE Unknown");
}

namespace {

// The setup road with the program's own Agent manager, against the stand-in Agent over HTTP: the
// Agent found through the override file beside the program, its self-update, the search, the install
// into the folder given, the update, and the launch through the Agent (nothing signed to start
// directly).
TEST_F(Machine, SetupRoadThroughTheStandInAgent) {
    const std::string record = home + "/desktop.record.jsonl";
    // The run's own environment, given back on every exit path.
    struct Env {
        // Remembers for each variable whether it was set at all, since an unset variable and an
        // empty one must be restored differently. emplace keeps the first entry, so setting a name
        // twice still gives back the original value.
        std::map<std::string, std::pair<bool, std::string>> saved;
        void Set(const char* name, const std::string& value) {
            const char* old = getenv(name);
            saved.emplace(name, std::make_pair(old != nullptr, old ? old : ""));
            setenv(name, value.c_str(), 1);
        }
        ~Env() {
            for (const auto& [name, old] : saved)
                old.first ? setenv(name.c_str(), old.second.c_str(), 1) : unsetenv(name.c_str());
        }
    } env;
    env.Set("PARLON_STANDIN_RECORD", record);
    env.Set("PARLON_STANDIN_WAIT", "60");
    env.Set("HOME", home);
    agent_standin::Options o;
    o.scenario = nlohmann::json{{"jobs", true},
                                {"games", nlohmann::json::object()},
                                {"self_update", nlohmann::json::array()},
                                {"game_command", {"/usr/bin/python3", "-B", DESKTOP_STANDIN_SCRIPT}}}
                     .dump();
    agent_standin::StandIn standIn(o);
    ASSERT_TRUE(standIn.Running());
    mkdir(standIn.Bundle().c_str(), 0755);
    WriteFile(home + "/Parlon Test Setup.DEBUG", "agentdir=" + standIn.Dir() + "\n");
    InstallAgent();
    const std::string folder = home + "/Games/Parlon";
    // Only the parent of the install folder is made; the folder itself and the marker file checked
    // later have to come from the install.
    mkdir((home + "/Games").c_str(), 0755);
    // Must be set before Start, which then leaves the manager service unset. The updaters are
    // still the scripted ones, so nothing is downloaded.
    realAgent = true;
    Start({"--mode=setup", "--lang=enUS", "--installpath=" + folder});
    ASSERT_TRUE(WaitDone()) << log.States().size();
    EXPECT_EQ(ErrorShown(), "");
    EXPECT_EQ(log.States(), Concat(k_toAgent, {"STATE_CHECK_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT",
                                               "STATE_CHECK_CLIENT", "STATE_INSTALL_CLIENT", "STATE_UPDATE_CLIENT",
                                               "STATE_LAUNCH_CLIENT", "STATE_EXITING"}));
    EXPECT_EQ(access((folder + "/.standin-installed").c_str(), F_OK), 0);
    const auto sessions = standIn.Events("session");
    ASSERT_EQ(sessions.size(), 1u);
    // The desktop stand-in the Agent started got the install launch's arguments.
    std::vector<nlohmann::json> starts;
    ASSERT_TRUE(WaitFor([&] {
        starts.clear();
        std::ifstream in(record);
        std::string line;
        while (std::getline(in, line)) starts.push_back(nlohmann::json::parse(line, nullptr, false));
        return !starts.empty();
    }));
    const nlohmann::json arguments = starts[0]["argv"];
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--install"), arguments.end()) << arguments;
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--game=parlon"), arguments.end()) << arguments;
    for (const auto& start : starts) kill(start.value("pid", -1), SIGKILL);
    kill(sessions[0].value("pid", -1), SIGKILL);
}

}  // namespace
