/*
 * Checks the text form of a log entry, the statement object that builds one, and the helpers that
 * supply its thread and time text. The first tests stream hand-made entries and vectors into a
 * string and compare exact text. Later ones register a capturing sink, run statements and inspect
 * the entries that arrive. The sink registry is shared by the process, so a capture must leave its
 * scope before the next test logs.
 */
#include <gtest/gtest.h>

#include <thread>

#include "prl/log/Log.h"
#include "prl/log/Sink.h"
#include "support/CaptureSink.h"
#include "support/Pattern.h"

namespace {

using prl::log::Level;

// Pattern anchors the expression at both ends, so a match has exactly 26 characters. Only the
// shape is checked: a month of 99 would pass.
const logtest::Pattern k_timestamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}");

std::string LineOf(const prl::log::Entry& e) {
    std::ostringstream s;
    s << e;
    return s.str();
}

// Source, time and thread are fixed so that the expected lines can be plain literals.
prl::log::Entry MakeEntry(Level level, const std::string& message, const std::string& file, int line) {
    prl::log::Entry e;
    e.source = "Main";
    e.timestamp = "2026-03-04 05:06:07.000089";
    e.thread = "0x7f01";
    e.level = level;
    e.message = message;
    e.file = file;
    e.line = line;
    return e;
}

TEST(LogLine, Form) {
    struct Case {
        Level level;
        const char* message;
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {Level::Debug, "hello", "", 0, "D 2026-03-04 05:06:07.000089 [Main] {0x7f01} hello"},
        {Level::None, "x", "", 0, "N 2026-03-04 05:06:07.000089 [Main] {0x7f01} x"},
        {Level::Info, "", "", 0, "I 2026-03-04 05:06:07.000089 [Main] {0x7f01} "},
        {Level::Warning, "m", "", 12, "W 2026-03-04 05:06:07.000089 [Main] {0x7f01} m"},
        {Level::Error, "m", "a.cpp", 12, "E 2026-03-04 05:06:07.000089 [Main] {0x7f01} m (a.cpp:12)"},
        {Level::Fatal, "m", "b.cpp", -3, "F 2026-03-04 05:06:07.000089 [Main] {0x7f01} m (b.cpp:-3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(LineOf(MakeEntry(c.level, c.message, c.file, c.line)), c.expected);
}

TEST(LogLine, VectorInsertion) {
    std::ostringstream s;
    // The operator is called by its qualified name because argument-dependent lookup on a
    // std::vector of std types would not search prl::log.
    prl::log::operator<<(s, std::vector<std::string>{"a", "b"});
    EXPECT_EQ(s.str(), "{[0]=a, [1]=b}");
    std::ostringstream empty;
    prl::log::operator<<(empty, std::vector<int>{});
    EXPECT_EQ(empty.str(), "{}");
}

TEST(Statement, StreamsTextNumbersNullAndVectors) {
    logtest::ScopedCapture capture;
    // A null char pointer must not reach a standard stream, where it is undefined behaviour; the
    // statement has to turn it into "(null)" itself.
    const char* none = nullptr;
    {
        prl::log::Logger(prl::log::g_defaultSource, Level::Info)
            << "n=" << 42 << ' ' << 1.5 << " " << none << " " << std::vector<int>{7, 8};
    }
    { prl::log::Logger empty(prl::log::g_defaultSource, Level::Warning); }
    { prl::log::Logger(prl::log::g_defaultSource, Level::Error, "a.cpp", 12) << "with file"; }
    { prl::log::Logger(prl::log::g_defaultSource, Level::Error, "", 12) << "empty file"; }

    auto entries = capture.sink.Entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].message, "n=42 1.5 (null) {[0]=7, [1]=8}");
    EXPECT_EQ(entries[0].source, "Main");
    EXPECT_EQ(entries[0].level, Level::Info);
    EXPECT_TRUE(k_timestamp.Match(entries[0].timestamp)) << entries[0].timestamp;
    EXPECT_EQ(entries[0].thread, prl::log::GetCurrentThreadId());
    EXPECT_EQ(entries[1].message, "");

    auto lines = capture.sink.Lines();
    // Time and thread differ from run to run, so the expected line is built from the entry's own
    // fields. It ends in a space because the message is empty.
    const std::string head =
        std::string("W ") + entries[1].timestamp + " [Main] {" + entries[1].thread + "} ";
    EXPECT_EQ(lines[1], head);
    EXPECT_TRUE(lines[2].ends_with("} with file (a.cpp:12)")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("} empty file")) << lines[3];
}

