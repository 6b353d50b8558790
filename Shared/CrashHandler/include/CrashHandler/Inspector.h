// The crash report file: a header describing the report's project and program, and the writer
// of the report's tagged elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ostrel::File {
struct StreamRecord;
}

namespace Inspector {

enum Platform : int32_t { PLATFORM_ALL = 0, PLATFORM_ALL_PC = 1, PLATFORM_ALL_MAC = 2 };
enum Priority : int32_t {
    PRIORITY_NONE = -1,
    PRIORITY_CRITICAL = 0,
    PRIORITY_HIGH = 1,
    PRIORITY_MEDIUM = 2,
    PRIORITY_LOW = 3
};

const char* GetPlatformString(Platform platform);
const char* GetPriorityString(Priority priority);

struct InspectorBug {
    int32_t projectId = -1;  // -1: no project element, no reporter
    std::string applicationName;
    std::string buildNumber;
    std::string module;
    std::string language;
    std::string reportFilePath;
    int32_t suppressIssueType = 0;  // non-zero leaves the issue-type element out
    Priority priority = PRIORITY_NONE;
    Platform platform = PLATFORM_ALL_MAC;
};

class InspectorLog {
public:
    explicit InspectorLog(const std::string& directory);
    ~InspectorLog();
    InspectorLog(const InspectorLog&) = delete;
    InspectorLog& operator=(const InspectorLog&) = delete;

    // Creates "<local time> Crash.txt" in the directory (made when missing, one level).
    bool Initialize();
    // One framed element: "<name:>\r\n", the value, "\r\n<:name>\r\n\r\n", in one write.
    bool AddElement(const std::string& name, const std::string& value);
    bool AddData(const std::string& text);
    void Shutdown();

    const std::string& GetFilePath() const { return m_filePath; }

private:
    std::string m_filePath;
    std::string m_directory;
    Ostrel::File::StreamRecord* m_file = nullptr;
};

// The process's report time stamp, "YYYY-MM-DD HH.MM.SS" in local time, fixed at the first call.
const char* GetTimeRecordString();
// The path with the time stamp and one space inserted after its last "/".
void FormatLogFileName(const char* path, char* out, size_t size);

}  // namespace Inspector
