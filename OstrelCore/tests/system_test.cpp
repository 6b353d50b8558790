/*
 * Checks what the library reports about the operating system and processor, and how it hands a URL
 * to the desktop's opener. Parsers that take a path or a text are fed made-up input and compared
 * with fixed tables, while calls that read the real machine are compared with uname, sysconf and
 * /proc. Structs and buffers are filled with junk first where a byte left unwritten should show.
 * The URL test changes PATH for the whole process and has to put it back before it ends.
 */
#include "Ostrel/System.h"

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/system_test_XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& data) const {
        const std::string p = path_ + "/" + name;
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file, so a reader can open the returned path at once.
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(OSInfoTest, VersionAndNamesFromTheDistributionFiles) {
    OS_API::GetOSInfo(nullptr);

    TempDir dir;
    struct Case {
        std::string osRelease;
        const char* fullVersion;  // null: no such file
        uint32_t major, minor, patch;
        std::string product;
    };
    // The second file refines the version only when it agrees with VERSION_ID: 12 with 12.11 gives
    // 12.11.0, while 12 with 13.1 stays 12.0.0. Components are decimal, so the 04 in 22.04 is 4,
    // and a name of 200 characters is cut to 127.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.11\n", 12, 11, 0, "Debian GNU/Linux"},
        {"NAME=Lumenix\nVERSION_ID=\"22.04\"\n", nullptr, 22, 4, 0, "Lumenix"},
        {"VERSION_ID='3.19.1'\nNAME='Fernwood \"edge\"'\n", nullptr, 3, 19, 1, "Fernwood \"edge\""},
        {"NAME=\"Quoted \\\"name\\\"\"\nVERSION_ID=12\n", "13.1\n", 12, 0, 0, "Quoted \"name\""},
        {"NAME=Rolling\n", nullptr, 0, 0, 0, "Rolling"},
        {"NAME=\"" + std::string(200, 'n') + "\"\n", nullptr, 0, 0, 0, std::string(127, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.osRelease);
        const std::string osRelease = dir.Write("os-release", c.osRelease);
        // A name that is never written, because a full_version file from an earlier case may still
        // lie in the folder.
        std::string full = dir.path() + "/missing";
        if (c.fullVersion) full = dir.Write("full_version", c.fullVersion);
        OS_API::OSInfo info;
        std::memset(&info, 0xA5, sizeof info);
        System_OSInfo::GetOSInfoFrom(&info, osRelease.c_str(), full.c_str());
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.patch, c.patch);
        EXPECT_EQ(std::string(info.productName), c.product);
        for (uint8_t b : info.reserved) EXPECT_EQ(b, 0);
        EXPECT_EQ(info.versionSelector, 0);
    }

    OS_API::OSInfo info;
    // With neither file there is no version and no name, yet the build version still comes from
    // the kernel release, cut to 31 characters.
    System_OSInfo::GetOSInfoFrom(&info, (dir.path() + "/none").c_str(), nullptr);
    EXPECT_EQ(info.major, 0u);
    EXPECT_STREQ(info.productName, "");
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(std::string(info.buildVersion), std::string(names.release).substr(0, 31));

    OS_API::GetOSInfo(&info);
    EXPECT_STRNE(info.productName, "");
}

