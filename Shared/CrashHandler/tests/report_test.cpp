// Crash reports end to end: a stand-in setup program crashes in each way; its report file, the
// stand-in error reporter's arguments and the stacks (against gdb's) are checked.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/process.h"


namespace {

const std::string k_child = PARLON_BINARY_DIR "/tools/crash_child/crash_report_child";
const std::string k_fixture = PARLON_SOURCE_DIR "/tools/codesign/codesign-fixture.sh";

// A file that cannot be opened reads as empty text, which lets WaitReady poll with this.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the command's standard output only: the exit status is dropped, and a failed popen gives
// empty text.
std::string Shell(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
    return out;
}

// Takes off one trailing carriage return, so report lines ending in CRLF and tool output ending in
// LF compare alike. A final line feed adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A routine name without its parameters and its cold-part suffix.
std::string Routine(std::string name) {
    // "crash_divide(int)" becomes "crash_divide". A name that starts with a parenthesis stays
    // whole at this step, since cutting there would leave nothing.
    size_t paren = name.find('(');
    if (paren != std::string::npos && paren > 0) name = name.substr(0, paren);
    // A routine's split-off cold part: "main.cold" in symbols, "main[cold]" in gdb's frames.
    for (const char* suffix : {".cold", "[cold]"}) {
        const size_t cold = name.find(suffix);
        if (cold != std::string::npos) name = name.substr(0, cold);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

bool ProgramRoutine(const std::string& name) {
    return name.rfind("crash_", 0) == 0 || name == "main";
}

// The program's own routines of a frame list, innermost first.
std::vector<std::string> ReportRoutines(const std::string& stack) {
    std::vector<std::string> names;
    // Takes number, address, optional quoted module, name and optional offset. From ' 1
    // 0x0000000000401196 "child" crash_divide(int) + 22' the group is "crash_divide(int)", which
    // Routine then shortens. The group is lazy so that " + 22" falls to the optional offset and
    // not to the name.
    static const std::regex frame(R"re(^ *\d+ 0x[0-9A-F]{16}(?: "[^"]*")? +(\S.*?)(?: \+ \d+)?$)re");
    for (const std::string& line : Lines(stack)) {
        std::smatch m;
        if (!std::regex_match(line, m, frame)) continue;
        std::string name = Routine(m[1]);
        if (ProgramRoutine(name)) names.push_back(name);
    }
    return names;
}

std::vector<std::string> GdbRoutines(const std::string& bt) {
    std::vector<std::string> names;
    // gdb prints an address only for some frames, so both "#0  crash_divide (x=0)" and "#1
    // 0x0000555555555196 in main ()" must match. The arguments and the source position after the
    // parenthesis are left unread.
    static const std::regex frame(R"(^#\d+ +(?:0x[0-9a-f]+ in )?(\S+) \()");
    for (const std::string& line : Lines(bt)) {
        std::smatch m;
        if (!std::regex_search(line, m, frame)) continue;
        std::string name = Routine(m[1]);
        if (ProgramRoutine(name)) names.push_back(name);
    }
    return names;
}

struct Element {
    std::string name;
    std::string value;
};

// The framed elements of a report, in file order.
std::vector<Element> Elements(const std::string& report) {
    std::vector<Element> elements;
    size_t at = 0;
    // Traced on "<A:>\r\nx\r\n<:A>\r\n\r\n": close is 2, so the name is "A"; the value starts at
    // close + 4 = 6 and end is 7, which leaves "x". The search then goes on behind the closing
    // frame.
    while ((at = report.find('<', at)) != std::string::npos) {
        size_t close = report.find(":>\r\n", at);
        if (close == std::string::npos) break;
        std::string name = report.substr(at + 1, close - at - 1);
        // Raw text may hold a '<' of its own. In "<12> <A:>" the first one would give the name
        // "12> <A"; its '>' shows that this is no tag, so the search moves on to the next '<'.
        if (name.find_first_of("<>\r\n:") != std::string::npos) {
            ++at;
            continue;
        }
        const std::string tail = "\r\n<:" + name + ">\r\n\r\n";
        size_t end = report.find(tail, close);
        // An element without its closing frame ends the list, so a report cut off in the middle
        // shows up as missing elements.
        if (end == std::string::npos) break;
        elements.push_back({name, report.substr(close + 4, end - close - 4)});
        at = end + tail.size();
    }
    return elements;
}

class Reports : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/crash_reports_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        const std::string keys = root + "/keys";
        ASSERT_EQ(std::system(("mkdir -p '" + keys + "'").c_str()), 0);
        // The leaf command below is given the anchor's name, so the anchor is made first. Start
        // passes its anchor.pem on to the child.
        ASSERT_EQ(std::system(
                      ("sh '" + k_fixture + "' ca '" + keys + "' anchor '/O=Test Anchor/CN=Anchor'").c_str()),
                  0);
        ASSERT_EQ(std::system(
                      ("sh '" + k_fixture + "' leaf '" + keys + "' signer '/O=Ostrel Test/CN=Signer' anchor")
                          .c_str()),
                  0);
        // Signing uses the signer's key, so the reporters are made after the keys.
        signedReporter = MakeReporter(root + "/signed", true);
        unsignedReporter = MakeReporter(root + "/unsigned", false);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + root + "'").c_str()); }

    // "Ostrel Error.app" in folder: a script that records its arguments.
    static std::string MakeReporter(const std::string& folder, bool sign) {
        const std::string bundle = folder + "/Ostrel Error.app";
        EXPECT_EQ(std::system(("mkdir -p '" + bundle + "/Contents/MacOS'").c_str()), 0);
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>Ostrel Error</string></dict></plist>\n";
        const std::string script = bundle + "/Contents/MacOS/Ostrel Error";
        // The arguments go to a temporary name and are then moved, so a test waiting for the final
        // path never reads a half-written file. The stream is a temporary, closed at the end of
        // the statement, before the script is made executable or signed.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CRASH_TEST_REPORTER_OUT.tmp\"\n"
                                 "mv \"$CRASH_TEST_REPORTER_OUT.tmp\" \"$CRASH_TEST_REPORTER_OUT\"\n";
        EXPECT_EQ(std::system(("chmod 755 '" + script + "'").c_str()), 0);
        // Signing comes last, when the property list and the script have their final content.
        if (sign) {
            EXPECT_EQ(
                std::system(
                    ("sh '" + k_fixture + "' sign '" + bundle + "' '" + root + "/keys' signer").c_str()),
                0);
        }
        // Callers get the folder around the bundle, since that is what the child takes as its
        // argument.
        return folder;
    }

    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test holds a slash, as in ".../segv", which would otherwise
        // add a folder level.
        std::replace(name.begin(), name.end(), '/', '_');
        dir = root + "/" + name;
        ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
        // Not created here: the child has to make this last level itself, and a missing folder
        // also reads as no reports.
        errors = dir + "/Errors";
        logFile = dir + "/setup.log";
        std::ofstream(logFile) << "a log line\n";
        reporterOut = dir + "/reporter-arguments.txt";
        stdoutPath = dir + "/stdout.txt";
    }

    pid_t Start(const std::string& mode, const std::string& reporterFolder,
                std::vector<std::string> env = {}) {
        std::vector<std::string> args = {k_child, mode, reporterFolder, errors, logFile};
        test_support::SpawnOptions options;
        options.env = {"CRASH_TEST_ANCHORS=" + root + "/keys/anchor.pem", "CRASH_TEST_ORGANIZATION=Ostrel Test",
                       "CRASH_TEST_REPORTER_OUT=" + reporterOut};
        // A setting given here takes the place of the default one.
        for (const std::string& e : env) {
            // The key keeps its '=', so "CRASH_TEST_PROJECT=" cannot match a longer name with the
            // same beginning. Every entry needs an '=': without one, find gives npos, npos + 1
            // wraps to 0, and the empty key would erase all the defaults.
            const std::string key = e.substr(0, e.find('=') + 1);
            options.env.erase(std::remove_if(options.env.begin(), options.env.end(),
                                             [&](const std::string& t) { return t.rfind(key, 0) == 0; }),
                              options.env.end());
        }
        options.env.insert(options.env.end(), env.begin(), env.end());
        // A second Start in the same test must not find the "ready" of the child before it.
        std::remove(stdoutPath.c_str());
        options.stdoutPath = stdoutPath;
        // Owned until the test ends: the reporter the child starts runs in its group, and goes with it.
        options.holdUntilStop = true;
        // A deque grows at its end without moving the Process objects already in it.
        m_children.emplace_back();
        EXPECT_TRUE(m_children.back().Spawn(args, options));
        // A failed Spawn is recorded but does not stop the test, which is why callers check the
        // pid before they signal it.
        return m_children.back().Pid();
    }

    // Returns the raw wait status, to be read with the WIF macros. A pid that Start did not give
    // out counts as a failure and yields -1, which Exited1 does not take for an exit.
    int Wait(pid_t pid) {
        for (test_support::Process& child : m_children)
            if (child.Owned() && child.Pid() == pid) return child.Wait();
        ADD_FAILURE() << "no child " << pid;
        return -1;
    }

    // Until the main thread waits in the kernel (a read, in the "wait" mode): the hang check needs
    // it there.
    void WaitReady(pid_t pid) {
        // The text alone is not enough: the child can print it and still be on its way to the
        // read. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(test_support::WaitForText(stdoutPath, "ready")) << "child never got ready";
        const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
        // The file begins with the number of the system call the thread is blocked in, and on
        // x86-64 read is 0. A thread that is not blocked shows "running" instead, so the poll
        // continues.
        ASSERT_TRUE(test_support::WaitUntil([&] { return Read(syscall).rfind("0 ", 0) == 0; }))
            << "the main thread never reached its wait: " << Read(syscall);
    }

    void TearDown() override { m_children.clear(); }

    // The names come in directory order, unsorted, which is enough for tests that expect one file
    // or none.
    std::vector<std::string> ReportFiles() {
        std::vector<std::string> files;
        DIR* d = opendir(errors.c_str());
        if (!d) return files;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(d);
        return files;
    }

    // The reporter's arguments, once it has run.
    std::vector<std::string> ReporterArguments() {
        // If the reporter never runs, the wait ends without the file and the result is an empty
        // list, so the caller's comparison fails.
        test_support::WaitForPath(reporterOut);
        return Lines(Read(reporterOut));
    }

    static std::string root, signedReporter, unsignedReporter;
    std::string dir, errors, logFile, reporterOut, stdoutPath;
    std::deque<test_support::Process> m_children;
};

