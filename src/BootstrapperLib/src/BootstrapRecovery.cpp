// What the machine does after a state failed: recover through an earlier state or end the run,
// and how an error reaches the error screen.
#include "Bootstrapper/AgentManager.h"
#include "Bootstrapper/Bootstrap.h"
#include "Bootstrapper/Locator.h"
#include "Ostrel/File.h"
#include "Utils/PlatformUtils.h"
#include "plx/analytics/BootstrapperAnalytics.h"
#include "prl/log/Log.h"

#include <cerrno>

namespace Bootstrapper {

using prl::log::Level;
#define BS_LOG(level) PRL_LOG(prl::log::g_defaultSource, Level::level)

namespace {

BootstrapperErrors::ErrorCode Code(int code) { return static_cast<BootstrapperErrors::ErrorCode>(code); }

// A plain copy: the same codes, values and flag.
BootstrapperException Copy(const BootstrapperException& e) {
    BootstrapperException copy(e.m_code, e.m_details);
    copy.m_agentCode = e.m_agentCode;
    copy.m_fatal = e.m_fatal;
    return copy;
}

constexpr int64_t k_minimumFreeBytes = 100000000;
constexpr int32_t k_maximumHandledExceptions = 9;
constexpr int32_t k_unregisteredClientRetries = 4;

}  // namespace

namespace {
// Why the folder refuses writes, for its screen: "read_only", "denied", or empty when it does not.
std::string WriteRefusal(const std::string& folder) {
    const int error = DiagnoseInstallFolder(folder).error;
    return error == EROFS ? "read_only" : error == EACCES || error == EPERM ? "denied" : "";
}
}  // namespace

void HandleVeskProductError(ProductUpdater::ErrorCode code, const std::string& text) {
    switch (code) {
        case ProductUpdater::RemoteConfigurationError:
        case ProductUpdater::PatchServiceInternalError:
            throw BootstrapperException(Code(41));
        case ProductUpdater::DownloadFileError:
            // The versions list that could not be fetched has a code of its own.
            throw BootstrapperException(Code(text == "fetch_version" ? 79 : 74));
        case ProductUpdater::DecryptFileError:
            throw BootstrapperException(Code(74));
        case ProductUpdater::WriteFolderError: {
            ErrorDetails details{{"directory", text}};
            if (std::string cause = WriteRefusal(text); !cause.empty()) details["cause"] = cause;
            throw BootstrapperException(Code(50), details);
        }
        case ProductUpdater::NetworkInstallError:
            throw BootstrapperException(Code(15), {{"directory", text}});
        case ProductUpdater::DiskFull:
            // The folder whose disk is full, when the update knew it.
            if (text.empty() || text[0] != '/') throw BootstrapperException(Code(12));
            throw BootstrapperException(Code(12), {{"directory", text}});
        case ProductUpdater::PathTooLong:
            // Not the network's fault: the folder, and the option that moves it.
            throw BootstrapperException(Code(56), {{"directory", text}});
        case ProductUpdater::StorageInUse:
            // The storage folder, and the advice to close what uses it.
            throw BootstrapperException(Code(13), {{"filename", text}});
        default:
            throw BootstrapperException(Code(2000), {{"message", text}});
    }
}

void Bootstrap::HandleException(const BootstrapperException& e) {
    BS_LOG(Error) << "Handling exception in state " << ProgressStateName(m_currentState) << ": " << e;

    const std::string prlFolder = m_locator->GetPrlFolder();
    const int64_t freeBytes = Ostrel::File::GetFreeSpace(prlFolder.c_str());
    // A full disk the failure already named keeps its folder; otherwise it is the data folder's.
    if (freeBytes >= 0 && freeBytes < k_minimumFreeBytes)
        throw int32_t(e.m_code) == 12 && e.m_details.count("directory") != 0
            ? Copy(e)
            : BootstrapperException(Code(12), {{"directory", prlFolder}});

    if (m_exceptionCount++ >= k_maximumHandledExceptions) {
        Analytics::SendAnalyticsError(Analytics::GA_ERROR_INVISIBLE, "Exceeded maximum exception count",
                                      GetOSTErrorCode(e.m_code));
        throw Copy(e);
    }

    bool converted = false;
    const BootstrapperException convertedException = HandleException_ConvertException(e, converted);
    if (converted && convertedException.m_code != e.m_code)
        BS_LOG(Warning) << "Exception converted to: " << convertedException;
    const BootstrapperException c = converted ? convertedException : Copy(e);

    // The Agent checked Parlon for the launch and said why it cannot start it (the network, the
    // folder): asking again through the ladder below gets the same answer, so it is the answer.
    if (m_currentState == STATE_LAUNCH_CLIENT && int32_t(e.m_code) == AgentException::k_agentErrorMarker &&
        e.m_agentCode >= 2100)
        throw Copy(c);
    if (int32_t(c.m_code) == 92) {
        HandleException_AgentFailure(c);
        return;
    }
    switch (m_currentState) {
        case STATE_UPDATE_BOOTSTRAPPER:
        case STATE_EXTRACT_AGENT: HandleException_CheckBootstrapFailure(c); break;
        case STATE_UPDATE_AGENT: HandleException_UpdateAgentFailure(c); break;
        case STATE_CHECK_CLIENT: HandleException_CheckClientFailure(c); break;
        case STATE_UPDATE_CLIENT: HandleException_UpdateClientFailure(c); break;
        case STATE_LAUNCH_CLIENT: HandleException_LaunchClientFailure(c); break;
        case STATE_CHECK_UNREGISTERED_CLIENT: HandleException_UnregisteredClient(c); break;
        default: throw Copy(c);
    }
}

BootstrapperException Bootstrap::HandleException_ConvertException(const BootstrapperException& e, bool& converted) {
    converted = false;
    const int32_t code = e.m_code;
    const int32_t agentCode = e.m_agentCode;
    if (code == 75) {
        if (m_setupMode) return Copy(e);
        converted = true;
        return BootstrapperException(Code(77), e.m_details);
    }
    if (code == AgentException::k_agentErrorMarker) {
        if (agentCode >= 800 && agentCode <= 810) throw Copy(e);
        if (agentCode == 2602) throw BootstrapperException(Code(13), e.m_details);
        converted = true;
        if (agentCode >= 2200 && agentCode <= 2299) return BootstrapperException(Code(74));
        if (agentCode == 3) return BootstrapperException(Code(17));
        if (agentCode == 1 || agentCode == 2) {
            // Why the Agent did not start, when it said, stays with the error for its screen.
            ErrorDetails reason;
            if (const auto it = e.m_details.find("reason"); it != e.m_details.end()) reason.emplace(*it);
            return BootstrapperException(Code(92), reason);
        }
        converted = false;
    }
    return Copy(e);
}

void Bootstrap::RetryThroughSelfUpdate(const BootstrapperException& e) {
    if (m_selfUpdateChecked || int32_t(e.m_code) == 37) throw Copy(e);
    m_selfUpdateAllowed = true;
    SetNext(STATE_UPDATE_BOOTSTRAPPER);
}

void Bootstrap::HandleException_CheckBootstrapFailure(const BootstrapperException& e) { RetryThroughSelfUpdate(e); }

void Bootstrap::HandleException_AgentFailure(const BootstrapperException& e) {
    if (!m_agentReady)
        SetNext(STATE_EXTRACT_AGENT);
    else
        RetryThroughSelfUpdate(e);
}

void Bootstrap::HandleException_CheckClientFailure(const BootstrapperException& e) { HandleException_AgentFailure(e); }

void Bootstrap::HandleException_UpdateAgentFailure(const BootstrapperException& e) {
    if (!m_agentUpdateFailed) {
        BS_LOG(Warning) << "Failed to update agent. Continuing on.";
        m_agentUpdateFailed = true;
        SetNext(STATE_CHECK_CLIENT);
        return;
    }
    HandleException_AgentFailure(e);
}

void Bootstrap::HandleException_ClientFailure(const BootstrapperException& e) {
    if (!m_agentUpdateAllowed) {
        m_agentUpdateAllowed = true;
        SetNext(STATE_UPDATE_AGENT);
        m_agentManager->ClearAgentInfo();
    } else if (m_agentUpdateFailed) {
        HandleException_UpdateAgentFailure(e);
    } else {
        RetryThroughSelfUpdate(e);
    }
}

void Bootstrap::HandleException_UpdateClientFailure(const BootstrapperException& e) {
    if (!m_clientUpdateFailed) {
        m_clientUpdateFailed = true;
        SetNext(STATE_LAUNCH_CLIENT);
        return;
    }
    HandleException_ClientFailure(e);
}

void Bootstrap::HandleException_LaunchClientFailure(const BootstrapperException& e) {
    if (!PlatformUtils::IsSecondLoginEnabled()) throw BootstrapperException(Code(37));
    if (!m_clientUpdated) {
        SetNext(STATE_UPDATE_CLIENT);
    } else if (m_clientUpdateFailed) {
        HandleException_UpdateClientFailure(e);
    } else {
        HandleException_ClientFailure(e);
    }
}

void Bootstrap::HandleException_UnregisteredClient(const BootstrapperException& e) {
    if (m_unregisteredClientRetries < k_unregisteredClientRetries) {
        ++m_unregisteredClientRetries;
        SetNext(STATE_CHECK_CLIENT);
        return;
    }
    throw Copy(e);
}

void Bootstrap::PostError(const BootstrapperException& e) {
    BS_LOG(Error) << "Posting exception to controller: " << e;
    const AgentErrors::ErrorCode agentCode = GetAgentErrorCode(e);
    const std::string code = int32_t(agentCode) != 0 ? GetOSTErrorCode(agentCode) : GetOSTErrorCode(e.m_code);
    // The screen's text leaves no placeholder and asks nothing its Quit button cannot answer.
    const std::string message = GetErrorScreenText(e);
    if (m_controller) m_controller->AddError(code, message, e.m_fatal);
}

}  // namespace Bootstrapper
