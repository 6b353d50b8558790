#include "crashy/dbghelp.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "crashy/crashy.h"

using namespace crashy;

namespace {

void Append(void* context, const char* text) {
    static_cast<std::string*>(context)->append(text);
}

std::string Symbol(uint64_t address, uint32_t index, const char* identifier, const char* name,
                   uint64_t offset) {
    dbghelp_symbol s{};
    snprintf(s.identifier, sizeof s.identifier, "%s", identifier);
    snprintf(s.name, sizeof s.name, "%s", name);
    s.offset = offset;
    char out[1024];
    dbghelp_format_symbol(out, sizeof out, address, index, &s);
    return out;
}

TEST(FormatSymbol, FrameLines) {
    EXPECT_EQ(Symbol(0x1000, 3, "Foo", "main", 8),
              "  3 0x0000000000001000 \"Foo\"" + std::string(33, ' ') + " main + 8");
    // No symbol: index, address, identifier part and the padding only.
    EXPECT_EQ(Symbol(0xABC, 12, "", "", 0), " 12 0x0000000000000ABC" + std::string(36, ' '));
    const std::string longId(40, 'x');
    EXPECT_EQ(Symbol(1, 0, longId.c_str(), "f", 0), "  0 0x0000000000000001 \"" + longId + "\" f");
}

TEST(FormatModule, UuidGroupsAndPadding) {
    dbghelp_module m{};
    m.start = 0x400000;
    m.size = 0x1000;
    snprintf(m.identifier, sizeof m.identifier, "%s", "libfoo.so.1");
    snprintf(m.version, sizeof m.version, "%s", "1.0.0");
    snprintf(m.path, sizeof m.path, "%s", "/lib/libfoo.so.1");
    for (int i = 0; i < 16; ++i) m.uuid[i] = static_cast<uint8_t>(i);
    char out[512];
    dbghelp_format_module(out, sizeof out, &m);
    EXPECT_EQ(std::string(out), "0x0000000000400000 - 0x0000000000400FFF \"libfoo.so.1\"" +
                                    std::string(25, ' ') + " (1.0.0)" + std::string(6, ' ') +
                                    " <00010203-0405-0607-0809-0A0B0C0D0E0F> \"/lib/libfoo.so.1\"");
}

TEST(Formatting, AdvancingFormatStopsAtTheEnd) {
    char buf[8];
    size_t remaining = sizeof buf;
    char* p = snprintf_adv(buf, remaining, "%s", "abc");
    EXPECT_EQ(remaining, 5u);
    p = snprintf_adv(p, remaining, "%s", "defghijk");
    EXPECT_EQ(remaining, 1u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(snprintf_adv(p, remaining, "x"), p);
    size_t none = 0;
    EXPECT_EQ(snprintf_adv(buf, none, "x"), buf);
}

TEST(Demangle, NamesAndFallbacks) {
    char out[128];
    EXPECT_TRUE(dbghelp_demangle("_ZN3foo3barEv", out, sizeof out));
    EXPECT_STREQ(out, "foo::bar()");
    EXPECT_TRUE(dbghelp_demangle("__ZN3foo3barEv", out, sizeof out));
    EXPECT_STREQ(out, "foo::bar()");
    EXPECT_FALSE(dbghelp_demangle("plain_c", out, sizeof out));
    EXPECT_STREQ(out, "plain_c");
    EXPECT_FALSE(dbghelp_demangle("", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(dbghelp_demangle(nullptr, out, sizeof out));
}

TEST(SignalTexts, NamesAndReasons) {
    char out[64];
    unix_signal_name(out, sizeof out, SIGSEGV);
    EXPECT_STREQ(out, "SIGSEGV");
    unix_signal_name(out, sizeof out, SIGTERM);
    EXPECT_STREQ(out, "SIGTERM");
    unix_signal_name(out, sizeof out, SIGALRM);
    EXPECT_STREQ(out, "14");

    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void*>(0x10);
    char reason[256];
    unix_signal_reason(reason, sizeof reason, &info);
    EXPECT_EQ(std::string(reason), std::string(strsignal(SIGSEGV)) + " at 0x0000000000000010");
    unix_exception_name(out, sizeof out, &info);
    EXPECT_STREQ(out, "EXC_BAD_ACCESS");
    info.si_code = SEGV_ACCERR;
    info.si_addr = reinterpret_cast<void*>(0x1000);
    unix_exception_reason(reason, sizeof reason, &info);
    EXPECT_STREQ(reason, "KERN_PROTECTION_FAILURE at 0x0000000000001000");
    info.si_signo = SIGFPE;
    info.si_code = FPE_INTDIV;
    unix_exception_reason(reason, sizeof reason, &info);
    EXPECT_STREQ(reason, "EXC_I386_DIV");
    info.si_signo = SIGUSR1;
    EXPECT_FALSE(unix_exception_name(out, sizeof out, &info));
}

// A stack of a known depth below the trace.
__attribute__((noinline)) uint32_t Recurse(int depth, dbghelp_stack_frame* frames, uint32_t capacity) {
    if (depth == 0) return dbghelp_trace_stack(GetCurrentThreadId(), 0, frames, capacity);
    uint32_t n = Recurse(depth - 1, frames, capacity);
    __asm__ volatile("" ::: "memory");  // keeps the call from becoming a jump
    return n;
}

TEST(Trace, DeepStacksKeepTheirInnerAndOuterFrames) {
    dbghelp_stack_frame all[400];
    const uint32_t total = Recurse(100, all, 400);
    ASSERT_GT(total, 100u);
    dbghelp_stack_frame frames[50];
    ASSERT_EQ(Recurse(100, frames, 50), 50u);
    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(frames[i].index, i);
    for (uint32_t i = 13; i < 50; ++i) EXPECT_EQ(frames[i].index, total - 50 + i);
    // The outermost frames are the same ones the full trace ends in.
    EXPECT_EQ(frames[49].pc, all[total - 1].pc);

    std::string text;
    dbghelp_log_thread_stack_frames(GetCurrentThreadId(), frames, 50, Append, &text, false);
    char gap[64];
    snprintf(gap, sizeof gap, "...<skipped %u frames>...\n", total - 50);
    EXPECT_NE(text.find(gap), std::string::npos) << text;
    EXPECT_NE(text.find("Recurse(int"), std::string::npos);
    EXPECT_EQ(text.rfind("Thread 0x", 0), 0u);
}

TEST(Trace, EmptyAndZeroRequests) {
    dbghelp_stack_frame frames[4];
    EXPECT_EQ(dbghelp_trace_stack(GetCurrentThreadId(), 0, frames, 0), 0u);
    EXPECT_EQ(dbghelp_trace_stack(0, 0, frames, 4), 0u);
    std::string text;
    dbghelp_log_thread_stack_trace(0, Append, &text, 0, true);
    dbghelp_log_thread_registers(0, Append, &text);
    EXPECT_EQ(text, "");
}

TEST(Walk, StopsAtABadSavedFramePointer) {
    uint64_t words[4] = {};
    dbghelp_stack_frame current{};
    current.pc = 0x1234;
    current.fp = reinterpret_cast<uint64_t>(&words[0]);
    dbghelp_stack_frame next{};
    words[0] = current.fp + 3;  // not 8-aligned
    words[1] = 0x5678;
    EXPECT_FALSE(dbghelp_get_next_stack_frame(&current, &next));
    words[0] = current.fp - 64;  // below the current one
    EXPECT_FALSE(dbghelp_get_next_stack_frame(&current, &next));
    words[0] = current.fp + 64;
    ASSERT_TRUE(dbghelp_get_next_stack_frame(&current, &next));
    EXPECT_EQ(next.pc, 0x5678u);
    EXPECT_EQ(next.fp, current.fp + 64);
    EXPECT_EQ(next.index, 1u);
    current.fp = 8;  // unreadable
    EXPECT_FALSE(dbghelp_get_next_stack_frame(&current, &next));
}

TEST(EntryPoints, FirstMatchingFrame) {
    const StackFrame frames[] = {{10}, {20}, {30}};
    const uint64_t list[] = {0, 30, 20};
    EXPECT_EQ(GetNumFramesFromEntryPoint(frames, 3, list, 3), 1u);
    EXPECT_EQ(GetNumFramesFromEntryPoint(frames, 3, nullptr, 0), 3u);
    const uint64_t zeros[] = {0};
    EXPECT_FALSE(IsEntryPoint(0, zeros, 1));
}

struct Parked {
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<crashy::thread_t> tid{0};
};

__attribute__((noinline)) void ParkedLoop(Parked* p) {
    p->tid = GetCurrentThreadId();
    p->started = true;
    while (!p->stop.load()) usleep(1000);
}

TEST(Suspender, ParksOtherThreadsAndShowsTheirRegistersAndStacks) {
    Parked p;
    std::thread t([&] {
        dbghelp_set_thread_name("parked worker");
        ParkedLoop(&p);
    });
    while (!p.started) usleep(1000);
    {
        dbghelp_thread_suspender suspender;
        EXPECT_GE(suspender.count(), 1u);
        ASSERT_NE(dbghelp_suspended_context(p.tid), nullptr);
        std::string registers;
        dbghelp_log_thread_registers(p.tid, Append, &registers);
        EXPECT_NE(registers.find("       rax : 0x"), std::string::npos) << registers;
        EXPECT_NE(registers.find("        gs : 0x"), std::string::npos);
        EXPECT_NE(registers.find("     xmm15 : 0x"), std::string::npos);
        std::string stack;
        dbghelp_log_thread_stack_trace(p.tid, Append, &stack, 0, true);
        EXPECT_NE(stack.find("\"parked worker\""), std::string::npos) << stack;
        EXPECT_NE(stack.find("ParkedLoop"), std::string::npos) << stack;
        EXPECT_NE(stack.find("\nModules\n"), std::string::npos);
        EXPECT_EQ(dbghelp_find_thread_with_symbol(
                      "(anonymous namespace)::ParkedLoop((anonymous namespace)::Parked*)"),
                  p.tid);
    }
    EXPECT_EQ(dbghelp_suspended_context(p.tid), nullptr);
    p.stop = true;
    t.join();
    EXPECT_EQ(dbghelp_find_thread_with_symbol("no_such_routine_anywhere"), 0u);
}

TEST(Modules, BuildIdsMatchTheFiles) {
    std::string text;
    dbghelp_log_modules(Append, &text);
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    // Each module with a file: its UUID is the start of the build-id that readelf reads.
    size_t checked = 0;
    size_t at = 0;
    while ((at = text.find('\n', at)) != std::string::npos || checked == 0) {
        if (at == std::string::npos) break;
        size_t begin = text.rfind('\n', at - 1);
        std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                       at - (begin == std::string::npos ? 0 : begin + 1));
        ++at;
        size_t lt = line.find('<');
        size_t q = line.rfind("\"", line.size() - 2);
        if (lt == std::string::npos || q == std::string::npos) continue;
        std::string path = line.substr(q + 1, line.size() - q - 2);
        if (path.empty() || path[0] != '/') continue;
        std::string uuid = line.substr(lt + 1, 36);
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        std::string cmd = "readelf -n '" + path + "' 2>/dev/null | sed -n 's/.*Build ID: //p'";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
        char id[128] = {};
        if (!fgets(id, sizeof id, pipe.get())) continue;
        std::string expected(id, 32);
        for (auto& c : expected) c = static_cast<char>(toupper(c));
        EXPECT_EQ(uuid, expected) << line;
        ++checked;
    }
    EXPECT_GE(checked, 2u) << text;
    EXPECT_NE(text.find(self), std::string::npos);
}

TEST(Symbols, RoutinesOfTheProgramAndTheCLibrary) {
    dbghelp_symbol s;
    dbghelp_get_symbol(reinterpret_cast<uint64_t>(&Recurse) + 1, &s);
    EXPECT_EQ(std::string(s.name).rfind("(anonymous namespace)::Recurse(int", 0), 0u) << s.name;
    EXPECT_EQ(s.offset, 1u);
    dbghelp_get_symbol(reinterpret_cast<uint64_t>(&getpid), &s);
    EXPECT_NE(std::string(s.name).find("getpid"), std::string::npos) << s.name;
    EXPECT_EQ(std::string(s.identifier), "libc.so.6");
    dbghelp_get_symbol(8, &s);
    EXPECT_STREQ(s.name, "");
    EXPECT_EQ(dbghelp_get_module_relative_address(8), 0u);
    EXPECT_NE(dbghelp_find_symbol_address("libc.so.6", "abort"), nullptr);
    EXPECT_EQ(dbghelp_find_symbol_address("libc.so.6", "no_such_routine"), nullptr);

    uint8_t signature[16];
    dbghelp_get_stack_signature(GetCurrentThreadId(), signature);
    uint8_t zero[16] = {};
    EXPECT_NE(memcmp(signature, zero, 16), 0);
}

TEST(Process, NamesAndDebugger) {
    char name[128];
    dbghelp_get_pid_name(getpid(), name, sizeof name);
    EXPECT_EQ(std::string(name).find("crashy_dbghelp_test"), 0u) << name;
    dbghelp_get_pid_name(-5, name, sizeof name);
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(dbghelp_is_debugger_connected());
}

}  // namespace