std::string Reports::root, Reports::signedReporter, Reports::unsignedReporter;

// A handled crash ends in a normal exit with status 1, while an unhandled one ends by its signal;
// this tells the two apart.
bool Exited1(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

struct ReportCase {
    const char* mode;
    // Compared as a prefix of the summary element, so the report may add more text after it.
    const char* summary;
    const char* routine;  // the innermost routine of the program in the reported stack
    // True where a sanitizer runtime catches the fault before the crash handler could; the case is
    // then skipped in sanitizer builds.
    bool sanitizerOwns;
};

// googletest finds this by argument type and prints the mode in failure messages in place of the
// raw bytes of the struct.
void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.mode;
}

class ReportRoutes : public Reports, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportRoutes, OneReportOfTaggedElementsAndTheReporterStarted) {
    const ReportCase& c = GetParam();
#ifdef PARLON_SANITIZE
    if (c.sanitizerOwns) GTEST_SKIP() << "the sanitizer runtime takes this fault";
#endif
    EXPECT_TRUE(Exited1(Wait(Start(c.mode, signedReporter))));

    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash\.txt)")))
        << files[0];
    const std::string reportPath = errors + "/" + files[0];
    const std::string report = Read(reportPath);

    const std::vector<Element> elements = Elements(report);
    std::vector<std::string> names;
    for (const Element& e : elements) names.push_back(e.name);
    const std::vector<std::string> expected = {
        "Inspector.Summary",   "Inspector.Assertion", "Inspector.Comments",    "Inspector.ProjectId",
        "Application",         "Inspector.Module",    "Inspector.BuildNumber", "Inspector.Platform",
        "Inspector.IssueType", "Inspector.Priority",  "Inspector.HashBlock",   "Inspector.DebugModules"};
    // Fatal on a mismatch, because the checks below index the elements by position up to 11.
    ASSERT_EQ(names, expected) << report;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(elements[0].value.rfind(c.summary, 0), 0u) << elements[0].value;
    EXPECT_EQ(elements[2].value, "crash test run\n");
    EXPECT_EQ(elements[3].value, "127");
    EXPECT_EQ(elements[4].value, "crash_report_child");
    EXPECT_EQ(elements[5].value, "Bootstrapper");
    EXPECT_EQ(elements[6].value, "Bootstrapper 1.2.3.4");
    EXPECT_EQ(elements[7].value, "All Mac");
    EXPECT_EQ(elements[8].value, "Exception");
    EXPECT_EQ(elements[9].value, "None");
    EXPECT_EQ(elements[10].value.rfind("Mac\n", 0), 0u);
    EXPECT_NE(elements[10].value.find(std::string(80, '=') + "\n"), std::string::npos);

    // The reported stack shows the program's routines as gdb does on the same crash.
    const std::vector<std::string> ours = ReportRoutines(elements[1].value);
    ASSERT_FALSE(ours.empty()) << elements[1].value;
    EXPECT_EQ(ours.front(), c.routine) << elements[1].value;
    // The same crash is run again under gdb. Its reporter folder does not exist, so no handler is
    // armed and gdb stops at the crash itself; the separate error folder keeps this run away from
    // the report under test.
    const std::string bt = Shell("gdb -q -batch -ex run -ex bt --args '" + k_child + "' " + c.mode + " '" +
                                 dir + "/none' '" + dir + "/gdb-errors' '" + logFile + "' 2>&1");
    const std::vector<std::string> theirs = GdbRoutines(bt);
    // The whole lists are compared, so a frame that is missing, extra or out of order fails the
    // test.
    EXPECT_EQ(ours, theirs) << elements[1].value << "\n---- gdb:\n" << bt;

    // The module list: the build-ids that readelf reads from the files.
    size_t checked = 0;
    for (const std::string& line : Lines(elements[11].value)) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(R"re(<([0-9A-F-]{36})> "(/[^"]+)")re"))) continue;
        std::string id = Shell("readelf -n '" + m[2].str() + "' 2>/dev/null | sed -n 's/.*Build ID: //p'");
        // Files without a build-id, or with one too short to fill a UUID, are passed over.
        if (id.size() < 32) continue;
        std::string uuid = m[1];
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        // A UUID has 16 bytes, or 32 hex digits, while a SHA-1 build-id has 40: the first 32 are
        // compared, in upper case to match the report.
        std::string want = id.substr(0, 32);
        for (auto& ch : want) ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(uuid, want) << line;
        ++checked;
    }
    // Keeps the loop from passing merely because every line was skipped.
    EXPECT_GE(checked, 2u);

    // The registers follow the module list.
    const size_t modulesEnd = report.find("<:Inspector.DebugModules>\r\n\r\n");
    ASSERT_NE(modulesEnd, std::string::npos);
    const std::string registers = report.substr(modulesEnd);
    EXPECT_NE(registers.find("       rip : 0x"), std::string::npos) << registers;
    EXPECT_NE(registers.find("    rflags : 0x"), std::string::npos);
    // All threads are listed before the module list.
    EXPECT_NE(report.find("Thread 0x"), std::string::npos);

    // The reporter is a process of its own and may still be running after the child has exited, so
    // its output is waited for.
    EXPECT_EQ(ReporterArguments(), (std::vector<std::string>{reportPath, "-simple", "-attachment", logFile}));
}

