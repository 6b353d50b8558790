// The streaming manifest: its text, the object that holds it, server choice, the file queries and
// partial manifests fetched from nginx and the fault server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/Manifest.h"
#include "streaming_cdn.h"

namespace {

using namespace Ostrel::Streaming;
using Manifests::FileItem;
using Manifests::ServerItem;
using Manifests::TimeslotItem;

constexpr int64_t k_minute = 60LL * 1000000000LL;

// Reads the error stack from its top, so index 0 is the top entry; CancelAndHostDownloadFunction
// relies on that.
std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto* r = System_File::GetFileError()->stack; r; r = r->link) out.emplace_back(r->message);
    return out;
}

size_t CountMessages(const std::string& text) {
    size_t n = 0;
    for (const std::string& m : Messages()) n += m == text;
    return n;
}

// The pointer has to be set to null after the free, or the next walk in Messages would follow
// freed records.
void ClearErrors() {
    Ostrel::Debug::FreeErrorStack(System_File::GetFileError()->stack);
    System_File::GetFileError()->stack = nullptr;
    Ostrel::File::SetLastErrorStack(nullptr);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives a test a manifest of its own with one reference and a temporary directory, apart from the
// global one that Initialize makes. Errors gather in a stack outside the manifest, so it is
// cleared before and after.
class ManifestTest : public testing::Test {
protected:
    void SetUp() override {
        streaming_cdn::ClearProxyEnvironment();
        m_dir = streaming_cdn::MakeTempDir("manifest_test");
        m = new ManifestInfo;
        m->AddRef();
        m->m_localRoot = m_dir + "/root";
        ClearErrors();
    }
    void TearDown() override {
        m->Release();
        // The callback is global and may capture locals of the test body by reference; left in
        // place, it could be called after they are gone.
        Transport::SetDownloadCallback(nullptr);
        ClearErrors();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    // The reader gets a writable copy because lines are cut in place: GetItemTag hands back key
    // and value as pointers into the buffer it was given.
    bool Read(const std::string& text) {
        std::string copy = text;
        return m->ReadDirectFileFromBuffer(copy.data(), static_cast<uint32_t>(copy.size()));
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    FileItem* File(const std::string& id) { return m->GetFileItemById(id.c_str()); }

    std::string m_dir;
    ManifestInfo* m = nullptr;
};

// The key ends at the first '=' and the value starts after the last one, so a=b=c gives a and c.
// The 7 consumed characters are the five of the line plus CR LF; "next" is left for the following
// call. Value comes before key in the argument list.
TEST_F(ManifestTest, LineSplitting) {
    char line[] = "a=b=c\r\nnext";
    char* key;
    char* value;
    uint32_t consumed;
    ASSERT_TRUE(ManifestInfo::GetItemTag(line, value, key, consumed));
    EXPECT_STREQ(key, "a");
    EXPECT_STREQ(value, "c");
    EXPECT_EQ(consumed, 7u);
    char blank[] = "   \t";
    // A blank line succeeds with a null key, which callers have to test before they use it. Text
    // without '=' and an empty buffer fail.
    EXPECT_TRUE(ManifestInfo::GetItemTag(blank, value, key, consumed));
    EXPECT_EQ(key, nullptr);
    char bare[] = "no equals here";
    EXPECT_FALSE(ManifestInfo::GetItemTag(bare, value, key, consumed));
    char empty[] = "";
    EXPECT_FALSE(ManifestInfo::GetItemTag(empty, value, key, consumed));
}

struct TextCase {
    const char* name;
    const char* text;
    bool ok;
    int64_t size;  // of the file item "d/one.bin", -1 for none
};

// The rows pair a text with the reader's result and the size that d/one.bin ends up with. A false
// result does not undo what was read: the row without an equals sign keeps size 42, while
// version=1 stops before the file line. A second file line with the same id starts the item
// afresh, so its size is 0 again.
TEST_F(ManifestTest, TextTable) {
    const TextCase cases[] = {
        {"crlf", "file=d/one.bin\r\n\tsize=42\r\n\tname=one\r\n", true, 42},
        {"lf", "file=d/one.bin\n\tsize=42\n\tname=one\n", true, 42},
        {"blank lines", "\n\n\r\nfile=d/one.bin\r\n\r\n\r\n\tsize=42\n\n", true, 42},
        {"case and blanks", "FILE = d/one.bin\n  Size  =  42  \n", true, 42},
        {"no final line end", "file=d/one.bin\nsize=42", true, 42},
        {"spaces line", "file=d/one.bin\n      \nsize=42\n", true, 42},
        {"text without equals", "file=d/one.bin\nsize=42\nbroken line\nflags=3\n", false, 42},
        {"version one", "version=1\nfile=d/one.bin\nsize=42\n", false, -1},
        {"unknown key first", "colour=blue\nfile=d/one.bin\nsize=42\n", true, 42},
        {"second resets first", "file=d/one.bin\nsize=42\nflags=7\nfile=d/one.bin\nname=again\n", true, 0},
        {"nul ends text", "", true, 42},  // text below: it holds a NUL
    };
    for (const TextCase& c : cases) {
        m->Clear();
        m->m_localRoot = m_dir + "/root";
        ClearErrors();
        std::string text = c.text;
        // The length is given because a plain C string would end at the NUL: 15 + 8 + 1 + 7 = 31
        // characters. Reading stops at the NUL, so size=9 is not seen and 42 stays.
        if (std::strcmp(c.name, "nul ends text") == 0) text = std::string("file=d/one.bin\nsize=42\n\0size=9\n", 31);
        EXPECT_EQ(Read(text), c.ok) << c.name;
        FileItem* f = File("d/one.bin");
        if (c.size < 0) {
            EXPECT_EQ(f, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->m_size, c.size) << c.name;
    }
    // The file item that was opened twice kept only its second set of keys.
    m->Clear();
    m->m_localRoot = m_dir + "/root";
    Read("file=d/one.bin\nsize=42\nflags=7\nfile=d/one.bin\nname=again\n");
    ASSERT_NE(File("d/one.bin"), nullptr);
    EXPECT_EQ(File("d/one.bin")->m_flags, 0);
    EXPECT_EQ(File("d/one.bin")->m_name, "again");
    ClearErrors();
    EXPECT_FALSE(Read("file=x\nbroken\n"));
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed"), 1u);
    ClearErrors();
    // An unknown key is reported but does not fail the read, and the lines after it are still
    // used.
    EXPECT_TRUE(Read("colour=blue\nserver=s1\nlocation=http://cdn.example/\n"));
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"), 1u);
    EXPECT_EQ(m->m_servers.at("s1").m_location, "http://cdn.example/");
}

TEST_F(ManifestTest, ItemFieldsAndTimes) {
    // 7:30 is 450 minutes or 27000 seconds, and 24:00 is accepted as the end of the day. The
    // slot's usage is 5, not 0, so s1 keeps some weight at any hour and GetRemotePath can find it.
    ASSERT_TRUE(Read("version=2\n"
                     "transport=t1\nmd5size=100\nsplitsize=1000\n"
                     "server=s1\nlocation=http://cdn.example/\ntimeslotid=night\ncandeactivate=1\nmaxretry=3\n"
                     "serverpath=sp\npath=builds/7/\n"
                     "timeslot=night\nstarttime=7:30\nendtime=24:00\nusage=5\n"
                     "parameter=region\nvalue=north\n"
                     "file=data/a.bin\nname=a.bin\npath=sp\nsize=9000000000\nfileversion=4\nflags=2\n"
                     "transportitem=t1\npriority=3\nvalidserver=s1\ntag=hd\ntag=en\n"));
    EXPECT_EQ(m->m_version, 2);
    EXPECT_EQ(m->m_transports.at("t1").m_md5Size, 100);
    EXPECT_EQ(m->m_transports.at("t1").m_splitSize, 1000);
    const ServerItem& s = m->m_servers.at("s1");
    EXPECT_EQ(s.m_mayDeactivate, 1);
    EXPECT_EQ(s.m_retryLimit, 3);
    EXPECT_EQ(s.m_timeslotIds, std::vector<std::string>{"night"});
    EXPECT_EQ(m->m_timeslots.at("night").m_start, 27000LL * 1000000000LL);
    EXPECT_EQ(m->m_timeslots.at("night").m_end, 24 * 60 * k_minute);
    EXPECT_EQ(m->GetParameter("region"), "north");
    FileItem* f = File("DATA/A.BIN");
    ASSERT_NE(f, nullptr);
    // More than 32 bits can hold, so the size has to be parsed as a 64-bit number.
    EXPECT_EQ(f->m_size, 9000000000LL);
    EXPECT_EQ(f->m_localPath, m_dir + "/root/data/a.bin");
    EXPECT_EQ(f->m_tags, (std::vector<std::string>{"hd", "en"}));
    // Until here the item holds ids. Finalising replaces path=sp by the text of that server path,
    // builds/7/, and turns transportitem=t1 into a pointer to the manifest's own transport item.
    ASSERT_TRUE(m->FinalizeManifestItems());
    EXPECT_EQ(f->m_path, "builds/7/");
    EXPECT_EQ(f->m_transport, &m->m_transports.at("t1"));
    EXPECT_EQ(m->GetTransportItem(m->m_inodeTracker.GetInode("data/a.bin")), f->m_transport);
    EXPECT_EQ(m->GetServerItemMaxRetry("http://cdn.example/builds/7/a.bin", m->m_inodeTracker.GetInode("data/a.bin")),
              3);
    EXPECT_EQ(m->GetRemotePath(m->m_inodeTracker.GetInode("data/a.bin")).substr(0, 19), "http://cdn.example/");
    // Outside the manifest once it is frozen.
    EXPECT_EQ(m->GetFileItem("data/other.bin"), nullptr);
}

TEST_F(ManifestTest, WrittenCopyReadsBackWhole) {
    // The server path's id equals its text, so the file's path=builds/7/ resolves to itself. The
    // written copy can thus be read and finalised again whether it holds the id or the resolved
    // text.
    std::string text = "version=2\ntransport=t1\nmd5size=100\nsplitsize=1000\n"
                       "server=s1\nlocation=http://cdn.example/\nserverpath=builds/7/\npath=builds/7/\n"
                       "file=data/a.bin\nname=a.bin\npath=builds/7/\nsize=42\ntransportitem=t1\npriority=0\n";
    // Enough tags that one item's text runs well past a kilobyte.
    for (int i = 0; i < 80; ++i) text += "tag=language-pack-" + std::to_string(i) + "\n";
    // Size 0 exempts the item from the check of its path, so the unknown id nowhere does not fail
    // finalisation; the item is then left out of the written copy.
    text += "file=data/empty.bin\nname=e\nsize=0\npath=nowhere\n";
    ASSERT_TRUE(Read(text));
    ASSERT_TRUE(m->FinalizeManifestItems());
    const std::string cache = m_dir + "/cache.txt";
    ASSERT_TRUE(m->WriteManifestFile(cache.c_str()));
    const std::string written = Slurp(cache);
    EXPECT_EQ(written.rfind("version=2\r\ntransport=t1\r\n\tmd5size=100\r\n\tsplitsize=1000\r\n", 0), 0u);
    EXPECT_NE(written.find("\tpriority=0\r\n"), std::string::npos);
    EXPECT_NE(written.find("\ttag=language-pack-79\r\n"), std::string::npos);
    EXPECT_EQ(written.find("empty.bin"), std::string::npos);

    auto* back = new ManifestInfo;
    back->AddRef();
    back->m_localRoot = m_dir + "/root";
    ASSERT_TRUE(back->ReadDirectFile(cache.c_str()));
    ASSERT_TRUE(back->FinalizeManifestItems());
    FileItem* f = back->GetFileItemById("data/a.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->m_tags.size(), 80u);
    EXPECT_EQ(f->m_path, "builds/7/");
    EXPECT_EQ(back->m_version, 2);
    back->Release();
    EXPECT_FALSE(m->WriteManifestFile((m_dir + "/no/such/dir/x").c_str()));
}

// An unknown path or timeslot id fails; of the two rows with an unknown transport, the one under
// version=2 fails. A file of size 0 is not checked for its path.
TEST_F(ManifestTest, FinalisationRules) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"file=a.bin\nsize=4\npath=missing\n", false},
        {"file=a.bin\nsize=4\ntransportitem=missing\n", true},
        {"version=2\nfile=a.bin\nsize=4\ntransportitem=missing\n", false},
        {"file=a.bin\nsize=0\npath=missing\n", true},
        {"server=s\nlocation=http://x/\ntimeslotid=none\n", false},
    };
    for (const Case& c : cases) {
        m->Clear();
        ASSERT_TRUE(Read(c.text)) << c.text;
        EXPECT_EQ(m->FinalizeManifestItems(), c.ok) << c.text;
    }
}

TEST_F(ManifestTest, IncludesAndTheirDepth) {
    Write("inner.txt", "file=inner.bin\nsize=5\n");
    // The include sits between two keys of outer.bin. flags=9 must still reach outer.bin and not
    // inner.bin, so the reader has to keep its current item across the nested read.
    const std::string outer = Write("outer.txt", "file=outer.bin\nsize=7\nmanifest=" + m_dir + "/inner.txt\nflags=9\n");
    ASSERT_TRUE(m->ReadManifestFile(outer.c_str()));
    ASSERT_NE(File("inner.bin"), nullptr);
    // Keys after the include still go to the item before it.
    EXPECT_EQ(File("outer.bin")->m_flags, 9);
    const std::string list = m->GetMd5ListString();
    // Two files were read, so there are two digests of 32 hex digits with a ';' between them: 32 +
    // 1 + 32 = 65.
    ASSERT_EQ(list.size(), 65u);
    EXPECT_EQ(list[32], ';');
    for (size_t i = 0; i < list.size(); ++i) {
        if (i != 32) {
            EXPECT_TRUE(std::isxdigit(list[i]) && !std::islower(list[i])) << list;
        }
    }

    // A manifest that includes itself stops at the depth limit instead of recursing without end.
    m->Clear();
    ClearErrors();
    const std::string self = m_dir + "/self.txt";
    Write("self.txt", "file=self.bin\nsize=1\nmanifest=" + self + "\n");
    EXPECT_FALSE(m->ReadManifestFile(self.c_str()));
    EXPECT_GE(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - manifest tag failed"), 1u);
    // One entry for the first file and one for each permitted level of include below it; the read
    // that would go deeper adds none.
    EXPECT_EQ(m->m_md5List.size(), size_t(k_maxIncludeDepth + 1));
    ClearErrors();
    EXPECT_FALSE(m->ReadManifestFile((m_dir + "/absent.txt").c_str()));
    EXPECT_EQ(CountMessages("Manifests::ReadDirectFile - LoadFile failed"), 1u);
}

// The first Initialize succeeds and writes the cache, which the second needs: bad.txt fails
// finalisation on its missing path, so the items come from the cache and m_cachedVersion is set.
// The order of the calls matters, and the cache file has to outlive Shutdown.
TEST_F(ManifestTest, StaticInitializeFallsBackToCache) {
    const std::string good = Write("good.txt", "file=g.bin\nsize=3\n");
    const std::string bad = Write("bad.txt", "file=b.bin\nsize=3\npath=missing\n");
    const std::string cache = m_dir + "/cache.txt";
    ASSERT_TRUE(ManifestInfo::Initialize(good.c_str(), (m_dir + "/root").c_str(), cache.c_str()));
    ManifestInfo* global = ManifestInfo::Get();
    EXPECT_FALSE(global->m_cachedVersion);
    EXPECT_NE(Slurp(cache).find("file=g.bin"), std::string::npos);
    EXPECT_NE(global->m_storageTracker.ThreadRecord(), nullptr);
    ManifestInfo::Shutdown();

    ASSERT_TRUE(ManifestInfo::Initialize(bad.c_str(), (m_dir + "/root").c_str(), cache.c_str()));
    global = ManifestInfo::Get();
    EXPECT_TRUE(global->m_cachedVersion);
    EXPECT_NE(global->GetFileItemById("g.bin"), nullptr);
    EXPECT_EQ(global->GetFileItemById("b.bin"), nullptr);
    ManifestInfo::Shutdown();
    // Without a cache to fall back on, the failure is returned. No manifest name at all is not an
    // error.
    EXPECT_FALSE(ManifestInfo::Initialize(bad.c_str(), nullptr, nullptr));
    EXPECT_TRUE(ManifestInfo::Initialize(nullptr, nullptr, nullptr));
    ManifestInfo::Shutdown();
}

TEST_F(ManifestTest, TagsAndLookups) {
    ASSERT_TRUE(Read("file=Tagged.bin\nsize=1\ntag=a\ntag=b\nfile=plain.bin\nsize=1\n"));
    FileItem* f = File("Tagged.bin");
    ASSERT_NE(f, nullptr);
    // An item passes when the given set holds all of its tags; {a} lacks b and fails. plain.bin
    // has no tags, so nothing is missing for it and it stays enabled below.
    EXPECT_TRUE(f->FilterOnTags({"a", "b", "c"}));
    EXPECT_FALSE(f->FilterOnTags({"a"}));
    EXPECT_FALSE(f->FilterOnTags({}));
    m->FilterFileList({"c"});
    EXPECT_TRUE(File("plain.bin") != nullptr);
    EXPECT_EQ(m->GetFileItemById("TAGGED.BIN"), nullptr);  // disabled
    // The inode number still finds an item that the look-up by name no longer returns, so it is
    // fetched once for the enable and remove calls below.
    const int32_t inode = m->m_inodeTracker.GetInode("tagged.bin");
    EXPECT_NE(m->GetDisabledFileItem(inode), nullptr);
    m->EnableFileItem(inode, true);
    EXPECT_NE(m->GetFileItemById("TAGGED.BIN"), nullptr);
    m->RemoveFileItem(inode);
    EXPECT_EQ(m->GetFileItem(inode), nullptr);
}

// The stored item's transport id and path id both equal its own id, big, although neither was set
// here, which is why the transport and the server path carry that id too.
TEST_F(ManifestTest, SetItemsByHand) {
    Manifests::TransportItem t;
    t.m_md5Size = 64;
    t.m_splitSize = 128;
    m->SetTransportInfo("big", t);
    m->SetServerPathItem("big", "p/");
    FileItem f("big");
    f.m_size = 10;
    m->SetFileItem("big", f);
    FileItem* stored = m->GetFileItem("big");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->m_transportId, "big");
    EXPECT_EQ(stored->m_path, "big");
    ServerItem s("s");
    s.m_location = "http://mirror.example/";
    m->SetServerItem("s", s);
    EXPECT_EQ(m->m_serverList->GetHostList(), std::vector<std::string>{"http://mirror.example/"});
    m->SetParameter("n", 42);
    EXPECT_EQ(m->GetParameter("n"), "42");
    m->UpdateFilePath("big", "q/");
    EXPECT_EQ(stored->m_path, "q/");
}

TEST(StorageTrackerTest, ThreadStartsOnceAndShutsDown) {
    Ostrel::Storage::StorageTracker tracker;
    EXPECT_EQ(tracker.ThreadRecord(), nullptr);
    ASSERT_TRUE(tracker.Initialize());
    Ostrel::Thread::ThreadRecord* thread = tracker.ThreadRecord();
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(Ostrel::Thread::GetDebugName(thread), "Streaming Storage Thread");
    ASSERT_TRUE(tracker.Initialize());
    EXPECT_EQ(tracker.ThreadRecord(), thread);
    tracker.Signal();
    EXPECT_EQ(tracker.Find(3), nullptr);
    tracker.Shutdown();
    EXPECT_EQ(tracker.ThreadRecord(), nullptr);
    EXPECT_FALSE(tracker.Initialize());  // not again once shut down
}

// Server choice.

struct Slot {
    int sh, sm, eh, em, usage;
};

// m_schedule is a list of change points in which a usage holds until the next entry's time.
// Without slots it is 100 from midnight on.
TEST(ServerChoiceTest, ScheduleMerging) {
    auto at = [](int h, int mi) { return (h * 60 + mi) * k_minute; };
    auto schedule = [](std::initializer_list<Slot> slots) {
        ServerItem s("s");
        for (const Slot& sl : slots) {
            TimeslotItem t("t");
            t.m_start = (sl.sh * 60 + sl.sm) * k_minute;
            t.m_end = (sl.eh * 60 + sl.em) * k_minute;
            t.m_usage = sl.usage;
            s.InsertTimeslot(t);
        }
        std::vector<std::pair<int64_t, int>> out;
        for (auto& u : s.m_schedule) out.emplace_back(u.time, u.usage);
        return out;
    };
    using V = std::vector<std::pair<int64_t, int>>;
    EXPECT_EQ(schedule({}), (V{{0, 100}}));
    EXPECT_EQ(schedule({{1, 0, 2, 0, 50}}), (V{{0, 100}, {at(1, 0), 50}, {at(2, 0), 100}}));
    // The slot inserted later wins where they overlap: 0:30 to 1:30 gets 20, the change at 1:00
    // disappears, and 50 resumes from 1:30 to 2:00.
    EXPECT_EQ(schedule({{1, 0, 2, 0, 50}, {0, 30, 1, 30, 20}}),
              (V{{0, 100}, {at(0, 30), 20}, {at(1, 30), 50}, {at(2, 0), 100}}));
    // Equal start and end cover the whole day and leave a single entry.
    EXPECT_EQ(schedule({{5, 0, 5, 0, 7}}), (V{{0, 7}}));
    ServerItem s("s");
    TimeslotItem night("n");
    // A start after the end wraps past midnight, so 23:00 and 1:00 are inside the slot and 12:00
    // is not.
    night.m_start = at(22, 0);
    night.m_end = at(2, 0);
    night.m_usage = 0;
    s.InsertTimeslot(night);
    EXPECT_EQ(s.GetUsage(at(1, 0)), 0);
    EXPECT_EQ(s.GetUsage(at(12, 0)), 100);
    EXPECT_EQ(s.GetUsage(at(23, 0)), 0);
    s.m_active = false;
    EXPECT_EQ(s.GetUsage(at(12, 0)), 0);
    EXPECT_EQ(TimeslotItem::ParseTimestamp("24:00"), at(24, 0));
    EXPECT_EQ(TimeslotItem::ParseTimestamp("junk"), 0);
    // Hours this large would overflow in nanoseconds; the result is capped at 9000000000 seconds,
    // which as 9 * 10^18 nanoseconds still fits a signed 64-bit value.
    EXPECT_EQ(TimeslotItem::ParseTimestamp("2147483647:0"), 9000000000LL * 1000000000LL);
}

TEST(ServerChoiceTest, TimeOfDayAfter2038) {
    // 2040-03-01 05:07:09 UTC, in nanoseconds since 2000.
    const int64_t unix = 2214191229LL;
    // 946684800 is the Unix time at the start of 2000, the zero point of these stamps. The Unix
    // value above is beyond 2147483647, so seconds kept in 32 signed bits would go wrong.
    // TimeOfDay drops what is below a minute: 05:07:09 and 123 ns give 5:07.
    const int64_t stamp = (unix - 946684800LL) * 1000000000LL + 123;
    EXPECT_EQ(ManifestInfo::TimeOfDay(stamp), (5 * 60 + 7) * k_minute);
    // One nanosecond before 2000 belongs to the day before, so the division has to round down;
    // rounding toward zero would give 0:00.
    EXPECT_EQ(ManifestInfo::TimeOfDay(-1), (23 * 60 + 59) * k_minute);
}

TEST_F(ManifestTest, WeightedChoice) {
    ASSERT_TRUE(Read("server=a\nlocation=http://a/\nserver=b\nlocation=http://b/\ntimeslotid=all\n"
                     "timeslot=all\nstarttime=0:00\nendtime=0:00\nusage=300\n"));
    ASSERT_TRUE(m->FinalizeManifestItems());
    // A fixed seed makes the rand sequence repeat from run to run. Server a weighs 100 by default
    // and b 300 all day, so a's share is 100 / 400: about 1000 of 4000 draws, with a margin of 200
    // either way.
    std::srand(4242);
    int first = 0;
    for (int i = 0; i < 4000; ++i) first += m->GetRandomServerLocation({}) == "http://a/";
    EXPECT_GT(first, 800);
    EXPECT_LT(first, 1200);
    const std::string text = m->GetBandwidthDataString();
    EXPECT_NE(text.find(",a," + std::to_string(first) + ",1"), std::string::npos) << text;

    // Six eligible servers: only the first five in identifier order are ever chosen.
    m->Clear();
    std::string six;
    for (char c = 'a'; c <= 'f'; ++c) six += std::string("server=") + c + "\nlocation=http://" + c + "/\n";
    ASSERT_TRUE(Read(six));
    for (int i = 0; i < 2000; ++i) EXPECT_NE(m->GetRandomServerLocation({}), "http://f/");
    // A list of ids limits the choice to those servers, and f can be chosen here because the limit
    // of five applies to the eligible ones.
    EXPECT_EQ(m->GetRandomServerLocation({"f"}), "http://f/");
    m->m_servers.at("f").m_active = false;
    EXPECT_EQ(m->GetRandomServerLocation({"f", "missing"}), "");
}

TEST_F(ManifestTest, DeactivationAndRetryLimits) {
    // An empty location matches the URLs of other servers as well, and the server named any comes
    // before b. That is why the URL of another host below deactivates any and leaves b active.
    ASSERT_TRUE(Read("server=any\nlocation=\ncandeactivate=1\nmaxretry=4\n"
                     "server=b\nlocation=http://b/\ncandeactivate=1\n"
                     "file=f.bin\nsize=1\n"));
    ASSERT_TRUE(m->FinalizeManifestItems());
    const int32_t inode = m->m_inodeTracker.GetInode("f.bin");
    EXPECT_EQ(m->GetServerItemMaxRetry("http://b/f.bin", inode), 4);  // the empty location matches first
    m->DeactivateServer("http://elsewhere/f.bin", inode);
    EXPECT_FALSE(m->m_servers.at("any").m_active);
    EXPECT_TRUE(m->m_servers.at("b").m_active);
    // With its file disabled, a URL no longer reaches a server item: the retry limit is then 10
    // and not 4, and DeactivateServer changes nothing.
    m->EnableFileItem(inode, false);
    EXPECT_EQ(m->GetServerItemMaxRetry("http://b/f.bin", inode), 10);
    m->DeactivateServer("http://b/f.bin", inode);
    EXPECT_TRUE(m->m_servers.at("b").m_active);
    m->Clear();
    EXPECT_EQ(m->GetBandwidthDataString().rfind("b,", 0), 0u);
    EXPECT_EQ(m->GetBandwidthDataString().find(',', 2), std::string::npos);
}

// Queries.

TEST_F(ManifestTest, FileAndDirectoryLists) {
    // Of these, off.bin is disabled below, zero.bin has size 0 and n.bin a negative size, so the
    // lists differ in what they leave out. a.bin is the sole hit that lies directly in data.
    ASSERT_TRUE(Read("file=data/a.bin\nsize=1\nfile=data/sub/b.bin\nsize=2\nfile=data/sub/deeper/c.bin\nsize=3\n"
                     "file=data/off.bin\nsize=4\nfile=data/zero.bin\nsize=0\nfile=data/neg/n.bin\nsize=-5\n"));
    m->EnableFileItem(m->m_inodeTracker.GetInode("data/off.bin"), false);
    const std::string data = m_dir + "/root/data";
    for (const std::string& dir : {data, data + "/", "\\" + data.substr(1) + "\\", data + "\\"}) {
        std::string arg = dir;
        if (arg[0] == '\\') arg = "/" + arg.substr(1);
        EXPECT_EQ(m->GetFileList(arg.c_str()), std::vector<std::string>{"a.bin"}) << arg;
    }
    std::string upper = data;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(m->GetFileList(upper.c_str()), std::vector<std::string>{"a.bin"});
    // Directories are named relative to the one asked for, nested ones in full and with a closing
    // slash. neg/ is listed although its one file has a negative size.
    EXPECT_EQ(m->GetDirList(data.c_str()), (std::vector<std::string>{"sub/", "sub/deeper/", "neg/"}));
    EXPECT_EQ(m->GetFileListWithPath().size(), 3u);
    EXPECT_EQ(m->GetFileListInfo().size(), 4u);  // the negative size counts here

    // The callback stops the walk by returning false, here on its second call, and IterateAll
    // passes that false on. The user pointer carries the counter.
    int visited = 0;
    EXPECT_FALSE(m->IterateAll(
        [](void* user, const FileManifest::FileItem&) { return ++*static_cast<int*>(user) < 2; }, &visited));
    EXPECT_EQ(visited, 2);
}

// Partial manifests.

class PartialTest : public ManifestTest {
protected:
    void SetUp() override {
        ManifestTest::SetUp();
        m_www = m_dir + "/www";
        std::system(("mkdir -p '" + m_www + "'").c_str());
    }
    // Writes the text outside the served directory, has Partial place it there under a name with
    // its MD5, and returns that name. With wrong set, the MD5 in the name does not match the text.
    std::string Publish(const std::string& text, bool wrong = false, const std::string& base = "part") {
        const std::string src = Write("src-" + base + ".txt", text);
        return streaming_cdn::Partial(src, m_www, base, ".txt", wrong);
    }
    std::string m_www;
};

TEST_F(PartialTest, NamedMd5DecidesAndAttemptsAreBounded) {
    streaming_cdn::Nginx cdn(m_www);
    const std::string right = Publish("file=remote/p.bin\nsize=11\n");
    ASSERT_TRUE(Read("manifest_partial=" + cdn.Url("/" + right) + "\n"));
    ASSERT_NE(File("remote/p.bin"), nullptr);

    // Either letter case of the digits.
    std::string upperName = right;
    // Changes the digits between the '-' and the four characters of .txt. The file is then copied
    // under the new name, since the two spellings are different files on a case-sensitive file
    // system.
    for (size_t i = upperName.find('-') + 1; i < upperName.size() - 4; ++i)
        upperName[i] = static_cast<char>(std::toupper(upperName[i]));
    std::system(("cp '" + m_www + "/" + right + "' '" + m_www + "/" + upperName + "'").c_str());
    EXPECT_TRUE(m->ReadIndirectFile(cdn.Url("/" + upperName).c_str()));

    // No MD5 in the name: accepted with a warning.
    std::system(("cp '" + m_www + "/" + right + "' '" + m_www + "/plainname.txt'").c_str());
    ClearErrors();
    EXPECT_TRUE(m->ReadIndirectFile(cdn.Url("/plainname.txt").c_str()));
    EXPECT_EQ(CountMessages("ValidateMD5 - Warning, failed to find MD5 from " + cdn.Url("/plainname.txt")), 1u);

    // A wrong MD5: ten attempts, then failure.
    const std::string wrong = Publish("file=remote/w.bin\nsize=1\n", true, "wrong");
    ClearErrors();
    // A mismatch is reported on all ten attempts, the final failure once, and none of the text
    // reaches the manifest.
    EXPECT_FALSE(m->ReadIndirectFile(cdn.Url("/" + wrong).c_str()));
    EXPECT_EQ(CountMessages("ReadIndirectFile - MD5 validation failed for " + cdn.Url("/" + wrong)), 10u);
    EXPECT_EQ(CountMessages("FileManifest::ReadIndirectFile - DownloadURL failed with no error"), 1u);
    EXPECT_EQ(File("remote/w.bin"), nullptr);
}

TEST_F(PartialTest, StatusOnEveryAttemptThroughServerList) {
    streaming_cdn::FaultServer server(m_www);
    // A name without a host is fetched through the server list, here from a location that answers
    // 404. The ten requests counted below show that a failed status is retried as often as a bad
    // MD5.
    m->m_serverList->Add(server.Url("/status/404/"));
    ClearErrors();
    EXPECT_FALSE(m->ReadIndirectFile("part-0123456789abcdef0123456789abcdef.txt"));
    const std::string each =
        "ReadIndirectFile - HTTP Download failed for part-0123456789abcdef0123456789abcdef.txt. Error Code: 3";
    EXPECT_EQ(CountMessages(each), 10u);
    EXPECT_EQ(CountMessages("FileManifest::ReadIndirectFile - DownloadURL failed with no error"), 1u);
    EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(PartialTest, CancelAndHostDownloadFunction) {
    // Once disabled, the read returns false without leaving a message. Clear lifts this again, or
    // the read further down would fail too.
    m->DisableReadIndirectFile();
    ClearErrors();
    EXPECT_FALSE(m->ReadIndirectFile("http://127.0.0.1:1/part.txt"));
    EXPECT_TRUE(Messages().empty());
    m->Clear();

    int calls = 0;
    Transport::SetDownloadCallback(
        [&](const char*, Ostrel::URL::ServerList*, std::shared_ptr<Ostrel::URL::HttpCallback>& cb) {
            ++calls;
            const char text[] = "file=hosted.bin\nsize=2\n";
            cb->OnReceivedData(text, sizeof text - 1);
            cb->OnComplete(Ostrel::URL::k_Success);
            return true;
        });
    std::string seen;
    s_processUrlFunc = [&](const char* url) { seen = url; };
    // The name's MD5 is wrong, but this road makes no check.
    EXPECT_TRUE(m->ReadIndirectFile("http://host.example/x-00000000000000000000000000000000.txt"));
    // Reset because the function is global and refers to seen, a local.
    s_processUrlFunc = nullptr;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, "http://host.example/x-00000000000000000000000000000000.txt");
    EXPECT_NE(File("hosted.bin"), nullptr);

    Transport::SetDownloadCallback(
        [&](const char*, Ostrel::URL::ServerList*, std::shared_ptr<Ostrel::URL::HttpCallback>& cb) {
            cb->OnComplete(Ostrel::URL::k_NotFound);
            return false;
        });
    ClearErrors();
    EXPECT_FALSE(m->ReadIndirectFile("http://host.example/gone.txt"));
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages()[0], "FileManifest::ReadIndirectFile - DownloadURL failed - http://host.example/gone.txt");
    EXPECT_EQ(System_File::GetFileError()->stack->code, 3);
}

TEST_F(PartialTest, DownloadedTextCannotNameLocalFiles) {
    streaming_cdn::Nginx cdn(m_www);
    Write("local.txt", "file=local-secret.bin\nsize=1\n");
    const std::string hostile = Publish("file=/etc/owned.bin\nsize=1\n"
                                        "file=../../escape.bin\nsize=1\n"
                                        "file=fine/ok.bin\nsize=1\n"
                                        "server=evil\nlocation=file:///etc/\n"
                                        "server=good\nlocation=http://cdn.example/\n"
                                        "manifest=" + m_dir + "/local.txt\n",
                                        false, "hostile");
    ClearErrors();
    ASSERT_TRUE(Read("manifest_partial=" + cdn.Url("/" + hostile) + "\n"));
    EXPECT_EQ(CountMessages("ManifestInfo::ReadDirectFileFromBuffer - Refused line of downloaded manifest"), 4u);
    EXPECT_NE(File("fine/ok.bin"), nullptr);
    EXPECT_EQ(File("/etc/owned.bin"), nullptr);
    EXPECT_EQ(File("../../escape.bin"), nullptr);
    EXPECT_EQ(File("local-secret.bin"), nullptr);
    EXPECT_EQ(m->m_servers.at("evil").m_location, "");
    EXPECT_EQ(m->m_servers.at("good").m_location, "http://cdn.example/");
    // The same lines from a local manifest are the owner's to write.
    ClearErrors();
    ASSERT_TRUE(Read("file=/tmp/owned-by-owner.bin\nsize=1\nmanifest=" + m_dir + "/local.txt\n"));
    EXPECT_NE(File("local-secret.bin"), nullptr);
    EXPECT_NE(File("/tmp/owned-by-owner.bin"), nullptr);
}

TEST(ValidateMd5Test, NameTable) {
    // MD5 of "abc".
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://h/p/m-900150983cd24fb0d6963f7d28e17f72.txt", true},
        {"http://h/p/m-900150983CD24FB0D6963F7D28E17F72", true},
        {"C:\\dir\\m-900150983cd24fb0d6963f7d28e17f72.txt", true},
        {"http://h/p/m-000150983cd24fb0d6963f7d28e17f72.txt", false},
        {"http://h/p/nomd5.txt", true},
        {"http://h/p-900150983cd24fb0d6963f7d28e17f72/short-12", true},
        {nullptr, true},
    };
    // The text checked is the three characters abc. The digest is taken from the last part of the
    // name, in either letter case and after either separator. A digest in a directory name, a
    // short one, none at all and a null name give true; the row with a full digest that differs
    // gives false.
    for (const Case& c : cases) EXPECT_EQ(ManifestInfo::ValidateMD5(c.url, "abc", 3), c.ok) << (c.url ? c.url : "null");
}

}  // namespace
