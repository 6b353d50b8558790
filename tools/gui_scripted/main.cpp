// The program's shell with a scripted state machine in place of the real one. The script (the file
// $PARLON_SCRIPT names) runs on the machine's worker thread, one command a line:
//   sleep MS | linger MS | state N | progress ZONE FRACTION | transfer DONE TOTAL | error CODE MESSAGE... |
//   fatal CODE MESSAGE... | form LOCATION FOLDER ERRORCODE READY [LICENCEURL] | installing | wait_quit | done
// Every wait ends when the controller's quit flag is set, like the real machine's loop. What the
// controller asks of the machine is printed on standard output, one "machine: " line each; the
// log goes to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "GtkUI/Application.h"
#include "Localization/Localization.h"
#include "prl/log/Sink.h"

namespace {

using Bootstrapper::GuiController;

void Say(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(stdout, "machine: %s\n", text.c_str());
    std::fflush(stdout);
}

class ScriptedMachine : public Bootstrapper::BootstrapInterface {
public:
    ScriptedMachine(GuiController* controller, std::string script)
        : m_controller(controller), m_script(std::move(script)) {}
    ~ScriptedMachine() override {
        if (m_thread.joinable()) m_thread.join();
    }
    void RunInThread() override {
        m_running = true;
        m_thread = std::thread([this] { Run(); });
    }
    bool IsRunning() const override { return m_running; }
    bool TryStopThread() override { return m_ended; }
    void Quit() override { Say("Quit"); }
    void LocaleSelected() override { Say("LocaleSelected " + Bootstrapper::Localization::GetActiveLocale()); }
    void StartInstall() override { Say("StartInstall"); }
    void SetInstallationPath(const std::string& path) override { Say("SetInstallationPath " + path); }
    void SetCreateShortcut(bool create) override { Say(std::string("SetCreateShortcut ") + (create ? "1" : "0")); }
    void SetClientRunOnStartupMode(bool run) override {
        Say(std::string("SetClientRunOnStartupMode ") + (run ? "1" : "0"));
    }
    bool HasInstallContext() const override { return false; }
    bool IsSetupMode() const override { return true; }
    std::shared_ptr<Bootstrapper::Locator> GetLocator() const override { return nullptr; }

private:
    // False when a quit ended the wait.
    bool Wait(int milliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            if (m_controller->m_quit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !m_controller->m_quit;
    }

    void Run() {
        std::istringstream lines(m_script);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            std::string rest;
            std::getline(words >> std::ws, rest);
            if (command == "sleep") {
                if (!Wait(std::atoi(rest.c_str()))) break;
            } else if (command == "linger") {  // a handler that does not look at the quit flag
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
            } else if (command == "state") {
                m_controller->m_requestedState = std::atoi(rest.c_str());
            } else if (command == "progress") {
                int zone = 0;
                float fraction = 0;
                std::istringstream(rest) >> zone >> fraction;
                m_controller->SetProgress(GuiController::ProgressZone(zone), fraction);
            } else if (command == "transfer") {
                uint64_t done = 0, total = 0;
                std::istringstream(rest) >> done >> total;
                m_controller->SetTransfer(done, total);
            } else if (command == "error" || command == "fatal") {
                std::istringstream r(rest);
                std::string code, message;
                r >> code;
                std::getline(r >> std::ws, message);
                m_controller->AddError(code, message, command == "fatal");
            } else if (command == "form") {
                Bootstrapper::InstallFormInfo form;
                int ready = 0;
                std::istringstream(rest) >> form.installLocation >> form.folderName >> form.errorCode >> ready >>
                    form.licenceUrl;
                form.ready = ready;
                form.requiredSize = 2'500'000'000;
                form.availableSpace = 90'000'000'000;
                m_controller->PostEvent([this, form] { m_controller->DisplayInterstitial(form); });
            } else if (command == "installing") {
                m_controller->m_requestedState = GuiController::UISTATE_RUNNING_INSTALL_PROGRESS;
            } else if (command == "wait_quit") {
                while (!m_controller->m_quit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                Say("quit seen");
            } else if (command == "done") {
                break;
            }
        }
        Say("ended");
        m_ended = true;
        m_controller->m_done.exchange(true);
        m_running = false;
    }

    GuiController* m_controller;
    std::string m_script;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_ended{false};
};

}  // namespace

int main(int argc, char** argv) {
    // The shell's log lines on standard error, where the tests read them.
    prl::log::RegisterSink(new prl::log::DebugSink);
    std::string script;
    if (const char* path = std::getenv("PARLON_SCRIPT")) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        script = text.str();
    }
    return Bootstrapper::RunApplication(argc, argv, [script](GuiController* controller) {
        return std::make_shared<ScriptedMachine>(controller, script);
    });
}
