/*
 * Checks the kestrin key ring, its stream cipher and the encryption key lookup against files and
 * keystreams made by a separate Python script, so that a mistake shared by the library's own
 * reader and writer still shows. The key ring tests work in a temporary folder made afresh for
 * each of them: a key goes in through the script or the library and comes out through the other,
 * or through the loader. The cipher test compares processed pieces with a keystream the script
 * computed. The last test loads keyrings into a getter and counts how often the host callback is
 * asked.
 */
#include "kestrin/kestrin.h"
#include <gtest/gtest.h>
#include <oc/tochars.h>

#include <testlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/part_services.h"

namespace {
// The trailing space matters: Fixture appends its arguments straight to this text.
const char kFixture[] = "/usr/bin/python3 " PARLON_SOURCE_DIR "/tools/kestrin/kestrin_fixture.py ";
// 32 digits for 16 bytes. Tests compare this text with Hex output, so its letters must keep the
// case ocToHexString writes.
const std::string kKeyHex = "8a41c3d2e5f60718293a4b5c6d7e8f90";

// Runs the script through the shell and returns its standard output without trailing newlines. The
// pipe is read to its end before pclose, which waits for the script. The status is the raw wait
// status, so 0 means a normal exit with code 0.
std::string Fixture(const std::string& args, int* status = nullptr) {
    FILE* p = popen((kFixture + args).c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
}

// The buffer has one character more than the digits, for the terminator, which is dropped
// afterwards: 16 bytes need 33 characters and return 32.
std::string Hex(const unsigned char* b, size_t n) {
    std::string s(2 * n + 1, '\0');
    ocToHexString(s.data(), s.size(), b, n);
    s.pop_back();
    return s;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> v(hex.size() / 2);
    ocFromHexString(v.data(), v.size(), hex.c_str(), hex.size());
    return v;
}

// Gives each test its own empty folder and removes it with everything in it, so files from one
// test cannot satisfy another.
struct KeyRing : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/transfer-kestrinXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};
}  // namespace

