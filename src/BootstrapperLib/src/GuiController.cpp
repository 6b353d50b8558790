// The controller's machinery: UI states, screens, progress zones, posted functions and actions.
#include "Bootstrapper/GuiController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "Accessibility/Accessibility.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/Settings.h"
#include "Localization/Localization.h"
#include "Ostrel/Hash.h"
#include "UI/Layout.h"
#include "UI/Screen.h"
#include "UI/Selectable.h"
#include "UI/Widgets.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

namespace {

// 32-bit FNV-1a. Being constexpr, it turns texts into case labels, and two texts with the same
// hash in one switch would not compile. The cast to uint8_t keeps bytes above 127 from being
// sign-extended into the upper bits.
constexpr uint32_t Fnv1a(const char* text) {
    uint32_t hash = 0x811C9DC5u;
    for (; *text; ++text) hash = (hash ^ uint8_t(*text)) * 0x01000193u;
    return hash;
}

// Action texts; the first four are fixed, the other six are this program's own.
constexpr uint32_t k_actionDrag = Fnv1a("drag");
constexpr uint32_t k_actionExit = Fnv1a("exit");
constexpr uint32_t k_actionMinimize = Fnv1a("minimize");
constexpr uint32_t k_actionInstall = Fnv1a("install");
constexpr uint32_t k_actionLanguage = Fnv1a("choose_language");
constexpr uint32_t k_actionLanguageSelected = Fnv1a("confirm_language");
constexpr uint32_t k_actionContinue = Fnv1a("continue");
constexpr uint32_t k_actionChangeFolder = Fnv1a("change_folder");
constexpr uint32_t k_actionErrorLink = Fnv1a("error_link");
constexpr uint32_t k_actionLearnMore = Fnv1a("learn_more");
constexpr uint32_t k_actionLicence = Fnv1a("licence");
// Breaks the build if a change to Fnv1a or to one of these texts alters the hash.
static_assert(k_actionDrag == 0xB88C0D43u && k_actionExit == 0xCDED1A85u && k_actionMinimize == 0x9F57303Du &&
              k_actionInstall == 0x8463E1A0u);

// Advance matches these against a screen's m_name, which has the "screen." prefix. The names given
// to Show and GetScreen, such as "splash", go without it.
constexpr uint32_t k_screenSplash = Fnv1a("screen.splash");
constexpr uint32_t k_screenError = Fnv1a("screen.error");
constexpr uint32_t k_screenLanguage = Fnv1a("screen.language");

// Zone z fills the bar from entry z - 1 to entry z, so the order must follow the ProgressZone
// values. The zeros at entries 6 and 9 let the disc and the web install each begin at an empty
// bar: the web install runs from 0.0 to 0.9, and the update after it from 0.9 to 1.0.
constexpr float s_progressThresholds[13] = {0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f,
                                            0.2f, 1.0f,  0.0f,  0.9f,  1.0f,  1.0f};

// Each phase named for what it does: setup starts with its own version and the Agent's, and the
// update that follows a fresh install from the web is the end of that install.
const char* ZoneMessageKey(int32_t zone, bool setupMode, bool installingAgent) {
    switch (zone) {
        case GuiController::ZONE_VERSIONCHECK:
            return setupMode ? "Starting_Setup" : "Checking_Version";
        case GuiController::ZONE_REPLACESETUP: return "Downloading_Setup";
        // A missing Agent is installed, and its first start and self-check belong to that install.
        case GuiController::ZONE_INSTALLAGENT:
        case GuiController::ZONE_UPDATEAGENT:
            return installingAgent ? "Installing_Agent" : "Updating_Agent";
        case GuiController::ZONE_UPDATECLIENT:
        case GuiController::ZONE_UPDATECLIENT_DISC:
            return "Updating_Client";
        case GuiController::ZONE_INSTALLCLIENT_DISC:
        case GuiController::ZONE_INSTALLCLIENT_WEB:
        case GuiController::ZONE_UPDATECLIENT_WEB:
            return "Installing_Client";
        case GuiController::ZONE_DONE: return "Launching_Client";
        // ZONE_NONE and the two _START zones end here. UpdateMessage clears the shown text when it
        // gets null.
        default: return nullptr;
    }
}

const char* ScreenOf(GuiController::UiState state) {
    switch (state) {
        case GuiController::UISTATE_RUNNING_LANGUAGE: return "language";
        case GuiController::UISTATE_RUNNING_BOOTSTRAP: return "bootstrap";
        case GuiController::UISTATE_RUNNING_INTERSTITIAL: return "interstitial";
        case GuiController::UISTATE_RUNNING_INSTALL_INIT: return "splash";
        case GuiController::UISTATE_RUNNING_INSTALL_PROGRESS: return "install";
        case GuiController::UISTATE_RUNNING_ERROR: return "error";
        // The invisible and shutdown states have no screen of their own; SetState then leaves the
        // active one as it is.
        default: return nullptr;
    }
}

// Created on first use and not freed, so no static destructor can take it away from a late caller.
// The mutex is fully set up before the static pointer receives it.
Ostrel::Lock::Mutex& ScreenMutex() {
    static Ostrel::Lock::Mutex* mutex = [] {
        auto* m = new Ostrel::Lock::Mutex;
        Ostrel::Lock::MutexCreate(*m);
        return m;
    }();
    return *mutex;
}

// Leaves the mutex on each way out of a scope, early returns and exceptions included.
struct Hold {
    explicit Hold(Ostrel::Lock::Mutex& mutex) : m(mutex) { Ostrel::Lock::MutexEnter(m); }
    ~Hold() { Ostrel::Lock::MutexLeave(m); }
    Ostrel::Lock::Mutex& m;
};

// Hours appear only from 3600 seconds on: 125 gives "2:05" and 3725 gives "1:02:05". The caller
// leaves out negative values.
std::string Duration(int64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(seconds / 3600),
                      (long long)(seconds / 60 % 60), (long long)(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
    return text;
}

}  // namespace

int64_t SystemClockMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::ostream& operator<<(std::ostream& stream, GuiController::UiState state) {
    switch (state) {
        case GuiController::UISTATE_RUNNING_INVISIBLE: return stream << "UISTATE_RUNNING_INVISIBLE";
        case GuiController::UISTATE_RUNNING_BOOTSTRAP: return stream << "UISTATE_RUNNING_BOOTSTRAP";
        case GuiController::UISTATE_RUNNING_INTERSTITIAL: return stream << "UISTATE_RUNNING_INTERSTITIAL";
        case GuiController::UISTATE_RUNNING_INSTALL_INIT: return stream << "UISTATE_RUNNING_INSTALL_INIT";
        case GuiController::UISTATE_RUNNING_INSTALL_PROGRESS: return stream << "UISTATE_RUNNING_INSTALL_PROGRESS";
        case GuiController::UISTATE_RUNNING_ERROR: return stream << "UISTATE_RUNNING_ERROR";
        case GuiController::UISTATE_SHUTDOWN: return stream << "UISTATE_SHUTDOWN";
        default: return stream << "Unknown";  // the language state prints so too
    }
}

std::ostream& operator<<(std::ostream& stream, GuiController::ProgressZone zone) {
    // Indexed by the enum's value, so a new zone needs its name at the same position here, and its
    // end in s_progressThresholds.
    static const char* const names[] = {"ZONE_NONE",
                                        "ZONE_VERSIONCHECK",
                                        "ZONE_REPLACESETUP",
                                        "ZONE_INSTALLAGENT",
                                        "ZONE_UPDATEAGENT",
                                        "ZONE_UPDATECLIENT",
                                        "ZONE_INSTALLCLIENT_DISC_START",
                                        "ZONE_INSTALLCLIENT_DISC",
                                        "ZONE_UPDATECLIENT_DISC",
                                        "ZONE_INSTALLCLIENT_WEB_START",
                                        "ZONE_INSTALLCLIENT_WEB",
                                        "ZONE_UPDATECLIENT_WEB",
                                        "ZONE_DONE"};
    if (zone < 0 || zone > GuiController::ZONE_DONE) return stream << "Unknown";
    return stream << names[zone];
}

// Without a clock from the caller the system clock is used; times are kept in microseconds. The
// telemetry functions are set before the factory receives this pointer, so they are in place for
// whatever it builds.
GuiController::GuiController(const BootstrapFactory& factory, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(SystemClockMicroseconds)) {
    Ostrel::Lock::MutexCreate(m_uiMutex);
    m_startTime = Now();
    m_telemetry.installReport = [](const std::string& step, const std::string& text, int32_t retail, int32_t beta) {
        Analytics::SendAnalyticsInstallReport(step, text, retail, beta);
    };
    m_telemetry.error = [](int32_t category, const std::string& code) {
        Analytics::SendAnalyticsError(Analytics::GAEventCategory(category), code, "");
    };
    m_telemetry.sessionStop = [] { Analytics::SendAnalyticsSessionStop(); };
    m_telemetry.clientRunOnStartup = SendClientRunOnStartup;
    if (factory) m_bootstrap = factory(this);
    if (m_bootstrap) m_locator = m_bootstrap->GetLocator();
    ui::SetLocalizationCallback(GetLocalizedString);
    ui::SetResourceLookupCallback(GetLocalizedString);
    ui::UpdateCurrentFontFace();
    // IsSetupMode asks the bootstrap, so this has to come after the factory call. Outside setup
    // mode, a run that is done within 1500 ms goes from invisible straight to shutdown and shows
    // no bootstrap screen.
    m_invisibleDelayMs = IsSetupMode() ? 0 : 1500;
    m_zoneMessage = Localization::GetUIString("Initializing");
}

GuiController::~GuiController() {
    // The bootstrap was built with a pointer to this controller, so it goes first, while the
    // screens and the mutex still exist.
    m_bootstrap.reset();
    for (auto& [name, screen] : m_screens) delete screen;
    Ostrel::Lock::MutexDestroy(m_uiMutex);
}

bool GuiController::IsSetupMode() const {
    // With no bootstrap the personality decides: whatever is not a launcher counts as setup.
    return m_bootstrap ? m_bootstrap->IsSetupMode() : !Personality::Get().IsLauncher();
}

// Resolves a text of the form "{key}"; anything else, "{}" included, comes back unchanged. A key
// the personality does not map is looked up among the UI strings. A mapped value without braces is
// already the final text, and one with braces gives the key for the next round.
std::string GuiController::GetLocalizedString(const std::string& text) {
    if (text.size() < 3 || text.front() != '{' || text.back() != '}') return text;
    std::string key = text.substr(1, text.size() - 2);
    // A mapped value may be another braced key; a map that leads back to itself stops here.
    for (int depth = 0; depth < 16; ++depth) {
        std::string mapped = key;
        if (!Personality::Get().MapResourceKey(mapped)) return Localization::GetUIString(key);
        if (mapped.size() < 3 || mapped.front() != '{' || mapped.back() != '}') return mapped;
        key = mapped.substr(1, mapped.size() - 2);
    }
    return Localization::GetUIString(key);
}

void GuiController::StartBootstrapper() {
    if (m_bootstrap) m_bootstrap->RunInThread();
}

// One round of the controller: apply a requested state, move on from the current state if its
// conditions are met, then run posted functions and refresh the screen. It has to be called again
// and again, because delays and the wait for the worker's end are checked here and not slept
// through.
void GuiController::Tick() {
    // Applied before the switch, so the conditions below are already those of the requested state.
    const auto requested = UiState(m_requestedState.load());
    if (requested != m_state) SetState(requested);
    const int64_t now = Now();
    const bool error = m_hasError.load();
    switch (m_state) {
        case UISTATE_RUNNING_INVISIBLE:
            // An error is tested before m_done, so a run that has both set ends on the error
            // screen and does not close silently.
            if (error)
                SetState(UISTATE_RUNNING_ERROR);
            else if (m_done)
                SetState(UISTATE_SHUTDOWN);
            else if (!m_restarting && now >= m_startTime + m_invisibleDelayMs * 1000)
                SetState(UISTATE_RUNNING_BOOTSTRAP);
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // The window stays for one second (1000000 microseconds) after the request, during
            // which UpdateMessage shows the closing text. An error or the end of the run can still
            // change the state sooner.
            if (m_quit && now >= m_quitTime + 1000000)
                SetState(UISTATE_SHUTDOWN);
            else if (error)
                SetState(UISTATE_RUNNING_ERROR);
            else if (m_done)
                SetState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            if (m_quit)
                SetState(UISTATE_SHUTDOWN);
            else if (error)
                SetState(UISTATE_RUNNING_ERROR);
            else if (m_done)
                SetState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_RUNNING_ERROR:
            // Neither m_done nor the error flag moves this state on; the screen stays until
            // quitting is asked for.
            if (m_quit) SetState(UISTATE_SHUTDOWN);
            break;
        // Repeated on each Tick until the bootstrap's thread has stopped.
        case UISTATE_SHUTDOWN: CheckShutdownState(); break;
        case UISTATE_RUNNING_LANGUAGE:
        case UISTATE_RUNNING_INTERSTITIAL:
        case UISTATE_RUNNING_INSTALL_INIT:
            // These screens wait for the user, so m_done is not looked at here.
            if (m_quit)
                SetState(UISTATE_SHUTDOWN);
            else if (error)
                SetState(UISTATE_RUNNING_ERROR);
            break;
    }
    PerformIdleProcessing();
}

// Enters a state and does what belongs to entering it. Setting the current state again does
// nothing, so its screen is not shown twice and its analytics are not sent twice.
void GuiController::SetState(UiState state) {
    if (state == m_state) return;
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "UI State changed to: " << state;
    m_state = state;
    // Kept equal to m_state; otherwise the next Tick would take the old request for a new one and
    // switch back.
    m_requestedState = state;
    // Done before the screen is shown, so the install's bar does not start from where the
    // bootstrap's stopped.
    if (state == UISTATE_RUNNING_INSTALL_PROGRESS) ResetProgress();
    if (const char* screen = ScreenOf(state)) Show(screen);
    // A fatal error gets the native message in addition to the error screen, and the program then
    // exits without waiting for a click there.
    if (state == UISTATE_RUNNING_ERROR && m_errorFatal) {
        ShowNativeError();
        Exit();
    }
    SendStateAnalytics();
}

// Loads a screen on first request and returns the same object afterwards. The controller owns it
// until its destructor, so callers must not delete it. The lock covers the loading too, or two
// callers could both load one name and the first object would be lost.
ui::Screen* GuiController::GetScreen(const std::string& name) {
    Hold hold(ScreenMutex());
    auto it = m_screens.find(name);
    if (it != m_screens.end()) return it->second;
    ui::Screen* screen = ui::LoadScreen(name);
    m_screens[name] = screen;
    // Found by its id, so the language choice works even if the panel carries no action text.
    if (name == "language")
        if (auto* panel = screen->GetById<ui::RadioButtonPanel>("panel"))
            panel->m_selector.m_onSelectionChanged = [this](ui::Selectable* item) { ChangeLanguage(item); };
    BindActions(screen);
    return screen;
}

void GuiController::Show(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    PrepareScreen(name, screen);
    // Hidden anew each time a screen is shown; a screen without these controls is simply passed
    // over.
    for (const char* id : {"win_close_button", "win_minimize_button"})
        if (auto* control = screen->GetById<ui::Layer>(id)) control->m_visible = false;
    screen->Localize();
    // Name and pointer change together, once the screen is prepared and localized. Update picks
    // its branch by the name and then uses the pointer without a test.
    m_activeScreenName = name;
    m_activeScreen = screen;
    accessibility::ScreenChanged(screen);
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Active screen changed: " << name;
    Display();
}

// Connects controls to this controller by the hash of their action text. A text that matches no
// case is ignored, and so is one on the wrong kind of control, such as "install" on something that
// is neither a button nor a link. The handlers capture this, so the screens must not outlive the
// controller.
void GuiController::BindActions(ui::Screen* screen) {
    for (ui::Layer* control : screen->m_controls) {
        if (control->m_action.empty()) continue;
        auto* button = dynamic_cast<ui::Button*>(control);
        auto* link = dynamic_cast<ui::Link*>(control);
        // Captures the two local pointers by reference, so it is good only within this pass of the
        // loop. The operation itself is copied into the control's handler.
        auto onClick = [&](std::function<void()> operation) {
            if (button) button->m_onClick = [operation](ui::Button*) { operation(); };
            if (link) link->m_onClick = [operation](ui::Link*) { operation(); };
        };
        switch (Fnv1a(control->m_action.c_str())) {
            case k_actionDrag:
                if (auto* frame = dynamic_cast<ui::Frame*>(control))
                    frame->m_onDrag = [this](float dx, float dy) { Move(dx, dy); };
                break;
            case k_actionExit: onClick([this] { Exit(); }); break;
            case k_actionMinimize: onClick([this] { Minimize(); }); break;
            case k_actionInstall: onClick([this] { Install(); }); break;
            case k_actionLanguage:
                // The list may be a radio button panel, which holds its selector inside, or a
                // selector by itself.
                if (auto* panel = dynamic_cast<ui::RadioButtonPanel*>(control))
                    panel->m_selector.m_onSelectionChanged = [this](ui::Selectable* item) { ChangeLanguage(item); };
                else if (auto* selector = dynamic_cast<ui::Selector*>(control))
                    selector->m_onSelectionChanged = [this](ui::Selectable* item) { ChangeLanguage(item); };
                break;
            case k_actionLanguageSelected: onClick([this] { LanguageSelected(); }); break;
            case k_actionContinue: onClick([this] { ContinueInstall(); }); break;
            case k_actionChangeFolder: onClick([this] { ChangePrlFolder(); }); break;
            case k_actionErrorLink: onClick([this] { ClickErrorLink(); }); break;
            case k_actionLearnMore: onClick([this] { ClickLearnMore(); }); break;
            case k_actionLicence: onClick([this] { ClickLicence(); }); break;
            default: break;
        }
    }
}

namespace {
// The Agent's progress arrives unchecked; out of range or NaN would make the percentage undefined.
float Clamped(float fraction) {
    // Written as a negation because any ordered comparison with NaN is false: NaN and -0.5 both
    // give 0, and 1.7 gives 1 below.
    if (!(fraction >= 0.0f)) return 0.0f;
    return fraction > 1.0f ? 1.0f : fraction;
}
}  // namespace

// Changes the zone once, however often the same one is reported. The old zone's transfer is closed
// before m_zone moves on, so its last figures are reported while that zone is still current.
void GuiController::EnterZone(ProgressZone zone) {
    if (zone == m_zone.load()) return;
    FinishTransferZone();
    m_zone = zone;
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Progress zone changed to: " << zone;
    if (zone == ZONE_DONE) ReportLaunch(Localization::GetUIString("Launching_Client"));
}

void GuiController::SetProgress(ProgressZone zone, float fraction) {
    fraction = Clamped(fraction);
    EnterZone(zone);
    // ZONE_NONE would index entry -1 below. The zone has been entered by now, but the bar keeps
    // its place.
    if (zone < ZONE_VERSIONCHECK || zone > ZONE_DONE) return;  // no band
    const float from = s_progressThresholds[zone - 1], to = s_progressThresholds[zone];
    // ZONE_UPDATECLIENT_WEB at a fraction of 0.5 gives 0.9 + (1.0 - 0.9) * 0.5 = 0.95.
    m_progress = from + (to - from) * fraction;
}

// A repair takes the whole bar and not the zone's own band: 30 of 120 bytes shows 0.25. More bytes
// done than the total counts as full, and with no total the given fraction is used.
void GuiController::SetRepairProgress(uint64_t done, uint64_t total, float fraction) {
    EnterZone(ZONE_UPDATECLIENT);
    m_progress = total > 0 ? float(double(std::min(done, total)) / double(total)) : Clamped(fraction);
}

void GuiController::ResetProgress() {
    // Set directly and not through EnterZone, so no transfer is closed and no zone change is
    // logged. UpdateMessage relies on this zone to show the install's text until the install
    // reports.
    m_zone = ZONE_VERSIONCHECK;
    m_progress = 0;
}

void GuiController::SetTransfer(uint64_t done, uint64_t total) {
    const int64_t now = Now();
    {
        std::lock_guard lock(m_transferMutex);
        const int32_t zone = m_zone.load();
        // Figures from another zone would falsify the rate, so the meter starts afresh. Setting
        // m_transferLogged to now puts the first progress line five seconds later.
        if (zone != m_transferZone) {
            m_transfer.Reset();
            m_transferZone = zone;
            m_transferLogged = now;
        }
        m_transfer.Report(now, done, total);
    }
    // Called after the lock is released, because it takes m_transferMutex itself.
    ReportTransferIfDue();
}

void GuiController::ExpectTransfer(bool expected) {
    std::lock_guard lock(m_transferMutex);
    // -1 means that no bytes are expected. Another call with true starts the wait again from now.
    m_transferExpectedSince = expected ? Now() : -1;
}

// Reads the meter without locking, so the caller must hold m_transferMutex.
bool GuiController::AwaitingFirstBytes(int64_t now) const {
    return m_transfer.Empty() && m_transferExpectedSince >= 0 &&
           now - m_transferExpectedSince >= TransferMeter::k_waitingUs;
}

// Called both when bytes are reported and on each idle round, so a transfer that has stalled still
// gets its line every five seconds.
void GuiController::ReportTransferIfDue() {
    {
        std::lock_guard lock(m_transferMutex);
        const int64_t now = Now();
        if ((m_transfer.Empty() && !AwaitingFirstBytes(now)) || now - m_transferLogged < 5000000) return;
        // Claimed under the same lock as the test, so two threads cannot both report for one
        // interval.
        m_transferLogged = now;
    }
    const std::string line = GetTransferText();
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Progress: " << line;
    ReportTransfer(line);
}

// Gives a zone's last figures even when five seconds have not passed. The lock is dropped in the
// middle because GetTransferText takes it too.
void GuiController::FinishTransferZone() {
    {
        std::lock_guard lock(m_transferMutex);
        if (m_transfer.Empty()) return;
    }
    const std::string line = GetTransferText();
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Progress: " << line;
    ReportTransfer(line);
    std::lock_guard lock(m_transferMutex);
    m_transfer.Reset();
    // Makes the next SetTransfer in a real zone see a change and begin a new measurement.
    m_transferZone = ZONE_NONE;
}

double GuiController::GetTransferRate() const {
    std::lock_guard lock(m_transferMutex);
    return m_transfer.Rate(Now());
}

int64_t GuiController::GetTransferSecondsLeft() const {
    std::lock_guard lock(m_transferMutex);
    return m_transfer.SecondsLeft(Now());
}

bool GuiController::IsTransferWaiting() const {
    std::lock_guard lock(m_transferMutex);
    return m_transfer.Waiting(Now());
}

// The figures are copied under one lock and for one moment, so the line agrees with itself; the
// text is built after the lock is released. The result is empty when there is nothing to tell.
std::string GuiController::GetTransferText() const {
    uint64_t done, total;
    double rate;
    int64_t left;
    bool waiting;
    {
        std::lock_guard lock(m_transferMutex);
        const int64_t now = Now();
        // Nothing has arrived since the bytes were asked for: no figures yet, but the wait is told.
        if (AwaitingFirstBytes(now)) return Localization::GetUIString("Progress_WaitingFirst");
        if (m_transfer.Empty()) return {};
        done = m_transfer.Done();
        total = m_transfer.Total();
        rate = m_transfer.Rate(now);
        left = m_transfer.SecondsLeft(now);
        waiting = m_transfer.Waiting(now);
    }
    std::string text = Localization::GetUIString(waiting ? "Progress_Waiting" : "Progress_Status");
    Localization::FormatString(text,
                               {{"done", Localization::FormatBytes(done, false)},
                                {"total", Localization::FormatBytes(total, false)},
                                {"rate", Localization::FormatBytes(uint64_t(rate), true)}});  // "--" while unknown
    // The time left is added only while bytes arrive and an estimate exists: 125 seconds adds "
    // 2:05", a negative value adds nothing.
    if (!waiting && left >= 0) {
        text += ' ';
        text += Duration(left);
    }
    return text;
}

// The function does not run here but in a later PerformIdleProcessing, on the thread that calls
// Tick.
void GuiController::PostEvent(const std::function<void()>& function) { m_events.Push(function); }

void GuiController::SetZoneInWaiting(bool waiting) {
    // Repeated calls with true do not restart the wait. The start is stored before the flag, so a
    // reader that sees the flag does not measure from an earlier wait.
    if (waiting && !m_zoneInWaiting) m_waitingSince = Now();
    m_zoneInWaiting = waiting;
}

void GuiController::ReportNotice(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Takes the posted functions out under the queue's lock and runs them after releasing it. A
// function may therefore post another one, which waits for the next round.
void GuiController::PerformIdleProcessing() {
    {
        Ostrel::Util::QueueLock lock(m_events.GetMutex());
        std::function<void()> f;
        while (m_events.PopNoLock(f)) m_runningEvents.push_back(std::move(f));
    }
    while (!m_runningEvents.empty()) {
        auto f = std::move(m_runningEvents.front());
        // Removed before it runs, so if the function leads back into this method it is not run a
        // second time.
        m_runningEvents.pop_front();
        // Calling an empty std::function would throw.
        if (f) f();
    }
    for (const std::string& url : ui::TakeUnopenedLinks()) ShowUnopenedLink(url);
    // Comes before Update, which copies m_zoneMessage to the labels.
    UpdateMessage();
    ReportTransferIfDue();
    Update();
}

// Picks one text by rank: closing comes first, then a long wait, then the repair before launch,
// and last the zone's own text.
void GuiController::UpdateMessage() {
    const char* key;
    if (m_quit) {
        key = "Close_Waiting";
    } else if (m_zoneInWaiting && Now() - m_waitingSince.load() >= k_waitShownUs) {
        // A wait shorter than k_waitShownUs falls through to the texts below, so brief pauses do
        // not make the message flicker.
        key = "Updating_Wait";
    } else if (m_launchPreparing) {
        key = "Repairing_Client";
    } else {
        const int32_t zone = m_zone.load();
        if (zone > ZONE_DONE) return;
        key = ZoneMessageKey(zone, IsSetupMode(), m_installingAgent);
        // The install's screen starts its bar afresh; until the install reports, it is the install
        // that starts, not the setup again.
        if (m_state == UISTATE_RUNNING_INSTALL_PROGRESS && zone == ZONE_VERSIONCHECK) key = "Installing_Client";
        if (!key) {
            m_zoneMessage.clear();
            return;
        }
    }
    m_zoneMessage = Localization::GetUIString(key);
    // This runs on each round, so the log gets a line only when the text differs from the last one
    // logged.
    if (m_zoneMessage != m_messageLogged) {
        m_messageLogged = m_zoneMessage;
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Phase shown: " << m_zoneMessage;
    }
}

void GuiController::Update() {
    // If the mutex is not obtained the refresh is left out, and the next Tick tries again.
    if (!Ostrel::Lock::MutexEnter(0, m_uiMutex)) return;
    if (m_activeScreenName == "bootstrap") {
        UpdateProgress();
        if (auto* label = m_activeScreen->GetById<ui::Label>("bootstrap_transfer_text"))
            label->m_localizedText = GetTransferText();
    } else if (m_state == UISTATE_RUNNING_INSTALL_PROGRESS && m_activeScreen) {
        const float progress = m_progress.load();
        if (auto* bar = m_activeScreen->GetById<ui::Progress>("install_progress")) {
            bar->m_percent = progress;
            // At ZONE_DONE the bar disappears while the zone text stays.
            bar->m_visible = m_zone.load() != ZONE_DONE;
            accessibility::ProgressUpdated(bar);
        }
        if (auto* label = m_activeScreen->GetById<ui::Label>("install_zone_text"))
            label->m_localizedText = ui::FormatZoneMessage(m_zoneMessage, progress);
        if (auto* label = m_activeScreen->GetById<ui::Label>("install_transfer_text"))
            label->m_localizedText = GetTransferText();
    } else if (m_state == UISTATE_RUNNING_ERROR) {
        UpdateError();
    }
    UpdateScreen();
    Ostrel::Lock::MutexLeave(m_uiMutex);
}

void GuiController::UpdateProgress() {
    if (!m_activeScreen) return;
    // Read once, so the label and the bar show the same value even if progress changes meanwhile.
    const float progress = m_progress.load();
    if (auto* label = m_activeScreen->GetById<ui::Label>("bootstrap_text"))
        label->m_localizedText = ui::FormatZoneMessage(m_zoneMessage, progress);
    if (auto* bar = m_activeScreen->GetById<ui::Progress>("bootstrap_progress")) bar->m_percent = progress;
}

// Only records the wish to quit and passes it to the bootstrap; the change of state is left to
// Tick.
void GuiController::Quit() {
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Debug) << "The user has asked bootstrapper to quit";
    // Work cut short is not done: not on an error screen, nor at a question the user declined.
    // The form once Install was pressed is the install's start, until its progress screen comes.
    const bool working = m_state == UISTATE_RUNNING_INVISIBLE || m_state == UISTATE_RUNNING_BOOTSTRAP ||
                         m_state == UISTATE_RUNNING_INSTALL_PROGRESS ||
                         (m_installRequested && m_state == UISTATE_RUNNING_INSTALL_INIT);
    if (working && !m_done && !m_hasError && !m_quit) {
        m_interrupted = true;
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "The run is interrupted";
    }
    // Must be stored before m_quit is set: Tick adds its second to this time, and an old value
    // would make the window close at once.
    m_quitTime = Now();
    m_quit.exchange(true);
    if (m_bootstrap) m_bootstrap->Quit();
}

void GuiController::CheckShutdownState() {
    // While the thread still runs nothing more happens, and the next Tick asks again. Without a
    // bootstrap there is nothing to wait for.
    if (m_bootstrap && !m_bootstrap->TryStopThread()) return;
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Debug) << "Bootstrapper is now ready to shutdown";
    Shutdown();
}

