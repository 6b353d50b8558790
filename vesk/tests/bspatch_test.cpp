// "ZBSDIFF1" patches: pairs diffed by the system's bsdiff and repacked by tools/zbsdiff, applied
// whole, as a stream fed random pieces and through the patcher with several budgets, against
// bspatch's output; malformed patches in one table; the patcher's budget division.
#include <gtest/gtest.h>
#include "codec/file_encoder.h"
#include "patch/bspatch.h"

#include "support/qelt_fixtures.h"
#include "support/bspatch_feed.h"
#include "testlog.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>

using bsfeed::Bytes;
using bsfeed::Triple;

namespace {

#if defined(PARLON_SANITIZE) || defined(__SANITIZE_ADDRESS__)
// The sanitizer build uses the smallest size that still reaches the 4 MiB threshold in MakeOracle,
// so its large pair also goes through the kept folder.
constexpr size_t kLarge = 4u << 20;
#else
constexpr size_t kLarge = 64u << 20;
#endif

// Takes one generator draw per byte and keeps its low 8 bits. Contents therefore depend on the
// order of calls: an extra call in the middle of Pairs changes each random run made after it, the
// large pair included, and its kept files are then built again.
Bytes Random(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A file that cannot be opened reads as empty bytes, the same as an empty file. MakeOracle counts
// on this to see that a kept file is not there yet.
Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The command goes through the shell, which is why callers put paths in single quotes. Only exit
// status 0 counts as true.
bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// One edit to try: the patch must turn base into target. The name labels the pair in failure
// messages.
struct Pair {
    const char* name;
    Bytes base, target;
};

// Edits that binary diffs meet: unrelated bytes, shifts, inserted and deleted runs, sparse byte
// changes, identical files, empty sides, one large pair.
std::vector<Pair> Pairs() {
    // The fixed seed gives the same pairs on each run, which the comparison with the files kept in
    // the build folder needs.
    std::mt19937 rng(55);
    std::vector<Pair> pairs;
    Bytes a = Random(rng, 200000);
    // Braced initialisers are evaluated left to right, so the base takes its draws before the
    // target.
    pairs.push_back({"random", Random(rng, 150000), Random(rng, 170000)});
    {
        // A rotation by 777: the target starts at base byte 777 and ends with the base's first 777
        // bytes, so the diff has to move backwards in the base once.
        Bytes t(a.begin() + 777, a.end());
        t.insert(t.end(), a.begin(), a.begin() + 777);
        pairs.push_back({"shifted", a, t});
    }
    {
        Bytes t = a;
        // Positions run from high to low so that one insertion does not move the place of the
        // next. The runs are 3000, 3000 and 3010 bytes long, which makes a target of 209010 bytes.
        for (size_t at : {size_t(190000), size_t(90000), size_t(10)}) {
            Bytes run = Random(rng, 3000 + at % 500);
            t.insert(t.begin() + long(at), run.begin(), run.end());
        }
        pairs.push_back({"inserted", a, t});
    }
    {
        Bytes t = a;
        // The later run goes first, which keeps the second erase's positions the same as in the
        // base. The target has 200000 - 10000 - 500 = 189500 bytes.
        t.erase(t.begin() + 150000, t.begin() + 160000);
        t.erase(t.begin() + 1000, t.begin() + 1500);
        pairs.push_back({"deleted", a, t});
    }
    {
        Bytes t = a;
        // The amount added is 1 to 5, not 0, so each touched byte really differs, wrapping past
        // 255 where needed. One byte in 97 changes, 2062 in total.
        for (size_t i = 0; i < t.size(); i += 97) t[i] = static_cast<unsigned char>(t[i] + 1 + i % 5);
        pairs.push_back({"sparse changes", a, t});
    }
    pairs.push_back({"identical", a, a});
    pairs.push_back({"empty base", Bytes(), Random(rng, 50000)});
    pairs.push_back({"empty target", a, Bytes()});
    {
        Bytes big = Random(rng, kLarge);
        Bytes t = big;
        // XOR with a value other than zero changes the byte whatever it was.
        for (size_t i = 0; i < t.size(); i += 4099) t[i] = static_cast<unsigned char>(t[i] ^ 0x5a);
        Bytes run = Random(rng, 70000);
        // The inserted run ends well before the middle, even at 4 MiB, so the erase that follows
        // removes base bytes and not the new ones. Both the insertion and the removal shift what
        // comes after them; the target ends up 20000 bytes longer than the base.
        t.insert(t.begin() + long(t.size() / 3), run.begin(), run.end());
        t.erase(t.begin() + long(t.size() / 2), t.begin() + long(t.size() / 2 + 50000));
        // Moved, since copying would hold both sides of the pair in memory twice for a moment.
        pairs.push_back({"large", std::move(big), std::move(t)});
    }
    return pairs;
}

// What one pair is checked with: patch is the repacked form handed to the code under test,
// expected is what the forms must produce from base.
struct Oracle {
    Bytes base, patch, expected;
};

// bsdiff writes the pair's patch, zbsdiff repacks it, bspatch gives the expected bytes. The large
// pair's files are kept in the build folder: bsdiff takes most of a minute over 64 MiB.
Oracle MakeOracle(const qeltest::TempDir& dir, const Pair& pair, int index) {
    std::string folder = dir.Path();
    // Of the pairs above only the large one gets here; the next biggest base has 200000 bytes. The
    // base size in the folder name keeps the 4 MiB and 64 MiB variants from overwriting each other
    // in one build folder.
    if (pair.base.size() >= (4u << 20)) {
        folder = std::string(PARLON_BINARY_DIR) + "/bspatch_oracle_" + std::to_string(pair.base.size());
        Run("mkdir -p '" + folder + "'");
    }
    // The index is the pair's place in Pairs, so putting a new pair before the large one changes
    // the kept files' names and costs another bsdiff run.
    const std::string stem = folder + "/pair" + std::to_string(index);
    Oracle o;
    o.base = pair.base;
    if (pair.base.empty() || pair.target.empty()) {
        // bsdiff and bspatch refuse empty files; their patch is all extra bytes in one triple.
        std::vector<Triple> triples;
        // An empty target gets no triple at all. The empty base gives {0, 50000, 0}: no difference
        // bytes, 50000 extra bytes, no move in the base.
        if (!pair.target.empty()) triples.push_back({0, int64_t(pair.target.size()), 0});
        o.patch = bsfeed::Make(triples, Bytes(), pair.target, int64_t(pair.target.size()));
        o.expected = pair.target;
        return o;
    }
    // The kept files are used only if both inputs match byte for byte and there is an expected
    // output. The target is not empty here, so the last test amounts to asking whether .expected
    // has content. In a new folder the files read as empty and the tools run.
    Bytes cachedBase = ReadFile(stem + ".old");
    if (cachedBase != pair.base || ReadFile(stem + ".new") != pair.target ||
        ReadFile(stem + ".expected").empty() != pair.target.empty()) {
        WriteFile(stem + ".old", pair.base);
        WriteFile(stem + ".new", pair.target);
        const std::string tool = std::string(PARLON_SOURCE_DIR) + "/tools/zbsdiff/zbsdiff.py";
        // This has to come before bspatch, which reads the .bsdiff file named here. The expected
        // bytes thus come from the system's tool and do not pass through the code under test. A
        // failed command does not stop the test here; the caller's comparison with the target does
        // that.
        EXPECT_TRUE(Run("/usr/bin/python3 '" + tool + "' diff '" + stem + ".old' '" + stem + ".new' '" + stem +
                        ".zbsdiff' '" + stem + ".bsdiff'"));
        EXPECT_TRUE(Run("bspatch '" + stem + ".old' '" + stem + ".expected' '" + stem + ".bsdiff'"));
    }
    o.patch = ReadFile(stem + ".zbsdiff");
    o.expected = ReadFile(stem + ".expected");
    return o;
}

// Counts live temporary bytes, to show that malformed patches never make the decoders grow
// without bound.
struct Counting {
    // Guards the map and both counters, so that they stay in step with each other whichever thread
    // calls Realloc.
    static inline std::mutex mutex;
    // Realloc is told a block's address but not its old size, so the size is remembered here.
    // Blocks handed out before the hook was installed are not in the map, and freeing them leaves
    // the counters alone.
    static inline std::map<void*, size_t> sizes;
    // Both carry over from one test to the next. Tests therefore set peak to live before a run and
    // measure the difference from there, not the absolute values.
    static inline size_t live = 0, peak = 0;
    // Stands in for the library's allocator: takes the old block off the books, lets the default
    // function do the work and records the new block. Growing a block from 100 to 150 bytes raises
    // live by 50, and peak does not see both sizes at once.
    static void* Realloc(void* context, void* pointer, size_t size, size_t alignment, veskAllocationType type,
                         const char* file, unsigned line) {
        std::lock_guard<std::mutex> lock(mutex);
        if (pointer) {
            auto it = sizes.find(pointer);
            if (it != sizes.end()) {
                live -= it->second;
                sizes.erase(it);
            }
        }
        void* p = veskDefaultRealloc(context, pointer, size, alignment, type, file, line);
        // A size of 0 is a request to free, so there is nothing to record.
        if (p && size) {
            sizes[p] = size;
            live += size;
            peak = std::max(peak, live);
        }
        return p;
    }
};

// Each pair goes through the whole form, the stream and the patcher, and the three are compared
// with the same expected bytes. The oracle itself is checked against the target first.
TEST(BsPatch, OraclePairsGiveBspatchBytesInEveryForm) {
    qeltest::TempDir dir;
    std::vector<Pair> pairs = Pairs();
    // A generator apart from the one in Pairs, so that changing the piece sizes leaves the pairs
    // and the kept files as they are.
    std::mt19937 rng(4242);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& pair = pairs[i];
        SCOPED_TRACE(pair.name);
        Oracle o = MakeOracle(dir, pair, int(i));
        // Fatal, because a wrong or empty oracle would make the comparisons below meaningless.
        ASSERT_EQ(o.expected, pair.target) << "bspatch disagrees with the pair";
        // 32 bytes is the header: 8 of magic and three 8-byte numbers.
        ASSERT_GE(o.patch.size(), 32u);
        const uint32_t patchSize = uint32_t(o.patch.size());
        const uint32_t baseSize = uint32_t(o.base.size());
        EXPECT_EQ(veskBsPatchGetResultSize(o.patch.data(), patchSize), o.expected.size());

        // One byte more than the result, filled with a marker, while the call is told the true
        // size: a write past the end shows up in the last byte. It also keeps the buffer from
        // being empty for the empty target.
        Bytes whole(o.expected.size() + 1, 0xEE);
        EXPECT_EQ(veskBsPatchApply(whole.data(), uint32_t(o.expected.size()), o.base.data(), baseSize, o.patch.data(),
                                   patchSize),
                  veskSuccess);
        EXPECT_EQ(whole.back(), 0xEE) << "wrote past the new size";
        // The marker has to go before the comparison, or the sizes would differ by one.
        whole.pop_back();
        EXPECT_TRUE(whole == o.expected);

        for (uint32_t maxPiece : {1u, 4096u, 1u << 20}) {
            // Single-byte pieces take too long on big outputs. The limit leaves out only the large
            // pair, since the other targets have at most 209010 bytes.
            if (maxPiece == 1 && o.expected.size() > 300000) continue;
            Bytes streamed;
            EXPECT_EQ(bsfeed::ApplyStream(o.base.data(), baseSize, o.patch.data(), patchSize, rng, maxPiece, streamed),
                      veskSuccess)
                << "pieces up to " << maxPiece;
            EXPECT_TRUE(streamed == o.expected) << "pieces up to " << maxPiece;
        }
        // 4 is the smallest budget that Prepare accepts and leaves a single byte for a stream's
        // buffer, so each boundary falls between two reads. As above, the large pair skips it.
        for (uint32_t budget : {4u, 100u, 4u << 20, 64u << 20}) {
            if (budget < 100 && o.expected.size() > 300000) continue;
            Bytes patched;
            uint32_t allocated = 0;
            veskAllocatorSet(&Counting::Realloc, nullptr);
            // Both start from live, so the difference below is what this run added at its highest
            // point.
            Counting::peak = Counting::live;
            const size_t before = Counting::live;
            EXPECT_EQ(bsfeed::ApplyPatcher(o.base.data(), baseSize, o.patch.data(), patchSize, budget, patched,
                                           UINT32_MAX, &allocated),
                      veskSuccess)
                << "budget " << budget;
            veskAllocatorSet(nullptr, nullptr);
            // The allocated figure is the sum of the patcher's four read buffers, which may fall
            // short of the budget but not exceed it.
            EXPECT_LE(allocated, budget);
            // The read buffers, at most one read waiting in each block's inflater input, the base
            // window and the inflaters' own state.
            EXPECT_LE(Counting::peak - before, size_t(allocated) * 2 + (512u << 10)) << "budget " << budget;
            EXPECT_TRUE(patched == o.expected) << "budget " << budget;
        }
    }
}

// The whole result is for veskBsPatchApply, streamed for both the patcher and the bare stream. For
// a patch under 32 bytes the test expects veskInvalidParameter from those two and does not look at
// streamed.
struct MalformedCase {
    const char* name;
    Bytes patch;
    Bytes base;
    veskResult whole, streamed;
    const char* line;  // the whole form's one line
};

std::vector<MalformedCase> MalformedCases() {
    std::mt19937 rng(8);
    const Bytes base = Random(rng, 4000);
    const Bytes diff(1000, 0), extra = Random(rng, 1000);
    // A well-formed patch whose numbers add up: 1000 difference bytes and 1000 extra bytes make
    // the 2000 of output. The cases change one thing in it or build a close relative, so that the
    // named fault is the one that gets refused.
    const Bytes good = bsfeed::Make({{1000, 1000, 0}}, diff, extra, 2000);
    std::vector<MalformedCase> cases;
    // The header is four 8-byte slots: 0 the magic, 1 the control length, 2 the difference length,
    // 3 the new size. Field 3 thus overwrites bytes 24 to 31. It works on a copy, so good stays
    // intact for the next case.
    auto with = [&](const Bytes& patch, int field, int64_t value) {
        Bytes p = patch;
        bsfeed::PutNumber(&p[size_t(8 * field)], value);
        return p;
    };
    const char* corrupt = "Failed to apply patch: patch file is corrupt";
    // One byte short of the header.
    cases.push_back({"31 bytes", Bytes(good.begin(), good.begin() + 31), base, veskDataError, veskDataError,
                     "expected at least 32 bytes, but only got 31"});
    {
        Bytes p = good;
        std::memcpy(p.data(), "BSDIFF40", 8);
        cases.push_back({"old magic", p, base, veskDataError, veskDataError, "invalid ZBSDIFF1 header bytes"});
    }
    cases.push_back({"negative control length", with(good, 1, -5), base, veskDataError, veskDataError, corrupt});
    // The low 32 bits of this length are zero, so code that narrows it before checking would see
    // an empty control block.
    cases.push_back({"control length 4 GiB", with(good, 1, int64_t(1) << 32), base, veskDataError, veskDataError,
                     corrupt});
    cases.push_back({"negative difference length", with(good, 2, -1), base, veskDataError, veskDataError, corrupt});
    cases.push_back({"negative new size", with(good, 3, -2000), base, veskDataError, veskDataError, corrupt});
    // Narrowed to 32 bits this would be 5, a size that fits the output buffer, so the check has to
    // be made on the full 64-bit number.
    cases.push_back({"new size 4 GiB", with(good, 3, (int64_t(1) << 32) + 5), base, veskDataError, veskDataError,
                     corrupt});
    // The length is no greater than the file itself, but the block starts after the header and the
    // control block, so its end lies outside.
    cases.push_back({"control and difference past the end", with(good, 2, int64_t(good.size())), base, veskDataError,
                     veskDataError, corrupt});
    // The lengths come to -8 + 1000 + 1000 = 1992, within the new size, so a check that the output
    // fits would let them by. The sign itself has to be refused.
    cases.push_back({"negative x", bsfeed::Make({{-8, 1000, 0}, {1000, 0, 0}}, diff, extra, 2000), base,
                     veskDataError, veskDataError, corrupt});
    // The same for y: 1000 - 1 + 1000 = 1999 bytes, again below 2000.
    cases.push_back({"negative y", bsfeed::Make({{1000, -1, 0}, {0, 1000, 0}}, diff, extra, 2000), base,
                     veskDataError, veskDataError, corrupt});
    // The first triple fits and the second asks for 1000 bytes where 999 are left.
    cases.push_back({"x one past the new size", bsfeed::Make({{1000, 0, 0}, {1000, 0, 0}}, Bytes(1999), Bytes(), 1999),
                     base, veskDataError, veskDataError, corrupt});
    // Here x fits and y goes one byte too far, 999 + 1001 = 2000 against 1999. The extra block
    // does hold 1001 bytes, so the new size is the only limit broken.
    cases.push_back({"y one past the new size", bsfeed::Make({{999, 1001, 0}}, Bytes(999), Random(rng, 1001), 1999),
                     base, veskDataError, veskDataError, corrupt});
    // Now the triple agrees with the new size, but the difference block inflates to 999 bytes, one
    // fewer than x asks for. The next case does the same to the extra block.
    cases.push_back({"x past the difference bytes", bsfeed::Make({{1000, 1000, 0}}, Bytes(999), extra, 2000), base,
                     veskDataError, veskDataError, corrupt});
    cases.push_back({"y past the extra bytes", bsfeed::Make({{1000, 1000, 0}}, diff, Bytes(999), 2000), base,
                     veskDataError, veskDataError, corrupt});
    {
        // A triple is three 8-byte numbers. The bytes are cut before deflating, so the block
        // itself inflates without error and only the triple is incomplete.
        Bytes control = bsfeed::ControlBytes({{1000, 1000, 0}});
        control.resize(23);
        cases.push_back({"fewer than 24 control bytes",
                         bsfeed::Pack(bsfeed::Deflate(control), bsfeed::Deflate(diff), bsfeed::Deflate(extra), 2000),
                         base, veskDataError, veskDataError, corrupt});
    }
    // The triple makes 1500 of the 2000 bytes and then the control block has no more to give. The
    // 500 unused extra bytes must not be taken to fill the gap.
    cases.push_back({"output missing after the last triple", bsfeed::Make({{1000, 500, 0}}, diff, extra, 2000), base,
                     veskDataError, veskDataError, corrupt});
    {
        // A truncated block: the decoder says "buffer too small" for this too.
        Bytes control = bsfeed::Deflate(bsfeed::ControlBytes({{1000, 1000, 0}}));
        control.resize(control.size() / 2);
        cases.push_back({"truncated control block",
                         bsfeed::Pack(control, bsfeed::Deflate(diff), bsfeed::Deflate(extra), 2000), base,
                         veskDataError, veskDataError, corrupt});
        // Random bytes hardly compress, so 30 bytes can be cut and most of the block remains. A
        // thousand zeros would deflate to fewer than 30 bytes in all.
        Bytes difference = bsfeed::Deflate(Random(rng, 1000));
        difference.resize(difference.size() - 30);
        cases.push_back({"truncated difference block",
                         bsfeed::Pack(bsfeed::Deflate(bsfeed::ControlBytes({{1000, 1000, 0}})), difference,
                                      bsfeed::Deflate(extra), 2000),
                         base, veskDataError, veskDataError, corrupt});
    }
    {
        // Bytes 0 and 1 are the zlib header, so index 2 holds the first block's type bits.
        Bytes control = bsfeed::Deflate(bsfeed::ControlBytes({{1000, 1000, 0}}));
        control[2] = 0xFF;  // a final block of the reserved type
        cases.push_back({"damaged control block",
                         bsfeed::Pack(control, bsfeed::Deflate(diff), bsfeed::Deflate(extra), 2000), base,
                         veskDataError, veskDataError, "decode of ctrl block failed"});
    }
    // The only row whose two results differ. The block inflates to 2001 bytes, one over the new
    // size, which the whole form refuses, while the streamed forms succeed once they have the 1000
    // bytes the triple uses.
    cases.push_back({"difference block longer than the new size",
                     bsfeed::Make({{1000, 1000, 0}}, Bytes(2001), extra, 2000), base, veskDataError, veskSuccess,
                     "decode of diff block failed"});
    // The first triple leaves the base position at 10 + INT64_MAX - 5, which is 5 more than an
    // int64_t can hold. The output lengths still add up, 10 + 10 + 980 + 1000 = 2000, so only the
    // position is at fault.
    cases.push_back({"base position overflows",
                     bsfeed::Make({{10, 0, INT64_MAX - 5}, {10, 0, 0}, {980, 1000, 0}}, diff, extra, 2000), base,
                     veskDataError, veskDataError, corrupt});
    {
        // A compressed bomb: 64 MiB of zero control bytes for a 100-byte file.
        Bytes zeros(64u << 20, 0);
        // Zero bytes read as triples {0, 0, 0}, which are valid but make no output, so checks on
        // the triples alone would not stop it. The limit for 100 bytes of output is 24 × 101 =
        // 2424 control bytes. Deflated, the 64 MiB take only some 65 KB of patch.
        cases.push_back({"control block beyond its bound",
                         bsfeed::Pack(bsfeed::Deflate(zeros, 9), bsfeed::Deflate(Bytes(100)), bsfeed::Deflate(Bytes()),
                                      100),
                         base, veskDataError, veskDataError, "decode of ctrl block failed"});
    }
    return cases;
}

// Runs each case through the whole form, the patcher and the stream under the counting allocator,
// with one starting figure per case, so that memory left over by any of the three shows at the
// end.
TEST(BsPatch, MalformedPatchesAreRefusedWithOneLineAndBoundedMemory) {
    // Built before the allocator is swapped, so that the work of making the cases is not counted.
    std::vector<MalformedCase> cases = MalformedCases();
    std::mt19937 rng(99);
    veskAllocatorSet(&Counting::Realloc, nullptr);
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t patchSize = uint32_t(c.patch.size());
        testlog::Clear();
        Counting::peak = Counting::live;
        const size_t before = Counting::live;
        // Larger than the 2000 bytes a case may produce, so that a short output buffer cannot be
        // the reason for a refusal.
        Bytes out(4096, 0);
        EXPECT_EQ(veskBsPatchApply(out.data(), uint32_t(out.size()), c.base.data(), uint32_t(c.base.size()),
                                   c.patch.data(), patchSize),
                  c.whole);
        // 1 MiB leaves room for an inflater's state but not for the 64 MiB that the last case
        // would inflate to.
        EXPECT_LT(Counting::peak - before, size_t(1) << 20) << "whole form";
        // Counts the patch code's own lines by their common prefix: a fault must be reported once,
        // not again by each caller on the way out.
        size_t ours = 0;
        for (const std::string& line : testlog::Lines())
            ours += line.find("Failed to apply patch") != std::string::npos;
        EXPECT_EQ(ours, 1u);
        EXPECT_TRUE(testlog::Contains(c.line)) << c.line;
        EXPECT_LE(testlog::Lines().size(), 2u);  // ours, and at most the inflater's own

        // The streamed forms find the same faults as they reach them. The patcher's header must
        // be whole (3 otherwise).
        Counting::peak = Counting::live;
        Bytes streamed;
        // A budget of 256 gives the three compressed streams at most 64 bytes each, so faults are
        // met across several reads and not in one full buffer.
        const veskResult patcher = bsfeed::ApplyPatcher(c.base.data(), uint32_t(c.base.size()), c.patch.data(),
                                                        patchSize, 256, streamed);
        EXPECT_EQ(patcher, patchSize < 32 ? veskInvalidParameter : c.streamed) << "patcher";
        EXPECT_LT(Counting::peak - before, size_t(1) << 20) << "patcher";
        Counting::peak = Counting::live;
        // No planned reads here: the helper feeds the stream random pieces of up to 300 bytes.
        EXPECT_EQ(bsfeed::ApplyStream(c.base.data(), uint32_t(c.base.size()), c.patch.data(), patchSize, rng, 300,
                                      streamed),
                  patchSize < 32 ? veskInvalidParameter : c.streamed)
            << "stream";
        EXPECT_LT(Counting::peak - before, size_t(1) << 20) << "stream";
        // Compared with the figure taken before the whole form ran, so each of the three has to
        // free what it took even when it fails halfway.
        EXPECT_EQ(Counting::live, before) << "leaked";
    }
    veskAllocatorSet(nullptr, nullptr);
}

