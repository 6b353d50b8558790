// The controller headless with an injected clock and a scripted state machine: UI states, progress,
// posted functions, actions, screens from the bundle's layouts, the install form, the error screen,
// help links through a recording opener and the telemetry of each state.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "Bootstrapper/Errors.h"
#include "Bootstrapper/GuiController.h"
#include "Bootstrapper/Settings.h"
#include "Localization/Localization.h"
#include "UI/Layout.h"
#include "UI/Screen.h"
#include "UI/Selectable.h"
#include "platform/bundle.h"
#include "prl/log/Log.h"
#include "prl/log/Sink.h"
#include "test_support/wait.h"

using Bootstrapper::GuiController;
using Bootstrapper::InstallFormInfo;

namespace {

// Registered from construction to destruction, so a test sees only what is logged while its sink
// lives. The tests declare it before the controller, which makes it outlive the controller and
// still hear its last entries.
struct RecordingSink : prl::log::Sink {
    std::vector<std::string> lines;
    RecordingSink() { prl::log::RegisterSink(this); }
    ~RecordingSink() override { prl::log::UnregisterSink(this); }
    void Commit(const prl::log::Entry& entry) override { lines.push_back(entry.message); }
    // Compares whole messages, so a line that merely contains the text is not counted. Tests that
    // need a prefix search `lines` themselves.
    int Count(const std::string& text) const { return int(std::count(lines.begin(), lines.end(), text)); }
};

// A state machine that only records what the controller asks of it.
struct ScriptedMachine : Bootstrapper::BootstrapInterface {
    // Make overwrites this before it builds a controller, so a test chooses setup or launcher mode
    // through Make's argument and not here.
    bool setupMode = true;
    bool running = false;
    // The answer to TryStopThread. It stays false until a test sets it, which lets the test hold
    // the controller in its shutdown state for as many ticks as it likes.
    bool loopEnded = false;
    bool installContext = false;
    // Calls of all controllers made in one test land here in order, because they share the
    // machine. Checks on the last entry must therefore come before any later step that makes the
    // controller call again.
    std::vector<std::string> calls;
    void RunInThread() override { running = true, calls.push_back("RunInThread"); }
    bool IsRunning() const override { return running; }
    bool TryStopThread() override {
        calls.push_back("TryStopThread");
        return loopEnded;
    }
    void Quit() override { calls.push_back("Quit"); }
    // Records the locale active at the moment of the call, so the entry also proves that the
    // choice was made active before the machine was told of it.
    void LocaleSelected() override {
        calls.push_back("LocaleSelected " + Bootstrapper::Localization::GetActiveLocale());
    }
    void StartInstall() override { calls.push_back("StartInstall"); }
    void SetInstallationPath(const std::string& path) override { calls.push_back("SetInstallationPath " + path); }
    void SetCreateShortcut(bool create) override {
        calls.push_back(std::string("SetCreateShortcut ") + (create ? "1" : "0"));
    }
    void SetClientRunOnStartupMode(bool run) override {
        calls.push_back(std::string("SetClientRunOnStartupMode ") + (run ? "1" : "0"));
    }
    bool HasInstallContext() const override { return installContext; }
    bool IsSetupMode() const override { return setupMode; }
    std::shared_ptr<Bootstrapper::Locator> GetLocator() const override { return nullptr; }
};

// The window system's part, recorded.
struct TestController : GuiController {
    // The factory ignores the controller it is given and hands out the test's own machine, so the
    // test can script and inspect the object the controller talks to. A null machine passes
    // through unchanged.
    TestController(std::shared_ptr<ScriptedMachine> machine, Bootstrapper::Clock clock)
        : GuiController([machine](GuiController*) { return machine; }, std::move(clock)) {}
    std::vector<std::string> displays;
    int errorUpdates = 0, shutdowns = 0, nativeErrors = 0, exits = 0, minimizes = 0, moves = 0;
    std::string folderPick;  // empty: the panel is cancelled
    std::string panelStart;  // the folder the panel last opened in
    // One entry per call, so the list shows both which screens were displayed and that a screen
    // was not displayed twice. An empty list means the window stayed hidden.
    void Display() override { displays.push_back(ActiveScreenName()); }
    // Returns false without touching `path` when the panel is cancelled. A pick that
    // JoinPickedFolder refuses gives false as well, so the controller cannot tell the two apart
    // and treats both as no choice.
    bool ShowSelectFolderUI(std::string& path, const std::string& folderName) override {
        panelStart = path;
        if (folderPick.empty()) return false;
        return JoinPickedFolder(folderPick, folderName, path);
    }
    // Runs the real update and counts it only if the code on show changed. Repeated updates with
    // the same code leave the count alone, so the number is that of different errors shown in
    // turn.
    void UpdateError() override {
        const std::string before = GetErrorCodeShown();
        GuiController::UpdateError();
        if (GetErrorCodeShown() != before) ++errorUpdates;
    }
    void UpdateScreen() override {}
    void ShowNativeError() override { ++nativeErrors; }
    void Shutdown() override { ++shutdowns; }
    void SetWindowTitle() const override {}
    // Passes on to Quit as well as counting, so a test that triggers an exit also finds "Quit" in
    // the machine's calls and the controller on its way to shutdown.
    void Exit() override {
        ++exits;
        Quit();
    }
    void Move(float, float) override { ++moves; }
    void Minimize() override { ++minimizes; }
    void ShowUnopenedLink(const std::string& url) override { unopened.push_back(url); }
    std::vector<std::string> unopened;
    using GuiController::JoinPickedFolder;
};

// gtest builds a new fixture for each test, so the clock, the machine and the events start fresh.
// Controllers made within one test share all three, and what an earlier one recorded is still
// there for the next.
struct Controller : ::testing::Test {
    // The injected time in microseconds. It moves only through Advance, so delays are exact and no
    // test has to sleep for them.
    int64_t now = 1'700'000'000'000'000;
    std::shared_ptr<ScriptedMachine> machine = std::make_shared<ScriptedMachine>();
    std::vector<std::string> events;
    std::string home;

