// Repair markers: the line format against an independent python3 reader and writer, files that
// must fail the read, and a rewrite that a killed process never leaves without its data entries.
#include <gtest/gtest.h>
#include <vesk/memory.h>
#include "container/repair_marker.h"

#include <oc/tochars.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/qelt_fixtures.h"
#include "test_support/process.h"
#include "testlog.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
// Sanitizer builds run slower, so they make do with fewer kills.
constexpr int kKillRounds = 10;
#else
constexpr int kKillRounds = 40;
#endif

// Byte i is n * 31 + i * 17 + 3 modulo 256, so K(1) begins 22 33 44 in hex. As 31 is odd, the
// first byte differs for any two n below 256, and so do the keys.
veskKey K(unsigned n) {
    veskKey k{};
    for (int i = 0; i < 16; ++i) k.bytes[i] = static_cast<unsigned char>(n * 31 + i * 17 + 3);
    return k;
}

std::string Hex(const veskKey& k) {
    // 32 hex digits and the terminating null.
    char t[33];
    ocToHexString(t, sizeof t, k.bytes, 16);
    return t;
}

// A missing file gives an empty string just like an empty one, so tests that care about the
// difference also ask veskRepairMarkerExists.
std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
    // The unnamed stream closes at the end of the statement, so the text is in the file when the
    // function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Hands the result back through r and copies the entries out, because the reader that holds them
// ends with this function. After a failed read only r is meaningful to the callers.
std::vector<veskRepairMarkerEntry> Read(const std::string& dir, veskResult& r) {
    veskPsvRepairMarkerReader reader(g_veskTemporaryMemoryAllocator);
    r = veskRepairMarkerRead(&g_veskTemporaryMemoryAllocator, dir.c_str(), &reader);
    std::vector<veskRepairMarkerEntry> out;
    for (const auto& e : reader.Entries()) out.push_back(e);
    return out;
}

std::string Python(const std::string& program, const std::string& arg) {
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's script.
    const std::string script = "/tmp/vesk-marker-" + std::to_string(getpid()) + ".py";
    WriteText(script, program);
    int status = -1;
    const std::string out = test_support::Capture({"/usr/bin/python3", script, arg}, &status);
    unlink(script.c_str());
    // A failed assert in the script ends Python with a non-zero status, so a line it cannot parse
    // fails the test here and its output is shown.
    EXPECT_EQ(0, status) << out;
    return out;
}

// An independent reading of the format: "<command>|<32 hex digits or nothing>" per line.
const char* kPyReader = R"(
import re, sys
for line in open(sys.argv[1] + "/RepairMarker.psv", "rb").read().decode().split("\n"):
    if not line:
        continue
    m = re.fullmatch(r"([0-9]+)\|([0-9a-f]{32})?", line)
    assert m, line
    print(m.group(1), m.group(2) or "-")
)";