TEST(BsPatch, WholeFormEdges) {
    std::mt19937 rng(3);
    const Bytes base = Random(rng, 100);
    const Bytes extra = Random(rng, 50);
    // The triple takes 50 base bytes with 1 added to each, then 50 extra bytes: exactly 100 of
    // output.
    const Bytes patch = bsfeed::Make({{50, 50, 0}}, Bytes(50, 1), extra, 100);
    Bytes out(100);
    // One byte short: 4, and nothing decoded (no line).
    testlog::Clear();
    EXPECT_EQ(veskBsPatchApply(out.data(), 99, base.data(), 100, patch.data(), uint32_t(patch.size())),
              veskBufferTooSmall);
    EXPECT_TRUE(testlog::Lines().empty());
    // A triple ending exactly at the new size.
    ASSERT_EQ(veskBsPatchApply(out.data(), 100, base.data(), 100, patch.data(), uint32_t(patch.size())), veskSuccess);
    // The cast wraps as the patch does: a base byte of 255 becomes 0.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(out[size_t(i)], static_cast<unsigned char>(base[size_t(i)] + 1));
    EXPECT_TRUE(std::equal(extra.begin(), extra.end(), out.begin() + 50));
    // New size 0: success, nothing written.
    const Bytes empty = bsfeed::Make({}, Bytes(), Bytes(), 0);
    // The marker bytes show whether a patch without output touches the buffer it was given.
    Bytes untouched(8, 0x33);
    EXPECT_EQ(veskBsPatchApply(untouched.data(), 8, base.data(), 100, empty.data(), uint32_t(empty.size())),
              veskSuccess);
    EXPECT_EQ(untouched, Bytes(8, 0x33));
    // A negative z moving before the base, and a span past its end: those bytes add nothing.
    const Bytes outside = bsfeed::Make({{10, 0, -30}, {40, 0, 0}}, Bytes(50, 7), Bytes(), 50);
    // Only the first 20 of the 100 base bytes are passed as the base, so the second triple's span
    // ends exactly where the base does.
    ASSERT_EQ(veskBsPatchApply(out.data(), 50, base.data(), 20, outside.data(), uint32_t(outside.size())),
              veskSuccess);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[size_t(i)], static_cast<unsigned char>(base[size_t(i)] + 7));
    // Second triple reads base [-20, 20): the first 20 bytes count as zero.
    for (int i = 10; i < 30; ++i) EXPECT_EQ(out[size_t(i)], 7);
    for (int i = 30; i < 50; ++i) EXPECT_EQ(out[size_t(i)], static_cast<unsigned char>(base[size_t(i - 30)] + 7));
    // The streamed forms cannot read outside the base: 8.
    Bytes streamed;
    EXPECT_EQ(bsfeed::ApplyPatcher(base.data(), 20, outside.data(), uint32_t(outside.size()), 4096, streamed),
              veskDataError);
    // A control block compressing far better than 6:1 still decodes.
    std::vector<Triple> many(100, Triple{0, 0, 0});  // with the last: 24 × (new size + 1) bytes
    // The 100 empty triples and this one make 101 × 24 = 2424 control bytes, exactly the bound for
    // an output of 100. This is the accepted counterpart of the refused case with 64 MiB of
    // control bytes.
    many.push_back({100, 0, 0});
    const Bytes dense = bsfeed::Make(many, Bytes(100, 0), Bytes(), 100, 9);
    ASSERT_EQ(veskBsPatchApply(out.data(), 100, base.data(), 100, dense.data(), uint32_t(dense.size())), veskSuccess);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), out.begin()));
    // The same patch through small reads: the 100 empty triples must be passed over without output
    // and without stopping the patcher.
    EXPECT_EQ(bsfeed::ApplyPatcher(base.data(), 100, dense.data(), uint32_t(dense.size()), 100, streamed),
              veskSuccess);
    EXPECT_TRUE(streamed == Bytes(base.begin(), base.end()));
}

