// What the controller shows and does on the language, install-form and error screens.
#include <boost/format.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "Accessibility/Accessibility.h"
#include "Bootstrapper/Errors.h"
#include "Bootstrapper/GuiController.h"
#include "Bootstrapper/Locator.h"
#include "Bootstrapper/Settings.h"
#include "Localization/Localization.h"
#include "Ostrel/System.h"
#include "UI/Screen.h"
#include "UI/Selectable.h"
#include "UI/Widgets.h"
#include "Utils/PlatformUtils.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "plx/analytics/SinkTelemetry.h"
#include "prl/log/Log.h"
#include "telemetry_client_run_on_startup.pb.h"

namespace Bootstrapper {

namespace {

struct Hold {
    explicit Hold(Ostrel::Lock::Mutex& mutex) : m(mutex) { Ostrel::Lock::MutexEnter(m); }
    ~Hold() { Ostrel::Lock::MutexLeave(m); }
    Ostrel::Lock::Mutex& m;
};

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

std::string FormatTwo(const std::string& format, const std::string& a, const std::string& b) {
    boost::format f(format);
    f.exceptions(boost::io::no_error_bits);
    return (f % a % b).str();
}

}  // namespace

void SendClientRunOnStartup(bool checked) {
    Ostrel::Telemetry::App::Bootstrapper::ClientRunOnStartup message;
    message.set_checked_value(checked);
    message.set_default_checked_value(true);
    message.set_client_id(Analytics::GetAnalyticsGaClientId());
    plx::analytics::SinkTelemetry sink;
    sink.SetMessage(message);
    sink.Dispatch();
}

void GuiController::AddError(const std::string& code, const std::string& message, bool fatal) {
    Hold hold(m_uiMutex);
    m_errorCode = code;
    m_errorMessage = message;
    m_errorFatal = fatal;
    m_hasError = !code.empty();
}

void GuiController::GetError(std::string& code, std::string& message, bool& fatal) {
    Hold hold(m_uiMutex);
    code = m_errorCode;
    message = m_errorMessage;
    fatal = m_errorFatal;
}

void GuiController::ShowError() {
    Show("error");
    if (m_errorFatal) {
        ShowNativeError();
        Exit();
    }
}

void GuiController::PrepareScreen(const std::string& name, ui::Screen* screen) {
    if (name == "language") {
        // A locale it does not offer (the system's, partly translated) gives way to the nearest offered one.
        const std::string nearest = Localization::NearestOfferedLocale(Localization::GetActiveLocale());
        if (!nearest.empty() && nearest != Localization::GetActiveLocale()) {
            Localization::SetActiveLocale(nearest);
            ui::UpdateCurrentFontFace();
            SetWindowTitle();
        }
        const std::string& active = Localization::GetActiveLocale();
        if (auto* button = screen->GetById<ui::RadioButton>(active.c_str())) button->SetSelected(true);
        auto& chain = screen->m_focusChain;
        if (chain.Focused() && chain.First()) {
            chain.Focus(chain.First());
            while (chain.Focused() && chain.Focused()->Type() != ui::TYPE_RADIOBUTTONPANEL &&
                   chain.Focused() != chain.Last()) {
                ui::Layer* next = chain.Next();
                if (!next || next == chain.Focused()) break;
                chain.Focus(next);
            }
        }
    } else if (name == "splash") {
        const bool tool = Personality::Get().IsClientTool();
        if (auto* label = screen->GetById<ui::Label>("game_required_space_description"))
            label->m_visible = label->m_visible && IsSetupMode() && !tool;
        const bool korean = EqualsIgnoringCase(Localization::GetActiveLocale(), "koKR");
        if (auto* header = screen->GetById<ui::Label>("uninstall_instructions_header")) header->m_visible = korean;
        if (auto* description = screen->GetById<ui::Label>("uninstall_instructions_description")) {
            description->m_visible = korean;
            if (korean) description->m_text = "{Uninstall_Description_OSX}";
        }
    }
}

void GuiController::DisplayInterstitial(const InstallFormInfo& form) {
    {
        Hold hold(m_uiMutex);
        m_lastForm = form;
    }
    m_installRequested = false;  // the form is to be answered (again)
    if (!Personality::Get().HasTovinInterstitial() || m_interstitialDone) {
        DisplayInstallUI(form);
        return;
    }
    Hold hold(m_uiMutex);
    m_installAction = [this, form] { DisplayInstallUI(form); };
    if (m_state <= UISTATE_RUNNING_BOOTSTRAP) m_requestedState = UISTATE_RUNNING_INTERSTITIAL;
}

void GuiController::ContinueInstall() {
    m_interstitialDone = true;
    if (m_installAction) {
        auto action = m_installAction;
        action();
    }
}

void GuiController::DisplayInstallUI(const InstallFormInfo& form) {
    Hold hold(m_uiMutex);
    m_folderName = form.folderName;
    UpdateInstallStatus(form);
    if (!m_folderName.empty() && form.ready && m_state <= UISTATE_RUNNING_INTERSTITIAL)
        m_requestedState = UISTATE_RUNNING_INSTALL_INIT;
}

void GuiController::RefuseGivenFolder(const std::string& reason) {
    Hold hold(m_uiMutex);
    m_givenFolderNotice = reason;
}

void GuiController::ReturnToInstallForm(const InstallFormInfo& form) {
    PostEvent([this, form] {
        {
            Hold hold(m_uiMutex);
            m_lastForm = form;
            m_folderName = form.folderName;
            UpdateInstallStatus(form);
        }
        // The road back from the progress screen: the user picks another folder and installs again.
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Back to the install form: the folder was refused";
        m_installRequested = false;
        m_requestedState = UISTATE_RUNNING_INSTALL_INIT;
    });
}

// The folder as the location line shows it: the form's own, else the location with the product folder.
static std::string ShownFolder(const InstallFormInfo& form) {
    if (!form.folder.empty()) return form.folder;
    std::string folder = form.installLocation;
    if (!form.folderName.empty()) folder += (folder.empty() || folder.back() == '/' ? "" : "/") + form.folderName;
    return folder;
}

std::string GuiController::FolderImpedimentText(const InstallFormInfo& form) {
    // The disc codes are not about the folder: they keep the button's state alone.
    if (form.errorCode == 802 || form.errorCode == 803) return {};
    const std::string folder = ShownFolder(form);
    const std::string text =
        FillErrorText(GetErrorMessage(AgentErrors::ErrorCode(form.errorCode), {{"filename", folder}}));
    return IsCompleteErrorText(text) ? text : std::string();
}

std::string GuiController::SystemCauseText(const InstallFormInfo& form) {
    if (form.folderErrno == 0) return {};
    const char* key = form.folderErrno == ENOTDIR ? "Notice_FolderIsFile"
                      : form.folderErrno == EROFS ? "Notice_FolderReadOnlyFileSystem"
                                                  : "Notice_FolderNotMade";
    std::string text = Localization::GetUIString(key);
    Localization::FormatString(text, {{"filename", form.causePath}, {"cause", std::strerror(form.folderErrno)}});
    return text;
}

const char* GuiController::NoticeKey(int32_t errorCode) {
    switch (errorCode) {
        case 800:
        case 804:
        case 805:
        case 806: return "Notice_InvalidInstallFolder";
        case 801: return "Notice_InsufficientSpace";
        case 808: return "Notice_InvalidFolderName";
        default: return nullptr;
    }
}

std::string GuiController::GetFormNotice() {
    InstallFormInfo form;
    {
        Hold hold(m_uiMutex);
        form = m_lastForm;
    }
    if (form.pathTooLong) return Localization::GetUIString("Notice_FolderPathTooLong");
    if (form.filesPathTooLong) return Localization::GetUIString("Notice_FilesPathTooLong");
    if (std::string cause = SystemCauseText(form); !cause.empty()) return cause;
    if (const char* key = NoticeKey(form.errorCode)) return Localization::GetUIString(key);
    if (form.errorCode != 0) return FolderImpedimentText(form);
    Hold hold(m_uiMutex);
    return m_givenFolderNotice;
}

void GuiController::UpdateInstallStatus(const InstallFormInfo& form) {
    ui::Screen* screen = GetScreen("splash");
    auto* location = screen->GetById<ui::Status>("prl_install_location");
    auto* space = screen->GetById<ui::Status>("prl_install_space");
    auto* notice = screen->GetById<ui::Label>("install_form_error");
    // The user sees the folder that will be written: the location with the product folder.
    m_installLocation = form.installLocation;
    std::string shown = form.installLocation;
    if (!form.folder.empty())
        shown = form.folder;
    else if (!form.folderName.empty() && !JoinPickedFolder(form.installLocation, form.folderName, shown))
        shown = form.installLocation;
    const std::string cause = SystemCauseText(form);
    if (space) {
        // The table's texts name their placeholders; a positional format fills the same way.
        const std::string required = Localization::FormatBytes(form.requiredSize, false);
        const std::string available = Localization::FormatBytes(form.GetAvailableSpace(), false);
        std::string text = FormatTwo(Localization::GetUIString("Install_Space_Requirements"), required, available);
        Localization::FormatString(text, {{"required", required}, {"available", available}});
        space->m_localizedText = text;
    }
    const bool blocking = form.errorCode != 0;
    const char* noticeKey = cause.empty() ? NoticeKey(form.errorCode) : nullptr;
    const bool spaceAlert = form.errorCode == 801 && cause.empty();
    bool folderAlert = noticeKey && !spaceAlert;
    if (notice && noticeKey) notice->m_localizedText = Localization::GetUIString(noticeKey);
    if (form.pathTooLong) {
        // Why the folder cannot be used: its path leaves no room for the files below it.
        if (notice) notice->m_localizedText = Localization::GetUIString("Notice_FolderPathTooLong");
        folderAlert = true;
    } else if (form.filesPathTooLong) {
        // The Agent found the product's files too deep for this folder once the install began.
        if (notice) notice->m_localizedText = Localization::GetUIString("Notice_FilesPathTooLong");
        folderAlert = true;
    } else if (!cause.empty()) {
        // What the system says of the folder, whatever code the Agent refused it with.
        if (notice) notice->m_localizedText = cause;
        folderAlert = true;
    } else if (blocking && !noticeKey) {
        // Any other impediment of the folder is told in the Agent's own words.
        const std::string text = FolderImpedimentText(form);
        if (notice && !text.empty()) notice->m_localizedText = text;
        folderAlert = !text.empty();
    }
    // The folder given on the command line was not sent: why, under the one proposed instead, which
    // is not marked as refused.
    const bool givenRefused = !blocking && !m_givenFolderNotice.empty();
    if (givenRefused && notice) notice->m_localizedText = m_givenFolderNotice;
    if (space) space->m_alternate = spaceAlert;
    if (location) {
        location->m_alternate = folderAlert;
        // A long folder is shortened in its middle to the width its look leaves the text.
        const float image = folderAlert && location->m_image ? location->m_imageBox.width + 7 : 0;
        location->SetTextShortenedInMiddle(shown, location->m_bounds.width - image);
    }
    if (notice) notice->m_visible = spaceAlert || folderAlert || givenRefused;
    // Install accepts the Agent's licence: the screen says so and links it.
    m_licenceUrl = form.licenceUrl;
    if (auto* label = screen->GetById<ui::Label>("licence_notice")) label->m_visible = !form.licenceUrl.empty();
    if (auto* link = screen->GetById<ui::Link>("licence_link")) link->m_visible = !form.licenceUrl.empty();
    if (auto* label = screen->GetById<ui::Label>("game_required_space_description"))
        label->m_visible = !blocking && IsSetupMode() && !Personality::Get().IsClientTool();
    if (auto* button = screen->GetById<ui::Button>("install_button")) {
        if (blocking)
            button->m_state = ui::BUTTONSTATE_DISABLED;
        else if (button->m_state == ui::BUTTONSTATE_DISABLED)
            button->m_state = ui::BUTTONSTATE_UP;
    }
    if (!m_installAnnounced) {
        accessibility::ScreenChanged(screen);
        m_installAnnounced = true;
    }
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Debug) << "UpdateInstallStatus";
}

