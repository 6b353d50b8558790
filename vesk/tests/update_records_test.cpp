// The records that carry files between the operations of a build update.
#include <gtest/gtest.h>
#include <vesk/encoding_header_cache.h>
#include <vesk/file_metadata.h>

#include <vector>

TEST(UpdateRecords, PartiallyResidentFilesShareTheirHeader) {
    veskEncodingHeaderCache cache(4);
    veskKey key{};
    key.bytes[0] = 0x54;
    auto entry = cache.AddHeader(key, nullptr, nullptr);
    ASSERT_TRUE(entry);
    const int32_t base = entry->GetRefCount();

    veskUpdatePartiallyResidentFile whole;
    whole.fileInfo.encodingKey = key;
    whole.fileInfo.encodedSize = 5000;
    whole.span = {0, 5000};
    EXPECT_FALSE(whole.header);  // the whole file needs no header

    std::vector<veskUpdatePartiallyResidentFile> list;
    {
        veskUpdatePartiallyResidentFile part{whole.fileInfo, {100, 200}, entry};
        list.push_back(part);
        EXPECT_EQ(base + 2, entry->GetRefCount());
    }
    // The copy that is gone gave back its reference only; the list's copy and the cache keep it.
    EXPECT_EQ(base + 1, entry->GetRefCount());
    cache.Clear();
    entry.Reset();
    ASSERT_TRUE(list[0].header);
    EXPECT_EQ(1, list[0].header->GetRefCount());
    EXPECT_EQ(key, list[0].header->eKey);
    list.clear();
}
