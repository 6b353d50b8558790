// The streaming transport: range arithmetic, framed-block checks, reads of framed split files from
// nginx and from disk, and every way a server can fail a read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/Log.h"
#include "Ostrel/Manifest.h"
#include "streaming_cdn.h"

namespace {

using namespace Ostrel::Streaming;
using Transport::URL_INFO;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string Md5Hex(const std::string& data, bool upper) {
    Ostrel::Util::Digest<16> d;
    Ostrel::Util::MD5::Hash(d, data.data(), static_cast<uint32_t>(data.size()));
    char text[33];
    d.ToAscii(text, sizeof text);
    std::string s = text;
    if (!upper)
        for (char& c : s) c = static_cast<char>(std::tolower(c));
    return s;
}

std::string Framed(const std::string& data, int d, bool upper = false) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += d) {
        const std::string block = data.substr(i, d);
        out += block + Md5Hex(block, upper);
    }
    return out;
}

struct RangeCase {
    int64_t offset, count, fileSize;
    int64_t first, last;
    int32_t skip;
};

TEST(TransportRangeTest, PhysicalRanges) {
    const RangeCase cases[] = {
        {150, 20, 100000, 132, 263, 50},
        {0, 99, 99, 0, 130, 0},
        {990, 20, 100000, 1188, 1451, 90},
        {0, 1, 100000, 0, 131, 0},
        {100, 100, 100000, 132, 263, 0},
        {199, 2, 250, 132, 249 + 96, 99},
    };
    for (const RangeCase& c : cases) {
        int64_t first = c.offset, last = c.offset + c.count - 1;
        EXPECT_EQ(Transport::GetByteRanges(first, last, 100, c.fileSize), c.skip) << c.offset;
        EXPECT_EQ(first, c.first) << c.offset;
        EXPECT_EQ(last, c.last) << c.offset;
    }
}

TEST(TransportRangeTest, SplitPieces) {
    auto pieces = [](int64_t offset, int32_t count) {
        int64_t first = offset, last = offset + count - 1;
        const int32_t skip = Transport::GetByteRanges(first, last, 100, 1000000);
        std::vector<URL_INFO> out;
        Transport::GetSplitFileURL("f/x.bin", first, last, skip, 1000, 100, count, out);
        return out;
    };
    auto one = pieces(150, 20);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].url, "f/x.bin.0");
    EXPECT_EQ(one[0].first, 132);
    EXPECT_EQ(one[0].last, 263);

    auto two = pieces(990, 20);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].url, "f/x.bin.0");
    EXPECT_EQ(two[0].first, 1188);
    EXPECT_EQ(two[0].last, 1319);
    EXPECT_EQ(two[0].length, 10);
    EXPECT_EQ(two[1].url, "f/x.bin.1");
    EXPECT_EQ(two[1].first, 0);
    EXPECT_EQ(two[1].last, 131);
    EXPECT_EQ(two[1].length, 10);

    // Over four parts: the middle ones whole, the lengths adding up to the count.
    auto four = pieces(950, 2200);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[1].first, 0);
    EXPECT_EQ(four[1].last, 1319);
    EXPECT_EQ(four[1].length, 1000);
    EXPECT_EQ(four[2].last, 1319);
    int64_t total = 0;
    for (const URL_INFO& p : four) total += p.length;
    EXPECT_EQ(total, 2200);

    // Ends in a later part at a lower offset than it starts: the first piece runs to its part's end.
    auto later = pieces(500, 1000);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].last, 1319);

    std::vector<URL_INFO> none;
    Transport::GetSplitFileURL("f", 0, 100, 0, 0, 100, 10, none);
    EXPECT_TRUE(none.empty());
}

TEST(TransportRangeTest, Md5FramesVerifyAndStrip) {
    std::string data;
    for (int i = 0; i < 250; ++i) data += static_cast<char>(i * 7);
    for (bool upper : {false, true}) {
        std::string text = Framed(data, 100, upper);
        ASSERT_TRUE(Transport::MD5_Data(text, 100));
        EXPECT_EQ(text.substr(0, 250), data);
    }
    std::string bad = Framed(data, 100);
    bad[150] ^= 1;
    EXPECT_FALSE(Transport::MD5_Data(bad, 100));
    std::string shortText = "abc";
    EXPECT_FALSE(Transport::MD5_Data(shortText, 100));
    std::string empty;
    EXPECT_FALSE(Transport::MD5_Data(empty, 100));
}