// These names are separate from the screen names and the log names: the language state is
// "invisible" here and the install form is "landing", though its screen is "splash".
const char* GuiController::GetStateString() const {
    switch (m_state) {
        case UISTATE_RUNNING_INVISIBLE:
        case UISTATE_RUNNING_LANGUAGE: return "invisible";
        case UISTATE_RUNNING_BOOTSTRAP: return "bootstrap";
        case UISTATE_RUNNING_INTERSTITIAL: return "interstitial";
        case UISTATE_RUNNING_INSTALL_INIT: return "landing";
        case UISTATE_RUNNING_INSTALL_PROGRESS: return "installing";
        case UISTATE_RUNNING_ERROR: return "error";
        case UISTATE_SHUTDOWN: return "shutdown";
        default: return "unknown";
    }
}

// Does what the active screen's main button would do, without a click. A disabled button blocks
// it, but a screen that lacks the button does not. Screens other than these three ignore the call.
void GuiController::Advance() {
    if (!m_activeScreen) return;
    switch (Fnv1a(m_activeScreen->m_name.c_str())) {
        case k_screenSplash: {
            auto* button = m_activeScreen->GetById<ui::Button>("install_button");
            if (!button || button->m_state != ui::BUTTONSTATE_DISABLED) Install();
            break;
        }
        case k_screenError: Exit(); break;
        case k_screenLanguage: {
            auto* button = m_activeScreen->GetById<ui::Button>("select_language_button");
            if (!button || button->m_state != ui::BUTTONSTATE_DISABLED) LanguageSelected();
            break;
        }
        default: break;
    }
}

}  // namespace Bootstrapper
