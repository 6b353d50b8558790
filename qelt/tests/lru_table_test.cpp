// The LRU table against a list + map model, its checkpoint image read back by itself and by the
// python3 peer (tools/qelt_storage/lru_checkpoint.py), damaged checkpoints, and the file names.
#include <qelt/lru_table.h>

#include <support/qelt_fixtures.h>

#include <gtest/gtest.h>

#include <oc/file.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Writes n big-endian into the first eight bytes, so distinct numbers give distinct keys and the
// number can be parsed back from the hex text. The ninth byte follows from n: Key(5) ends in 05
// b9, as 5 * 37 = 185.
qelKey72 Key(uint64_t n) {
    qelKey72 k{};
    for (int i = 0; i < 8; ++i) k.bytes[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
    k.bytes[8] = static_cast<unsigned char>(n * 37);
    return k;
}

// 18 digits and a terminator fill b. Each snprintf writes two digits and a NUL, which the next
// pair overwrites.
std::string Hex(const qelKey72& k) {
    char b[19];
    for (int i = 0; i < 9; ++i) std::snprintf(b + 2 * i, 3, "%02x", k.bytes[i]);
    return b;
}

// Keys from the most to the least recently used, following next; checks the prev links too.
std::vector<std::string> Order(const qelLruTable& t) {
    std::vector<std::string> out;
    const qelLruHeader* h = t.Header();
    // A table without an image has no header and counts as an empty list.
    if (h == nullptr) return out;
    int32_t prev = -1;
    // The size bound stops the walk after Count() + 1 entries, so a cycle in the links fails the
    // size check below and does not hang the test.
    for (int32_t i = h->mruIndex; i != -1 && out.size() <= t.Count(); i = t.EntryAt(i).next) {
        EXPECT_EQ(t.EntryAt(i).prev, prev);
        out.push_back(Hex(t.EntryAt(i).key));
        prev = i;
    }
    // The walk must end on the entry the header calls least recently used. For an empty list prev
    // is still -1, so lruIndex has to be -1 too.
    EXPECT_EQ(prev, h->lruIndex);
    EXPECT_EQ(out.size(), t.Count());
    return out;
}

// Builds the bytes of a checkpoint file: the table's image is copied and the 16-byte digest is put
// at offset 4 of the copy, so the table's own buffer stays as it was.
std::vector<uint8_t> Checkpoint(const qelLruTable& t) {
    uint32_t length = 0;
    const uint8_t* image = t.GetBufferForWrite(length);
    std::vector<uint8_t> out(image, image + length);
    qelLruTable::ComputeDigest(out.data(), length, out.data() + 4);
    return out;
}

// Goes through the loading steps in their required order: get a buffer for the file's size, fill
// it, then have the table check and adopt it. The callback keeps every entry.
bool Load(qelLruTable& t, const std::vector<uint8_t>& file) {
    uint8_t* buffer = t.AllocateBufferForRead(static_cast<uint32_t>(file.size()));
    // A null buffer means the size was refused, which the tests treat like any other rejected
    // file.
    if (buffer == nullptr) return false;
    std::memcpy(buffer, file.data(), file.size());
    return t.InitializeAgainstReadData(static_cast<uint32_t>(file.size()), [](const qelKey72&) { return true; });
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The reference for the table. The map holds list iterators, which stay valid while other nodes
// are inserted, moved or erased.
struct Model {
    std::list<std::string> order;  // front = most recently used
    std::unordered_map<std::string, std::list<std::string>::iterator> where;

    // Returns whether the key was already known, which tells the caller if the table should answer
    // FileExists or Success.
    bool Access(const std::string& k) {
        auto it = where.find(k);
        if (it != where.end()) {
            // splice relinks the node in place, so the iterator stored in the map still points at
            // it and needs no update.
            order.splice(order.begin(), order, it->second);
            return true;
        }
        order.push_front(k);
        where[k] = order.begin();
        return false;
    }
    void Remove(const std::string& k) {
        auto it = where.find(k);
        if (it == where.end()) return;
        // The list node goes first, because erasing the map entry would invalidate it and with it
        // the stored list iterator.
        order.erase(it->second);
        where.erase(it);
    }
    std::vector<std::string> Vector() const { return {order.begin(), order.end()}; }
};

TEST(LruTable, EdgeCases) {
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    // 28 bytes of header and room for 52,428 entries of 20 bytes: 28 + 1,048,560 = 1,048,588.
    EXPECT_EQ(t.ImageLength(), 1048588u);
    EXPECT_EQ(t.Capacity(), 52428u);
    std::vector<uint8_t> empty = Checkpoint(t);
    // A checkpoint covers the entries in use and not the capacity, so an empty table gives just
    // the header.
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(t.Header()->mruIndex, -1);
    EXPECT_EQ(t.Header()->lruIndex, -1);
    EXPECT_EQ(t.Header()->version, 1);
    qelKey72 k;
    EXPECT_FALSE(t.Last(k));

    // Three entries: 2 (front), 1, 0 (back).
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.AddOrAccessKey(Key(i)), qelResult::Success);
    EXPECT_EQ(Order(t), (std::vector<std::string>{Hex(Key(2)), Hex(Key(1)), Hex(Key(0))}));
    // Using the key that is already in front must leave the links alone.
    EXPECT_EQ(t.AddOrAccessKey(Key(2)), qelResult::FileExists);
    EXPECT_EQ(Order(t), (std::vector<std::string>{Hex(Key(2)), Hex(Key(1)), Hex(Key(0))}));
    // Key 0 moves from the back to the front, so 2, 1, 0 becomes 0, 2, 1 and key 1 is the next to
    // go.
    EXPECT_EQ(t.AddOrAccessKey(Key(0)), qelResult::FileExists);
    EXPECT_EQ(Order(t), (std::vector<std::string>{Hex(Key(0)), Hex(Key(2)), Hex(Key(1))}));
    ASSERT_TRUE(t.Last(k));
    EXPECT_EQ(k, Key(1));

    // Removing entry 0 moves entry 2 into slot 0.
    t.RemoveKey(Key(0));
    EXPECT_EQ(t.Count(), 2u);
    EXPECT_EQ(t.EntryAt(0).key, Key(2));
    // The move has to patch the links as well: key 1 pointed back at slot 2 and must now point at
    // slot 0, which Order checks through prev.
    EXPECT_EQ(Order(t), (std::vector<std::string>{Hex(Key(2)), Hex(Key(1))}));
    t.RemoveKey(Key(77));  // absent: nothing
    t.RemoveKey(Key(2));
    t.RemoveKey(Key(1));
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_EQ(t.Header()->mruIndex, -1);
    EXPECT_EQ(t.Header()->lruIndex, -1);

    // A new key clears the skipped-calls counter; a known key does not.
    t.Header()->skippedCalls = 3;
    t.AddOrAccessKey(Key(5));
    EXPECT_EQ(t.Header()->skippedCalls, 0);
    t.Header()->skippedCalls = 3;
    t.AddOrAccessKey(Key(5));
    EXPECT_EQ(t.Header()->skippedCalls, 3);
}

// The growth boundary: entries, links and key lookup must all survive the move to a larger image.
TEST(LruTable, GrowsByOneStepAndKeepsWorking) {
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    for (uint32_t i = 0; i < 52428; ++i) ASSERT_EQ(t.AddOrAccessKey(Key(i)), qelResult::Success);
    // QeltFull reports that this add made the table grow. The key is recorded all the same: the
    // order below has 52,430 entries, for keys 0 to 52429.
    EXPECT_EQ(t.AddOrAccessKey(Key(52428)), qelResult::QeltFull);
    EXPECT_EQ(t.Capacity(), 104856u);
    // A key from before the growth must still be found, and using it leaves key 1 as the oldest.
    EXPECT_EQ(t.AddOrAccessKey(Key(0)), qelResult::FileExists);
    EXPECT_EQ(t.AddOrAccessKey(Key(52429)), qelResult::Success);
    std::vector<std::string> order = Order(t);
    ASSERT_EQ(order.size(), 52430u);
    EXPECT_EQ(order[0], Hex(Key(52429)));
    EXPECT_EQ(order[1], Hex(Key(0)));
    EXPECT_EQ(order.back(), Hex(Key(1)));

    // A table read from a file gets one step of room beyond its entries.
    qelLruTable r(a);
    ASSERT_TRUE(Load(r, Checkpoint(t)));
    EXPECT_EQ(r.Capacity(), 52430u + 52428u);
    EXPECT_EQ(Order(r), order);
}

// The table and the model live through all rounds, so later rounds work on slots already
// reshuffled by many removals. The fixed seed makes a failure repeatable.
TEST(LruTable, RandomOperationsMatchModelAndCheckpoints) {
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    Model m;
    std::mt19937_64 rng(25);
#if PARLON_SANITIZE
    // Sanitizer builds take 12,000 steps in total, the others 100,000.
    const int rounds = 8, steps = 1500;
#else
    const int rounds = 20, steps = 5000;
#endif
    for (int round = 0; round < rounds; ++round) {
        for (int s = 0; s < steps; ++s) {
            // With 700 possible keys and three accesses to one removal, both known and absent keys
            // come up often in either operation.
            const uint64_t n = rng() % 700;
            const std::string h = Hex(Key(n));
            if (rng() % 4 == 0) {
                t.RemoveKey(Key(n));
                m.Remove(h);
            } else {
                // The model goes first, since its answer decides which result the table has to
                // give.
                const bool known = m.Access(h);
                ASSERT_EQ(t.AddOrAccessKey(Key(n)), known ? qelResult::FileExists : qelResult::Success);
            }
        }
        ASSERT_EQ(Order(t), m.Vector());
        qelKey72 last;
        // Last must report failure on an empty list, so key and model are compared only when there
        // is something to compare.
        ASSERT_EQ(t.Last(last), !m.order.empty());
        if (!m.order.empty()) {
            EXPECT_EQ(Hex(last), m.order.back());
        }

        // Through a checkpoint, dropping every third key as the index might.
        qelLruTable r(a);
        std::vector<uint8_t> file = Checkpoint(t);
        uint8_t* buffer = r.AllocateBufferForRead(static_cast<uint32_t>(file.size()));
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer, file.data(), file.size());
        // The filter looks at the low byte of n, not at n itself: 300 is 0x12c, its low byte is
        // 44, and 44 % 3 = 2 keeps it although 300 is a multiple of 3.
        ASSERT_TRUE(r.InitializeAgainstReadData(static_cast<uint32_t>(file.size()),
                                                [](const qelKey72& k) { return k.bytes[7] % 3 != 0; }));
        std::vector<std::string> kept;
        // Hex digits 14 and 15 are byte 7, so the model drops by the same test as the callback
        // above.
        for (const std::string& k : m.order)
            if (std::stoul(k.substr(14, 2), nullptr, 16) % 3 != 0) kept.push_back(k);
        EXPECT_EQ(Order(r), kept);
        for (const std::string& k : kept) {
            // The first 16 digits give n back. Finding each kept key shows that the lookup map
            // agrees with the slots after rejected entries were filled from the end.
            ASSERT_EQ(r.AddOrAccessKey(Key(std::stoull(k.substr(0, 16), nullptr, 16))), qelResult::FileExists);
        }
    }
}

