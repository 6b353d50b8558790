// Locality bitfields in named shared memory: attaching and detaching, dead attachers and lock
// holders, naming, and objects that this user did not make.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "StreamingTestUtil.h"
#include "test_support/process.h"

using Ostrel::Memory::CreateMemoryMapping;
using Ostrel::Memory::DeleteMemoryMapping;
using Ostrel::Memory::MemoryMappingHandle;
using namespace streamtest;

namespace {

// Fixture that gives a test its own path and the shared memory object name derived from it. The
// tests read the object's header as 32-bit words: word 0 is the lock, 0 when free, word 1 counts
// the attachers, and words 2 to 65 hold their process ids.
class Locality : public StorageDir {
protected:
    void SetUp() override {
        StorageDir::SetUp();
        // A name of its own per test run, so runs in parallel never meet.
        m_name = Path("bits.part");
        ASSERT_TRUE(Ostrel::Memory::GetMappingName(m_name.c_str(), k_bytes, m_object));
    }
    void TearDown() override {
        // By name, so that an object left behind by a failed test goes too. When the last detach
        // has already removed it, the call fails and the result is ignored.
        shm_unlink(m_object);
        StorageDir::TearDown();
    }

    uint32_t* Words(MemoryMappingHandle* h) { return static_cast<uint32_t*>(h->header); }
    bool SlotsHold(MemoryMappingHandle* h, uint32_t pid) {
        for (int i = 0; i < 64; ++i) {
            if (Words(h)[2 + i] == pid) return true;
        }
        return false;
    }
    // m_object starts with a slash, so the joined text is a path below /dev/shm, where Linux shows
    // POSIX shared memory objects as files.
    bool ObjectExists() {
        struct stat st;
        return stat((std::string("/dev/shm") + m_object).c_str(), &st) == 0;
    }

    static constexpr uint64_t k_bytes = 100;
    std::string m_name;
    char m_object[32];
};

// A child that attaches, optionally takes the spin lock, reports through a pipe and waits to be
// killed.
pid_t AttachedChild(test_support::Process& child, const std::string& name, uint64_t bytes, bool holdLock) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // The pipe is the handshake: the child writes after it has attached and, if asked, taken the
    // lock, so the parent's read returns with the header already in that state.
    const bool started = child.Fork([&] {
        close(fds[0]);
        MemoryMappingHandle* h = nullptr;
        const int32_t result = CreateMemoryMapping(name.c_str(), bytes, &h);
        // No delete follows, so the lock's destructor does not run and the lock is still held when
        // the child is killed.
        if (holdLock && h) new Ostrel::Memory::SpinLock(*h);
        const char c = char('0' + result);
        if (write(fds[1], &c, 1) != 1) return 1;
        pause();
        return 0;
    });
    const pid_t pid = started ? child.Pid() : -1;
    // Must come before the read: while the parent holds a write end, a child that died without
    // writing would leave the read blocked instead of giving end of file, which becomes 'x' below.
    close(fds[1]);
    char c = 0;
    if (read(fds[0], &c, 1) != 1) c = 'x';
    close(fds[0]);
    // '1' means CreateMemoryMapping returned 1, so the child is the sole attacher. A count of 2 or
    // a failure, '0', gives -1, as the tests' later counts start from one holder.
    return c == '1' ? pid : -1;
}

void Kill(test_support::Process& child) {
    child.Stop();
}

}  // namespace

