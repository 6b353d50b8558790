// Configuration files: local paths, the line reader and the build configuration.
#include <gtest/gtest.h>
#include <vesk/config.h>

#include <cstring>
#include <string>

#include "testlog.h"

namespace {

const char* kA = "3fa0c1d2e3f405162738495a6b7c8d9e";
const char* kB = "0123456789abcdef0123456789abcdef";
const char* kC = "fedcba9876543210fedcba9876543210";
const char* kD = "00000000000000000000000000000001";

veskKey Key(const char* hex) {
    veskKey k;
    bool overflow;
    EXPECT_EQ(ocFromChars(hex, std::strlen(hex), k, overflow), 32u);
    return k;
}

std::string Text(const veskKey& k) {
    char t[33];
    ocToString(t, sizeof t, k);
    return t;
}

std::string CrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(ConfigPath, DirectoryAndFilePath) {
    char out[128];
    EXPECT_EQ(veskConfigGetDirectory(out, sizeof out, "/data"), 13u);
    EXPECT_STREQ(out, "/data/config/");
    EXPECT_EQ(veskConfigGetDirectory(out, sizeof out, "/data/"), 13u);
    EXPECT_STREQ(out, "/data/config/");
    EXPECT_EQ(veskConfigGetDirectory(out, sizeof out, nullptr), 7u);
    EXPECT_STREQ(out, "config/");
    EXPECT_EQ(veskConfigGetDirectory(out, sizeof out, ""), 7u);
    std::strcpy(out, "junk");
    EXPECT_EQ(veskConfigGetDirectory(out, 13, "/data"), 13u);  // no room for the NUL
    EXPECT_STREQ(out, "");
    EXPECT_EQ(veskConfigGetDirectory(nullptr, 0, "/data"), 13u);

    const veskKey key = Key(kA);
    EXPECT_EQ(veskConfigGetFilePath(out, sizeof out, "/data", key), 51u);
    EXPECT_EQ(std::string(out), std::string("/data/config/3f/a0/") + kA);
    EXPECT_EQ(veskConfigGetFilePath(out, sizeof out, nullptr, key), 45u);
    EXPECT_EQ(std::string(out), std::string("config/3f/a0/") + kA);
    std::strcpy(out, "junk");
    EXPECT_EQ(veskConfigGetFilePath(out, 51, "/data", key), 51u);
    EXPECT_STREQ(out, "");
}

// Records every entry the line reader hands on.
class Recorder : public veskConfigReader {
public:
    bool ReadEntry(const char* k, const char* ke, const char* v, const char* ve) override {
        lines += std::string(k, ke) + "=[" + std::string(v, ve) + "]\n";
        return std::string(k, ke) != "stop";
    }
    bool Validate() const override { return valid; }
    std::string lines;
    bool valid = true;
};

TEST(ConfigReader, LineFormsWithEitherLineEnd) {
    const std::string text =
        "# comment\n"
        "   # indented comment\n"
        "\n"
        "  \t \n"
        "root = aa bb  \n"
        "root =\n"
        "root\n"
        "=novalue\n"
        "a=b\n"
        "c d\n"
        "e = = f = g\n"
        "h\t=\tx#y";
    for (const std::string& t : {text, CrLf(text)}) {
        Recorder r;
        EXPECT_TRUE(r.Read(t.data(), unsigned(t.size())));
        EXPECT_EQ(r.lines, "root=[aa bb]\na=[b]\nc=[d]\ne=[f = g]\nh=[x#y]\n");
    }
}

TEST(ConfigReader, FailingEntryStopsBeforeValidation) {
    Recorder r;
    const std::string t = "a = 1\nstop = 2\nb = 3\n";
    EXPECT_FALSE(r.Read(t.data(), unsigned(t.size())));
    EXPECT_EQ(r.lines, "a=[1]\nstop=[2]\n");
    Recorder v;
    v.valid = false;
    EXPECT_FALSE(v.Read("a = 1", 5));
}

std::string Realistic() {
    return std::string("# Build Configuration\n\n") + "root = " + kA + "\n" + "install = " + kB + " " + kC +
           "\n" + "install-size = 20586 20417\n" + "download = " + kC + " " + kB + "\n" +
           "download-size = 12064432 10477408\n" + "size = " + kD + " " + kA + "\n" +
           "size-size = 9840 9721\n" + "encoding = " + kB + " " + kD + "\n" +
           "encoding-size = 31117464 31088248\n" + "patch = " + kD + "\n" + "patch-size = 7812\n" +
           "patch-config = " + kC + "\n" + "vfs-root = " + kA + " " + kB + "\n" + "vfs-root-size = 100 90\n" +
           "vfs-root-espec = b:{*=z}\n" + "vfs-1 = " + kB + " " + kC + "\n" + "vfs-1-size = 11 10\n" +
           "vfs-2 = " + kC + " " + kD + "\n" + "vfs-2-espec = b:{256K*=z}\n" +
           "build-name = KTL-58114patch2.04.7_Public\n" + "build-uid = orb_vintage\n" +
           "build-product = Orb\n" + "build-playbuild-installer = pkgtool_vault2\n" +
           "build-partial-priority = " + kA + ":4096 " + kB + ":123\n" + "client-version = 3.13.2\n" +
           "feature-use-hardlinks = false\n" + "key-layout-index-bits = 1\n" + "key-layout-0 = 8 8 40 1\n" +
           "key-layout-1 = 7 8 40 16\n" + "chunk-0 = 1 2 3\n" + "chunk-7 = 42\n" + "chunk-0 = 4\n" +
           "some-unknown-key = whatever\n";
}

bool ReadBuild(veskBuildConfig& c, const std::string& text, bool allowMissingRoot = false) {
    veskBuildConfigReader r(&c, allowMissingRoot);
    return r.Read(text.data(), unsigned(text.size()));
}

TEST(BuildConfig, RealisticConfiguration) {
    for (const std::string& text : {Realistic(), CrLf(Realistic())}) {
        veskBuildConfig c;
        ASSERT_TRUE(ReadBuild(c, text));
        EXPECT_EQ(Text(c.rootKey), kA);
        EXPECT_EQ(Text(c.installManifest.contentKey), kB);
        EXPECT_EQ(Text(c.installManifest.encodingKey), kC);
        EXPECT_EQ(c.installManifest.contentSize, 20586u);
        EXPECT_EQ(c.installManifest.encodedSize, 20417u);
        EXPECT_EQ(Text(c.installManifestInEffect.contentKey), kB);
        EXPECT_EQ(c.downloadManifest.encodedSize, 10477408u);
        EXPECT_EQ(c.sizeManifest.contentSize, 9840u);
        EXPECT_EQ(c.encodingTable.contentSize, 31117464u);
        EXPECT_STREQ(c.encodingTable.espec.CStr(), "b:256K*=z");
        EXPECT_EQ(Text(c.patchManifestKey), kD);
        EXPECT_EQ(c.patchManifestSize, 7812u);
        EXPECT_EQ(Text(c.patchConfigKey), kC);
        EXPECT_EQ(c.rootFileManifest.contentSize, 100u);
        EXPECT_STREQ(c.rootFileManifest.espec.CStr(), "b:{*=z}");
        ASSERT_EQ(c.fileManifests.Size(), 2u);
        EXPECT_EQ(c.fileManifests[0].encodedSize, 10u);
        EXPECT_STREQ(c.fileManifests[0].espec.CStr(), "b:256K*=z");
        EXPECT_STREQ(c.fileManifests[1].espec.CStr(), "b:{256K*=z}");
        ASSERT_EQ(c.partialPriority.Size(), 2u);
        EXPECT_EQ(c.partialPriority[1].size, 123u);
        EXPECT_EQ(Text(c.partialPriority[0].contentKey), kA);
        EXPECT_EQ(c.clientVersion, (veskSemanticVersion{3, 13, 2}));
        EXPECT_FALSE(c.useHardLinks);
        EXPECT_EQ(c.keyLayoutIndexBits, 1u);
        ASSERT_EQ(c.staticKeyLayouts.Size(), 2u);
        EXPECT_EQ(c.staticKeyLayouts[1].chunkBits, 7u);
        EXPECT_EQ(c.staticKeyLayouts[1].offsetBits, 40u);
        EXPECT_EQ(c.staticKeyLayouts[1].offsetMultiplier, 16u);
        ocVector<uint64_t>* chunk0 = c.chunkArchives.FindValue(0);
        ASSERT_NE(chunk0, nullptr);
        ASSERT_EQ(chunk0->Size(), 4u);  // a repeated key appends
        EXPECT_EQ((*chunk0)[3], 4u);
        ASSERT_NE(c.chunkArchives.FindValue(7), nullptr);
        EXPECT_EQ(c.chunkArchives.FindValue(1), nullptr);

        char value[64];
        EXPECT_EQ(veskBuildConfigGetMetaData(value, sizeof value, c, "build-uid"), 12u);
        EXPECT_STREQ(value, "orb_vintage");
        EXPECT_EQ(veskBuildConfigGetMetaData(value, sizeof value, c, "build-name"), 28u);
        EXPECT_STREQ(value, "KTL-58114patch2.04.7_Public");
        EXPECT_EQ(veskBuildConfigGetMetaData(value, sizeof value, c, "build-nothing"), 0u);
        EXPECT_EQ(veskBuildConfigGetMetaData(value, sizeof value, c, ""), 28u);  // the first line

        veskFileInfo info;
        std::memset(&info, 0xAB, sizeof info);
        veskFileInfoFromManifestInfo(c.encodingTable, info);
        EXPECT_EQ(Text(info.contentKey), kB);
        EXPECT_EQ(info.decodedSize, 31117464u);
        EXPECT_EQ(Text(info.encodingKey), kD);
        EXPECT_EQ(info.encodedSize, 31088248u);
        EXPECT_EQ(info.eKeySize, 16u);
        EXPECT_EQ(info.espec, c.encodingTable.espec.CStr());
        EXPECT_EQ(info.patchRecordCount, 0u);
        EXPECT_EQ(info.patchId, nullptr);
    }
}

TEST(BuildConfig, MetaDataIsCutToTheBuffer) {
    veskBuildConfig c;
    ASSERT_TRUE(ReadBuild(c, "build-ten = 0123456789\nbuild-noeq\n", true));
    char value[8] = "xxxxxxx";
    EXPECT_EQ(veskBuildConfigGetMetaData(value, 5, c, "build-ten"), 11u);
    EXPECT_STREQ(value, "0123");
    EXPECT_EQ(veskBuildConfigGetMetaData(nullptr, 0, c, "build-ten"), 11u);
    veskBuildConfig empty;
    EXPECT_EQ(veskBuildConfigGetMetaData(value, sizeof value, empty, ""), 0u);
}

TEST(BuildConfig, ShortKeysMeanTheirNameAndExactNamesWin) {
    veskBuildConfig c;
    const std::string text = std::string("instal = ") + kB + " " + kC + "\n" + "install-size = 5 6\n" +
                             "encod = " + kB + " " + kD + "\n" + "encoding-size = 7 8\n" +
                             "encoding-s = 9 10\n" + "r = " + kA + "\n";
    ASSERT_TRUE(ReadBuild(c, text));
    EXPECT_EQ(Text(c.installManifest.contentKey), kB);
    EXPECT_EQ(c.installManifest.contentSize, 5u);
    EXPECT_EQ(Text(c.encodingTable.encodingKey), kD);
    EXPECT_EQ(c.encodingTable.contentSize, 9u);  // encoding-s is encoding-size, read later
    EXPECT_EQ(Text(c.rootKey), kA);

    veskBuildConfig layouts;
    ASSERT_TRUE(ReadBuild(layouts, "key-layout-i = 3\nkey-layout-2 = 8 8 37 1\n", true));
    EXPECT_EQ(layouts.keyLayoutIndexBits, 3u);
    ASSERT_EQ(layouts.staticKeyLayouts.Size(), 3u);
    EXPECT_EQ(layouts.staticKeyLayouts[0].offsetBits, 0u);
    EXPECT_EQ(layouts.staticKeyLayouts[2].offsetBits, 37u);
}

TEST(BuildConfig, RepeatedKeysKeepTheLastValue) {
    veskBuildConfig c;
    const std::string text = std::string("encoding = ") + kB + " " + kD +
                             "\nencoding-size = 7 8\nroot = " + kA + "\nroot = " + kC + "\n";
    ASSERT_TRUE(ReadBuild(c, text));
    EXPECT_EQ(Text(c.rootKey), kC);
}

TEST(BuildConfig, HighVersionInstallManifestTakesEffect) {
    veskBuildConfig c;
    const std::string text =
        std::string("install = ") + kB + " " + kC + "\ninstall-size = 1 2\ninstall-high-ver = " + kD + " " +
        kA + "\ninstall-high-ver-size = 3 4\nencoding = " + kB + " " + kD + "\nencoding-size = 7 8\n";
    ASSERT_TRUE(ReadBuild(c, text));
    EXPECT_EQ(Text(c.installManifestInEffect.contentKey), kD);
    EXPECT_EQ(c.installManifestInEffect.encodedSize, 4u);
    EXPECT_STREQ(c.installManifestInEffect.espec.CStr(), c.installHighVerManifest.espec.CStr());
}

TEST(BuildConfig, NumberedFileManifests) {
    const std::string k = std::string(" = ") + kB + " " + kC + "\n";
    veskBuildConfig three;
    ASSERT_TRUE(ReadBuild(
        three, "vfs-1" + k + "vfs-2" + k + "vfs-3" + k + "vfs-3-size = 5 6\nvfs-1-other = x\n", true));
    ASSERT_EQ(three.fileManifests.Size(), 3u);
    EXPECT_EQ(three.fileManifests[2].contentSize, 5u);
    veskBuildConfig one;
    ASSERT_TRUE(ReadBuild(one, "vfs-3" + k + "vfs-1" + k, true));
    EXPECT_EQ(one.fileManifests.Size(), 1u);
    EXPECT_STREQ(one.fileManifests[0].espec.CStr(), "b:256K*=z");
}

TEST(BuildConfig, NumbersFromTheTextAreBounded) {
    const std::string k = std::string(" = ") + kB + " " + kC + "\n";
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"vfs-4294967295" + k, "VFS manifest number 4294967295 is above the maximum of 1024."},
        {"vfs-4294967296" + k, "VFS manifest entry has malformed identifier"},
        {"vfs-1025-size = 1 2\n", "VFS manifest number 1025 is above the maximum of 1024."},
        {"key-layout-4294967295 = 8 8 40 1\n", "Key layout number 4294967295 is above the maximum of 255."},
        {"key-layout-256 = 8 8 40 1\n", "Key layout number 256 is above the maximum of 255."},
    };
    for (const Case& c : cases) {
        testlog::Clear();
        veskBuildConfig config;
        EXPECT_FALSE(ReadBuild(config, c.text, true)) << c.text;
        EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
        EXPECT_LE(config.fileManifests.Size(), veskBuildConfigMaxFileManifests);
        EXPECT_LE(config.staticKeyLayouts.Size(), veskBuildConfigMaxStaticKeyLayouts);
    }
    veskBuildConfig top;
    ASSERT_TRUE(ReadBuild(top, "vfs-1024" + k + "key-layout-255 = 8 8 40 1\n", true));
    EXPECT_EQ(top.fileManifests.Size(), 1024u);
    EXPECT_EQ(top.staticKeyLayouts.Size(), 256u);
}

