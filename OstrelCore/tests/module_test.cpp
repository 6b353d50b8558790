#include "Ostrel/Module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

using Ostrel::Using::DependsOn;
using Ostrel::Using::Register;
using Ostrel::Using::ScopedUse;
namespace SU = System_Using;

namespace {

// The exit scenario below runs in a child copy of this program, started with OSTREL_MODULE_CHILD set.
// Its objects are built before main and torn down by the real exit sequence.
void Say(const char* what) {
    ssize_t r = write(1, what, std::strlen(what));
    (void)r;
}

int g_runs[4];
void StopA() {
    ++g_runs[0];
    Say("A\n");
}
void StopB() {
    ++g_runs[1];
    Say("B\n");
}
void StopFile() {
    ++g_runs[2];
    Say("File\n");
}
void StopMemory() {
    ++g_runs[3];
    Say("Memory\n");
}

struct ExitScenario {
    ExitScenario() {
        if (!std::getenv("OSTREL_MODULE_CHILD")) return;
        // The program's start-up registration holds the library's own modules: the scenario uses
        // modules of its own in their roles.
        static ScopedUse file("Probe::File");
        Register("Probe::File", StopFile);
        static ScopedUse memory("Probe::Memory");
        Register("Probe::Memory", StopMemory);
        // A is made first, so it is torn down last: B must still wait for A. Memory, used by B and
        // the global use, goes after B; File, made first of all, goes last.
        static ScopedUse a("Module::A");
        Register("Module::A", StopA);
        static ScopedUse b("Module::B");
        Register("Module::B", StopB);
        DependsOn("Module::A", "Module::B");
        DependsOn("Module::B", "Probe::Memory");
        // In the role of the global use.
        static ScopedUse global("Probe::GlobalUse");
        DependsOn("Probe::GlobalUse", "Probe::File");
        DependsOn("Probe::GlobalUse", "Probe::Memory");
        std::atexit([] {
            char counts[64];
            std::snprintf(counts, sizeof counts, "runs %d %d %d %d\n", g_runs[0], g_runs[1], g_runs[2],
                          g_runs[3]);
            Say(counts);
        });
        Say("started\n");
        std::exit(0);
    }
} s_exitScenario;

std::string RunChild() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    FILE* p = popen(("OSTREL_MODULE_CHILD=1 '" + std::string(exe) + "'").c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (size_t got = fread(buf, 1, sizeof buf, p)) out.append(buf, got);
    EXPECT_EQ(pclose(p), 0);
    return out;
}

int g_order[8];
int g_orderCount = 0;
void First() {
    g_order[g_orderCount++] = 1;
}
void Second() {
    g_order[g_orderCount++] = 2;
}
int g_onceRuns = 0;
void Once() {
    ++g_onceRuns;
}

}  // namespace

TEST(ModuleRegistryTest, ShutsDownInDependencyOrderAtExitEachOnce) {
    const std::string out = RunChild();
    // The atexit line comes first: it was registered after the uses were made.
    EXPECT_EQ(out, "started\nruns 0 0 0 0\nA\nB\nMemory\nFile\n");
}

TEST(ModuleRegistryTest, InternIsIdempotent) {
    SU::use* a = SU::Intern("Test::Intern");
    ASSERT_NE(a, nullptr);
    const char* stored = a->name;
    EXPECT_STREQ(stored, "Test::Intern");
    EXPECT_EQ(SU::Intern("Test::Intern"), a);
    EXPECT_EQ(SU::Intern("Test::Intern")->name, stored);
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(a->shutdown, &SU::RegisterNull);
    EXPECT_EQ(SU::Find("Test::Intern"), a);
    EXPECT_EQ(SU::Find("Test::NeverInterned"), nullptr);
    SU::use* b = SU::Intern("Test::Intern2");
    EXPECT_EQ(b->id, a->id + 1);
}

