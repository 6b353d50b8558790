/*
 * Connects the process to the crash handler and fills in the data that goes with a crash report.
 * UpdateErrorReporterPath looks for the error reporter program near the running one and, only if
 * the handler accepts a candidate, sets the data folder and starts the handler. It registers
 * InspectorUserDataEntry, the callback that puts the program's name, version and project into the
 * report.
 */
#include "Bootstrapper/CrashReporter.h"

#include "Bootstrapper/Version.h"
#include "CrashHandler/CrashHandler.h"
#include "CrashHandler/Inspector.h"
#include "Ostrel/CrashReport.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"

namespace Bootstrapper {

namespace {

std::string Join(const std::string& first, const std::string& second) {
    char buffer[1024];
    Ostrel::String::JoinPath(buffer, sizeof buffer, first.c_str(), second.c_str());
    return buffer;
}

std::string WithoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string ProcessPath() {
    char buffer[1024] = {0};
    return Ostrel::Process::GetProcessPath(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string ProcessDirectory() {
    char buffer[1024] = {0};
    return Ostrel::Process::GetProcessDirectory(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

}  // namespace

void UpdateErrorReporterPath(const std::string& folder, const std::string& buildNumber) {
    (void)buildNumber;
    const std::string program = ProcessPath();
    const std::string directory = ProcessDirectory();
    const std::string trimmed = WithoutTrailingSeparator(directory);
    const size_t slash = trimmed.rfind('/');
    // "/Apps/Setup" gives "/Apps", "/Setup" gives "/", and a path without a slash gives an empty
    // parent.
    const std::string parent = slash == std::string::npos ? std::string() : trimmed.substr(0, slash == 0 ? 1 : slash);
    const std::string candidates[] = {
        Join(Join(Join(program, "Contents"), "MacOS"), k_errorReporterName),
        Join(directory, k_errorReporterName),
        Join(parent, k_errorReporterName),
        Join(WithoutTrailingSeparator(folder), k_errorReporterName),
    };
    Exception::CrashHandler* handler = Exception::CrashHandler::Get();
    bool found = false;
    // Order matters, as the first path the handler accepts wins: inside the program's bundle,
    // beside it, one folder up, then in the folder given.
    for (const std::string& candidate : candidates) {
        // A failed path lookup leaves an empty base, so only absolute candidates are offered to
        // the handler.
        if (!candidate.empty() && candidate[0] == '/' && handler->SetErrorReporter(candidate)) {
            found = true;
            break;
        }
    }
    if (!found) return;
    // The data folder is set before the handler is initialized, and lies beside the program
    // wherever the reporter was found.
    handler->SetErrorDataRootPath(Join(directory, "Errors"));
    handler->Initialize(&InspectorUserDataEntry);
}

int GetProductId() { return Ostrel::Debug::BuildProductId(15, 0); }

void InspectorUserDataEntry(Inspector::InspectorBug* bug, Inspector::InspectorLog* log) {
    (void)log;
    if (!bug) return;
    const std::string program = WithoutTrailingSeparator(ProcessPath());
    Version::Quad version;
    Version::FileVersion(program, &version);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is kept.
    // "/Apps/Setup.app" ends up as "Setup" once the extension is cut.
    std::string name = program.substr(program.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    bug->projectId = k_inspectorProjectId;
    bug->applicationName = name;
    bug->buildNumber = std::string("Bootstrapper ") + version.String();
    bug->module = k_Productname;
    bug->priority = static_cast<Inspector::Priority>(k_inspectorCrashPriority);
    bug->platform = static_cast<Inspector::Platform>(k_inspectorPlatform);
}

}  // namespace Bootstrapper
