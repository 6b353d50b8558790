// The platform-neutral controller of the setup window: UI states, screens, progress zones, the
// functions other threads post to the main thread, the actions bound to controls, and what the
// language, install-form and error screens show and do. The window system's part is virtual and
// implemented by the shell (GTK) or the headless back end.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

#include "Bootstrapper/TransferMeter.h"
#include "Ostrel/Containers.h"
#include "Ostrel/Lock.h"

namespace ui {
class Screen;
class Selectable;
}  // namespace ui

namespace Bootstrapper {

class GuiController;
class Locator;

// What the Agent's install form says, as far as the window shows it.
struct InstallFormInfo {
    uint64_t requiredSize = 0;
    uint64_t availableSpace = 0;
    std::string installLocation;  // the folder the product folder is made in, forward slashes
    std::string folderName;       // the product folder
    bool ready = false;           // the Agent's required-space state is 1009
    int32_t errorCode = 0;        // 0 none, 800/804/805/806 folder, 801 space, 808 folder name
    std::string licenceUrl;       // the licence the user's Install accepts; empty when accepted or unnamed
    // The folder's files would pass the path limit of the storage made in it (errorCode 2800).
    bool pathTooLong = false;
    // The Agent refused the folder once the install began: the paths of the product's files in it
    // would pass the path limit (errorCode 2800).
    bool filesPathTooLong = false;
    // The folder the form names, forward slashes; shown as it is when set (it need not end in the
    // product folder), else the location joined with the product folder.
    std::string folder{};
    // Why the system keeps the folder from being made or written, found when the Agent refused it:
    // the error (ENOTDIR a file in the way, EROFS a read-only file system, another errno as the
    // system gave it), and the path it concerns; 0 when nothing was found.
    int32_t folderErrno = 0;
    std::string causePath{};
    uint64_t GetAvailableSpace() const { return availableSpace; }
};

// Whether the storage the Agent makes in an install folder ("data" in it) would keep the paths of
// its shared index below the storage's limit of 256 bytes.
bool InstallFolderFitsStorage(const std::string& folder);

// The calls the controller makes on the bootstrap state machine; the machine reports back through
// the controller's public fields and its thread-safe operations.
class BootstrapInterface {
public:
    virtual ~BootstrapInterface() = default;
    // Starts the "Bootstrapper" worker.
    virtual void RunInThread() = 0;
    // The worker thread exists.
    virtual bool IsRunning() const = 0;
    // Asks for the exiting state; true once the machine's loop has ended.
    virtual bool TryStopThread() = 0;
    // Cancels running product updates (the controller's quit flag is set first).
    virtual void Quit() = 0;
    // The user confirmed the active locale.
    virtual void LocaleSelected() = 0;
    // The install form was confirmed.
    virtual void StartInstall() = 0;
    virtual void SetInstallationPath(const std::string& path) = 0;
    virtual void SetCreateShortcut(bool create) = 0;
    virtual void SetClientRunOnStartupMode(bool run) = 0;
    virtual bool HasInstallContext() const = 0;
    virtual bool IsSetupMode() const = 0;
    virtual std::shared_ptr<Locator> GetLocator() const = 0;
};

// Builds the machine for a controller; null (or an empty factory) leaves the controller without one.
using BootstrapFactory = std::function<std::shared_ptr<BootstrapInterface>(GuiController*)>;
// The system clock in microseconds since 1970, unless a test injects another.
using Clock = std::function<int64_t()>;
int64_t SystemClockMicroseconds();

class GuiController {
public:
    enum UiState : int32_t {
        UISTATE_RUNNING_INVISIBLE = 0,
        UISTATE_RUNNING_LANGUAGE = 1,
        UISTATE_RUNNING_BOOTSTRAP = 2,
        UISTATE_RUNNING_INTERSTITIAL = 3,
        UISTATE_RUNNING_INSTALL_INIT = 4,
        UISTATE_RUNNING_INSTALL_PROGRESS = 5,
        UISTATE_RUNNING_ERROR = 6,
        UISTATE_SHUTDOWN = 7,
    };
    enum ProgressZone : int32_t {
        ZONE_NONE = 0,
        ZONE_VERSIONCHECK = 1,
        ZONE_REPLACESETUP = 2,
        ZONE_INSTALLAGENT = 3,
        ZONE_UPDATEAGENT = 4,
        ZONE_UPDATECLIENT = 5,
        ZONE_INSTALLCLIENT_DISC_START = 6,
        ZONE_INSTALLCLIENT_DISC = 7,
        ZONE_UPDATECLIENT_DISC = 8,
        ZONE_INSTALLCLIENT_WEB_START = 9,
        ZONE_INSTALLCLIENT_WEB = 10,
        ZONE_UPDATECLIENT_WEB = 11,
        ZONE_DONE = 12,
    };