// CreateMemoryMapping returns the number of attachers including the new one, or 0 on failure, so
// two attaches from one process give 1 and then 2.
TEST_F(Locality, AttachersShareTheObjectAndTheLastOneRemovesIt) {
    MemoryMappingHandle* first = nullptr;
    MemoryMappingHandle* second = nullptr;
    ASSERT_EQ(CreateMemoryMapping(m_name.c_str(), k_bytes, &first), 1);
    ASSERT_EQ(CreateMemoryMapping(m_name.c_str(), k_bytes, &second), 2);
    EXPECT_EQ(Words(first)[1], 2u);
    EXPECT_TRUE(SlotsHold(first, uint32_t(getpid())));
    // Byte 99 is the last of the 100 asked for; written through one mapping and read through the
    // other, it shows that both reach the same memory.
    static_cast<uint8_t*>(first->data)[99] = 0x5A;
    EXPECT_EQ(static_cast<uint8_t*>(Ostrel::Memory::GetMemoryMappedAddress(second))[99], 0x5A);
    // The object is this user's alone.
    struct stat st;
    ASSERT_EQ(fstat(first->fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DeleteMemoryMapping(second);
    EXPECT_TRUE(ObjectExists());
    DeleteMemoryMapping(first);
    EXPECT_FALSE(ObjectExists());
    DeleteMemoryMapping(nullptr);
    EXPECT_EQ(CreateMemoryMapping(nullptr, k_bytes, &first), 0);
    EXPECT_EQ(first, nullptr);
}

TEST_F(Locality, AnAttacherThatDiedIsClearedByTheNext) {
    test_support::Process holder;
    const pid_t child = AttachedChild(holder, m_name, k_bytes, false);
    ASSERT_GT(child, 0);
    // AttachToMemory takes the object name without its leading slash, hence the + 1. The raw
    // handle lets the test look at the header without going through CreateMemoryMapping.
    MemoryMappingHandle* probe = Ostrel::Memory::AttachToMemory(m_object + 1, k_bytes);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(SlotsHold(probe, uint32_t(child)));
    Ostrel::Memory::DeleteHandle(probe);
    Kill(holder);
    MemoryMappingHandle* mine = nullptr;
    // The child was killed without detaching, so its slot and its count of 1 are still in the
    // header. A result of 1, not 2, shows that they were cleared before this process was counted.
    ASSERT_EQ(CreateMemoryMapping(m_name.c_str(), k_bytes, &mine), 1);
    EXPECT_FALSE(SlotsHold(mine, uint32_t(child)));
    EXPECT_EQ(Words(mine)[1], 1u);  // the dead attacher's count is gone with it
    DeleteMemoryMapping(mine);
    EXPECT_FALSE(ObjectExists());
}

// The child dies with word 0 still taken and nobody left to release it. CreateMemoryMapping has to
// notice the dead owner, or it would wait for the lock for good.
TEST_F(Locality, ALockHolderThatDiedIsTakenOver) {
    test_support::Process holder;
    const pid_t child = AttachedChild(holder, m_name, k_bytes, true);
    ASSERT_GT(child, 0);
    Kill(holder);
    MemoryMappingHandle* mine = nullptr;
    ASSERT_EQ(CreateMemoryMapping(m_name.c_str(), k_bytes, &mine), 1);
    EXPECT_EQ(Words(mine)[0], 0u);  // released again after the takeover
    EXPECT_FALSE(SlotsHold(mine, uint32_t(child)));
    EXPECT_TRUE(SlotsHold(mine, uint32_t(getpid())));
    DeleteMemoryMapping(mine);
}

TEST_F(Locality, ADamagedHeaderIsMadeAnew) {
    MemoryMappingHandle* raw = Ostrel::Memory::AttachToMemory(m_object + 1, k_bytes);
    ASSERT_TRUE(raw);
    Words(raw)[0] = 0x80000000u;
    // Process 1 is alive, so clearing dead attachers would leave this slot. That it is gone
    // afterwards shows the header was rebuilt.
    Words(raw)[2] = 1;
    Ostrel::Memory::DeleteHandle(raw);
    MemoryMappingHandle* mine = nullptr;
    ASSERT_EQ(CreateMemoryMapping(m_name.c_str(), k_bytes, &mine), 1);
    EXPECT_EQ(Words(mine)[0], 0u);
    EXPECT_FALSE(SlotsHold(mine, 1));
    DeleteMemoryMapping(mine);
}

TEST_F(Locality, NamesAgreeAcrossLetterCaseAndSeparators) {
    char a[32], b[32], c[32];
    ASSERT_TRUE(Ostrel::Memory::GetMappingName("C:\\Cache\\Data.BIN", 5, a));
    ASSERT_TRUE(Ostrel::Memory::GetMappingName("c:/cache/data.bin", 5, b));
    ASSERT_TRUE(Ostrel::Memory::GetMappingName("c:/cache/data.bin", 6, c));
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);  // another bitfield size, another object
    EXPECT_EQ(std::strlen(a), 31u);
    EXPECT_EQ(a[0], '/');

    // Through the factory: relative names in either form reach the same bits.
    std::unique_ptr<Ostrel::Storage::SharedLocalityFactory> shared(Ostrel::Storage::SharedLocalityFactory::Create());
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    Ostrel::Util::BitField* one = shared->GetSharedLocality("Sub\\Part.DAT", 20, shared->GetTempLocality(20));
    Ostrel::Util::BitField* two = shared->GetSharedLocality("sub/part.dat", 20, nullptr);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    // Two mappings at different addresses, so the bit seen through two below comes from shared
    // memory and not from one bitfield handed out twice.
    EXPECT_NE(one->Data(), two->Data());
    one->Set(13);
    EXPECT_TRUE(two->IsSet(13));
    shared->ReleaseSharedLocality(one);
    shared->ReleaseSharedLocality(two);
    ASSERT_EQ(chdir("/"), 0);
}

// 800 bits are 100 bytes, the k_bytes that went into m_object, so ObjectExists looks at the very
// object the factory uses. Bit 3 comes from the first seed; the second seed's bit 4 is dropped
// because the object already has an attacher.
TEST_F(Locality, TheFirstAttacherSeedsTheBitsLaterOnesKeepThem) {
    Ostrel::Storage::LocalBitfieldFactory local;
    Ostrel::Util::BitField* temp = local.GetTempLocality(800);
    EXPECT_EQ(local.GetSharedLocality("x", 800, temp), temp);  // nothing shared
    local.ReleaseSharedLocality(temp);

    std::unique_ptr<Ostrel::Storage::SharedLocalityFactory> shared(Ostrel::Storage::SharedLocalityFactory::Create());
    Ostrel::Util::BitField* seed = shared->GetTempLocality(800);
    seed->Set(3);
    Ostrel::Util::BitField* first = shared->GetSharedLocality(m_name.c_str(), 800, seed);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsSet(3));
    Ostrel::Util::BitField* other = shared->GetTempLocality(800);
    other->Set(4);
    Ostrel::Util::BitField* second = shared->GetSharedLocality(m_name.c_str(), 800, other);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->IsSet(3));
    EXPECT_FALSE(second->IsSet(4));
    shared->ReleaseSharedLocality(second);
    // Released through the other factory: the same release function runs.
    local.ReleaseSharedLocality(first);
    EXPECT_FALSE(ObjectExists());
}