TEST(HardwareTest, CountsAndCaching) {
    const int32_t threads = Ostrel::Hardware::NumHWThreads();
    EXPECT_EQ(threads, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GE(Ostrel::Hardware::NumCores(), 1);
    EXPECT_LE(Ostrel::Hardware::NumCores(), threads);
    EXPECT_GE(Ostrel::Hardware::NumProcessors(), 1);

    Ostrel::Hardware::ProcessorFeatures first, second;
    // memcmp also compares padding, so the junk in the second struct shows any byte that the call
    // leaves unwritten.
    std::memset(&second, 0xA5, sizeof second);
    EXPECT_TRUE(Ostrel::Hardware::ExtendedProcessorFeatures(first));
    EXPECT_TRUE(Ostrel::Hardware::ExtendedProcessorFeatures(second));
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(first.threads, threads);
    EXPECT_EQ(first.features, Ostrel::Hardware::GetProcessorFeatures());
    EXPECT_EQ(first.reserved, 0);
#if defined(__x86_64__)
    // Every x86-64 processor has these.
    EXPECT_EQ(first.features & 0x16, 0x16);
#endif
}

TEST(HardwareTest, FeatureFlags) {
    using namespace Ostrel::Hardware;
    EXPECT_EQ(System_Hardware::FeaturesFromFlags(""), 0);
    // pni is the name Linux gives SSE3, and the two SSE4 words share one flag; fpu sets none.
    EXPECT_EQ(System_Hardware::FeaturesFromFlags("fpu mmx sse sse2 pni sse4_1 sse4_2"),
              kMMX | kSSE | kSSE2 | kSSE3 | kSSE4);
    // Whole words only.
    EXPECT_EQ(System_Hardware::FeaturesFromFlags("mmxext ssse3 sse4a"), 0);
    EXPECT_EQ(System_Hardware::FeaturesFromFlags("altivec\tsse"), kAltiVec | kSSE);
}

TEST(HardwareTest, IdentificationValue) {
    struct Case {
        int32_t family, model, stepping;
        int32_t extendedFamily, extendedModel, signature;
    };
    // The signature packs the stepping in bits 0-3, the low model bits in 4-7, the base family in
    // 8-11, the extended model from 16 and the extended family from 20. Model 158 is 0x9E, so E
    // goes low and 9 is the extension: 0x90000 + 0x600 + 0xE0 + 0xA = 0x906EA. The family and
    // model fields keep the full displayed numbers.
    const Case cases[] = {
        {6, 158, 10, 0, 9, 0x906EA},  // displayed model 0x9E
        {25, 1, 1, 10, 0, 0xA00F11},  // family 0x19 = 15 + 10
        {5, 4, 3, 0, 0, 0x543},
    };
    for (const Case& c : cases) {
        Ostrel::Hardware::ProcessorFeatures f = {};
        System_Hardware::FillIdentification(f, c.family, c.model, c.stepping);
        EXPECT_EQ(f.family, c.family);
        EXPECT_EQ(f.model, c.model);
        EXPECT_EQ(f.stepping, c.stepping);
        EXPECT_EQ(f.extendedFamily, c.extendedFamily);
        EXPECT_EQ(f.extendedModel, c.extendedModel);
        EXPECT_EQ(f.signature, c.signature);
    }
}

TEST(HardwareTest, TextsAndUnreadableValues) {
    TempDir dir;
    const std::string cpuinfo = dir.Write(
        "cpuinfo", "processor\t: 0\nvendor_id\t: GenuineTest\nmodel\t\t: 7\nmodel name\t: Test CPU @ 1GHz\n");
    std::string value;
    ASSERT_TRUE(System_Hardware::ReadCpuInfoField(cpuinfo.c_str(), "model name", value));
    EXPECT_EQ(value, "Test CPU @ 1GHz");
    ASSERT_TRUE(System_Hardware::ReadCpuInfoField(cpuinfo.c_str(), "model", value));
    EXPECT_EQ(value, "7");
    EXPECT_FALSE(System_Hardware::ReadCpuInfoField(cpuinfo.c_str(), "flags", value));
    EXPECT_FALSE(System_Hardware::ReadCpuInfoField((dir.path() + "/none").c_str(), "model", value));

    char buffer[64];
    std::string expected;
    Ostrel::Hardware::GetProcessorVendorString(buffer, sizeof buffer);
    if (System_Hardware::ReadCpuInfoField("/proc/cpuinfo", "vendor_id", expected)) {
        EXPECT_EQ(std::string(buffer), expected.substr(0, sizeof buffer - 1));
    }
    char small[4];
    Ostrel::Hardware::GetProcessorBrandString(small, sizeof small);
    // The condition runs before either branch, so expected is already filled when its size is
    // read. Four bytes hold three characters and the terminator.
    EXPECT_EQ(std::strlen(small), System_Hardware::ReadCpuInfoField("/proc/cpuinfo", "model name", expected)
                                      ? std::min<size_t>(3, expected.size())
                                      : 0u);

    // Without a model anywhere the whole buffer is cleared.
    if (access("/sys/devices/virtual/dmi/id/product_name", R_OK) != 0 &&
        access("/proc/device-tree/model", R_OK) != 0) {
        std::memset(buffer, 'x', sizeof buffer);
        Ostrel::Hardware::GetSystemModel(buffer, sizeof buffer);
        for (char c : buffer) EXPECT_EQ(c, 0);
    }
    std::memset(buffer, 'x', sizeof buffer);
    Ostrel::Hardware::GetSystemManufacturer(buffer, 4);
    EXPECT_EQ(std::strlen(buffer), 3u);
}

// A stand-in opener on PATH that writes each argument it gets on a line of its own.
TEST(LaunchURLTest, OpensWithTheArgumentIntactAndNoShell) {
    TempDir dir;
    const std::string record = dir.path() + "/record";
    // The script builds the record under another name and then renames it, so once record exists
    // it is complete.
    const std::string opener =
        dir.Write("xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                  ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
    chmod(opener.c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);

    const std::string url = "https://example.com/p?q='x'&y=\"z\";$(touch%20" + dir.path() + "/pwned)`id`|x";
    EXPECT_TRUE(Ostrel::URL::LaunchURL(url.c_str()));
    std::string got;
    for (int i = 0; i < 500 && access(record.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), url + "\n");
    EXPECT_NE(access((dir.path() + "/pwned").c_str(), F_OK), 0);

    for (const char* bad : {static_cast<const char*>(nullptr), "", "not a url", "-o:x", "1http://x",
                            "http:", "http://a b", "mailto:x\ny"}) {
        EXPECT_FALSE(Ostrel::URL::LaunchURL(bad)) << (bad ? bad : "(null)");
    }

    // The opener's exit status reaches the caller once it has ended: 0, or its failure.
    struct Case {
        const char* script;
        int status;
    };
    for (const Case& k : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", -1}}) {
        SCOPED_TRACE(k.script);
        chmod(dir.Write("xdg-open", std::string("#!/bin/sh\n") + k.script + "\n").c_str(), 0755);
        // None of these scripts can yield -100, so it marks a callback that has not run yet. The
        // callback may run on another thread, hence the atomic. Death by a signal is reported as
        // -1.
        std::atomic<int> got{-100};
        ASSERT_TRUE(Ostrel::URL::LaunchURL("https://example.com/", [&got](int status) { got = status; }));
        for (int i = 0; i < 1500 && got == -100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(got, k.status);
    }

    // No opener at all.
    setenv("PATH", (dir.path() + "/empty").c_str(), 1);
    EXPECT_FALSE(Ostrel::URL::LaunchURL("https://example.com/"));
    // Restored before the scope ends, since the TempDir destructor finds rm through PATH.
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
