// The shared control file between real processes, decoded by an independent python3 reader, and
// its free-space table against a python3 model.
#include <qelt/shmem_control.h>

#include "support/qelt_fixtures.h"
#include "testlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qeltest::TempDir;

// Each line is split at its first '=', so a value may contain the sign itself; lines without one
// are skipped. A field the reader did not print reads as an empty string through operator[], which
// makes a comparison fail instead of throwing.
std::map<std::string, std::string> ReadShmem(const std::string& path) {
    std::string out;
    EXPECT_TRUE(qeltest::RunPython("shmem_reader.py", path, out));
    std::map<std::string, std::string> fields;
    for (const std::string& line : qeltest::SplitLines(out)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

qelResult Bind(const std::string& dir, qelDynamicOpenMode mode, qelShmemControlBlock& block, bool& locked) {
    return qelShmemControlBlockBind(ocGetDefaultAllocator(), dir.c_str(), mode, nullptr, block, locked);
}

// Binds and registers in the process table, as the container index does.
qelResult BindAndRegister(const std::string& dir, qelDynamicOpenMode mode, qelShmemControlBlock& block) {
    bool locked;
    qelResult r = Bind(dir, mode, block, locked);
    if (r != qelResult::Success) return r;
    qelPidTrackingTable table(block);
    // The table is a view into the mapped file. Only a binder that finds it unbuilt may initialise
    // it, as a second Initialize would wipe the entries of processes already registered.
    if (!table.IsInitialized()) table.Initialize(block.header->processTableBytes);
    return table.AddProcessToTable(block, mode);
}

// The umask belongs to the whole process and is inherited by forked children, so the guard has to
// stand before the fork. With a mask of 022, a file created as 0666 would also show 0644 and the
// mode check would prove nothing.
class UmaskZero {
public:
    UmaskZero() : m_old(umask(0)) {}
    ~UmaskZero() { umask(m_old); }

private:
    mode_t m_old;
};

TEST(ShmemControl, TwoProcessesShareOneFileAndALoneBinderStartsAfresh) {
    UmaskZero mask;
    TempDir dir;
    const std::string shmem = dir.Join("shmem");
    // Runs in each child: bind, report, hold the binding until the parent sends a line, then
    // leave. The table entry goes before the release, because the table lies in the mapping that
    // the release gives up.
    auto binder = [&](int in, int out) {
        qelShmemControlBlock block;
        const qelResult r = BindAndRegister(dir.Path(), qelDynamicOpenReadWrite, block);
        qeltest::WriteLine(out, std::to_string(int(r)) + " " + std::to_string(block.firstBinder) + " " +
                                    std::to_string(block.bindGeneration));
        qeltest::ReadLine(in);
        qelPidTrackingTable(block).RemoveProcessFromTable(block, qelDynamicOpenReadWrite);
        qelShmemControlBlockRelease(block);
        return 0;
    };
    qeltest::Child first = qeltest::Fork(binder);
    // Waiting for this report before the second fork fixes the order of the binders. The three
    // numbers are the result, whether the process was first, and the bind generation.
    EXPECT_EQ(first.Receive(), "0 1 1");
    struct stat before;
    ASSERT_EQ(stat(shmem.c_str(), &before), 0);
    EXPECT_EQ(before.st_size, 20480);
    EXPECT_EQ(before.st_mode & 0777, 0644u);

    qeltest::Child second = qeltest::Fork(binder);
    EXPECT_EQ(second.Receive(), "0 0 2");

    auto f = ReadShmem(shmem);
    EXPECT_EQ(f["size"], "20480");
    EXPECT_EQ(f["version"], "5");
    EXPECT_EQ(f["header"], "340");
    EXPECT_EQ(f["index_path"], dir.Join("index"));
    EXPECT_EQ(f["table_bytes"], "10936");
    EXPECT_EQ(f["table_offset"], "4096");
    EXPECT_EQ(f["flags"], "2");
    EXPECT_EQ(f["tracking"], "1");
    // 552 bytes are 40 of fixed words, then 64 pids and 64 modes of 4 bytes each: 40 + 256 + 256.
    EXPECT_EQ(f["pt_bytes"], "552");
    EXPECT_EQ(f["pt_offset"], "16384");
    EXPECT_EQ(f["pt_state"], "1");
    EXPECT_EQ(f["bound"], "2");
    EXPECT_EQ(f["writers"], "2");
    EXPECT_EQ(f["generation"], "2");
    EXPECT_EQ(f["slots"], "64");
    // Counted from the words at 28 and 36, which the damage test below alters, 12 and 260 lead to
    // byte 40 for the pids and 296 for the modes.
    EXPECT_EQ(f["pid_offset"], "12");
    EXPECT_EQ(f["mode_offset"], "260");
    EXPECT_EQ(f["pids"], std::to_string(first.pid) + ":3," + std::to_string(second.pid) + ":3");

    first.Send("go");
    second.Send("go");
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(ReadShmem(shmem)["bound"], "0");

    // Nobody holds the file: the next binder initialises it again.
    qelShmemControlBlock block;
    bool locked;
    ASSERT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, block, locked), qelResult::Success);
    EXPECT_EQ(block.firstBinder, 1);
    EXPECT_FALSE(qelPidTrackingTable(block).IsInitialized());
    EXPECT_FALSE(block.freeSpaceTable->IsInitialized());
    qelShmemControlBlockRelease(block);
    EXPECT_EQ(block.header, nullptr);
}

