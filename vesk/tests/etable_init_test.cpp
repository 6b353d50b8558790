// Loading an encoding table through the operation: header, five sections in one read batch, e-spec
// index. The tables are the fixture writer's, stored uncompressed in a memory container.
#include <gtest/gtest.h>
#include <oc/md5.h>
#include <vesk/instance_params.h>
#include "async_state/async_etable_init.h"
#include "async_state/async_state.h"
#include "container/memory_container.h"
#include "file_streamer/read_queue.h"
#include "instance/instance.h"

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"
#include "testlog.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

struct Loader {
    veskInstance instance;
    veskMemoryContainer* container;
    veskEncodingTableReader reader{g_veskPersistentMemoryAllocator};
    Loader() {
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, 2, ~0ull, ocThreadPriorityNormal));
        container = g_veskPersistentMemoryAllocator.New<veskMemoryContainer>();
        instance.container = container;
        instance.readQueue->Initialize(16);
    }
    // Stored under a key of its own; e-spec "n": the stored bytes are the file.
    veskFileInfo Store(const fixtures::Bytes& bytes) {
        veskFileInfo info{};
        ocMD5 md5;
        md5.Data(bytes.data(), bytes.size());
        ocHash128 digest;
        md5.Done(digest);
        std::memcpy(info.encodingKey.bytes, digest.bytes, 16);
        info.contentKey = info.encodingKey;
        info.decodedSize = info.encodedSize = uint32_t(bytes.size());
        info.espec = "n";
        info.eKeySize = 16;
        if (!bytes.empty()) {
            EXPECT_EQ(veskSuccess, container->ReserveAndWriteFile(info.encodingKey, bytes.data(),
                                                                   uint32_t(bytes.size())));
        }
        return info;
    }
    veskResult Load(const veskFileInfo& info, bool cancelFirst = false) {
        veskAsyncOp op;
        {
            auto state = instance.async->Start<veskAsyncETableInitState>(nullptr, nullptr);
            op = state->m_op;
            if (cancelFirst) state->RequestCancel();
            state->Start(info, &reader, 0);
        }
        return veskAsyncOpGetResult(&instance, op, nullptr);
    }
};

TEST(ETableInit, LoadsAndRefusesTables) {
    const std::string dir = mfix::Dir();
    const fixtures::Bytes table = fixtures::ReadFile(dir + "/en_small.bin");
    ASSERT_GT(table.size(), 22u);
    Loader l;
    const veskFileInfo good = l.Store(table);
    ASSERT_EQ(veskSuccess, l.Load(good));
    EXPECT_TRUE(l.reader.IsReady());
    EXPECT_GT(l.reader.GetESpecCount(), 0u);
    // Loading again drops the old table first and ends the same.
    ASSERT_EQ(veskSuccess, l.Load(good));
    EXPECT_TRUE(l.reader.IsReady());

    fixtures::Bytes badMagic = table;
    badMagic[0] ^= 0xFF;
    fixtures::Bytes cut(table.begin(), table.begin() + 12);
    // A header whose sections reach past the file: the first page count made huge.
    const struct {
        const char* name;
        veskFileInfo info;
        veskResult result;
        const char* message;
    } rows[] = {
        {"decoded size 0", l.Store({}), veskInvalidParameter, nullptr},
        {"shorter than the header", l.Store(cut), veskTruncated, nullptr},
        {"another magic", l.Store(badMagic), veskTruncated, "Failed to parse encoding table header."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testlog::Clear();
        EXPECT_EQ(row.result, l.Load(row.info));
        EXPECT_FALSE(l.reader.IsReady());
        if (row.message) {
            EXPECT_TRUE(testlog::Contains(row.message));
        }
    }
    // A cancel before the start resolves at once.
    EXPECT_EQ(veskCancelled, l.Load(good, true));
    EXPECT_FALSE(l.reader.IsReady());
}

TEST(ETableInit, ATableWhoseSectionsRunPastTheFileIsADataError) {
    const std::string dir = mfix::Dir();
    fixtures::Bytes table = fixtures::ReadFile(dir + "/en_small.bin");
    Loader l;
    // The sections are read back to back after the header: a file cut inside the last one cannot
    // hold what the header describes.
    table.resize(table.size() - 8);
    const veskFileInfo info = l.Store(table);
    testlog::Clear();
    EXPECT_EQ(veskDataError, l.Load(info));
    EXPECT_TRUE(testlog::Contains("Invalid encoding table header."));
    EXPECT_FALSE(l.reader.IsReady());
}

}  // namespace
