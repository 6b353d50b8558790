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

    // Appends a file to be sent along with a report; kept in the order added.
    void AddAttachment(const std::string& path);
    const std::vector<std::string>& GetAttachments() const { return m_attachments; }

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