TEST(RepairMarker, LinesThatPython3ReadsBack) {
    qeltest::TempDir dir;
    const char* d = dir.Path().c_str();
    EXPECT_FALSE(veskRepairMarkerExists(d));
    ASSERT_EQ(veskSuccess, veskRepairMarkerWriteEntry(d, {veskRepairContainer, veskKey{}}));
    ASSERT_EQ(veskSuccess, veskRepairMarkerWriteEntry(d, {veskRepairData, K(1)}));
    // K(2) is there twice on purpose: adding keys appends them as given and does not merge
    // repeats.
    const veskKey keys[3] = {K(2), K(3), K(2)};
    ASSERT_EQ(veskSuccess, veskRepairMarkerAddKeys(d, keys, 3));
    ASSERT_EQ(veskSuccess, veskRepairMarkerWriteEntry(d, {veskRepairContainer, veskKey{}}));
    EXPECT_TRUE(veskRepairMarkerExists(d));
    EXPECT_EQ("0|\n1|" + Hex(K(1)) + "\n1|" + Hex(K(2)) + "\n1|" + Hex(K(3)) + "\n1|" + Hex(K(2)) + "\n0|\n",
              ReadText(dir.Join("RepairMarker.psv")));
    EXPECT_EQ("0 -\n1 " + Hex(K(1)) + "\n1 " + Hex(K(2)) + "\n1 " + Hex(K(3)) + "\n1 " + Hex(K(2)) + "\n0 -\n",
              Python(kPyReader, dir.Path()));
    EXPECT_EQ(0644u, qeltest::FileMode(dir.Join("RepairMarker.psv")));

    veskResult r;
    auto entries = Read(dir.Path(), r);
    ASSERT_EQ(veskSuccess, r);
    // Two single entries, three keys and one more container entry make six.
    ASSERT_EQ(6u, entries.size());
    EXPECT_EQ(0u, entries[0].command);
    EXPECT_EQ(veskKey{}, entries[0].eKey);
    EXPECT_EQ(K(3), entries[3].eKey);

    // Only the data entries stay, in their order, repeats included.
    testlog::Clear();
    ASSERT_EQ(veskSuccess, veskRepairMarkerDeleteContainerEntries(d));
    EXPECT_TRUE(testlog::Contains("vesk|2|Repair marker deleted."));
    EXPECT_EQ("1|" + Hex(K(1)) + "\n1|" + Hex(K(2)) + "\n1|" + Hex(K(3)) + "\n1|" + Hex(K(2)) + "\n",
              ReadText(dir.Join("RepairMarker.psv")));
    EXPECT_EQ(0644u, qeltest::FileMode(dir.Join("RepairMarker.psv")));

    // Only container entries: an empty marker stays, which reads as a data error.
    ASSERT_EQ(veskSuccess, veskRepairMarkerDelete(d));
    EXPECT_FALSE(veskRepairMarkerExists(d));
    ASSERT_EQ(veskSuccess, veskRepairMarkerWriteEntry(d, {veskRepairContainer, veskKey{}}));
    ASSERT_EQ(veskSuccess, veskRepairMarkerDeleteContainerEntries(d));
    EXPECT_TRUE(veskRepairMarkerExists(d));
    EXPECT_EQ("", ReadText(dir.Join("RepairMarker.psv")));
    Read(dir.Path(), r);
    EXPECT_EQ(veskDataError, r);
    // A folder without a marker gives veskNotFound, not success.
    EXPECT_EQ(veskNotFound, veskRepairMarkerDelete((dir.Path() + "/none").c_str()));
    // The rewrite leaves nothing else beside it.
    std::vector<std::string> names;
    // A helper file forgotten by the rewrite would show up in this listing.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"RepairMarker.psv"}, names);
}

// The data entries of the files dealt with go, repeats too; container entries and other keys stay
// in their order; a marker left with nothing goes.
TEST(RepairMarker, DeletingDataEntries) {
    qeltest::TempDir dir;
    const char* d = dir.Path().c_str();
    const std::string marker = dir.Join("RepairMarker.psv");
    WriteText(marker, "1|" + Hex(K(1)) + "\n0|\n1|" + Hex(K(2)) + "\n1|" + Hex(K(1)) + "\n");
    // K(7) is not in the marker and must be ignored, while both lines of K(1) go.
    const veskKey first[] = {K(1), K(7)};
    ASSERT_EQ(veskSuccess, veskRepairMarkerDeleteDataEntries(d, first, 2));
    EXPECT_EQ("0|\n1|" + Hex(K(2)) + "\n", ReadText(marker));
    EXPECT_EQ(0644u, qeltest::FileMode(marker));
    const veskKey second = K(2);
    ASSERT_EQ(veskSuccess, veskRepairMarkerDeleteDataEntries(d, &second, 1));
    // The container entry alone is enough to keep the marker file.
    EXPECT_EQ("0|\n", ReadText(marker));
    // This leaves an empty file behind, which WriteText then replaces with a single data entry.
    ASSERT_EQ(veskSuccess, veskRepairMarkerDeleteContainerEntries(d));
    WriteText(marker, "1|" + Hex(K(2)) + "\n");
    ASSERT_EQ(veskSuccess, veskRepairMarkerDeleteDataEntries(d, &second, 1));
    // Unlike removing the container entries, removing the last data entry deletes the file itself,
    // so the repeated call below finds no marker.
    EXPECT_FALSE(veskRepairMarkerExists(d));
    EXPECT_EQ(veskNotFound, veskRepairMarkerDeleteDataEntries(d, &second, 1));
}