TEST(BsPatch, PatcherBudgetAndFirstRequests) {
    std::mt19937 rng(5);
    // Plain random bytes, not deflated blocks: the test reads the header and plans the first
    // reads, and decodes nothing.
    const Bytes control = Random(rng, 1000), difference = Random(rng, 1000), extra = Random(rng, 1000);
    // The blocks lie one after another behind the header: control at 32, difference at 1032, extra
    // at 2032, end of file at 3032.
    const Bytes patch = bsfeed::Pack(control, difference, extra, 5000);
    struct Case {
        // The last four are the expected buffer sizes. Control, difference and extra get a quarter
        // of the budget each, but no more than their block's 1000 bytes; base gets what they
        // leave, up to the base size. So 100 gives 25 each, a 10-byte base takes 10 of its 25 and
        // the rest stays unused, and 4 MiB leaves the base 4 MiB - 3000.
        uint32_t budget, baseSize;
        uint32_t control, base, difference, extra;
    } cases[] = {
        {100, 10000, 25, 25, 25, 25},
        {100, 10, 25, 10, 25, 25},
        {4u << 20, 1u << 30, 1000, (4u << 20) - 3000, 1000, 1000},
        {4, 0, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        veskBsDiffPatcher patcher;
        uint32_t allocated = 0;
        // Only the 32 header bytes are handed over, together with the size of the whole patch,
        // which is what the block lengths are checked against.
        ASSERT_EQ(patcher.Prepare(c.baseSize, c.budget, patch.data(), 32, uint32_t(patch.size()), allocated),
                  veskSuccess);
        EXPECT_EQ(patcher.BufferSize(veskBsPatchStreamControl), c.control);
        EXPECT_EQ(patcher.BufferSize(veskBsPatchStreamBase), c.base);
        EXPECT_EQ(patcher.BufferSize(veskBsPatchStreamDifference), c.difference);
        EXPECT_EQ(patcher.BufferSize(veskBsPatchStreamExtra), c.extra);
        EXPECT_EQ(allocated, c.control + c.base + c.difference + c.extra);
        // Nothing decoded yet: control, difference and extra requests, no base request.
        veskBsDiffPatcher::ReadRequest requests[4];
        uint32_t count = 0;
        ASSERT_EQ(patcher.GetReadRequests(requests, count), veskSuccess);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(requests[0].type, veskBsPatchStreamControl);
        EXPECT_EQ(requests[0].offset, 32u);
        EXPECT_EQ(requests[1].type, veskBsPatchStreamDifference);
        EXPECT_EQ(requests[1].offset, 1032u);
        EXPECT_EQ(requests[2].type, veskBsPatchStreamExtra);
        EXPECT_EQ(requests[2].offset, 2032u);
        // The first request fills the stream's buffer, while the span checked next is the whole
        // block, 1000 bytes, whatever the buffer size.
        EXPECT_EQ(requests[2].size, c.extra);
        EXPECT_EQ(patcher.GetStreamSpan(veskBsPatchStreamExtra).length, 1000u);
        EXPECT_TRUE(patcher.HasWorkRemaining());
    }
    veskBsDiffPatcher small;
    uint32_t allocated = 0;
    // Three bytes cannot give each of the four streams one.
    EXPECT_EQ(small.Prepare(10, 3, patch.data(), 32, uint32_t(patch.size()), allocated), veskInvalidParameter);
    EXPECT_EQ(small.Prepare(10, 100, patch.data(), 31, uint32_t(patch.size()), allocated), veskInvalidParameter);
}

// Walks one stream through its states by hand: no triple yet, a triple loaded but no base bytes,
// then output. The extra block is not inserted at all, which is fine as the only triple has y = 0.
TEST(BsPatch, StreamCalls) {
    std::mt19937 rng(6);
    const Bytes base = Random(rng, 64);
    const Bytes patch = bsfeed::Make({{64, 0, 0}}, Bytes(64, 2), Bytes(), 64);
    veskResult r;
    EXPECT_EQ(veskBsPatchStreamHeaderCreate(patch.data(), 31, uint32_t(patch.size()), &r), nullptr);
    EXPECT_EQ(r, veskInvalidParameter);
    veskBsPatchHeader* header = veskBsPatchStreamHeaderCreate(patch.data(), 32, uint32_t(patch.size()), &r);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->controlOffset, 32);
    // The extra block runs to the end of the file. It inflates to nothing here but still takes up
    // a few bytes as a deflated block.
    EXPECT_EQ(header->extraOffset + header->extraLength, int64_t(patch.size()));
    veskBsPatchStream* stream = veskBsPatchStreamCreate(header, &r);
    ASSERT_NE(stream, nullptr);
    // The streams are numbered 0 to 3, so 4 is the first invalid one.
    EXPECT_EQ(veskBsPatchStreamInsert(stream, 4, base.data(), 1), veskInvalidParameter);
    // Inserting nothing into a valid stream is accepted and leaves nothing pending.
    EXPECT_EQ(veskBsPatchStreamInsert(stream, veskBsPatchStreamBase, base.data(), 0), veskSuccess);
    EXPECT_EQ(_veskBsPatchStreamPendingInput(stream, veskBsPatchStreamBase), 0u);
    EXPECT_EQ(veskBsPatchStreamInsert(nullptr, 0, base.data(), 1), veskInvalidParameter);
    unsigned char out[64];
    // Without control bytes there is no triple to work on, which is reported as not available and
    // not as an error in the patch.
    EXPECT_EQ(veskBsPatchStreamExtract(stream, out, 64, nullptr), veskNotAvailable);
    int64_t offset = -1, size = -1;
    EXPECT_EQ(veskBsPatchStreamNextBaseSpan(stream, offset, size), veskNotAvailable);
    const auto& p = patch;
    ASSERT_EQ(veskBsPatchStreamInsert(stream, veskBsPatchStreamControl, p.data() + 32, uint32_t(header->controlLength)),
              veskSuccess);
    ASSERT_EQ(veskBsPatchStreamInsert(stream, veskBsPatchStreamDifference, p.data() + header->differenceOffset,
                                      uint32_t(header->differenceLength)),
              veskSuccess);
    // This call reads the triple from the control bytes and names the base range it needs. The
    // range is given out once; the same question right after it finds nothing new.
    ASSERT_EQ(veskBsPatchStreamNextBaseSpan(stream, offset, size), veskSuccess);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(size, 64);
    EXPECT_EQ(veskBsPatchStreamNextBaseSpan(stream, offset, size), veskNotAvailable);  // loaded
    // Loaded, x above 0, no base bytes: nothing yet.
    veskBsPatchStreamResult result{};
    EXPECT_EQ(veskBsPatchStreamExtract(stream, out, 64, &result), veskSuccess);
    EXPECT_EQ(result.outputBytes, 0u);
    // The base bytes come last, and with them the triple can be finished in one call.
    ASSERT_EQ(veskBsPatchStreamInsert(stream, veskBsPatchStreamBase, base.data(), 64), veskSuccess);
    EXPECT_EQ(veskBsPatchStreamExtract(stream, out, 64, &result), veskSuccess);
    EXPECT_EQ(result.outputBytes, 64u);
    EXPECT_EQ(result.baseBytesConsumed, 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], static_cast<unsigned char>(base[size_t(i)] + 2));
    veskBsPatchStreamDestroy(stream);
    veskBsPatchStreamHeaderDestroy(header);
    // Destroying null has to be accepted, so that callers can clean up after a failed create
    // without a check.
    veskBsPatchStreamDestroy(nullptr);
    veskBsPatchStreamHeaderDestroy(nullptr);
}

