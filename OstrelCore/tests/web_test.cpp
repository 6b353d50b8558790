// The web client against real loopback peers: a recording server for what is sent, the fault server
// for what comes back, and server lists that fail over between them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/Web.h"
#include "http_receiver.h"
#include "streaming_cdn.h"

namespace {

using namespace Ostrel::URL;

// Puts a fresh buffer in the caller's pointer and has the callback fill that same object, so the
// test can read the body from it once the request is done.
std::shared_ptr<HttpCallback> Get(std::shared_ptr<StringBuffer>& buffer, uint32_t timeout = 5000) {
    buffer = std::make_shared<StringBuffer>();
    return HttpCallback::CreateHttpGetCallback(buffer, timeout);
}

std::string Header(const http_receiver::Request& r, const char* name) {
    auto v = r.Values(name);
    return v.empty() ? std::string("<none>") : v.back();
}

class FileFolder : public testing::Test {
protected:
    void SetUp() override {
        m_dir = streaming_cdn::MakeTempDir("web_test");
        std::string data;
        // The letters repeat every 26 bytes, so text taken from a wrong offset shows: offset 0
        // starts with a, and offset 100 with w, as 100 % 26 is 22.
        for (int i = 0; i < 300; ++i) data += static_cast<char>('a' + i % 26);
        std::ofstream(m_dir + "/file.bin", std::ios::binary) << data;
        m_data = data;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string m_dir, m_data;
};

TEST(WebRequestTest, GetSendsAgentAndNoBody) {
    http_receiver::Receiver rx;
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer, 1500);
    EXPECT_EQ(cb->GetTimeout(), 1500u);
    EXPECT_STREQ(cb->GetVerb(), "GET");
    EXPECT_TRUE(DownloadURL(rx.Url("/plain").c_str(), cb));
    EXPECT_EQ(cb->GetStatus(), k_Success);
    EXPECT_EQ(cb->GetHttpStatusCode(), 200);
    EXPECT_EQ(buffer->Target(), "receiver-reply-body\n");
    auto reqs = rx.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(Header(reqs[0], "Content-type"), "<none>");
    EXPECT_EQ(Header(reqs[0], "User-Agent"), "Ostrel Web Client");
    EXPECT_EQ(Header(reqs[0], "Range"), "<none>");
}

TEST(WebRequestTest, PostBodyEndsWithLineBreakAndDefaultType) {
    http_receiver::Receiver rx;
    auto buffer = std::make_shared<StringBuffer>();
    auto cb = HttpCallback::CreateHttpPostCallback("field=1", nullptr, buffer, 5000);
    EXPECT_TRUE(DownloadURL(rx.Url("/post").c_str(), cb));
    auto reqs = rx.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The client adds a line break, so 7 characters go out as 9 bytes. The null content type
    // passed above becomes text/html.
    EXPECT_EQ(reqs[0].body, "field=1\r\n");
    EXPECT_EQ(Header(reqs[0], "Content-type"), "text/html");
}

TEST(WebRequestTest, RangeCookieAndCustomHeadersReplacingDefaults) {
    http_receiver::Receiver rx;
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer);
    cb->SetByteRange(100, 199);
    cb->SetCookie("session", "k3y");
    cb->SetCustomHeader("User-Agent", "Quillby/2");
    cb->SetCustomHeader("X-Tracer", "t-1");
    DownloadURL(rx.Url("/ranged").c_str(), cb);
    auto reqs = rx.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Header(reqs[0], "Range"), "bytes=100-199");
    EXPECT_EQ(Header(reqs[0], "Cookie"), "session=k3y");
    // The whole list is compared, since Header could hide a default agent sent alongside the
    // custom one.
    EXPECT_EQ(reqs[0].Values("User-Agent"), std::vector<std::string>{"Quillby/2"});
    EXPECT_EQ(Header(reqs[0], "X-Tracer"), "t-1");
}

