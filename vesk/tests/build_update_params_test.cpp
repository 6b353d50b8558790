// The working set of a build update: what SetParams makes of the caller's record (flags, paths,
// tag queries, threads, drive type), its refusals, and the alternate source container's limits.
#include <gtest/gtest.h>
#include <vesk/instance_params.h>
#include "common/platform_utils.h"
#include "instance/instance.h"
#include "loose_file/loose_file_storage.h"
#include "statsd/metrics.h"
#include "update/build_update.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testlog.h"

namespace fs = std::filesystem;

// Runs SetParams of the build update instance on a real storage folder and compares its working
// set with the caller's record. Storage supplies the folder and a started instance, and must
// outlive each update instance made from it. Outcomes that do not show in the working set are read
// from the captured log, so each case clears the log before its call and then counts lines. The
// thread count rule is a plain function and is tested without an instance.
void PrintTo(veskResult r, std::ostream* os) { *os << unsigned(r) << " (" << veskResultToString(r) << ")"; }

namespace {

// Counts matching lines instead of only finding one, so a test can tell a message logged once from
// one logged twice. Lines from earlier cases count too unless the log was cleared.
size_t LinesWith(const std::string& part) {
    auto lines = testlog::Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

struct Storage {
    std::string dir;
    // veskInstanceDestroy frees it: made on the persistent allocator.
    veskInstance* instance = g_veskPersistentMemoryAllocator.New<veskInstance>();
    Storage() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array. If it
        // fails, dir stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/update-paramsXXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
        instance->storagePath.Assign(dir.c_str(), uint32_t(dir.size()));
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(veskSuccess, veskInstanceInitializeAio(instance));
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(instance, 1, ~0ull, ocThreadPriorityNormal));
    }
    ~Storage() {
        // The instance goes before the folder, since it works on files in there until it is
        // destroyed.
        veskInstanceDestroy(instance);
        if (!dir.empty()) fs::remove_all(dir);
    }
};

veskKey Base() {
    veskKey k{};
    // One nonzero byte is enough to tell this key from the zeroed key that a record without a base
    // carries.
    k.bytes[3] = 0x57;
    return k;
}

}  // namespace