TEST(ShmemControl, ExclusiveAndSharedHoldersRefuseEachOther) {
    TempDir dir;
    qelShmemControlBlock holder;
    bool locked = true;
    ASSERT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, holder, locked), qelResult::Success);
    EXPECT_FALSE(locked);

    testlog::Clear();
    qelShmemControlBlock other;
    // Both blocks belong to this one process, so the refusal has to work between two binds of a
    // single process, not just between processes.
    EXPECT_EQ(Bind(dir.Path(), qelDynamicOpenReadWriteExclusive, other, locked), qelResult::QeltLocked);
    EXPECT_TRUE(testlog::Contains("Failed to get exclusive access since we are not first to bind."));
    // A refused bind leaves its block empty, so there is nothing to release and the block can be
    // used again below.
    EXPECT_EQ(other.header, nullptr);
    EXPECT_EQ(other.file.fd, -1);
    qelShmemControlBlockRelease(holder);

    qelShmemControlBlock exclusive;
    ASSERT_EQ(Bind(dir.Path(), qelDynamicOpenReadWriteExclusive, exclusive, locked), qelResult::Success);
    // Bit 0 of the flags marks an exclusive holder; the shared bind in the test above shows 2.
    EXPECT_EQ(exclusive.header->flags & 1, 1u);
    testlog::Clear();
    EXPECT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, other, locked), qelResult::QeltLocked);
    // QeltLocked comes with locked false here, as the lock was never obtained. When the header
    // itself is what refuses the bind, the next test expects true.
    EXPECT_FALSE(locked);
    EXPECT_TRUE(testlog::Contains("Failed to bind. Exhausted all retries."));
    int retries = 0;
    for (const auto& line : testlog::Lines())
        retries += line.find("Failed to acquire shared lock. Raced") != std::string::npos;
    EXPECT_EQ(retries, 5);
    qelShmemControlBlockRelease(exclusive);
}

