// The instance's own calls that reach one of its parts: the dynamic container it opens in its
// storage folder and the eviction the format readers ask of it, a file handle's read, and the
// downloader's limit.
#include <gtest/gtest.h>
#include <vesk/vesk.h>
#include <vesk/memory.h>
#include "container/container.h"
#include "container/memory_container.h"
#include "instance/instance.h"
#include "instance/instance_reads.h"
#include "instance/instance_services.h"

#include <testlog.h>

#include <filesystem>
#include <vector>

#include "support/fixtures.h"
#include "support/qelt_fixtures.h"

namespace {

veskKey K(unsigned n) {
    veskKey k{};
    for (int i = 0; i < 9; ++i) k.bytes[i] = static_cast<unsigned char>((n * 37 + i * 11 + 1) & 0xFF);
    k.bytes[0] = static_cast<unsigned char>(n + 1);
    k.bytes[15] = 0x5A;
    return k;
}

TEST(InstanceParts, TheInstanceOpensItsContainerInTheDataFolder) {
    qeltest::TempDir dir;
    veskInstance instance;
    EXPECT_EQ(veskInvalidParameter, veskInstanceInitializeContainerDynamic(instance, dir.Path().c_str(), 0, 8, 0, 0,
                                                                           false, ~0ull, false));
    EXPECT_TRUE(testlog::Contains("Failed to initialize container. Aio must be initialized first."));
    aioResult r;
    instance.aio = aioInstanceCreate(aioInstanceDesc{}, &r);
    ASSERT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(instance, dir.Path().c_str(), 0, 8, 0, 0, false,
                                                                  ~0ull, false));
    ASSERT_NE(nullptr, instance.container);
    EXPECT_EQ(veskContainerTypeDynamic, instance.container->GetType());
    std::vector<unsigned char> data(9000, 6);
    ASSERT_EQ(veskSuccess, instance.container->ReserveAndWriteFile(K(1), data.data(), 9000));
    EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/data/data.000"));
    // The format readers' eviction reaches the container.
    EXPECT_EQ(veskSuccess, veskInstanceRemoveFileSpan(&instance, K(1), 4096, 1ull << 40));
    veskSpan s{};
    ASSERT_EQ(1u, instance.container->GetNonResidentFileSpans(K(1), &s, 1, veskSpan{0, 9000}));
    EXPECT_EQ((veskSpan{4096, 9000 - 4096}), s);
    veskInstanceDestroyContainer(instance);
    aioInstanceDestroy(instance.aio);
    instance.aio = nullptr;
}

// A file handle reads through its instance's container and keys.
TEST(InstanceParts, AFileHandleReadsThroughItsInstance) {
    const fixtures::Set& set = fixtures::Krne();
    veskInstance instance;
    auto* container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
    instance.container = container;  // the instance destroys it
    instance.keyGetterFunc = fixtures::KeyGetter;
    instance.keyGetterContext = const_cast<fixtures::Set*>(&set);
    for (const fixtures::File& f : set.files)
        ASSERT_EQ(veskSuccess, container->ReserveAndWriteFile(f.eKey, f.encoded.data(), uint32_t(f.encoded.size())));
    const fixtures::File& f = set.Get("one_z");
    veskFileHandle handle;
    handle.instance = &instance;
    handle.info.encodingKey = f.eKey;
    handle.info.eKeySize = 16;
    handle.info.decodedSize = f.decodedSize;
    handle.info.encodedSize = uint32_t(f.encoded.size());
    handle.info.espec = f.ESpecOrNull();
    std::vector<unsigned char> out(handle.info.decodedSize);
    uint32_t read = 0;
    EXPECT_EQ(veskSuccess, veskFileHandleRead(&handle, out.data(), 0, 0, read, 0));
    EXPECT_EQ(f.decodedSize, read);
}

// The public call reaches the download queue only on an initialised instance.
TEST(InstanceParts, TheDownloaderLimitNeedsAnInitializedInstance) {
    veskInstance instance;
    instance.downloadQueue.SetThroughputLimit(0);
    testlog::Clear();
    veskDownloaderSetThroughputLimit(nullptr, 1);
    veskDownloaderSetThroughputLimit(&instance, 1);  // not initialised
    EXPECT_EQ(0u, instance.downloadQueue.GetThroughputLimit());
    instance.initialized = true;
    veskDownloaderSetThroughputLimit(&instance, 2);
    EXPECT_EQ(2000u, instance.downloadQueue.GetThroughputLimit());
}

}  // namespace