TEST(WebRequestTest, UserAgentSetAndRestored) {
    http_receiver::Receiver rx;
    SetUserAgent("Bramble Fetcher 1.0");
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer);
    DownloadURL(rx.Url("/a").c_str(), cb);
    // The agent is shared by all requests in the process, so the default is put back before the
    // ASSERT below, which leaves the test when it fails.
    SetUserAgent(nullptr);
    EXPECT_STREQ(GetUserAgent(), "Ostrel Web Client");
    auto reqs = rx.WaitForRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Header(reqs[0], "User-Agent"), "Bramble Fetcher 1.0");
}

TEST(WebRequestTest, RequestsThatAreNotSent) {
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer);
    cb->SetByteRange(200, 100);
    EXPECT_FALSE(DownloadURL("http://127.0.0.1:1/x", cb));
    // A request turned down before sending does not complete its callback, so the refusal shows in
    // the return value, and WaitForever would have nothing to wake it.
    EXPECT_FALSE(cb->IsCompleted());
    auto cb2 = Get(buffer);
    EXPECT_FALSE(DownloadURL("", cb2));
    EXPECT_FALSE(DownloadURL(static_cast<const char*>(nullptr), cb2));
    EXPECT_FALSE(cb2->IsCompleted());
}

struct StatusCase {
    const char* path;
    bool blocking;
    int status;
};

TEST(WebStatusTest, StatusTable) {
    http_receiver::Receiver rx;
    const int deadPort = streaming_cdn::FreePort();
    // 304, 400, 403 and 404 have statuses of their own, 500 becomes the general k_Failure, and 204
    // and a followed redirect count as success. Since 304 is not k_Success, its blocking call
    // returns false just like an error.
    const StatusCase cases[] = {
        {"/status/404", true, k_NotFound},  {"/status/304", true, k_NotModified}, {"/status/403", true, k_Forbidden},
        {"/status/400", true, k_BadRequest}, {"/status/500", true, k_Failure},    {"/status/404", false, k_NotFound},
        {"/status/400", false, k_BadRequest}, {"/redirect", true, k_Success},     {"/redirect", false, k_Success},
        {"/status/204", false, k_Success},
    };
    for (const StatusCase& c : cases) {
        std::shared_ptr<StringBuffer> buffer;
        auto cb = Get(buffer);
        cb->SetBlockCaller(c.blocking);
        // For a blocking callback the return value is the outcome. For the other kind it says just
        // that the request was started, and the status is final after WaitForever.
        const bool sent = DownloadURL(rx.Url(c.path).c_str(), cb);
        if (!c.blocking) {
            EXPECT_TRUE(sent);
            cb->WaitForever();
        } else {
            EXPECT_EQ(sent, c.status == k_Success) << c.path;
        }
        EXPECT_EQ(cb->GetStatus(), c.status) << c.path << (c.blocking ? " blocking" : " async");
        // The body of an error answer must not end up in the caller's buffer.
        if (c.status != k_Success) {
            EXPECT_EQ(buffer->Target(), "") << c.path;
        }
    }
    // Nothing listens: the connection is never made.
    for (bool blocking : {true, false}) {
        std::shared_ptr<StringBuffer> buffer;
        auto cb = Get(buffer);
        cb->SetBlockCaller(blocking);
        DownloadURL(("http://127.0.0.1:" + std::to_string(deadPort) + "/x").c_str(), cb);
        if (!blocking) cb->WaitForever();
        EXPECT_EQ(cb->GetStatus(), k_Failure);
    }
    // A host name that cannot resolve.
    {
        std::shared_ptr<StringBuffer> buffer;
        auto cb = Get(buffer);
        DownloadURL("http://no-such-host.invalid/x", cb);
        EXPECT_EQ(cb->GetStatus(), k_HostNotFound);
    }
}

TEST(WebStatusTest, StallTimesOut) {
    http_receiver::Receiver rx;
    for (bool blocking : {true, false}) {
        std::shared_ptr<StringBuffer> buffer;
        auto cb = Get(buffer, 1000);
        cb->SetBlockCaller(blocking);
        DownloadURL(rx.Url("/stall").c_str(), cb);
        // WaitForever has no limit of its own; it returns because the 1000 ms time-out completes
        // the callback.
        if (!blocking) cb->WaitForever();
        EXPECT_EQ(cb->GetStatus(), k_TimedOut) << blocking;
    }
}