TEST(BsPatch, CodecStreamBuffersAndCallbacks) {
    // Totals kept by the two callbacks. The lambdas capture nothing and get to them through the
    // user pointer, so this must outlive the stream's last call.
    struct Seen {
        uint32_t inserted = 0, produced = 0, consumed = 0;
    } seen;
    veskCodecStreamImpl<veskZLibDecoder> stream(
        16, [](void* u, veskCodecStream*, uint32_t n) { static_cast<Seen*>(u)->inserted += n; },
        [](void* u, veskCodecStream*, uint32_t p, uint32_t c) {
            static_cast<Seen*>(u)->produced += p;
            static_cast<Seen*>(u)->consumed += c;
        },
        &seen);
    std::mt19937 rng(7);
    const Bytes data = Random(rng, 100000);
    const Bytes packed = bsfeed::Deflate(data);
    ASSERT_EQ(stream.Initialize(packed.size(), false), veskSuccess);
    // Null data and a length of 0 are both refused here, unlike veskBsPatchStreamInsert, which
    // takes an empty insert as success.
    EXPECT_EQ(stream.Insert(nullptr, 4), veskInvalidParameter);
    EXPECT_EQ(stream.Insert(packed.data(), 0), veskInvalidParameter);
    Bytes out(data.size());
    uint32_t produced = 0, consumed = 0, total = 0;
    EXPECT_EQ(stream.Extract(out.data(), 100, produced, consumed), veskSuccess);  // empty input: flush call
    EXPECT_EQ(produced, 0u);
    size_t at = 0;
    while (total < data.size()) {
        if (at < packed.size()) {
            // Up to 5000 bytes go in per round and up to 7000 come out, so the stream's buffer
            // both fills up and runs empty along the way.
            const size_t n = std::min<size_t>(1 + rng() % 5000, packed.size() - at);
            ASSERT_EQ(stream.Insert(packed.data() + at, uint32_t(n)), veskSuccess);
            at += n;
        }
        ASSERT_EQ(stream.Extract(out.data() + total, uint32_t(std::min<size_t>(7000, data.size() - total)), produced,
                                 consumed),
                  veskSuccess);
        total += produced;
        // Keeps the loop from hanging: a round must move some bytes unless there is still input to
        // insert.
        ASSERT_TRUE(produced || consumed || at < packed.size());
    }
    EXPECT_TRUE(out == data);
    EXPECT_EQ(seen.inserted, packed.size());
    EXPECT_EQ(seen.produced, data.size());
    // The loop ends when the output is complete, and the last bytes of the packed data may still
    // be waiting then. Consumed and pending together must account for each byte inserted.
    EXPECT_EQ(seen.consumed + stream.PendingInput(), packed.size());
}

}  // namespace