// A later binder trusts nothing of the header that does not fit the mapping, the version's layout or
// this container's own directory.
TEST(ShmemControl, LaterBinderChecksTheHeader) {
    TempDir dir;
    TempDir elsewhere;
    // Each damage is done to a live header. A null log stands for the general message about
    // invalid initialisation. The table offset 336 is right for a version 4 file, but version 5
    // has a header of 340 bytes, which the table would overlap; 20000 leaves only 480 of the
    // mapped 20480 bytes.
    struct Case {
        const char* name;
        std::function<void(qelShmemControlHeader&)> damage;
        qelResult result;
        bool locked;
        const char* log;
    } cases[] = {
        {"version 3", [](auto& h) { h.version = 3; }, qelResult::Unsupported, false,
         "Unsupported shmem protocol version. '3'"},
        {"version 6", [](auto& h) { h.version = 6; }, qelResult::Unsupported, false,
         "Unsupported shmem protocol version. '6'"},
        {"size tag", [](auto& h) { h.freeSpaceTableBytes = 10937; }, qelResult::Unsupported, false,
         "Detected unsupported free space table format."},
        {"exclusive flag", [](auto& h) { h.flags |= 1; }, qelResult::QeltLocked, true,
         "Unable to bind container while another process has exclusive access. (3)"},
        {"table offset 0", [](auto& h) { h.freeSpaceTableOffset = 0; }, qelResult::QeltLocked, true, nullptr},
        {"table offset past the map", [](auto& h) { h.freeSpaceTableOffset = 20000; }, qelResult::QeltLocked, true,
         nullptr},
        {"table offset of version 4", [](auto& h) { h.freeSpaceTableOffset = 336; }, qelResult::QeltLocked, true,
         nullptr},
        {"process table size", [](auto& h) { h.processTableBytes = 4096; }, qelResult::QeltLocked, true, nullptr},
        {"process table offset", [](auto& h) { h.processTableOffset = 20000; }, qelResult::QeltLocked, true, nullptr},
        {"process table offset misaligned", [](auto& h) { h.processTableOffset = 16386; }, qelResult::QeltLocked, true,
         nullptr},
        // The table is not looked into for the message: its words would not be aligned.
        {"exclusive flag and a misaligned process table",
         [](auto& h) {
             h.flags |= 1;
             h.processTableOffset = 16390;
         },
         qelResult::QeltLocked, true, "Unable to bind container while another process has exclusive access. (3)"},
        {"empty index path", [](auto& h) { h.indexPath[0] = 0; }, qelResult::QeltLocked, true, nullptr},
        {"index path without NUL", [](auto& h) { std::memset(h.indexPath, 'a', sizeof h.indexPath); },
         qelResult::QeltLocked, true, nullptr},
        {"index path elsewhere",
         [&](auto& h) { std::snprintf(h.indexPath, sizeof h.indexPath, "%s/index", elsewhere.Path().c_str()); },
         qelResult::QeltLocked, true, nullptr},
        {"index path to a missing folder", [](auto& h) { std::strcpy(h.indexPath, "/no/such/folder/index"); },
         qelResult::QeltLocked, true, nullptr},
    };
    for (const Case& c : cases) {
        qelShmemControlBlock holder;
        bool locked;
        ASSERT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, holder, locked), qelResult::Success) << c.name;
        qelPidTrackingTable(holder).Initialize(holder.header->processTableBytes);
        ASSERT_EQ(qelPidTrackingTable(holder).AddProcessToTable(holder, qelDynamicOpenReadWrite), qelResult::Success);
        // Written through the holder's mapping, the damage reaches the later bind through the
        // shared file. While the holder stays bound, that bind is not the first and does not start
        // the header afresh.
        c.damage(*holder.header);
        testlog::Clear();
        qelShmemControlBlock later;
        EXPECT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, later, locked), c.result) << c.name;
        EXPECT_EQ(locked, c.locked) << c.name;
        EXPECT_TRUE(testlog::Contains(c.log ? c.log : "Detected invalid shared memory initialization.")) << c.name;
        EXPECT_EQ(later.header, nullptr);
        EXPECT_EQ(later.map.data, nullptr);
        // A view of a table at an offset off its alignment is empty.
        if (holder.header->processTableOffset % 8 != 0) {
            EXPECT_FALSE(qelPidTrackingTable(holder).IsPresent()) << c.name;
        }
        // This was the last holder, so the next round's bind writes a new header and no damage
        // carries over.
        qelShmemControlBlockRelease(holder);
    }
    // An intact header binds, also a version 4 file asked for as version 5.
    TempDir fresh;
    qelShmemControlBlock v4;
    bool locked;
    ASSERT_EQ(qelShmemControlBlockBind(ocGetDefaultAllocator(), fresh.Path().c_str(), qelDynamicOpenReadWrite, nullptr,
                                       v4, locked, {4, 0, 0}),
              qelResult::Success);
    // 336 bytes of header and the 10936-byte table make 11272, which fits this size with 8 bytes
    // to spare.
    EXPECT_EQ(v4.map.size, 11280u);
    qelShmemControlBlock later;
    // The version asked for shapes the file for a first binder; this later one takes what the live
    // file says, here without a process table.
    ASSERT_EQ(Bind(fresh.Path(), qelDynamicOpenReadWrite, later, locked), qelResult::Success);
    EXPECT_EQ(later.header->version, 4u);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(later.freeSpaceTable) - static_cast<uint8_t*>(later.map.data), 336);
    EXPECT_FALSE(qelPidTrackingTable(later).IsPresent());
    qelShmemControlBlockRelease(later);
    qelShmemControlBlockRelease(v4);
}

TEST(ShmemControl, BindRefusals) {
    TempDir dir;
    qelShmemControlBlock block;
    bool locked;
    // The path comes to 251 characters whatever the length of the temporary folder: that length,
    // the slash, and 250 minus that length. The folder does not exist either, so PathTooLong
    // instead of IOError shows that the length is checked before the file is opened.
    const std::string deep = dir.Path() + "/" + std::string(250 - dir.Path().size(), 'd');
    testlog::Clear();
    EXPECT_EQ(Bind(deep, qelDynamicOpenReadWrite, block, locked), qelResult::PathTooLong);
    EXPECT_TRUE(testlog::Contains("is too long to support."));
    EXPECT_EQ(qelShmemControlBlockBind(ocGetDefaultAllocator(), dir.Path().c_str(), qelDynamicOpenReadWrite, nullptr,
                                       block, locked, {6, 2, 1}),
              qelResult::InvalidParam);
    EXPECT_EQ(Bind(dir.Join("missing/below"), qelDynamicOpenReadWrite, block, locked), qelResult::IOError);
    EXPECT_TRUE(testlog::Contains("Failed to open shmem control file."));
    // Without the process table the file is 16384 bytes and its header ends at 340.
    ASSERT_EQ(qelShmemControlBlockBind(ocGetDefaultAllocator(), dir.Path().c_str(), qelDynamicOpenReadWrite, nullptr,
                                       block, locked, {5, 2, 0}),
              qelResult::Success);
    EXPECT_EQ(block.map.size, 16384u);
    EXPECT_FALSE(qelPidTrackingTable(block).IsPresent());
    qelShmemControlBlockRelease(block);
}