TEST(LruTable, KeepPassRejectingEntries) {
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    for (int i = 0; i < 5; ++i) t.AddOrAccessKey(Key(i));
    const std::vector<uint8_t> file = Checkpoint(t);

    qelLruTable none(a);
    uint8_t* b = none.AllocateBufferForRead(static_cast<uint32_t>(file.size()));
    std::memcpy(b, file.data(), file.size());
    ASSERT_TRUE(
        none.InitializeAgainstReadData(static_cast<uint32_t>(file.size()), [](const qelKey72&) { return false; }));
    // Rejecting everything is still a successful load and gives a proper empty list, with both
    // ends at -1.
    EXPECT_EQ(none.Count(), 0u);
    EXPECT_EQ(none.Header()->mruIndex, -1);
    EXPECT_EQ(none.Header()->lruIndex, -1);

    // Rejecting the first entry moves the last into slot 0, which is looked at next.
    std::vector<std::string> seen;
    qelLruTable first(a);
    b = first.AllocateBufferForRead(static_cast<uint32_t>(file.size()));
    std::memcpy(b, file.data(), file.size());
    ASSERT_TRUE(first.InitializeAgainstReadData(static_cast<uint32_t>(file.size()), [&](const qelKey72& k) {
        seen.push_back(Hex(k));
        return !(k == Key(0));
    }));
    // Slot 0 is asked about twice, first for key 0 and then for key 4, so the moved entry does not
    // escape the callback.
    EXPECT_EQ(seen, (std::vector<std::string>{Hex(Key(0)), Hex(Key(4)), Hex(Key(1)), Hex(Key(2)), Hex(Key(3))}));
    // The slots now hold 4, 1, 2, 3, but the order of use is kept: only key 0 is gone from it.
    EXPECT_EQ(Order(first), (std::vector<std::string>{Hex(Key(4)), Hex(Key(3)), Hex(Key(2)), Hex(Key(1))}));
}

