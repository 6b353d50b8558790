// CDN, patch and keyring configurations.
#include <gtest/gtest.h>
#include <vesk/config.h>

#include <cstring>
#include <string>
#include <vector>

#include "testlog.h"

namespace {

// Feeds configuration text held in strings to the CDN, patch and keyring readers, then checks the
// fields they fill in or the message they log. Every read goes through ReadWith, which builds a
// reader over the caller's config and hands it the whole text at once. Success cases turn parsed
// keys back into hex and compare them with the constants here. Failure cases walk a table of bad
// texts and clear the shared test log before each read, so an expected message can only come from
// that row.
const std::string kA = "3fa0c1d2e3f405162738495a6b7c8d9e";
const std::string kB = "0123456789abcdef0123456789abcdef";
const std::string kC = "fedcba9876543210fedcba9876543210";
const std::string kZero = "00000000000000000000000000000000";

// A key is 16 bytes and prints as 32 hex digits, so 33 chars leave just enough room for the
// terminator.
std::string Text(const veskKey& k) {
    char t[33];
    ocToString(t, sizeof t, k);
    return t;
}

// The caller names Reader and Config is deduced. The reader is handed a pointer to c, so the
// results remain in c after the reader is gone.
template <class Reader, class Config>
bool ReadWith(Config& c, const std::string& text) {
    Reader r(&c);
    return r.Read(text.data(), unsigned(text.size()));
}

TEST(CdnConfig, RealisticConfiguration) {
    // Line ends are CRLF, there is a comment and a blank line, two spaces precede the third
    // archive key, and 'builds' is a key the config has no use for. None of these may add an item
    // or fail the read.
    const std::string text = "# CDN Configuration\r\n\r\narchives = " + kA + " " + kB + "  " + kC + "\r\n" +
                             "archives-index-size = 100 200 300\r\n" + "archive-group = " + kB + "\r\n" +
                             "archive-group-index-size = 4000\r\n" + "patch-archives = " + kC + "\r\n" +
                             "patch-archives-index-size = 55\r\n" + "patch-archive-group = " + kA + "\r\n" +
                             "patch-archive-group-index-size = 66\r\n" + "file-index = " + kC + "\r\n" +
                             "file-index-size = 77\r\n" + "patch-file-index = " + kB + "\r\n" +
                             "patch-file-index-size = 88\r\n" + "builds = whatever\r\n";
    veskCdnConfig c;
    ASSERT_TRUE((ReadWith<veskCdnConfigReader>(c, text)));
    ASSERT_EQ(c.archives.Size(), 3u);
    EXPECT_EQ(Text(c.archives[2]), kC);
    ASSERT_EQ(c.archiveIndexSizes.Size(), 3u);
    EXPECT_EQ(c.archiveIndexSizes[1], 200u);
    EXPECT_EQ(Text(c.archiveGroupKey), kB);
    EXPECT_EQ(c.archiveGroupIndexSize, 4000u);
    ASSERT_EQ(c.patchArchives.Size(), 1u);
    EXPECT_EQ(c.patchArchiveIndexSizes[0], 55u);
    EXPECT_EQ(Text(c.patchArchiveGroupKey), kA);
    EXPECT_EQ(c.patchArchiveGroupIndexSize, 66u);
    EXPECT_EQ(Text(c.fileIndexKey), kC);
    EXPECT_EQ(c.fileIndexSize, 77u);
    EXPECT_EQ(Text(c.patchFileIndexKey), kB);
    EXPECT_EQ(c.patchFileIndexSize, 88u);

    // A repeated list key appends.
    veskCdnConfig twice;
    // No size list is given, and that is accepted; the mismatches refused in Failures have both
    // lists.
    ASSERT_TRUE((ReadWith<veskCdnConfigReader>(twice, "archives = " + kA + "\narchives = " + kB + "\n")));
    EXPECT_EQ(twice.archives.Size(), 2u);

    // Declared before the config that uses it, so it is destroyed after it.
    ocMallocAllocator heap;
    veskCdnConfig own(heap);
    ASSERT_TRUE((ReadWith<veskCdnConfigReader>(own, "archives = " + kA + "\n")));
    EXPECT_EQ(&own.archives.GetAllocator(), &heap);
}

TEST(CdnConfig, Failures) {
    // The key with 'ab' added has 34 digits and must be refused, not cut to 32. Likewise '-4' must
    // be refused, not wrapped to a large unsigned size.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"archives = " + kA + " " + kB + " " + kC + "\narchives-index-size = 1 2\n",
         "Invalid CDN config. Archive keys and sizes are mismatched. Got 3 keys and 2 sizes."},
        {"patch-archives = " + kA + "\npatch-archives-index-size = 1 2\n",
         "Invalid CDN config. Patch archive keys and sizes are mismatched. Got 1 keys and 2 sizes."},
        {"file-index-size = 5\n", "Invalid CDN config. File index key is missing, but size was specified."},
        {"patch-file-index-size = 5\n",
         "Invalid CDN config. Patch file index key is missing, but size was specified."},
        {"archives = " + kA + " nothex\n",
         "Invalid CDN config. Missing or invalid value for key 'archives'."},
        {"archives = " + kA + "ab\n", "Invalid CDN config. Missing or invalid value for key 'archives'."},
        {"archives-index-size = 1 x\n", "Missing or invalid value for key 'archives-index-size'."},
        {"file-index = 12\n", "Missing or invalid value for key 'file-index'."},
        {"archive-group-index-size = -4\n", "Missing or invalid value for key 'archive-group-index-size'."},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        veskCdnConfig config;
        EXPECT_FALSE((ReadWith<veskCdnConfigReader>(config, c.text))) << c.text;
        EXPECT_TRUE(testlog::Contains(c.message)) << c.message;
    }
    // Two omissions that pass: archive keys with no sizes, and a group index size with no
    // archive-group key. A file index size without its key is an error in the table above.
    veskCdnConfig loose;
    EXPECT_TRUE((ReadWith<veskCdnConfigReader>(
        loose, "archives = " + kA + " " + kB + "\narchive-group-index-size = 9\n")));
}