TEST(Statement, CallSiteConventionSkipsLevelNone) {
    logtest::ScopedCapture capture;
    EXPECT_EQ(prl::log::g_defaultSource.GetLevel(), Level::Debug);
    // The macro drops level None, although an entry built by hand with that level still has a line
    // form, with the letter N.
    PRL_LOG(prl::log::g_defaultSource, Level::None) << "never";
    PRL_LOG(prl::log::g_defaultSource, Level::Debug) << "debug";
    PRL_LOG(prl::log::g_defaultSource, Level::Fatal) << "fatal";
    auto entries = capture.sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "debug");
    EXPECT_EQ(entries[1].message, "fatal");
}

TEST(Statement, FlagsComeFromTheSourceUntilStartedThenFromTheThreadState) {
    // Declared outside the block so that the entries outlive the capture. The capture's sink is a
    // member, not a heap object, so it must be unregistered before Shutdown.
    std::vector<prl::log::Entry> entries;
    {
        logtest::ScopedCapture capture;
        prl::log::Source flagged("Flagged", Level::Debug, 0x55);
        // A fresh thread, so that the state words of other tests don't matter.
        std::thread([&] {
            { prl::log::Logger(flagged, Level::Info) << "before"; }
            prl::log::Startup();
            // The state word belongs to the calling thread and is set through the returned
            // reference. Reading it back below shows that a statement leaves it unchanged.
            prl::log::GetThreadState() = 7;
            { prl::log::Logger(flagged, Level::Info) << "after"; }
            EXPECT_EQ(prl::log::GetThreadState(), 7);
        }).join();
        entries = capture.sink.Entries();
    }
    // Shutdown deletes what is registered: the capture sink is gone by now.
    prl::log::Shutdown();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].flags, 0x55u);
    EXPECT_EQ(entries[1].flags, 7u);
    EXPECT_EQ(entries[1].source, "Flagged");
}

TEST(Entry, ThreadTextStaysWithTheEntryAcrossThreadsAndCopies) {
    prl::log::Entry made;
    const std::string mine = made.thread;
    EXPECT_TRUE(logtest::Pattern("0x[0-9a-f]+").Match(mine)) << mine;

    std::string other;
    // This entry already carries the test thread's text. The last check therefore fails only if
    // copying or assigning takes the text of the thread it runs on.
    prl::log::Entry copied;
    std::thread([&] {
        other = prl::log::GetCurrentThreadId();
        prl::log::Entry c(made);
        copied = c;
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(copied.thread, mine);
}

TEST(Timestamp, IsTwentySixCharactersOfUtc) {
    const std::string text = prl::log::GetTimestampString();
    ASSERT_EQ(text.size(), 26u);
    EXPECT_TRUE(k_timestamp.Match(text)) << text;
    // The date part is today's UTC date.
    time_t now = time(nullptr);
    struct tm fields;
    gmtime_r(&now, &fields);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", &fields);
    // A second stamp covers midnight. If the day changes between the first stamp and the call to
    // time, only this later one carries the computed date; if it changes afterwards, the first one
    // does.
    const std::string again = prl::log::GetTimestampString();
    EXPECT_TRUE(text.starts_with(date) || again.starts_with(date)) << text << " " << date;
}

}  // namespace
