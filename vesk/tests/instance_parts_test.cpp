// The instance's own calls that reach one of its parts: the dynamic container it opens in its
// storage folder and the eviction the format readers ask of it, a file handle's read, the patch
// records of its file-manifest cache, and the downloader's limit.
#include <gtest/gtest.h>
#include <vesk/memory.h>
#include <vesk/vesk.h>
#include "container/container.h"
#include "container/memory_container.h"
#include "download/download_queue.h"
#include "instance/instance.h"
#include "instance/instance_reads.h"
#include "instance/instance_services.h"

#include <testlog.h>

#include <filesystem>
#include <vector>

#include "support/file_manifest_build.h"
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
    EXPECT_EQ(veskInvalidParameter,
              veskInstanceInitializeContainerDynamic(instance, dir.Path().c_str(), 0, 8, 0, 0, false, ~0ull, false));
    EXPECT_TRUE(testlog::Contains("Failed to initialize container. Aio must be initialized first."));
    aioResult r;
    instance.aio = aioInstanceCreate(aioInstanceDesc{}, &r);
    ASSERT_EQ(veskSuccess,
              veskInstanceInitializeContainerDynamic(instance, dir.Path().c_str(), 0, 8, 0, 0, false, ~0ull, false));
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

// The patch record look-up's question to the instance: the entry's records, the first ones when the
// entry has more than there is room for.
TEST(InstanceParts, TheInstanceAnswersWithTheFileManifestEntrysFirstRecords) {
    fmbuild::Fixture fx;
    veskInstance instance;
    instance.fileManifestCache = fx.cache.get();
    unsigned several = 0;
    for (const fmbuild::PathFact& f : fmbuild::GetBuild().paths) {
        veskFileInfo info{};
        ASSERT_EQ(fx.cache->GetFileInfo(f.path.c_str(), info, true), veskSuccess);
        veskFileBsDiffPatchRecord all[32], some[32];
        const uint32_t n = fx.cache->GetFilePatchRecords(all, 32, info.patchId);
        for (uint32_t capacity : {32u, 1u}) {
            const uint32_t expected = n < capacity ? n : capacity;
            ASSERT_EQ(veskInstanceGetFileManifestPatchRecords(&instance, info, some, capacity), expected) << f.path;
            for (uint32_t i = 0; i < expected; ++i) {
                EXPECT_EQ(some[i].sourceKey, all[i].sourceKey) << f.path;
                EXPECT_EQ(some[i].patchKey, all[i].patchKey) << f.path;
            }
        }
        several += n > 1;
    }
    EXPECT_GT(several, 0u);
    instance.fileManifestCache = nullptr;
    veskFileInfo none{};
    veskFileBsDiffPatchRecord records[4];
    EXPECT_EQ(veskInstanceGetFileManifestPatchRecords(&instance, none, records, 4), 0u);
}

// The public call reaches the download queue only on an initialised instance.
TEST(InstanceParts, TheDownloaderLimitNeedsAnInitializedInstance) {
    veskInstance instance;
    instance.downloadQueue->SetThroughputLimit(0);
    testlog::Clear();
    veskDownloaderSetThroughputLimit(nullptr, 1);
    veskDownloaderSetThroughputLimit(&instance, 1);  // not initialised
    EXPECT_EQ(0u, instance.downloadQueue->GetThroughputLimit());
    instance.initialized = true;
    veskDownloaderSetThroughputLimit(&instance, 2);
    EXPECT_EQ(2000u, instance.downloadQueue->GetThroughputLimit());
}

}  // namespace
