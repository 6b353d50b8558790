// Table files written by an independent python3 writer, read by the C++ tables, and files the C++
// flushed read back by the python3 reader (tools/qelt_storage/kmt.py).
#include <qelt/key_mapping_table.h>

#include <oc/tochars.h>

#include "support/qelt_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

template <typename Table>
struct Version;
template <>
struct Version<qelKeyMappingTable> {
    static constexpr int kNumber = 7;
    static constexpr uint32_t kKey = 9, kSlots = 2520, kRecord = 18, kPage = 512;
    static constexpr uint64_t kMultiple = 65536;
};
template <>
struct Version<qelKeyMappingTableV8> {
    static constexpr int kNumber = 8;
    static constexpr uint32_t kKey = 16, kSlots = 3100, kRecord = 32, kPage = 1024;
    static constexpr uint64_t kMultiple = 131072;
};

std::string Hex(const unsigned char* bytes, size_t n) {
    char buf[80];
    ocToHexString(buf, sizeof buf, bytes, n);
    return buf;
}

// The description of a table with keys of every kind and a log of every update type.
template <typename Table>
std::string MakeDescription(std::mt19937_64& rng, bool fullLog, int& sortedCount) {
    using V = Version<Table>;
    std::vector<std::vector<unsigned char>> keys(240);
    for (auto& k : keys) {
        k.resize(V::kKey);
        for (auto& b : k) b = uint8_t(rng());
    }
    std::sort(keys.begin(), keys.end());
    std::ostringstream sorted, updates;
    sortedCount = 0;
    struct Alloc {
        uint64_t offset, size;
    };
    std::vector<Alloc> allocs(keys.size());
    bool first = true;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t offset = uint64_t(i + 1) << 20, size = 30 + rng() % 50000;
        allocs[i] = {offset, size};
        const int kind = int(i % 4);
        if (kind == 3) continue;  // only in the log
        auto add = [&](uint64_t o, uint64_t s) {
            sorted << (first ? "" : ",") << "[\"" << Hex(keys[i].data(), V::kKey) << "\"," << o << "," << s << "]";
            first = false;
            ++sortedCount;
        };
        add(offset, size);
        if (kind == 1) add(0, 0);
        if (kind == 2) {
            const int spans = 1 + int(rng() % 24);
            uint64_t at = offset;
            for (int s = 0; s < spans && at < offset + size; ++s) {
                const uint64_t start = at + rng() % 500, len = 1 + rng() % 800;
                if (start + len > offset + size) break;
                add(start, len);
                at = start + len + 1;
            }
        }
    }
    // A full log: every slot of the pages behind this sorted section.
    const uint64_t u = (40 + uint64_t(sortedCount) * V::kRecord + 4095) / 4096 * 4096;
    const uint64_t end = (u + 30720 + V::kMultiple - 1) / V::kMultiple * V::kMultiple;
    const uint32_t slotsPerPage = V::kNumber == 7 ? 21 : 25;
    const uint32_t count = fullLog ? uint32_t((end - u) / V::kPage) * slotsPerPage : 700;
    for (uint32_t n = 0; n < count; ++n) {
        const size_t i = rng() % keys.size();
        int type = 1 + int(rng() % 7);
        uint64_t o = 0, s = 0;
        if (type == 1 || type == 2) {
            allocs[i] = {uint64_t(i + 1) << 20, 30 + rng() % 50000};
            o = allocs[i].offset, s = allocs[i].size;
        } else if (type == 6 || type == 7) {
            const uint64_t a = rng() % allocs[i].size;
            o = allocs[i].offset + a;
            s = rng() % (allocs[i].size - a + 1);
        }
        updates << (n ? "," : "") << "[\"" << Hex(keys[i].data(), V::kKey) << "\"," << o << "," << s << "," << type
                << "]";
    }
    return "{\"maxsize\": 1073741824, \"sorted\": [" + sorted.str() + "], \"updates\": [" + updates.str() + "]}";
}

template <typename Table>
struct Listing {
    using Span = typename Table::Span;
    struct Row {
        std::string key;
        Span w;
        int ws = 0, ds = 0;
    };
    std::vector<Row> rows;
    static bool Zero(void* ctx, const typename Table::Key& k, const Span& w, qelResidencyState ws, const Span&,
                     qelResidencyState) {
        static_cast<Listing*>(ctx)->rows.push_back({Hex(k.bytes, sizeof k.bytes), w, int(ws), 0});
        return true;
    }
    static bool Thirty(void* ctx, const typename Table::Key&, const Span&, qelResidencyState, const Span&,
                       qelResidencyState ds) {
        auto* l = static_cast<Listing*>(ctx);
        l->rows[l->at++].ds = int(ds);
        return true;
    }
    size_t at = 0;
};