// The object's name can be computed by anyone from the path. One that another user made, or that
// group or others may write, could make missing chunks look present: it is not used, and the
// partial file keeps a private bitfield.
TEST_F(Locality, ObjectsThisUserCannotTrustAreNotUsed) {
    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;
    };
    std::vector<Case> cases = {{"writable by others", 0666, false}, {"writable by the group", 0620, false}};
    // Changing a file's owner takes root. The mode is 0600 here so that the owner alone can be the
    // reason for the refusal.
    if (geteuid() == 0) cases.push_back({"owned by another user", 0600, true});
    Ostrel::Storage::InitializeLocalityMap(Ostrel::Storage::k_localityShared);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = Path("owned.part");
        int32_t chunks = 0, bytes = 0;
        // 40000 bytes in chunks of 16384 make three chunks, 0 to 2, the last one partly filled.
        // The bitfield size goes into the object name, so it has to match what PartialFile works
        // out for itself.
        Ostrel::Storage::PartialGeometry(40000, 16384, chunks, bytes);
        char object[32];
        ASSERT_TRUE(Ostrel::Memory::GetMappingName(data.c_str(), uint64_t(bytes), object));
        const int fd = shm_open(object, O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Set after creation because the umask would strip bits from a mode given to shm_open.
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        }
        ASSERT_EQ(ftruncate(fd, 8192), 0);
        // Every chunk "present" in the planted object, which a live process seems to hold.
        void* header = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(header, MAP_FAILED);
        std::memset(static_cast<char*>(header) + 4096, 0xFF, 4096);
        static_cast<uint32_t*>(header)[1] = 1;
        static_cast<uint32_t*>(header)[2] = 1;
        munmap(header, 8192);
        close(fd);

        MemoryMappingHandle* h = nullptr;
        EXPECT_EQ(CreateMemoryMapping(data.c_str(), uint64_t(bytes), &h), 0);
        {
            std::unique_ptr<Ostrel::Storage::PartialFile> file(
                Ostrel::Storage::PartialFile::CreateShared(data.c_str(), 40000, 1, nullptr));
            ASSERT_TRUE(file);
            EXPECT_FALSE(file->IsAvailable(0));
            EXPECT_FALSE(file->IsAvailable(2));
        }
        // The name is the same in the next round, where O_EXCL would fail on an object that still
        // existed.
        shm_unlink(object);
        unlink(data.c_str());
    }
}