// What the reader must tolerate: a # line, a blank line, spaces around both columns, a CRLF
// ending, upper-case digits and a last line without a newline. Five lines go in and three entries
// come out.
TEST(RepairMarker, MarkersWrittenByPython3) {
    qeltest::TempDir dir;
    Python(R"(
import sys
with open(sys.argv[1] + "/RepairMarker.psv", "wb") as f:
    f.write(b"# written elsewhere\n")
    f.write(b"0|\n")
    f.write(b"  1 | 00112233445566778899aabbccddeeff  \r\n")
    f.write(b"\n")
    f.write(b"1|FFEEDDCCBBAA99887766554433221100")
)",
           dir.Path());
    veskResult r;
    auto entries = Read(dir.Path(), r);
    ASSERT_EQ(veskSuccess, r);
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(0u, entries[0].command);
    EXPECT_EQ(1u, entries[1].command);
    EXPECT_EQ("00112233445566778899aabbccddeeff", Hex(entries[1].eKey));
    // The upper-case input comes back in lower case because Hex formats the parsed bytes, not the
    // original text.
    EXPECT_EQ("ffeeddccbbaa99887766554433221100", Hex(entries[2].eKey));
}

TEST(RepairMarker, MarkersThatFailTheRead) {
    const std::string key = Hex(K(4));
    // Each text breaks one rule of the line format. 4294967296 is 2^32, one more than a 32-bit
    // command can hold, so it must be refused and not wrap round to 0.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"31 hex digits", "1|" + key.substr(0, 31) + "\n"},
        {"33 hex digits", "1|" + key + "0\n"},
        {"not hex", "1|" + key.substr(0, 31) + "g\n"},
        {"empty file", ""},
        {"no command", "|" + key + "\n"},
        {"command not a number", "x|\n"},
        {"too many columns", "1|" + key + "|2\n"},
        {"too few columns", "1\n"},
        {"command too large", "4294967296|\n"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case, so no marker is carried over from the one before.
        qeltest::TempDir dir;
        WriteText(dir.Join("RepairMarker.psv"), c.text);
        veskResult r;
        Read(dir.Path(), r);
        EXPECT_EQ(veskDataError, r) << c.name;
    }
    // A marker of 4 GiB (sparse) is refused without reading it.
    qeltest::TempDir dir;
    const int fd = open(dir.Join("RepairMarker.psv").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate sets the size without writing data. The cast comes before the shift
    // because shifting a 32-bit int by 32 is undefined.
    ASSERT_EQ(0, ftruncate(fd, off_t(1) << 32));
    close(fd);
    veskResult r;
    Read(dir.Path(), r);
    EXPECT_EQ(veskDataError, r);
    testlog::Clear();
    // The rewrite has to read the marker first, so it fails with the same error; the 8 in the log
    // line is the number of veskDataError.
    EXPECT_EQ(veskDataError, veskRepairMarkerDeleteContainerEntries(dir.Path().c_str()));
    EXPECT_TRUE(testlog::Contains("vesk|4|Failed to read repair marker. Error (8): "));
    Read(dir.Path() + "/missing", r);
    EXPECT_EQ(veskNotFound, r);
}

TEST(RepairMarker, OlderMarker) {
    qeltest::TempDir dir;
    const char* d = dir.Path().c_str();
    // 77 is no command the marker can yield, so finding it unchanged shows that a missing file
    // leaves the output alone.
    veskContainerRepairCmdV2 command = 77;
    EXPECT_FALSE(veskRepairMarkerExistsV2(d, command));
    EXPECT_EQ(77u, command);
    // Only the first character counts: 1xyz gives 1 and 21 gives 2. An empty file or an unknown
    // digit such as 9 gives 0, yet the marker still counts as present.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, unsigned>>{
             {"2", 2}, {"1xyz", 1}, {"", 0}, {"9", 0}, {"21", 2}}) {
        WriteText(dir.Join("QELTRepair.mrk"), text);
        EXPECT_TRUE(veskRepairMarkerExistsV2(d, command)) << text;
        EXPECT_EQ(expected, command) << text;
    }
    testlog::Clear();
    veskRepairMarkerDeleteV2(d);
    EXPECT_TRUE(testlog::Contains("vesk|2|Repair marker deleted (V2)."));
    EXPECT_FALSE(veskRepairMarkerExistsV2(d, command));
}

