/*
 * Runs the pipe client and server loops over socket files in a temporary directory, against each
 * other and against a separate Python peer. A loop deals with its test through a dispatcher: it
 * asks for the pipe name, the next message and whether to go on, and hands over incoming bytes in
 * pieces with a flag on the last. The dispatchers here record what they are given. The tests read
 * those records once the loop has returned or its thread has been waited for.
 */
#include "Ostrel/NamedPipe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Thread.h"
#include "test_support/process.h"

using namespace Ostrel::NamedPipe;

namespace {

// Points into the source tree, so these tests need that tree and python3 at run time.
const std::string k_peer = std::string(PARLON_SOURCE_DIR) + "/tools/namedpipe/pipe_peer.py";

std::string TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    // An empty result means that it failed.
    char tmpl[] = "/tmp/namedpipe_test_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

using test_support::WaitForSocket;

// A message of n bytes whose content shows where each byte belongs.
std::string Pattern(size_t n, char seed) {
    std::string s(n, '\0');
    // The values repeat every 251 bytes, and 16384 is not a multiple of that (65 * 251 = 16315,
    // remainder 69). A piece that is lost, doubled or out of place therefore changes the text.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

// Sends its messages in order, one per cycle, and keeps each reply with the sizes of its pieces.
class ClientDispatcher : public Dispatcher {
public:
    ClientDispatcher(std::string path, std::deque<std::string> messages)
        : path_(std::move(path)), messages_(std::move(messages)) {}

    bool HandleIncomingMessage(const uint8_t* data, uint64_t count, bool last) override {
        current_.append(reinterpret_cast<const char*>(data), count);
        // Needs the list that NextOutgoingMessage opened for this cycle; before the first message
        // there is none to append to.
        pieces_.back().push_back(count);
        if (last) {
            replies.push_back(current_);
            current_.clear();
            // Recorded after the push, so correct flags give 1, 2, 3 and so on, one entry for each
            // reply.
            lastFlags.push_back(replies.size());
        }
        return true;
    }
    bool NextOutgoingMessage(std::string& message) override {
        // Taking the front of an empty queue is undefined, so this relies on the loop asking
        // ContinueRunning before each message.
        message = messages_.front();
        messages_.pop_front();
        pieces_.emplace_back();
        return true;
    }
    bool ContinueRunning() const override { return !messages_.empty(); }
    const char* GetPipeName() const override { return path_.c_str(); }
    void Log(const char* format, ...) override {
        // Longer log lines are cut to 1023 characters.
        char text[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        logs.push_back(text);
    }

    std::vector<std::string> replies;
    std::vector<size_t> lastFlags;  // the reply count each time last was seen
    std::vector<std::string> logs;
    const std::vector<std::vector<uint64_t>>& pieces() const { return pieces_; }

private:
    std::string path_;
    std::deque<std::string> messages_;
    std::string current_;
    std::vector<std::vector<uint64_t>> pieces_;
};

// Answers each whole message with "ok:" and the message reversed; runs until told to stop.
class ServerDispatcher : public Dispatcher {
public:
    explicit ServerDispatcher(std::string path) : path_(std::move(path)) {}

    bool HandleIncomingMessage(const uint8_t* data, uint64_t count, bool last) override {
        current_.append(reinterpret_cast<const char*>(data), count);
        if (count > k_pieceBytes) oversized = true;
        if (last) {
            received.push_back(current_);
            current_.clear();
        }
        return true;
    }
    bool NextOutgoingMessage(std::string& message) override {
        // Answers the message completed last, so the loop must have delivered a whole one before
        // it asks.
        message = "ok:" + std::string(received.back().rbegin(), received.back().rend());
        return true;
    }
    bool ContinueRunning() const override { return !stop.load(); }
    const char* GetPipeName() const override { return path_.c_str(); }
    void Log(const char*, ...) override { ++logCount; }

    // Atomic because the test sets it while the server thread polls it through ContinueRunning.
    // The other records are plain and may be read only after that thread has ended.
    std::atomic<bool> stop{false};
    std::vector<std::string> received;
    bool oversized = false;
    int logCount = 0;

private:
    std::string path_;
    std::string current_;
};

class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TempDir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Starts the python peer, owned by the returned guard.
    test_support::Process StartPeer(const char* mode, const std::string& path,
                                    const std::string& output = "/dev/null") {
        test_support::SpawnOptions options;
        options.stdoutPath = output;
        test_support::Process peer;
        EXPECT_TRUE(peer.Spawn({"python3", k_peer, mode, path}, options));
        return peer;
    }

    std::string dir_;
};

// Sizes on and around the piece limit of 16384, then two full pieces and more. Replies carry a
// 3-byte prefix, so a message of 16383 bytes comes back as 16386 and crosses the limit on the way
// in only.
const size_t k_sizes[] = {1, 2, 100, 16383, 16384, 16385, 32768, 40000};

TEST_F(NamedPipeTest, ClientWithIndependentServer) {
    const std::string path = dir_ + "/peer.sock";
    test_support::Process peer = StartPeer("server", path);
    ASSERT_TRUE(WaitForSocket(path));

    std::deque<std::string> messages;
    for (size_t n : k_sizes) messages.push_back(Pattern(n, 'a'));
    ClientDispatcher client(path, messages);
    // The loop returns 0 once the queue is empty, which is its normal end.
    EXPECT_EQ(PipeClientRoutine(&client), 0u);
    EXPECT_TRUE(client.logs.empty());
    ASSERT_EQ(client.replies.size(), std::size(k_sizes));
    for (size_t i = 0; i < std::size(k_sizes); ++i) {
        EXPECT_EQ(client.replies[i], "re:" + Pattern(k_sizes[i], 'a')) << k_sizes[i];
        // Pieces of at most 16384 bytes; last only on the final one.
        for (uint64_t piece : client.pieces()[i]) EXPECT_LE(piece, k_pieceBytes);
        EXPECT_EQ(client.lastFlags[i], i + 1);
    }
    // The 40000-byte message (40003 with its prefix) arrives in at least three pieces.
    EXPECT_GE(client.pieces().back().size(), 3u);
    // The peer has to finish by itself with status 0 after the client has gone.
    EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(NamedPipeTest, ClientAndServerOfOurOwn) {
    const std::string path = dir_ + "/own.sock";
    ServerDispatcher server(path);
    Ostrel::Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(StartPipeServer(&server, record));
    // The server starts on a thread of its own, so the client must not connect before the socket
    // file is there.
    ASSERT_TRUE(WaitForSocket(path));

    std::deque<std::string> messages;
    for (size_t n : k_sizes) messages.push_back(Pattern(n, 'k'));
    ClientDispatcher client(path, messages);
    EXPECT_EQ(PipeClientRoutine(&client), 0u);
    ASSERT_EQ(client.replies.size(), std::size(k_sizes));
    for (size_t i = 0; i < std::size(k_sizes); ++i) {
        const std::string sent = Pattern(k_sizes[i], 'k');
        EXPECT_EQ(client.replies[i], "ok:" + std::string(sent.rbegin(), sent.rend())) << k_sizes[i];
    }

    // An independent client: a message of length 0 gets no reply and the connection stays; a
    // length that arrives a byte at a time is put together.
    const std::string out = dir_ + "/client.out";
    // Waiting for the peer to exit first makes sure that its output file is complete before it is
    // read.
    EXPECT_EQ(StartPeer("client", path, out).Wait(), 0);
    FILE* f = fopen(out.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char reply[64] = {};
    // Reads one byte less than the zeroed buffer holds, so the text stays terminated.
    fread(reply, 1, sizeof reply - 1, f);
    fclose(f);
    EXPECT_STREQ(reply, "ok:olleh");

    // The order matters: ask the loop to stop, wait for the thread, read its exit code, and only
    // then close the record that holds it.
    server.stop = true;
    EXPECT_TRUE(Ostrel::Thread::WaitForever(record));
    EXPECT_EQ(record->exitCode, 0u);
    Ostrel::Thread::Close(record);
    EXPECT_FALSE(server.oversized);
    EXPECT_EQ(server.logCount, 0);
    // The socket file goes with the server.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(NamedPipeTest, PeerClosingDuringReplyEndsTheClient) {
    const std::string path = dir_ + "/cut.sock";
    test_support::Process peer = StartPeer("server", path);
    ASSERT_TRUE(WaitForSocket(path));
    // The peer answers the first message, then closes the connection partway through its reply to
    // "cut". The client must give up there: the partial reply is not recorded as a whole one, and
    // the third message stays unsent.
    ClientDispatcher client(path, {"first", "cut", "never sent"});
    EXPECT_EQ(PipeClientRoutine(&client), 0xFFFFFFFFu);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0], "re:first");
    ASSERT_EQ(client.logs.size(), 1u);
    // Errno is 0 because an orderly close by the peer reads as end of data and not as an error.
    EXPECT_EQ(client.logs[0], "Pipe (" + path + ") disconnected. Errno: 0\n");
    peer.Wait();
}

TEST_F(NamedPipeTest, PeerClosingBeforeTheLengthEndsTheClient) {
    // A server that accepts, reads, and closes without answering.
    const std::string path = dir_ + "/mute.sock";
    const int listener = CreateServerPipe(path.c_str());
    ASSERT_GE(listener, 0);
    std::thread mute([&] {
        ConnectionList list;
        PipeRecord* r = AddNewConnection(listener, list);
        ASSERT_NE(r, nullptr);
        // Leaves the client time to send its message and start waiting for the length of the
        // reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        CleanupPipe(r);
    });
    ClientDispatcher client(path, {"hello", "again"});
    EXPECT_EQ(PipeClientRoutine(&client), 0xFFFFFFFFu);
    EXPECT_TRUE(client.replies.empty());
    ASSERT_EQ(client.logs.size(), 1u);
    // Only the start is compared, as the errno can vary: closing a socket with unread data may
    // show up as a reset and not as a plain end.
    EXPECT_EQ(client.logs[0].rfind("Pipe (" + path + ") disconnected.", 0), 0u);
    mute.join();
    // Closed only after the join, since the thread accepts on this descriptor.
    close(listener);
}

TEST_F(NamedPipeTest, ErrorsAndEdges) {
    // Nothing listens.
    ClientDispatcher nobody(dir_ + "/none.sock", {"x"});
    EXPECT_EQ(PipeClientRoutine(&nobody), 0xFFFFFFFFu);
    ASSERT_EQ(nobody.logs.size(), 1u);
    EXPECT_EQ(nobody.logs[0].rfind("Error connecting pipe (" + dir_ + "/none.sock). Errno: ", 0), 0u);

    // Stopped from the start: connects, sends nothing, returns 0.
    const std::string path = dir_ + "/idle.sock";
    ServerDispatcher server(path);
    Ostrel::Thread::ThreadRecord* record = nullptr;
    ASSERT_TRUE(StartPipeServer(&server, record));
    ASSERT_TRUE(WaitForSocket(path));
    // With no messages ContinueRunning is false from the start, so the loop must not ask for one;
    // doing so would read an empty queue.
    ClientDispatcher idle(path, {});
    EXPECT_EQ(PipeClientRoutine(&idle), 0u);
    EXPECT_TRUE(idle.logs.empty());

    // A long name is cut to 103 characters, on both sides alike.
    const std::string longName = dir_ + "/" + std::string(150, 'p');
    ServerDispatcher longServer(longName);
    Ostrel::Thread::ThreadRecord* longRecord = nullptr;
    ASSERT_TRUE(StartPipeServer(&longServer, longRecord));
    ASSERT_TRUE(WaitForSocket(longName.substr(0, k_maxPipeName)));
    ClientDispatcher longClient(longName, {"abc"});
    EXPECT_EQ(PipeClientRoutine(&longClient), 0u);
    ASSERT_EQ(longClient.replies.size(), 1u);
    EXPECT_EQ(longClient.replies[0], "ok:cba");

    server.stop = true;
    longServer.stop = true;
    Ostrel::Thread::WaitForever(record);
    Ostrel::Thread::WaitForever(longRecord);
    Ostrel::Thread::Close(record);
    Ostrel::Thread::Close(longRecord);
    // The idle client connected and left, which must not count as an empty message.
    EXPECT_TRUE(server.received.empty());

    // A server pipe is not made over a file that is not a socket.
    const std::string file = dir_ + "/plain";
    FILE* f = fopen(file.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    EXPECT_EQ(CreateServerPipe(file.c_str()), -1);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Still the 4 bytes of "keep", so the refused call neither removed nor emptied the file.
    EXPECT_EQ(st.st_size, 4);
    ServerDispatcher blocked(file);
    // Called directly and not on a thread: when the pipe cannot be made, the routine logs once and
    // returns without entering its loop.
    EXPECT_EQ(PipeServerRoutine(&blocked), 0xFFFFFFFFu);
    EXPECT_EQ(blocked.logCount, 1);
}

}  // namespace