// The part of a patch entry that comes before its records. The trailing space lets a test append a
// record directly. It is built from kA and kB at start-up, so it has to stay below them.
const std::string kEntry = "patch-entry = install " + kA + " 1000 " + kB + " 900 b:{*=z} ";

TEST(PatchConfig, EntriesAndRecords) {
    // A record is four fields: source key, source size, patch key, patch size. The first entry
    // carries one record and the second two. Dropping one zero and adding '1' keeps that key at 32
    // digits.
    const std::string text = "# Patch Configuration\n" + kEntry + kC + " 800 " + kZero.substr(1) + "1 77\n" +
                             kEntry + kC + " 800 " + kB + " 77 " + kA + " 4294967295 " + kC + " 12\n" +
                             "patch = " + kC + "\npatch-size = 4096\nother = ignored\nkeyword = x\n";
    veskPatchConfig c;
    ASSERT_TRUE((ReadWith<veskPatchConfigReader>(c, text)));
    EXPECT_EQ(Text(c.patchManifestKey), kC);
    EXPECT_EQ(c.patchManifestSize, 4096u);
    ASSERT_EQ(c.entries.Size(), 2u);
    const veskPatchConfig::PatchEntry& e = c.entries[1];
    EXPECT_STREQ(e.keyword.CStr(), "install");
    EXPECT_EQ(Text(e.targetContentKey), kA);
    EXPECT_EQ(e.targetContentSize, 1000u);
    EXPECT_EQ(Text(e.targetEncodingKey), kB);
    EXPECT_EQ(e.targetEncodedSize, 900u);
    EXPECT_STREQ(e.targetESpec.CStr(), "b:{*=z}");
    ASSERT_EQ(e.records.Size(), 2u);
    const veskFileBsDiffPatchRecord& r = e.records[1];
    EXPECT_EQ(Text(r.sourceKey), kA);
    // The largest 32-bit unsigned value, which a signed 32-bit parse could not hold.
    EXPECT_EQ(r.sourceDecodedSize, 4294967295u);
    EXPECT_EQ(Text(r.patchKey), kC);
    // The text gives a single patch size, 12, which fills both the decoded and the encoded size,
    // with 'n' as the e-spec. Fields the text has no place for stay null or 0.
    EXPECT_EQ(r.patchDecodedSize, 12u);
    EXPECT_EQ(r.patchEncodedSize, 12u);
    EXPECT_STREQ(r.patchESpec, "n");
    EXPECT_EQ(r.sourceESpec, nullptr);
    EXPECT_EQ(r.secondSourceSize, 0u);
    EXPECT_EQ(r.sourceKeySize, 16u);
    EXPECT_EQ(r.patchKeySize, 16u);
    ASSERT_EQ(c.entries[0].records.Size(), 1u);
    EXPECT_EQ(c.entries[0].records[0].patchEncodedSize, 77u);
}

