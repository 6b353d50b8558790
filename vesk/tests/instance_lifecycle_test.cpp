// An instance's own asynchronous I/O and its destruction: everything it started ends with it.
#include <gtest/gtest.h>
#include <vesk/instance_params.h>
#include <vesk/memory.h>
#include "container/container.h"
#include "instance/instance.h"

#include <testlog.h>

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {
// Each entry of /proc/self/task is one live thread of this process; names starting with a dot are
// skipped so that "." and ".." don't add two to the count.
size_t ThreadCount() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
}  // namespace

TEST(InstanceLifecycle, OwnAioAndDestructionLeaveNoThread) {
    char tmpl[] = "/tmp/vesk-lifeXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // Taken before the instance exists, so a thread started by its I/O or task scheduler and still
    // alive after destruction makes the final count differ.
    const size_t threads = ThreadCount();
    veskInstance* instance = g_veskPersistentMemoryAllocator.New<veskInstance>();
    ASSERT_EQ(veskSuccess, veskInstanceInitializeAio(instance));
    EXPECT_TRUE(instance->ownsAio);
    EXPECT_EQ(veskInvalidParameter, veskInstanceInitializeAio(instance));
    ASSERT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(instance, 2, ~0ull, ocThreadPriorityNormal));
    // Needs the aio set up above; without it this call returns veskInvalidParameter.
    ASSERT_EQ(veskSuccess,
              veskInstanceInitializeContainerDynamic(*instance, tmpl, 0, 8, 0, 0, false, ~0ull, false));
    const char bytes[] = "resident";
    veskKey key{};
    key.bytes[0] = 1;
    // sizeof counts the terminating null, so 9 bytes are reserved and then written.
    ASSERT_EQ(veskSuccess, instance->container->ReserveFile(key, sizeof bytes));
    ASSERT_EQ(veskSuccess, instance->container->WriteFile(key, bytes, 0, sizeof bytes));
    // The container is still open here, and no part is shut down separately beforehand.
    veskInstanceDestroy(instance);
    EXPECT_EQ(threads, ThreadCount());

    // Emptied first so that the message found below can only come from the null call.
    testlog::Clear();
    veskInstanceDestroy(nullptr);
    EXPECT_TRUE(testlog::Contains("Instance not created or already destroyed. Invalid vesk instance was passed."));
    std::filesystem::remove_all(tmpl);
}