TEST(TransportRateTest, RateAndCounters) {
    Transport::ResetDownloadRateAndStreamedBytes();
    Transport::AddRateSample(1000000, 1000000000);
    Transport::AddRateSample(1000000, 1000000000);
    EXPECT_EQ(Transport::GetDownloadRate(), 1000000);
    Transport::AddRateSample(5, 0);  // no time passed: no sample
    EXPECT_EQ(Transport::GetDownloadRate(), 1000000);
    Transport::ResetDownloadRateAndStreamedBytes();
    EXPECT_EQ(Transport::GetDownloadRate(), 0);
    EXPECT_EQ(Transport::GetStreamedBytes(), 0);
}

class TransportServed : public testing::Test {
protected:
    void SetUp() override {
        streaming_cdn::ClearProxyEnvironment();
        m_dir = streaming_cdn::MakeTempDir("transport_test");
        m_www = m_dir + "/www";
        std::system(("mkdir -p '" + m_www + "/files' '" + m_dir + "/logs'").c_str());
        std::mt19937 gen(7);
        m_data.resize(10000);
        for (char& c : m_data) c = static_cast<char>(gen());
        std::ofstream(m_dir + "/big.src", std::ios::binary) << m_data;
        ASSERT_EQ(streaming_cdn::Frame(m_dir + "/big.src", m_www + "/files", "big.bin", 100, 1000), 10);
        std::ofstream(m_dir + "/small.src", std::ios::binary) << m_data.substr(0, 99);
        streaming_cdn::Frame(m_dir + "/small.src", m_www + "/files", "small.bin", 100, 1000);
        m_transport.m_md5Size = 100;
        m_transport.m_splitSize = 1000;
        m_list = new Ostrel::URL::ServerList;
        m_list->AddRef();
        m_logDir = m_dir + "/logs/";
        Ostrel::Log::SetPref(5, Ostrel::Log::LogDir, m_logDir.c_str());
        Transport::SetFileTransportHTTPTimeOut(10000);
        ClearErrors();
    }
    void TearDown() override {
        m_list->Release();
        s_disableNetworkReads = false;
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    static void ClearErrors() {
        Ostrel::Debug::FreeErrorStack(System_File::GetFileError()->stack);
        System_File::GetFileError()->stack = nullptr;
        Ostrel::File::SetLastErrorStack(nullptr);
    }
    void Info(Manifests::TransportInfo& info, const std::string& server, const std::string& remote,
              bool framed = true, int retry = 3) {
        m_list->Clear();
        m_list->Add(server);
        info.SetServerList(m_list);
        info.transport = framed ? &m_transport : nullptr;
        info.remotePath = remote;
        info.url = server + remote;
        info.retryLimit = retry;
    }
    std::string Log() {
        Ostrel::Log::Flush(5);
        char path[1024];
        Ostrel::Log::Expand(5, "Logs/Streaming.log", path, sizeof path, false);
        return Slurp(path);
    }

    std::string m_dir, m_www, m_data, m_logDir;
    Manifests::TransportItem m_transport;
    Ostrel::URL::ServerList* m_list = nullptr;
};

TEST_F(TransportServed, RangesFromNginx) {
    streaming_cdn::Nginx cdn(m_www);
    Manifests::TransportInfo info;
    Info(info, cdn.Url("/"), "files/big.bin");
    struct Case {
        int64_t offset;
        int32_t count;
    } cases[] = {{150, 20}, {0, 1}, {990, 20}, {0, 100}, {1234, 3000}, {99, 5402}, {9990, 10}, {0, 10000}, {4321, 1}};
    Transport::ResetDownloadRateAndStreamedBytes();
    for (const Case& c : cases) {
        std::string out(c.count, '\0');
        ASSERT_TRUE(Transport::Read(info, out.data(), 10000, c.offset, c.count)) << c.offset << "+" << c.count;
        EXPECT_EQ(out, m_data.substr(c.offset, c.count)) << c.offset << "+" << c.count;
    }
    std::mt19937 gen(11);
    for (int i = 0; i < 20; ++i) {
        const int64_t offset = gen() % 10000;
        const int32_t count = 1 + static_cast<int32_t>(gen() % (10000 - offset));
        std::string out(count, '\0');
        ASSERT_TRUE(Transport::Read(info, out.data(), 10000, offset, count)) << offset << "+" << count;
        EXPECT_EQ(out, m_data.substr(offset, count)) << offset << "+" << count;
    }
    EXPECT_GT(Transport::GetDownloadRate(), 0);
    EXPECT_GT(Transport::GetStreamedBytes(), 0);

    // A file shorter than one block: its part holds 99 bytes and their record.
    Manifests::TransportInfo small;
    Info(small, cdn.Url("/"), "files/small.bin");
    std::string out(99, '\0');
    ASSERT_TRUE(Transport::Read(small, out.data(), 99, 0, 99));
    EXPECT_EQ(out, m_data.substr(0, 99));

    // A plain file, without a transport.
    std::ofstream(m_www + "/files/plain.bin", std::ios::binary) << m_data;
    Manifests::TransportInfo plain;
    Info(plain, cdn.Url("/"), "files/plain.bin", false);
    std::string p(500, '\0');
    ASSERT_TRUE(Transport::Read(plain, p.data(), 10000, 777, 500));
    EXPECT_EQ(p, m_data.substr(777, 500));
}

TEST_F(TransportServed, FileServerReadsDisk) {
    Manifests::TransportInfo info;
    info.url = "file://" + m_dir + "/big.src";
    std::string out(300, '\0');
    ASSERT_TRUE(Transport::Read(info, out.data(), 10000, 5000, 300));
    EXPECT_EQ(out, m_data.substr(5000, 300));
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 9900, 300));
    info.url = "file://" + m_dir + "/missing";
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 0, 1));
    info.url = "ftp://host/x";
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 0, 1));
    info.url.clear();
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 0, 1));
}