    void SetUp() override {
        // mkdtemp writes the final name into this buffer, which therefore has to be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/gui_controller_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home = dir;
        // Sends the preferences the controller stores into the temporary folder, so a test leaves
        // the user's own alone and the language test can read back the file under `home`.
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
        // The locale and the settings belong to the process, not to the fixture. They are set
        // again here because an earlier test may have changed them and stopped before putting them
        // back.
        Bootstrapper::Localization::SetActiveLocale("enUS");
        Bootstrapper::Settings::Get().hasInterstitial = false;
        Bootstrapper::InitializeErrors();
    }
    void TearDown() override {
        // A reader installed by a test may refer to that test's local variables, which are gone by
        // now. Dropping it keeps the next test from calling into them.
        ui::SetLayoutReader(nullptr);
        std::system(("rm -rf '" + home + "'").c_str());
    }
    // Builds a controller and starts it. The mode is set first because the controller asks the
    // machine for it, and the telemetry callbacks are in place before the start so that no early
    // event is lost. The callbacks and the clock point into the fixture, so the controller must
    // not outlive the test.
    std::unique_ptr<TestController> Make(bool setupMode = true) {
        machine->setupMode = setupMode;
        // Reads `now` at each call and not once, so a controller sees an Advance at its next look
        // at the clock without being told.
        auto c = std::make_unique<TestController>(machine, [this] { return now; });
        // The second string is dropped from the record. An entry reads "report", the step and the
        // two numbers, as in "report install-landing -1 -1".
        c->m_telemetry.installReport = [this](const std::string& step, const std::string&, int32_t r, int32_t b) {
            events.push_back("report " + step + " " + std::to_string(r) + " " + std::to_string(b));
        };
        c->m_telemetry.error = [this](int32_t category, const std::string& code) {
            events.push_back("error " + std::to_string(category) + " " + code);
        };
        c->m_telemetry.sessionStop = [this] { events.push_back("stop"); };
        c->m_telemetry.clientRunOnStartup = [this](bool checked) {
            events.push_back(std::string("runonstartup ") + (checked ? "1" : "0"));
        };
        c->StartBootstrapper();
        return c;
    }
    // Takes milliseconds and adds microseconds: Advance(1500) moves the clock by 1'500'000. The
    // controller does nothing about it until it is ticked or asked. Not to be confused with the
    // controller's own Advance, which runs the default action of a screen.
    void Advance(int64_t ms) { now += ms * 1000; }
    // The id must name a label on that screen, since the callers use the result without checking
    // it.
    static ui::Label* LabelOf(GuiController& c, const char* screen, const char* id) {
        return c.GetScreen(screen)->GetById<ui::Label>(id);
    }
};

// Each block makes its own controller, but the clock runs on from block to block and the machine
// is the same one. The blocks therefore measure time from their own start, and `loopEnded` stays
// true once the third block has set it.
TEST_F(Controller, UiStatesOfTheRun) {
    {   // Setup mode shows "bootstrap" at the first tick; launcher mode after 1500 ms.
        auto c = Make(true);
        c->Tick();
        EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_BOOTSTRAP);
        EXPECT_EQ(c->displays, std::vector<std::string>{"bootstrap"});
        EXPECT_EQ(machine->calls.front(), "RunInThread");
    }
    {
        auto c = Make(false);
        c->Tick();
        // One millisecond short of the delay, then exactly on it: 1499 ms keeps the window hidden
        // and 1500 ms shows it, so the limit itself already counts as reached.
        Advance(1499);
        c->Tick();
        EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INVISIBLE);
        EXPECT_TRUE(c->displays.empty());
        Advance(1);
        c->Tick();
        EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_BOOTSTRAP);
    }
    {   // A restart keeps the window invisible; the machine's end goes straight to shutdown.
        auto c = Make(true);
        // Has to be set before the first tick, because in setup mode that tick would already show
        // the bootstrap screen.
        c->m_restarting = true;
        c->Tick();
        Advance(5000);
        c->Tick();
        EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INVISIBLE);
        c->m_done = true;
        // This tick only changes the state. Shutdown itself waits for a later tick on which
        // TryStopThread answers true, so the window system is not taken down while the machine's
        // loop still runs.
        c->Tick();
        EXPECT_EQ(c->State(), GuiController::UISTATE_SHUTDOWN);
        EXPECT_TRUE(c->displays.empty());
        c->Tick();
        EXPECT_EQ(c->shutdowns, 0);  // the loop has not ended yet
        machine->loopEnded = true;
        c->Tick();
        EXPECT_EQ(c->shutdowns, 1);
        // The session's end is the last event, so nothing is reported after it.
        EXPECT_EQ(events.back(), "stop");
    }
    {   // An error while invisible shows the error screen at once.
        // Launcher mode without any Advance: the 1500 ms delay has not passed, yet the error is
        // shown. The displays hold "error" alone, so the bootstrap screen is skipped and not
        // flashed first.
        auto c = Make(false);
        c->AddError("OSTPXNBTS0000000C", "No room", false);
        c->Tick();
        EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_ERROR);
        EXPECT_EQ(c->displays, std::vector<std::string>{"error"});
    }
}

// The steps add up to the limit: 330 + 669 = 999 ms still shows the bootstrap screen, and one more
// millisecond makes 1000 and moves to shutdown. The machine is told to quit at once; only the
// screen lingers, long enough for its closing text to be read.
TEST_F(Controller, QuitWaitsOneSecondOnlyOnTheBootstrapScreen) {
    auto c = Make(true);
    c->Tick();
    c->Quit();
    EXPECT_EQ(machine->calls.back(), "Quit");
    Advance(330);
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(LabelOf(*c, "bootstrap", "bootstrap_text")->m_localizedText,
              Bootstrapper::Localization::GetUIString("Close_Waiting"));
    Advance(669);
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_BOOTSTRAP);
    Advance(1);
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_SHUTDOWN);

    // Elsewhere the next tick moves.
    auto d = Make(true);
    d->Tick();
    // A requested state is taken up by the next tick, so each request in these tests is followed
    // by a Tick before anything is checked.
    d->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
    d->Tick();
    d->Quit();
    d->Tick();
    EXPECT_EQ(d->State(), GuiController::UISTATE_SHUTDOWN);
}

// A zone owns a band of the whole bar and the fraction places the progress inside it. The band may
// run backwards: ZONE_INSTALLCLIENT_DISC_START goes from 1.0 at fraction 0 down to 0.0 at fraction
// 1.
TEST_F(Controller, ProgressZonesAndBands) {
    RecordingSink log;
    auto c = Make(true);
    struct Case {
        GuiController::ProgressZone zone;
        float fraction, expected;
    } cases[] = {
        {GuiController::ZONE_UPDATEAGENT, 0.5f, 0.55f},
        {GuiController::ZONE_INSTALLCLIENT_DISC_START, 0.0f, 1.0f},
        {GuiController::ZONE_INSTALLCLIENT_DISC_START, 1.0f, 0.0f},
        {GuiController::ZONE_UPDATECLIENT_WEB, NAN, 0.9f},
        {GuiController::ZONE_UPDATECLIENT_WEB, 1e30f, 1.0f},
        {GuiController::ZONE_UPDATECLIENT_WEB, -1e30f, 0.9f},
        {GuiController::ZONE_DONE, 0.3f, 1.0f},
    };
    // The three rows for ZONE_UPDATECLIENT_WEB fix what happens to bad fractions. Its band is 0.9
    // to 1.0: 1e30 is cut to the upper end, -1e30 to the lower, and NAN counts as the lower end
    // too. ZONE_DONE is full whatever the fraction, as 0.3 gives 1.0.
    for (const auto& k : cases) {
        c->SetProgress(k.zone, k.fraction);
        EXPECT_NEAR(c->GetProgress(), k.expected, 1e-6) << k.zone << " " << k.fraction;
    }
    EXPECT_EQ(log.Count("Progress zone changed to: ZONE_UPDATEAGENT"), 1);
    EXPECT_EQ(log.Count("Progress zone changed to: ZONE_INSTALLCLIENT_DISC_START"), 1);
    // Three reports were made in this zone but one line is logged, since the log notes a change of
    // zone and not each report.
    EXPECT_EQ(log.Count("Progress zone changed to: ZONE_UPDATECLIENT_WEB"), 1);

    // On "install" the bar follows and ZONE_DONE hides it; the percentage is cut, never undefined.
    c->Tick();
    // The cases above left the controller in ZONE_DONE. Entering the install screen has to reset
    // the zone, or its bar would start out hidden as it is at the end of the run.
    c->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
    c->Tick();
    auto* bar = c->GetScreen("install")->GetById<ui::Progress>("install_progress");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(c->GetZone(), GuiController::ZONE_VERSIONCHECK);  // reset on entry
    c->SetProgress(GuiController::ZONE_INSTALLCLIENT_WEB, 0.5f);
    c->Tick();
    // The bar shows the whole progress, not the fraction of the zone: 0.5 of this zone is 0.45 of
    // the bar.
    EXPECT_NEAR(bar->m_percent, 0.45, 1e-6);
    EXPECT_TRUE(bar->m_visible);
    c->SetProgress(GuiController::ZONE_DONE, 0);
    c->Tick();
    EXPECT_FALSE(bar->m_visible);
    EXPECT_EQ(LabelOf(*c, "install", "install_zone_text")->m_localizedText,
              Bootstrapper::Localization::GetUIString("Launching_Client"));
}

