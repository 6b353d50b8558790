/*
 * Runs the signature checks on throwaway bundles inside a temporary directory. The suite has a
 * shell script make one set of certificates; a test then builds a bundle, lets the script sign it,
 * may alter it, and compares the result codes. The trust anchors and the expected organisation are
 * settings shared by the whole process, so SetUp puts both back before every test, along with an
 * empty work directory. Tests may therefore change them freely but must not rely on what an
 * earlier test left.
 */
#include "Ostrel/CodeSign.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/codesign.h"

using namespace Ostrel::Process;

namespace {

const std::string k_tool = std::string(PARLON_SOURCE_DIR) + "/tools/codesign/codesign-fixture.sh";
// Goes into the certificate subjects and into the expected setting, so a match depends on both
// using this one constant.
constexpr const char* k_org = "Ostrel Test Maker";

// Returns the raw status from system, where zero means success. Other values are wait statuses and
// not plain exit codes.
int Shell(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// Wraps a string as one shell word. A quote inside it closes the word, adds an escaped quote and
// opens the word again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void WriteFile(const std::string& path, const std::string& data) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a later step reads it. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << data;
}

// Certificates are made once for the whole program: an anchor, signers certified by it (the
// expected organisation, another one, none) and a self-signed signer with the expected organisation.
class CodeSignTest : public ::testing::Test {
protected:
    // Static because the certificates are shared by the whole suite; individual tests write below
    // its work directory.
    static std::string s_dir;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/codesign_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        const std::string d = Quote(s_dir);
        // The anchor has to exist first, since the three leaf commands name it as their issuer.
        ASSERT_EQ(Shell(k_tool + " ca " + d + " anchor '/O=Test Root Org/CN=Test Root'"), 0);
        ASSERT_EQ(Shell(k_tool + " leaf " + d + " maker '/O=" + k_org + "/CN=Signer' anchor"), 0);
        ASSERT_EQ(Shell(k_tool + " leaf " + d + " other '/O=Other Maker/CN=Signer' anchor"), 0);
        ASSERT_EQ(Shell(k_tool + " leaf " + d + " noorg '/CN=Nobody' anchor"), 0);
        // Carries the same subject as maker but no link to the anchor, so trust alone tells the
        // two apart.
        ASSERT_EQ(Shell(k_tool + " self " + d + " stranger '/O=" + k_org + "/CN=Signer'"), 0);
    }
    static void TearDownTestSuite() { Shell("rm -rf " + Quote(s_dir)); }

    void SetUp() override {
        // Needed before every test because BadPathsAndSettings and the letter-case check leave
        // other values behind.
        CodeSignSetTrustAnchors((s_dir + "/anchor.pem").c_str());
        CodeSignSetExpectedOrganization(k_org);
        // mkdir fails on an existing directory, so what the previous test left has to go first.
        Shell("rm -rf " + Quote(s_dir + "/work"));
        ASSERT_EQ(mkdir((s_dir + "/work").c_str(), 0755), 0);
    }

    // A small application bundle with an executable, a property list and a resource.
    std::string MakeBundle(const std::string& name = "Setup.app") {
        const std::string b = s_dir + "/work/" + name;
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_EQ(Shell("mkdir -p " + Quote(b + "/Contents/MacOS") + " " + Quote(b + "/Contents/Resources")),
                  0);
        WriteFile(b + "/Contents/Info.plist", "<plist><dict><key>CFBundleExecutable</key></dict></plist>\n");
        WriteFile(b + "/Contents/MacOS/Setup", "#!/bin/sh\necho setup\n");
        // The name contains a space, so paths must survive it on both the script's and the
        // library's side. The length leaves room for the change at offset 50000 in FailureResults.
        WriteFile(b + "/Contents/Resources/strings en.txt", std::string(100000, 'x'));
        chmod((b + "/Contents/MacOS/Setup").c_str(), 0755);
        return b;
    }

    // signer is one of the names made in SetUpTestSuite. A failed ASSERT leaves this helper only,
    // and the calling test carries on.
    void Sign(const std::string& program, const std::string& signer) {
        ASSERT_EQ(Shell(k_tool + " sign " + Quote(program) + " " + Quote(s_dir) + " " + signer), 0);
    }
};