struct FaultCase {
    const char* prefix;
    int64_t offset;
    int retry;
    int status;
    int http;
    const char* message;
};

// A manifest names the servers, paths and framing; the transport reads what it points at.
TEST_F(TransportServed, ManifestDrivesReads) {
    streaming_cdn::Nginx cdn(m_www);
    std::ofstream(m_dir + "/plain.bin", std::ios::binary) << m_data;
    for (const bool overHttp : {true, false}) {
        auto* m = new ManifestInfo;
        m->AddRef();
        m->m_localRoot = m_dir + "/root";
        std::string text = overHttp ? "version=2\ntransport=t\nmd5size=100\nsplitsize=1000\n"
                                      "server=cdn\nlocation=" + cdn.Url("/") + "\n"
                                      "serverpath=files\npath=files/\n"
                                      "file=game/big.bin\nname=big.bin\npath=files\nsize=10000\ntransportitem=t\n"
                                    : "server=disk\nlocation=file://" + m_dir + "/\n"
                                      "file=game/big.bin\nname=plain.bin\nsize=10000\n";
        ASSERT_TRUE(m->ReadDirectFileFromBuffer(text.data(), static_cast<uint32_t>(text.size())));
        ASSERT_TRUE(m->FinalizeManifestItems());
        const int32_t inode = m->m_inodeTracker.GetInode("game/big.bin");
        Manifests::FileItem* item = m->GetFileItem(inode);
        ASSERT_NE(item, nullptr);
        Manifests::TransportInfo info;
        info.url = m->GetRemotePath(inode);
        info.remotePath = item->GetRemotePath();
        info.transport = m->GetTransportItem(inode);
        info.retryLimit = m->GetServerItemMaxRetry(info.url.c_str(), inode);
        info.SetServerList(m->m_serverList);
        std::string out(2500, '\0');
        ASSERT_TRUE(Transport::Read(info, out.data(), item->m_size, 3333, 2500)) << info.url;
        EXPECT_EQ(out, m_data.substr(3333, 2500)) << info.url;
        m->Release();
    }
}

