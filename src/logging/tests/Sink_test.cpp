/*
 * Checks the sink registry, the stream sink with its queue, and the file sink. Registry tests log
 * through the default source and look at what reached Commit; the others hand entries straight to
 * a sink. The registry is shared by the process and keeps plain pointers, so a sink on the stack
 * must be unregistered before it goes out of scope. Output of a started stream sink is read only
 * after Flush, Stop or destruction, because Push merely queues.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "prl/log/Log.h"
#include "prl/log/Sink.h"
#include "support/CaptureSink.h"
#include "support/Pattern.h"

namespace {

using prl::log::Level;

// The Logger is a temporary that ends with the statement, so the entry has been handed to the
// registered sinks on return. A started stream sink may still have it queued.
void Say(const char* text) {
    prl::log::Logger(prl::log::g_defaultSource, Level::Info) << text;
}

// The empty braces make the end iterator. A file that can't be opened reads as empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long LineCount(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/prl_sink_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

// Each registration calls Start, but the list holds the sink once. One statement thus gives one
// entry, and the first unregistration removes the sink and stops it.
TEST(Registry, RegisteringTwiceStartsTwiceListsOnce) {
    logtest::CaptureSink sink;
    prl::log::RegisterSink(&sink);
    prl::log::RegisterSink(&sink);
    Say("once");
    prl::log::UnregisterSink(&sink);
    prl::log::UnregisterSink(&sink);  // not registered any more: nothing happens
    Say("gone");
    EXPECT_EQ(sink.starts, 2);
    EXPECT_EQ(sink.stops, 1);
    ASSERT_EQ(sink.Entries().size(), 1u);
    EXPECT_EQ(sink.Entries()[0].message, "once");
}

TEST(Registry, DispatchesInListOrderAndUnregisterMovesTheLastIntoTheGap) {
    // Each sink records into one shared order list.
    struct Ordered : logtest::CaptureSink {
        Ordered(std::vector<int>& order, int id) : order(order), id(id) {}
        // Replaces the capturing Commit, so only the id is kept. No lock is needed because every
        // statement here runs on the test's own thread.
        void Commit(const prl::log::Entry&) override { order.push_back(id); }
        std::vector<int>& order;
        int id;
    };
    std::vector<int> order;
    Ordered a(order, 1), b(order, 2), c(order, 3);
    prl::log::RegisterSink(&a);
    prl::log::RegisterSink(&b);
    prl::log::RegisterSink(&c);
    Say("x");
    prl::log::UnregisterSink(&a);
    Say("y");
    prl::log::UnregisterSink(&b);
    prl::log::UnregisterSink(&c);
    // With a, b, c listed, "x" gives 1, 2, 3. Removing a moves c into its place, the list becomes
    // c, b, and "y" gives 3, 2.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 3, 2}));
}

TEST(Registry, ShutdownOnlyAfterStartupAndDeletesSinks) {
    struct Counted : logtest::CaptureSink {
        explicit Counted(std::atomic<int>& deaths) : deaths(deaths) {}
        ~Counted() override { ++deaths; }
        std::atomic<int>& deaths;
    };
    // The count lives outside the sink because the sink can't be asked once Shutdown has deleted
    // it.
    std::atomic<int> deaths{0};
    // Allocated with new because the registry deletes it in Shutdown. After that the pointer must
    // not be used.
    auto* sink = new Counted(deaths);
    prl::log::RegisterSink(sink);
    prl::log::Shutdown();  // never started: nothing happens
    EXPECT_EQ(deaths, 0);
    Say("still here");
    EXPECT_EQ(sink->Entries().size(), 1u);
    EXPECT_EQ(sink->stops, 0);

    prl::log::Startup();
    prl::log::Shutdown();
    EXPECT_EQ(deaths, 1);
    prl::log::Shutdown();  // a second time: nothing

    // A statement after shutdown finds an empty registry; new registrations work again.
    Say("nowhere");
    logtest::ScopedCapture capture;
    Say("new");
    ASSERT_EQ(capture.sink.Entries().size(), 1u);
    EXPECT_EQ(capture.sink.Entries()[0].message, "new");
}

TEST(Registry, LinesOfManyThreadsAreWholeAndCounted) {
    std::ostringstream out;
    prl::log::StreamSink stream(out);
    // Registration starts this wrapper and not the stream sink inside it. Commit therefore runs on
    // the logging threads themselves, and lines must stay whole without the help of a queue.
    struct Unstarted : prl::log::Sink {
        explicit Unstarted(prl::log::StreamSink& inner) : inner(inner) {}
        void Commit(const prl::log::Entry& e) override { inner.Commit(e); }
        prl::log::StreamSink& inner;
    } sink(stream);
    prl::log::RegisterSink(&sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                prl::log::Logger(prl::log::g_defaultSource, Level::Debug) << t << ":" << i;
        });
    // Joined before the sink is unregistered and the text read, so that no statement is still
    // writing.
    for (auto& th : threads) th.join();
    prl::log::UnregisterSink(&sink);
    std::istringstream in(out.str());
    std::string line;
    std::set<std::string> seen;
    const logtest::Pattern form(
        "D [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} \\[Main\\] \\{0x[0-9a-f]+\\} "
        "([0-9]:[0-9]+)");
    std::vector<std::string> m;
    while (std::getline(in, line)) {
        ASSERT_TRUE(form.Match(line, &m)) << line;
        // The only group of the form is "thread:index", such as "2:17". A repeated pair makes
        // insert report false, and 4 threads with 500 statements each must leave 2000 distinct
        // pairs.
        EXPECT_TRUE(seen.insert(m[0]).second) << line;
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(ThreadedSink, PushWithoutStartDropsAndFlushWaitsForEveryEntry) {
    std::ostringstream out;
    prl::log::StreamSink sink(out);
    prl::log::Entry e;
    e.message = "dropped";
    sink.Push(e);
    sink.Flush();  // not started: returns at once
    EXPECT_EQ(out.str(), "");

    sink.Start();
    for (int i = 0; i < 1000; ++i) {
        e.message = std::to_string(i);
        sink.Push(e);
    }
    // Blocks until the queue has been written. Without it the text could be read while lines are
    // still missing.
    sink.Flush();
    const std::string after = out.str();
    EXPECT_EQ(LineCount(after), 1000);
    EXPECT_TRUE(after.ends_with("} 999\n"));

    // Still started after a flush; Stop commits what is queued.
    for (int i = 0; i < 10; ++i) sink.Push(e);
    sink.Stop();
    // The 1000 flushed lines plus the 10 that Stop commits. The later push must not change the
    // count, and a second Stop must be harmless.
    EXPECT_EQ(LineCount(out.str()), 1010);
    sink.Push(e);  // stopped: dropped
    sink.Stop();
    EXPECT_EQ(LineCount(out.str()), 1010);
}

TEST(ThreadedSink, RegisteredTwiceKeepsOneWriter) {
    std::ostringstream out;
    prl::log::StreamSink sink(out);
    prl::log::RegisterSink(&sink);
    // Calls Start on a sink that is already running, which must not begin a second writer or
    // deliver the line twice.
    prl::log::RegisterSink(&sink);
    Say("through the writer");
    prl::log::UnregisterSink(&sink);  // stops: the queued line is committed
    EXPECT_TRUE(out.str().ends_with("} through the writer\n")) << out.str();
    EXPECT_EQ(LineCount(out.str()), 1);
}

TEST(ThreadedSink, PushesRacingFlushesLoseNothing) {
    std::ostringstream out;
    // Atomic because the flusher reads it while the test thread sets it.
    std::atomic<bool> done{false};
    {
        prl::log::StreamSink sink(out);
        sink.Start();
        std::thread flusher([&] {
            while (!done) sink.Flush();
        });
        std::vector<std::thread> pushers;
        for (int t = 0; t < 3; ++t)
            pushers.emplace_back([&] {
                prl::log::Entry e;
                for (int i = 0; i < 2000; ++i) sink.Push(e);
            });
        // The pushers end first, so flushes race with them to the last entry. Then the flusher is
        // stopped and joined, so no thread touches the sink when it is destroyed. 3 times 2000
        // pushes must give 6000 lines.
        for (auto& p : pushers) p.join();
        done = true;
        flusher.join();
    }  // destruction commits the rest
    const std::string text = out.str();
    EXPECT_EQ(LineCount(text), 6000);
}

TEST_F(TempDir, FileSinkTruncatesOrAppends) {
    const std::string path = dir + "/a.log";
    // The temporary stream closes at the end of this statement, so the old text is in the file
    // before the sink opens it.
    std::ofstream(path) << "old\n";
    prl::log::Entry e;
    e.message = "one";
    {
        prl::log::FileSink sink(path, true);
        // Nothing calls Start here: unlike the stream sink, the file sink writes a pushed entry at
        // once instead of dropping it.
        sink.Push(e);
        // Each line is in the file when Commit returns.
        EXPECT_TRUE(ReadFile(path).ends_with("} one\n"));
    }
    // The old text stays in front, and the new line begins with N, the letter of level None, which
    // a fresh entry has.
    EXPECT_TRUE(ReadFile(path).starts_with("old\nN ")) << ReadFile(path);
    {
        prl::log::FileSink sink(path, false);
        sink.Push(e);
    }
    const std::string text = ReadFile(path);
    // Opening without append discards both earlier lines, so one push leaves exactly one.
    EXPECT_EQ(LineCount(text), 1);
    EXPECT_TRUE(text.ends_with("} one\n"));
}

TEST_F(TempDir, FileSinkAppendOnMissingFileCreatesIt) {
    const std::string path = dir + "/new.log";
    {
        prl::log::FileSink sink(path, true);
        prl::log::Entry e;
        e.message = "first";
        sink.Commit(e);
    }
    EXPECT_TRUE(ReadFile(path).ends_with("} first\n"));
}

// The sink doesn't create the missing folder. Construction, Push and Flush must still return
// normally, with the entry lost.
TEST_F(TempDir, FileSinkInMissingFolderDiscards) {
    const std::string path = dir + "/missing/x.log";
    {
        prl::log::FileSink sink(path, false);
        prl::log::Entry e;
        sink.Push(e);
        sink.Flush();
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