TEST(PidTrackingTable, FullTableRollbackAndOwnership) {
    TempDir dir;
    qelShmemControlBlock block;
    // A read-only holder takes slot 0 and counts as a process, not as a writer; its mode prints as
    // 2, against 3 for read-write.
    ASSERT_EQ(BindAndRegister(dir.Path(), qelDynamicOpenReadOnly, block), qelResult::Success);
    qelPidTrackingTable table(block);
    EXPECT_EQ(table.ProcessCount(), 1u);
    EXPECT_EQ(table.WriterCount(), 0u);
    char dump[64];
    table.DumpFirstProcessInTable(dump, sizeof dump);
    EXPECT_EQ(std::string(dump), std::to_string(getpid()) + " : 2");
    for (int i = 1; i < 64; ++i) {
        qelShmemControlBlock copy;
        ASSERT_EQ(table.AddProcessToTable(block, qelDynamicOpenReadWrite), qelResult::Success) << i;
    }
    EXPECT_EQ(table.ProcessCount(), 64u);
    EXPECT_EQ(table.WriterCount(), 63u);
    testlog::Clear();
    EXPECT_EQ(table.AddProcessToTable(block, qelDynamicOpenReadWrite), qelResult::QeltLocked);
    EXPECT_TRUE(testlog::Contains("The maximum number of qelt process has been bound to the current container."));

    // A process that died mid-add: state 2 with its slot; the rollback frees the slot and recounts.
    uint8_t* base = static_cast<uint8_t*>(block.map.data) + block.header->processTableOffset;
    auto word = [&](size_t off) -> uint32_t& { return *reinterpret_cast<uint32_t*>(base + off); };
    // The raw words are the slot being changed at 12, the state at 0, and a false count of 99 at
    // 8. The expected 63 and 62 can only come from counting the slots again; lowering the stored
    // number would give 98.
    word(12) = 10;
    word(0) = 2;
    word(8) = 99;
    table.RollbackIncomplete();
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(table.ProcessCount(), 63u);
    EXPECT_EQ(table.WriterCount(), 62u);
    EXPECT_EQ(word(40 + 4 * 10), 0u);

    // Someone else's slot is not ours to remove.
    block.processSlot = 10;
    testlog::Clear();
    // Slot 10 was just freed and holds no pid of ours, so removal must refuse it and leave the
    // counts alone. Slot 11 still carries our pid, and 63 drops to 62.
    table.RemoveProcessFromTable(block, qelDynamicOpenReadWrite);
    EXPECT_TRUE(testlog::Contains("Trying to remove a pid for which we do not own."));
    EXPECT_EQ(table.ProcessCount(), 63u);
    block.processSlot = 11;
    table.RemoveProcessFromTable(block, qelDynamicOpenReadWrite);
    EXPECT_EQ(table.ProcessCount(), 62u);

    // A table whose counts or offsets do not fit is not initialised, and nothing is indexed by them.
    struct Damage {
        size_t offset;
        uint32_t value;
    } damages[] = {{24, 100}, {28, 16}, {32, 63}, {36, 8}, {0, 7}};
    // Every wrong word is put back before the next, so each has to be caught alone. The table
    // turning valid again shows that the check reads the words afresh and keeps no verdict.
    for (const Damage& d : damages) {
        const uint32_t saved = word(d.offset);
        word(d.offset) = d.value;
        EXPECT_FALSE(table.IsInitialized()) << d.offset;
        word(d.offset) = saved;
        EXPECT_TRUE(table.IsInitialized()) << d.offset;
    }
    word(0) = 2;
    // Slots run from 0 to 63, so 64 is the first index outside. With state 2 a rollback would
    // follow it; the table counts as unbuilt instead, and Initialize starts over with no
    // processes.
    word(12) = 64;
    EXPECT_FALSE(table.IsInitialized());
    table.RollbackIncomplete();  // must not touch pid 64
    table.Initialize(block.header->processTableBytes);
    EXPECT_TRUE(table.IsInitialized());
    EXPECT_EQ(table.ProcessCount(), 0u);
    qelShmemControlBlockRelease(block);
}