TEST_F(TransportServed, FaultsAreLoggedAfterEveryAttempt) {
    streaming_cdn::FaultServer server(m_www);
    const FaultCase cases[] = {
        {"/short/", 150, 3, 0, 206, "Downloaded smaller than expected"},
        {"/flip/", 150, 3, 0, 206, "MD5 check failed"},
        {"/status/404/", 150, 3, 3, 404, "DownloadURL failed - File not found"},
        {"/status/503/", 150, 3, 1, 503, "DownloadURL failed"},
        {"/whole/", 150, 3, 1, 200, "DownloadURL failed"},
        {"/loop/", 150, 2, 1, 0, "DownloadURL failed"},
        {"/stall/", 150, 2, 2, 0, "DownloadURL failed - Timed out"},
    };
    Transport::SetFileTransportHTTPTimeOut(1000);
    size_t seen = 0;
    for (const FaultCase& c : cases) {
        ClearErrors();
        Manifests::TransportInfo info;
        const std::string serverUrl = server.Url(c.prefix);
        Info(info, serverUrl, "files/big.bin", true, c.retry);
        std::string out(20, '\0');
        EXPECT_FALSE(Transport::Read(info, out.data(), 10000, c.offset, 20)) << c.prefix;
        const auto requests = server.Requests();
        size_t attempts = 0;
        for (size_t i = seen; i < requests.size(); ++i)
            attempts += requests[i].find("files/big.bin.0") != std::string::npos;
        seen = requests.size();
        EXPECT_EQ(attempts, size_t(c.retry)) << c.prefix;
        char line[512];
        std::snprintf(line, sizeof line, "    ERROR: %d (%d) - %s - %s\n", c.status, c.http, c.message,
                      info.url.c_str());
        EXPECT_NE(Log().find(line), std::string::npos) << line;
        Ostrel::Debug::ErrorStackRecord* head = System_File::GetFileError()->stack;
        ASSERT_NE(head, nullptr) << c.prefix;
        EXPECT_EQ(std::string(head->message),
                  std::string(c.message) + " - " + info.url + " (" + std::to_string(c.http) + ")");
        EXPECT_EQ(head->code, c.status);
        EXPECT_EQ(head->category, 21);
    }
}

TEST_F(TransportServed, CookieAndDisabledReads) {
    streaming_cdn::FaultServer server(m_www);
    Manifests::TransportInfo info;
    Info(info, server.Url("/cookie/"), "files/big.bin", true, 1);
    std::string out(20, '\0');
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 150, 20));
    Transport::SetCookie("session", "s-77");
    EXPECT_TRUE(Transport::Read(info, out.data(), 10000, 150, 20));
    EXPECT_EQ(out, m_data.substr(150, 20));
    EXPECT_NE(server.Requests().back().find("Cookie: session=s-77"), std::string::npos);
    Transport::GetTransportGlobals().cookieName.clear();
    Transport::GetTransportGlobals().cookieValue.clear();

    const std::string before = Log();
    const size_t requests = server.Requests().size();
    s_disableNetworkReads = true;
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 150, 20));
    s_disableNetworkReads = false;
    EXPECT_EQ(Log(), before);
    EXPECT_EQ(server.Requests().size(), requests);

    // A transport without a split size asks for nothing.
    Manifests::TransportItem unsplit;
    unsplit.m_md5Size = 100;
    info.transport = &unsplit;
    ClearErrors();
    EXPECT_FALSE(Transport::Read(info, out.data(), 10000, 150, 20));
    EXPECT_EQ(std::string(System_File::GetFileError()->stack->message).rfind("Unknown error", 0), 0u);
}

TEST_F(TransportServed, HostDownloadFunctionReplacesTheClient) {
    int calls = 0;
    Transport::SetDownloadCallback(
        [&](const char* url, Ostrel::URL::ServerList*, std::shared_ptr<Ostrel::URL::HttpCallback>& cb) {
            ++calls;
            EXPECT_STREQ(url, "files/big.bin.0");
            const std::string framed = Framed(m_data.substr(100, 100), 100);
            cb->OnReceivedData(framed.data(), static_cast<int32_t>(framed.size()));
            cb->OnComplete(Ostrel::URL::k_Success);
            return true;
        });
    Manifests::TransportInfo info;
    Info(info, "http://unused.example/", "files/big.bin");
    std::string out(20, '\0');
    EXPECT_TRUE(Transport::Read(info, out.data(), 10000, 150, 20));
    Transport::SetDownloadCallback(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out, m_data.substr(150, 20));
}

}  // namespace
