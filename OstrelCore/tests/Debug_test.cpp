/*
 * Tests assertion reporting, path shortening, formatted output, memory dumps and the file log
 * writer. The cases that may abort run in a child program, which ChildFolder starts from a
 * temporary folder, and they judge it by its wait status, its standard error and the log it
 * leaves. The other tests call the library in this process and catch its text through Sink or
 * CaptureWriter. Canonical bases are process-wide state: the path test adds two and leaves them in
 * place.
 */
#include "Ostrel/Debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DebugChild.h"
#include "Ostrel/MachineState.h"

namespace {

// A file that can't be opened reads as empty text, so a missing log shows up as a failed
// comparison with the expected line.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The newline that ends the text adds no extra entry, but blank lines count: "a\n" gives one line,
// "a\n\n" gives two.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The groups are file, line number, expression and message. Two spaces separate the timestamp from
// the file and the expression from the quoted message; an empty message still has its quotes.
const std::regex k_assertLine(R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  (\S+)\((\d+)\) : Assertion failed: (.*)  "(.*)")re");

}  // namespace

TEST(Assert, DefaultHandlerReportsOnceToStderrAndAssertLog) {
    struct Case {
        const char* mode;
        int signal;  // 0: exits 0
        const char* where;
        const char* expression;
        const char* message;
    };
    const Case cases[] = {
        {"continue", 0, "Source/File.cpp(12)", "x > 0", ""},
        {"nested", 0, "Source/Outer.cpp(7)", "outer", "first"},  // the inner assertion reports nothing
        {"abort", SIGABRT, "Source/File.cpp(40)", "y != 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A fresh folder for each case keeps Assert.log down to the line of that one run.
        ChildFolder folder;
        ASSERT_TRUE(folder.Ready());
        std::string errors;
        // A child that could not be started gives -1, which glibc's macros count as neither an
        // exit nor a signal, so both branches below fail on it.
        const int status = folder.Run(c.mode, errors);
        if (c.signal == 0) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        const std::vector<std::string> lines = Lines(errors);
        ASSERT_EQ(lines.size(), 1u) << errors;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[0], m, k_assertLine)) << lines[0];
        EXPECT_EQ(m[1].str() + "(" + m[2].str() + ")", c.where);
        EXPECT_EQ(m[3].str(), c.expression);
        EXPECT_EQ(m[4].str(), c.message);
        // Compares the bytes, so the log must match standard error in its timestamp and line
        // ending too.
        EXPECT_EQ(ReadFile(folder.Dir() + "/Errors/Assert.log"), errors);
        struct stat st{};
        ASSERT_EQ(stat((folder.Dir() + "/Errors").c_str(), &st), 0);
        // Run starts the child with mask 022, so group and others may not have write permission:
        // 0755 passes, 0775 leaves 0020 and fails.
        EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;  // the creation mask holds
    }
}

TEST(Assert, BreaksOnlyUnderADebugger) {
#ifdef PARLON_SANITIZE
    GTEST_SKIP() << "the sanitizers and a debugger do not share the process";
#endif
    ChildFolder folder;
    ASSERT_TRUE(folder.Ready());
    // The abort mode ends by SIGABRT when run alone; here gdb should stop it earlier, at the
    // breakpoint. popen succeeds once the shell starts, so a machine without gdb fails at the
    // SIGTRAP check and prints the shell's message.
    FILE* gdb = popen(("gdb -nx -batch -ex run --args " + folder.Program() + " abort 2>&1").c_str(), "r");
    ASSERT_NE(gdb, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, gdb)) > 0) out.append(buffer, n);
    pclose(gdb);
    EXPECT_NE(out.find("SIGTRAP"), std::string::npos) << out;
    EXPECT_EQ(out.find("SIGABRT"), std::string::npos) << out;
}

TEST(Assert, CanonicalPathsDropTheFirstMatchingBase) {
    char out[256];
    EXPECT_STREQ(Ostrel::Debug::CanonicalStr("C:\\src\\a.cpp", out, sizeof out), "C:/src/a.cpp");
    EXPECT_STREQ(Ostrel::Debug::CanonicalStr(nullptr, out, sizeof out), "");

    // The tail of the base list serves as a probe: if it has not moved, no base was added.
    char* const tail = System_Debug::s_CanonTail;
    Ostrel::Debug::AddCanonicalBase("Other.cpp", "/build/core/Source/Debug.cpp");
    EXPECT_EQ(System_Debug::s_CanonTail, tail);  // the suffix does not end the path
    // Cutting the suffix off the full path leaves the base, with either kind of slash: this call
    // gives "/build/core/", the next one "/build/". Their order matters, since the first match
    // wins; the other way round, Lock.cpp would come out as "core/Source/Lock.cpp".
    Ostrel::Debug::AddCanonicalBase("Source\\Debug.cpp", "/build/core/Source/Debug.cpp");
    Ostrel::Debug::AddCanonicalBase("core/Source/Debug.cpp", "/build/core/Source/Debug.cpp");
    EXPECT_STREQ(System_Debug::s_CanonHead, "/build/core/");

    struct Case {
        const char* path;
        // Size of the output buffer with its terminator. The base goes before the cut: 7 leaves
        // room for six characters of "Source/Lock.cpp", hence "Source".
        uint32_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"/build/core/Source/Lock.cpp", 256, "Source/Lock.cpp"},
        {"/BUILD/Core/Source/Lock.cpp", 256, "Source/Lock.cpp"},  // bases compare case-insensitively
        {"\\build\\core\\x.cpp", 256, "x.cpp"},
        {"/build/other/y.cpp", 256, "other/y.cpp"},  // only the second base matches
        {"/elsewhere/z.cpp", 256, "/elsewhere/z.cpp"},
        {"/build/core/Source/Lock.cpp", 7, "Source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[256];
        EXPECT_STREQ(Ostrel::Debug::CanonicalStr(c.path, buffer, c.size), c.expected);
    }
}

