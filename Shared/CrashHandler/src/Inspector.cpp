/*
 * Creates the report file, frames the text written to it, and supplies the time stamp that names
 * it. InspectorLog::Initialize has to succeed before AddElement or AddData can write, and Shutdown
 * ends that state. The stamp is shared by the whole process, so names built by FormatLogFileName
 * match the report's.
 */
#include "CrashHandler/Inspector.h"

#include <cstdio>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/String.h"
#include "Ostrel/Time.h"

namespace Inspector {

namespace {

// Exactly 19 characters of stamp plus the terminating null.
char s_logTimestamp[20];
bool s_haveTimestamp = false;

constexpr int32_t k_reportOpenMode = Ostrel::File::MODE_WRITE | Ostrel::File::MODE_CREATE_ALWAYS;  // 1026

}  // namespace

const char* GetPlatformString(Platform platform) {
    switch (platform) {
        case PLATFORM_ALL:
            return "All";
        case PLATFORM_ALL_PC:
            return "All PC";
        case PLATFORM_ALL_MAC:
            return "All Mac";
    }
    return "None";
}

// The number shown is the enum value plus one: PRIORITY_HIGH is 1 and reads "2 - High".
const char* GetPriorityString(Priority priority) {
    switch (priority) {
        case PRIORITY_CRITICAL:
            return "1 - Critical";
        case PRIORITY_HIGH:
            return "2 - High";
        case PRIORITY_MEDIUM:
            return "3 - Medium";
        case PRIORITY_LOW:
            return "4 - Low";
        default:
            return "None";
    }
}

const char* GetTimeRecordString() {
    if (!s_haveTimestamp) {
        Ostrel::Time::TimeRec rec{};
        Ostrel::Time::BreakTime(Ostrel::Time::LocalBias(Ostrel::Time::GetTimestamp()), rec);
        snprintf(s_logTimestamp, sizeof s_logTimestamp, "%04d-%02d-%02d %02d.%02d.%02d", rec.year, rec.month,
                 rec.day, rec.hour, rec.minute, rec.second);
        s_haveTimestamp = true;
    }
    return s_logTimestamp;
}

// For "/logs/a.txt" the folder part is 6 characters, giving "/logs/<stamp> a.txt". Without a slash
// the stamp leads; a result too long for out is cut but still terminated.
void FormatLogFileName(const char* path, char* out, size_t size) {
    if (!out || size == 0) return;
    if (!path) path = "";
    const char* slash = strrchr(path, '/');
    const size_t folder = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    snprintf(out, size, "%.*s%s %s", static_cast<int>(folder), path, GetTimeRecordString(), path + folder);
}

InspectorLog::InspectorLog(const std::string& directory) : m_directory(directory) {}

InspectorLog::~InspectorLog() {
    Shutdown();
}

// The stamp is fixed per process, so a second log on the same directory gets the same path.
bool InspectorLog::Initialize() {
    if (!Ostrel::File::IsDirectory(m_directory.c_str()) &&
        !Ostrel::File::CreateDirectory(m_directory.c_str(), false))
        return false;
    char name[1024];
    snprintf(name, sizeof name, "%s Crash.txt", GetTimeRecordString());
    char path[1024];
    Ostrel::String::Copy(path, m_directory.c_str(), sizeof path);
    Ostrel::String::JoinPath(path, sizeof path, path, name);
    m_filePath = path;
    return Ostrel::File::Open(path, k_reportOpenMode, m_file) && m_file;
}

bool InspectorLog::AddElement(const std::string& name, const std::string& value) {
    if (!m_file) return false;
    const std::string text = "<" + name + ":>\r\n" + value + "\r\n<:" + name + ">\r\n\r\n";
    // The length is passed as int32_t, so one element must stay below 2 GiB.
    return Ostrel::File::Write(m_file, text.data(), static_cast<int32_t>(text.size()));
}

bool InspectorLog::AddData(const std::string& text) {
    if (!m_file) return false;
    // Empty text counts as success without a write.
    if (text.empty()) return true;
    return Ostrel::File::Write(m_file, text.data(), static_cast<int32_t>(text.size()));
}

void InspectorLog::Shutdown() {
    if (m_file) Ostrel::File::Close(m_file);
    // Cleared so that the destructor, running after an explicit Shutdown, does not close the file
    // twice.
    m_file = nullptr;
}

}  // namespace Inspector
