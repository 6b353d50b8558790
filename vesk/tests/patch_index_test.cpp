// The patch index reader against indexes and kept records of the independent fixture writer
// (tools/patch_index_fixtures), with and without a memory container holding the resident keys.
#include <gtest/gtest.h>
#include <testlog.h>
#include <vesk/memory.h>
#include "container/container.h"
#include "container/memory_container.h"
#include "patch/patch_index.h"
#include "statsd/metrics.h"

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/manifest_fixtures.h"

namespace {

using mfix::Split;
using mfix::FromHex;
using mfix::Hex;

// Turns null into "-", the mark the case file uses for an absent text, so both sides can be
// compared as strings.
std::string Text(const char* s) {
    return s ? s : "-";
}

// What one way of opening an index must yield. The three lists keep the words of the case file as
// they are, with the key to look up first; counts holds the BSDiff, block diff and re-encode
// totals in that order.
struct Mode {
    std::string name;
    std::vector<std::vector<std::string>> bs, bd, re;
    uint32_t counts[3] = {};
    std::vector<std::string> telemetry;
};

// One index file with its expected outcome. A result of 0 means it must load and match its modes;
// another value means it must be refused with the given message.
struct Index {
    std::string file, message;
    int result;
    std::set<std::string> resident;
    std::vector<Mode> modes;
};

std::string Dir() {
    return mfix::WriterDir(PARLON_SOURCE_DIR, PARLON_BINARY_DIR, "tools/patch_index_fixtures/patch_index_fixtures.py",
                           "patch_index", 0);
}

// Parses the case list once, on first use, and shares it between tests. A line belongs to the
// latest index or mode above it, so an index line must come before its resident and mode lines,
// and a mode line before its records, counts and telemetry.
const std::vector<Index>& Cases() {
    static const std::vector<Index> cases = [] {
        std::vector<Index> out;
        std::ifstream in(Dir() + "/cases.txt");
        std::string line;
        while (std::getline(in, line)) {
            auto p = Split(line);
            if (p[0] == "index") {
                // The line gives the file name, then the result, then the message, while the
                // struct takes the message second. A "-" stands for no message.
                out.push_back(Index{p[1], p[3] == "-" ? "" : p[3], std::stoi(p[2]), {}, {}});
            } else if (p[0] == "resident") {
                out.back().resident.insert(p[1]);
            } else if (p[0] == "mode") {
                out.back().modes.push_back(Mode{p[1], {}, {}, {}, {}, {}});
            } else if (p[0] == "bs" || p[0] == "bd" || p[0] == "re") {
                Mode& m = out.back().modes.back();
                auto& list = p[0] == "bs" ? m.bs : p[0] == "bd" ? m.bd : m.re;
                list.emplace_back(p.begin() + 1, p.end());
            } else if (p[0] == "counts") {
                for (int i = 0; i < 3; ++i) out.back().modes.back().counts[i] = uint32_t(std::stoul(p[1 + i]));
            } else if (p[0] == "telemetry") {
                // The case file holds only the block id, and the full line is built here: id 4
                // becomes "patch_index_unknown_block_id|block_id=4|".
                out.back().modes.back().telemetry.push_back("patch_index_unknown_block_id|block_id=" + p[1] + "|");
            }
        }
        return out;
    }();
    return cases;
}

struct Telemetry {
    std::vector<std::string> lines;
};

// The context is the Telemetry object registered with the metrics. The text is copied into a
// string, so the line need not outlive the call.
void CollectTelemetry(void* context, veskInstance*, const char* line) {
    static_cast<Telemetry*>(context)->lines.push_back(line);
}

veskKey Key(const std::string& hex) {
    return fixtures::KeyFromHex(hex);
}

TEST(PatchIndex, KeepsTheWritersRecordsInEveryMode) {
    unsigned checked = 0;
    for (const Index& ix : Cases()) {
        if (ix.result != 0) continue;
        fixtures::Bytes bytes = fixtures::ReadFile(Dir() + "/" + ix.file);
        for (const Mode& m : ix.modes) {
            SCOPED_TRACE(ix.file + " mode " + m.name);
            // The resident keys are empty files of a memory container.
            veskMemoryContainer container;
            for (const std::string& hex : ix.resident) container.ReserveFile(Key(hex), 0);
            veskMetrics metrics(nullptr);
            Telemetry telemetry;
            // Registered before Initialize, because the telemetry compared below is sent while the
            // index is being loaded.
            metrics.SetReportTelemetryFunc(CollectTelemetry, &telemetry);
            veskContainer* stored = &container;
            // Mode "none" passes empty services, so the reader has neither a residency check nor
            // metrics to report to. The other modes ask the container about resident keys.
            const veskPatchIndexServices services =
                m.name == "none" ? veskPatchIndexServices{}
                                 : veskPatchIndexServices{veskContainerIsFileResident, stored, &metrics};
            // The last field is 1 for mode "filter" alone, so the remaining modes show what is
            // kept when it is 0.
            veskPatchIndexParams params{services, bytes.data(), uint32_t(bytes.size()), uint8_t(m.name == "filter")};
            veskPatchIndexBinaryReader reader;
            testlog::Clear();
            ASSERT_EQ(reader.Initialize(params), veskSuccess);
            EXPECT_EQ(reader.GetBSDiffRecordCount(), m.counts[0]);
            EXPECT_EQ(reader.GetBlockDiffRecordCount(), m.counts[1]);
            EXPECT_EQ(reader.GetReEncodeRecordCount(), m.counts[2]);
            for (const auto& w : m.bs) {
                // Records are found by the key in the first column; the remaining columns are the
                // expected fields in the order checked below.
                const veskFileBsDiffPatchRecord* r = reader.FindBSDiffRecord(Key(w[0]));
                ASSERT_NE(r, nullptr) << w[0];
                EXPECT_EQ(Hex(r->sourceKey), w[1]);
                EXPECT_EQ(r->sourceDecodedSize, std::stoul(w[2]));
                // Spec texts are hex in the case file, apart from the "-" for none, and have to be
                // decoded before they are compared.
                EXPECT_EQ(Text(r->sourceESpec), w[3] == "-" ? "-" : FromHex(w[3]));
                EXPECT_EQ(r->secondSourceSize, std::stoul(w[4]));
                EXPECT_EQ(Hex(r->patchKey), w[5]);
                EXPECT_EQ(r->patchDecodedSize, std::stoul(w[6]));
                EXPECT_EQ(r->patchEncodedSize, std::stoul(w[7]));
                EXPECT_EQ(Text(r->patchESpec), w[8] == "-" ? "-" : FromHex(w[8]));
                // One column gives the key size for both the source and the patch key.
                EXPECT_EQ(r->sourceKeySize, std::stoul(w[9]));
                EXPECT_EQ(r->patchKeySize, std::stoul(w[9]));
            }
            for (const auto& w : m.bd) {
                const veskFileBlockDiffPatchRecord* r = reader.FindBlockDiffRecord(Key(w[0]));
                ASSERT_NE(r, nullptr) << w[0];
                EXPECT_EQ(Hex(r->baseKey), w[1]);
                EXPECT_EQ(r->baseSize, std::stoul(w[2]));
                EXPECT_EQ(Hex(r->patchKey), w[3]);
                EXPECT_EQ(r->patchDecodedSize, std::stoul(w[4]));
                EXPECT_EQ(r->patchEncodedSize, std::stoul(w[5]));
                EXPECT_EQ(Text(r->patchESpec), w[6] == "-" ? "-" : FromHex(w[6]));
                EXPECT_EQ(r->targetSize, std::stoul(w[7]));
                EXPECT_EQ(r->keySize, std::stoul(w[8]));
                EXPECT_EQ(r->baseESpec, nullptr);
                EXPECT_TRUE(reader.ShouldFilterBlockDiffPatch(Key(w[0]), *r));  // already stored
            }
            for (const auto& w : m.re) {
                const veskFileReEncodePatchRecord* r = reader.FindReEncodeRecord(Key(w[0]));
                ASSERT_NE(r, nullptr) << w[0];
                EXPECT_EQ(Hex(r->sourceKey), w[1]);
                EXPECT_EQ(r->sourceSize, std::stoul(w[2]));
                EXPECT_EQ(r->extraSize1, std::stoul(w[3]));
                EXPECT_EQ(r->extraSize2, std::stoul(w[4]));
                EXPECT_EQ(Text(r->espec), w[5] == "-" ? "-" : FromHex(w[5]));
            }
            EXPECT_EQ(telemetry.lines, m.telemetry);
            // Blocks with an unknown id are logged and passed over. Loading still succeeds, and
            // the known blocks around them still give their records.
            EXPECT_TRUE(testlog::Contains("Unknown Patch Index block. BlockId:4"));
            EXPECT_TRUE(testlog::Contains("vesk|4|Unknown Patch Index block. BlockId:10"));  // format byte
            ++checked;
            // EXPECT failures do not end a test, so this leaves after the first mode that fails
            // instead of repeating its errors for the later ones.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // A missing or empty case file would run the loops zero times and pass; this floor turns that
    // into a failure.
    EXPECT_GE(checked, 12u);
}

TEST(PatchIndex, DeclaredSizesAreChecked) {
    for (const Index& ix : Cases()) {
        if (ix.result == 0) continue;
        SCOPED_TRACE(ix.file);
        fixtures::Bytes bytes = fixtures::ReadFile(Dir() + "/" + ix.file);
        // An exact-size copy, so that reading past the index is caught.
        std::vector<unsigned char> exact(bytes.begin(), bytes.end());
        veskPatchIndexBinaryReader reader;
        testlog::Clear();
        veskPatchIndexParams params{{}, exact.data(), uint32_t(exact.size()), 1};
        EXPECT_EQ(reader.Initialize(params), veskDataError);
        EXPECT_TRUE(testlog::Contains(ix.message)) << ix.message;
        // Records read before the bad size was met must not remain visible.
        EXPECT_EQ(reader.GetBSDiffRecordCount() + reader.GetBlockDiffRecordCount() + reader.GetReEncodeRecordCount(),
                  0u);
    }
}

// Tries each proper prefix of a good index, from 0 bytes up to one less than the full size, and
// expects a data error for all of them.
TEST(PatchIndex, EveryCutFailsOrStaysInside) {
    fixtures::Bytes full = fixtures::ReadFile(Dir() + "/pi_all.bin");
    ASSERT_FALSE(full.empty());
    for (size_t cut = 0; cut < full.size(); ++cut) {
        // The buffer is as long as the prefix, so a memory checker can see a read past it. For a
        // cut of 0 one byte is allocated, while the size passed on is still 0.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[cut ? cut : 1]);
        std::memcpy(exact.get(), full.data(), cut);
        veskPatchIndexBinaryReader reader;
        veskPatchIndexParams params{{}, exact.get(), uint32_t(cut), 0};
        EXPECT_EQ(reader.Initialize(params), veskDataError) << cut;
    }
}

TEST(PatchIndex, ReadPriority) {
    ocVector<veskPatchIndexDataBlock> d(g_veskTemporaryMemoryAllocator);
    // The ids are shuffled and include ones the reader does not know, such as 4.
    for (uint32_t id : {12u, 3u, 2u, 0u, 10u, 7u, 1u, 9u, 5u, 8u, 6u, 4u})
        d.EmplaceBack(veskPatchIndexDataBlock{id, 0});
    veskPatchIndexBinaryReader::SortBlocksByReadPriority(d);
    std::vector<uint32_t> ids;
    for (const auto& b : d) ids.push_back(b.blockId);
    // The first nine ids follow a fixed order that is not numeric. The last three come out as 0,
    // 4, 12 although they went in as 12, 0, 4, so they are ordered by id and not by their place in
    // the input.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 8, 7, 2, 10, 6, 5, 9, 3, 0, 4, 12}));
}

}  // namespace
