// ostrel_debug_child <mode> [argument]: "continue" raises one assertion that continues, "nested"
// one whose handler raises another, "abort" one that ends the process; "display" shows an assertion
// failure as a fatal error (argument: an errors folder to configure), "held" tries that while another
// error holds the record, "report" configures the reporter found in the argument folder (trust
// anchors and organisation from OSTREL_ANCHORS and OSTREL_ORG) and shows a fatal exception.
// "fault" sets up crash handling and faults (argument: read, write, divide, ud2); "capture-first"
// and "catcher-first" install crash capture before or after it and then read unmapped memory.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crashy/crashy.h"

#include "Ostrel/CodeSign.h"
#include "Ostrel/CrashReport.h"
#include "Ostrel/Debug.h"

namespace {

volatile int s_zero = 0;

[[noreturn]] void Fault(const char* kind) {
    if (std::strcmp(kind, "write") == 0) {
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    } else if (std::strcmp(kind, "divide") == 0) {
        volatile int x = 7 / s_zero;
        (void)x;
    } else if (std::strcmp(kind, "ud2") == 0) {
        asm volatile("ud2");
    } else {
        int* volatile unmapped = reinterpret_cast<int*>(static_cast<uintptr_t>(0x10));
        *unmapped = 0;
    }
    _exit(9);  // no fault: a failure of its own
}

int CaptureHandler(crashy::exception_data*) {
    static const char text[] = "crash capture\n";
    const ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    return -1;
}

void NestingHandler(const char* expression, const char* message, const char* file, uint32_t line) {
    Ostrel::Debug::DefaultCallback(expression, message, file, line);
    Ostrel::Debug::VAssert("inner", "raised by the handler", "Source/Inner.cpp", 3);
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "continue") == 0) {
        System_Debug::s_AssertContinues = true;
        Ostrel::Debug::Assert("x > 0", "Source/File.cpp", 12);
        return 0;
    }
    if (std::strcmp(mode, "nested") == 0) {
        System_Debug::s_AssertContinues = true;
        Ostrel::Debug::SetAssertHandler(NestingHandler);
        Ostrel::Debug::VAssert("outer", "first", "Source/Outer.cpp", 7);
        return 0;
    }
    if (std::strcmp(mode, "abort") == 0) {
        Ostrel::Debug::Assert("y != 0", "Source/File.cpp", 40);
        return 0;  // not reached
    }
    const char* argument = argc > 2 ? argv[2] : nullptr;
    if (std::strcmp(mode, "display") == 0) {
        if (argument) {
            std::snprintf(System_CrashReport::ActiveConfig().errorsFolder,
                          sizeof System_CrashReport::ActiveConfig().errorsFolder, "%s", argument);
        }
        Ostrel::Debug::InitErrorLogger();
        Ostrel::Debug::DisplayError(0x13370002, "Source/File.cpp", 12, "x > 0", false, 7, 0);
        return 3;  // not reached
    }
    if (std::strcmp(mode, "held") == 0) {
        Ostrel::Debug::InitErrorLogger();
        if (!Ostrel::Debug::AcquireErrorBuffer(0x13370001)) return 4;
        Ostrel::Debug::DisplayError(0x13370002, "Source/File.cpp", 12, "x > 0", false, 7, 0);
        return 0;  // the other error's record was left alone
    }
    if (std::strcmp(mode, "report") == 0 && argument) {
        if (const char* anchors = std::getenv("OSTREL_ANCHORS")) Ostrel::Process::CodeSignSetTrustAnchors(anchors);
        if (const char* org = std::getenv("OSTREL_ORG")) Ostrel::Process::CodeSignSetExpectedOrganization(org);
        Ostrel::Debug::CrashHandlerConfig config;
        Ostrel::Debug::GetDefaultCrashHandlerConfig(config, "Probe", 27, 3);
        const char* names[] = {"Missing Reporter.app", "Parlon Error.app"};
        Ostrel::Debug::SetErrorReporter(config, names, 2, argument);
        config.autoSubmit = 1;
        std::snprintf(config.buildConfiguration, sizeof config.buildConfiguration, "%s", "Release");
        Ostrel::Debug::InitializeCrashHandler(config);
        Ostrel::Debug::AddAttachment("/tmp/first attachment.log");
        Ostrel::Debug::AddAttachment("/tmp/second.log");
        Ostrel::Debug::DisplayError(0x13370001, "short exception", -1, "described", false, 1, 0);
        return 3;
    }
    if (std::strcmp(mode, "fault") == 0 && argument) {
        Ostrel::Debug::DefaultCrashHandling("Probe", 27, 3);
        Fault(argument);
    }
    if (std::strcmp(mode, "capture-first") == 0) {
        crashy::mac_exception_set_handler(CaptureHandler);
        Ostrel::Debug::DefaultCrashHandling("Probe", 27, 3);
        Fault("read");
    }
    if (std::strcmp(mode, "catcher-first") == 0) {
        Ostrel::Debug::DefaultCrashHandling("Probe", 27, 3);
        crashy::mac_exception_set_handler(CaptureHandler);
        Fault("read");
    }
    return 2;
}