// Slots whose process ended, was never reaped or whose pid now names another process are freed;
// a live holder, also one whose start time is not known, keeps its slot.
TEST(PidTrackingTable, SlotsOfEndedProcessesAreReclaimed) {
    TempDir dir;
    qelShmemControlBlock block;
    ASSERT_EQ(BindAndRegister(dir.Path(), qelDynamicOpenReadWrite, block), qelResult::Success);
    qelPidTrackingTable table(block);
    // Once waited for, this pid names no process. If the system hands it out again, the start time
    // 1 recorded below would still not match the newcomer.
    const pid_t reaped = fork();
    // _exit skips destructors and exit handlers, so the child cannot tear down the block and
    // folder it copied from the parent.
    if (reaped == 0) _exit(0);
    ASSERT_GT(reaped, 0);
    ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
    const pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    // A destructor does the reaping so that a failing ASSERT, which returns at once, leaves no
    // zombie behind.
    struct Reap {
        pid_t pid;
        ~Reap() { waitpid(pid, nullptr, 0); }
    } reap{zombie};
    // Ended and not yet reaped: its stat shows state Z.
    for (int i = 0; i < 1000; ++i) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, which the test needs. With WNOHANG the call also
        // returns 0 while the child still runs, so the zeroed si_pid tells the two apart. 1000
        // waits of 5 ms bound the loop at about 5 seconds.
        if (waitid(P_PID, id_t(zombie), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == zombie) break;
        usleep(5000);
    }
    const uint64_t ours = qelProcessStartTime(uint32_t(getpid()));
    ASSERT_NE(ours, 0u);
    // The zombie's pid still exists and its start time is left unknown, so just its process state
    // can show that it ended. The value ours + 1 pairs a live pid with a start time that is not
    // its own.
    struct Slot {
        const char* name;
        uint32_t pid;
        uint64_t start;
        bool kept;
    } slots[] = {
        {"live, its start time", uint32_t(getpid()), ours, true},
        {"live, start time unknown", uint32_t(getpid()), 0, true},
        {"pid given to a newer process", uint32_t(getpid()), ours + 1, false},
        {"ended and reaped", uint32_t(reaped), 1, false},
        {"ended, not reaped", uint32_t(zombie), 0, false},
    };
    uint8_t* base = static_cast<uint8_t*>(block.map.data) + block.header->processTableOffset;
    // The pids start at byte 40, the modes 256 bytes later at 296. The 8-byte start times follow
    // the 552 bytes the header gives for the table, so slot 3 has its start time at 552 + 24 =
    // 576.
    auto pid = [&](uint32_t slot) -> uint32_t& { return *reinterpret_cast<uint32_t*>(base + 40 + 4 * slot); };
    auto mode = [&](uint32_t slot) -> uint32_t& { return *reinterpret_cast<uint32_t*>(base + 40 + 4 * 64 + 4 * slot); };
    auto start = [&](uint32_t slot) -> uint64_t& {
        return *reinterpret_cast<uint64_t*>(base + block.header->processTableBytes + 8 * slot);
    };
    // Slot 0 is this binding's own, with its start time.
    EXPECT_EQ(pid(0), uint32_t(getpid()));
    EXPECT_EQ(start(0), ours);
    for (uint32_t i = 0; i < std::size(slots); ++i) {
        pid(1 + i) = slots[i].pid;
        mode(1 + i) = qelDynamicOpenReadWrite;
        start(1 + i) = slots[i].start;
    }
    auto word = [&](size_t off) -> uint32_t& { return *reinterpret_cast<uint32_t*>(base + off); };
    // The slots were filled behind the table's back, so both counts are set by hand: this binding
    // and five more make 6.
    word(4) = word(8) = uint32_t(1 + std::size(slots));
    EXPECT_EQ(table.ProcessCount(), 1u + std::size(slots));
    EXPECT_EQ(table.ReclaimDeadSlots(), 3u);
    for (uint32_t i = 0; i < std::size(slots); ++i) {
        EXPECT_EQ(pid(1 + i) != 0, slots[i].kept) << slots[i].name;
        if (!slots[i].kept) {
            EXPECT_EQ(start(1 + i), 0u) << slots[i].name;
        }
    }
    EXPECT_EQ(table.ProcessCount(), 3u);
    EXPECT_EQ(table.WriterCount(), 3u);
    // A new binding takes the first freed slot.
    qelShmemControlBlock other;
    bool locked;
    ASSERT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, other, locked), qelResult::Success);
    // The view belongs to the first binding, yet the slot number goes into the block passed in.
    // Slots 0 to 2 are kept, so 3 is the lowest free one.
    ASSERT_EQ(table.AddProcessToTable(other, qelDynamicOpenReadWrite), qelResult::Success);
    EXPECT_EQ(other.processSlot, 3u);
    qelShmemControlBlockRelease(other);
    qelShmemControlBlockRelease(block);
}

// Free-space table and model.

struct TableFixture {
    TempDir dir;
    qelShmemControlBlock block;
    qelFreeSpaceTable* table = nullptr;
    TableFixture() {
        bool locked;
        if (Bind(dir.Path(), qelDynamicOpenReadWriteExclusive, block, locked) == qelResult::Success)
            table = block.freeSpaceTable;
    }
    ~TableFixture() { qelShmemControlBlockRelease(block); }
};

// Every byte of the struct is written, high digit first, so the comparison with the model also
// covers state, count and bookkeeping, not only the free ranges.
std::string TableHex(const qelFreeSpaceTable& t) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
    for (size_t i = 0; i < sizeof t; ++i) {
        hex += digits[p[i] >> 4];
        hex += digits[p[i] & 15];
    }
    return hex;
}

const char* ResultName(qelResult r) {
    return qelResultToString(r);
}

