/*
 * Feeds messages through the handler that the content libraries log with and checks what reaches
 * the registered sinks. A capturing sink collects entries while it is alive, which covers levels,
 * source names, truncation and rejected formats. The handler's channels become log sources that
 * are looked up by text and shared between threads. The last test writes a real log file from many
 * threads and parses it back, which is done after the writers are joined and logging is shut down.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <aio/aio.h>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../../logging/tests/support/Pattern.h"
#include "Bootstrapper/LogBridge.h"
#include "prl/log/Log.h"
#include "prl/log/LogFile.h"
#include "prl/log/Sink.h"

namespace {

namespace fs = std::filesystem;
using prl::log::Level;

// Registered for exactly its own lifetime, so a test sees only what is logged while its Capture
// exists. The members are ready before the constructor body registers the sink, and it is
// unregistered before they are destroyed.
class Capture : public prl::log::Sink {
public:
    Capture() { prl::log::RegisterSink(this); }
    ~Capture() override { prl::log::UnregisterSink(this); }
    // Keeps a copy of the entry and its printed form at the same index, so a test can check the
    // fields as well as the finished line. The lock covers commits arriving from several threads.
    void Commit(const prl::log::Entry& e) override {
        std::lock_guard<std::mutex> hold(m_lock);
        entries.push_back(e);
        std::ostringstream s;
        s << e;
        lines.push_back(s.str());
    }
    // Read without the lock, so look at these only when no other thread is still logging.
    std::vector<prl::log::Entry> entries;
    std::vector<std::string> lines;

private:
    std::mutex m_lock;
};

ocLogLevel AsLevel(int value) {
    return static_cast<ocLogLevel>(value);
}

// Where the process's lookup of the bridge lands: what the content libraries' calls bind to.
std::string ObjectDefiningTheBridge() {
    // This is the mangled name of OcAppLogHandler with its exact parameter types. Changing the
    // signature changes the name, and the lookup then finds nothing. RTLD_DEFAULT takes the first
    // definition in the loader's search order, which decides between two libraries defining the
    // same function.
    void* handler = dlsym(RTLD_DEFAULT, "_ZN12Bootstrapper15OcAppLogHandlerEPKc10ocLogLevelS1_jS1_z");
    Dl_info info{};
    if (!handler || !dladdr(handler, &info) || !info.dli_fname) return "";
    // The loader may report a full path, so only the file name is compared.
    return fs::path(info.dli_fname).filename().string();
}

TEST(LogBridge, TheContentStackLogsThroughThisBridgeWithTheDefaultLinkedToo) {
    EXPECT_EQ(ObjectDefiningTheBridge(), "libBootstrapperLib.so");
    Capture capture;
    aioLogOcError(ocPosixResult(ENOENT), "Opening the sample index failed.");
    ASSERT_EQ(capture.entries.size(), 1u);
    const auto& e = capture.entries[0];
    EXPECT_EQ(e.source, "aio");
    EXPECT_EQ(e.level, Level::Error);
    // Only the beginning is compared; the error details after the parenthesis are left open.
    EXPECT_TRUE(e.message.starts_with("Opening the sample index failed. Error (")) << e.message;
}

TEST(LogBridge, LevelsMapToLettersAndFileAndLineAreDropped) {
    struct Case {
        int level;
        Level mapped;
        char letter;
    } cases[] = {
        {0, Level::None, 'N'},  {1, Level::Debug, 'D'}, {2, Level::Info, 'I'}, {3, Level::Warning, 'W'},
        {4, Level::Error, 'E'}, {5, Level::Fatal, 'F'}, {6, Level::None, 'N'}, {7, Level::None, 'N'},
    };
    for (const auto& c : cases) {
        // A new sink for each case keeps the entry count at one and the index at zero.
        Capture capture;
        // A real file name and line number go in so that their absence from both the entry and the
        // printed line means something.
        Bootstrapper::OcAppLogHandler("vesk", AsLevel(c.level), "SourceFile.cpp", 4711, "level %d", c.level);
        ASSERT_EQ(capture.entries.size(), 1u) << c.level;
        const auto& e = capture.entries[0];
        EXPECT_EQ(e.level, c.mapped) << c.level;
        EXPECT_EQ(e.source, "vesk");
        EXPECT_EQ(e.message, "level " + std::to_string(c.level));
        EXPECT_EQ(e.file, "");
        EXPECT_EQ(e.line, 0);
        const std::string& line = capture.lines[0];
        EXPECT_EQ(line[0], c.letter) << line;
        EXPECT_TRUE(line.ends_with("[vesk] {" + e.thread + "} level " + std::to_string(c.level))) << line;
        EXPECT_EQ(line.find("SourceFile"), std::string::npos);
        EXPECT_EQ(line.find("4711"), std::string::npos);
    }
}

TEST(LogBridge, LongMessagesAreCutTo511Characters) {
    Capture capture;
    const std::string long600(600, 'x');
    // The text is passed as an argument, not as the format. 600 characters lose the last 89, while
    // exactly 511 pass whole, which pins the limit from both sides.
    Bootstrapper::OcAppLogHandler("qelt", ocLogLevelInfo, nullptr, 0, "%s", long600.c_str());
    Bootstrapper::OcAppLogHandler("qelt", ocLogLevelInfo, nullptr, 0, "%s", std::string(511, 'y').c_str());
    ASSERT_EQ(capture.entries.size(), 2u);
    EXPECT_EQ(capture.entries[0].message, std::string(511, 'x'));
    EXPECT_EQ(capture.entries[1].message, std::string(511, 'y'));
}

TEST(LogBridge, AFormatTheFormatterRejectsGivesAnEmptyMessage) {
    Capture capture;
    // Written piece by piece, the text before the bad directive must not leak out unterminated.
    const char* bad = "text before the directive %b";
    // Position 2 is skipped, so the formatter cannot know the type of that argument and cannot
    // step over it to reach the third.
    const char* badPositional = "%1$s %3$s";
    Bootstrapper::OcAppLogHandler("vesk", ocLogLevelError, nullptr, 0, bad, 1);
    Bootstrapper::OcAppLogHandler("vesk", ocLogLevelError, nullptr, 0, badPositional, "a", "b", "c");
    // A null format is treated like a rejected one: the entry still arrives with its level and
    // source, only the text is empty.
    Bootstrapper::OcAppLogHandler("vesk", ocLogLevelError, nullptr, 0, nullptr);
    ASSERT_EQ(capture.entries.size(), 3u);
    for (const auto& e : capture.entries) {
        EXPECT_EQ(e.message, "");
        EXPECT_EQ(e.level, Level::Error);
    }
}

TEST(LogBridge, OneSourcePerChannelMadeOnce) {
    const prl::log::Source& first = Bootstrapper::GetDiagLogSource("qelt");
    // The temporary string has another address than the literal, so equal results show that
    // channels are compared by text and not by pointer.
    const prl::log::Source& second = Bootstrapper::GetDiagLogSource(std::string("qelt").c_str());
    EXPECT_EQ(&first, &second);
    EXPECT_STREQ(first.GetName(), "qelt");
    EXPECT_EQ(first.GetFlags(), 0u);
    EXPECT_EQ(first.GetLevel(), Level::Debug);
    EXPECT_NE(&Bootstrapper::GetDiagLogSource("aio"), &first);

    // Channels met for the first time by racing threads still get one source each.
    std::vector<const prl::log::Source*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &Bootstrapper::GetDiagLogSource("racing-channel"); });
    for (auto& t : threads) t.join();
    // A set of the eight pointers shrinks to one element only if all threads received the same
    // source.
    EXPECT_EQ(std::set<const prl::log::Source*>(seen.begin(), seen.end()).size(), 1u);

    // The channel text is copied: the caller's buffer may go away.
    Capture capture;
    {
        std::string transient = "temp-channel";
        Bootstrapper::OcAppLogHandler(transient.c_str(), ocLogLevelWarning, nullptr, 0, "one");
        // Both texts have 12 characters, so the new one fits the existing storage. A source that
        // kept only the pointer could then show the wrong name.
        transient.assign("overwritten!");
    }
    Bootstrapper::OcAppLogHandler("temp-channel", ocLogLevelWarning, nullptr, 0, "two");
    ASSERT_EQ(capture.entries.size(), 2u);
    EXPECT_EQ(capture.entries[0].source, "temp-channel");
    EXPECT_EQ(capture.entries[1].source, "temp-channel");
}

// Many writers on the default source and on three bridge channels into one log file.
TEST(LogBridge, ThreadsAndChannelsShareOneWholeLogFile) {
    char pattern[] = "/tmp/prl_bridge_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // Logging has to be running before the writers start, since the file is later expected to hold
    // all of their statements.
    prl::log::InitializeLogging(dir, "parlon-setup.log");

    constexpr int k_threads = 8;
    constexpr int k_statements = 10000;
    constexpr int k_bridgeCalls = 3000;
    const char* channels[] = {"vesk", "qelt", "aio"};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < k_statements; ++i)
                PRL_LOG(prl::log::g_defaultSource, Level::Info) << "main t" << t << " i" << i;
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([c, &channels] {
            // 1 + i % 5 cycles through levels 1 to 5, Debug to Fatal, so all five letters turn up
            // in the file.
            for (int i = 0; i < k_bridgeCalls; ++i)
                Bootstrapper::OcAppLogHandler(channels[c], AsLevel(1 + i % 5), __FILE__, __LINE__,
                                              "%s c%d i%d", channels[c], c, i);
        });
    for (auto& t : threads) t.join();
    // Comes after the joins, so no writer is still logging, and before the file is opened for
    // reading.
    prl::log::ShutdownLogging();

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(logtest::Pattern("parlon-setup-[0-9]{8}T[0-9]{6}\\.log").Match(names[0])) << names[0];

    std::ifstream in(dir + "/" + names[0]);
    // The groups are numbered from zero in m: letter, time, source and message. The thread id is
    // matched but not captured. Two statements mixed into one line would fail to match.
    const logtest::Pattern form(
        "([NDIWEF]) ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}) "
        "\\[(Main|vesk|qelt|aio)\\] "
        "\\{0x[0-9a-f]+\\} (.*)");
    std::vector<std::string> m;
    std::set<std::string> messages;
    std::map<std::string, int> perSource;
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_TRUE(form.Match(line, &m)) << "line " << count << ": " << line;
        // Source and message together are unique by writer and counter, so a repeated pair means a
        // statement was written twice.
        ASSERT_TRUE(messages.insert(m[2] + "|" + m[3]).second) << "duplicate: " << line;
        ++perSource[m[2]];
        if (m[2] == "Main") {
            EXPECT_EQ(m[0], "I");
        }
    }
    // 8 * 10000 + 3 * 3000 = 89000 lines. With no duplicates allowed, the exact count also rules
    // out lost statements.
    EXPECT_EQ(count, size_t(k_threads * k_statements + 3 * k_bridgeCalls));
    EXPECT_EQ(perSource["Main"], k_threads * k_statements);
    for (const char* c : channels) EXPECT_EQ(perSource[c], k_bridgeCalls) << c;
    // Every statement is there: spot the ends of each writer.
    for (int t = 0; t < k_threads; ++t)
        EXPECT_TRUE(
            messages.count("Main|main t" + std::to_string(t) + " i" + std::to_string(k_statements - 1)));
    EXPECT_TRUE(messages.count("aio|aio c2 i" + std::to_string(k_bridgeCalls - 1)));
    fs::remove_all(dir);
}

}  // namespace