// The last argument names each case after its mode, which therefore has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, ReportRoutes,
    ::testing::Values(ReportCase{"segv", "EXC_BAD_ACCESS: KERN_INVALID_ADDRESS at 0x0000000000000000\n",
                                 "crash_null_write", true},
                      ReportCase{"ill", "EXC_BAD_INSTRUCTION: EXC_I386_INVOP\n", "crash_invalid_instruction",
                                 false},
                      ReportCase{"fpe", "EXC_ARITHMETIC: EXC_I386_DIV\n", "crash_divide", true},
                      ReportCase{"assert", "Assertion failed: x > 0", "crash_assert", false},
                      ReportCase{"throw", "std::runtime_error: thrown on purpose\n", "crash_throw", false}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.mode); });

TEST_F(Reports, SignalsSentFromOutside) {
    struct Case {
        int signal;
        const char* summary;
    } cases[] = {{SIGABRT, "SIGABRT: "}, {SIGTERM, "SIGTERM [HANG]: "}};
    for (const Case& c : cases) {
        // Both signals share one test folder, so the first round's report and arguments must go
        // before the second is counted.
        std::system(("rm -rf '" + errors + "' '" + reporterOut + "'").c_str());
        pid_t pid = Start("wait", signedReporter);
        WaitReady(pid);
        if (pid > 0) kill(pid, c.signal);  // never -1: that signals every process
        EXPECT_TRUE(Exited1(Wait(pid)));
        const std::vector<std::string> files = ReportFiles();
        ASSERT_EQ(files.size(), 1u);
        const std::vector<Element> elements = Elements(Read(errors + "/" + files[0]));
        ASSERT_FALSE(elements.empty());
        EXPECT_EQ(elements[0].value.rfind(c.summary, 0), 0u) << elements[0].value;
        if (c.signal == SIGTERM) {
            // Reported about the main thread, which waits in main.
            EXPECT_NE(elements[1].value.find(" main + "), std::string::npos) << elements[1].value;
        }
        // The report path, "-simple", "-attachment" and the log file.
        EXPECT_EQ(ReporterArguments().size(), 4u);
    }
}