// The input of the python writer: one key per line, the most recently used first.
std::string PyKeys(const std::vector<std::string>& keys) {
    std::string s;
    for (const std::string& k : keys) s += k + "\n";
    return s;
}

// Both directions of the format: the peer must see the same flags and order in our file, and our
// loader the same in the peer's files.
TEST(LruTable, PythonPeerReadsOursAndWritesLoadable) {
    qeltest::TempDir dir;
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    Model m;
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
        const uint64_t n = rng() % 150;
        if (rng() % 5 == 0) {
            t.RemoveKey(Key(n));
            m.Remove(Hex(Key(n)));
        } else {
            t.AddOrAccessKey(Key(n));
            m.Access(Hex(Key(n)));
        }
    }
    // These fields are set after the loop, because adding a new key clears skippedCalls. Values
    // other than zero show that the peer reads them from the file.
    t.Header()->evictionArmed = 1;
    t.Header()->skippedCalls = 4;
    WriteFile(dir.Join("ours.lru"), Checkpoint(t));
    std::string out;
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "read " + dir.Join("ours.lru"), out));
    std::vector<std::string> lines = qeltest::SplitLines(out);
    // Guards the two fixed lines and the + 2 on the iterator below.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "armed 1");
    EXPECT_EQ(lines[1], "skipped 4");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), m.Vector());

    // Its files, with the slots in shuffled order, load to the same order.
    for (const char* seed : {"1", "2", "3"}) {
        const std::string path = dir.Join(std::string("py") + seed + ".lru");
        // Shuffling changes which slot an entry sits in but not the links' order, so a loader that
        // took slot order for order of use would fail here.
        ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "write " + path + " --armed 1 --shuffle " + seed, out,
                                       PyKeys(m.Vector())));
        qelLruTable r(a);
        ASSERT_TRUE(Load(r, ReadFile(path))) << seed;
        EXPECT_EQ(Order(r), m.Vector());
        EXPECT_EQ(r.Header()->evictionArmed, 1);
    }
    // The empty list.
    ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "write " + dir.Join("e.lru"), out, ""));
    qelLruTable r(a);
    ASSERT_TRUE(Load(r, ReadFile(dir.Join("e.lru"))));
    // An empty checkpoint is a valid file, to be told apart from a rejected one: Load returns true
    // and the count is 0.
    EXPECT_EQ(r.Count(), 0u);
}

