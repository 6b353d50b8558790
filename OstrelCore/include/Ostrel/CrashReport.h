// The older core's crash-handler set-up and its report files of tagged elements, written when a fatal
// error is displayed; a signed error reporter is then started with the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Ostrel/ErrorDisplay.h"
#include "Ostrel/File.h"
#include "Ostrel/MachineState.h"

namespace Ostrel {
namespace Debug {

struct CrashHandlerConfig {
    char reporterPath[1024];
    char appFolder[1024];
    char errorsFolder[1024];
    char projectName[64];
    char buildConfiguration[64];
    int32_t project;
    int32_t build;
    int32_t projectId;
    char buildNumber[80];
    char platform[32];
    char module[32];
    char application[32];
    char sessionId[64];
    uint8_t autoSubmit;
};

using CoreProductId = int32_t;
using CoreProductVariant = int32_t;

void GetDefaultCrashHandlerConfig(CrashHandlerConfig& config, const char* projectName, int project, int build);
void SetErrorReporter(CrashHandlerConfig& config, const char** names, size_t count, const char* folder);
void UpdateErrorReporterPath(const CrashHandlerConfig& config);
void InitializeCrashHandler(const CrashHandlerConfig& config);
void DefaultCrashHandling(const char* projectName, const char* buildConfiguration, int project, int build);
void DefaultCrashHandling(const char* projectName, int project, int build);
void SetExceptionSummary(const char* text);
void SetSessionID(const char* text);
void AddAttachment(const char* path);
int32_t BuildProductId(CoreProductId id, CoreProductVariant variant);
bool WriteDefaultHeader(char* buffer, int size);
extern bool (*WriteAppLogHeader)(char* buffer, int size);

// Installs the catcher of the process's own faults (bad access, bad instruction, arithmetic).
void InitializeExceptionHandler();
void TerminateExceptionHandler();

class InspectorReport : public ILogWriter {
public:
    struct DefaultFields {
        const char* application;
        const char* projectId;
        const char* module;
        const char* buildNumber;
        const char* platform;
        const char* desktopOS;
    };

    InspectorReport() = default;
    ~InspectorReport() override {}
    bool Initialize(const char* path);
    bool Close();
    Ostrel::File::StreamRecord** GetFileSteam() { return &m_file; }
    void WriteLine(const char* format, ...) override;
    bool AppendData(const char* text);
    bool AppendLine(const char* text);
    bool AppendRawField(const char* name, const char* value);
    bool AppendSummary(const char* value) { return AppendRawField("Exception.Summary", value); }
    bool AppendAssertion(const char* value) { return AppendRawField("Exception.Assertion", value); }
    bool AppendHashBlock(const char* value) { return AppendRawField("Exception.HashBlock", value); }
    bool AppendDebugModules(const char* value) { return AppendRawField("Exception.DebugModules", value); }
    bool AppendDefaultFields(const DefaultFields& fields);

private:
    Ostrel::File::StreamRecord* m_file = nullptr;
};

void PrintStackTrace(InspectorReport& report, const ErrorInfo& error);
void PrintModules(InspectorReport& report);
// Appends the module's line and a newline to the text; false for a null text.
bool PrintInspectorModulesCallback(const ModuleInfo& module, std::string* text);

}  // namespace Debug
}  // namespace Ostrel

namespace System_CrashReport {
Ostrel::Debug::CrashHandlerConfig& ActiveConfig();
void ClearAttachments();
// The reporter's arguments for the last report, as LogToServer passes them.
std::vector<std::string> ReporterArguments();
}  // namespace System_CrashReport
