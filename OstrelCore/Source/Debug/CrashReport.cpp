/*
 * Holds the crash handler's configuration, writes an error to a text report and starts a separate
 * reporter program on that report. Setup fills the one shared configuration before it installs the
 * exception handler and registers the loggers. When an error is displayed, the file logger stores
 * the path of its report, and the server logger later passes that path to the reporter, so the two
 * have to run in this order. The report class formats lines and sections and writes them to a
 * single open file.
 */
#include "Ostrel/CrashReport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Ostrel/CodeSign.h"
#include "Ostrel/PathString.h"
#include "Ostrel/Process.h"

namespace System_CrashReport {

namespace {

Ostrel::Debug::CrashHandlerConfig s_LoggingConfig;
char s_InspectorSummary[128];
// Path of the latest report, passed from LogToFile to LogToServer; empty means there is nothing to
// send.
char s_logLastFile[1024];

std::vector<std::string>& AttachmentList() {
    static auto* list = new std::vector<std::string>();  // outlives static destruction: used at exit
    return *list;
}

void Copy(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

// The executable of a bundle when it exists, else empty.
std::string BundleProgram(const std::string& bundle) {
    const std::string executable = System_Process::BundleExecutable(bundle);
    return !executable.empty() && Ostrel::File::IsFile(executable.c_str()) ? executable : std::string();
}

}  // namespace

Ostrel::Debug::CrashHandlerConfig& ActiveConfig() {
    return s_LoggingConfig;
}

void ClearAttachments() {
    AttachmentList().clear();
}

std::vector<std::string> ReporterArguments() {
    // The report comes first, then the attachments behind a single switch. With a.txt and b.txt
    // attached and autoSubmit set, the list is the report path, -attachment, a.txt, b.txt, -auto.
    std::vector<std::string> arguments{s_logLastFile};
    if (!AttachmentList().empty()) {
        arguments.push_back("-attachment");
        for (const std::string& path : AttachmentList()) arguments.push_back(path);
    }
    if (s_LoggingConfig.autoSubmit) arguments.push_back("-auto");
    return arguments;
}

}  // namespace System_CrashReport

namespace Ostrel {
namespace Debug {

using namespace System_CrashReport;

bool (*WriteAppLogHeader)(char* buffer, int size) = nullptr;

void GetDefaultCrashHandlerConfig(CrashHandlerConfig& config, const char* projectName, int project, int build) {
    // Clears the whole record, so fields not set below read as zero or empty. An empty
    // reporterPath is what tells LogToServer that there is no reporter.
    std::memset(&config, 0, sizeof config);
    Copy(config.projectName, sizeof config.projectName, projectName);
    config.project = project;
    config.build = build;
    char folder[1024] = {};
    char ignored[64];
    // The folder was zeroed above because GetAppName leaves its outputs untouched when the process
    // path can't be found.
    Kernel::GetAppName(nullptr, 0, ignored, sizeof ignored, folder, sizeof folder);
    Copy(config.appFolder, sizeof config.appFolder, folder);
    // The reporter inside the host application's bundle, beside the program.
    char host[1024];
    Ostrel::String::JoinPath(host, sizeof host, config.appFolder, "Parlon.app");
    const std::string reporter = BundleProgram(std::string(host) + "/Contents/Resources/Error Reporter.app");
    // A path that does not fit is left out, since a cut one would name another program; the strict
    // comparison keeps a byte for the terminator.
    if (!reporter.empty() && reporter.size() < sizeof config.reporterPath)
        Copy(config.reporterPath, sizeof config.reporterPath, reporter.c_str());
}

void SetErrorReporter(CrashHandlerConfig& config, const char** names, size_t count, const char* folder) {
    // Cleared first, so finding no candidate leaves the reporter switched off instead of keeping
    // an earlier one. The first name whose bundle has an existing executable that fits is taken,
    // so the order of names is their priority.
    config.reporterPath[0] = '\0';
    for (size_t i = 0; names && i < count; ++i) {
        if (!names[i]) continue;
        char candidate[1024];
        Ostrel::String::JoinPath(candidate, sizeof candidate, folder ? folder : "", names[i]);
        const std::string program = BundleProgram(candidate);
        if (program.empty() || program.size() >= sizeof config.reporterPath) continue;
        Copy(config.reporterPath, sizeof config.reporterPath, program.c_str());
        return;
    }
}

void UpdateErrorReporterPath(const CrashHandlerConfig& config) {
    // Only the path is taken over; the rest of the active configuration stays as setup left it.
    Copy(s_LoggingConfig.reporterPath, sizeof s_LoggingConfig.reporterPath, config.reporterPath);
}

namespace {
void FinishSetUp() {
    InitializeExceptionHandler();
    WriteAppLogHeader = WriteDefaultHeader;
    InitErrorLogger();
}
}  // namespace

void InitializeCrashHandler(const CrashHandlerConfig& config) {
    // sizeof applied to a reference gives the size of the structure, so the whole configuration is
    // copied and the caller's object is not needed afterwards.
    std::memcpy(&s_LoggingConfig, &config, sizeof config);
    FinishSetUp();
}

void DefaultCrashHandling(const char* projectName, const char* buildConfiguration, int project, int build) {
    GetDefaultCrashHandlerConfig(s_LoggingConfig, projectName, project, build);
    // Has to follow GetDefaultCrashHandlerConfig, which zeroes the record and would wipe this
    // field.
    Copy(s_LoggingConfig.buildConfiguration, sizeof s_LoggingConfig.buildConfiguration, buildConfiguration);
    FinishSetUp();
}

void DefaultCrashHandling(const char* projectName, int project, int build) {
    // Replaces the last digit of the project number with 1: 1234 becomes 1231.
    DefaultCrashHandling(projectName, "Release", (project / 10) * 10 + 1, build);
}

void SetExceptionSummary(const char* text) {
    // While not empty, this text replaces the short message as the summary in PrintStackTrace;
    // null or empty text brings the short message back.
    Copy(s_InspectorSummary, sizeof s_InspectorSummary, text);
}

void SetSessionID(const char* text) {
    Copy(s_LoggingConfig.sessionId, sizeof s_LoggingConfig.sessionId, text);
}

void AddAttachment(const char* path) {
    if (path) AttachmentList().push_back(path);
}

int32_t BuildProductId(CoreProductId id, CoreProductVariant variant) {
    // The remainders keep id to two digits and variant to one. For id 5 and variant 2 this is (500
    // + 2) * 100 + 19000011 = 19050211; id 105 gives the same number.
    return ((id % 100) * 100 + (variant % 10)) * 100 + 19000011;
}

bool WriteDefaultHeader(char* buffer, int size) {
    if (!buffer || size <= 0) return true;
    buffer[0] = '\0';
    CString out(buffer, size);
    out.Appendf("Project: %d\n", s_LoggingConfig.project);
    out.Appendf("Build: %d\n", s_LoggingConfig.build);
    out.Appendf("Project Name: %s\n", s_LoggingConfig.projectName);
    out.Appendf("%s\n", "");
    return true;
}

void TerminateExceptionHandler() {}

// InspectorReport

bool InspectorReport::Initialize(const char* path) {
    return Ostrel::File::Open(path, Ostrel::File::MODE_WRITE | Ostrel::File::MODE_CREATE_ALWAYS, m_file);
}

bool InspectorReport::Close() {
    const bool closed = Ostrel::File::Close(m_file);
    // With the handle cleared, later writes are skipped and AppendData returns false.
    m_file = nullptr;
    return closed;
}

void InspectorReport::WriteLine(const char* format, ...) {
    char line[512];
    int n = 0;
    if (format) {
        va_list arguments;
        va_start(arguments, format);
        // Given 509 bytes, vsnprintf stores at most 508 characters and a terminator but returns
        // the length it wanted. A text of 600 is therefore capped to 508 below, and the newline
        // takes the terminator's place.
        n = std::vsnprintf(line, 509, format, arguments);
        va_end(arguments);
    }
    if (n < 0) n = 0;
    if (n > 508) n = 508;
    line[n] = '\n';
    if (m_file) Ostrel::File::Write(m_file, line, n + 1);
}

bool InspectorReport::AppendData(const char* text) {
    if (!m_file || !text) return false;
    return Ostrel::File::Write(m_file, text, static_cast<int32_t>(std::strlen(text)));
}

bool InspectorReport::AppendLine(const char* text) {
    return AppendData((std::string(text ? text : "") + "\n").c_str());
}

bool InspectorReport::AppendRawField(const char* name, const char* value) {
    const std::string n = name ? name : "";
    // The name opens the section with a colon after it and closes it with the colon in front; a
    // null name or value counts as empty.
    return AppendData(("<" + n + ":>\n" + (value ? value : "") + "\n<:" + n + ">\n\n").c_str());
}

bool InspectorReport::AppendDefaultFields(const DefaultFields& f) {
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    return AppendData(("<Application>" + text(f.application) + "\n<OstrelError.ProjectId>" + text(f.projectId) +
                       "\n<OstrelError.Module>" + text(f.module) + "\n<OstrelError.BuildNumber>" +
                       text(f.buildNumber) + "\n<OstrelError.Platform>" + text(f.platform) +
                       "\n<OstrelError.DesktopOS>" + text(f.desktopOS) +
                       "\n<OstrelError.IssueType>Exception\n<OstrelError.Priority>None\n\n")
                          .c_str());
}

void PrintStackTrace(InspectorReport& report, const ErrorInfo& e) {
    // The summary set by the application goes first, then the short message, then the empty text
    // when the error carries no messages.
    const char* summary = s_InspectorSummary[0] ? s_InspectorSummary : e.messages ? e.messages->shortMessage : "";
    report.AppendSummary(summary);
    // No frames are walked on this platform: the assertion holds none, the hash block its options.
    report.AppendAssertion("");
    report.AppendHashBlock("DBG-OPTIONS<FunctionsOnly>\nDBG-OPTIONS<>\n");
    report.AppendLine("");
    report.WriteLine("Showing %d threads...", 0);
    report.AppendLine(std::string(22, '=').c_str());
    report.AppendLine("");
    report.AppendLine("");
}

void PrintModules(InspectorReport& report) {
    report.AppendDebugModules("");
}

bool PrintInspectorModulesCallback(const ModuleInfo& module, std::string* text) {
    if (!text) return false;
    char line[1024];
    CString out(line, sizeof line);
    FormatModuleDebugInfo(module, out);
    *text += line;
    *text += "\n";
    return true;
}

namespace Internal {

void LogToFile(const ErrorInfo& e) {
    if (!e.messages) return;
    const ErrorMessages& m = *e.messages;
    // Only an error with an exception record counts as a crash; one raised by code gets Error in
    // its file name.
    const bool crash = e.context && e.context->exceptionRecord;
    char name[256];
    std::snprintf(name, sizeof name, "%s %s.%s", m.timeText, crash ? "Crash" : "Error", "txt");
    char path[1024];
    // A path that does not fit is left empty rather than cut to name another file.
    if (std::strlen(m.errorsFolder) + std::strlen(name) + 2 >= sizeof path) {
        // Clearing the path also keeps LogToServer from sending the report of an earlier error.
        s_logLastFile[0] = '\0';
        return;
    }
    Ostrel::String::JoinPath(path, sizeof path, m.errorsFolder, name);
    Copy(s_logLastFile, sizeof s_logLastFile, path);
    Symbolizer::AddRef();
    // Gives the symbolizer reference back on each way out, including the early return when the
    // file can't be opened.
    struct Give {
        ~Give() { Symbolizer::Release(); }
    } give;
    InspectorReport report;
    if (!report.Initialize(path)) return;
    char title[256];
    std::snprintf(title, sizeof title, "%s: %s (build %d)", s_LoggingConfig.projectName,
                  s_LoggingConfig.buildConfiguration, s_LoggingConfig.build);
    LogComputerInfoHeader(1, report, title, e);
    report.AppendLine("");
    report.AppendLine(m.fullMessage);
    char projectId[16];
    std::snprintf(projectId, sizeof projectId, "%d", s_LoggingConfig.projectId);
    report.AppendDefaultFields({s_LoggingConfig.application, projectId, s_LoggingConfig.module,
                                s_LoggingConfig.buildNumber, s_LoggingConfig.platform, "OSX"});
    PrintStackTrace(report, e);
    report.AppendDebugModules("");
    report.AppendLine("");
    LogMachineState(0x310000, report, 0, e.context);
    report.Close();
}

void LogToServer(const ErrorInfo& e) {
    // Without a reporter or a report there is nothing to start.
    if (!e.messages || !s_LoggingConfig.reporterPath[0] || !s_logLastFile[0]) return;
    const std::string reporter = s_LoggingConfig.reporterPath;
    // Another program: it runs only with a valid code signature, and never elevated.
    std::string signedPath = System_Process::BundlePathOf(reporter);
    // The signature is checked on the enclosing .app bundle when there is one, else on the program
    // itself. The length test comes first because size() - 4 would wrap round for a shorter text.
    if (signedPath.size() < 4 || signedPath.compare(signedPath.size() - 4, 4, ".app") != 0) signedPath = reporter;
    if (Ostrel::Process::CodeSignVerifyOstrelSignature(signedPath.c_str()).result != Ostrel::Process::kCodeSignValid)
        return;
    Ostrel::Process::LaunchParms parms;
    for (const std::string& argument : ReporterArguments()) parms.AddArgument(argument.c_str());
    parms.mode = Ostrel::Process::MODE_NORMAL;
    parms.options = Ostrel::Process::LAUNCH_OPTION_TASK;
    Ostrel::Process::LaunchChildProcess(reporter.c_str(), &parms, nullptr);
}

}  // namespace Internal

}  // namespace Debug
}  // namespace Ostrel
