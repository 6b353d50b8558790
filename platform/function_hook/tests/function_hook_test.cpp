#include "platform/function_hook.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Routines whose first instructions read a global through the instruction pointer and call
// another routine, so that the moved instructions need their displacements adjusted.
int g_base = 40;

__attribute__((noinline)) int Helper(int x) {
    __asm__ volatile("");
    return x + 1;
}

__attribute__((noinline)) int Original(int x) {
    return Helper(x) + g_base;
}

int (*g_reenter)(int) = nullptr;
int g_replacementCalls = 0;

int Replacement(int x) {
    ++g_replacementCalls;
    return g_reenter(x) * 2;
}

TEST(FunctionHook, RedirectsAndReentersTheOriginal) {
    ASSERT_EQ(Original(1), 42);
    void* reenter = nullptr;
    ASSERT_EQ(platform::function_hook::Override(reinterpret_cast<void*>(&Original),
                                                reinterpret_cast<void*>(&Replacement), &reenter),
              platform::function_hook::Result::Ok);
    g_reenter = reinterpret_cast<int (*)(int)>(reenter);
    int (*volatile call)(int) = &Original;
    EXPECT_EQ(call(1), 84);
    EXPECT_EQ(g_replacementCalls, 1);
    EXPECT_EQ(g_reenter(2), 43);
}

// The C library's routines are reached through their jump stubs and start with
// instruction-pointer-relative instructions too.
int (*g_labsReenter)(int) = nullptr;
int AbsReplacement(int x) {
    return g_labsReenter(x) + 1000;
}

TEST(FunctionHook, HooksACLibraryRoutine) {
    void* reenter = nullptr;
    int (*volatile absRoutine)(int) = &abs;
    ASSERT_EQ(platform::function_hook::Override(reinterpret_cast<void*>(absRoutine),
                                                reinterpret_cast<void*>(&AbsReplacement), &reenter),
              platform::function_hook::Result::Ok);
    g_labsReenter = reinterpret_cast<int (*)(int)>(reenter);
    EXPECT_EQ(absRoutine(-5), 1005);
}

TEST(FunctionHook, RefusesBadArguments) {
    void* reenter = nullptr;
    EXPECT_EQ(platform::function_hook::Override(nullptr, reinterpret_cast<void*>(&Replacement), &reenter),
              platform::function_hook::Result::InvalidArgument);
    EXPECT_EQ(platform::function_hook::Override(reinterpret_cast<void*>(&Helper), nullptr, &reenter),
              platform::function_hook::Result::InvalidArgument);
}

// A routine that returns within its first bytes cannot take the jump.
extern "C" void TinyRoutine();
__asm__(".text\n.globl TinyRoutine\nTinyRoutine:\n ret\n nop\n nop\n nop\n nop\n nop\n");

TEST(FunctionHook, RefusesARoutineTooShort) {
    void* reenter = nullptr;
    EXPECT_EQ(platform::function_hook::Override(reinterpret_cast<void*>(&TinyRoutine),
                                                reinterpret_cast<void*>(&Replacement), &reenter),
              platform::function_hook::Result::UndecodableInstruction);
}

}  // namespace