    // The telemetry the screens send; the real senders unless a test records them.
    struct Telemetry {
        std::function<void(const std::string& step, const std::string& text, int32_t retail, int32_t beta)>
            installReport;
        std::function<void(int32_t category, const std::string& code)> error;
        std::function<void()> sessionStop;
        std::function<void(bool checked)> clientRunOnStartup;
    };

    explicit GuiController(const BootstrapFactory& factory, Clock clock = {});
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // "{key}" through the product's resource map and the localization; other texts as they are.
    static std::string GetLocalizedString(const std::string& text);

    void StartBootstrapper();
    void Tick();
    void SetState(UiState state);
    ui::Screen* GetScreen(const std::string& name);
    void Show(const std::string& name);
    void BindActions(ui::Screen* screen);

    // Any thread. The fraction is clamped to 0..1 (NaN is 0).
    void SetProgress(ProgressZone zone, float fraction);
    // Any thread: the Agent's repair before the launch, a phase of its own under its own text. Its
    // bar runs from empty to full with the bytes when they are known, else with the fraction.
    void SetRepairProgress(uint64_t done, uint64_t total, float fraction);
    void ResetProgress();
    virtual ProgressZone GetZone() const { return ProgressZone(m_zone.load()); }
    float GetProgress() const { return m_progress.load(); }
    // Any thread: the machine waits for the Agent. A wait is named only once it has lasted
    // k_waitShownUs: a short one would flip the phase on screen and back.
    void SetZoneInWaiting(bool waiting);
    static constexpr int64_t k_waitShownUs = 2000000;
    // Any thread: the Agent was missing and is being installed, not updated.
    void SetInstallingAgent(bool installing) { m_installingAgent = installing; }
    // The Agent checks and repairs the desktop application before it starts it.
    void SetLaunchPreparing(bool preparing) { m_launchPreparing = preparing; }
    // Any thread: bytes done of a total, from the updaters and the Agent manager.
    void SetTransfer(uint64_t done, uint64_t total);
    // Bytes a second over the last 5 s up to now, 0 before two reports; seconds left, -1 when
    // unknown or while nothing arrives.
    double GetTransferRate() const;
    int64_t GetTransferSecondsLeft() const;
    bool IsTransferWaiting() const;
    // Any thread: bytes are to come (true) or no longer (false). Expected and still without a
    // report after TransferMeter::k_waitingUs, the transfer text says it waits for data.
    void ExpectTransfer(bool expected);
    // "<done> of <total>, <rate>/s, <m:ss> left", or "<done> of <total>" and that the download
    // waits while nothing arrives; empty before the first report of a zone, unless bytes are
    // expected and have been waited for a while: then that it waits.
    std::string GetTransferText() const;

    void PostEvent(const std::function<void()>& function);
    void Quit();
    void CheckShutdownState();
    const char* GetStateString() const;
    void Advance();

    // Screens.
    void AddError(const std::string& code, const std::string& message, bool fatal);
    void ShowError();
    void DisplayInterstitial(const InstallFormInfo& form);
    void DisplayInstallUI(const InstallFormInfo& form);
    // Any thread: the install that began was refused for its folder; the form comes back (from the
    // progress screen too) showing the form's folder and why.
    void ReturnToInstallForm(const InstallFormInfo& form);
    void UpdateInstallStatus(const InstallFormInfo& form);
    // The notice of a folder error without one of the screen's own: the Agent's text of the code,
    // complete, or "" (the disc codes 802 and 803 among them).
    static std::string FolderImpedimentText(const InstallFormInfo& form);
    // What the system says of the form's folder (InstallFormInfo::folderErrno), or "".
    static std::string SystemCauseText(const InstallFormInfo& form);
    // Any thread: the folder the command line gave was not sent to the Agent, for this reason; the
    // form says so until the user picks a folder.
    void RefuseGivenFolder(const std::string& reason);
    // What the install form last shown (or behind the interstitial) says of its folder; "" when
    // nothing is wrong with it.
    std::string GetFormNotice();
    void Install();
    void ContinueInstall();
    void ChangePrlFolder();
    void ChangeLanguage(ui::Selectable* item);
    void LanguageSelected();
    void ClickErrorLink();
    void ClickLearnMore();
    // Opens the form's licence (http and https addresses only).
    void ClickLicence();
    void SendStateAnalytics();
    void OnClientLaunchSuccess();

    // The window system.
    virtual void Display() = 0;
    // Replaces path by the picked folder joined with folderName; false when cancelled.
    virtual bool ShowSelectFolderUI(std::string& path, const std::string& folderName) = 0;
    virtual void UpdateProgress();
    virtual void UpdateError();
    virtual void UpdateScreen() = 0;
    virtual void ShowNativeError() = 0;
    virtual void Shutdown() = 0;
    virtual void SetWindowTitle() const = 0;
    virtual void Exit() = 0;
    virtual void Move(float dx, float dy) = 0;
    virtual void Minimize() = 0;
    // A transfer line ("Progress: ..."), every 5 s and at a zone's end; the log has it already.
    virtual void ReportTransfer(const std::string&) {}
    // The launch began, under this text: it moves no bytes of its own.
    virtual void ReportLaunch(const std::string&) {}
    // Any thread: something the user asked for on the command line that the run does not do, and
    // why; standard error has it (the log has it already).
    virtual void ReportNotice(const std::string& text);
    // A link that no program could show: the user is told and given the address to copy.
    virtual void ShowUnopenedLink(const std::string&) {}

