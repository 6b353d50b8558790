// Writing the crash report and handing it to the error reporter.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CrashHandler/CrashHandler.h"
#include "CrashHandler/Inspector.h"
#include "Ostrel/File.h"
#include "crashy/crashy.h"
#include "platform/function_hook.h"

namespace Exception {

namespace {

using AssertFail = void (*)(const char*, const char*, unsigned int, const char*);
// Set before the patch is tried and taken back if it fails, so a later Initialize may try again
// but never patches a second time after success.
bool __assert_rtn_overriden = false;
AssertFail __assert_rtn_reenter = nullptr;

// The C library's assertion failure: the report's summary names the expression, and abort()
// lets the signal route write the report.
[[noreturn]] void AssertReplacement(const char* expression, const char*, unsigned int, const char*) {
    // A stored summary takes precedence over the exception's name and reason in WriteSummary. A
    // null expression becomes "", since building a std::string from null is undefined.
    CrashHandler::Get()->SetExceptionSummary(std::string("Assertion failed: ") +
                                             (expression ? expression : ""));
    abort();
}

// Runs the whole report while the crashed process is still alive, then ends it with status 1. The
// result of ProcessCrash is not looked at, so a report that could not be written ends the process
// the same way.
int MacExceptionHandlerEntry(crashy::exception_data* data) {
    CrashHandler::Get()->ProcessCrash(data);
    crashy::TerminateProcess(1);
}

// Output callback for the crashy::dbghelp_log calls. The context passed with it must be a
// std::string*; each piece of text is added at its end, so one string can gather any number of
// calls.
void AppendText(void* context, const char* text) {
    static_cast<std::string*>(context)->append(text);
}

// Null stays null through the cast, so the writers can test the result to detect a report made
// without an exception.
crashy::exception_data* Description(void* exceptionData) {
    return static_cast<crashy::exception_data*>(exceptionData);
}

// The stack of the description's thread, as the assertion and hash-block elements show it.
std::string ThreadStack(const crashy::exception_data* data) {
    // Needs a non-null description; the callers check that first. At most 100 frames are
    // collected, so a deeper stack, such as runaway recursion, is cut there. When no frame is
    // collected, the else branch hands over the thread itself instead of a frame list.
    std::string text;
    crashy::dbghelp_stack_frame frames[100];
    const uint32_t count = crashy::dbghelp_trace_stack(data->thread, 0, frames, 100);
    if (count)
        crashy::dbghelp_log_thread_stack_frames(data->thread, frames, count, AppendText, &text, false);
    else
        crashy::dbghelp_log_thread_stack_trace(data->thread, AppendText, &text, 0, false);
    return text;
}

// Name and reason may be null, and both "%s" and std::string need a real string.
const char* Text(const char* text) {
    return text ? text : "";
}

}  // namespace

// The exchange gives the pointer to one caller only, so a repeated or concurrent call finds null
// and returns. Pointers obtained from Get() earlier are dangling afterwards, and the next Get()
// creates a new instance with empty fields.
void CrashHandler::Terminate() {
    CrashHandler* instance = m_instance.exchange(nullptr);
    if (!instance) return;
    crashy::Terminate();
    delete instance;
}

// The callback is stored before the handler is set, so a crash right after registration already
// finds it. The result is true even when the assertion hook could not be placed.
bool CrashHandler::Initialize(ReportCallback callback) {
    m_callback = callback;
    crashy::Initialize();
    crashy::mac_exception_set_handler(MacExceptionHandlerEntry);
    if (crashy::is_installed()) {
        // RTLD_NEXT searches the libraries loaded after the calling object, so the lookup skips a
        // definition in this object itself.
        void* routine = dlsym(RTLD_NEXT, "__assert_fail");
        if (routine && !__assert_rtn_overriden) {
            __assert_rtn_overriden = true;
            void* reenter = nullptr;
            if (platform::function_hook::Override(routine, reinterpret_cast<const void*>(&AssertReplacement),
                                                  &reenter) == platform::function_hook::Result::Ok)
                __assert_rtn_reenter = reinterpret_cast<AssertFail>(reenter);
            else
                __assert_rtn_overriden = false;
        }
    }
    return true;
}

// The reporter path must name an existing directory; a plain file is refused, and the path set
// earlier then stays in force.
bool CrashHandler::SetErrorReporter(const std::string& path) {
    if (!Ostrel::File::IsDirectory(path.c_str())) return false;
    m_errorReporterPath = path;
    return true;
}

// Owns the header from CreateInspectorBug and frees it after sending. False means either that the
// report file could not be opened or that SendCrash failed.
bool CrashHandler::ProcessCrash(void* exceptionData) {
    Inspector::InspectorBug* header = CreateInspectorBug(exceptionData);
    if (!header) return false;
    const bool result = SendCrash(header);
    delete header;
    return result;
}

// Returns a header the caller must delete, or null when the log cannot be opened. With null
// exceptionData the report still gets its header-based elements, while summary, assertion, hash
// block, threads, modules and registers are left out.
Inspector::InspectorBug* CrashHandler::CreateInspectorBug(void* exceptionData) {
    Inspector::InspectorLog log(m_errorDataRootPath);
    if (!log.Initialize()) return nullptr;
    auto* header = new Inspector::InspectorBug();
    header->reportFilePath = log.GetFilePath();
    // The callback runs before the writers, so fields it fills in the header reach the elements
    // below, and anything it adds to the log comes first in the file. The log is a local object,
    // so the callback must not keep its pointer.
    if (m_callback) m_callback(header, &log);
    // Each element stands on its own: a failed write does not stop the report.
    WriteHeader(header, &log);
    WriteSummary(exceptionData, &log);
    WriteAssertion(exceptionData, &log);
    WriteComments(&log);
    WriteProjectId(header, &log);
    WriteExecutable(header, &log);
    WriteModule(header, &log);
    WriteBuildNumber(header, &log);
    WritePlatform(header, &log);
    WriteIssueType(header, &log);
    WritePriority(header, &log);
    WriteLanguage(header, &log);
    WriteHashBlock(exceptionData, &log);
    WriteAllThreads(exceptionData, &log);
    WriteDebugModules(exceptionData, &log);
    WriteThreadRegisters(exceptionData, &log);
    // Closes the file before ProcessCrash passes the header, with the file's path, to SendCrash.
    log.Shutdown();
    return header;
}

bool CrashHandler::WriteHeader(Inspector::InspectorBug*, Inspector::InspectorLog*) {
    return true;
}

// A summary set beforehand wins. Otherwise name and reason are joined, so "A" and "B" give "A: B"
// and a newline; snprintf cuts the text at 1023 characters.
bool CrashHandler::WriteSummary(void* exceptionData, Inspector::InspectorLog* log) {
    const crashy::exception_data* data = Description(exceptionData);
    if (!data) return true;
    if (!m_exceptionSummary.empty()) return log->AddElement("Inspector.Summary", m_exceptionSummary);
    char text[1024];
    snprintf(text, sizeof text, "%s: %s\n", Text(data->name), Text(data->reason));
    return log->AddElement("Inspector.Summary", text);
}

bool CrashHandler::WriteAssertion(void* exceptionData, Inspector::InspectorLog* log) {
    const crashy::exception_data* data = Description(exceptionData);
    if (!data) return true;
    return log->AddElement("Inspector.Assertion", std::string(Text(data->reason)) + "\n" + ThreadStack(data));
}

bool CrashHandler::WriteComments(Inspector::InspectorLog* log) {
    if (m_additionalInfo.empty()) return true;
    return log->AddElement("Inspector.Comments", m_additionalInfo);
}

// Only -1 leaves the element out; a project id of 0 is written as "0".
bool CrashHandler::WriteProjectId(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    if (header->projectId == -1) return true;
    return log->AddElement("Inspector.ProjectId", std::to_string(header->projectId));
}

bool CrashHandler::WriteExecutable(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    if (header->applicationName.empty()) return true;
    return log->AddElement("Application", header->applicationName);
}

bool CrashHandler::WriteModule(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    if (header->module.empty()) return true;
    return log->AddElement("Inspector.Module", header->module);
}

bool CrashHandler::WriteBuildNumber(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    if (header->buildNumber.empty()) return true;
    return log->AddElement("Inspector.BuildNumber", header->buildNumber);
}

bool CrashHandler::WritePlatform(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    return log->AddElement("Inspector.Platform", Inspector::GetPlatformString(header->platform));
}

bool CrashHandler::WriteIssueType(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    if (header->suppressIssueType != 0) return true;
    return log->AddElement("Inspector.IssueType", "Exception");
}

// Written in every report: a header left at PRIORITY_NONE yields "None", not a missing element.
bool CrashHandler::WritePriority(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    return log->AddElement("Inspector.Priority", Inspector::GetPriorityString(header->priority));
}

bool CrashHandler::WriteLanguage(Inspector::InspectorBug* header, Inspector::InspectorLog* log) {
    if (header->language.empty()) return true;
    return log->AddElement("Inspector.Language", header->language);
}

bool CrashHandler::WriteHashBlock(void* exceptionData, Inspector::InspectorLog* log) {
    const crashy::exception_data* data = Description(exceptionData);
    if (!data) return true;
    // The block is "Mac", name, reason, a line of 80 "=" and the stack, each starting on its own
    // line. Wrapping the name in std::string makes the following "+" join text, as two char
    // pointers cannot be added.
    std::string text = "Mac\n";
    text += std::string(Text(data->name)) + "\n" + Text(data->reason) + "\n" + std::string(80, '=') + "\n";
    text += ThreadStack(data);
    return log->AddElement("Inspector.HashBlock", text);
}

// The description only decides whether to write; the dump covers all threads and goes into the
// file raw, without element tags.
bool CrashHandler::WriteAllThreads(void* exceptionData, Inspector::InspectorLog* log) {
    if (!exceptionData) return true;
    std::string text;
    crashy::dbghelp_log_all_threads(AppendText, &text, 0);
    return log->AddData(text);
}

bool CrashHandler::WriteDebugModules(void* exceptionData, Inspector::InspectorLog* log) {
    if (!exceptionData) return true;
    std::string text;
    crashy::dbghelp_log_modules(AppendText, &text);
    // The newline's result is kept and tested last, so the module element is still attempted when
    // the newline could not be written.
    const bool raw = log->AddData("\n");
    return log->AddElement("Inspector.DebugModules", text) && raw;
}

bool CrashHandler::WriteThreadRegisters(void* exceptionData, Inspector::InspectorLog* log) {
    const crashy::exception_data* data = Description(exceptionData);
    if (!data) return true;
    std::string text;
    crashy::dbghelp_log_thread_registers(data->thread, AppendText, &text);
    return log->AddData(text);
}

// The report path must come first. Attachments a and b give: path, -simple, -attachment, a, b; one
// switch covers the whole list, and it is dropped when the list is empty.
std::vector<std::string> CrashHandler::ReporterArguments(const Inspector::InspectorBug* header) const {
    std::vector<std::string> arguments = {header->reportFilePath, "-simple"};
    if (!m_attachments.empty()) {
        arguments.push_back("-attachment");
        arguments.insert(arguments.end(), m_attachments.begin(), m_attachments.end());
    }
    return arguments;
}

}  // namespace Exception
