// Build-update progress: three trackers and when the caller is told, against a python3 model fed
// the same random operations, and the 600 ms rule on an injected clock.
#include <gtest/gtest.h>
#include <vesk/update_progress.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The injected clock, in nanoseconds. It and g_ready are shared by the tests of this process, so a
// test that uses them sets both before it starts counting.
int64_t g_now = 0;
int64_t Now() { return g_now; }
int g_ready = 0;
void Ready(void*) { ++g_ready; }

// For n = 4 bytes 0 to 8 run from 0x32 to 0x3A, byte 9 is 0 and byte 15 is 4; n = 5 has the same
// first nine bytes, then 1 and 5. Arguments two or more apart name different files.
veskKey KeyFrom(uint32_t n) {
    // Keys 2k and 2k+1 share their first 9 bytes: the trackers take them for one file.
    veskKey k{};
    for (int i = 0; i < 9; ++i) k.bytes[i] = uint8_t(0x30 + n / 2 + i);
    k.bytes[9] = uint8_t(n % 2);
    k.bytes[15] = uint8_t(n);
    return k;
}

std::string Hex(const veskKey& k) {
    char s[33];
    // The size of 3 covers two digits and the terminator, which the next round overwrites. The
    // last one lands in s[32], hence the 33 characters.
    for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02x", k.bytes[i]);
    return s;
}

// Twelve numbers, four for each priority, each followed by a space. The trailing space lets the
// caller append the notification count as a thirteenth field.
std::string Sums(const veskBuildUpdateProgress& progress) {
    std::string out;
    for (uint32_t p = 0; p < 3; ++p) {
        const veskUpdateProgress s = progress.Tracker(p).GetTotalProgress();
        out += std::to_string(s.written) + " " + std::to_string(s.total) + " " + std::to_string(s.downloaded) + " " +
               std::to_string(s.toDownload) + " ";
    }
    return out;
}

}  // namespace

