// bootstrap_driver [program options...]
//
// The setup program's real state machine in its bundle, headless, with a console controller: every
// state the machine enters is printed on standard output as "state: NAME", and the run's end as
// "exit: STATUS". With PARLON_ELEVATION_RECORD=FILE set, an elevated start is not made: the command
// the system's back end would run (pkexec, /usr/bin/env with the passed variables, the program and
// its arguments) is appended to FILE as one line of NUL-separated words, and a stand-in process that
// ends at once is reported as started. PARLON_ELEVATION_ANSWER=denied (the user refused the prompt)
// or =failed (nothing could be started) records the command all the same and answers so instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Bootstrapper/Bootstrap.h"
#include "GtkUI/Application.h"
#include "platform/elevation.h"
#include "plx/analytics/ProgramVersion.h"
#include "prl/log/Sink.h"

namespace {

class StatePrinter : public prl::log::Sink {
public:
    void Commit(const prl::log::Entry& entry) override {
        static const char k_state[] = "Bootstrapper State: ";
        if (entry.message.rfind(k_state, 0) != 0) return;
        std::lock_guard lock(m_mutex);
        std::printf("state: %s\n", entry.message.c_str() + sizeof k_state - 1);
        std::fflush(stdout);
    }

private:
    std::mutex m_mutex;
};

class RecordingElevation : public platform::elevation::Backend {
public:
    RecordingElevation(std::string path, std::string answer) : m_path(std::move(path)), m_answer(std::move(answer)) {}
    platform::elevation::Outcome Execute(const std::string& program, const std::vector<std::string>& arguments,
                                         bool captureOutput, platform::elevation::Child& child) override {
        std::vector<std::string> words = {"pkexec", "/usr/bin/env"};
        for (const std::string& v : platform::elevation::PassedEnvironment()) words.push_back(v);
        words.push_back(program);
        words.insert(words.end(), arguments.begin(), arguments.end());
        {
            std::ofstream out(m_path, std::ios::app | std::ios::binary);
            for (const std::string& w : words) out << w << '\0';
            out << '\n';
            if (!out) return platform::elevation::Outcome::Failed;
        }
        if (m_answer == "denied") return platform::elevation::Outcome::Denied;
        if (m_answer == "failed") return platform::elevation::Outcome::Failed;
        return platform::elevation::Spawn({"/bin/true"}, captureOutput, child) ? platform::elevation::Outcome::Started
                                                                               : platform::elevation::Outcome::Failed;
    }

private:
    std::string m_path;
    std::string m_answer;
};

}  // namespace

int main(int argc, char** argv) {
    plx::analytics::SetProgramVersion(PLX_VERSION_TEXT);
    // The log's shutdown deletes the sinks it lists.
    prl::log::RegisterSink(new StatePrinter);
    const char* record = std::getenv("PARLON_ELEVATION_RECORD");
    const char* answer = std::getenv("PARLON_ELEVATION_ANSWER");
    static RecordingElevation recorder(record ? record : "", answer ? answer : "");
    if (record && *record) platform::elevation::Install(&recorder);
    std::vector<char*> args(argv, argv + argc);
    static char headless[] = "--headless";
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::strcmp(argv[i], headless) == 0;
    if (!given) args.push_back(headless);
    args.push_back(nullptr);
    const Bootstrapper::BootstrapFactory machine = [](Bootstrapper::GuiController* controller) {
        return std::make_shared<Bootstrapper::Bootstrap>(controller);
    };
    const int status = Bootstrapper::RunApplication(int(args.size() - 1), args.data(), machine);
    std::printf("exit: %d\n", status);
    std::fflush(stdout);
    return status;
}