void GuiController::Install() {
    bool choice = true;
    if (auto* box = GetScreen("splash")->GetById<ui::Checkbox>("prl_runonstartup_checkbox")) choice = box->m_selected;
    m_runOnStartup = choice;
    m_installRequested = true;
    if (!m_bootstrap) return;
    m_bootstrap->SetClientRunOnStartupMode(choice);
    m_bootstrap->SetCreateShortcut(true);
    m_bootstrap->StartInstall();
}

void GuiController::ChangePrlFolder() {
    std::string path, folderName;
    {
        Hold hold(m_uiMutex);
        path = m_installLocation;
        folderName = m_folderName;
    }
    if (!ShowSelectFolderUI(path, folderName)) return;
    {
        Hold hold(m_uiMutex);
        m_givenFolderNotice.clear();
    }
    m_installAnnounced = false;
    if (m_bootstrap) m_bootstrap->SetInstallationPath(path);
}

bool GuiController::JoinPickedFolder(const std::string& picked, const std::string& folderName, std::string& out) {
    std::string joined = picked;
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    size_t skip = 0;
    while (skip < folderName.size() && folderName[skip] == '/') ++skip;
    const std::string name = folderName.substr(skip);
    // A picked folder that is the product folder already (in any letter case) is taken as it is:
    // "Parlon/parlon" would be a second product folder inside the first.
    const size_t last = joined.rfind('/');
    const std::string tail = last == std::string::npos ? joined : joined.substr(last + 1);
    const bool already =
        !name.empty() && tail.size() == name.size() &&
        std::equal(tail.begin(), tail.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    if (!already) {
        if (joined.empty() || joined.back() != '/') joined += '/';
        joined += name;
    }
    // A cut join would name another folder.
    if (joined.size() > 1024) return false;
    out = std::move(joined);
    return true;
}

void GuiController::ChangeLanguage(ui::Selectable* item) {
    if (!item || !item->m_selected) return;
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Debug) << "Selected language: " << item->m_value;
    Localization::SetActiveLocale(item->m_value);
    ui::UpdateCurrentFontFace();
    SetWindowTitle();
    if (m_activeScreen) m_activeScreen->Localize();
}