// Each phase is named for what it does: setup starts (its own and the Agent's versions), the
// update after a fresh web install ends that install, and a wait for the Agent says so.
TEST_F(Controller, PhasesAreNamedForWhatTheyDo) {
    // `agentMissing` decides the wording in the Agent's zones: the same zone reads as installing
    // when the Agent is absent and as updating when it is there. The rows that do not name it
    // leave it false.
    struct Case {
        bool setupMode;
        GuiController::ProgressZone zone;
        bool waiting;
        const char* key;
        bool agentMissing = false;
    };
    const Case cases[] = {
        {true, GuiController::ZONE_VERSIONCHECK, false, "Starting_Setup"},
        {false, GuiController::ZONE_VERSIONCHECK, false, "Checking_Version"},
        {true, GuiController::ZONE_REPLACESETUP, false, "Downloading_Setup"},
        {true, GuiController::ZONE_REPLACESETUP, true, "Updating_Wait"},
        {true, GuiController::ZONE_INSTALLAGENT, false, "Updating_Agent"},
        {true, GuiController::ZONE_INSTALLAGENT, false, "Installing_Agent", true},
        {true, GuiController::ZONE_UPDATEAGENT, false, "Installing_Agent", true},
        {true, GuiController::ZONE_UPDATEAGENT, false, "Updating_Agent"},
        {true, GuiController::ZONE_INSTALLCLIENT_WEB, false, "Installing_Client"},
        {true, GuiController::ZONE_UPDATECLIENT_WEB, false, "Installing_Client"},
        {false, GuiController::ZONE_UPDATECLIENT, false, "Updating_Client"},
        {true, GuiController::ZONE_UPDATECLIENT_DISC, false, "Updating_Client"},
    };
    for (const Case& k : cases) {
        auto c = Make(k.setupMode);
        c->Tick();
        // Launcher mode shows the bootstrap screen only after 1500 ms. Setup mode already shows
        // it, so the extra time changes nothing for those rows.
        Advance(1500);
        c->Tick();
        c->SetInstallingAgent(k.agentMissing);
        c->SetProgress(k.zone, 0.5f);
        c->SetZoneInWaiting(k.waiting);
        // The constant is in microseconds and Advance takes milliseconds. The time has to pass
        // because a wait is named only once it has lasted; without this step the row with
        // `waiting` would still show its phase.
        Advance(GuiController::k_waitShownUs / 1000);
        c->Tick();
        // A search from position 0 that must answer 0 is a test for a prefix, so whatever the
        // label carries after the phase does not matter.
        EXPECT_EQ(LabelOf(*c, "bootstrap", "bootstrap_text")->m_localizedText.rfind(
                      Bootstrapper::Localization::GetUIString(k.key), 0),
                  0u)
            << k.key << ": " << LabelOf(*c, "bootstrap", "bootstrap_text")->m_localizedText;
    }
}

// A short wait for the Agent leaves the phase on screen as it was; one that lasts is named, and
// when it ends the phase comes back once.
TEST_F(Controller, OnlyALastingWaitChangesThePhaseShown) {
    auto c = Make(true);
    c->Tick();
    // Makes ZONE_INSTALLAGENT read as installing the Agent. Without it the phase would be the
    // updating text and the lists below would not match.
    c->SetInstallingAgent(true);
    c->SetProgress(GuiController::ZONE_INSTALLAGENT, 0.5f);
    c->Tick();
    const std::string installing = Bootstrapper::Localization::GetUIString("Installing_Agent");
    const std::string waiting = Bootstrapper::Localization::GetUIString("Updating_Wait");
    std::vector<std::string> shown;
    // Ticks, then notes the phase only if the label no longer begins with the one noted last, so
    // `shown` holds changes and not samples. A known text is cut down to its phase. Any other text
    // is stored whole, so an unexpected label appears in the failure message.
    auto look = [&] {
        c->Tick();
        const std::string text = LabelOf(*c, "bootstrap", "bootstrap_text")->m_localizedText;
        if (shown.empty() || text.rfind(shown.back(), 0) != 0)
            shown.push_back(text.rfind(waiting, 0) == 0 ? waiting : text.rfind(installing, 0) == 0 ? installing : text);
    };
    look();
    // The waits add up to 1000 ms, but each lasts only 200 ms and ends before the next begins. The
    // list stays at one entry because the time is measured for each wait alone and starts again
    // with the next.
    for (int i = 0; i < 5; ++i) {  // five short waits
        c->SetZoneInWaiting(true);
        Advance(200);
        look();
        c->SetZoneInWaiting(false);
        Advance(200);
        look();
    }
    EXPECT_EQ(shown, std::vector<std::string>{installing});
    c->SetZoneInWaiting(true);
    // Looks every 100 ms over 3000 ms, so the list would also show a label that flickers between
    // the two texts. The limit must lie above 200 ms and within these 3000 ms for the test to
    // hold.
    for (int i = 0; i < 30; ++i) {
        Advance(100);
        look();
    }
    c->SetZoneInWaiting(false);
    look();
    EXPECT_EQ(shown, (std::vector<std::string>{installing, waiting, installing}));
}

// The exit status tells work cut short from work done and from a question declined: a quit on the
// progress screens is an interruption, one on the form or after an error is not, unless Install
// was pressed on the form (the install starts before its progress screen shows) and the form has
// not come back since.
TEST_F(Controller, InterruptedWorkHasAnExitStatusOfItsOwn) {
    // `installPressed` and `formAgain` are carried out in that order after the state is entered,
    // so the row with both stands for an install that was begun and then sent back to the form.
    struct Row {
        GuiController::UiState state;
        bool error;
        int status;
        bool installPressed = false;
        bool formAgain = false;
    };
    for (const Row& row :
         {Row{GuiController::UISTATE_RUNNING_BOOTSTRAP, false, GuiController::k_exitInterrupted},
          Row{GuiController::UISTATE_RUNNING_INSTALL_PROGRESS, false, GuiController::k_exitInterrupted},
          Row{GuiController::UISTATE_RUNNING_INSTALL_INIT, false, 0},
          Row{GuiController::UISTATE_RUNNING_INSTALL_INIT, false, GuiController::k_exitInterrupted, true},
          Row{GuiController::UISTATE_RUNNING_INSTALL_INIT, false, 0, true, true},
          Row{GuiController::UISTATE_RUNNING_ERROR, true, 1}}) {
        SCOPED_TRACE(row.state);
        auto c = Make(true);
        c->Tick();
        if (row.error) c->AddError("OSTPXNBTS0000000C", "No room", false);
        c->m_requestedState = row.state;
        c->Tick();
        if (row.installPressed) c->Install();
        // An empty form is enough here: showing the form again is what cancels the pressed
        // Install, not what the form contains.
        if (row.formAgain) c->DisplayInterstitial({});
        // Before Quit the status is that of the error alone, even on the progress screens. Work
        // counts as interrupted only from the moment Quit cuts it short.
        EXPECT_EQ(c->ExitStatus(), row.error ? 1 : 0);
        c->Quit();
        EXPECT_EQ(c->ExitStatus(), row.status);
    }
    auto done = Make(true);
    done->Tick();
    // The machine has finished before the quit, so although the bootstrap screen is still showing,
    // nothing was cut short and the status is 0.
    done->m_done = true;
    done->Quit();
    EXPECT_EQ(done->ExitStatus(), 0);
}