TEST(BuildUpdateProgress, AgreesWithTheModelOnSumsAndNotifications) {
    // Every seed gets a new tracker, clock start and operation log, so the model also starts each
    // run from nothing.
    for (uint32_t seed : {1u, 54u, 1054u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        veskBuildUpdateProgress progress;
        progress.SetClock(&Now);
        progress.SetCallbacks(nullptr, nullptr, nullptr, &Ready, nullptr);
        g_now = 1000000000;
        g_ready = 0;
        std::ostringstream ops;
        std::vector<std::string> mine;
        // About a quarter of the sizes are 0, so empty files and empty amounts turn up often; the
        // rest stay below 200,000.
        auto size = [&] { return rng() % 4 == 0 ? 0 : rng() % 200000; };
        // Steps on and one nanosecond to either side of the 600 ms limit, which purely random
        // steps would almost never hit.
        const int64_t steps[] = {0, 1, 100000000, 599999999, 600000000, 600000001};
        for (int i = 0; i < 4000; ++i) {
            // A third of the operations take one of these steps; the others move less than 300 ms,
            // so several often share one notification window.
            g_now += rng() % 3 == 0 ? steps[rng() % 6] : int64_t(rng() % 300000000);
            const uint32_t p = uint32_t(rng() % 3);
            veskFileInfo info{};
            // Twelve keys make only six files, so operations keep meeting files already tracked,
            // half of the time through the twin key.
            info.encodingKey = KeyFrom(uint32_t(rng() % 12));
            info.encodedSize = uint32_t(size());
            const std::string key = Hex(info.encodingKey);
            // Braced initialisers and separate declarators are evaluated left to right, so a seed
            // gives the same values with every compiler. Drawn as call arguments, their order
            // would be unspecified.
            const veskUpdateProgress prog{size(), size(), size(), size()};
            const uint64_t a = size(), b = size(), c = size(), d = size();
            const bool force = rng() % 2;
            const int before = g_ready;
            ops << g_now << " ";
            // Each branch makes one call and logs it as a short code with the arguments in the
            // order the model reads. A changed call needs the same change in its log line and in
            // the model.
            switch (rng() % 10) {
                case 0: {
                    // Planned whole, partly done, or done: total and done from the file's size.
                    const uint64_t total = rng() % 2 ? info.encodedSize : a;
                    // Done is the total, zero or an unrelated amount, each about a third of the
                    // time. The last may be larger than the total, and the model must agree there
                    // too.
                    const uint64_t done = rng() % 3 == 0 ? total : (rng() % 2 ? 0 : b);
                    progress.TrackContainerFile(p, info, c, total, done, force);
                    ops << "tc " << p << " " << key << " " << info.encodedSize << " " << c << " " << total << " "
                        << done << " " << force;
                    break;
                }
                case 1: {
                    const uint64_t total = rng() % 2 ? b : a;
                    const uint64_t done = rng() % 3 == 0 ? total : 0;
                    progress.TrackLooseFile(info.encodingKey, info.encodedSize, b, c, total, d, done, force);
                    ops << "tl " << key << " " << info.encodedSize << " " << b << " " << c << " " << total << " " << d
                        << " " << done << " " << force;
                    break;
                }
                case 2:
                    if (rng() % 2) {
                        progress.TrackDuplicateLooseFile(a);
                        ops << "td " << a;
                    } else {
                        progress.CompleteDuplicateLooseFile(a);
                        ops << "cd " << a;
                    }
                    break;
                // Two of the ten draws land here, so file progress comes up twice as often as the
                // other operations.
                case 3:
                case 4:
                    progress.OnFileProgress(p, info.encodingKey, prog);
                    ops << "fp " << p << " " << key << " " << prog.written << " " << prog.total << " "
                        << prog.downloaded << " " << prog.toDownload;
                    break;
                case 5:
                    progress.OnFileMakeResidentProgress(p, info, a, b);
                    ops << "mr " << p << " " << key << " " << info.encodedSize << " " << a << " " << b;
                    break;
                case 6:
                    progress.OnLooseFileMakeResidentProgress(info, prog);
                    ops << "lm " << key << " " << prog.written << " " << prog.total << " " << prog.downloaded << " "
                        << prog.toDownload;
                    break;
                case 7:
                    // The remainder keeps this amount within 0 to encodedSize. The + 1 lets the
                    // full size occur and avoids a division by zero for an empty file.
                    progress.TrackRetry(p, info, a, b % (info.encodedSize + 1));
                    ops << "rt " << p << " " << key << " " << info.encodedSize << " " << a << " "
                        << b % (info.encodedSize + 1);
                    break;
                case 8:
                    progress.TrackLooseRetry(info, a, b, c);
                    ops << "lr " << key << " " << a << " " << b << " " << c;
                    break;
                default:
                    progress.OnFileComplete(p, info.encodingKey);
                    ops << "fc " << p << " " << key;
                    break;
            }
            ops << "\n";
            // One operation may tell the caller once at most, whatever it changed.
            ASSERT_LE(g_ready - before, 1);
            // The sums are taken after every operation, so a difference shows at the operation
            // that caused it and not only at the end.
            mine.push_back(Sums(progress) + std::to_string(g_ready - before));
        }
        // An array and not a pointer to the literal, because mkdtemp writes the chosen name over
        // the X characters.
        char dir[] = "/tmp/progress-modelXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string in = std::string(dir) + "/ops", out = std::string(dir) + "/model";
        // The temporary stream closes at the end of this statement, so the operations are on disk
        // before the model starts.
        std::ofstream(in) << ops.str();
        const std::string cmd =
            "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/progress_model/progress_model.py " + in + " > " + out;
        ASSERT_EQ(0, std::system(cmd.c_str()));
        std::ifstream model(out);
        std::vector<std::string> theirs;
        for (std::string l; std::getline(model, l);) theirs.push_back(l);
        // Both files have to go first: rmdir removes only an empty directory.
        std::remove(in.c_str());
        std::remove(out.c_str());
        rmdir(dir);
        // Checked before the loop, which indexes both vectors by the length of one.
        ASSERT_EQ(mine.size(), theirs.size());
        // Stops at the first difference, since the sums build on each other and later lines would
        // mostly repeat it.
        for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(theirs[i], mine[i]) << "operation " << i;
    }
}

TEST(BuildUpdateProgress, NotifiesAtMostEvery600MsAndAlwaysOnCompletion) {
    veskBuildUpdateProgress progress;
    progress.SetClock(&Now);
    g_ready = 0;
    // Without a ready callback nothing is told.
    g_now = 5;
    veskFileInfo a{}, b{};
    a.encodingKey = KeyFrom(0);
    a.encodedSize = 1000;
    b.encodingKey = KeyFrom(4);
    b.encodedSize = 500;
    // Both files are planned in the same tracker, so completing one of them does not complete
    // priority 1.
    progress.TrackContainerFile(1, a, 1000, 1000, 0, false);
    progress.TrackContainerFile(1, b, 500, 500, 0, false);
    progress.OnFileProgress(1, a.encodingKey, {10, 1000, 10, 1000});
    EXPECT_EQ(0, g_ready);
    progress.SetCallbacks(nullptr, nullptr, nullptr, &Ready, nullptr);

    const int64_t start = 7000000000;
    // The rows depend on each other: each runs on the state and the last notification that the
    // rows before it left.
    struct Step {
        int64_t at;
        int what;  // 0 progress of a, 1 a completes, 2 progress of b, 3 b completes
        int told;
    } steps[] = {
        {start, 0, 1},                          // the first event
        {start + 599999999, 0, 0},              // too soon
        {start + 600000000, 0, 1},              // 600 ms since the last
        {start + 600000001, 1, 0},              // a done, b still planned: not complete
        {start + 600000002, 2, 0},              // b in flight
        {start + 600000003, 3, 1},              // the tracker completes: told at once
        {start + 600000004, 3, 1},              // and again while complete
        {start + 1200000003, 2, 0},             // b back in flight at its total: 599,999,999 after the last
    };
    for (const Step& s : steps) {
        // The clock must move before the call, which reads it to decide whether to tell.
        g_now = s.at;
        const int before = g_ready;
        if (s.what == 0) progress.OnFileProgress(1, a.encodingKey, {20, 1000, 20, 1000});
        if (s.what == 1) progress.OnFileComplete(1, a.encodingKey);
        if (s.what == 2) progress.OnFileProgress(1, b.encodingKey, {500, 500, 0, 0});
        if (s.what == 3) progress.OnFileComplete(1, b.encodingKey);
        // Compares the calls made by this step alone, so one wrong row does not shift the count of
        // the rows after it.
        EXPECT_EQ(s.told, g_ready - before) << "at +" << (s.at - start);
    }
    // In flight with written equal to total is still not complete.
    EXPECT_FALSE(progress.Tracker(1).IsComplete());
}

TEST(BuildUpdateProgress, InitialReportAndBytesWrittenSinceIt) {
    // Keeps a copy of the last report's array, replacing any earlier one, so the test can read it
    // after the callback has returned.
    struct Seen {
        std::vector<veskBuildUpdatePriorityInfo> infos;
        static void On(void* ctx, veskInstance*, const veskBuildUpdatePriorityInfo* infos, uint32_t n) {
            static_cast<Seen*>(ctx)->infos.assign(infos, infos + n);
        }
    } seen;
    veskBuildUpdateProgress progress;
    progress.SetCallbacks(&Seen::On, &seen, nullptr, nullptr, nullptr);
    progress.SetIsDownloadingFlag(true);
    veskFileInfo f[3] = {};
    for (uint32_t p = 0; p < 3; ++p) {
        // Arguments 0, 2 and 4 give three different first nine bytes, so each priority tracks a
        // file of its own.
        f[p].encodingKey = KeyFrom(2 * p);
        f[p].encodedSize = 1000;
        // Partly resident before the update: 100, 200, 300 bytes written.
        progress.TrackContainerFile(p, f[p], 1000, 1000, 100 * (p + 1), false);
    }
    // The sum of the bytes written beforehand: 100 + 200 + 300.
    EXPECT_EQ(600u, progress.ReportInitialProgressState());
    ASSERT_EQ(3u, seen.infos.size());
    for (uint32_t p = 0; p < 3; ++p)
        EXPECT_EQ((veskBuildUpdatePriorityInfo{p, true, 0, 1000 - 100 * (p + 1), 100 * (p + 1), 1000}), seen.infos[p]);
    // Brings each file to its full 1000 bytes. Of the 3000 written in all, 600 were there at the
    // report, which leaves 2400; taking off only the last priority's 300 would give 2700.
    for (uint32_t p = 0; p < 3; ++p) progress.OnFileComplete(p, f[p].encodingKey);
    // Each priority's own initial bytes are taken off, not only the last one's.
    EXPECT_EQ(3000u - 600u, progress.GetTotalBytesWritten());
}