// The C++ answers in the python reader's line format.
template <typename Table>
std::string Describe(const Table& table) {
    using Span = typename Table::Span;
    Listing<Table> l;
    EXPECT_EQ(table.EnumerateKeys(&Listing<Table>::Zero, &l, 0, false), qelResult::Success);
    EXPECT_EQ(table.EnumerateKeys(&Listing<Table>::Thirty, &l, 30, false), qelResult::Success);
    std::ostringstream out;
    for (const auto& row : l.rows) {
        typename Table::Key key;
        ocFromHexString(key.bytes, sizeof key.bytes, row.key.c_str());
        Span w;
        EXPECT_EQ(table.GetAllocatedSpan(key, w), qelResult::Success);
        EXPECT_EQ(w, row.w);
        Span spans[64];
        uint32_t count = 0;
        EXPECT_EQ(table.GetResidencySpans(key, true, spans, 64, count, Span{0, typename Table::SizeT(~0ull)}),
                  qelResult::Success);
        std::string list;
        for (uint32_t i = 0; i < count && i < 64; ++i)
            list += (i ? "," : "") + std::to_string(w.offset + spans[i].offset) + ":" +
                    std::to_string(w.offset + spans[i].offset + spans[i].size);
        out << row.key << " " << w.offset << " " << uint64_t(w.size) << " " << (list.empty() ? "-" : list) << " "
            << row.ws << " " << row.ds << "\n";
    }
    return out.str();
}

std::pair<std::string, std::string> SplitLayout(const std::string& text) {
    const size_t nl = text.find('\n');
    return {text.substr(0, nl), text.substr(nl + 1)};
}

template <typename Table>
class Interop : public ::testing::Test {};
using Tables = ::testing::Types<qelKeyMappingTable, qelKeyMappingTableV8>;
TYPED_TEST_SUITE(Interop, Tables);

TYPED_TEST(Interop, PythonFilesReadAndFlushedFilesReadBack) {
    using V = Version<TypeParam>;
    std::mt19937_64 rng(V::kNumber);
    for (bool fullLog : {false, true}) {
        qeltest::TempDir dir;
        int sortedCount = 0;
        const std::string table = MakeDescription<TypeParam>(rng, fullLog, sortedCount);
        {
            std::ofstream(dir.Join("table.json")) << table;
        }
        const std::string v = std::to_string(V::kNumber);
        std::string out;
        ASSERT_TRUE(qeltest::RunPython("kmt.py",
                                       "write " + v + " " + dir.Join("py.idx") + " 5 " + dir.Join("table.json"), out));
        ASSERT_TRUE(qeltest::RunPython("kmt.py", "read " + v + " " + dir.Join("py.idx") + " 5", out));
        const auto [pyLayout, pyKeys] = SplitLayout(out);

        for (qelDynamicOpenMode mode : {qelDynamicOpenReadWrite, qelDynamicOpenReadOnly}) {
            ocFile file;
            ASSERT_EQ(ocOpenFile(file, dir.Join("py.idx").c_str(), ocFileReadWrite), ocResult::Success);
            TypeParam table;
            table.Initialize(ocGetDefaultAllocator(), nullptr);
            ASSERT_EQ(table.Bind(file, mode, 5, 0), qelResult::Success);
            EXPECT_EQ(table.SortedCount(), uint32_t(sortedCount));
            EXPECT_EQ(table.GetMaxSize(), uint64_t(1) << 30);
            EXPECT_EQ(Describe(table), pyKeys) << "mode " << mode;
            if (fullLog) {
                typename TypeParam::Key k{};
                typename TypeParam::Span s{1, 1};
                EXPECT_EQ(table.UpdateKey(k, qelIndexUpdateAllocateResident, &s), qelResult::Canceled);
            }

            // Flushed by the C++, read back by python: same answers, an empty log.
            const std::string flushed = dir.Join("flushed" + std::to_string(mode) + ".idx");
            ocFile target;
            ASSERT_EQ(ocOpenFile(target, flushed.c_str(), ocFileReadWriteTruncate), ocResult::Success);
            ASSERT_EQ(table.FlushTo(target), qelResult::Success);
            ocCloseFile(target);
            ASSERT_TRUE(qeltest::RunPython("kmt.py", "read " + v + " " + flushed + " 5", out));
            const auto [layout, keys] = SplitLayout(out);
            EXPECT_EQ(keys, pyKeys);
            unsigned h, s, l, u, pages, size, used;
            ASSERT_EQ(std::sscanf(layout.c_str(), "layout h=%u S=%u L=%u U=%u pages=%u size=%u used=%u", &h, &s, &l, &u,
                                  &pages, &size, &used),
                      7);
            EXPECT_EQ(h, 16u);
            EXPECT_EQ(s, 32u);
            EXPECT_EQ(l % V::kRecord, 0u);
            EXPECT_EQ(u, (s + 8 + l + 4095) / 4096 * 4096);
            EXPECT_EQ(size, (u + 30720 + V::kMultiple - 1) / V::kMultiple * V::kMultiple);
            EXPECT_EQ(pages, (size - u) / V::kPage);
            EXPECT_EQ(used, 0u);

            // And the C++ binds its own flushed file to the same answers.
            ocFile again;
            ASSERT_EQ(ocOpenFile(again, flushed.c_str(), ocFileReadWrite), ocResult::Success);
            TypeParam reread;
            reread.Initialize(ocGetDefaultAllocator(), nullptr);
            ASSERT_EQ(reread.Bind(again, qelDynamicOpenReadWrite, 5, 0), qelResult::Success);
            EXPECT_EQ(Describe(reread), pyKeys);
        }
    }
}

}  // namespace