TEST(WebStatusTest, FileUrlFails) {
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer);
    EXPECT_FALSE(DownloadURL("file:///etc/hostname", cb));
    // Unlike an empty URL or a reversed range, a file URL is refused with the callback completed,
    // so there is a status to read.
    EXPECT_EQ(cb->GetStatus(), k_Failure);
    EXPECT_EQ(buffer->Target(), "");
}

TEST_F(FileFolder, RangeCutsOffServerThatSendsMore) {
    streaming_cdn::FaultServer server(m_dir);
    // The server answers 200 with the whole file; a range from 0 takes that and is cut at its end.
    for (bool blocking : {true, false}) {
        std::shared_ptr<StringBuffer> buffer;
        auto cb = Get(buffer);
        cb->SetBlockCaller(blocking);
        cb->SetByteRange(0, 99);
        DownloadURL(server.Url("/whole/file.bin").c_str(), cb);
        if (!blocking) cb->WaitForever();
        EXPECT_EQ(buffer->Target(), m_data.substr(0, 100));
        // Both modes keep the same 100 bytes, but the cut-off counts as success for a blocking
        // caller and as k_Cancelled otherwise. An asynchronous caller therefore cannot take
        // k_Cancelled to mean that the range is incomplete.
        EXPECT_EQ(cb->GetStatus(), blocking ? k_Success : k_Cancelled);
    }
}

TEST_F(FileFolder, RangedRequestRefusesAnswerFromOffsetZero) {
    streaming_cdn::FaultServer server(m_dir);
    for (bool blocking : {true, false}) {
        std::shared_ptr<StringBuffer> buffer;
        auto cb = Get(buffer);
        cb->SetBlockCaller(blocking);
        // This server ignores the range and sends from byte 0. Storing its first 100 bytes would
        // give the caller text that starts with a where w was due, so the answer is refused whole.
        cb->SetByteRange(100, 199);
        DownloadURL(server.Url("/whole/file.bin").c_str(), cb);
        if (!blocking) cb->WaitForever();
        EXPECT_EQ(cb->GetStatus(), k_Failure);
        EXPECT_EQ(buffer->Target(), "");
        // A real partial answer of the same range passes.
        auto ok = Get(buffer);
        ok->SetBlockCaller(blocking);
        ok->SetByteRange(100, 199);
        DownloadURL(server.Url("/ok/file.bin").c_str(), ok);
        if (!blocking) ok->WaitForever();
        EXPECT_EQ(ok->GetStatus(), k_Success);
        EXPECT_EQ(buffer->Target(), m_data.substr(100, 100));
    }
}

TEST_F(FileFolder, RedirectsAreBoundedAndStayOnHttp) {
    streaming_cdn::FaultServer server(m_dir);
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer);
    EXPECT_FALSE(DownloadURL(server.Url("/loop/0").c_str(), cb));
    EXPECT_EQ(cb->GetStatus(), k_Failure);
    size_t loops = 0;
    for (const std::string& line : server.Requests()) loops += line.rfind("GET /loop/", 0) == 0;
    EXPECT_EQ(loops, 11u);  // the request and ten redirects

    auto cb2 = Get(buffer);
    EXPECT_FALSE(DownloadURL(server.Url("/tofile/x").c_str(), cb2));
    EXPECT_EQ(cb2->GetStatus(), k_Failure);
    EXPECT_EQ(buffer->Target(), "");
}