// Every damaged file must be refused as a whole, by both readers, and must leave the table usable.
TEST(LruTable, DamagedCheckpointsAreRejected) {
    qeltest::TempDir dir;
    ocMallocAllocator a;
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(Hex(Key(i * 11)));
    struct Case {
        const char* name;
        std::string options;  // for the python writer; empty name of a size case below
    } cases[] = {
        {"version", "--version 2"},        {"digest", "--corrupt digest"},
        {"duplicate", "--corrupt duplicate"}, {"link at count", "--corrupt link-count"},
        {"cycle", "--corrupt cycle"},       {"end out of range", "--corrupt end-range"},
        {"unmirrored", "--corrupt unmirrored"},
    };
    std::string out;
    for (const Case& c : cases) {
        const std::string path = dir.Join("bad.lru");
        ASSERT_TRUE(qeltest::RunPython("lru_checkpoint.py", "write " + path + " --shuffle 4 " + c.options, out,
                                       PyKeys(keys)));
        // The peer has to refuse the file too, which shows that the writer did produce the damage.
        EXPECT_FALSE(qeltest::RunPython("lru_checkpoint.py", "read " + path, out)) << c.name;
        qelLruTable t(a);
        EXPECT_FALSE(Load(t, ReadFile(path))) << c.name;
        EXPECT_FALSE(t.HasImage()) << c.name;
        EXPECT_EQ(t.Count(), 0u);
        // What is left behaves as an empty table.
        qelKey72 k;
        EXPECT_FALSE(t.Last(k));
        // The table never got an image from InitializeNewTable, so this add has to work from the
        // state a rejected load leaves.
        EXPECT_EQ(t.AddOrAccessKey(Key(1)), qelResult::Success);
    }
    // Sizes that are no checkpoint, and an empty list whose ends are not -1.
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    const std::vector<uint8_t> empty = Checkpoint(t);
    // Valid sizes are 28 + 20 * n. 0 and 27 cannot hold the header, 29 is one byte past it, and 47
    // is one byte short of a single entry.
    for (size_t size : {0, 27, 29, 47}) {
        std::vector<uint8_t> f = empty;
        f.resize(size);
        // The digest fills bytes 4 to 19, so the buffer must have at least 20 bytes to take it.
        if (size >= 20) qelLruTable::ComputeDigest(f.data(), static_cast<uint32_t>(size), f.data() + 4);
        qelLruTable r(a);
        EXPECT_EQ(r.AllocateBufferForRead(static_cast<uint32_t>(size)), nullptr) << size;
        // Called although no buffer was handed out: this must fail and not read anything.
        EXPECT_FALSE(r.InitializeAgainstReadData(static_cast<uint32_t>(size), [](const qelKey72&) { return true; }));
        // VerifyTableData is given only buffers that hold at least a whole header.
        if (size >= 28) {
            EXPECT_FALSE(qelLruTable::VerifyTableData(f.data(), static_cast<uint32_t>(size)));
        }
    }
    std::vector<uint8_t> f = empty;
    int32_t zero = 0;
    // One end of the list now names slot 0, while the 28-byte length says there are no entries.
    std::memcpy(f.data() + 20, &zero, 4);
    qelLruTable::ComputeDigest(f.data(), 28, f.data() + 4);
    qelLruTable r(a);
    EXPECT_FALSE(Load(r, f));
    // A file length whose image would pass 32 bits is never read.
    EXPECT_TRUE(qelLruTable::IsReadableLength(28 + 20ull * 214695000));
    // The file itself would fit in 32 bits, but the loaded image has room for 52,428 more entries:
    // 28 + 20 * 214,748,428 = 4,294,968,588, past 4,294,967,296. With 214,695,000 entries the sum
    // is 4,294,948,588 and still fits.
    EXPECT_FALSE(qelLruTable::IsReadableLength(28 + 20ull * 214696000));
    // This length has the right shape, 28 + 20 * 214,748,363, so it is refused for its size alone.
    EXPECT_FALSE(qelLruTable::IsReadableLength(4294967288ull));
    EXPECT_EQ(r.AllocateBufferForRead(4294967288u), nullptr);
}