void GuiController::LanguageSelected() {
    SetState(UISTATE_RUNNING_BOOTSTRAP);
    PlatformUtils::WriteStringToRegistry("Launcher", "Locale", Localization::GetActiveLocale());
    if (m_bootstrap) m_bootstrap->LocaleSelected();
}

void GuiController::UpdateError() {
    std::string code, message;
    bool fatal;
    GetError(code, message, fatal);
    if (code == m_errorCodeShown || !m_activeScreen) return;
    if (auto* link = m_activeScreen->GetById<ui::Link>("error_link")) {
        // The table's label names its code; a label without the placeholder is followed by it.
        std::string label = Localization::GetUIString("Error_Link_Label");
        if (label.find("{code}") != std::string::npos)
            Localization::FormatString(label, "code", code);
        else
            label = Localization::FormatText("%s: %s", {label, code});
        link->m_localizedText = label;
        const std::string locale = m_locator ? m_locator->GetCurrentLocale() : Localization::GetActiveLocale();
        link->m_localizedUrl = GetErrorURL(locale, code);
    }
    if (auto* label = m_activeScreen->GetById<ui::Label>("error_text")) label->m_localizedText = message;
    m_errorCodeShown = code;
}

void GuiController::ClickErrorLink() {
    if (m_activeScreenName != "error" || !m_activeScreen) return;
    auto* link = m_activeScreen->GetById<ui::Link>("error_link");
    if (!link) return;
    std::string code, message;
    bool fatal;
    GetError(code, message, fatal);
    if (m_telemetry.error) m_telemetry.error(Analytics::GA_ERROR_CLICK_THROUGH, code);
    if (!code.empty() && !link->m_localizedUrl.empty()) ui::OpenLink(link->m_localizedUrl);
}

