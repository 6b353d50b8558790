// The calls the state machine and its recovery make on the setup program's Agent front end. Every
// call blocks on the "Bootstrapper" thread until the Agent answered (or the controller quits) and
// reports failures as BootstrapperException or AgentException.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Bootstrapper {

class GuiController;
class Locator;

class AgentManagerInterface {
public:
    virtual ~AgentManagerInterface() = default;

    // Finds or launches the Agent and opens its session.
    virtual void StartAgent(int transportType, const std::string& session) = 0;
    // The user the Agent reported, decimal; empty when it said none.
    virtual std::string GetAgentUser() = 0;
    virtual void UpdateAgent(GuiController* controller) = 0;
    virtual void ClearAgentInfo() = 0;
    virtual bool ClientExists(GuiController* controller) = 0;
    virtual bool IsClientPreInstall() = 0;
    virtual bool IsClientUpdating() = 0;
    virtual bool ClientRunning() = 0;
    virtual void SetSelectedLanguage(const std::string& locale) = 0;
    virtual std::string GetClientBranch() = 0;
    // The folder the Agent has the desktop application installed in; empty when it names none.
    virtual std::string GetClientInstallFolder() { return {}; }
    virtual void SetClientBranchToRetail() = 0;
    virtual void UpdateClient(GuiController* controller) = 0;
    virtual void RegisterClient(GuiController* controller, const std::string& folder) = 0;
    virtual void SearchForClient(GuiController* controller, const std::string& productCode) = 0;
    virtual void InstallClient(GuiController* controller, const std::string& patchUrl, const std::string& productCode,
                               const std::string& locale, const std::string& region, bool igr,
                               const std::string& installPath) = 0;
    virtual void LaunchClient(bool asInstaller) = 0;
    // From any thread, when the user quits: a discovery or launch of the Agent in progress ends at
    // its next poll and none starts after. For good.
    virtual void StopWaiting() {}

    // The install form, from the main thread.
    virtual void FinalizeInstall() = 0;
    virtual void SetInstallPath(const std::string& path) = 0;
    virtual void SetShortcutMode(bool create) = 0;
    virtual void SetClientRunOnStartupMode(bool run) = 0;
    virtual bool HasInstallContext() const = 0;
};

using AgentManagerFactory = std::function<std::unique_ptr<AgentManagerInterface>(const std::shared_ptr<Locator>&)>;

}  // namespace Bootstrapper
