// The install of the desktop application through the Agent's install form, settled with the user.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "Bootstrapper/AgentManager.h"
#include "Bootstrapper/Errors.h"
#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Time.h"
#include "prl/log/Log.h"

#define IC_LOG(level) PRL_LOG(prl::log::g_defaultSource, prl::log::Level::level)

namespace Bootstrapper {

namespace {

constexpr int64_t k_resendNs = 5000000001LL;

// When any context first waited, then the last timed re-send.
std::atomic<int64_t> s_lastSend{0};

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string ForwardSlashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Forward slashes, without trailing separators.
std::string TrimmedFolder(std::string folder) {
    folder = ForwardSlashes(std::move(folder));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Without regard to letter case, separators' direction and trailing separators.
bool SameFolder(const std::string& a, const std::string& b) {
    return EqualsNoCase(TrimmedFolder(a), TrimmedFolder(b));
}

bool IsFolder(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string InstallLocation(const std::string& installFolder, const std::string& dirName) {
    if (dirName.empty() || installFolder.size() < dirName.size()) return installFolder;
    // Only the product folder as the last path element counts: "/u/Parlon/Games/Parlon" is made in
    // "/u/Parlon/Games", not in "/u".
    const size_t p = installFolder.size() - dirName.size();
    if (installFolder.compare(p, std::string::npos, dirName) != 0) return installFolder;
    if (p == 0) return installFolder;
    if (installFolder[p - 1] != '/') return installFolder;
    if (p == 1) return installFolder.substr(0, 1);
    return installFolder.substr(0, p - 1);
}

int64_t GetAvailableSpace(const std::string& installFolder) {
    char path[1024];
    const size_t n = std::min(installFolder.size(), sizeof path - 2);
    std::memcpy(path, installFolder.data(), n);
    path[n] = '\0';
    auto stripTrailing = [&] {
        size_t len = std::strlen(path);
        while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    };
    stripTrailing();
    while (path[0] && !IsFolder(path)) {
        char directory[1024], name[1024];
        Ostrel::String::SplitPath(path, directory, sizeof directory, name, sizeof name);
        if (std::strcmp(directory, path) == 0) {
            path[0] = '\0';
            break;
        }
        std::strcpy(path, directory);
        stripTrailing();
    }
    if (!path[0]) return 0;
    const size_t len = std::strlen(path);
    if (path[len - 1] != '/') {
        path[len] = '/';
        path[len + 1] = '\0';
    }
    const int64_t free = Ostrel::File::GetFreeSpace(path);
    return free < 1 ? 0 : free;
}

bool InstallFolderFitsStorage(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The Agent's storage is the folder's "data"; its container and shared index lie below that.
    return trimmed.size() + std::string("/data/data/shmem").size() < 256;
}

FolderCause DiagnoseInstallFolder(const std::string& folder) {
    std::string probe = TrimmedFolder(folder);
    if (probe.empty() || probe[0] != '/') return {};
    // The nearest element that exists, and the folders to be made below it.
    std::vector<std::string> missing;
    struct stat st;
    while (stat(probe.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return {errno, probe};
        missing.push_back(probe);
        const size_t slash = probe.rfind('/');
        probe = slash == 0 ? std::string("/") : probe.substr(0, slash);
    }
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, probe};
    struct statvfs volume;
    if (statvfs(probe.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) return {EROFS, probe};
    if (missing.empty()) {
        if (access(probe.c_str(), W_OK | X_OK) != 0) return {errno, probe};
        return {};
    }
    // Only the system knows whether a folder can be made here (a virtual file system says no to
    // root too): the first missing one is made and taken away again.
    const std::string& first = missing.back();
    if (mkdir(first.c_str(), 0755) != 0) return errno == EEXIST ? FolderCause{} : FolderCause{errno, first};
    rmdir(first.c_str());
    return {};
}

InstallFormInfo MakeInstallFormInfo(const Agent::InstallForm& form) {
    const Agent::InstallForm::InstallPathInfo& part = form.installPath;
    InstallFormInfo info;
    info.requiredSize = part.requiredSpace.size > 0 ? uint64_t(part.requiredSpace.size) : 0;
    info.ready = part.requiredSpace.state == 1009;
    const std::string folder = ForwardSlashes(part.chosenFolder);
    info.folderName = ForwardSlashes(part.folderName);
    info.installLocation = InstallLocation(folder, info.folderName);
    info.folder = TrimmedFolder(folder);
    info.errorCode = part.error;
    if ((info.errorCode == 0 || info.errorCode == 2800) && !folder.empty() && !InstallFolderFitsStorage(folder)) {
        // Refused here (as the Agent's storage would refuse it once the install began), or by the
        // Agent for that reason: the screen says why.
        info.errorCode = 2800;
        info.pathTooLong = true;
    }
    // The Agent's code need not be the cause (a file in the way read as a read-only folder, a
    // virtual file system as a full one): what the system says of the folder comes first.
    const bool folderCode = info.errorCode != 0 && info.errorCode != 802 && info.errorCode != 803 &&
                            info.errorCode != 805 && !info.pathTooLong;
    if (folderCode && !folder.empty()) {
        const FolderCause cause = DiagnoseInstallFolder(folder);
        info.folderErrno = cause.error;
        info.causePath = cause.path;
        // The form comes again every few seconds: the cause is logged when it is new.
        static std::mutex s_loggedLock;
        static std::string s_logged;
        const std::string said = folder + "\n" + cause.path + "\n" + std::to_string(cause.error);
        std::lock_guard<std::mutex> hold(s_loggedLock);
        if (cause.error != 0 && said != s_logged)
            IC_LOG(Warning) << "The install folder " << folder << " was refused (" << info.errorCode
                            << "): " << cause.path << ": " << std::strerror(cause.error);
        s_logged = said;
    }
    info.availableSpace = uint64_t(GetAvailableSpace(folder));
    if (!form.eula.accepted) info.licenceUrl = form.eula.url;
    return info;
}

std::string FolderRefusedForFilePaths(const BootstrapperException& e) {
    if (int32_t(e.m_code) != AgentException::k_agentErrorMarker || int32_t(e.m_agentCode) != 2800) return {};
    const auto cause = e.m_details.find("cause");
    if (cause == e.m_details.end() || cause->second != "path_too_long") return {};
    const auto folder = e.m_details.find("filename");
    return folder == e.m_details.end() ? std::string() : ForwardSlashes(folder->second);
}

void MarkRefusedFolder(InstallFormInfo& info, const std::string& folder, const std::vector<std::string>& refused) {
    if (info.pathTooLong || folder.empty()) return;
    for (const std::string& r : refused) {
        if (!SameFolder(r, folder)) continue;
        info.errorCode = 2800;
        info.filesPathTooLong = true;
        return;
    }
}

// --- the context ---

SimpleInstallContext::SimpleInstallContext(GuiController* gui, std::string uid, std::string instructionsUrl,
                                           std::string instructionsProduct, std::string locale, std::string region)
    : m_gui(gui),
      m_uid(std::move(uid)),
      m_instructionsUrl(std::move(instructionsUrl)),
      m_instructionsProduct(std::move(instructionsProduct)),
      m_locale(std::move(locale)),
      m_region(std::move(region)) {
    m_request.installType = Agent::INSTALL_TYPE_TORRENT;
    m_request.shortcut = "all";
    Ostrel::Lock::EventCreate(m_event);
}

SimpleInstallContext::~SimpleInstallContext() { Ostrel::Lock::EventDestroy(m_event); }

Agent::InstallType SimpleInstallContext::GetInstallType() const {
    std::lock_guard<std::mutex> hold(m_requestLock);
    return Agent::InstallType(m_request.installType);
}

Agent::LocalRequestInfo SimpleInstallContext::CopyRequest() const {
    std::lock_guard<std::mutex> hold(m_requestLock);
    return m_request;
}

void SimpleInstallContext::Changed() {
    m_requestChanged = true;
    Ostrel::Lock::EventSet(m_event);
}

void SimpleInstallContext::SetInstallPath(const std::string& folder) {
    {
        std::lock_guard<std::mutex> hold(m_requestLock);
        if (EqualsNoCase(m_request.installFolder, folder)) return;
        m_request.installFolder = folder;
    }
    Changed();
}

void SimpleInstallContext::SetShortcutMode(bool create) {
    const std::string mode = create ? "all" : "none";
    {
        std::lock_guard<std::mutex> hold(m_requestLock);
        if (EqualsNoCase(m_request.shortcut, mode)) return;
        m_request.shortcut = mode;
    }
    Changed();
}

void SimpleInstallContext::SetLanguageSelection(const std::string& language) {
    std::lock_guard<std::mutex> hold(m_requestLock);
    m_request.IncludeLanguage(language);
}

void SimpleInstallContext::BeginInstall() {
    {
        std::lock_guard<std::mutex> hold(m_requestLock);
        m_request.finalized = true;
        // The user's Install (or a folder given up front) is the confirmation that accepts the licence.
        m_request.licenceAccepted = true;
    }
    // Kept through the timed re-sends; only the Agent's path error withdraws it.
    m_userConfirmed = true;
    m_everConfirmed = true;
    Changed();
}

void SimpleInstallContext::SetLicence(const std::string& url) {
    std::lock_guard<std::mutex> hold(m_requestLock);
    m_licenceUrl = url;
}

std::string SimpleInstallContext::Licence() const {
    std::lock_guard<std::mutex> hold(m_requestLock);
    return m_licenceUrl;
}

InstallFormInfo SimpleInstallContext::LastFormInfo(const std::string& folder) const {
    InstallFormInfo info;
    {
        std::lock_guard<std::mutex> hold(m_requestLock);
        info = m_lastForm;
    }
    if (SameFolder(info.folder, folder)) return info;
    // The last form named another folder (the Agent's first one, before this folder was sent), or
    // none came.
    info.folder = TrimmedFolder(folder);
    info.installLocation = InstallLocation(info.folder, info.folderName);
    info.availableSpace = uint64_t(GetAvailableSpace(info.folder));
    return info;
}

bool SimpleInstallContext::UpdateRequestInfo(const Agent::InstallForm& form) {
    std::lock_guard<std::mutex> hold(m_requestLock);
    bool changed = false;
    const Agent::InstallForm::LanguageInfo& language = form.language;
    if (language.chosen.empty() && !language.defaultLanguages.empty() && m_request.additionalLanguages.empty()) {
        m_request.additionalLanguages = language.defaultLanguages;
        m_request.chosenLanguage = language.defaultLanguages.front();
        changed = true;
    }
    const Agent::InstallForm::InstallPathInfo& path = form.installPath;
    if (path.chosenFolder.empty()) {
        changed = true;
        if (m_request.installFolder.empty()) m_request.installFolder = path.defaultFolder + path.folderName;
    }
    // An unaccepted licence waits for the user's confirmation.
    if (!form.eula.accepted && m_userConfirmed && !m_request.licenceAccepted) {
        m_request.licenceAccepted = true;
        changed = true;
    }
    if (!form.contentSource.torrent.empty()) {
        m_request.installType = Agent::INSTALL_TYPE_TORRENT;
        m_request.contentSource = form.contentSource.torrent;
    }
    if (m_userConfirmed) {
        if (!path.chosenFolder.empty() && path.error != 0) {
            // A form that still names another folder (one the Agent refused before) has not had
            // the confirmed one yet: it is sent.
            if (!SameFolder(path.chosenFolder, m_request.installFolder)) return true;
            // The Agent refused the confirmed folder: the form is shown again with its error.
            m_request.finalized = false;
            m_userConfirmed = false;
            return changed;
        }
        if (form.finalized != m_request.finalized) changed = true;
    }
    return changed;
}

void SimpleInstallContext::OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) {
    if (!form) return;
    InstallFormInfo info = MakeInstallFormInfo(*form);
    MarkRefusedFolder(info, form->installPath.chosenFolder, m_refusedFolders);
    {
        std::lock_guard<std::mutex> hold(m_requestLock);
        if (!info.licenceUrl.empty())
            m_licenceUrl = info.licenceUrl;
        else if (form->eula.accepted)
            info.licenceUrl = m_licenceUrl;
        m_lastForm = info;
    }
    if (UpdateRequestInfo(*form)) {
        Changed();
        return;
    }
    // A confirmed install is not asked again; a path error has withdrawn the confirmation.
    if (!m_gui || m_userConfirmed) return;
    m_formShown = true;
    GuiController* gui = m_gui;
    gui->PostEvent([gui, info] { gui->DisplayInterstitial(info); });
}

void SimpleInstallContext::OnInstallStarted() {
    if (GuiController* gui = m_gui)
        gui->PostEvent([gui] { gui->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS; });
    m_installStarted = true;
    Ostrel::Lock::EventSet(m_event);
}

void SimpleInstallContext::NoteInstallRunning() {
    if (m_installStarted) return;
    IC_LOG(Info) << "The Agent runs the install of " << m_uid << " already; following it.";
    OnInstallStarted();
}

void SimpleInstallContext::Send() {
    if (!m_agentManager) return;
    auto copy = std::make_shared<Agent::LocalRequestInfo>(CopyRequest());
    m_agentManager->ModifyConfiguration(m_uid, copy);
}

void SimpleInstallContext::WaitForUserToFinishInstallConfiguration(const EventInfo& clientInfo) {
    int64_t expected = 0;
    s_lastSend.compare_exchange_strong(expected, Ostrel::Time::GetTimestamp());
    IC_LOG(Debug) << "Waiting for user to finish installation configuration.";
    // Bounded only while nothing is up to the user: the form is not shown, or it was confirmed.
    int64_t unanswered = Ostrel::Time::GetTimestamp();
    for (;;) {
        if (m_gui && m_gui->m_quit) return;
        if (m_installStarted) return;
        if (m_formShown && !m_userConfirmed) {
            unanswered = Ostrel::Time::GetTimestamp();
        } else if (Ostrel::Time::GetTimestamp() - unanswered > m_answerTimeoutMs * 1000000) {
            IC_LOG(Error) << "The Agent neither asked for the install form nor started the install of " << m_uid
                          << " within " << m_answerTimeoutMs / 1000 << " s";
            throw BootstrapperException(BootstrapperErrors::ErrorCode(100));
        }
        if (Ostrel::Lock::EventWait(100, m_event)) {
            if (m_installStarted) return;
            if (!TakeRequestChanged()) continue;
            Send();
            continue;
        }
        const int64_t now = Ostrel::Time::GetTimestamp();
        if (now - s_lastSend.load() < k_resendNs) {
            if (clientInfo.errorCode != 0) return;
            continue;
        }
        s_lastSend = now;
        if (!m_userConfirmed) {
            std::lock_guard<std::mutex> hold(m_requestLock);
            m_request.finalized = false;
        }
        Send();
    }
}

// --- the manager's install calls ---

bool AgentManager::InstallClientTracked(GuiController* gui, const std::string& patchUrl, const std::string& productCode,
                                        const std::string& locale, const std::string& region, bool shortcut,
                                        const std::string& installPath) {
    std::string folder = installPath;
    // A folder given up front is the user's confirmation; one the Agent refused is asked for again.
    bool confirmed = !installPath.empty();
    std::string licence;  // named by an earlier form of this run
    for (;;) {
        m_clientInfo.Reset();
        m_clientProgress = 0;
        Agent::AgentManagerImpl& client = Client();
        SimpleInstallContext* context = nullptr;
        {
            std::lock_guard<std::mutex> hold(m_contextLock);
            if (m_installContext) throw AgentException(AgentErrors::ErrorCode(2600));
            m_installContext =
                std::make_unique<SimpleInstallContext>(gui, m_clientUid, patchUrl, productCode, locale, region);
            context = m_installContext.get();
        }
        context->SetAgentManager(&client);
        context->SetAnswerTimeout(m_installAnswerTimeoutMs);
        context->SetLanguageSelection(locale);
        context->SetRefusedFolders(m_refusedFolders);
        context->SetLicence(licence);
        // Set before the Agent first asks.
        if (!folder.empty()) {
            context->SetInstallPath(folder);
            context->SetShortcutMode(shortcut);
            if (confirmed) context->BeginInstall();
        }
        if (!client.RegisterInstallation(context)) {
            IC_LOG(Error) << "The Agent client did not take the install of " << m_clientUid;
            throw AgentException(AgentErrors::ErrorCode(2600));
        }
        try {
            context->WaitForUserToFinishInstallConfiguration(m_clientInfo);
            m_installKind = 2;
            return TrackProgress(gui, GuiController::ZONE_INSTALLCLIENT_WEB, m_clientInfo, m_clientProgress);
        } catch (const AgentException& e) {
            const std::string refused = FolderRefusedForFilePaths(e);
            // Only an install the user (or the command line) confirmed goes back to the form: one the
            // Agent began on its own would be refused again without end.
            if (refused.empty() || !gui || !context->WasEverConfirmed()) throw;
            IC_LOG(Warning) << "The Agent refused the install folder " << refused
                            << ": the paths of the product's files in it would be too long; asking for another folder";
            InstallFormInfo form = context->LastFormInfo(refused);
            licence = context->Licence();
            DiscardInstallContext();
            m_refusedFolders.push_back(refused);
            MarkRefusedFolder(form, refused, m_refusedFolders);
            gui->ReturnToInstallForm(form);
            folder = refused;
            confirmed = false;
        }
    }
}

void AgentManager::DiscardInstallContext() {
    std::lock_guard<std::mutex> hold(m_contextLock);
    if (m_installContext && m_agentManager) m_agentManager->UnregisterInstallation(m_installContext.get());
    m_installContext.reset();
}

void AgentManager::FinalizeInstall() {
    std::lock_guard<std::mutex> hold(m_contextLock);
    if (m_installContext) m_installContext->BeginInstall();
}

void AgentManager::SetInstallPath(const std::string& path) {
    std::lock_guard<std::mutex> hold(m_contextLock);
    if (m_installContext) m_installContext->SetInstallPath(path);
}

void AgentManager::SetShortcutMode(bool create) {
    std::lock_guard<std::mutex> hold(m_contextLock);
    if (m_installContext) m_installContext->SetShortcutMode(create);
}

bool AgentManager::HasInstallContext() const {
    std::lock_guard<std::mutex> hold(m_contextLock);
    return m_installContext != nullptr;
}

}  // namespace Bootstrapper