// Posting is allowed from any thread, while the functions run inside Tick on the ticking thread.
// That is why `order` needs no lock here.
TEST_F(Controller, PostedFunctionsRunInOrderAndNestedOnesAtTheNextTick) {
    auto c = Make(true);
    std::vector<int> order;
    c->PostEvent([&] {
        order.push_back(1);
        // Posted while the queue is being run, so it waits for the next tick. A function that
        // keeps posting itself therefore cannot hold a single tick forever.
        c->PostEvent([&] { order.push_back(3); });
    });
    std::thread other([&] { c->PostEvent([&] { order.push_back(2); }); });
    // Joining before the tick makes sure the second function is queued after the first and in time
    // for this tick; otherwise the expected order would depend on the scheduler.
    other.join();
    c->Tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    c->Tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Controller, ScreensAreCachedAndTheirActionsBoundOnce) {
    std::map<std::string, std::string> layouts = {
        {"screen.bootstrap",
         R"({"screen": [{"frame": {"bounds": [0, 0, 400, 300], "box": [0, 0, 400, 40], "action": "drag"}},
                        {"button": {"id": "b_exit", "bounds": [0, 0, 10, 10], "action": "exit", "state": 2}},
                        {"button": {"id": "b_min", "bounds": [0, 0, 10, 10], "action": "minimize", "state": 2}},
                        {"button": {"id": "b_other", "bounds": [0, 0, 10, 10], "action": "wave", "state": 2}},
                        {"button": {"id": "b_none", "bounds": [0, 0, 10, 10], "action": "", "state": 2}},
                        {"link": {"id": "l_more", "bounds": [0, 0, 10, 10], "action": "learn_more"}}]})"}};
    // The count comes first because operator[] would add an empty entry for an unknown name. A
    // screen without a layout here gets an empty text. The reader refers to `layouts`, so it must
    // be removed before another test runs, as TearDown does.
    ui::SetLayoutReader([&](const std::string& name) { return layouts.count(name) ? layouts[name] : ""; });
    auto c = Make(true);
    ui::Screen* screen = c->GetScreen("bootstrap");
    EXPECT_EQ(screen, c->GetScreen("bootstrap"));
    auto* exitButton = screen->GetById<ui::Button>("b_exit");
    ASSERT_TRUE(exitButton->m_onClick);
    exitButton->m_onClick(exitButton);
    EXPECT_EQ(c->exits, 1);
    EXPECT_EQ(machine->calls.back(), "Quit");
    // Called with null in place of the button, so this works only as long as the bound action
    // takes nothing from its argument.
    screen->GetById<ui::Button>("b_min")->m_onClick(nullptr);
    EXPECT_EQ(c->minimizes, 1);
    // The frame has no id, so it is reached by its position. The cast is right only while the
    // frame stays the first control of the layout above.
    static_cast<ui::Frame*>(screen->m_controls[0])->m_onDrag(5, 5);
    EXPECT_EQ(c->moves, 1);
    // An action name the controller does not know and an empty one both leave the handler unset,
    // so code that clicks a button has to check for a handler first.
    EXPECT_FALSE(screen->GetById<ui::Button>("b_other")->m_onClick);
    EXPECT_FALSE(screen->GetById<ui::Button>("b_none")->m_onClick);
    EXPECT_TRUE(screen->GetById<ui::Link>("l_more")->m_onClick);
    // A second request neither reloads nor rebinds.
    int marker = 0;
    // The replaced handler serves as a mark: if the second GetScreen built the screen again or
    // bound its actions anew, the click would run the exit action and `marker` would stay 0.
    exitButton->m_onClick = [&](ui::Button*) { ++marker; };
    c->GetScreen("bootstrap")->GetById<ui::Button>("b_exit")->m_onClick(nullptr);
    EXPECT_EQ(marker, 1);
}

TEST_F(Controller, WaitForTheFirstBytesIsShown) {
    RecordingSink log;
    auto c = Make(true);
    c->SetProgress(GuiController::ZONE_VERSIONCHECK, 0);
    // Bytes asked for (an Agent job that fetches) and nothing arrives: no figures, but the wait is
    // told once it has lasted, on the screen and in the log.
    c->ExpectTransfer(true);
    // After 2000 ms the label is still empty and after 3000 ms the notice is there, so a short
    // delay before the first bytes goes unmentioned.
    Advance(2000);
    c->Tick();
    EXPECT_EQ(LabelOf(*c, "bootstrap", "bootstrap_transfer_text")->m_localizedText, "");
    Advance(1000);
    c->Tick();
    EXPECT_EQ(LabelOf(*c, "bootstrap", "bootstrap_transfer_text")->m_localizedText, "Waiting for the network…");
    EXPECT_EQ(log.lines.back(), "Progress: Waiting for the network…");
    // The first figures replace it; a zone change before them does not bring the notice back early.
    c->SetProgress(GuiController::ZONE_INSTALLCLIENT_WEB, 0);
    c->SetTransfer(1'000'000, 4'000'000);
    EXPECT_EQ(c->GetTransferText().rfind("1.00 MB of 4.00 MB", 0), 0u) << c->GetTransferText();
    // No longer expected: nothing is said before the next report.
    c->SetProgress(GuiController::ZONE_DONE, 0);
    c->ExpectTransfer(false);
    Advance(10000);
    // Asked for without a tick: the text is worked out from the clock at the time of the call, so
    // these checks would catch a notice that returns merely because time has passed.
    EXPECT_EQ(c->GetTransferText(), "");
    // A zone whose bytes nobody asked for says nothing while it lasts.
    c->SetProgress(GuiController::ZONE_REPLACESETUP, 0);
    Advance(10000);
    EXPECT_EQ(c->GetTransferText(), "");
}