TEST_F(FileFolder, RefusedDataAndBuffers) {
    streaming_cdn::FaultServer server(m_dir);
    // A file buffer that was never opened refuses the data.
    auto refusing = std::make_shared<FileBuffer>((m_dir + "/never/opened").c_str());
    for (bool blocking : {true, false}) {
        auto cb = HttpCallback::CreateHttpGetCallback(refusing, 5000);
        cb->SetBlockCaller(blocking);
        DownloadURL(server.Url("/ok/file.bin").c_str(), cb);
        if (!blocking) cb->WaitForever();
        EXPECT_EQ(cb->GetStatus(), k_DataRefused);
    }
    // A file buffer writes the body under folders it makes.
    auto file = std::make_shared<FileBuffer>((m_dir + "/made/here/copy.bin").c_str());
    // Has to come before the download: it makes the folders and opens the file, and without it the
    // data is refused as above.
    ASSERT_TRUE(file->InitializeFile());
    auto cb = HttpCallback::CreateHttpGetCallback(file, 5000);
    EXPECT_TRUE(DownloadURL(server.Url("/ok/file.bin").c_str(), cb));
    std::ifstream in(m_dir + "/made/here/copy.bin", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), m_data);
    // A raw buffer, its own or the caller's.
    Ostrel::Util::Buffer<0ul, char> mine;
    auto raw = std::make_shared<RawBuffer>(&mine);
    auto cb3 = HttpCallback::CreateHttpGetCallback(raw, 5000);
    EXPECT_TRUE(DownloadURL(server.Url("/ok/file.bin").c_str(), cb3));
    ASSERT_EQ(raw->GetOffset(), 300);
    EXPECT_EQ(std::string(mine.Data(), 300), m_data);
    cb3->Reset();
    EXPECT_EQ(raw->GetOffset(), 0);
    EXPECT_EQ(cb3->GetStatus(), 0);
}

TEST(WebBufferTest, AnnouncedLengthReservesBoundedAmount) {
    RawBuffer raw;
    // The shift gives one tebibyte. An announced length is just a hint, and the memory reserved
    // for it stops at k_maxReserveAhead.
    raw.OnContentLength(int64_t(1) << 40);  // a hostile length
    EXPECT_EQ(raw.Buffer().Count(), uint64_t(k_maxReserveAhead));
    StringBuffer text;
    text.OnContentLength(int64_t(1) << 40);
    // A string may round its capacity up beyond what was asked for, hence the factor of 2.
    EXPECT_LE(text.Target().capacity(), size_t(k_maxReserveAhead) * 2);
    // The range caps what the callback announces.
    auto buffer = std::make_shared<RawBuffer>();
    HttpCallback cb(1000);
    cb.SetBuffer(buffer);
    cb.SetByteRange(10, 19);
    cb.OnContentLength(1000);
    // 10 to 19 is 10 bytes, so the announced 1000 is cut to 10 before the buffer reserves
    // anything.
    EXPECT_EQ(buffer->Buffer().Count(), 10u);
}

// Records the lengths the callback announces.
class LengthBuffer : public StringBuffer {
public:
    // Does not call the base class, so a length above 4 GiB is recorded without reserving memory.
    void OnContentLength(int64_t length) override { lengths.push_back(length); }
    std::vector<int64_t> lengths;
};

TEST_F(FileFolder, ContentLengthIsReadAs64BitsAndBadValuesIgnored) {
    streaming_cdn::FaultServer server(m_dir);
    // 4294967396 is 2^32 + 100 and would come out as 100 if read in 32 bits. A value with trailing
    // text or too many digits is not announced at all, not even as 0.
    const std::pair<const char*, std::vector<int64_t>> cases[] = {
        {"4294967396", {4294967396LL}},
        {"12x", {}},
        {"99999999999999999999999", {}},
        {"7", {7}},
    };
    for (const auto& [text, want] : cases) {
        auto buffer = std::make_shared<LengthBuffer>();
        // HEAD asks for the headers alone, so gigabytes can be announced with no body to follow.
        auto cb = HttpCallback::CreateHttpCallback("HEAD", nullptr, nullptr, buffer, 5000);
        DownloadURL(server.Url(std::string("/length/") + text).c_str(), cb);
        EXPECT_EQ(buffer->lengths, want) << text;
    }
}

TEST(WebBufferTest, CompletedCallbackIgnoresLaterData) {
    auto buffer = std::make_shared<StringBuffer>();
    HttpCallback cb(1000);
    cb.SetBuffer(buffer);
    EXPECT_TRUE(cb.OnReceivedData("ab", 2));
    cb.OnComplete(k_Success);
    // Late data is accepted with true but dropped. A callback without a buffer, below, returns
    // false.
    EXPECT_TRUE(cb.OnReceivedData("cd", 2));
    EXPECT_EQ(buffer->Target(), "ab");
    cb.WaitForever();  // already signalled
    HttpCallback none(1000);
    EXPECT_FALSE(none.OnReceivedData("x", 1));
}