TEST(FreeSpaceTable, EqualsThePythonModelUntilFull) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 3; ++round) {
        TableFixture f;
        ASSERT_NE(f.table, nullptr);
        std::vector<qel::PackedFileSpan> spans;
        std::ostringstream commands;
        auto add = [&](uint64_t a, uint32_t s) {
            spans.push_back(qel::PackedFileSpan::Make(a, s));
            commands << "span " << a << " " << s << "\n";
        };
        // Archive 0 and 2 with segment headers and scattered files; archive 1 empty; small gaps of every
        // class edge; spans given out of order and overlapping.
        const uint64_t seg = uint64_t(1) << 30;
        for (uint64_t archive : {0, 2}) {
            add(archive * seg, 480);
            uint64_t at = archive * seg + 480;
            for (int i = 0; i < 300; ++i) {
                const uint32_t size = 30 + uint32_t(rng() % 200000);
                add(at, size);
                const uint64_t gaps[] = {0, 63, 64, 95, 96, 127, 128, 191, 192, 1000, 1 << 20};
                at += size + gaps[rng() % std::size(gaps)];
            }
            add(at - 100, 50);  // inside an earlier span
        }
        add(3 * seg + seg / 2, 0);  // the end marker
        // The script already lists the spans in the order they were made, while the table gets
        // them shuffled. The dumps can agree only if the result does not depend on the order.
        std::shuffle(spans.begin(), spans.end(), rng);
        commands << "build\ndump\n";
        f.table->Initialize(spans.data(), uint32_t(spans.size()));
        std::ostringstream results;
        results << TableHex(*f.table) << "\n";
        std::uniform_int_distribution<uint32_t> sizes(1, 64 << 20);
        for (int i = 0; i < 10000; ++i) {
            const uint32_t size = (i % 7 == 0) ? uint32_t(rng() % 300) : sizes(rng);
            qelFileSpanT<unsigned int> span;
            qelResult r = f.table->AllocateFileSpan(size, span);
            commands << "alloc " << size << "\n";
            results << ResultName(r) << " " << span.offset << " " << span.size << "\n";
            if (r == qelResult::ArchiveFull) {
                // ArchiveFull carries the start of the untouched archive in the span: offset 2^30
                // gives archive 1. The header is placed there, and the loop moves on to a new
                // request without repeating this one.
                const uint32_t archive = uint32_t(span.offset >> 30);
                r = f.table->AllocateSegmentHeader(archive);
                commands << "seghdr " << archive << "\n";
                results << ResultName(r) << "\n";
                continue;
            }
            if (r == qelResult::QeltFull && size > 300) break;
        }
        commands << "dump\n";
        results << TableHex(*f.table) << "\n";
        std::string model;
        // The model runs once over the whole script and has to answer one line per dump, alloc and
        // seghdr. The line counts are compared first, so the loop below stays inside both lists.
        ASSERT_TRUE(qeltest::RunPython("freespace_model.py", "", model, commands.str()));
        const auto want = qeltest::SplitLines(model);
        const auto got = qeltest::SplitLines(results.str());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i << " round " << round;
    }
}

