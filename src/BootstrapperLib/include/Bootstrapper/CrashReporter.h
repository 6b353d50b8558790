// What the crash handler needs of the setup program: where the error reporter lies, where reports
// go, and what identifies the program in a report.
#pragma once

#include <string>

namespace Inspector {
struct InspectorBug;
class InspectorLog;
}  // namespace Inspector

namespace Bootstrapper {

inline constexpr const char* k_errorReporterName = "Ostrel Error.app";
inline constexpr const char* k_Productname = "Bootstrapper";
inline constexpr int k_inspectorCrashPriority = -1;
inline constexpr int k_inspectorPlatform = 2;
inline constexpr int k_inspectorProjectId = 127;

// Looks for the reporter inside this bundle (Contents/MacOS), beside it, in the folder above, and
// in folder, in that order; the first that exists is kept, reports go to "Errors" beside the
// bundle and crash capture is armed. Nothing changes when none exists. buildNumber is not used.
void UpdateErrorReporterPath(const std::string& folder, const std::string& buildNumber);

// The program's product id of the core's crash reporting (product 15, variant 0).
int GetProductId();

// The report callback: fills the report header with the program's identity.
void InspectorUserDataEntry(Inspector::InspectorBug* bug, Inspector::InspectorLog* log);

}  // namespace Bootstrapper
