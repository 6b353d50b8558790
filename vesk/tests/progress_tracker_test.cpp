// Progress sums of one priority: planned files, files in flight, retries and completions.
#include <gtest/gtest.h>
#include <vesk/update_progress.h>

void PrintTo(const veskUpdateProgress& p, std::ostream* os) {
    *os << "{" << p.written << ", " << p.total << ", " << p.downloaded << ", " << p.toDownload << "}";
}

namespace {

veskFileInfo File(unsigned char tag, uint32_t size) {
    veskFileInfo f{};
    f.encodingKey.bytes[0] = tag;
    f.encodedSize = size;
    f.eKeySize = 16;
    return f;
}

}  // namespace

TEST(ProgressTracker, AFileFromPlannedThroughProgressToComplete) {
    veskInflightProgressTracker t;
    const veskFileInfo a = File(1, 1000), b = File(2, 500);
    t.TrackContainerFile(a, 1000, 1000, 0, false);  // planned: sums only
    t.TrackContainerFile(b, 500, 500, 500, true);   // already resident
    EXPECT_EQ(0u, t.InflightCount());
    EXPECT_EQ((veskUpdateProgress{500, 1500, 0, 1000}), t.GetTotalProgress());
    EXPECT_FALSE(t.IsComplete());

    t.OnFileProgress(a.encodingKey, {400, 1000, 400, 1000});
    EXPECT_EQ(1u, t.InflightCount());
    EXPECT_EQ((veskUpdateProgress{900, 1500, 400, 1000}), t.GetTotalProgress());
    // Written equals total while the file is still in flight: not complete.
    t.OnFileProgress(a.encodingKey, {1000, 1000, 1000, 1000});
    EXPECT_EQ((veskUpdateProgress{1500, 1500, 1000, 1000}), t.GetTotalProgress());
    EXPECT_FALSE(t.IsComplete());
    t.OnFileComplete(a.encodingKey);
    EXPECT_TRUE(t.IsComplete());
    EXPECT_EQ((veskUpdateProgress{1500, 1500, 1000, 1000}), t.GetTotalProgress());
    // A file tracked only in the sums: completing it changes nothing.
    t.TrackContainerFile(File(3, 10), 10, 10, 0, false);
    const veskUpdateProgress before = t.GetTotalProgress();
    t.OnFileComplete(File(3, 10).encodingKey);
    EXPECT_EQ(before, t.GetTotalProgress());
}

TEST(ProgressTracker, RetriesKeepTheBytesAlreadyReceived) {
    veskInflightProgressTracker t;
    const veskFileInfo a = File(1, 1000);
    t.TrackContainerFile(a, 1000, 1000, 0, false);
    t.OnFileProgress(a.encodingKey, {600, 1000, 600, 1000});
    t.TrackRetry(a, 1000, 200);  // 600 received are abandoned, 200 kept
    EXPECT_EQ((veskUpdateProgress{200, 1000, 600, 800 + 600}), t.GetTotalProgress());
    // A retry of a planned file replaces its share of the sums.
    const veskFileInfo b = File(2, 300);
    t.TrackContainerFile(b, 300, 300, 0, false);
    t.TrackRetry(b, 300, 0);
    EXPECT_EQ((veskUpdateProgress{200, 1300, 600, 1700}), t.GetTotalProgress());
    EXPECT_EQ(2u, t.InflightCount());
}

TEST(ProgressTracker, MakeResidentProgressAndKeysOnTheirFirstNineBytes) {
    veskInflightProgressTracker t;
    veskFileInfo a = File(1, 1000);
    t.TrackContainerFile(a, 400, 1000, 600, false);  // partly resident: an entry
    EXPECT_EQ((veskUpdateProgress{600, 1000, 0, 400}), t.GetTotalProgress());
    EXPECT_FALSE(t.OnFileMakeResidentProgress(a, 0, 400));
    EXPECT_TRUE(t.OnFileMakeResidentProgress(a, 100, 400));
    EXPECT_EQ((veskUpdateProgress{700, 1000, 100, 400}), t.GetTotalProgress());
    EXPECT_FALSE(t.OnFileMakeResidentProgress(File(9, 1), 1, 1));  // not in flight
    veskFileInfo alias = a;
    alias.encodingKey.bytes[12] = 0x77;  // same first 9 bytes: the same file
    EXPECT_TRUE(t.OnFileMakeResidentProgress(alias, 400, 400));
    t.OnFileComplete(alias.encodingKey);
    EXPECT_TRUE(t.IsComplete());
    EXPECT_EQ((veskUpdateProgress{1000, 1000, 400, 400}), t.GetTotalProgress());
}

TEST(ProgressTracker, LooseAndContainerlessFiles) {
    veskInflightProgressTracker t;
    veskKey k{};
    k.bytes[0] = 5;
    t.TrackLooseFile(k, 80, 100, 80, 100, 0, 0, false);  // planned
    t.TrackDuplicateLooseFile(100);
    EXPECT_EQ((veskUpdateProgress{0, 200, 0, 80}), t.GetTotalProgress());
    t.CompleteDuplicateLooseFile(100);
    veskKey c{};
    c.bytes[0] = 6;
    t.TrackContainerlessFile(c, 50, 70, 10);
    t.OnContainerlessFileProgressStep(c, 5);
    t.OnContainerlessFileProgress(c, {40, 70, ~uint64_t(0), 0});  // written only
    EXPECT_EQ((veskUpdateProgress{140, 270, 0, 130}), t.GetTotalProgress());
    t.OnContainerlessFileProgress(c, {70, 70, 50, 50});
    t.OnFileComplete(c);
    EXPECT_EQ((veskUpdateProgress{170, 270, 50, 130}), t.GetTotalProgress());
}