void GuiController::ClickLearnMore() {
    const std::string locale = m_locator ? m_locator->GetCurrentLocale() : Localization::GetActiveLocale();
    const std::string url = std::string("https://") + GetLinkServiceHost() + "/App/" + locale + "/setup/app";
    ui::OpenLink(url);
}

void GuiController::ClickLicence() {
    std::string url;
    {
        Hold hold(m_uiMutex);
        url = m_licenceUrl;
    }
    // The address comes from the Agent: only web pages are opened, never files or other programs.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    if (url.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return;
    ui::OpenLink(url);
}

void GuiController::SendStateAnalytics() {
    switch (m_state) {
        case UISTATE_RUNNING_INSTALL_INIT: {
            int32_t retail = -1, beta = -1;
            if (m_locator) {
                retail = m_locator->GetVersionFromSwitcher(1);
                beta = m_locator->GetVersionFromSwitcher(2);
            }
            if (m_telemetry.installReport)
                m_telemetry.installReport("install-landing", "install/landing", retail, beta);
            break;
        }
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            if (m_telemetry.installReport) m_telemetry.installReport("install-prl", "install/prl", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR: {
            std::string code, message;
            bool fatal;
            GetError(code, message, fatal);
            if (m_telemetry.error) m_telemetry.error(Analytics::GA_ERROR_IMPRESSION, code);
            break;
        }
        case UISTATE_SHUTDOWN:
            if (m_telemetry.sessionStop) m_telemetry.sessionStop();
            break;
        default: break;
    }
}

void GuiController::OnClientLaunchSuccess() {
    if (!m_bootstrap || !m_bootstrap->HasInstallContext()) return;
    if (m_telemetry.clientRunOnStartup) m_telemetry.clientRunOnStartup(m_runOnStartup);
}

}  // namespace Bootstrapper