// Server lists.

struct ScoreCase {
    double attempts, failures, timeouts, latency, rate, maxRate, expiration, score;
};

TEST(ServerListTest, ScoreTable) {
    // The score is 100 times four factors: 1.1 less latency over expiration, 1.1 less failures per
    // attempt, 1.1 less timeouts per attempt, and 0.1 plus rate over maxRate. Latency is in
    // nanoseconds and expiration in milliseconds, so 5e8 against 1000 is 0.5; a latency of 2e9 is
    // capped at a ratio of 1. With no rate measured the last factor is 1.1. The third row gives
    // 100 * 0.6 * 1.1 * 0.6 * 1.1 = 43.56. An untried server gets 146.41, the highest score in the
    // table.
    const ScoreCase cases[] = {
        {0, 0, 0, 0, 0, 0, 1000, 146.41000000000008},
        {10, 5, 0, 2e9, 0, 0, 1000, 1.1 * ((1.1 - 0.5) * 10.000000000000009) * 1.1},
        {4, 0, 2, 5e8, 0, 0, 1000, (1.1 - 0.5) * ((1.1 - 0) * ((1.1 - 0.5) * 100)) * 1.1},
        {2, 0, 0, 0, 50, 100, 1000, 1.1 * (1.1 * 110.00000000000001) * 0.6},
        {2, 0, 0, 0, 50, 0, 1000, 1.1 * (1.1 * 110.00000000000001) * 0.1},
        {1, 0, 0, 0, 0, 0, 0, 0},  // no expiration: no order to give, and no crash
    };
    for (const ScoreCase& c : cases) {
        ServerList::Rank r;
        r.attempts = c.attempts;
        r.failures = c.failures;
        r.timeouts = c.timeouts;
        r.averageLatency = c.latency;
        r.averageRate = c.rate;
        EXPECT_NEAR(Ranker(c.maxRate, c.expiration).Score(r), c.score, 1e-9) << c.attempts << " " << c.rate;
    }
    ServerList::Entry a{"a", {}}, b{"b", {}};
    a.second.weight = 20;
    b.second.weight = 70;
    EXPECT_TRUE(Ranker(0, 1000)(b, a));
    EXPECT_FALSE(Ranker(0, 1000)(a, b));
}

TEST(ServerListTest, NamesAndLocking) {
    ServerList list;
    list.Add("http://b.example/");
    list.Add("http://a.example/");
    list.Add("http://b.example/");
    list.Lock();
    list.Lock();  // recursive
    list.Unlock();
    list.Unlock();
    EXPECT_EQ(list.GetHostList(), (std::vector<std::string>{"http://b.example/", "http://a.example/"}));
    EXPECT_EQ(list.FindArticle("http://a.example/dir/f.bin"), "dir/f.bin");
    EXPECT_EQ(list.FindArticle("http://c.example/f"), "http://c.example/f");
    list.Sort();
    EXPECT_EQ(list.GetHostList().size(), 2u);
    list.Clear();
    EXPECT_TRUE(list.Empty());
}

TEST(ServerListTest, BreakUrlAndAlternativeHosts) {
    {
        ServerList list;
        std::string path = "kept";
        // The split is at the last slash before the question mark: the server part keeps that
        // slash, and the file name keeps its query.
        BreakUrl("http://host/dir/file.bin?x=1", path, &list);
        EXPECT_EQ(list.GetHostList(), std::vector<std::string>{"http://host/dir/"});
        EXPECT_EQ(path, "file.bin?x=1");
        // Text without a slash is added as a server and leaves path as it was.
        BreakUrl("justaname", path, &list);
        EXPECT_EQ(path, "file.bin?x=1");
        EXPECT_EQ(list.GetHostList().back(), "justaname");
        BreakUrl("http://host/a/b?q=/c", path, &list);
        EXPECT_EQ(path, "b?q=/c");
    }
    // hostA occurs in the URL, so each alternative takes its place and the path begins right after
    // it, slash included. When no alternative occurs in the URL, as in the next case, it is split
    // like a plain one.
    UrlToServerList two("http://hostA/p/f", "hostA|hostB");
    EXPECT_EQ(two.m_list->GetHostList(), (std::vector<std::string>{"http://hostA", "http://hostB"}));
    EXPECT_EQ(two.m_path, "/p/f");
    UrlToServerList none("http://hostA/p/f", "hostC|hostD");
    EXPECT_EQ(none.m_list->GetHostList(), std::vector<std::string>{"http://hostA/p/"});
    EXPECT_EQ(none.m_path, "f");
    UrlToServerList plain("http://hostA/p/f");
    EXPECT_EQ(plain.m_path, "f");
}