TEST_F(Locality, A65thLiveAttacherGetsAPrivateBitfield) {
    int32_t chunks = 0, bytes = 0;
    Ostrel::Storage::PartialGeometry(40000, 16384, chunks, bytes);
    const std::string data = Path("crowded.part");
    char object[32];
    ASSERT_TRUE(Ostrel::Memory::GetMappingName(data.c_str(), uint64_t(bytes), object));
    MemoryMappingHandle* raw = Ostrel::Memory::AttachToMemory(object + 1, uint64_t(bytes));
    ASSERT_TRUE(raw);
    // Process 1 always exists: 64 slots of live attachers.
    for (int i = 0; i < 64; ++i) Words(raw)[2 + i] = 1;
    Words(raw)[1] = 64;
    MemoryMappingHandle* h = nullptr;
    EXPECT_EQ(CreateMemoryMapping(data.c_str(), uint64_t(bytes), &h), 0);
    Ostrel::Storage::InitializeLocalityMap(Ostrel::Storage::k_localityShared);
    {
        std::unique_ptr<Ostrel::Storage::PartialFile> file(
            Ostrel::Storage::PartialFile::CreateShared(data.c_str(), 40000, 1, nullptr));
        ASSERT_TRUE(file);
        std::vector<char> chunk(16384, 'c');
        ASSERT_TRUE(file->Write(chunk.data(), 0, 16384));
        EXPECT_TRUE(file->IsAvailable(0));
        EXPECT_EQ(static_cast<uint8_t*>(raw->data)[0], 0);  // not in the shared object
    }
    Ostrel::Memory::DeleteHandle(raw);
    // The 64 entries for process 1 are not detached by anyone, and TearDown removes just m_object,
    // which is another name.
    shm_unlink(object);
}

TEST_F(Locality, LocalityTypes) {
    Ostrel::Storage::InitializeLocalityMap(Ostrel::Storage::k_localityPrivate);
    EXPECT_EQ(Ostrel::Storage::g_bitfieldFactory, &Ostrel::Storage::localBitfields);
    Ostrel::Storage::InitializeLocalityMap(Ostrel::Storage::k_localityShared);
    EXPECT_NE(dynamic_cast<Ostrel::Storage::SharedLocalityFactory*>(Ostrel::Storage::g_bitfieldFactory), nullptr);
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // With the shared type the soft limit on open files must be at least 10240, or the hard limit
    // if that is lower: with a hard limit of 4096, 4096 is enough.
    EXPECT_GE(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 10240));
    Ostrel::Storage::ShutdownLocalityMap();
    EXPECT_EQ(Ostrel::Storage::g_bitfieldFactory, nullptr);
    // A bitfield outlives the factory it came from.
    Ostrel::Storage::ReleaseBitfield(new Ostrel::Util::BitField(10));
}