    UiState State() const { return m_state; }
    ui::Screen* ActiveScreen() const { return m_activeScreen; }
    const std::string& ActiveScreenName() const { return m_activeScreenName; }
    BootstrapInterface* Machine() const { return m_bootstrap.get(); }
    bool IsSetupMode() const;
    // The error code and message, copied under the UI lock.
    void GetError(std::string& code, std::string& message, bool& fatal);
    std::string GetErrorCodeShown() const { return m_errorCodeShown; }
    // The program's exit status: 1 once an error was posted (the run ends on an error screen,
    // whichever front end shows it), 3 when a quit interrupted the work (a signal, or the window
    // closed while it installed, updated, repaired or launched), else 0.
    static constexpr int k_exitInterrupted = 3;
    int ExitStatus() const { return m_hasError ? 1 : m_interrupted ? k_exitInterrupted : 0; }

    Telemetry m_telemetry;

    // Written by the state machine and the install context (any thread), read by the tick.
    std::atomic<int32_t> m_requestedState{UISTATE_RUNNING_INVISIBLE};
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_restarting{false};

protected:
    int64_t Now() const { return m_clock(); }
    // Joins a picked folder and the product folder into at most 1024 bytes; false when it does not fit.
    static bool JoinPickedFolder(const std::string& picked, const std::string& folderName, std::string& out);

    std::shared_ptr<BootstrapInterface> m_bootstrap;
    std::shared_ptr<Locator> m_locator;
    std::string m_errorCodeShown;

private:
    void PerformIdleProcessing();
    void UpdateMessage();
    void Update();
    void FinishTransferZone();
    // A zone change ends the last zone's transfer; the launch's is reported.
    void EnterZone(ProgressZone zone);
    // With m_transferMutex held: bytes expected, none reported, and waited for a while.
    bool AwaitingFirstBytes(int64_t now) const;
    // The progress line in the log and to the shell, every 5 s while a zone transfers.
    void ReportTransferIfDue();
    void PrepareScreen(const std::string& name, ui::Screen* screen);
    // The notice text key of the form's folder and space codes; null for the others.
    static const char* NoticeKey(int32_t errorCode);

    Clock m_clock;
    std::atomic<int32_t> m_zone{ZONE_VERSIONCHECK};
    std::atomic<float> m_progress{0};
    std::string m_errorCode;
    std::string m_errorMessage;
    bool m_errorFatal = false;
    std::atomic<bool> m_hasError{false};
    std::string m_zoneMessage;
    std::atomic<bool> m_zoneInWaiting{false};
    std::atomic<int64_t> m_waitingSince{0};
    std::atomic<bool> m_installingAgent{false};
    std::atomic<bool> m_interrupted{false};
    // Install was pressed and the form has not come back since: the install is under way, though
    // its progress screen may not be shown yet.
    std::atomic<bool> m_installRequested{false};
    std::string m_messageLogged;  // the phase text last logged
    std::atomic<bool> m_launchPreparing{false};
    bool m_runOnStartup = true;
    std::string m_folderName;
    std::string m_installLocation;  // the folder the product folder is made in; the panel starts there
    std::string m_licenceUrl;
    std::string m_givenFolderNotice;  // why the command line's folder was not used; m_uiMutex
    InstallFormInfo m_lastForm;
    bool m_installAnnounced = true;
    std::unordered_map<std::string, ui::Screen*> m_screens;
    ui::Screen* m_activeScreen = nullptr;
    std::string m_activeScreenName;
    UiState m_state = UISTATE_RUNNING_INVISIBLE;
    int64_t m_startTime = 0;
    std::atomic<int64_t> m_quitTime{0};
    Ostrel::Lock::Mutex m_uiMutex;
    Ostrel::Util::ThreadSafeQueue<std::function<void()>> m_events;
    std::deque<std::function<void()>> m_runningEvents;
    std::function<void()> m_installAction;
    bool m_interstitialDone = false;
    int64_t m_invisibleDelayMs = 0;

    // The transfer of the current zone.
    mutable std::mutex m_transferMutex;
    TransferMeter m_transfer;
    int64_t m_transferLogged = 0;
    int32_t m_transferZone = ZONE_NONE;
    int64_t m_transferExpectedSince = -1;  // -1: no bytes expected
};

// The ClientRunOnStartup event through a new envelope sink.
void SendClientRunOnStartup(bool checked);

std::ostream& operator<<(std::ostream& stream, GuiController::UiState state);
std::ostream& operator<<(std::ostream& stream, GuiController::ProgressZone zone);

}  // namespace Bootstrapper