TEST_F(Controller, TransferRateAndTimeLeftOfScriptedBytes) {
    RecordingSink log;
    auto c = Make(true);
    c->SetProgress(GuiController::ZONE_REPLACESETUP, 0);
    // Before the first report there is no rate to work with, and -1 says that no estimate exists,
    // as distinct from 0 seconds left.
    EXPECT_EQ(c->GetTransferSecondsLeft(), -1);
    EXPECT_EQ(c->GetTransferText(), "");
    // 2 MB a second for 8 s, then 10 MB in the last second: the rate covers the last 5 s only.
    for (int s = 0; s <= 8; ++s) {
        c->SetTransfer(uint64_t(s) * 2'000'000, 100'000'000);
        // The clock stands still after the last report, so the figures are read at exactly 8 s,
        // with 16 MB received. At 2 MB a second the remaining 84 MB take 42 s.
        if (s < 8) Advance(1000);
    }
    EXPECT_NEAR(c->GetTransferRate(), 2e6, 1);
    EXPECT_EQ(c->GetTransferSecondsLeft(), 42);
    Advance(1000);
    c->SetTransfer(26'000'000, 100'000'000);
    EXPECT_NEAR(c->GetTransferRate(), 3.6e6, 1);  // (26 - 8) MB since 4 s
    // 74 MB are left, and 74 / 3.6 is about 20.6, which is shown as 21.
    EXPECT_EQ(c->GetTransferSecondsLeft(), 21);
    const std::string text = c->GetTransferText();
    EXPECT_NE(text.find("0:21"), std::string::npos) << text;
    c->Tick();
    EXPECT_EQ(LabelOf(*c, "bootstrap", "bootstrap_transfer_text")->m_localizedText, text);
    int progressLines = 0;
    for (const auto& line : log.lines) progressLines += line.rfind("Progress: ", 0) == 0;
    EXPECT_EQ(progressLines, 1);  // once in the 9 s (after 5 s)
    // Nothing arrives: the screen says the download waits instead of keeping the last figures,
    // and the log says so too, without a report to trigger it.
    Advance(3000);
    c->Tick();
    const std::string waiting = LabelOf(*c, "bootstrap", "bootstrap_transfer_text")->m_localizedText;
    // The last report was at 9 s and it is now 12 s. The amount received stays on show, while the
    // rate and the time left, which would no longer be true, give way to the notice.
    EXPECT_EQ(waiting, "26.0 MB of 100 MB (waiting for the network…)");
    Advance(3000);
    c->Tick();
    EXPECT_EQ(log.lines.back(), "Progress: " + waiting);
    // The bytes come again: the figures are those of the last seconds.
    c->SetTransfer(30'000'000, 100'000'000);
    Advance(1000);
    c->SetTransfer(34'000'000, 100'000'000);
    // At 16 s the window begins at 11 s. No report was made then, so the amount is the 26 MB last
    // reported at 9 s. The 8 MB gained since are divided by the full 5 s, which gives 1.6 MB a
    // second.
    EXPECT_NEAR(c->GetTransferRate(), 1.6e6, 1);  // (34 - 26) MB in the last 5 s
    // 66 MB at 1.6 MB a second are 41.25 s and the answer is 42, so the time left is rounded up
    // and does not promise an end too early.
    EXPECT_EQ(c->GetTransferSecondsLeft(), 42);
    c->SetProgress(GuiController::ZONE_INSTALLAGENT, 0);  // the zone's end
    EXPECT_EQ(log.lines.back().rfind("Progress zone changed", 0), 0u);
    // The last figures of the old zone are logged just before the line about the change, so the
    // log keeps how far the transfer came. Afterwards the text is empty, as the figures do not
    // belong to the new zone.
    EXPECT_EQ(log.lines[log.lines.size() - 2].rfind("Progress: 34.0 MB of 100 MB", 0), 0u);
    EXPECT_EQ(c->GetTransferText(), "");
}

// A folder longer than the form's line is shortened in its middle; a reader gets all of it.
TEST_F(Controller, ALongInstallFolderIsShortenedInTheMiddle) {
    auto c = Make(true);
    c->Tick();
    auto* location = c->GetScreen("splash")->GetById<ui::Status>("prl_install_location");
    ASSERT_NE(location, nullptr);
    std::string folder = "/home/user";
    // Twelve parts bring the folder to 252 characters, enough to need shortening in either look.
    for (int i = 0; i < 12; ++i) folder += "/a folder of games " + std::to_string(i);
    for (const int code : {0, 2123}) {  // plain, and in the alert look beside its image
        c->DisplayInterstitial({1, 2, folder, "Parlon", true, code, ""});
        const std::string& shown = location->m_localizedText;
        // The text before the mark must be the folder's own beginning, byte for byte, and the end
        // must still name the product folder. Those are the parts a user needs to recognise the
        // place.
        const size_t cut = shown.find("\u2026");
        ASSERT_NE(cut, std::string::npos) << shown;
        EXPECT_EQ(shown.compare(0, cut, folder, 0, cut), 0) << shown;
        EXPECT_EQ(shown.substr(shown.size() - 7), "/Parlon");
        EXPECT_EQ(location->m_accessibleDescription, folder + "/Parlon");
    }
    c->DisplayInterstitial({1, 2, "/home/user/Games", "Parlon", true, 0, ""});
    EXPECT_EQ(location->m_localizedText, "/home/user/Games/Parlon");
    // A path that fits is shown whole and gets no description, and the one left by the long folder
    // has to be cleared, or a reader would announce the wrong place.
    EXPECT_EQ(location->m_accessibleDescription, "");
}

TEST_F(Controller, InstallFormCases) {
    auto c = Make(true);
    c->Tick();
    ui::Screen* splash = c->GetScreen("splash");
    auto* location = splash->GetById<ui::Status>("prl_install_location");
    auto* space = splash->GetById<ui::Status>("prl_install_space");
    auto* notice = splash->GetById<ui::Label>("install_form_error");
    auto* install = splash->GetById<ui::Button>("install_button");
    auto* description = splash->GetById<ui::Label>("game_required_space_description");
    // Stops the test before any of these pointers is used, in case a control is missing from the
    // layout or has another type.
    ASSERT_TRUE(location && space && notice && install && description);

    InstallFormInfo form{5'000'000'000, 1'000'000'000, "/home/user/Games", "Parlon", true, 801, ""};
    // Code 801 is about room: it marks the space line and leaves the location alone. Install is
    // off, and the line about the required space gives way to the notice.
    c->DisplayInterstitial(form);
    EXPECT_EQ(location->m_localizedText, "/home/user/Games/Parlon");  // the folder that will be written
    EXPECT_NE(space->m_localizedText.find("Required:"), std::string::npos) << space->m_localizedText;
    EXPECT_TRUE(space->m_alternate);
    EXPECT_FALSE(location->m_alternate);
    EXPECT_TRUE(notice->m_visible);
    EXPECT_EQ(notice->m_localizedText, Bootstrapper::Localization::GetUIString("Notice_InsufficientSpace"));
    EXPECT_EQ(install->m_state, ui::BUTTONSTATE_DISABLED);
    EXPECT_FALSE(description->m_visible);
    // The controls are filled in during DisplayInterstitial itself, but the form becomes the
    // current state, and is reported, only with the tick.
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(events.back(), "report install-landing -1 -1");

    form.errorCode = 802;  // blocking without a notice
    c->DisplayInterstitial(form);
    EXPECT_FALSE(notice->m_visible);
    EXPECT_FALSE(space->m_alternate);
    EXPECT_EQ(install->m_state, ui::BUTTONSTATE_DISABLED);

    // The other impediments the Agent sends for a folder show its text of them.
    for (const auto& [code, text] : std::vector<std::pair<int, std::string>>{
             {2123, "The folder /home/user/Games/Parlon is read-only. Please choose another folder."},
             {2800, "The folder /home/user/Games/Parlon can't be used for an installation. Please choose another one."},
             {2214, "There isn't enough free space to finish downloading Parlon."}}) {
        SCOPED_TRACE(code);
        // The same form is sent again with another code, so each call also has to undo the marks
        // of the one before. The final 0 checks that no mark or notice is left over.
        form.errorCode = code;
        c->DisplayInterstitial(form);
        EXPECT_TRUE(notice->m_visible);
        EXPECT_TRUE(location->m_alternate);
        EXPECT_EQ(notice->m_localizedText, text);
        EXPECT_EQ(install->m_state, ui::BUTTONSTATE_DISABLED);
    }

    form.errorCode = 0;
    c->DisplayInterstitial(form);
    EXPECT_FALSE(notice->m_visible);
    EXPECT_FALSE(space->m_alternate || location->m_alternate);
    EXPECT_EQ(install->m_state, ui::BUTTONSTATE_UP);
    EXPECT_TRUE(description->m_visible);

    // This is the controller's Advance, not the fixture's clock. It does what the Install button
    // would do.
    c->Advance();  // the default action of "splash"
    EXPECT_EQ(machine->calls.back(), "StartInstall");
    // Third from the end, so the choice reached the machine before StartInstall. Sent after it,
    // the choice could come too late for the install that has begun.
    EXPECT_EQ(machine->calls[machine->calls.size() - 3], "SetClientRunOnStartupMode 1");
    c->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
    c->Tick();
    EXPECT_EQ(events.back(), "report install-prl -1 -1");

    // Without an install context the launch sends nothing; with one, the choice.
    c->OnClientLaunchSuccess();
    EXPECT_EQ(events.back(), "report install-prl -1 -1");
    // The choice about starting with the system is reported only when the launch follows an
    // install. An ordinary launch must leave the events as they were.
    machine->installContext = true;
    c->OnClientLaunchSuccess();
    EXPECT_EQ(events.back(), "runonstartup 1");
}