TEST_F(Reports, TwoThreadsCrashingAtOnceWriteOneReport) {
#ifdef PARLON_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime takes null writes";
#endif
    EXPECT_TRUE(Exited1(Wait(Start("race", signedReporter))));
    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string report = Read(errors + "/" + files[0]);
    // One writer: every element once, and the report complete.
    size_t summaries = 0;
    // Counted in the raw text because Elements would hide a second summary written inside another
    // element's value.
    for (size_t at = report.find("<Inspector.Summary:>"); at != std::string::npos;
         at = report.find("<Inspector.Summary:>", at + 1))
        ++summaries;
    EXPECT_EQ(summaries, 1u);
    // The same twelve elements that the route test lists by name.
    EXPECT_EQ(Elements(report).size(), 12u) << report;
    EXPECT_NE(report.find("       rip : 0x"), std::string::npos);
}

TEST_F(Reports, AReporterWithoutAValidSignatureIsNotStarted) {
    EXPECT_TRUE(Exited1(Wait(Start("ill", unsignedReporter))));
    // The missing signature stops only the launch; the report is still written.
    EXPECT_EQ(ReportFiles().size(), 1u);
    // That something does not happen cannot be waited for, so a wrongly started reporter gets half
    // a second to leave its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(access(reporterOut.c_str(), F_OK), 0) << "the unsigned reporter ran";

    // A signed reporter signed by someone else is refused the same way.
    std::system(("rm -rf '" + errors + "'").c_str());
    // Start puts this organization in place of the default, so the reporter's signer, "Ostrel
    // Test", is no longer the expected one.
    EXPECT_TRUE(Exited1(Wait(Start("ill", signedReporter, {"CRASH_TEST_ORGANIZATION=Someone Else"}))));
    EXPECT_EQ(ReportFiles().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(access(reporterOut.c_str(), F_OK), 0);
}

TEST_F(Reports, WithoutAProjectIdNoReporterIsStarted) {
    EXPECT_TRUE(Exited1(Wait(Start("ill", signedReporter, {"CRASH_TEST_PROJECT=-1"}))));
    const std::vector<std::string> files = ReportFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string report = Read(errors + "/" + files[0]);
    // The report is still written, only without this element; SendCrash then turns down the id -1.
    EXPECT_EQ(report.find("Inspector.ProjectId"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(access(reporterOut.c_str(), F_OK), 0);
}

TEST_F(Reports, WithoutAReporterNothingIsArmed) {
    int status = Wait(Start("ill", dir + "/nowhere"));
    // With no handler armed the process dies by the signal itself, where an armed one would exit
    // with status 1.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGILL);
    EXPECT_TRUE(ReportFiles().empty());

    // Termination requests keep their effect.
    pid_t pid = Start("wait", dir + "/nowhere");
    WaitReady(pid);
    if (pid > 0) kill(pid, SIGTERM);
    status = Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(Reports, AnUncreatableReportFolderStillEndsWithStatusOne) {
    // Set before Start, which passes the path to the child.
    errors = dir + "/missing/Errors";  // only one level is created
    // The handler has taken the crash, so the status is 1 even though no report could be written.
    EXPECT_TRUE(Exited1(Wait(Start("ill", signedReporter))));
    EXPECT_NE(access((dir + "/missing").c_str(), F_OK), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(access(reporterOut.c_str(), F_OK), 0);
}

}  // namespace