struct ParseCase {
    const char* url;
    bool ok;
    int scheme;
    int port;
    const char* host;
    const char* path;
};

TEST(ServerListTest, ParsedUrlTable) {
    // Scheme 1 is http, 2 is https and 3 is file. A port left out becomes 80 or 443, but a colon
    // must be followed by a usable number: 0, 123456 and nothing are refused. An http URL needs a
    // host and a slash after it, while a file URL has an empty host and port 0.
    const ParseCase cases[] = {
        {"https://host:8443/x", true, 2, 8443, "host", "/x"},
        {"http://host/a/b", true, 1, 80, "host", "/a/b"},
        {"HTTPS://h/", true, 2, 443, "h", "/"},
        {"file:///tmp/x", true, 3, 0, "", "/tmp/x"},
        {"http://host", false, 0, 0, "", ""},
        {"http://host:0/x", false, 0, 0, "", ""},
        {"http://host:123456/x", false, 0, 0, "", ""},
        {"http://host:/x", false, 0, 0, "", ""},
        {"ftp://host/x", false, 0, 0, "", ""},
        {"http:///x", false, 0, 0, "", ""},
        {"", false, 0, 0, "", ""},
    };
    for (const ParseCase& c : cases) {
        Package_URL::ParsedUrl p;
        ASSERT_EQ(p.Parse(c.url), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(p.m_scheme, c.scheme) << c.url;
        EXPECT_EQ(p.m_port, c.port) << c.url;
        EXPECT_STREQ(p.m_host.data(), c.host) << c.url;
        EXPECT_STREQ(p.m_path.data(), c.path) << c.url;
    }
    Package_URL::ParsedUrl p;
    EXPECT_FALSE(p.Parse(nullptr));
    Ostrel::Debug::ErrorStackRecord* head = System_File::GetFileError()->stack;
    ASSERT_NE(head, nullptr);
    // The head of the stack is the newest error, so this is the record of the call just made.
    EXPECT_STREQ(head->message, "Invalid url: <NULL>");
    EXPECT_EQ(head->category, 21);
}

// Seeds the C library's generator so that the next two weights are not 0 (a weight of 0 would tie).
void SeedForNonZeroWeights() {
    for (unsigned seed = 1;; ++seed) {
        std::srand(seed);
        const int a = std::rand() % 100, b = std::rand() % 100;
        if (a != 0 && b != 0) {
            // The trial used up the two numbers, so the same seed is set again to make the list
            // draw exactly these.
            std::srand(seed);
            return;
        }
    }
}

TEST_F(FileFolder, FailoverAbandonsServerThatNeverAnswers) {
    streaming_cdn::FaultServer stalling(m_dir);
    streaming_cdn::FaultServer good(m_dir);
    auto* list = new ServerList;
    // The list is held by a reference count. The loader's thread may still record measurements
    // after the download has returned, so the test gives up its hold with Release instead of
    // deleting the list.
    list->AddRef();
    const std::string slow = stalling.Url("/stall/"), fine = good.Url("/ok/");
    list->Add(slow);
    list->Add(fine);
    // The good server looks hopeless, so the stalling one ranks first.
    list->Lock();
    list->Find(fine)->second.attempts = 10;
    // 11 timeouts in 10 attempts is a ratio of 1.1, which makes that factor 1.1 - 1.1 and the
    // whole score 0. A server with a score and a weight above 0 then ranks ahead.
    list->Find(fine)->second.timeouts = 11;
    list->Unlock();
    SeedForNonZeroWeights();
    std::shared_ptr<StringBuffer> buffer;
    // The load's own time-out is longer than the list's wait for a connection, as the transport's are.
    auto cb = Get(buffer, 5000);
    // The 1000 is the list's own wait for a server, in milliseconds. The stalling server uses it
    // up, and the load then moves on to the good one within the same call.
    EXPECT_TRUE(DownloadURL(list, "file.bin", cb, 1000));
    EXPECT_EQ(cb->GetStatus(), k_Success);
    EXPECT_EQ(buffer->Target(), m_data);
    for (int i = 0; i < 500; ++i) {
        list->Lock();
        const int measured = list->Find(fine)->second.rateSamples.count;
        list->Unlock();
        if (measured) break;
        usleep(2000);
    }
    list->Lock();
    // The abandoned load counts as one attempt and one timeout. The good server's 10 attempts set
    // above become 11, and both servers stand in m_tried.
    EXPECT_EQ(list->Find(slow)->second.timeouts, 1);
    EXPECT_EQ(list->Find(slow)->second.attempts, 1);
    EXPECT_EQ(list->Find(fine)->second.attempts, 11);
    EXPECT_EQ(list->Find(fine)->second.rateSamples.count, 1);
    EXPECT_GT(list->m_maxRate, 0);
    EXPECT_EQ(list->m_tried.size(), 2u);
    list->Unlock();
    list->Release();
}

TEST_F(FileFolder, QuickFailureEndsTheLoop) {
    streaming_cdn::FaultServer missing(m_dir);
    streaming_cdn::FaultServer good(m_dir);
    auto* list = new ServerList;
    list->AddRef();
    const std::string first = missing.Url("/status/404/"), second = good.Url("/ok/");
    list->Add(first);
    list->Add(second);
    list->Lock();
    list->Find(second)->second.attempts = 10;
    list->Find(second)->second.timeouts = 11;
    list->Unlock();
    SeedForNonZeroWeights();
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer, 1000);
    // A 404 is a quick answer and not a lost connection, so the list does not go on to the next
    // server. The call still returns true; the outcome is in the status.
    EXPECT_TRUE(DownloadURL(list, "file.bin", cb, 1000));
    EXPECT_EQ(cb->GetStatus(), k_NotFound);
    EXPECT_TRUE(good.Requests().empty());
    // The measurement follows the caller's completion on the loader's thread.
    double failures = 0;
    for (int i = 0; i < 500 && failures == 0; ++i) {
        list->Lock();
        failures = list->Find(first)->second.failures;
        list->Unlock();
        if (failures == 0) usleep(2000);
    }
    EXPECT_EQ(failures, 1);
    list->Release();
}