std::string CodeSignTest::s_dir;

TEST_F(CodeSignTest, ValidBundleAndOrganisationInOtherCase) {
    const std::string b = MakeBundle();
    Sign(b, "maker");
    const CodeSignResult r = CodeSignVerifyOstrelSignature(b.c_str());
    EXPECT_EQ(r.result, kCodeSignValid);
    EXPECT_EQ(r.osError1, 0);
    EXPECT_EQ(r.osError2, 0);

    char org[512];
    ASSERT_TRUE(CodeSignGetCertificateOrganization(b.c_str(), org, sizeof org));
    EXPECT_STREQ(org, k_org);

    // The certificate still holds k_org, so a valid result here shows that letter case is ignored.
    CodeSignSetExpectedOrganization("oSTREL tEST mAKER");
    EXPECT_EQ(CodeSignVerifyOstrelSignature(b.c_str()).result, kCodeSignValid);
    // A trailing slash names the same bundle.
    EXPECT_EQ(CodeSignVerifyOstrelSignature((b + "/").c_str()).result, kCodeSignValid);
}

// Follows one file through three states: unsigned, valid, and invalid once its content no longer
// matches the signature.
TEST_F(CodeSignTest, PlainExecutable) {
    const std::string exe = s_dir + "/work/tool";
    WriteFile(exe, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(CodeSignVerifyOstrelSignature(exe.c_str()).result, kCodeSignUnsigned);
    Sign(exe, "maker");
    EXPECT_EQ(CodeSignVerifyOstrelSignature(exe.c_str()).result, kCodeSignValid);
    WriteFile(exe, "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(CodeSignVerifyOstrelSignature(exe.c_str()).result, kCodeSignInvalid);
}

// Each case signs a fresh bundle, then changes it; the expected results of the trust check and of
// the whole check.
TEST_F(CodeSignTest, FailureResults) {
    struct Case {
        const char* what;
        const char* signer;  // null: left unsigned
        // A plain function pointer, so the lambdas in the table must not capture anything; null
        // means the bundle stays as signed.
        void (*change)(const std::string& bundle);
        int32_t trust;
        int32_t whole;
    };
    // The two results differ in the last two rows alone, where the signature is good but the
    // organisation is missing or another. The row that is both tampered and untrusted fixes the
    // precedence: altered content is reported ahead of the unknown signer.
    const Case cases[] = {
        {"unsigned", nullptr, nullptr, kCodeSignUnsigned, kCodeSignUnsigned},
        {"one byte of a resource changed", "maker",
         [](const std::string& b) {
             // Opened without truncation, so the size stays the same and just the byte at 50000
             // turns from x into y.
             const int fd = open((b + "/Contents/Resources/strings en.txt").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "y", 1, 50000), 1);
             close(fd);
         },
         kCodeSignInvalid, kCodeSignInvalid},
        {"executable replaced", "maker",
         [](const std::string& b) { WriteFile(b + "/Contents/MacOS/Setup", "#!/bin/sh\necho evil\n"); },
         kCodeSignInvalid, kCodeSignInvalid},
        {"file added", "maker", [](const std::string& b) { WriteFile(b + "/Contents/MacOS/helper", "x"); },
         kCodeSignInvalid, kCodeSignInvalid},
        {"file removed", "maker", [](const std::string& b) { unlink((b + "/Contents/Info.plist").c_str()); },
         kCodeSignInvalid, kCodeSignInvalid},
        {"link added", "maker",
         [](const std::string& b) { ASSERT_EQ(symlink("/bin/sh", (b + "/Contents/MacOS/sh").c_str()), 0); },
         kCodeSignInvalid, kCodeSignInvalid},
        {"garbage signature", "maker",
         [](const std::string& b) {
             // A signature file that cannot be parsed counts as invalid, not as unsigned.
             WriteFile(b + "/Contents/_CodeSignature/signature.p7s", "not a signature");
         },
         kCodeSignInvalid, kCodeSignInvalid},
        {"untrusted signer", "stranger", nullptr, kCodeSignUntrusted, kCodeSignUntrusted},
        {"tampered and untrusted", "stranger",
         [](const std::string& b) { WriteFile(b + "/Contents/Info.plist", "<plist/>"); }, kCodeSignInvalid,
         kCodeSignInvalid},
        {"no organisation", "noorg", nullptr, kCodeSignValid, kCodeSignNoOrganization},
        {"other organisation", "other", nullptr, kCodeSignValid, kCodeSignWrongOrganization},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string b = MakeBundle();
        if (c.signer) Sign(b, c.signer);
        // Has to follow signing, or the script would sign the altered content and the bundle would
        // be valid.
        if (c.change) c.change(b);
        EXPECT_EQ(CodeSignVerifyTrust(b.c_str()).result, c.trust);
        EXPECT_EQ(CodeSignVerifyOstrelSignature(b.c_str()).result, c.whole);
        // The next case reuses the same bundle name; a signature or added file left behind would
        // change its result.
        Shell("rm -rf " + Quote(b));
    }
}

TEST_F(CodeSignTest, BadPathsAndSettings) {
    EXPECT_EQ(CodeSignVerifyTrust("").result, kCodeSignError);
    EXPECT_EQ(CodeSignVerifyOstrelSignature("").result, kCodeSignError);
    EXPECT_EQ(CodeSignVerifyOstrelSignature(nullptr).result, kCodeSignError);
    EXPECT_EQ(CodeSignVerifyOstrelSignature((s_dir + "/work/missing.app").c_str()).result, kCodeSignError);
    // Preset so that the check below shows a failed call leaves the caller's buffer alone.
    char org[16] = "untouched";
    EXPECT_FALSE(CodeSignGetCertificateOrganization("", org, sizeof org));
    EXPECT_STREQ(org, "untouched");

    const std::string b = MakeBundle();
    Sign(b, "maker");
    // No anchors configured: nothing is trusted.
    CodeSignSetTrustAnchors(nullptr);
    EXPECT_EQ(CodeSignVerifyOstrelSignature(b.c_str()).result, kCodeSignUntrusted);
    // Anchors that cannot be read trust nothing either.
    CodeSignSetTrustAnchors((s_dir + "/work/none.pem").c_str());
    EXPECT_EQ(CodeSignVerifyOstrelSignature(b.c_str()).result, kCodeSignUntrusted);
    // The anchors are restored first so that the last result depends on the organisation setting
    // only.
    CodeSignSetTrustAnchors((s_dir + "/anchor.pem").c_str());
    // No expected organisation: no signer matches.
    CodeSignSetExpectedOrganization(nullptr);
    EXPECT_EQ(CodeSignVerifyOstrelSignature(b.c_str()).result, kCodeSignWrongOrganization);
}

TEST_F(CodeSignTest, OrganisationIsCutToTheBuffer) {
    const std::string b = MakeBundle();
    Sign(b, "maker");
    char org[8];
    ASSERT_TRUE(CodeSignGetCertificateOrganization(b.c_str(), org, sizeof org));
    // Eight bytes hold seven characters and the terminator, so "Ostrel Test Maker" ends after the
    // space. A cut name still counts as success, while a buffer of size zero does not.
    EXPECT_STREQ(org, "Ostrel ");
    EXPECT_FALSE(CodeSignGetCertificateOrganization(b.c_str(), org, 0));
}

TEST_F(CodeSignTest, ManifestListsEveryFileSorted) {
    const std::string b = MakeBundle();
    Sign(b, "maker");
    std::string manifest;
    // Must match the script's manifest byte for byte, since both sides have to derive the same
    // text from one bundle.
    ASSERT_TRUE(platform::codesign::BuildManifest(b, manifest));
    std::ifstream in(s_dir + "/manifest.txt", std::ios::binary);
    const std::string fromTool((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(manifest, fromTool);
    EXPECT_NE(manifest.find("  Contents/MacOS/Setup\n"), std::string::npos);
    // The signature is stored in this folder, so listing it would make the manifest depend on a
    // signature made over that manifest.
    EXPECT_EQ(manifest.find("_CodeSignature"), std::string::npos);
}

}  // namespace