TEST_F(KeyRing, FilesWrittenApartLoadAndDefectsAreRefused) {
    // Each row has the script write one key file. A null message means that no log text is looked
    // for.
    struct Case {
        const char* name;
        std::string writeArgs;  // after PATH and the key
        veskResult result;
        const char* message;
    } cases[] = {
        {"good", "", veskSuccess, nullptr},
        {"short", " 19", veskBadKestrinKey, "Unsupported kestrin key file. Length was 19, but expected 20."},
        {"long", " 21", veskBadKestrinKey, "Unsupported kestrin key file. Length was 21, but expected 20."},
        {"badcheck", " 20 bad", veskBadKestrinKey, "Invalid kestrin key file. Key hash did not match CRC."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        Fixture("write " + dir + "/" + c.name + ".kk " + kKeyHex + c.writeArgs, &rc);
        ASSERT_EQ(0, rc);
        testlog::Clear();
        veskEncryptionKey key;
        // Filled with a value that is neither zero nor the key, so the zeros expected after a
        // failure must have been written by the load.
        std::memset(key.bytes, 0xEE, 16);
        EXPECT_EQ(c.result, veskKestrinLoadKey(c.name, dir.c_str(), key));
        if (c.result == veskSuccess)
            EXPECT_EQ(kKeyHex, Hex(key.bytes, 16));
        else
            EXPECT_EQ(std::string(32, '0'), Hex(key.bytes, 16));  // cleared on failure
        if (c.message) {
            EXPECT_TRUE(testlog::Contains(c.message));
        }
        // No log line may hold the key's text, whether the load succeeded or failed.
        for (const auto& line : testlog::Lines()) EXPECT_EQ(std::string::npos, line.find(kKeyHex)) << line;
    }
    veskEncryptionKey key;
    testlog::Clear();
    EXPECT_EQ(veskBadKestrinKey, veskKestrinLoadKey("missing", dir.c_str(), key));
    EXPECT_TRUE(testlog::Contains("Failed to open kestrin key file. Error ("));
    // An empty or null name is a parameter error, told apart from a well-formed name whose file is
    // absent.
    EXPECT_EQ(veskInvalidParameter, veskKestrinLoadKey("", dir.c_str(), key));
    EXPECT_EQ(veskInvalidParameter, veskKestrinLoadKey(nullptr, dir.c_str(), key));
}

TEST_F(KeyRing, AHexNameIsTheKeyAndOtherNamesAreFiles) {
    veskEncryptionKey key;
    testlog::Clear();
    // No such folder: nothing is read.
    EXPECT_EQ(veskSuccess, veskKestrinLoadKey(kKeyHex.c_str(), "/nonexistent/kestrin", key));
    EXPECT_EQ(kKeyHex, Hex(key.bytes, 16));
    EXPECT_TRUE(testlog::Contains("Treating kestrin key name as key instead of file."));
    for (const auto& line : testlog::Lines()) EXPECT_EQ(std::string::npos, line.find(kKeyHex)) << line;
    // Three near misses of a hex key: 31 digits, 33 digits, and 32 characters of which two are not
    // hex. Each is taken as a file name, so it fails while no such file exists and loads once the
    // script has written one.
    for (std::string name : {kKeyHex.substr(1), kKeyHex + "0", "zz" + kKeyHex.substr(2)}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(veskBadKestrinKey, veskKestrinLoadKey(name.c_str(), dir.c_str(), key));
        Fixture("write " + dir + "/" + name + ".kk 00000000000000000000000000000001");
        EXPECT_EQ(veskSuccess, veskKestrinLoadKey(name.c_str(), dir.c_str(), key));
        EXPECT_EQ("00000000000000000000000000000001", Hex(key.bytes, 16));
    }
}

TEST_F(KeyRing, OverlongPathsAreRefusedBeforeAnyFile) {
    // The filler makes the folder exactly 1000 characters whatever the length of dir: dir, one
    // slash, and 1000 - dir.size() - 1 letters.
    std::string folder = dir + "/" + std::string(1000 - dir.size() - 1, 'f');
    char path[kVeskKestrinPathSize];
    // 1000 for the folder, 1 for the slash, 19 for the name and 3 for the extension give 1023,
    // which with the terminator just fills a buffer of 1024.
    EXPECT_EQ(veskSuccess, _veskGetKestrinPath(path, std::string(19, 'n').c_str(), folder.c_str()));
    EXPECT_EQ(folder + "/" + std::string(19, 'n') + ".kk", std::string(path));  // 1023 characters
    // 1020 together would need 1025 bytes: refused rather than cut short.
    EXPECT_EQ(veskUnknownFailure, _veskGetKestrinPath(path, std::string(20, 'n').c_str(), folder.c_str()));
    testlog::Clear();
    veskEncryptionKey key;
    EXPECT_EQ(veskUnknownFailure, veskKestrinLoadKey(std::string(21, 'n').c_str(), folder.c_str(), key));
    EXPECT_TRUE(testlog::Contains("Path to kestrin key name is too long. It exceeds 1024 characters."));
    // Without an open error in the log, the refusal came from the length alone.
    EXPECT_FALSE(testlog::Contains("Failed to open"));
    EXPECT_EQ(veskUnknownFailure, veskKestrinSaveKey(std::string(21, 'n').c_str(), folder.c_str(), key));
}

TEST_F(KeyRing, SavedKeysArePrivateWholeAndReadApart) {
    // Moves the default key ring folder into this test's folder. The calls below that pass a null
    // folder depend on it, and it is unset at the end so that later tests in this process do not
    // inherit it.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    char folder[kVeskKestrinPathSize];
    ASSERT_EQ(veskSuccess, veskKestrinGetDefaultKeyRingDir(folder, sizeof folder));
    EXPECT_EQ(dir + "/Parlon/Kestrin", std::string(folder));
    struct stat st;
    ASSERT_EQ(0, stat(folder, &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // The parent folder is checked too, since both levels are created on the way.
    ASSERT_EQ(0, stat((dir + "/Parlon").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    char small[10];
    EXPECT_EQ(veskBufferTooSmall, veskKestrinGetDefaultKeyRingDir(small, sizeof small));

    veskEncryptionKey key;
    auto bytes = FromHex(kKeyHex);
    std::memcpy(key.bytes, bytes.data(), 16);
    // With an empty mask the file's mode is exactly what the save asks for, so the 0600 below
    // cannot be the work of the environment.
    mode_t old = umask(0);  // the program never narrows its mask
    EXPECT_EQ(veskSuccess, veskKestrinSaveKey("product-key", nullptr, key));
    // A different key is saved in between, so the last save has to replace other contents and not
    // merely leave equal bytes in place.
    veskEncryptionKey other{};
    other.bytes[0] = 1;
    EXPECT_EQ(veskSuccess, veskKestrinSaveKey("product-key", nullptr, other));
    EXPECT_EQ(veskSuccess, veskKestrinSaveKey("product-key", nullptr, key));  // replaces it whole
    umask(old);
    const std::string file = std::string(folder) + "/product-key.kk";
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(20, st.st_size);
    // Starts at 1 so that the 0 checked below must come from the script.
    int rc = 1;
    EXPECT_EQ(kKeyHex, Fixture("read " + file, &rc));
    EXPECT_EQ(0, rc);
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++entries;
    EXPECT_EQ(1u, entries);  // no temporary left beside it
    veskEncryptionKey loaded;
    EXPECT_EQ(veskSuccess, veskKestrinLoadKey("product-key", nullptr, loaded));
    EXPECT_EQ(kKeyHex, Hex(loaded.bytes, 16));
    unsetenv("XDG_DATA_HOME");
}

// Ciphers an object in pieces of several sizes from several offsets; the result must not depend on
// how it was cut up.
TEST(Kestrin, PiecesAtAnyOffsetMatchAnIndependentCipher) {
    const size_t kObject = 700;
    veskKey objectKey{};
    // Bytes A0 to AF: the two halves differ, so using the wrong half as nonce would give another
    // stream.
    for (int i = 0; i < 16; ++i) objectKey.bytes[i] = uint8_t(0xA0 + i);
    auto keyBytes = FromHex(kKeyHex);
    veskEncryptionKey key;
    std::memcpy(key.bytes, keyBytes.data(), 16);
    // The nonce is the second half of the object's key.
    auto stream =
        FromHex(Fixture("stream " + kKeyHex + " " + Hex(objectKey.bytes + 8, 8) + " " + std::to_string(kObject)));
    ASSERT_EQ(kObject, stream.size());
    std::vector<unsigned char> plain(kObject);
    for (size_t i = 0; i < kObject; ++i) plain[i] = uint8_t(i * 7 + 3);
    for (unsigned piece : {1u, 63u, 64u, 65u, 700u}) {
        // Starts and piece sizes lie just below, on and above 64, so pieces begin and end on both
        // sides of that boundary.
        for (unsigned start : {0u, 1u, 63u, 64u, 65u, 130u}) {
            SCOPED_TRACE(std::to_string(piece) + " from " + std::to_string(start));
            std::vector<unsigned char> data(plain.begin() + start, plain.end());
            for (size_t at = 0; at < data.size(); at += piece) {
                // The last piece may be short: from 130 there are 570 bytes, eight pieces of 64
                // and one of 58.
                unsigned n = unsigned(std::min<size_t>(piece, data.size() - at));
                // The offset passed is the position in the whole object, not in this buffer,
                // because it selects the part of the stream to use.
                veskKestrinProcess(data.data() + at, n, start + at, key, objectKey);
            }
            bool same = true;
            for (size_t i = 0; i < data.size(); ++i) same &= data[i] == uint8_t(plain[start + i] ^ stream[start + i]);
            EXPECT_TRUE(same);
        }
    }
    unsigned char untouched = 0x42;
    // A length of zero must leave the buffer as it is, even at an offset that is not a multiple of
    // 64.
    veskKestrinProcess(&untouched, 0, 5, key, objectKey);
    EXPECT_EQ(0x42, untouched);
}

namespace {
// Counts each call through the context, also those it refuses, and knows only ids that begin with
// 0x77.
bool HostKey(void* context, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    ++*static_cast<int*>(context);
    if (id.bytes[0] != 0x77) return false;
    std::memset(key.bytes, 0x77, 16);
    return true;
}
}  // namespace

TEST(KeyGetter, KeyringFirstThenTheHost) {
    parts::Keys keys;
    int hostCalls = 0;
    veskKeyringConfig keyring;
    // The value initialization zeroes the rest of the id, so the first byte alone tells the ids
    // apart.
    auto pair = [](uint8_t id, uint8_t fill) {
        veskKeyringConfig::Pair p{};
        p.id.bytes[0] = id;
        std::memset(p.key.bytes, fill, 16);
        return p;
    };
    keyring.keys.EmplaceBack(pair(1, 0x11));
    keyring.keys.EmplaceBack(pair(2, 0x22));
    keyring.keys.EmplaceBack(pair(1, 0x11));  // same key again: quiet
    testlog::Clear();
    veskLoadKeys(&keys.keyGetter, keyring);
    EXPECT_FALSE(testlog::Contains("duplicate"));
    veskKeyringConfig second;
    second.keys.EmplaceBack(pair(2, 0x99));  // another key: the first stays
    veskLoadKeys(&keys.keyGetter, second);
    EXPECT_TRUE(testlog::Contains("Invalid keyring. Found duplicate encryption key id with different encryption key."));
    // An empty keyring is accepted and takes nothing away: ids 1 and 2 are still found below.
    veskLoadKeys(&keys.keyGetter, veskKeyringConfig());

    veskEncryptionKey key;
    veskEncryptionKeyId id{};
    id.bytes[0] = 2;
    ASSERT_TRUE(keys.keyGetterFunc(keys.keyGetterContext, id, key));
    EXPECT_EQ(0x22, key.bytes[15]);
    id.bytes[0] = 0x77;
    EXPECT_FALSE(keys.keyGetterFunc(keys.keyGetterContext, id, key));  // no host callback yet
    keys.keyGetter.callback = HostKey;
    keys.keyGetter.callbackContext = &hostCalls;
    ASSERT_TRUE(keys.keyGetterFunc(keys.keyGetterContext, id, key));
    EXPECT_EQ(0x77, key.bytes[0]);
    id.bytes[0] = 1;
    ASSERT_TRUE(keys.keyGetterFunc(keys.keyGetterContext, id, key));
    EXPECT_EQ(0x11, key.bytes[0]);
    id.bytes[0] = 3;
    EXPECT_FALSE(keys.keyGetterFunc(keys.keyGetterContext, id, key));
    // The host was asked for 0x77 and for 3. Id 1 came from the keyring, and the first lookup of
    // 0x77 ran before the callback was set.
    EXPECT_EQ(2, hostCalls);
}