// A folder refused once the install began: from the progress screen back to the form, which shows
// the folder as given (not in the product folder's name) and why, Install off; a form for another
// folder lets Install be chosen again.
TEST_F(Controller, RefusedFolderLeadsFromProgressBackToTheForm) {
    auto c = Make(true);
    c->Tick();
    c->DisplayInterstitial({1, 2, "/home/user/Games", "Parlon", true, 0, ""});
    c->Tick();
    c->Install();
    c->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
    c->Tick();
    ASSERT_EQ(c->State(), GuiController::UISTATE_RUNNING_INSTALL_PROGRESS);
    InstallFormInfo refused{1, 2, "/home/user", "Parlon", true, 2800, ""};
    refused.filesPathTooLong = true;
    // When `folder` is set the location line shows it as it is. Without it the line would join the
    // path and the product name, here "/home/user/Parlon", which is not the folder that was
    // refused.
    refused.folder = "/home/user/deep games";
    c->ReturnToInstallForm(refused);  // posted from the worker: done at the next tick, shown at the one after
    c->Tick();
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(c->ActiveScreenName(), "splash");
    ui::Screen* splash = c->GetScreen("splash");
    auto* notice = splash->GetById<ui::Label>("install_form_error");
    auto* install = splash->GetById<ui::Button>("install_button");
    const std::string why = Bootstrapper::Localization::GetUIString("Notice_FilesPathTooLong");
    // Guards against a lookup that hands back the key itself, since the comparisons below would
    // then pass without any text for the user.
    EXPECT_NE(why, "Notice_FilesPathTooLong");
    EXPECT_EQ(splash->GetById<ui::Status>("prl_install_location")->m_localizedText, "/home/user/deep games");
    EXPECT_TRUE(notice->m_visible);
    EXPECT_EQ(notice->m_localizedText, why);
    EXPECT_EQ(c->GetFormNotice(), why);
    EXPECT_EQ(install->m_state, ui::BUTTONSTATE_DISABLED);
    // A new form with neither the refusal nor an error code clears the notice and turns Install on
    // again, so the refusal belongs to the form and does not stick to the controller.
    c->DisplayInterstitial({1, 2, "/home/user/Games", "Parlon", true, 0, ""});
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_FALSE(notice->m_visible);
    EXPECT_EQ(install->m_state, ui::BUTTONSTATE_UP);
    EXPECT_EQ(c->GetFormNotice(), "");
}

TEST_F(Controller, InterstitialHoldsTheLatestForm) {
    // Set before the controller exists. SetUp puts it back to false for the next test, and so does
    // the end of this one.
    Bootstrapper::Settings::Get().hasInterstitial = true;
    auto c = Make(true);
    c->Tick();
    c->DisplayInterstitial({1, 2, "/first", "Parlon", true, 0, ""});
    // The second form arrives while the interstitial holds back the first and replaces it.
    // Continuing must show "/second", so the forms are not queued.
    c->DisplayInterstitial({1, 2, "/second", "Parlon", true, 0, ""});
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INTERSTITIAL);
    c->GetScreen("interstitial")->GetById<ui::Button>("continue_button")->m_onClick(nullptr);
    c->Tick();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_INSTALL_INIT);
    EXPECT_EQ(c->GetScreen("splash")->GetById<ui::Status>("prl_install_location")->m_localizedText, "/second/Parlon");
    // Once passed, later forms go straight to the form.
    c->DisplayInterstitial({1, 2, "/third", "Parlon", true, 0, ""});
    EXPECT_EQ(c->GetScreen("splash")->GetById<ui::Status>("prl_install_location")->m_localizedText, "/third/Parlon");
    Bootstrapper::Settings::Get().hasInterstitial = false;
}

TEST_F(Controller, FolderChangeSendsTheJoinedPathAndCancelKeepsIt) {
    auto c = Make(true);
    c->Tick();
    c->DisplayInterstitial({1, 2, "/home/user/Games", "Parlon", true, 0, ""});
    c->Tick();
    auto* link = c->GetScreen("splash")->GetById<ui::Link>("change_folder_link");
    ASSERT_TRUE(link && link->m_onClick);
    link->m_onClick(link);  // cancelled
    // The last call is still the one from the start, so a cancelled panel sends no path to the
    // machine.
    EXPECT_EQ(machine->calls.back(), "RunInThread");
    EXPECT_EQ(c->panelStart, "/home/user/Games");  // where the product folder is made, not inside it
    c->folderPick = "/mnt/games";
    link->m_onClick(link);
    EXPECT_EQ(machine->calls.back(), "SetInstallationPath /mnt/games/Parlon");
    // A pick whose join would not fit counts as cancelled instead of being cut.
    c->folderPick = "/" + std::string(1018, 'd');
    link->m_onClick(link);
    EXPECT_EQ(machine->calls.back(), "SetInstallationPath /mnt/games/Parlon");
    std::string out = "kept";
    // The limit counts the joined path: 1017 + 7 = 1024 bytes still fit. One more byte in the pick
    // makes 1025 and is refused, with `out` left as it was.
    EXPECT_TRUE(TestController::JoinPickedFolder("/" + std::string(1016, 'd'), "abcdef", out));  // 1024 bytes
    EXPECT_EQ(out.size(), 1024u);
    EXPECT_FALSE(TestController::JoinPickedFolder("/" + std::string(1017, 'd'), "abcdef", out));
    EXPECT_EQ(out.size(), 1024u);
    // The root already ends in a slash, so the join must not add a second one.
    EXPECT_TRUE(TestController::JoinPickedFolder("/", "Parlon", out));
    EXPECT_EQ(out, "/Parlon");
    // A picked folder that is the product folder already, in any letter case, is kept as picked.
    for (const char* picked : {"/home/u/Parlon", "/home/u/parlon/", "/home/u/PARLON"}) {
        EXPECT_TRUE(TestController::JoinPickedFolder(picked, "parlon", out));
        // The first 14 characters are the path without a trailing slash, in the letter case the
        // user picked and not that of the product's name.
        EXPECT_EQ(out, std::string(picked).substr(0, 14)) << picked;
    }
    // Only a last folder that equals the product's name counts. One that merely ends in it, like
    // "MyParlon", still gets the product folder added.
    EXPECT_TRUE(TestController::JoinPickedFolder("/home/u/MyParlon", "parlon", out));
    EXPECT_EQ(out, "/home/u/MyParlon/parlon");
}