namespace {
// Sink has no context argument, so its text comes back to the test through this variable.
std::string s_sunk;
void Sink(const char* text) {
    s_sunk = text;
}
}  // namespace

TEST(Assert, VOutTranslatesTheSixtyFourBitPrefix) {
    // I64 is the Microsoft spelling of the 64-bit length prefix, which glibc's printf does not
    // read that way. Both numbers need more than 32 bits (1 << 40 is 1099511627776), so a narrowed
    // argument would show.
    Ostrel::Debug::VOut(Sink, "%I64d|%s|%I64x", static_cast<long long>(1) << 40, "x", 0xABCDEF012345LL);
    EXPECT_EQ(s_sunk, "1099511627776|x|abcdef012345");
    // The earlier text is still in s_sunk, so finding it empty proves that a null format calls the
    // sink with empty text.
    Ostrel::Debug::VOut(Sink, nullptr);
    EXPECT_EQ(s_sunk, "");
    EXPECT_FALSE(Ostrel::Debug::AmIBeingDebugged());
}

namespace {

class CaptureWriter : public Ostrel::Debug::ILogWriter {
public:
    void WriteLine(const char* format, ...) override {
        // Longer lines are cut to 1023 characters, well above the length of a dump line.
        char line[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// The prefix of a dump line: lower-case hex without 0x or padding, so 0x7f00 gives "7f00: ".
std::string Hex(uintptr_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx: ", static_cast<unsigned long long>(address));
    return text;
}

}  // namespace

TEST(MachineState, HexDumpStopsAtAnUnreadablePage) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* base = static_cast<unsigned char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    // The last 16 readable bytes, right before the protected page. The first eight are the letters
    // A to H, the rest 08 to 0F, which have no printable form and appear as dots.
    unsigned char* last = base + page - 16;
    for (int i = 0; i < 16; ++i) last[i] = static_cast<unsigned char>(i < 8 ? 'A' + i : i);

    CaptureWriter straddling;
    // 40 bytes would take three lines, but the dump ends at the first address it can't read.
    Ostrel::Debug::LogMemoryHexDump(straddling, last, 40, false);
    ASSERT_EQ(straddling.lines.size(), 2u);
    EXPECT_EQ(straddling.lines[0], Hex(reinterpret_cast<uintptr_t>(last)) +
                                       "41 42 43 44  45 46 47 48  08 09 0A 0B  0C 0D 0E 0F  ABCDEFGH........");
    EXPECT_EQ(straddling.lines[1], Hex(reinterpret_cast<uintptr_t>(base + page)) + "<can't read from this address>");

    CaptureWriter twenty;
    // 20 bytes fill one line of 16 and start a second.
    Ostrel::Debug::LogMemoryHexDump(twenty, base, 20, false);
    EXPECT_EQ(twenty.lines.size(), 2u);

    // With a header the dump starts at the 16-byte line that holds the address.
    CaptureWriter headed;
    Ostrel::Debug::LogMemoryHexDump(headed, last + 5, 4, true);
    ASSERT_EQ(headed.lines.size(), 3u);
    const std::string& header = headed.lines[0];
    ASSERT_EQ(header.size(), 78u);
    EXPECT_EQ(header.substr(0, 8), "* = addr");
    // Ten columns stand before the bytes, each byte takes three, and every group of four adds one
    // more space. Byte 5 thus starts at 10 + 15 + 1 = 26. The text column starts at 62, and its 16
    // characters make up the header's 78.
    EXPECT_EQ(header.substr(10 + 3 * 5 + 1, 2), "**");
    EXPECT_EQ(header[62 + 5], '*');
    EXPECT_EQ(headed.lines[1].rfind(Hex(reinterpret_cast<uintptr_t>(last)), 0), 0u);
    EXPECT_NE(headed.lines[2].find("<can't read from this address>"), std::string::npos);

    CaptureWriter null;
    Ostrel::Debug::LogMemoryHexDump(null, nullptr, 16, false);
    ASSERT_EQ(null.lines.size(), 1u);
    EXPECT_EQ(null.lines[0], "0: <can't read from this address>");
    munmap(base, 2 * page);
}

TEST(MachineState, FileLogWriterWritesCutLinesWithANewline) {
    char path[] = "/tmp/ostrel_writer_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        Ostrel::Debug::FileLogWriter writer(fd);
        writer.WriteLine("%s %d", "value", 7);
        writer.WriteLine(nullptr);
        writer.WriteLine("%s", std::string(600, 'z').c_str());
    }
    close(fd);
    const std::vector<std::string> lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "value 7");
    EXPECT_EQ(lines[1], "");
    // 92 of the 600 characters are dropped.
    EXPECT_EQ(lines[2], std::string(508, 'z'));
    unlink(path);
}