// Past 4 MiB the digest is checked beside the map build: every fault still fails the load.
TEST(LruTable, LargeCheckpointsLoadOrAreRejected) {
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    const uint32_t n = 260000;  // 5.2 MB
    // Results are ignored here, since the adds that make the table grow return QeltFull.
    for (uint32_t i = 0; i < n; ++i) t.AddOrAccessKey(Key(i));
    // Moving every seventh key to the front makes the order of use differ from the slot order.
    for (uint32_t i = 0; i < n; i += 7) t.AddOrAccessKey(Key(i));
    const std::vector<uint8_t> good = Checkpoint(t);
    // Makes sure the file, 5,200,028 bytes, is really above the 4 MiB limit this test is about.
    ASSERT_GE(good.size(), size_t{4} << 20);
    qelLruTable r(a);
    ASSERT_TRUE(Load(r, good));
    EXPECT_EQ(Order(r), Order(t));
    EXPECT_TRUE(r.Contains(Key(n - 1)));
    // File offset of a field in entry i: 0 is a link, 8 the start of the key. For example at(1, 8)
    // = 28 + 20 + 8 = 56.
    const auto at = [](uint32_t i, uint32_t field) { return 28 + 20 * size_t{i} + field; };
    struct Case {
        const char* name;
        size_t offset;  // a byte changed
        bool redigest;  // whether the digest is made to match again
    } cases[] = {
        {"digest", 4, false},
        {"key byte, digest stale", at(n / 2, 8), false},
        {"duplicate key", at(n - 1, 8), true},
        {"link past count", at(n / 3, 0), true},
        {"version", 0, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> f = good;
        if (std::string(c.name) == "duplicate key") {
            // The twins sit in the first and the last slot, so the duplicate shows up only when
            // the last key is entered in the map.
            std::memcpy(&f[at(n - 1, 8)], &f[at(0, 8)], 9);
        } else if (std::string(c.name) == "link past count") {
            // Valid links run from -1 to n - 1, so n is the smallest index that is too large.
            const int32_t past = static_cast<int32_t>(n);
            std::memcpy(&f[at(n / 3, 0)], &past, 4);
        } else if (std::string(c.name) == "version") {
            f[0] = 2;
        } else {
            // Flipping one bit is sure to change the byte. In the key case it yields a key no
            // other entry has, so the digest alone can tell.
            f[c.offset] ^= 0x40;
        }
        if (c.redigest) qelLruTable::ComputeDigest(f.data(), static_cast<uint32_t>(f.size()), f.data() + 4);
        qelLruTable bad(a);
        EXPECT_FALSE(Load(bad, f)) << c.name;
        EXPECT_FALSE(bad.HasImage()) << c.name;
        EXPECT_EQ(bad.Count(), 0u) << c.name;
        // The map may have been filled before the digest failed, so it must be dropped together
        // with the image.
        EXPECT_FALSE(bad.Contains(Key(0))) << c.name;
    }
}

TEST(LruTable, VerifyLeavesDigestZero) {
    ocMallocAllocator a;
    qelLruTable t(a);
    ASSERT_TRUE(t.InitializeNewTable());
    t.AddOrAccessKey(Key(3));
    std::vector<uint8_t> f = Checkpoint(t);
    // Verifying changes the caller's buffer: the digest field is zeroed and not put back. A buffer
    // can therefore be verified once, and the second call below fails.
    EXPECT_TRUE(qelLruTable::VerifyTableData(f.data(), static_cast<uint32_t>(f.size())));
    for (int i = 4; i < 20; ++i) EXPECT_EQ(f[i], 0);
    EXPECT_FALSE(qelLruTable::VerifyTableData(f.data(), static_cast<uint32_t>(f.size())));  // digest now zero
}

TEST(LruFile, Names) {
    char name[kQelLruFileNameSize];
    // 16 lowercase hex digits, padded with zeros, and ".lru" make 20 characters, so the buffer
    // needs 21 with the terminator.
    qelLruFileWriteName(name, sizeof name, 0x1a2bull);
    EXPECT_STREQ(name, "0000000000001a2b.lru");
    struct Case {
        const char* name;
        bool ok;
        uint64_t sequence;
    } cases[] = {
        {"0000000000001a2b.lru", true, 0x1a2b},
        {"FFFFFFFFFFFFFFFF.LRU", true, ~0ull},
        {"00000000000000aB.LrU", true, 0xab},
        {"000000000000001.lru", false, 0},
        {"00000000000000001.lru", false, 0},
        {"000000000000000g.lru", false, 0},
        {"0000000000000001.lrx", false, 0},
        {"0000000000000001xlru", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // The start value 99 shows that a refused name sets the sequence to 0 and does not leave
        // it untouched.
        uint64_t s = 99;
        EXPECT_EQ(qelLruFileParseName(c.name, s), c.ok) << c.name;
        EXPECT_EQ(s, c.sequence) << c.name;
    }
    // Sequences compare by wrap-around distance: from ~0 forward to 1 is 2 steps, so ~0 is the
    // older one.
    EXPECT_TRUE(qelLruFileSeqNumLT(~0ull, 1));
    EXPECT_FALSE(qelLruFileSeqNumLT(1, ~0ull));
    EXPECT_TRUE(qelLruFileSeqNumLT(5, 6));
    EXPECT_FALSE(qelLruFileSeqNumLT(6, 6));
}

TEST(LruFile, IterateAndRemove) {
    qeltest::TempDir dir;
    for (const char* n : {"0000000000000003.lru", "00000000000000AA.LRU", "000000000000001.lru",
                          "00000000000000001.lru", "000000000000000z.lru", "data.000"})
        WriteFile(dir.Join(n), {1});
    // A folder with a well-formed checkpoint name must be passed over, or 9 would appear among the
    // sequences.
    ASSERT_EQ(mkdir(dir.Join("0000000000000009.lru").c_str(), 0755), 0);
    struct Seen {
        std::vector<uint64_t> sequences;
        int stopAt = -1;
    } seen;
    // The lambda captures nothing; its state comes through ctx.
    auto cb = [](void* ctx, const char*, uint64_t s) {
        Seen& v = *static_cast<Seen*>(ctx);
        v.sequences.push_back(s);
        // With stopAt at -1 the count never matches, so the walk runs to its end.
        return static_cast<int>(v.sequences.size()) == v.stopAt ? qelResult::Canceled : qelResult::Success;
    };
    EXPECT_EQ(qelLruFileIterate(dir.Path().c_str(), cb, &seen), qelResult::Success);
    // Folder order is not fixed, so the sequences are sorted before comparing.
    std::sort(seen.sequences.begin(), seen.sequences.end());
    EXPECT_EQ(seen.sequences, (std::vector<uint64_t>{3, 0xaa}));
    // Resets stopAt as well, so the new limit has to be set after this.
    seen = {};
    seen.stopAt = 1;
    // The callback's own result ends the walk and is handed back to the caller.
    EXPECT_EQ(qelLruFileIterate(dir.Path().c_str(), cb, &seen), qelResult::Canceled);
    EXPECT_EQ(seen.sequences.size(), 1u);
    EXPECT_EQ(qelLruFileIterate(dir.Join("missing").c_str(), cb, &seen), qelResult::NotResident);

    EXPECT_EQ(qelLruFileRemove(dir.Path().c_str(), 3), ocResult::Success);
    EXPECT_FALSE(ocFileExists(dir.Join("0000000000000003.lru").c_str()));
    // Removing a file that is already gone is reported and not taken as success.
    EXPECT_NE(qelLruFileRemove(dir.Path().c_str(), 3), ocResult::Success);
}

}  // namespace