TEST(PatchConfig, Failures) {
    // One complete record. The row that adds a key and ' 5' after it shows that a good first
    // record does not save an entry whose second one stops halfway.
    const std::string rec = kC + " 800 " + kB + " 77";
    // Many rows end the line one field later than the last, so the message must name the first
    // field that is absent or bad. '1x' and a 33-digit key show that extra characters spoil a
    // value.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"patch-entry = install\n",
         "Invalid patch config. Missing or invalid keyword value for patch entry."},
        {"patch-entry = install x\n", "Missing or invalid target C-Key value for patch entry 'install'."},
        {"patch-entry = install " + kA + "\n",
         "Missing or invalid target C-Size value for patch entry 'install'."},
        {"patch-entry = install " + kA + " 1x " + kB + "\n",
         "Missing or invalid target C-Size value for patch entry"},
        {"patch-entry = install " + kA + " 1 " + kB + "0 2 n\n", "Missing or invalid target E-Key value"},
        {"patch-entry = install " + kA + " 1 " + kB + " -2 n\n", "Missing or invalid target E-Size value"},
        {"patch-entry = install " + kA + " 1 " + kB + " 2\n", "Missing or invalid target E-Spec value"},
        {kEntry + "\n", "Invalid patch config. Missing entire patch record for patch entry 'install'."},
        {kEntry + kC + "\n", "Missing or invalid original C-Size value for patch entry 'install'."},
        {kEntry + "zz 1 " + kB + " 2\n",
         "Missing or invalid original E-Key value for patch entry 'install'."},
        {kEntry + kC + " 800\n", "Missing or invalid P-Key value for patch entry 'install'."},
        {kEntry + kC + " 800 " + kB + "\n", "Missing or invalid P-Size value for patch entry 'install'."},
        {kEntry + rec + " " + kA + " 5\n", "Missing or invalid P-Key value for patch entry 'install'."},
        {"patch = 12\n", "Invalid patch config. Missing or invalid value for key 'patch'."},
        {"patch-size = x\n", "Invalid patch config. Missing or invalid value for key 'patch-size'."},
        {"patch-size = 10\n",
         "Invalid patch config. Patch size manifest Key is missing, but Size was specified."},
    };
    for (const auto& c : cases) {
        testlog::Clear();
        veskPatchConfig config;
        EXPECT_FALSE((ReadWith<veskPatchConfigReader>(config, c.text))) << c.text;
        EXPECT_TRUE(testlog::Contains(c.message)) << c.text << " -> " << c.message;
    }
}

TEST(KeyringConfig, KeysByIdAndFailures) {
    // Four assignments give two keys: 'keyX' lacks the 'key-' prefix and 'other' is unrelated, and
    // both are passed over without an error.
    const std::string text = "# Keyring\nkey-0123456789abcdef = " + kA + "\nkeyX = " + kB +
                             "\nkey-FEDCBA9876543210 = " + kB + "\nother = 1\n";
    veskKeyringConfig c;
    ASSERT_TRUE((ReadWith<veskKeyringConfigReader>(c, text)));
    ASSERT_EQ(c.keys.Size(), 2u);
    char t[40];
    ocToString(t, sizeof t, c.keys[0].id);
    EXPECT_STREQ(t, "0123456789abcdef");
    ocToString(t, sizeof t, c.keys[0].key);
    EXPECT_EQ(std::string(t), kA);
    ocToString(t, sizeof t, c.keys[1].id);
    // The id was written in upper case; hex is read in either case and printed in lower.
    EXPECT_STREQ(t, "fedcba9876543210");

    // A text with no usable key fails, even if it has a 'keyX' line. Ids of 4 and 18 digits are
    // both refused where 16 are needed.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"# only comments\n\n", "Keyring config doesn't contain any keys."},
        {"keyX = " + kA + "\n", "Keyring config doesn't contain any keys."},
        {"key-0123456789abcdef = 1234\n",
         "Invalid keyring config. Missing or invalid value for key 'key-0123456789abcdef'."},
        // An id that does not read is refused rather than taken as an all-zero id.
        {"key-zz = " + kA + "\n", "Invalid keyring config. Missing or invalid key id in key 'key-zz'."},
        {"key-0123 = " + kA + "\n", "Missing or invalid key id in key 'key-0123'."},
        {"key-0123456789abcdef00 = " + kA + "\n",
         "Missing or invalid key id in key 'key-0123456789abcdef00'."},
    };
    for (const auto& f : cases) {
        testlog::Clear();
        veskKeyringConfig config;
        EXPECT_FALSE((ReadWith<veskKeyringConfigReader>(config, f.text))) << f.text;
        EXPECT_TRUE(testlog::Contains(f.message)) << f.message;
        // Matters most for the row with a good id and the value '1234': no half-filled entry may
        // be left behind.
        EXPECT_EQ(config.keys.Size(), 0u);
    }
}

}  // namespace