// The notice under a refused folder names the folder the location line shows (not one with the
// product folder appended), and what the system says of it comes before the Agent's code.
TEST_F(Controller, RefusedFolderNoticeNamesTheShownFolderAndTheSystemsCause) {
    InstallFormInfo form{1, 2, "/home/u/Applications/Parlon", "parlon", true, 2800, ""};
    form.folder = "/home/u/Applications/Parlon";
    const std::string impediment = GuiController::FolderImpedimentText(form);
    // The space after the path is part of the search: it shows that the name ends there and that
    // nothing was joined to it.
    EXPECT_NE(impediment.find("/home/u/Applications/Parlon "), std::string::npos) << impediment;
    EXPECT_EQ(impediment.find("Parlon/parlon"), std::string::npos) << impediment;
    struct Row {
        int32_t errorCode;
        int32_t folderErrno;
        const char* key;
    };
    // The system's error picks the text whatever the Agent's code says. The row with 801 shows
    // this best: alone that code reports missing room, but with ENOENT the notice is that the
    // folder could not be made.
    for (const Row& row : {Row{2123, ENOTDIR, "Notice_FolderIsFile"}, Row{801, ENOENT, "Notice_FolderNotMade"},
                           Row{2123, EROFS, "Notice_FolderReadOnlyFileSystem"}}) {
        SCOPED_TRACE(row.key);
        auto c = Make(true);
        c->Tick();
        InstallFormInfo refused{1, 2, "/proc", "Parlon", true, row.errorCode, ""};
        refused.folder = "/proc/parlon";
        refused.folderErrno = row.folderErrno;
        refused.causePath = "/proc/parlon";
        c->DisplayInterstitial(refused);
        c->Tick();
        // FormatString fills in the placeholders in this very string, so the text is fetched into
        // a variable of its own first.
        std::string want = Bootstrapper::Localization::GetUIString(row.key);
        Bootstrapper::Localization::FormatString(
            want, {{"filename", "/proc/parlon"}, {"cause", std::strerror(row.folderErrno)}});
        EXPECT_EQ(c->GetFormNotice(), want);
        ui::Screen* splash = c->GetScreen("splash");
        EXPECT_EQ(splash->GetById<ui::Label>("install_form_error")->m_localizedText, want);
        EXPECT_TRUE(splash->GetById<ui::Label>("install_form_error")->m_visible);
        EXPECT_FALSE(splash->GetById<ui::Status>("prl_install_space")->m_alternate);  // not the space
        EXPECT_EQ(splash->GetById<ui::Button>("install_button")->m_state, ui::BUTTONSTATE_DISABLED);
    }
}

// A folder the command line gave that was not sent: the form proposes the Agent's, says why the
// given one was not taken, and forgets it once the user picks a folder.
TEST_F(Controller, GivenFolderRefusalStaysUntilAFolderIsPicked) {
    auto c = Make(true);
    c->Tick();
    // Comes before the form and has to survive it: the form carries no error of its own, yet the
    // notice appears with it. Since the proposed folder is usable, Install stays available.
    c->RefuseGivenFolder("not a full path");
    c->DisplayInterstitial({1, 2, "/home/user/Applications", "Parlon", true, 0, ""});
    c->Tick();
    ui::Screen* splash = c->GetScreen("splash");
    EXPECT_EQ(c->GetFormNotice(), "not a full path");
    EXPECT_TRUE(splash->GetById<ui::Label>("install_form_error")->m_visible);
    EXPECT_FALSE(splash->GetById<ui::Status>("prl_install_location")->m_alternate);  // the proposed one is fine
    EXPECT_NE(splash->GetById<ui::Button>("install_button")->m_state, ui::BUTTONSTATE_DISABLED);
    c->folderPick = "/mnt/games";
    splash->GetById<ui::Link>("change_folder_link")->m_onClick(nullptr);
    // The notice goes as soon as the folder is picked; no new form has to arrive first.
    EXPECT_EQ(c->GetFormNotice(), "");
}

TEST_F(Controller, UninstallInstructionsOnlyInKorean) {
    // "KOkr" is there to show that the locale is compared without regard to letter case. The
    // locale is set before the controller is made so that the screens are built in that language.
    for (const char* locale : {"koKR", "KOkr", "enUS"}) {
        Bootstrapper::Localization::SetActiveLocale(locale);
        auto c = Make(true);
        c->Tick();
        c->DisplayInterstitial({1, 2, "/g", "Parlon", true, 0, ""});
        c->Tick();
        const bool korean = std::string(locale) != "enUS";
        auto* header = c->GetScreen("splash")->GetById<ui::Label>("uninstall_instructions_header");
        auto* description = c->GetScreen("splash")->GetById<ui::Label>("uninstall_instructions_description");
        EXPECT_EQ(header->m_visible, korean) << locale;
        EXPECT_EQ(description->m_visible, korean) << locale;
        if (korean) {
            EXPECT_EQ(description->m_localizedText,
                      Bootstrapper::Localization::GetUIString("Uninstall_Description_OSX"));
        }
    }
    Bootstrapper::Localization::SetActiveLocale("enUS");
}

TEST_F(Controller, ErrorScreenUpdatedOncePerCode) {
    auto c = Make(true);
    c->Tick();
    const std::string code = Bootstrapper::GetOSTErrorCode(BootstrapperErrors::ErrorCode(12));
    c->AddError(code, "Not enough room", false);
    c->Tick();
    c->Tick();
    c->Tick();
    // Three ticks with the same error give one update. A later error with another code, raised
    // while the screen is already up, brings a second.
    EXPECT_EQ(c->errorUpdates, 1);
    // Category 0 is reported when the error is shown; following its link reports category 1 for
    // the same code.
    EXPECT_EQ(events.back(), "error 0 " + code);
    auto* link = c->GetScreen("error")->GetById<ui::Link>("error_link");
    EXPECT_EQ(link->m_localizedUrl, Bootstrapper::GetErrorURL("enUS", code));
    EXPECT_NE(link->m_localizedText.find(code), std::string::npos) << link->m_localizedText;
    EXPECT_EQ(c->GetScreen("error")->GetById<ui::Label>("error_text")->m_localizedText, "Not enough room");
    c->AddError(code + "X", "Other", false);
    c->Tick();
    EXPECT_EQ(c->errorUpdates, 2);
    // An error that is not fatal stays on the error screen and never raises the system's alert.
    EXPECT_EQ(c->nativeErrors, 0);
    c->Advance();  // "error": exit
    EXPECT_EQ(c->exits, 1);
}

