// A stand-in for the setup program's crash reporting: configures the crash handler the way the
// program does, then crashes in the way its first argument names.
// Usage: crash_report_child <mode> <reporter folder> <report folder> <attachment>
// CRASH_TEST_ANCHORS and CRASH_TEST_ORGANIZATION configure the code-signature check,
// CRASH_TEST_PROJECT overrides the project id.
#undef NDEBUG
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "CrashHandler/CrashHandler.h"
#include "CrashHandler/Inspector.h"
#include "Ostrel/CodeSign.h"

int* volatile g_null = nullptr;
volatile int g_zero = 0;

__attribute__((noinline)) void crash_null_write() {
    *g_null = 42;
}

__attribute__((noinline)) void crash_invalid_instruction() {
    __builtin_trap();
}

__attribute__((noinline)) int crash_divide() {
    return 7 / g_zero;
}

__attribute__((noinline)) void crash_assert(int x) {
    assert(x > 0);
    __asm__ volatile("");
}

__attribute__((noinline)) void crash_throw() {
    throw std::runtime_error("thrown on purpose");
}

namespace {

std::atomic<int> g_ready{0};
std::atomic<bool> g_go{false};

void* racing_thread(void*) {
    g_ready.fetch_add(1);
    while (!g_go.load()) {
    }
    crash_null_write();
    return nullptr;
}

void* idle_thread(void*) {
    for (;;) pause();
    return nullptr;
}

std::string g_executableName;

void ReportCallback(Inspector::InspectorBug* header, Inspector::InspectorLog*) {
    const char* project = getenv("CRASH_TEST_PROJECT");
    header->projectId = project ? atoi(project) : 127;
    header->applicationName = g_executableName;
    header->buildNumber = "Bootstrapper 1.2.3.4";
    header->module = "Bootstrapper";
    header->priority = Inspector::PRIORITY_NONE;
    header->platform = Inspector::PLATFORM_ALL_MAC;
}

std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string mode = argv[1];
    if (const char* anchors = getenv("CRASH_TEST_ANCHORS")) Ostrel::Process::CodeSignSetTrustAnchors(anchors);
    if (const char* org = getenv("CRASH_TEST_ORGANIZATION"))
        Ostrel::Process::CodeSignSetExpectedOrganization(org);

    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    const std::string exe = self;
    g_executableName = exe.substr(exe.rfind('/') + 1);
    const std::string exeFolder = Folder(exe);

    // The reporter is looked for in the program's bundle, beside it, one folder up and in the
    // folder given; crash capture is armed only when one is found.
    auto* handler = Exception::CrashHandler::Get();
    const std::string candidates[] = {
        exeFolder + "/../MacOS/Ostrel Error.app", exeFolder + "/Ostrel Error.app",
        Folder(exeFolder) + "/Ostrel Error.app", std::string(argv[2]) + "/Ostrel Error.app"};
    bool found = false;
    for (const std::string& candidate : candidates)
        if (!found && handler->SetErrorReporter(candidate)) found = true;
    if (found) {
        handler->SetErrorDataRootPath(argv[3]);
        handler->AddAttachment(argv[4]);
        handler->AddAdditionalInfo("crash test run");
        handler->Initialize(ReportCallback);
    }
    pthread_t extra;
    pthread_create(&extra, nullptr, idle_thread, nullptr);
    printf("ready\n");
    fflush(stdout);

    if (mode == "segv") crash_null_write();
    if (mode == "ill") crash_invalid_instruction();
    if (mode == "fpe") printf("%d\n", crash_divide());
    if (mode == "assert") crash_assert(atoi("0"));
    if (mode == "throw") crash_throw();
    if (mode == "race") {
        pthread_t threads[2];
        for (auto& t : threads) pthread_create(&t, nullptr, racing_thread, nullptr);
        while (g_ready.load() < 2) {
        }
        g_go.store(true);
    }
    // Blocked in the kernel in one place: a hung main thread for the hang check.
    int fds[2];
    if (pipe(fds) != 0) return 2;
    char c;
    for (;;) read(fds[0], &c, 1);
}