namespace {

// The buffered stream over the file coders, as the patch operation re-encodes and decodes files:
// pieces in, pieces out, the block header through the encoder's callback.
TEST(BsPatch, CodecStreamOverTheFileCoders) {
    std::mt19937 rng(12);
    Bytes input(300000);
    // Each run of 251 bytes has 40 random ones followed by a pattern that repeats every 7, so the
    // data compresses, but not to almost nothing.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i % 251 < 40 ? rng() : i % 7);
    // Blocks of 64 KiB, which cut the 300000 bytes into four full blocks and a last one of 37856.
    const char* espec = "b:64K*=z";
    void* expected = nullptr;
    unsigned expectedSize = 0;
    veskKey eKey{};
    // The one-shot encoder gives the reference file, and the key the decoder needs further down.
    ASSERT_EQ(veskFileEncode(input.data(), unsigned(input.size()), espec, expected, expectedSize, eKey,
                             veskFileEncodeFlags{}, nullptr, nullptr),
              veskSuccess);
    // Copied first, because the buffer belongs to the encoder's side and is released on the next
    // line.
    const Bytes reference(static_cast<unsigned char*>(expected), static_cast<unsigned char*>(expected) + expectedSize);
    veskFileEncodeFree(expected);

    Bytes header;
    // Appends, so the header may arrive in one call or in several.
    auto take = [](void* context, const void* data, unsigned length) {
        auto* h = static_cast<Bytes*>(context);
        h->insert(h->end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + length);
        return veskSuccess;
    };
    veskCodecStreamImpl<veskFileStreamEncoder> encoder(4096, nullptr, nullptr, nullptr);
    unsigned headerSize = 0;
    // The unary plus turns the lambda into a plain function pointer.
    ASSERT_EQ(encoder.Initialize(uint64_t(input.size()), espec, 0u, +take, static_cast<void*>(&header), &headerSize,
                                 veskEncryptionKeyGetterFunc(nullptr), static_cast<void*>(nullptr),
                                 static_cast<veskScratchBufferPool*>(nullptr)),
              veskSuccess);
    Bytes body;
    size_t at = 0;
    // Runs until the input is all in and the header has arrived. Output is taken in each round,
    // also after the last input, to give the encoder the chance to finish its blocks.
    for (int idle = 0; header.empty() || at < input.size();) {
        if (at < input.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 40000, input.size() - at);
            ASSERT_EQ(encoder.Insert(input.data() + at, uint32_t(n)), veskSuccess);
            at += n;
        }
        Bytes chunk(1 + rng() % 30000);
        uint32_t produced = 0, consumed = 0;
        ASSERT_EQ(encoder.Extract(chunk.data(), uint32_t(chunk.size()), produced, consumed), veskSuccess);
        body.insert(body.end(), chunk.begin(), chunk.begin() + produced);
        // Counts rounds in a row that moved nothing, so an encoder that is stuck fails the test
        // after 1000 of them and does not hang it.
        idle = produced || consumed ? 0 : idle + 1;
        ASSERT_LT(idle, 1000);
    }
    // Takes what is still buffered. Starting produced at 1 gets the loop going; the first call
    // that yields nothing ends it.
    for (uint32_t produced = 1, consumed = 0; produced;) {
        Bytes chunk(65536);
        ASSERT_EQ(encoder.Extract(chunk.data(), uint32_t(chunk.size()), produced, consumed), veskSuccess);
        body.insert(body.end(), chunk.begin(), chunk.begin() + produced);
    }
    // The header goes in front although it reached the test separately from the body. The result
    // must equal the one-shot file byte for byte, however the input was cut up.
    Bytes file = header;
    file.insert(file.end(), body.begin(), body.end());
    EXPECT_TRUE(file == reference);