TEST_F(Controller, FatalErrorShowsTheAlertAndExits) {
    auto c = Make(true);
    // The last argument makes the error fatal. One tick then both shows the alert and exits, and
    // the exit goes through Quit, which is what sets `m_quit`.
    c->AddError("OSTPXNBTS00000001", "Broken", true);
    c->Tick();
    EXPECT_EQ(c->nativeErrors, 1);
    EXPECT_EQ(c->exits, 1);
    EXPECT_TRUE(c->m_quit);
}

// Waits for a file to hold a line, polling.
std::string WaitForLine(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::string line;
        // A line that ends without its newline sets the end-of-file state, so good() turns down a
        // record the script has only half written and the loop reads it again.
        if (std::getline(in, line) && in.good()) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

TEST_F(Controller, HelpLinksReachTheOpener) {
    const std::string bin = home + "/bin", record = home + "/opened";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    {
        // The inner block closes the file before anything runs it: the text is then fully written,
        // and the system does not refuse to run a file that is still open for writing.
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\necho \"$1\" >> '" << record << "'\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0755);
    // Kept as a copy, since the memory getenv points to may change with the setenv that follows.
    const std::string oldPath = getenv("PATH");
    // The test's folder comes first, so its xdg-open is found ahead of any installed one, and the
    // rest of the path remains usable.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    auto c = Make(true);
    const std::string code = "OSTPXNBTS0000000C";
    c->AddError(code, "x", false);
    c->Tick();
    auto* link = c->GetScreen("error")->GetById<ui::Link>("error_link");
    link->m_onClick(link);
    EXPECT_EQ(WaitForLine(record), Bootstrapper::GetErrorURL("enUS", code));
    EXPECT_EQ(events.back(), "error 1 " + code);
    // The script appends and WaitForLine reads the first line, so the record is removed between
    // the links. Otherwise the next wait would return the previous address at once.
    unlink(record.c_str());
    c->GetScreen("splash")->GetById<ui::Link>("learn_more_link")->m_onClick(nullptr);
    EXPECT_EQ(WaitForLine(record),
              std::string("https://") + Bootstrapper::GetLinkServiceHost() + "/App/enUS/setup/app");
    // The licence the Agent names: a web page is opened, anything else is not.
    unlink(record.c_str());
    auto* licence = c->GetScreen("splash")->GetById<ui::Link>("licence_link");
    ASSERT_NE(licence, nullptr);
    c->DisplayInstallUI({1, 2, "/g", "Parlon", true, 0, "file:///etc/passwd"});
    EXPECT_TRUE(licence->m_visible);
    // The file address leaves the link visible but must not be opened. Had the script recorded it
    // first, the check after the web address would find it in place of the licence page.
    licence->m_onClick(licence);
    c->DisplayInstallUI({1, 2, "/g", "Parlon", true, 0, "https://example.invalid/licence"});
    licence->m_onClick(licence);
    EXPECT_EQ(WaitForLine(record), "https://example.invalid/licence");
    c->DisplayInstallUI({1, 2, "/g", "Parlon", true, 0, ""});
    EXPECT_FALSE(licence->m_visible);
    setenv("PATH", oldPath.c_str(), 1);
}

// Without a browser the opener fails, or there is none: the window is told the address, once.
TEST_F(Controller, LinksNoProgramCanShowAreGivenToTheUser) {
    const std::string bin = home + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    {
        std::ofstream script(bin + "/xdg-open");
        script << "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n";
    }
    chmod((bin + "/xdg-open").c_str(), 0755);
    const std::string oldPath = getenv("PATH");
    // The path holds the test's folder alone, with nothing behind it. Once the script is deleted
    // further down, no other xdg-open can be found.
    setenv("PATH", bin.c_str(), 1);
    auto c = Make(true);
    c->GetScreen("splash")->GetById<ui::Link>("learn_more_link")->m_onClick(nullptr);
    const std::string learnMore = std::string("https://") + Bootstrapper::GetLinkServiceHost() + "/App/enUS/setup/app";
    // The opener reports its failure by its exit status, some time after the click. The controller
    // is ticked while waiting, because the window is told during a tick.
    EXPECT_TRUE(test_support::WaitUntil([&] {
        c->Tick();
        return !c->unopened.empty();
    }));
    EXPECT_EQ(c->unopened, std::vector<std::string>{learnMore});
    // No opener at all.
    unlink((bin + "/xdg-open").c_str());
    c->DisplayInstallUI({1, 2, "/g", "Parlon", true, 0, "https://example.invalid/licence"});
    c->GetScreen("splash")->GetById<ui::Link>("licence_link")->m_onClick(nullptr);
    c->Tick();
    // With no program to start, the failure is known without waiting, so two ticks are enough.
    // Comparing the whole list also shows that neither address was given twice.
    c->Tick();
    EXPECT_EQ(c->unopened, (std::vector<std::string>{learnMore, "https://example.invalid/licence"}));
    setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(Controller, LanguageScreenSelectsStoresAndResumes) {
    auto c = Make(true);
    c->Tick();
    c->m_requestedState = GuiController::UISTATE_RUNNING_LANGUAGE;
    c->Tick();
    ASSERT_EQ(c->ActiveScreenName(), "language");
    ui::Screen* screen = c->ActiveScreen();
    auto* enUS = screen->GetById<ui::RadioButton>("enUS");
    auto* frFR = screen->GetById<ui::RadioButton>("frFR");
    ASSERT_TRUE(enUS && frFR);
    EXPECT_TRUE(enUS->m_selected);
    // The focus is on the panel that groups the radio buttons, not on a single button.
    EXPECT_EQ(screen->m_focusChain.Focused()->Type(), ui::TYPE_RADIOBUTTONPANEL);
    frFR->OnClick();
    // The click alone switches the active locale and the texts on the screen, so the user sees the
    // choice before confirming it.
    EXPECT_EQ(Bootstrapper::Localization::GetActiveLocale(), "frFR");
    EXPECT_EQ(screen->GetById<ui::Button>("select_language_button")->m_localizedText,
              Bootstrapper::Localization::GetUIString("Continue"));
    // Confirming stores the locale, tells the machine and returns to the bootstrap screen, all
    // within the call and without a tick.
    c->Advance();
    EXPECT_EQ(c->State(), GuiController::UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(machine->calls.back(), "LocaleSelected frFR");
    std::ifstream prefs(home + "/" PLX_PRODUCT_DOMAIN "/preferences");
    std::stringstream text;
    text << prefs.rdbuf();
    EXPECT_NE(text.str().find("frFR"), std::string::npos) << text.str();
    Bootstrapper::Localization::SetActiveLocale("enUS");
}

TEST_F(Controller, NoMachineShutsDownAtOnceAfterQuit) {
    // Built directly because Make would supply the fixture's machine. The telemetry callbacks stay
    // unset, so the controller also has to manage without them.
    auto c = std::make_unique<TestController>(nullptr, [this] { return now; });
    EXPECT_EQ(c->Machine(), nullptr);
    c->StartBootstrapper();
    c->Tick();
    c->Quit();
    c->Tick();
    Advance(1000);
    c->Tick();
    c->Tick();
    // There is no loop to wait for, so nothing holds up the shutdown. It is carried out exactly
    // once, although more than one tick follows the quit.
    EXPECT_EQ(c->shutdowns, 1);
}

}  // namespace
