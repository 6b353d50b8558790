/*
 * Checks what the error display, the machine state log and the fault catcher write and how the
 * process ends. Whatever exits or crashes runs in a child program inside a scratch folder, and the
 * test then reads the exit status and the files under Errors. The formatting functions are called
 * directly with hand-filled records and compared with exact text. Those direct tests share
 * process-wide state, such as the single error record, the hooks, the loggers and the symbolizer's
 * count, so they need it free when they start.
 */
#include "Ostrel/CrashReport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DebugChild.h"
#include "Ostrel/ErrorDisplay.h"
#include "Ostrel/ExceptionServer.h"

namespace D = Ostrel::Debug;

namespace {

// A newline at the end adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A folder that does not exist gives an empty list, so "no reports" covers both no Errors folder
// and an empty one. The names come in directory order, not sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Keeps each WriteLine call as one element, so the sizes checked below count calls. A line longer
// than 1023 characters is cut.
class CaptureWriter : public D::ILogWriter {
public:
    void WriteLine(const char* format, ...) override {
        char line[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// The time is written with dots and seconds are its finest part; the last word tells a displayed
// error from a caught fault.
const std::regex k_reportName(R"re(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d (Error|Crash)\.txt)re");

}  // namespace

TEST(ErrorDisplay, AssertionFailureWritesAnErrorReportAndExitsWithItsCode) {
    struct Case {
        const char* name;
        const char* configured;  // errors folder given to the set-up, or null
        bool inConfigured;
    };
    ChildFolder probe;
    const Case cases[] = {
        {"beside the program", nullptr, false},
        {"configured folder", "configured", true},
        {"configured folder cannot be made", "/proc/no/such/folder", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildFolder folder;
        ASSERT_TRUE(folder.Ready());
        std::string configured;
        // A relative name is put inside the scratch folder; an absolute one is used as it stands.
        // Folders cannot be made under /proc even by root, so that case reliably forces the
        // fallback to Errors beside the program.
        if (c.configured) configured = c.configured[0] == '/' ? c.configured : folder.Dir() + "/" + c.configured;
        std::string errors;
        const int status = folder.Run("display", errors, c.configured ? configured.c_str() : nullptr);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // A fresh record carries exit code 1, so 7 shows that the code set in the record is the
        // one the process ends with.
        EXPECT_EQ(WEXITSTATUS(status), 7);
        const std::string where = c.inConfigured ? configured : folder.Dir() + "/Errors";
        const std::vector<std::string> files = FilesIn(where);
        // Exactly one file: a single failure must not be reported twice.
        ASSERT_EQ(files.size(), 1u) << where;
        EXPECT_TRUE(std::regex_match(files[0], k_reportName)) << files[0];
        EXPECT_NE(files[0].find(" Error.txt"), std::string::npos);
        const std::string report = ReadWholeFile(where + "/" + files[0]);
        // The "#2" is the low part of the code 0x13370002; the same 2 returns as "error 2" in the
        // summary line.
        EXPECT_NE(report.find("This application has encountered a critical error:\n\n"
                              "ERROR #2 (0x13370002) Assertion Failure\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("File:\tSource/File.cpp\nLine:\t12\nExpression:\tx > 0\n"), std::string::npos);
        EXPECT_NE(report.find("<Exception.Summary:>\nSource/File.cpp(12) : error 2: ERROR #2 (0x13370002) "
                              "Assertion Failure\n<:Exception.Summary>\n\n"),
                  std::string::npos);
        EXPECT_NE(report.find("<Exception.Assertion:>\n\n<:Exception.Assertion>\n\n"), std::string::npos);
        EXPECT_NE(report.find("<Exception.HashBlock:>\nDBG-OPTIONS<FunctionsOnly>\nDBG-OPTIONS<>\n\n"
                              "<:Exception.HashBlock>\n\n"),
                  std::string::npos);
        EXPECT_NE(report.find("<OstrelError.DesktopOS>OSX\n<OstrelError.IssueType>Exception\n"), std::string::npos);
        EXPECT_NE(report.find("Showing 0 threads...\n======================\n"), std::string::npos);
    }
}

// While another error holds the record, a display has to give way: the child ends normally with 0
// and leaves no report.
TEST(ErrorDisplay, DisplayLeavesARecordAnotherErrorHolds) {
    ChildFolder folder;
    ASSERT_TRUE(folder.Ready());
    std::string errors;
    const int status = folder.Run("held", errors);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(FilesIn(folder.Dir() + "/Errors").empty());
}

// The same bundle is offered twice, first unsigned and then signed, with everything else
// unchanged, so only the signature can account for the different outcome.
TEST(ErrorDisplay, OnlyASignedReporterIsStartedWithTheReportAndAttachments) {
    ChildFolder folder;
    ASSERT_TRUE(folder.Ready());
    const std::string dir = folder.Dir();
    const std::string out = dir + "/arguments.txt";
    const std::string bundle = dir + "/reporters/Parlon Error.app";
    ASSERT_EQ(std::system(("mkdir -p '" + bundle + "/Contents/MacOS'").c_str()), 0);
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>Parlon Error</string></dict></plist>\n";
    std::ofstream(bundle + "/Contents/MacOS/Parlon Error")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << ".tmp'\nmv '" << out << ".tmp' '" << out << "'\n";
    ASSERT_EQ(std::system(("chmod 755 '" + bundle + "/Contents/MacOS/Parlon Error'").c_str()), 0);
    const std::string fixture = PARLON_SOURCE_DIR "/tools/codesign/codesign-fixture.sh";
    // The anchor has to exist before the next command, which issues the signer's certificate from
    // it.
    ASSERT_EQ(std::system(("sh '" + fixture + "' ca '" + dir + "' anchor '/O=Anchor/CN=Anchor'").c_str()), 0);
    ASSERT_EQ(
        std::system(("sh '" + fixture + "' leaf '" + dir + "' signer '/O=Probe Makers/CN=Signer' anchor").c_str()), 0);
    // The children inherit both variables. The anchor file and the organisation match the
    // certificates just made: "Probe Makers" is the O part of the signer's name.
    setenv("OSTREL_ANCHORS", (dir + "/anchor.pem").c_str(), 1);
    setenv("OSTREL_ORG", "Probe Makers", 1);

    std::string errors;
    int status = folder.Run("report", errors, (dir + "/reporters").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // That something was not started can only be shown by waiting a while; the child has already
    // exited, and a reporter could still be coming up.
    usleep(300 * 1000);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "an unsigned reporter was started";

    ASSERT_EQ(std::system(("sh '" + fixture + "' sign '" + bundle + "' '" + dir + "' signer").c_str()), 0);
    status = folder.Run("report", errors, (dir + "/reporters").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Waits up to 10 seconds, 1000 rounds of 10 ms, because the reporter runs on after the child
    // has ended.
    for (int i = 0; i < 1000 && access(out.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
    const std::vector<std::string> arguments = Lines(ReadWholeFile(out));
    const std::vector<std::string> reports = FilesIn(dir + "/Errors");
    ASSERT_GE(reports.size(), 1u);  // two reports within one second share a name
    // One line per argument. The attachment path containing a space takes one line, which shows
    // that arguments are passed whole and not split by a shell.
    ASSERT_EQ(arguments.size(), 5u) << ReadWholeFile(out);
    EXPECT_EQ(arguments[0].rfind(dir + "/Errors/", 0), 0u);
    // 8 is the length of "/Errors/", so the file name alone is left.
    EXPECT_TRUE(std::regex_match(arguments[0].substr(dir.size() + 8), k_reportName)) << arguments[0];
    EXPECT_EQ(arguments[1], "-attachment");
    EXPECT_EQ(arguments[2], "/tmp/first attachment.log");
    EXPECT_EQ(arguments[3], "/tmp/second.log");
    EXPECT_EQ(arguments[4], "-auto");
    const std::string report = ReadWholeFile(arguments[0]);
    EXPECT_NE(report.find("Probe: Release (build 3)\n"), std::string::npos) << report;
    unsetenv("OSTREL_ANCHORS");
    unsetenv("OSTREL_ORG");
}

// There is one error record for the process: the second acquire gets null until the first holder
// releases it. The rest of the test fills the record by hand and checks the texts made from it.
TEST(ErrorDisplay, RecordLoggersAndMessages) {
    D::ErrorInfo* first = D::AcquireErrorBuffer(0x13370001);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(D::AcquireErrorBuffer(0x13370002), nullptr);
    EXPECT_EQ(first->exitCode, 1);
    EXPECT_EQ(first->line, -1);
    D::ReleaseErrorBuffer(first);

    D::ErrorInfo* e = D::AcquireErrorBuffer(0x13370002);
    ASSERT_NE(e, nullptr);
    e->source = "Source/File.cpp";
    e->line = 12;
    e->expression = nullptr;
    std::snprintf(e->messages->title, sizeof e->messages->title, "T");
    D::Internal::FormatErrorMessage(*e);
    EXPECT_STREQ(e->messages->shortMessage, "Source/File.cpp(12) : error 2: T");
    // Without a line number the short message drops the parentheses. The full message still prints
    // the 0, and a null expression becomes an empty one.
    e->line = 0;
    D::Internal::FormatErrorMessage(*e);
    EXPECT_STREQ(e->messages->shortMessage, "Source/File.cpp : error 2: T");
    D::Internal::FormatFullErrorMessage(*e);
    EXPECT_NE(std::string(e->messages->fullMessage).find("File:\tSource/File.cpp\nLine:\t0\nExpression:\t\n"),
              std::string::npos);
    // With this code the expression is taken as free text: it stands in a paragraph of its own and
    // the File, Line and Expression lines disappear.
    e->code = 0x13370001;
    e->expression = "what happened";
    D::Internal::FormatFullErrorMessage(*e);
    EXPECT_NE(std::string(e->messages->fullMessage).find("Exception:\tSource/File.cpp\n\nwhat happened\n\n"),
              std::string::npos);

    // A suppressing hook keeps the process running and allows a later display.
    static int suppressed = 0;
    // Returning true makes DisplayError come back here instead of ending the process. The counter
    // is static because a lambda used as a function pointer cannot capture; reaching 2 shows that
    // the first display did not block the second.
    D::Hooks.Suppress = [](D::ErrorInfo&) { return ++suppressed > 0; };
    D::DisplayError(*e);
    D::DisplayError(*e);
    EXPECT_EQ(suppressed, 2);
    // The hook is global, so it is taken out again before other tests display errors.
    D::Hooks.Suppress = nullptr;
    D::ReleaseErrorBuffer(e);

    EXPECT_STREQ(D::DefaultErrorText(0x13370001), "Fatal Exception");
    EXPECT_STREQ(D::DefaultErrorText(0x13370002), "Assertion Failure");
    EXPECT_STREQ(D::DefaultErrorText(5), "Unknown Error");
    EXPECT_EQ(D::BuildProductId(15, 0), 19150011);
    EXPECT_EQ(D::BuildProductId(115, 12), 19150211);

    // Filling starts from whatever number is already registered, so the test does not depend on
    // earlier tests. The table holds 15, a further logger is refused and the count stays. The
    // loggers are not removed here.
    int added = 0;
    while (System_Debug::LoggerCount() < 15) ASSERT_TRUE(D::AddLogger(D::Internal::LogToCrashdump)) << ++added;
    EXPECT_FALSE(D::AddLogger(D::Internal::LogToCrashdump));
    EXPECT_EQ(System_Debug::LoggerCount(), 15);
}

TEST(ErrorDisplay, RunProcessChildReportsAFailedStart) {
    // True means only that a child process was made. That the program could not be started is
    // known later, from the child's exit code 127.
    ASSERT_TRUE(D::Kernel::RunProcess("/nonexistent/program", "argument"));
    int status = -1;
    ASSERT_GT(wait(&status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ErrorDisplay, DefaultCrashHandlingDerivesTheProject) {
    // Configured without the catcher: the set-up reads the same values.
    D::CrashHandlerConfig config;
    // The division is between integers, so 27 / 10 is 2 and the argument is 21, which comes back
    // unchanged as the project.
    D::GetDefaultCrashHandlerConfig(config, "Probe", (27 / 10) * 10 + 1, 3);
    EXPECT_EQ(config.project, 21);
    EXPECT_EQ(config.build, 3);
    EXPECT_STREQ(config.projectName, "Probe");
    // ActiveConfig returns a reference, so this assignment replaces the configuration
    // WriteDefaultHeader reads.
    System_CrashReport::ActiveConfig() = config;
    char header[256];
    ASSERT_TRUE(D::WriteDefaultHeader(header, sizeof header));
    EXPECT_STREQ(header, "Project: 21\nBuild: 3\nProject Name: Probe\n\n");
    // Room for seven characters and the terminator: the header is cut there and still ends
    // properly.
    char small[8];
    D::WriteDefaultHeader(small, sizeof small);
    EXPECT_STREQ(small, "Project");
}

TEST(MachineState, HeaderAndSectionsFollowTheirFlags) {
    D::ErrorInfo e{};
    CaptureWriter header;
    // Flag 1 brings all four fields, between two rules of 78 characters and under the title with
    // its blank line. The 0x08 used further down picks the time alone, and its null title leaves
    // out both the title and the blank line, hence three lines.
    D::LogComputerInfoHeader(1, header, "Setup: Release (build 42)", e);
    ASSERT_EQ(header.lines.size(), 8u);
    EXPECT_EQ(header.lines[0], std::string(78, '='));
    EXPECT_EQ(header.lines[1], "Setup: Release (build 42)");
    EXPECT_EQ(header.lines[2], "");
    EXPECT_EQ(header.lines[3], "App:      <unknown>");
    EXPECT_EQ(header.lines[4].rfind("Time:     ", 0), 0u);
    EXPECT_EQ(header.lines[5].rfind("User:     ", 0), 0u);
    EXPECT_EQ(header.lines[6].rfind("Computer: ", 0), 0u);
    EXPECT_EQ(header.lines[7], std::string(78, '-'));

    CaptureWriter timeOnly;
    D::LogComputerInfoHeader(0x08, timeOnly, nullptr, e);
    ASSERT_EQ(timeOnly.lines.size(), 3u);
    EXPECT_EQ(timeOnly.lines[1].rfind("Time:", 0), 0u);

    CaptureWriter state;
    D::LogMachineState(0, state, 0, nullptr);
    std::vector<std::string> titles;
    for (const std::string& line : state.lines) {
        // Titles are known by four leading spaces. Register lines start with spaces too, but with
        // a null context none are written, so exactly three titles remain.
        if (line.rfind("    ", 0) == 0) titles.push_back(line.substr(4));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Stack Trace (Manual)", "Loaded Modules", "Memory Dump"}));
    const std::string all = [&] {
        std::string s;
        for (const std::string& l : state.lines) s += l + "\n";
        return s;
    }();
    // No context means no instruction address, so the code dump is left out. The stack dump stays,
    // starts at 0 and has to report an unreadable address instead of faulting.
    EXPECT_EQ(all.find("Code:"), std::string::npos);
    EXPECT_NE(all.find("Stack: 1024 bytes starting at (ESP = 00000000)\n\n0: <can't read from this address>\n"),
              std::string::npos)
        << all;

    static D::SContext context{};
    // Registers go four to a line: eight fill two lines and the ninth opens a third.
    for (uint32_t count : {8u, 9u}) {
        SCOPED_TRACE(count);
        context = D::SContext{};
        context.registerCount = count;
        for (uint32_t i = 0; i < count; ++i) context.registers[i] = {0x21, "rax", 0x1122334455667788ULL};
        CaptureWriter registers;
        D::LogMachineState(0x10000, registers, 0, &context);
        int registerLines = 0;
        for (const std::string& line : registers.lines) {
            if (line.find(" = ") != std::string::npos) {
                ++registerLines;
                // The flags 0x21 print the low 32 bits of the value. Six spaces, the name, " = "
                // and eight digits make the 20 characters compared.
                EXPECT_EQ(line.substr(0, 20), "      rax = 55667788");
            }
        }
        EXPECT_EQ(registerLines, count == 8 ? 2 : 3);
    }
}

TEST(MachineState, TextForms) {
    char buffer[64];
    D::CString out(buffer, sizeof buffer);
    out << D::CFormatBase16(0) << " " << D::CFormatBase16(0xABCDEF);
    EXPECT_STREQ(buffer, "0x0 0xabcdef");
    const D::GUID id{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Streaming appends, so the buffer is cleared before each new text.
    out.Clear();
    out << id;
    EXPECT_STREQ(buffer, "{12345678-9abc-def0-0102030405060708}");
    struct Case {
        uint8_t flags;
        const char* expected;
    };
    // The flag equals the number of bits printed, taken from the low end: 0x08 gives 8 bits or two
    // digits, 0x40 all 64. With no width flag the name is printed without a value. Names are
    // right-aligned to nine characters.
    const Case cases[] = {
        {0x08, "       cs = 88"}, {0x10, "       cs = 7788"}, {0x20, "       cs = 55667788"},
        {0x40, "       cs = 1122334455667788"}, {0x00, "       cs = "},
    };
    for (const Case& c : cases) {
        out.Clear();
        out << D::SContextRegister{c.flags, "cs", 0x1122334455667788ULL};
        EXPECT_STREQ(buffer, c.expected);
    }
    // Four characters and the terminator fit; the rest is dropped without overrunning the array.
    char tiny[5];
    D::CString cut(tiny, sizeof tiny);
    cut << "abcdefgh";
    EXPECT_STREQ(tiny, "abcd");
}

#ifndef PARLON_SANITIZE
TEST(FaultCatcher, FaultsBecomeOneCrashReportEach) {
    struct Case {
        const char* kind;
        const char* description;
        const char* code;  // the dump of the faulting instruction starts with it, or null
    };
    // The read fault has a fixed address, 00000010, so it is compared; the write case stops before
    // its address, which can vary. 0F 0B is the x86 encoding of the ud2 instruction.
    const Case cases[] = {
        {"read", "\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000010\n", nullptr},
        {"write", "\nEXC_BAD_ACCESS KERN_PROTECTION_FAILURE ", nullptr},
        {"divide", "\nEXC_ARITHMETIC EXC_I386_DIV\n", nullptr},
        {"ud2", "\nEXC_BAD_INSTRUCTION EXC_I386_INVOP\n", "0F 0B "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ChildFolder folder;
        ASSERT_TRUE(folder.Ready());
        std::string errors;
        pid_t pid = 0;
        const int status = folder.Run("fault", errors, c.kind, &pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // A caught fault ends the child by an ordinary exit with 1, not by the signal.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::vector<std::string> files = FilesIn(folder.Dir() + "/Errors");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].find(" Crash.txt"), std::string::npos) << files[0];
        const std::string report = ReadWholeFile(folder.Dir() + "/Errors/" + files[0]);
        EXPECT_NE(report.find("Exception:\tshort exception\n" + std::string(c.description)), std::string::npos)
            << report;
        char thread[64];
        // On Linux the thread id of a process's first thread equals its process id, so the child's
        // pid can be looked for as the crashed thread.
        std::snprintf(thread, sizeof thread, "Crashed Thread:\t0x%08x\n", static_cast<unsigned>(pid));
        EXPECT_NE(report.find(thread), std::string::npos);
        EXPECT_NE(report.find("    x86 Registers\n"), std::string::npos);
        EXPECT_NE(report.find("      rip = "), std::string::npos);
        if (c.code) {
            // The dump follows a heading and a blank line, and each row is an address, a colon and
            // the bytes. Finding the opcode first shows that the address reported is the faulting
            // instruction itself and not the one after it.
            const size_t at = report.find("Code: 16 bytes starting at (EIP = ");
            ASSERT_NE(at, std::string::npos);
            const size_t line = report.find("\n\n", at) + 2;
            const size_t colon = report.find(": ", line);
            EXPECT_EQ(report.substr(colon + 2, 6), c.code) << report.substr(at, 200);
        }
    }
}

TEST(FaultCatcher, DisabledByTheUserDefault) {
    ChildFolder folder;
    ASSERT_TRUE(folder.Ready());
    // The preferences are looked up below XDG_CONFIG_HOME in a folder named after the child
    // program.
    const std::string config = folder.Dir() + "/config";
    ASSERT_EQ(std::system(("mkdir -p '" + config + "/ostrel_debug_child'").c_str()), 0);
    std::ofstream(config + "/ostrel_debug_child/preferences") << "DisableExceptionHandler = true\n";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::string errors;
    const int status = folder.Run("fault", errors, "read");
    // Removed straight after the run, ahead of the assertions: a failing ASSERT returns at once
    // and would leave the variable set for later tests.
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the system's default course
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(FilesIn(folder.Dir() + "/Errors").empty());
}

// Both mechanisms want the same faults, and the one set up first gets them. The capture shows in
// the error output and the catcher as a file, so both are checked in both orders: exactly one may
// report.
TEST(FaultCatcher, CrashCaptureAndTheCatcherShareTheFaultsFirstComeFirst) {
    struct Case {
        const char* mode;
        bool captureReports;
    };
    for (const Case& c : {Case{"capture-first", true}, Case{"catcher-first", false}}) {
        SCOPED_TRACE(c.mode);
        ChildFolder folder;
        ASSERT_TRUE(folder.Ready());
        std::string errors;
        const int status = folder.Run(c.mode, errors);
        ASSERT_TRUE(WIFEXITED(status)) << status << errors;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(errors.find("crash capture") != std::string::npos, c.captureReports) << errors;
        EXPECT_EQ(FilesIn(folder.Dir() + "/Errors").size(), c.captureReports ? 0u : 1u);
    }
}
#endif

TEST(FaultCatcher, ServerChecksMessagesAndDescribesExceptions) {
    ExceptionRequest request{};
    ExceptionReply reply{};
    // An id the server does not handle: it returns false, yet still fills in a reply with -303,
    // the request's id plus 100 and the same remote port. Of the bits only 0x13 is kept, so the
    // reply is not marked complex.
    request.header.id = 2402;
    request.header.remotePort = 77;
    request.header.bits = 0x80001213;
    EXPECT_FALSE(ostrel_core_exc_server(&request.header, &reply.header));
    EXPECT_EQ(reply.retCode, -303);
    EXPECT_EQ(reply.header.id, 2502);
    EXPECT_EQ(reply.header.size, 36u);
    EXPECT_EQ(reply.header.remotePort, 77u);
    EXPECT_EQ(reply.header.bits, 0x13u);
    EXPECT_EQ(ostrel_core_exc_server_routine(&request.header), nullptr);

    // Malformed exception_raise requests are answered, not handled.
    struct Case {
        uint32_t bits, size, descriptors;
        uint8_t disposition;
        uint32_t codes;
        int32_t expected;
    };
    // Each row departs in one respect from a well-formed request (0x80000011, 76, 2, 17, 2), so
    // the expected code belongs to that departure. The size has to fit the number of codes, four
    // bytes each: 72 bytes would hold only one.
    const Case cases[] = {
        {0x00000011, 76, 2, 17, 2, -304},  // not complex
        {0x80000011, 76, 1, 17, 2, -304},  // one descriptor
        {0x80000011, 80, 2, 17, 2, -304},  // too long
        {0x80000011, 76, 2, 19, 2, -300},  // no send right
        {0x80000011, 72, 2, 17, 2, -304},  // size and code count differ
        {0x80000011, 76, 2, 17, 3, -304},  // too many codes
    };
    for (const Case& c : cases) {
        ExceptionRequest r{};
        r.header = {c.bits, c.size, 5, 6, 0, 2401};
        r.descriptorCount = c.descriptors;
        r.thread = {1, 0, 0, c.disposition, 0};
        r.task = {2, 0, 0, 17, 0};
        r.codeCount = c.codes;
        ExceptionReply answer{};
        // True although the request is refused: the id is known, and the refusal travels in
        // retCode.
        EXPECT_TRUE(ostrel_core_exc_server(&r.header, &answer.header));
        EXPECT_EQ(answer.retCode, c.expected) << c.bits << " " << c.size;
    }

    struct Description {
        int32_t type;
        int32_t codes[2];
        uint32_t count;
        const char* expected;
    };
    // A bad access needs both codes; with one, only the name is printed. An unknown first code is
    // shown as eight hex digits for a bad access and left out for an arithmetic fault. The count
    // decides how many codes are read, whatever the array holds.
    const Description descriptions[] = {
        {1, {1, 0xdead}, 2, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 0000dead"},
        {1, {2, 0x1000}, 2, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00001000"},
        {1, {5, 0x20}, 2, "EXC_BAD_ACCESS 00000005 00000020"},
        {1, {1, 0}, 1, "EXC_BAD_ACCESS"},
        {2, {1, 0}, 1, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
        {3, {1, 0}, 1, "EXC_ARITHMETIC EXC_I386_DIV"},
        {3, {8, 0}, 1, "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
        {3, {9, 0}, 1, "EXC_ARITHMETIC"},
        {12, {0, 0}, 0, "UNKNOWN EXCEPTION"},
    };
    for (const Description& d : descriptions) {
        char text[256];
        D::DescribeException(text, sizeof text, d.type, d.codes, d.count);
        EXPECT_STREQ(text, d.expected);
    }
}

TEST(MachineState, FrameAndModuleLines) {
    char buffer[1024];
    D::CString out(buffer, sizeof buffer);
    D::SFunctionInfo bare{};
    bare.address = 0x401000;
    // The module, symbol, arguments and file parts are empty or switched off, so only the address
    // and its space are left.
    D::FormatFunctionInfo(bare, out, false);
    EXPECT_STREQ(buffer, "0x401000 ");

    D::SFunctionInfo full{};
    full.address = 0x10;
    std::snprintf(full.module, sizeof full.module, "probe");
    std::snprintf(full.symbol, sizeof full.symbol, "Run");
    full.symbolOffset = 4;
    full.hasArguments = 1;
    full.arguments[0] = 1;
    std::snprintf(full.file, sizeof full.file, "a.cpp");
    full.line = 9;
    // out is not cleared before this call and the expected text keeps nothing of the earlier line,
    // so the function starts the text afresh. The 22 spaces bring it to 32 characters before the
    // symbol, and arguments left unset print as 0x0.
    D::FormatFunctionInfo(full, out, false);
    EXPECT_EQ(std::string(buffer),
              std::string("0x10 probe") + std::string(22, ' ') + " Run+4 (0x1,0x0,0x0,0x0) (a.cpp,9)");

    D::ModuleInfo m{};
    m.base = 0x7f0000;
    m.size = 0x1000;
    std::snprintf(m.name, sizeof m.name, "libprobe.so");
    std::snprintf(m.path, sizeof m.path, "/opt/probe/libprobe.so");
    m.value1 = 3;
    m.value2 = 4;
    m.value3 = 5;
    D::FormatModuleDebugInfo(m, out);
    EXPECT_STREQ(buffer, "DBG-MODULE<0x7f0000 00001000 \"libprobe.so\" \"/opt/probe/libprobe.so\" 3 "
                         "{00000000-0000-0000-0000000000000000} 4 5>");
    // The fourth value was zero and missing above; now it is added in hex, padded with spaces to
    // eight places.
    m.value4 = 255;
    D::FormatModuleDebugInfo(m, out);
    EXPECT_NE(std::string(buffer).find(" 4 5       ff>"), std::string::npos) << buffer;

    CaptureWriter none;
    D::PrintModules(none);
    EXPECT_TRUE(none.lines.empty());
    char* crawl = D::StackCrawlWithSymbols(0, 0, 0);
    EXPECT_STREQ(crawl, "no stack");
    // The text is allocated for the caller, who frees it with free; that holds for "no stack" as
    // well.
    free(crawl);
    // One AddRef and one Release must bring the symbolizer up and down again, which works only if
    // nothing else in the process holds a reference.
    const int32_t references = D::Symbolizer::AddRef();
    EXPECT_EQ(references, D::Symbolizer::RefCount());
    EXPECT_TRUE(D::Symbolizer::IsInitialized());
    D::Symbolizer::Release();
    EXPECT_FALSE(D::Symbolizer::IsInitialized());
}

TEST(MachineState, RegistersStopAtTheTableEnd) {
    static D::SContext context{};
    context = D::SContext{};
    context.registerCount = 500;  // beyond the 128 entries
    for (auto& r : context.registers) r = {0x21, "r", 1};
    CaptureWriter writer;
    D::LogMachineState(0x10000, writer, 0, &context);
    int lines = 0;
    for (const std::string& line : writer.lines) lines += line.find(" = ") != std::string::npos;
    // 128 entries at four to a line make 32 lines; a count of 500 taken at its word would read
    // past the table.
    EXPECT_EQ(lines, 32);

    ucontext_t uc{};
    uc.uc_mcontext.gregs[REG_RIP] = 0x1234;
    // 120 and 21 make 141, more than the 128 entries. The registers are then left out as a whole,
    // not filled up to the limit, while the thread is still recorded.
    context.registerCount = 120;  // no room for 21 more
    D::ConvertContext(context, 42, &uc);
    EXPECT_EQ(context.registerCount, 120u);
    EXPECT_EQ(context.thread, 42u);
    context.registerCount = 0;
    D::ConvertContext(context, 43, &uc);
    EXPECT_EQ(context.registerCount, 21u);
    EXPECT_EQ(context.ip, 0x1234u);
    // The positions are checked as well as the names, because the log prints the registers in
    // table order.
    EXPECT_STREQ(context.registers[16].name, "rip");
    EXPECT_STREQ(context.registers[17].name, "rflags");
}
