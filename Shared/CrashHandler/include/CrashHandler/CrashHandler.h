// The process's crash handler: one instance that keeps what a crash report needs, among it the files
// (log files of this run) that go to the error reporter with the report.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace Inspector {
struct InspectorBug;
class InspectorLog;
}  // namespace Inspector

namespace Exception {

class CrashHandler {
public:
    using ReportCallback = void (*)(Inspector::InspectorBug*, Inspector::InspectorLog*);

    // The instance, created with every field empty on first use.
    static CrashHandler* Get();
    // Shuts crash capture down and deletes the instance.
    static void Terminate();

    // Stores the callback and arms crash capture and the assertion hook. Returns true.
    bool Initialize(ReportCallback callback);

    // Stores the reporter application only when the path names an existing folder.
    bool SetErrorReporter(const std::string& path);
    const std::string& GetErrorReporterPath() const { return m_errorReporterPath; }
    void SetErrorDataRootPath(const std::string& path) { m_errorDataRootPath = path; }
    // When not empty, replaces the summary built from the crash description.
    void SetExceptionSummary(const std::string& text) { m_exceptionSummary = text; }
    // Appends the text as one line of the report's comments.
    void AddAdditionalInfo(const std::string& text) { m_additionalInfo += text + "\n"; }

    // Appends a file to be sent along with a report; kept in the order added.
    void AddAttachment(const std::string& path);
    const std::vector<std::string>& GetAttachments() const { return m_attachments; }

    // Writes the report of the crash (a crashy::exception_data, or null) and starts the reporter;
    // returns whether the reporter was started.
    bool ProcessCrash(void* exceptionData);
    // Creates the report file and writes every element; null when the file cannot be created.
    Inspector::InspectorBug* CreateInspectorBug(void* exceptionData);
    // Starts the error reporter with the report and the attachments.
    bool SendCrash(Inspector::InspectorBug* header);
    // The reporter's arguments for a report: its path, "-simple", then "-attachment" and every
    // attachment when there are any.
    std::vector<std::string> ReporterArguments(const Inspector::InspectorBug* header) const;

    // The report's elements; each returns whether its text was written (true when it had
    // nothing to write).
    bool WriteHeader(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteSummary(void* exceptionData, Inspector::InspectorLog* log);
    bool WriteAssertion(void* exceptionData, Inspector::InspectorLog* log);
    bool WriteComments(Inspector::InspectorLog* log);
    bool WriteProjectId(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteExecutable(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteModule(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteBuildNumber(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WritePlatform(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteIssueType(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WritePriority(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteLanguage(Inspector::InspectorBug* header, Inspector::InspectorLog* log);
    bool WriteHashBlock(void* exceptionData, Inspector::InspectorLog* log);
    bool WriteAllThreads(void* exceptionData, Inspector::InspectorLog* log);
    bool WriteDebugModules(void* exceptionData, Inspector::InspectorLog* log);
    bool WriteThreadRegisters(void* exceptionData, Inspector::InspectorLog* log);

private:
    CrashHandler() = default;
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    static std::atomic<CrashHandler*> m_instance;

    ReportCallback m_callback = nullptr;
    std::vector<std::string> m_attachments;
    std::string m_errorReporterPath;
    std::string m_errorDataRootPath;
    std::string m_exceptionSummary;
    std::string m_additionalInfo;
};

}  // namespace Exception