TEST(FreeSpaceTable, EdgeCases) {
    TableFixture f;
    ASSERT_NE(f.table, nullptr);
    const uint64_t seg = uint64_t(1) << 30;
    // 2000 gaps of 100 bytes and one empty archive: the archive and 1089 small gaps stay.
    std::vector<qel::PackedFileSpan> spans{qel::PackedFileSpan::Make(0, 480)};
    uint64_t at = 480;
    for (int i = 0; i < 2000; ++i, at += 200) spans.push_back(qel::PackedFileSpan::Make(at, 100));
    spans.push_back(qel::PackedFileSpan::Make(at, uint32_t(seg - at)));
    spans.push_back(qel::PackedFileSpan::Make(2 * seg, 0));
    f.table->Initialize(spans.data(), uint32_t(spans.size()));
    // 2001 free ranges compete for 1090 places, and the whole of archive 1 must not lose its place
    // to the small gaps.
    ASSERT_EQ(f.table->count, 1090u);
    uint32_t small = 0, whole = 0;
    for (uint32_t i = 0; i < f.table->count; ++i) {
        small += f.table->EntrySize(i) == 100;
        whole += f.table->EntrySize(i) == seg && f.table->EntryAddress(i) == seg;
    }
    EXPECT_EQ(small, 1089u);
    EXPECT_EQ(whole, 1u);

    // 63 bytes are no free space, 64 are.
    const qel::PackedFileSpan edges[] = {qel::PackedFileSpan::Make(0, 1000), qel::PackedFileSpan::Make(1063, 1000),
                                         qel::PackedFileSpan::Make(2127, 1000), qel::PackedFileSpan::Make(3127, 0)};
    f.table->Initialize(edges, 4);
    ASSERT_EQ(f.table->count, 1u);
    EXPECT_EQ(f.table->EntryAddress(0), 2063u);
    EXPECT_EQ(f.table->EntrySize(0), 64u);

    // A fresh archive first needs its segment header.
    const qel::PackedFileSpan fresh[] = {qel::PackedFileSpan::Make(seg, 0)};
    f.table->Initialize(fresh, 1);
    qelFileSpanT<unsigned int> span;
    // The empty archive is offered as a whole and nothing is taken. Once its 480-byte header is
    // placed, the same request succeeds right behind it.
    EXPECT_EQ(f.table->AllocateFileSpan(1000, span), qelResult::ArchiveFull);
    EXPECT_EQ(span, (qelFileSpanT<unsigned int>{0, uint32_t(seg)}));
    EXPECT_EQ(f.table->AllocateSegmentHeader(0), qelResult::Success);
    EXPECT_EQ(f.table->AllocateFileSpan(1000, span), qelResult::Success);
    EXPECT_EQ(span, (qelFileSpanT<unsigned int>{480, 1000}));
    EXPECT_EQ(f.table->AllocateSegmentHeader(1), qelResult::QeltFull);
    EXPECT_EQ(f.table->AllocateFileSpan(0, span), qelResult::Success);
    EXPECT_EQ(span, (qelFileSpanT<unsigned int>{0, 0}));

    // An interrupted update is undone before the next allocation looks for space.
    f.table->updateIndex = 0;
    f.table->previousAddress = 480;
    f.table->previousSize = seg - 480;
    // The state is set last, once the saved values are in place. Entry 0 really starts at 1480
    // after the 1000 bytes taken above; an allocation at 480 shows that the saved address was put
    // back first.
    f.table->state = 2;
    EXPECT_EQ(f.table->AllocateFileSpan(10, span), qelResult::Success);
    EXPECT_EQ(span.offset, 480u);

    // Damaged bookkeeping: nothing indexed out of range, the table counts as not built.
    f.table->state = 2;
    // Both 5000 here and the count of 70000 below reach past the 1090 entries, so the check has to
    // come before any indexing.
    f.table->updateIndex = 5000;
    EXPECT_FALSE(f.table->IsInitialized());
    EXPECT_EQ(f.table->AllocateFileSpan(10, span), qelResult::QeltFull);
    f.table->Initialize(fresh, 1);
    f.table->count = 70000;
    EXPECT_FALSE(f.table->IsInitialized());
    EXPECT_EQ(f.table->AllocateFileSpan(10, span), qelResult::QeltFull);
    f.table->Initialize(fresh, 1);
    EXPECT_TRUE(f.table->IsInitialized());
    // An entry crossing a segment end is never handed out.
    f.table->UpdateFreeSpace(0, seg - 100, 200);
    EXPECT_EQ(f.table->EntryAddress(0), 0u) << "an update across segments is refused";
    uint8_t* sizes = f.table->sizes;
    // Sizes and addresses take 5 bytes each, highest first. They are written directly because
    // UpdateFreeSpace refuses such an entry.
    sizes[0] = 0, sizes[1] = 0x10, sizes[2] = 0, sizes[3] = 0, sizes[4] = 0;  // 2^28 bytes
    uint8_t* addresses = f.table->addresses;
    const uint64_t crossing = seg - 4096;
    // Byte 0 takes bits 32 to 39 and byte 4 the lowest eight: 2^30 - 4096 is 0x3FFFF000, stored as
    // 00 3F FF F0 00. The 100 bytes would fit before the segment end, but the entry is passed over
    // as a whole.
    for (int i = 0; i < 5; ++i) addresses[i] = uint8_t(crossing >> (8 * (4 - i)));
    EXPECT_EQ(f.table->AllocateFileSpan(100, span), qelResult::QeltFull);
    f.table->Reset();
    EXPECT_FALSE(f.table->IsInitialized());
}

TEST(FreeSpaceTable, KilledAllocatorLeavesARepairableTable) {
#ifdef PARLON_SANITIZE
    const int rounds = 10;
#else
    const int rounds = 40;
#endif
    constexpr uint32_t kRequest = 4096;
    const uint64_t seg = uint64_t(1) << 30;
    // The counter lives in shared memory mapped before the fork, so what the child adds outlasts
    // its being killed.
    auto* reported = static_cast<std::atomic<uint64_t>*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(reported, MAP_FAILED);
    std::mt19937_64 rng(9);
    for (int round = 0; round < rounds; ++round) {
        TempDir dir;
        qelShmemControlBlock block;
        bool locked;
        ASSERT_EQ(Bind(dir.Path(), qelDynamicOpenReadWrite, block, locked), qelResult::Success);
        std::vector<qel::PackedFileSpan> spans;
        for (uint64_t a = 0; a < 3; ++a) {
            spans.push_back(qel::PackedFileSpan::Make(a * seg, 480));
            for (int i = 1; i <= 40; ++i) spans.push_back(qel::PackedFileSpan::Make(a * seg + i * 65536, 30000));
        }
        spans.push_back(qel::PackedFileSpan::Make(3 * seg, 0));
        block.freeSpaceTable->Initialize(spans.data(), uint32_t(spans.size()));
        uint64_t before = 0;
        for (uint32_t i = 0; i < block.freeSpaceTable->count; ++i) before += block.freeSpaceTable->EntrySize(i);
        reported->store(0);

        qeltest::Child child = qeltest::Fork([&](int, int out) {
            qelShmemControlBlock mine;
            bool l;
            if (Bind(dir.Path(), qelDynamicOpenReadWrite, mine, l) != qelResult::Success) return 1;
            qeltest::WriteLine(out, "ready");
            for (;;) {
                qelFileSpanT<unsigned int> span;
                if (mine.freeSpaceTable->AllocateFileSpan(kRequest, span) != qelResult::Success) return 2;
                // Counted only after the allocation has returned, so a kill in between leaves one
                // allocation done and not reported.
                reported->fetch_add(1);
            }
        });
        ASSERT_EQ(child.Receive(), "ready");
        usleep(useconds_t(200 + rng() % 3000));
        child.Kill(SIGKILL);
        // The child has to be gone before the counter and the table are read, or both could still
        // move.
        child.Wait();
        const uint64_t done = reported->load();

        qelFileSpanT<unsigned int> span;
        // A request for 0 bytes takes no space itself, so the totals below show the child's work
        // and the repair alone.
        ASSERT_EQ(block.freeSpaceTable->AllocateFileSpan(0, span), qelResult::Success);  // repairs
        const qelFreeSpaceTable& t = *block.freeSpaceTable;
        ASSERT_EQ(t.state.load(), 1u);
        uint64_t after = 0;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (uint32_t i = 0; i < t.count; ++i) {
            const uint64_t a = t.EntryAddress(i), s = t.EntrySize(i);
            after += s;
            // Used-up entries of size 0 are left out, as their last byte a + s - 1 would lie
            // before their start.
            if (s) {
                EXPECT_EQ(a >> 30, (a + s - 1) >> 30) << "entry " << i << " leaves its segment";
                ranges.push_back({a, a + s});
            }
        }
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);
        const uint64_t lost = before - after;
        // The interrupted allocation is either undone or complete: 10 reported ones cost 40960 or
        // 45056 bytes, nothing in between. If free space had grown, the unsigned difference would
        // wrap and fail the test.
        EXPECT_TRUE(lost == done * kRequest || lost == (done + 1) * kRequest)
            << "lost " << lost << " after " << done << " reported allocations";
        qelShmemControlBlockRelease(block);
    }
    munmap(reported, 4096);
}