TEST(BuildConfig, ClientVersionAndFrameEncoding) {
    const struct {
        const char* text;
        bool ok;
        veskSemanticVersion version;
    } cases[] = {
        {"no-frame-encoding = true\n", true, {3, 0, 0}},
        {"no-frame-encoding = T\n", true, {3, 0, 0}},
        {"no-frame-encoding = false\n", true, {0, 0, 0}},
        {"client-version = 2.5.0\nno-frame-encoding = true\n", true, {2, 5, 0}},
        {"no-frame-encoding = true\nclient-version = 2.5.0\n", true, {2, 5, 0}},
        {"client-version = containerless\n", true, {9, 99, 99}},
        {"no-frame-encoding = maybe\n", false, {0, 0, 0}},
        {"client-version = 3\n", false, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        veskBuildConfig config;
        EXPECT_EQ(ReadBuild(config, c.text, true), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(config.clientVersion, c.version) << c.text;
        }
    }
}

TEST(BuildConfig, HardLinkFlag) {
    veskBuildConfig c;
    ASSERT_TRUE(ReadBuild(c, "feature-use-hardlinks = T\n", true));
    EXPECT_TRUE(c.useHardLinks);
    veskBuildConfig d;
    ASSERT_TRUE(ReadBuild(d, "feature-use-hardlinks = Fa\n", true));
    EXPECT_FALSE(d.useHardLinks);
}

struct FailureCase {
    std::string text;
    const char* message;
};

void ExpectFailures(const std::vector<FailureCase>& cases, bool allowMissingRoot) {
    for (const FailureCase& c : cases) {
        testlog::Clear();
        veskBuildConfig config;
        EXPECT_FALSE(ReadBuild(config, c.text, allowMissingRoot)) << c.text;
        EXPECT_TRUE(testlog::Contains(c.message)) << c.text << " -> " << c.message;
    }
}

TEST(BuildConfig, EntryFailures) {
    const std::string b = kB, cc = kC;
    ExpectFailures(
        {
            {"install = xyz\n",
             "Invalid build config. Missing or invalid C-Key value for manfiest key 'install'."},
            {"install = " + b + "\n",
             "Invalid build config. Missing or invalid E-Key value for manfiest key 'install'."},
            {"install = " + b + cc + "\n", "Missing or invalid E-Key value for manfiest key 'install'."},
            {"encoding-size = x 1\n", "Missing or invalid C-Size value for manfiest key 'encoding-size'."},
            {"encoding-size = 1\n", "Missing or invalid E-Size value for manfiest key 'encoding-size'."},
            {"size-size = 1 4294967296\n", "Missing or invalid E-Size value for manfiest key 'size-size'."},
            {"vfs-2 = " + b + "\n", "Missing or invalid E-Key value for manfiest key 'vfs-2'."},
            {"vfs-2-size = 1 x\n", "Missing or invalid E-Size value for manfiest key 'vfs-2-size'."},
            {"vfs-0 = " + b + " " + cc + "\n",
             "VFS manifest entry has malformed identifier, expected 'vfs-<number>'."},
            {"vfs-x = 1\n", "VFS manifest entry has malformed identifier, expected 'vfs-<number>'."},
            {"vfs- = 1\n", "VFS manifest entry has malformed identifier, expected 'vfs-<number>'."},
            {"root = 123\n", "Invalid build config. Missing or invalid value for key 'root'."},
            {"patch-size = -3\n", "Invalid build config. Missing or invalid value for key 'patch-size'."},
            {"client-version = x\n",
             "Invalid build config. Missing or invalid value for key 'client-version'."},
            {"key-layout-index-bits = 256\n", "Missing or invalid value for key 'key-layout-index-bits'."},
            {"feature-use-hardlinks = yes\n", "Invalid build config. Malformed hard link entry."},
            {"key-layout- = 1 2 3 4\n",
             "Key layout has malformed identifier, expected 'key-layout-<number>'."},
            {"key-layout-x = 1 2 3 4\n",
             "Key layout has malformed identifier, expected 'key-layout-<number>'."},
            {"key-layout-1x = 1 2 3 4\n",
             "Key layout has malformed identifier, expected 'key-layout-<number>'."},
            {"key-layout-2 = x\n",
             "Missing or invalid Chunk Bits value for static layout key 'key-layout-2'."},
            {"key-layout-2 = 8 300\n",
             "Missing or invalid Archive Bits value for static layout key 'key-layout-2'."},
            {"key-layout-2 = 8 8\n",
             "Missing or invalid Offset Bits value for static layout key 'key-layout-2'."},
            {"key-layout-2 = 8 8 40\n",
             "Missing or invalid Alignment value for static layout key 'key-layout-2'."},
            {"chunk-x = 1\n", "Chunk entry has malformed identifier, expected 'chunk-<number>'."},
            {"chunk-3 = 1 two 3\n", "Missing or invalid archives for chunk key 'chunk-3'."},
            {"build-partial-priority = " + b + "\n",
             "Invalid build config. Malformed partial priority entry."},
            {"build-partial-priority = " + b + " :12\n", "Invalid build config. Bad partial priority key."},
            {"build-partial-priority = :12\n", "Invalid build config. Bad partial priority key."},
            {"build-partial-priority = " + b + ": 12\n", "Invalid build config. Bad partial priority size."},
            {"build-partial-priority = " + b + ":\n", "Invalid build config. Bad partial priority size."},
        },
        true);
}

// Each manifest's pair of keys fills that manifest and no other, and its failures name it.
TEST(BuildConfig, EachManifestKeyFillsItsOwnManifest) {
    using M = veskBuildConfig::ManifestInfo veskBuildConfig::*;
    const char* kZero = "00000000000000000000000000000000";
    const struct {
        const char* name;
        M field;
    } manifests[] = {
        {"download", &veskBuildConfig::downloadManifest},
        {"install", &veskBuildConfig::installManifest},
        {"install-high-ver", &veskBuildConfig::installHighVerManifest},
        {"size", &veskBuildConfig::sizeManifest},
        {"encoding", &veskBuildConfig::encodingTable},
        {"vfs-root", &veskBuildConfig::rootFileManifest},
        {"patch-index", &veskBuildConfig::patchIndex},
        {"build-file-db", &veskBuildConfig::buildFileDatabase},
    };
    for (const auto& m : manifests) {
        const std::string name = m.name;
        veskBuildConfig c;
        ASSERT_TRUE(ReadBuild(c, name + " = " + kB + " " + kC + "\n" + name + "-size = 5 6\n", true)) << name;
        for (const auto& other : manifests) {
            const veskBuildConfig::ManifestInfo& info = c.*other.field;
            const bool own = other.field == m.field;
            const std::string where = name + " in " + other.name;
            EXPECT_EQ(Text(info.contentKey), own ? kB : kZero) << where;
            EXPECT_EQ(Text(info.encodingKey), own ? kC : kZero) << where;
            EXPECT_EQ(info.contentSize, own ? 5u : 0u) << where;
            EXPECT_EQ(info.encodedSize, own ? 6u : 0u) << where;
        }
        EXPECT_TRUE(c.metadata.Empty()) << name;
        const std::string keys = "C-Key value for manfiest key '" + name + "'.";
        const std::string sizes = "E-Size value for manfiest key '" + name + "-size'.";
        ExpectFailures({{name + " = x\n", keys.c_str()}, {name + "-size = 1\n", sizes.c_str()}}, true);
    }
}

TEST(BuildConfig, EmptyESpecFails) {
    veskBuildConfig c;
    veskBuildConfigReader r(&c, true);
    const char* key = "vfs-root-espec";
    const char* value = "   ";
    testlog::Clear();
    EXPECT_FALSE(r.ReadEntry(key, key + std::strlen(key), value, value + 3));
    EXPECT_TRUE(testlog::Contains("Missing or invalid E-Spec value for manifest key 'vfs-root-espec'."));
}

TEST(BuildConfig, ValidationFailures) {
    const std::string b = kB, d = kD;
    const std::string enc = "encoding = " + b + " " + d + "\nencoding-size = 7 8\n";
    ExpectFailures(
        {
            {enc + "download-size = 1 0\n", "Download manifest C-Key is missing, but C-Size was specified."},
            {enc + "download = " + b + " " + d + "\ndownload-size = 1 2\ndownload = " + b +
                 " 00000000000000000000000000000000\n",
             "Download manifest E-Key is missing, but E-Size was specified."},
            {enc + "size-size = 1 0\n", "Size manifest C-Key is missing, but C-Size was specified."},
            {enc + "size-size = 0 3\n", "Size manifest E-Key is missing, but E-Size was specified."},
            {enc + "install-size = 1 0\n", "Install manifest C-Key is missing, but C-Size was specified."},
            {enc + "install-high-ver = " + b +
                 " 00000000000000000000000000000000\ninstall-high-ver-size = 1 2\n",
             "Install manifest E-Key is missing, but E-Size was specified."},
            {enc + "key-layout-index-bits = 2\n", "Invalid build config. Static key layouts are missing."},
            {"root = " + b + "\n", "Root file manifest (vfs-root) and encoding table are missing."},
            {"encoding = " + b + " " + d + "\nencoding-size = 7 0\n",
             "Root file manifest (vfs-root) and encoding table are missing."},
        },
        false);
    veskBuildConfig c;
    EXPECT_TRUE(ReadBuild(c, "vfs-root = " + b + " " + d + "\nvfs-root-size = 1 2\n"));
    veskBuildConfig none;
    EXPECT_TRUE(ReadBuild(none, "", true));
}

}  // namespace