    veskCodecStreamImpl<veskFileStreamDecoder> decoder;
    // The decoder is told both sizes in advance: the plain one first, then the encoded one.
    ASSERT_EQ(decoder.Initialize(eKey, uint64_t(input.size()), uint64_t(file.size()), espec, 16u,
                                 veskEncryptionKeyGetterFunc(nullptr), static_cast<void*>(nullptr),
                                 static_cast<veskScratchBufferPool*>(nullptr),
                                 static_cast<veskHardwareDecoder*>(nullptr), false),
              veskSuccess);
    Bytes decoded(input.size());
    size_t out = 0;
    at = 0;
    for (int idle = 0; out < decoded.size();) {
        if (at < file.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 20000, file.size() - at);
            ASSERT_EQ(decoder.Insert(file.data() + at, uint32_t(n)), veskSuccess);
            at += n;
        }
        uint32_t produced = 0, consumed = 0;
        // The request is capped at the room left in the output, so the last call cannot write past
        // it.
        ASSERT_EQ(
            decoder.Extract(decoded.data() + out, uint32_t(std::min<size_t>(1 + rng() % 50000, decoded.size() - out)),
                            produced, consumed),
            veskSuccess);
        out += produced;
        idle = produced || consumed ? 0 : idle + 1;
        ASSERT_LT(idle, 1000);
    }
    EXPECT_TRUE(decoded == input);
}

}  // namespace