// The per-process cache of freed spans.
TEST(FreeSpaceCache, JoinsIgnoresAndCountsWhatItDrops) {
    qelMetrics metrics;
    std::vector<std::string> lines;
    metrics.SetReportMetricFunc(
        [](void* u, void*, const char* l) { static_cast<std::vector<std::string>*>(u)->push_back(l); }, &lines);
    {
        // The inner scope ends the cache while metrics and lines still live, since its totals are
        // reported when it goes.
        qelFreeSpaceCache cache(ocGetDefaultAllocator(), &metrics);
        cache.ReleaseFileSpan({1000, 100});
        cache.ReleaseFileSpan({1100, 100});
        EXPECT_EQ(cache.NodeCount(), 1u);
        // A span overlapping a cached one is ignored. The next one, 50 bytes, is too small to keep
        // and counts as unused. The span at 100 and the empty one are ignored without being
        // counted, so the total stays at 50.
        cache.ReleaseFileSpan({1050, 10});
        cache.ReleaseFileSpan({2000, 50});
        cache.ReleaseFileSpan({100, 100});  // inside a segment header
        cache.ReleaseFileSpan({5000, 0});
        EXPECT_EQ(cache.NodeCount(), 1u);
        EXPECT_EQ(cache.BytesUnused(), 50u);
        cache.ReleaseFileSpan({900, 100});  // joins downwards
        cache.ReleaseFileSpan({8000, 500});
        EXPECT_EQ(cache.NodeCount(), 2u);

        qelFileSpanT<unsigned int> span;
        EXPECT_EQ(cache.AllocateFileSpan(0, span), qelResult::QeltFull);
        EXPECT_EQ(cache.AllocateFileSpan(301, span), qelResult::Success);  // the 300-byte node is too small
        EXPECT_EQ(span, (qelFileSpanT<unsigned int>{8000, 301}));
        // A node that grew keeps its place in size order: the 300-byte node comes first.
        EXPECT_EQ(cache.AllocateFileSpan(150, span), qelResult::Success);
        // The 199 bytes left at 8301 would be the closer fit, but the node at 900 is still placed
        // by the 100 bytes it came with. It keeps 150 bytes at 1050.
        EXPECT_EQ(span, (qelFileSpanT<unsigned int>{900, 150}));
        EXPECT_EQ(cache.AllocateFileSpan(160, span), qelResult::Success);  // leaves 39 bytes: dropped
        EXPECT_EQ(span, (qelFileSpanT<unsigned int>{8301, 160}));
        EXPECT_EQ(cache.NodeCount(), 1u);
        EXPECT_EQ(cache.BytesUnused(), 89u);
        EXPECT_EQ(cache.AllocateFileSpan(301, span), qelResult::QeltFull);
        EXPECT_EQ(cache.BytesReallocated(), 611u);
    }
    // Reallocated is 301 + 150 + 160 = 611. The 150 bytes still cached at the end count as unused
    // too: 50 + 39 dropped earlier, plus 150, make 239.
    EXPECT_EQ(lines, (std::vector<std::string>{"qelt.stats.free_space_cache.bytes_reallocated:611|ms",
                                               "qelt.stats.free_space_cache.bytes_unused:239|ms"}));
}

}  // namespace