TEST_F(FileFolder, ListDownloadOfAbsoluteUrlGoesDirect) {
    streaming_cdn::FaultServer good(m_dir);
    ServerList list;
    list.AddRef();
    list.Add("http://127.0.0.1:1/unused/");
    std::shared_ptr<StringBuffer> buffer;
    auto cb = Get(buffer);
    // An absolute URL bypasses the list, so its unused server is not contacted.
    EXPECT_TRUE(DownloadURL(&list, good.Url("/ok/file.bin").c_str(), cb, 1000));
    EXPECT_EQ(buffer->Target(), m_data);
    EXPECT_TRUE(DownloadURL(static_cast<ServerList*>(nullptr), good.Url("/ok/file.bin").c_str(), cb, 1000));
}

TEST(ServerListTest, GetServerSkipsExcluded) {
    ServerList list;
    list.Add("a");
    list.Add("b");
    list.Add("c");
    auto it = list.m_servers.begin();
    GetServer(it, list, {});
    EXPECT_EQ(it->first, "a");
    // Moves the iterator to the first server that is not excluded, here past a and b to c. When
    // all are excluded, as below, it ends at the first entry and not at end(), so a caller has to
    // find out for itself that no server is left.
    GetServer(it, list, {"a", "b"});
    EXPECT_EQ(it->first, "c");
    it = list.m_servers.begin();
    GetServer(it, list, {"a", "b", "c"});
    EXPECT_EQ(it->first, "a");
}

}  // namespace