TEST(ModuleRegistryTest, HashTable) {
    EXPECT_EQ(SU::Hash::Hash32(""), 0x01000193u);
    // "jMANwF" hashes to 0 and is kept under 1.
    EXPECT_EQ(SU::Hash::Hash32("jMANwF"), 1u);
    SU::Hash h{};
    EXPECT_TRUE(h.Insert("jMANwF", 3));
    EXPECT_FALSE(h.Insert("jMANwF", 4));
    int16_t id = -1;
    EXPECT_TRUE(h.Find("jMANwF", id));
    EXPECT_EQ(id, 3);
    uint32_t slot = 99;
    EXPECT_TRUE(h.FindSlot("jMANwF", slot));
    EXPECT_EQ(slot, 1u);
    // Names landing in the same slot probe onwards, wrapping from 63 to 0.
    std::string names[3];
    int found = 0;
    for (int i = 0; found < 3 && i < 100000; ++i) {
        std::string n = "n" + std::to_string(i);
        if (SU::Hash::Hash32(n.c_str()) % 64 == 63) names[found++] = n;
    }
    ASSERT_EQ(found, 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.Insert(names[i].c_str(), static_cast<int16_t>(10 + i)));
    EXPECT_TRUE(h.FindSlot(names[2].c_str(), slot));
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(h.used, 4u);
    EXPECT_FALSE(h.Find("absent", id));
    uint32_t cursor = 0;
    std::string seen;
    while (h.Next(cursor, id)) seen += std::to_string(id) + " ";
    EXPECT_EQ(seen, "11 3 12 10 ");
    SU::use* zero = SU::Intern("jMANwF");
    EXPECT_EQ(SU::Intern("jMANwF"), zero);
}

TEST(ModuleRegistryTest, DependsOnAddsOneLinkPerPair) {
    SU::use* a = SU::Intern("Test::DepA");
    SU::use* b = SU::Intern("Test::DepB");
    DependsOn("Test::DepA", "Test::DepB");
    DependsOn("Test::DepA", "Test::DepB");
    EXPECT_EQ(a->dependCount, 1);
    EXPECT_EQ(b->count, 1);
    ASSERT_NE(a->depends, nullptr);
    EXPECT_EQ(a->depends->id, b->id);
    EXPECT_EQ(a->depends->next, nullptr);
}

TEST(ModuleRegistryTest, GivingBackUsesRunsShutdownsInOrderOnce) {
    {
        ScopedUse b("Test::OrderB");
        Register("Test::OrderB", Second);
        {
            ScopedUse a("Test::OrderA");
            Register("Test::OrderA", First);
            DependsOn("Test::OrderA", "Test::OrderB");
        }
        // A went first: its shutdown ran, B still has its own use.
        ASSERT_EQ(g_orderCount, 1);
        EXPECT_EQ(g_order[0], 1);
        EXPECT_EQ(SU::Find("Test::OrderA")->shutdown, nullptr);
        EXPECT_EQ(SU::Find("Test::OrderB")->count, 1);
    }
    ASSERT_EQ(g_orderCount, 2);
    EXPECT_EQ(g_order[1], 2);

    {
        ScopedUse once("Test::Once");
        Register("Test::Once", Once);
    }
    SU::ShutdownAny();
    SU::ShutdownAny();
    EXPECT_EQ(g_onceRuns, 1);
}

TEST(ModuleRegistryTest, DependencyOutlivesReversedTeardown) {
    // B is given back first but must wait for A, which depends on it.
    static int order[2], n = 0;
    {
        ScopedUse a("Test::RevA");
        Register("Test::RevA", [] { order[n++] = 1; });
        ScopedUse b("Test::RevB");
        Register("Test::RevB", [] { order[n++] = 2; });
        DependsOn("Test::RevA", "Test::RevB");
    }
    ASSERT_EQ(n, 2);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
}

TEST(ModuleRegistryTest, FullRegistryIsRefusedNotOverrun) {
    // Fill the remaining records; past 32 modules Intern returns null and the scope objects cope.
    int made = 0;
    for (int i = 0; i < 40; ++i) {
        std::string name = "Test::Fill" + std::to_string(i);
        static char store[40][32];
        std::snprintf(store[i], sizeof store[i], "%s", name.c_str());
        if (SU::Intern(store[i])) ++made;
    }
    EXPECT_LT(made, 40);
    EXPECT_EQ(SU::Intern("Test::Overflow"), nullptr);
    EXPECT_EQ(Register("Test::Overflow", Once), nullptr);
    DependsOn("Test::Overflow", "Test::Intern");
    { ScopedUse u("Test::Overflow"); }
    SUCCEED();
}
