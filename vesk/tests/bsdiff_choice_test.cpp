// The whole-or-streamed choice of a binary-diff patch: limits, the 200 MiB cutoff, bases that
// cannot stream, the insufficient-memory count, and whole-file memory summed without wrapping.
#include <gtest/gtest.h>
#include "patch/bsdiff_patch.h"
#include "statsd/metrics.h"

#include <string>
#include <vector>

namespace {

// Checks which form of applying a binary diff is picked and how much memory it is given. Each
// table row supplies sizes, encodings and a limit; the test builds the patch record and the target
// from them, asks for the choice once, and compares the result, the numbers and the metric line
// sent. A second test pins how an e-spec is classified, on which the ability to stream depends.
constexpr uint32_t MiB = 1u << 20;

// One row: the inputs, then the expected outcome. A whole of 0 means that the whole-file memory is
// not compared.
struct Case {
    const char* name;
    uint32_t limit;
    uint32_t targetDecoded, targetEncoded, baseDecoded, baseStored, patchDecoded, patchEncoded;
    const char* baseESpec;
    const char* patchESpec;
    bool v2;
    veskResult result;
    bool streamed;
    uint32_t budget, memoryUsed;
    uint64_t whole;
};

TEST(BsDiffChoice, WholeStreamedOrRefused) {
    const uint32_t cut = kVeskBsDiffStreamingApplicationCutoffSize;
    // Whole-file memory is the decoded target, base and patch, plus the encoded size of a "z"
    // patch: 4 + 4 + 4 = 12 MiB, or 12 MiB + 1000. When streaming, budget is the smaller of limit
    // and cutoff, and memoryUsed the smaller of limit and 600 MiB: a 1024 MiB limit gives 200 and
    // 600 MiB, a 10 MiB limit gives 10 for both. If streaming is impossible, a sum past the cutoff
    // is veskNotSupported, and one past just the limit is veskBufferTooSmall.
    const Case cases[] = {
        {"limit 15", 15, 4, 4, 4, 4, 4, 4, "b:4=n", nullptr, false, veskNotSupported, false, 0, 0, 0},
        {"limit 16", 16, 4, 4, 4, 4, 4, 4, "b:4=n", nullptr, false, veskSuccess, false, 12, 12, 12},
        {"exactly the cutoff goes whole", 1024 * MiB, 100 * MiB, 1000, 50 * MiB, 1000, 50 * MiB, 0, "b:{1M*=z}",
         nullptr, false, veskSuccess, false, cut, cut, cut},
        {"a byte more streams", 1024 * MiB, 100 * MiB, 1000, 50 * MiB, 1000, 50 * MiB + 1, 0, "b:{1M*=z}", nullptr,
         false, veskSuccess, true, cut, 600 * MiB, uint64_t(cut) + 1},
        {"a byte more without streaming", 1024 * MiB, 100 * MiB, 1000, 50 * MiB, 1000, 50 * MiB + 1, 0, "z",
         nullptr, false, veskNotSupported, false, 0, 0, uint64_t(cut) + 1},
        {"over the limit without streaming", 10 * MiB, 4 * MiB, 1000, 4 * MiB, 1000, 4 * MiB, 0, "z", nullptr,
         false, veskBufferTooSmall, false, 0, 0, 12 * MiB},
        {"streamed below the cutoff", 10 * MiB, 4 * MiB, 1000, 4 * MiB, 1000, 4 * MiB, 0, "b:{1M*=z}", nullptr,
         false, veskSuccess, true, 10 * MiB, 10 * MiB, 12 * MiB},
        {"plain base, plain patch streams", 10 * MiB, 4 * MiB, 1000, 4 * MiB, 4 * MiB, 4 * MiB, 0, "n", "n", false,
         veskSuccess, true, 10 * MiB, 10 * MiB, 12 * MiB},
        {"plain base, encoded patch", 10 * MiB, 4 * MiB, 1000, 4 * MiB, 4 * MiB, 4 * MiB, 1000, "n", "z", false,
         veskBufferTooSmall, false, 0, 0, 12 * MiB + 1000},
        {"plain base, full-file V2", 10 * MiB, 4 * MiB, 1000, 4 * MiB, 4 * MiB, 4 * MiB, 0, "n", nullptr, true,
         veskBufferTooSmall, false, 0, 0, 12 * MiB},
        // In 32 bits these sums wrap to about 1000 bytes and would choose whole files.
        {"sums past 4 GiB", 64 * MiB, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 1000, 0, "", nullptr,
         false, veskSuccess, true, 64 * MiB, 64 * MiB, 0x100000000ull + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veskFileBsDiffPatchRecord record{};
        record.sourceDecodedSize = c.baseDecoded;
        record.sourceESpec = c.baseESpec;
        record.patchDecodedSize = c.patchDecoded;
        record.patchEncodedSize = c.patchEncoded;
        record.patchESpec = c.patchESpec;
        veskFileInfo target{};
        target.decodedSize = c.targetDecoded;
        target.encodedSize = c.targetEncoded;
        // The same in every row, so the differences come from the base, the patch, v2 and the
        // sizes.
        target.espec = "b:{1M*=z}";
        std::vector<std::string> lines;
        // Declared after lines and so destroyed before it, which keeps the callback's context
        // valid. Both are new for each row, so no count carries over.
        veskMetrics metrics(nullptr);
        metrics.SetReportMetricFunc(
            [](void* context, veskInstance*, const char* line) {
                static_cast<std::vector<std::string>*>(context)->push_back(line);
            },
            &lines);
        veskBsDiffApplicationChoice choice;
        EXPECT_EQ(
            veskBsDiffChooseApplication(record, target, true, true, c.baseStored, c.v2, c.limit, &metrics, choice),
            c.result);
        // Only a lack of memory is counted; a row refused as veskNotSupported must send nothing.
        if (c.result == veskBufferTooSmall) {
            EXPECT_EQ(lines, std::vector<std::string>{"vesk.patch_file.bsdiff.insufficient_memory:1|c\n"});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // Compared for refused rows too, where the sum shows why the row was refused.
        if (c.whole) {
            EXPECT_EQ(choice.wholeMemory, c.whole);
        }
        // The remaining fields describe a form that was picked, so they are compared after success
        // alone.
        if (c.result != veskSuccess) continue;
        EXPECT_EQ(choice.streamed, c.streamed);
        EXPECT_EQ(choice.budget, c.budget);
        EXPECT_EQ(choice.memoryUsed, c.memoryUsed);
    }
}

TEST(BsDiffChoice, EncodingTypes) {
    // A null or empty e-spec counts as block-encoded, which is why the table's row with an empty
    // base e-spec can stream.
    EXPECT_EQ(veskBsDiffEncodingType(nullptr), veskEncodingBlock);
    EXPECT_EQ(veskBsDiffEncodingType(""), veskEncodingBlock);
    EXPECT_EQ(veskBsDiffEncodingType("n"), veskEncodingUncompressed);
    EXPECT_EQ(veskBsDiffEncodingType("z"), veskEncodingZLib);
    EXPECT_EQ(veskBsDiffEncodingType("b:{16K*=n}"), veskEncodingBlock);
}

}  // namespace