// A child rewrites the marker over and over and is killed at a random moment: whatever it was
// doing, every data entry is still there afterwards.
TEST(RepairMarker, AKilledRewriteNeverLosesADataEntry) {
    qeltest::TempDir dir;
    const std::string d = dir.Path();
    std::vector<veskKey> keys;
    // K(100) to K(139) are 40 different keys, so the expected set has 40 members and a single lost
    // entry changes it.
    for (unsigned i = 0; i < 40; ++i) keys.push_back(K(100 + i));
    std::set<std::string> expected;
    for (const veskKey& k : keys) expected.insert(Hex(k));
    std::mt19937 rng(7);
    for (int round = 0; round < kKillRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(veskSuccess, veskRepairMarkerAddKeys(d.c_str(), keys.data(), uint32_t(keys.size())));
        // The child reports through this pipe that it is running. Without that, the kill could
        // land before its first rewrite.
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            (void)!write(ready[1], "r", 1);
            // The child adds a container entry and rewrites the marker without it, for ever. It
            // never leaves the loop, so it cannot return into the test framework's code.
            for (;;) {
                veskRepairMarkerWriteEntry(d.c_str(), {veskRepairContainer, veskKey{}});
                veskRepairMarkerDeleteContainerEntries(d.c_str());
            }
        }
        ASSERT_GT(pid, 0);
        // A failed ASSERT below returns from the test at once; the destructor then still kills and
        // reaps the endless child.
        struct Guard {
            pid_t pid;
            ~Guard() {
                if (pid <= 0) return;
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } guard{pid};
        // With the parent's write end closed, a child that dies early ends the poll by hanging up,
        // instead of letting it wait the full two minutes.
        close(ready[1]);
        struct pollfd p {ready[0], POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 120000));
        close(ready[0]);
        // A pause of 0 to 29999 microseconds spreads the kills over different points of the append
        // and the rewrite.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
        // SIGKILL cannot be caught, so the child gets no chance to finish a write or tidy up.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // The child is already reaped and its id may be given to another process, so the guard
        // must not signal it again.
        guard.pid = -1;
        veskResult r;
        const auto entries = Read(d, r);
        // The read must succeed as well: a half-written line would make it fail with a data error.
        ASSERT_EQ(veskSuccess, r);
        // Only data entries are compared, since a container entry may or may not be present,
        // depending on where the kill landed.
        std::set<std::string> data;
        for (const auto& e : entries)
            if (e.command == veskRepairData) data.insert(Hex(e.eKey));
        ASSERT_EQ(expected, data);
        // Back to one copy of each key for the next round.
        ASSERT_EQ(veskSuccess, veskRepairMarkerDelete(d.c_str()));
    }
}

}  // namespace