TEST(BuildUpdateParams, WhatSetParamsMakesOfTheRecord) {
    Storage s;
    const std::string install = s.dir + "/install";
    // The same folder spelled with a trailing slash, which a plain string comparison would take
    // for another one.
    const std::string installSlash = install + "/";
    const struct {
        const char* name;
        uint32_t flags;
        const char* product;
        const char* installDir;
        const char* sourceDir;
        const char* target;
        const char* baseQuery;
        bool base;
        // Flag 0x8 is replaced by 0x200 and 0x4, so 0x8 gives 0x204 and 0x9 gives 0x205 because
        // 0x1 is kept. 0x200 alone also gains 0x4 and ends as 0x204.
        uint32_t wantFlags;
        bool wantProduct, wantSource;
        const char* wantBaseQuery;  // null: none
        const char* line;           // a line that must be there once, or null
        const char* absent;         // a line that must not be there, or null
    } cases[] = {
        {"deprecated flag", 0x8, "prd", install.c_str(), nullptr, "Linux", nullptr, false, 0x204, true, false, nullptr,
         "DisablePatchApplication is deprecated. Assuming BGDL.", nullptr},
        {"background implies keeping", 0x200, "prd", install.c_str(), nullptr, "Linux", nullptr, false, 0x204, true,
         false, nullptr, nullptr, "DisablePatchApplication"},
        {"required only stays", 0x1 | 0x8, "prd", install.c_str(), nullptr, "Linux", nullptr, false, 0x205, true, false,
         nullptr, nullptr, nullptr},
        {"source equal after normalising", 0, "prd", install.c_str(), installSlash.c_str(), "Linux", nullptr, false, 0,
         true, false, nullptr, "Install source directory matches destination directory, ignoring.", nullptr},
        {"other source kept", 0, "prd", install.c_str(), s.dir.c_str(), "Linux", nullptr, false, 0, true, true,
         nullptr, nullptr, "matches destination"},
        {"no install folder", 0, "prd", nullptr, s.dir.c_str(), "Linux", nullptr, false, 0, true, false, nullptr,
         "No install directory provided, all files will be placed in container.", nullptr},
        {"empty product", 0, "", install.c_str(), nullptr, "Linux", nullptr, false, 0, false, false, nullptr, nullptr,
         nullptr},
        {"no target query", 0, "prd", install.c_str(), nullptr, nullptr, nullptr, false, 0, true, false, nullptr,
         "No target tag query provided.", nullptr},
        {"base without query takes the target's", 0, "prd", install.c_str(), nullptr, "Linux enUS", nullptr, true, 0,
         true, false, "Linux enUS", "No base tag query provided.", nullptr},
        {"base with its own query", 0, "prd", install.c_str(), nullptr, "Linux enUS", "Mac", true, 0, true, false,
         "Mac", nullptr, "No base tag query provided."},
        {"no base, no base query", 0, "prd", install.c_str(), nullptr, "Linux", nullptr, false, 0, true, false, nullptr,
         nullptr, "No base tag query provided."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testlog::Clear();
        veskBuildUpdateParams p{};
        p.flags = c.flags;
        p.product = c.product;
        p.installDirectory = c.installDir;
        p.installSourceDirectory = c.sourceDir;
        p.targetTagQuery = c.target;
        p.baseTagQuery = c.baseQuery;
        if (c.base) p.baseBuildConfigKey = Base();
        p.patchThreadCount = 2;
        p.patchThreadAffinity = ~0ull;
        p.maxDuplicateExtractionSize = 5;
        veskBuildUpdateInstance w;
        ASSERT_EQ(veskSuccess, w.SetParams(s.instance, p));
        EXPECT_EQ(c.wantFlags, w.params.flags);
        EXPECT_EQ(c.wantProduct, w.params.product != nullptr);
        // The source is dropped both when it names the install folder and when there is no install
        // folder at all, even though the record gave one.
        EXPECT_EQ(c.wantSource, w.params.installSourceDirectory != nullptr);
        if (c.installDir != nullptr) {
            ASSERT_NE(nullptr, w.params.installDirectory);
            EXPECT_EQ(fs::path(install).lexically_normal().string(), w.params.installDirectory);
        }
        if (c.wantBaseQuery == nullptr) {
            EXPECT_EQ(nullptr, w.params.baseTagQuery);
        } else {
            ASSERT_NE(nullptr, w.params.baseTagQuery);
            EXPECT_STREQ(c.wantBaseQuery, w.params.baseTagQuery);
        }
        if (c.line) {
            EXPECT_EQ(1u, LinesWith(c.line));
        }
        if (c.absent) {
            EXPECT_EQ(0u, LinesWith(c.absent));
        }
        EXPECT_NE(nullptr, w.looseStorage);
        // An explicit thread count is taken over as it is.
        EXPECT_EQ(2u, w.patchThreadCount);
        // Drive type: rotating and undetermined drives extract one gibibyte twice at most.
        const uint32_t drive = veskGetDriveType(s.dir.c_str());
        const bool slow = drive == veskDriveRotating || drive == veskDriveUnknown;
        // The record asks for 5, which stays on other drives. The test asks for the drive type
        // itself, so it holds on whatever disk the folder lies.
        EXPECT_EQ(slow ? 1u : 5u, w.params.maxDuplicateExtractionSize);
        EXPECT_EQ(slow ? 1u : 0u, LinesWith("Reducing maximum duplicate extraction size due to drive type."));
    }
}

TEST(BuildUpdateParams, PatchThreads) {
    const struct {
        uint32_t requested, processors, want;
    } cases[] = {{0, 20, 8}, {0, 6, 3}, {0, 16, 8}, {0, 1, 1}, {5, 20, 5}, {12, 2, 12}};
    // Zero asks for the default, which in these cases is half the processors, at most 8 and at
    // least 1: 20 gives 8, 6 gives 3, 1 gives 1. A nonzero request wins even over the processor
    // count, as 12 on 2 shows.
    for (const auto& c : cases)
        EXPECT_EQ(c.want, veskBuildUpdatePatchThreadCount(c.requested, c.processors))
            << c.requested << " of " << c.processors;
}

TEST(BuildUpdateParams, RefusalsAndLimits) {
    Storage s;
    // An install folder that does not fit 1,024 bytes with its terminator.
    const std::string tooLong = "/tmp/" + std::string(1023 - 5, 'l');
    veskBuildUpdateParams p{};
    p.installDirectory = tooLong.c_str();
    {
        testlog::Clear();
        veskBuildUpdateInstance w;
        EXPECT_EQ(veskPathTooLong, w.SetParams(s.instance, p));
        EXPECT_EQ(1u, LinesWith("is too long for update."));
        // A refused record leaves no loose file storage behind.
        EXPECT_EQ(nullptr, w.looseStorage);
    }
    // The alternate source directory: 976 bytes with the terminator pass our check (the storage
    // library's own path limit may still refuse the container), 977 do not; a short one opens.
    std::vector<std::string> telemetry;
    // The lambda captures nothing, so it can be passed as a plain function; the vector reaches it
    // through the context pointer.
    s.instance->metrics->SetReportTelemetryFunc(
        [](void* context, veskInstance*, const char* line) {
            static_cast<std::vector<std::string>*>(context)->push_back(line);
        },
        &telemetry);
    for (size_t length : {size_t(0), size_t(976), size_t(977)}) {
        SCOPED_TRACE(length);
        std::string dir = s.dir + "/alt";
        if (length != 0) {
            dir += "/";
            // Names are kept to about 200 characters because file systems limit a single name,
            // commonly to 255 bytes. With the 29 bytes present at the start and length 976, four
            // rounds of 201 reach 833 and a last name of 142 ends at 975, leaving one byte for the
            // terminator.
            while (dir.size() < length - 1) {
                const size_t n = std::min<size_t>(200, length - 1 - dir.size());
                dir += std::string(n, 'a');
                if (dir.size() < length - 1) dir += '/';
            }
            // When exactly 201 bytes were left, the slash is the last byte. It becomes part of the
            // name, so the length does not hang on a trailing separator.
            if (dir.back() == '/') dir.back() = 'b';
            ASSERT_EQ(length, dir.size() + 1);
        }
        // The folder really exists, so at 977 only the length can be the reason for turning it
        // down.
        fs::create_directories(dir);
        testlog::Clear();
        telemetry.clear();
        veskBuildUpdateParams q{};
        q.alternateStorageDirectory = dir.c_str();
        veskBuildUpdateInstance w;
        // An alternate source that cannot be used does not fail the update; it only goes without
        // that source.
        ASSERT_EQ(veskSuccess, w.SetParams(s.instance, q));
        EXPECT_EQ(length == 977 ? 1u : 0u, LinesWith("is too long, leeching disabled."));
        if (length == 0) {
            EXPECT_NE(nullptr, w.alternateContainer);
        }
        if (length == 976 && w.alternateContainer == nullptr) {
            EXPECT_EQ(1u, LinesWith("Failed to open alternate storage container"));
            ASSERT_EQ(1u, telemetry.size());
            // A find result of zero means the telemetry line begins with this text.
            EXPECT_EQ(0u, telemetry[0].find("alt_src_failure|error_code="));
        }
        if (length == 977) {
            EXPECT_EQ(nullptr, w.alternateContainer);
            // The length check comes before any attempt to open, so no failure is reported to
            // telemetry.
            EXPECT_TRUE(telemetry.empty());
        }
        // The working set drops the directory name in all three cases, whether or not a container
        // was opened.
        EXPECT_EQ(nullptr, w.params.alternateStorageDirectory);
    }
}
