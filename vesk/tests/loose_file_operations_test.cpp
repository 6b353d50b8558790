// Identifying and extracting loose files with the fixture writer's files (tools/krne_fixtures) in a
// real installation folder, a real residency store and a real dynamic container. Tasks run on the
// test's own thread, so a test can act between two stages.
#include <gtest/gtest.h>
#include <vesk/async_op.h>
#include <vesk/encoding_header.h>
#include "async_state/async_loose_file.h"
#include "async_state/async_loose_file_extract.h"
#include "async_state/async_state.h"
#include "codec/file_encoder.h"
#include "container/container.h"
#include "container/residency_container.h"
#include "instance/instance.h"
#include "loose_file/loose_file_services.h"
#include "loose_file/loose_file_storage.h"

#include <oc/md5.h>
#include <vesk/instance_params.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/qelt_fixtures.h"

namespace {

using fixtures::Bytes;
using Action = veskLooseFileAction;

// Stands in for a host's scheduler. Add may be called from threads other than the test's, so the
// queue is locked, but tasks run only when RunOne is called, in the order they were added.
struct Tasks {
    std::mutex lock;
    std::deque<std::pair<void (*)(void*), void*>> queue;
    static void Add(void* context, void (*function)(void*), void* task, veskTaskPriorityHint) {
        auto* self = static_cast<Tasks*>(context);
        std::lock_guard<std::mutex> g(self->lock);
        self->queue.emplace_back(function, task);
    }
    // Nothing to free: the queue is a member of Install and lives as long as the instance that
    // uses it.
    static void Release(void*) {}
    // Returns false when nothing is queued. The task is taken out under the lock and called after
    // it is released, because a task may add the next one and would otherwise block on a mutex its
    // own thread holds.
    bool RunOne() {
        std::pair<void (*)(void*), void*> t;
        {
            std::lock_guard<std::mutex> g(lock);
            if (queue.empty()) return false;
            t = queue.front();
            queue.pop_front();
        }
        t.first(t.second);
        return true;
    }
    bool Empty() {
        std::lock_guard<std::mutex> g(lock);
        return queue.empty();
    }
};

void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Every file under a folder by relative path, with its MD5.
std::map<std::string, std::string> Checksums(const std::string& dir) {
    std::map<std::string, std::string> out;
    // A folder not yet created counts as empty; the iterator below would throw for it.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const Bytes b = fixtures::ReadFile(e.path().string());
        // 32 hex digits and the terminator.
        char text[33];
        ocToString(text, sizeof text, fixtures::Md5(b.data(), b.size()));
        out[std::filesystem::relative(e.path(), dir).string()] = text;
    }
    return out;
}

// A complete small installation in a temporary folder: an instance with its container, a loose
// file storage and the task queue. Members are destroyed in reverse order, so tasks is declared
// before the instance that holds a pointer to it, and dir before the paths built from it.
struct Install {
    qeltest::TempDir dir;
    std::string storageDir = dir.Path() + "/storage";
    std::string installDir = dir.Path() + "/game";
    std::string sourceDir = dir.Path() + "/source";
    aioInstance* aio = nullptr;
    Tasks tasks;
    veskInstance instance;
    veskLooseFileStorage storage;
    const fixtures::Set& set = fixtures::Krne();
    // Deques, because adding at the end moves no existing element: the records File hands out and
    // the path texts they point to stay valid while more are added.
    std::deque<veskLooseFile> files;
    std::deque<std::string> paths;

    // The order follows the dependencies: the instance gets its aio, storage path and key getter,
    // then the scheduler, then the container, and last the storage, which takes its services from
    // that instance.
    Install() {
        aioResult r;
        aio = aioInstanceCreate(aioInstanceDesc{}, &r);
        instance.aio = aio;
        std::filesystem::create_directories(storageDir);
        instance.storagePath.Assign(storageDir.c_str(), uint32_t(storageDir.size()));
        instance.keyGetterFunc = fixtures::KeyGetter;
        instance.keyGetterContext = const_cast<fixtures::Set*>(&set);
        EXPECT_EQ(veskSuccess, veskInstanceInitializeTaskScheduler(&instance, &Tasks::Add, &tasks, &Tasks::Release,
                                                                   nullptr));
        EXPECT_EQ(veskSuccess, veskInstanceInitializeContainerDynamic(instance, storageDir.c_str(), 0, 8, 0, 0, false,
                                                                      ~0ull, false));
        EXPECT_EQ(veskSuccess,
                  storage.Initialize(veskInstanceLooseFileServices(&instance), "prod", sourceDir.c_str(),
                                     installDir.c_str(), 0, veskLooseFileStorageResidency, nullptr, nullptr));
    }
    // Takes things down against the order of construction. The instance's aio pointer is cleared
    // before the aio is destroyed, because the instance itself is destroyed only after this body
    // and must not find a stale pointer.
    ~Install() {
        storage.Terminate();
        veskInstanceDestroyContainer(instance);
        instance.aio = nullptr;
        aioInstanceDestroy(aio);
    }
    // Builds the record of a fixture file under the given name. The content key is the MD5 of the
    // decoded bytes. The path is set before the storage key, which is derived from both.
    veskLooseFile* File(const fixtures::File& f, const std::string& name) {
        paths.push_back(name);
        veskLooseFile& lf = files.emplace_back();
        lf.file.contentKey = fixtures::Md5(f.source.data(), f.source.size());
        lf.file.encodingKey = f.eKey;
        lf.file.eKeySize = 16;
        lf.file.decodedSize = f.decodedSize;
        lf.file.encodedSize = uint32_t(f.encoded.size());
        lf.file.espec = f.ESpecOrNull();
        lf.path = paths.back().c_str();
        lf.storageKey = veskLooseFileGenerateResidencyKey(lf.file.contentKey, lf.path);
        return &lf;
    }
    std::string Path(const veskLooseFile* lf) const { return installDir + "/" + lf->path; }
    // Pumps tasks until the operation is complete; its result.
    veskResult Run(veskAsyncOp op) {
        // The deadline ends a stuck operation with a failed result check instead of a test that
        // hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // An empty queue does not mean the end: a read may be under way whose completion adds the
        // next task, so the loop sleeps for a millisecond and looks again.
        while (!veskAsyncOpIsComplete(&instance, op) && std::chrono::steady_clock::now() < deadline)
            if (!tasks.RunOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Runs what is still queued after completion, so that no task is left pointing at an
        // operation that has ended.
        while (tasks.RunOne()) {
        }
        return instance.async->GetResult(op, nullptr);
    }
    // Queues the identification and returns without running any stage. Tests that act between two
    // stages call tasks.RunOne themselves and pass the operation to Run later.
    veskAsyncOp StartIdentify(veskLooseFile* lf, bool readOnly) {
        auto s = instance.async->Start<veskAsyncLooseFileIdentifyState>(nullptr, nullptr);
        s->Start(&storage, lf, readOnly, nullptr, nullptr);
        return s->m_op;
    }
    veskResult Identify(veskLooseFile* lf, bool readOnly = false) { return Run(StartIdentify(lf, readOnly)); }
    // Appends each report, so the order of the calls can be checked too. Returning true lets the
    // extraction go on.
    static bool Progress(void* context, veskInstance*, uint64_t done, uint64_t total) {
        static_cast<std::vector<std::pair<uint64_t, uint64_t>>*>(context)->emplace_back(done, total);
        return true;
    }
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    // With withProgress false the callback is null, which ArgumentsAreChecked relies on. The list
    // of reports is not cleared here, so a second extraction adds to the first one's.
    veskResult Extract(const veskLooseFile* lf, bool keep, bool withProgress = true) {
        veskAsyncOp op;
        {
            auto s = instance.async->Start<veskAsyncLooseFileExtractState>(nullptr, nullptr);
            s->Start(lf, &storage, withProgress ? &Progress : nullptr, &progress, keep, 0);
            op = s->m_op;
        }
        return Run(op);
    }
    // The optional bytes are stored under the file's own encoding key, which lets a test put a
    // spoilt copy in place of the good one.
    void Store(const fixtures::File& f, const Bytes* bytes = nullptr) {
        const Bytes& b = bytes ? *bytes : f.encoded;
        ASSERT_EQ(veskSuccess, instance.container->ReserveAndWriteFile(f.eKey, b.data(), uint32_t(b.size())));
    }
    // Stores just the first headerSize bytes, the part the header store is meant for, and none of
    // the blocks.
    void StoreHeader(const fixtures::File& f) {
        ASSERT_EQ(veskSuccess, storage.ReserveAndWriteEHeader(f.eKey, f.encoded.data(), f.headerSize));
    }
    std::vector<veskSpan> Resident(const veskLooseFile* lf) {
        veskSpan spans[16];
        const uint32_t n = storage.GetResidentFileSpans(lf->storageKey, spans, 16, veskSpan{0, lf->file.decodedSize});
        // The min guards the copy in case the count returned is larger than the array.
        return std::vector<veskSpan>(spans, spans + std::min<uint32_t>(n, 16));
    }
};

// The decoded offset of block k of a fixture file.
uint32_t BlockOffset(const fixtures::File& f, uint32_t k) {
    // Adds up the decoded sizes of the blocks before k, so k = 0 gives 0. In mixed_ich, with
    // blocks of 3000 bytes, k = 3 gives 9000.
    veskResult r;
    unsigned hs = 0;
    veskEncodingHeader* h = veskEncodingHeaderCreate(f.eKey, 16, f.encoded.data(), uint32_t(f.encoded.size()), true,
                                                     hs, &r);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < k; ++i) offset += h->blocks[i].decodedSize;
    veskEncodingHeaderDestroy(h);
    return offset;
}

// mixed_ich: seven blocks of 3000 bytes and the rest, with content hashes; blocks 2, 4, 5 and 6 spoilt.
Bytes SpoilBlocks(const fixtures::File& f) {
    Bytes b = f.source;
    // One changed byte in each of these blocks is enough to fail its hash; the size of the file
    // stays the same.
    for (uint32_t k : {2u, 4u, 5u, 6u}) b[BlockOffset(f, k) + 7] ^= 0x5a;
    return b;
}

// One situation on disk and the verdict it must lead to. The setup runs after incoming has been
// put in the record, and may change the record as well as the folders.
struct IdentifyCase {
    const char* name;
    const char* fixture;
    Action incoming;
    std::function<void(Install&, veskLooseFile*, const fixtures::File&)> setup;
    Action action;
    bool kept;  // the file is still in the installation folder afterwards
};

const fixtures::File& Other(Install& in) { return in.set.Get("one_z"); }

// Two tests go through this table, one with writes allowed and one read-only. The setups write to
// disk, so each case needs an Install of its own.
std::vector<IdentifyCase> IdentifyCases() {
    return {
        {"the target", "plain_z", Action::kDownload,
         [](Install& in, veskLooseFile* lf, const fixtures::File& f) { WriteBytes(in.Path(lf), f.source); },
         Action::kNothing, true},
        {"the patch base", "plain_z", Action::kDownload,
         [](Install& in, veskLooseFile* lf, const fixtures::File&) {
             const fixtures::File& base = Other(in);
             // The record names a second acceptable content, the base. The file on disk is exactly
             // that, so it can be patched and must be kept.
             lf->replaceable = 1;
             lf->baseFile.contentKey = fixtures::Md5(base.source.data(), base.source.size());
             lf->baseFile.decodedSize = base.decodedSize;
             WriteBytes(in.Path(lf), base.source);
         },
         Action::kPatch, true},
        {"right size, wrong bytes, no content hashes", "plain_z", Action::kDownload,
         [](Install& in, veskLooseFile* lf, const fixtures::File& f) {
             Bytes b = f.source;
             b[10] ^= 1;
             WriteBytes(in.Path(lf), b);
         },
         Action::kDownload, false},
        {"right size, wrong bytes, extractable", "plain_z", Action::kDownload,
         [](Install& in, veskLooseFile* lf, const fixtures::File& f) {
             Bytes b = f.source;
             b[10] ^= 1;
             WriteBytes(in.Path(lf), b);
             // The same damage as in the case before; the encoded copy in the container alone
             // turns the verdict from download to extract.
             in.Store(f);
         },
         Action::kExtract, false},
        {"wrong size, no header", "plain_z", Action::kDownload,
         [](Install& in, veskLooseFile* lf, const fixtures::File& f) {
             WriteBytes(in.Path(lf), Bytes(f.source.begin(), f.source.begin() + 100));
         },
         Action::kDownload, false},
        {"content hashes, blocks 0, 1 and 3 valid", "mixed_ich", Action::kDownload,
         [](Install& in, veskLooseFile* lf, const fixtures::File& f) {
             WriteBytes(in.Path(lf), SpoilBlocks(f));
             // The content hashes are in the header, so without it in the store the good blocks
             // could not be told from the spoilt ones.
             in.StoreHeader(f);
         },
         Action::kResume, true},
        {"copied from the install source folder", "plain_z", Action::kInstallSource,
         [](Install& in, veskLooseFile* lf, const fixtures::File& f) {
             // The file is put only in the source folder; the installation folder gets it from the
             // identification itself.
             WriteBytes(in.sourceDir + "/" + lf->path, f.source);
         },
         Action::kNothing, true},
    };
}

TEST(LooseFileIdentify, VerdictsFromTheFileOnDisk) {
    for (const IdentifyCase& c : IdentifyCases()) {
        SCOPED_TRACE(c.name);
        Install in;
        const fixtures::File& f = in.set.Get(c.fixture);
        veskLooseFile* lf = in.File(f, "Data/Sub/file.bin");
        lf->action = c.incoming;
        c.setup(in, lf, f);
        // Taken before the identification; the resume and patch cases below compare the file with
        // it.
        const Bytes before = fixtures::ReadFile(in.Path(lf));
        EXPECT_EQ(veskSuccess, in.Identify(lf));
        EXPECT_EQ(c.action, lf->action);
        EXPECT_EQ(c.kept, Exists(in.Path(lf)));
        const std::vector<veskSpan> resident = in.Resident(lf);
        switch (c.action) {
            case Action::kNothing:
                EXPECT_EQ(f.source, fixtures::ReadFile(in.Path(lf)));
                // A file that needs nothing must also be recorded as resident, in one span over
                // its whole size.
                ASSERT_EQ(1u, resident.size());
                EXPECT_EQ((veskSpan{0, f.decodedSize}), resident[0]);
                break;
            case Action::kResume: {
                // Both runs at their true decoded offsets, the file cut after block 3.
                const uint32_t b2 = BlockOffset(f, 2), b3 = BlockOffset(f, 3), b4 = BlockOffset(f, 4);
                ASSERT_EQ(2u, resident.size());
                EXPECT_EQ((veskSpan{0, b2}), resident[0]);
                EXPECT_EQ((veskSpan{b3, b4 - b3}), resident[1]);
                const Bytes now = fixtures::ReadFile(in.Path(lf));
                EXPECT_EQ(Bytes(before.begin(), before.begin() + b4), now);
                // The header's size is left in the record together with the resume verdict.
                EXPECT_EQ(f.headerSize, lf->firstPatchValue);
                break;
            }
            case Action::kPatch:
                // A patch base stays untouched on disk but is not recorded as resident, since its
                // bytes are not those of the target.
                EXPECT_EQ(before, fixtures::ReadFile(in.Path(lf)));
                EXPECT_EQ(0, lf->baseSource);
                EXPECT_TRUE(resident.empty());
                break;
            // For a download or an extraction no byte on disk is worth keeping, so no span may be
            // recorded.
            default:
                EXPECT_TRUE(resident.empty());
        }
    }
}

// A file an update stopped in (killed, failed, cancelled), identified with no content hashes to check
// its blocks by: the written spans it recorded stay when they lie within the file, and whatever the
// file holds past them is cut; a record that cannot be the trace of a stopped download goes.
TEST(LooseFileIdentify, ARecordOfAStoppedDownloadIsKept) {
    // cutTo is looked at only when the action is to resume; the rows that end in a download leave
    // it 0.
    struct Case {
        const char* name;
        uint32_t onDisk;                    // bytes of the target at the file's start
        std::vector<veskSpan> recorded;     // in 100-byte blocks of many_small
        bool spoilt;                        // the file's last byte changed
        Action action;
        uint32_t cutTo;
    };
    // The file is cut where the last recorded span ends: 4000 bytes on disk with a record up to
    // 2500 leave 2500. With the runs 0 to 1000 and 2000 to 4000 nothing is cut, and the gap from
    // 1000 to 2000 remains to be fetched.
    const std::vector<Case> cases = {
        {"recorded to its end", 3000, {{0, 3000}}, false, Action::kResume, 3000},
        {"written past its record", 4000, {{0, 2500}}, false, Action::kResume, 2500},
        {"recorded in two runs", 4000, {{0, 1000}, {2000, 2000}}, false, Action::kResume, 4000},
        {"whole size, partly recorded", 9000, {{0, 3000}}, true, Action::kResume, 3000},
        {"a record past the file's end", 3000, {{0, 4000}}, false, Action::kDownload, 0},
        {"a record of the whole file, bytes changed", 9000, {{0, 9000}}, true, Action::kDownload, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install in;
        const fixtures::File& f = in.set.Get("many_small");
        // The numbers in the table are chosen for this size: 9000 stands for the whole file there.
        ASSERT_EQ(9000u, f.decodedSize);
        veskLooseFile* lf = in.File(f, "Data/partial.bin");
        lf->action = Action::kVerify;
        Bytes bytes(f.source.begin(), f.source.begin() + c.onDisk);
        // At full size the unchanged bytes would simply match the target. The changed last byte
        // makes the whole-file hash fail, so the record has to decide.
        if (c.spoilt) bytes.back() ^= 0x5a;
        WriteBytes(in.Path(lf), bytes);
        // The file is reserved at its full decoded size before spans are marked in it, as a
        // download that was stopped would have left it.
        ASSERT_EQ(veskSuccess, in.storage.ReserveFile(lf->storageKey, f.decodedSize, false));
        for (const veskSpan& s : c.recorded)
            ASSERT_EQ(veskSuccess, in.storage.UpdateResidency(lf->storageKey, s, true));
        EXPECT_EQ(veskSuccess, in.Identify(lf));
        EXPECT_EQ(c.action, lf->action);
        if (c.action == Action::kResume) {
            // The spans must come back as they were recorded, neither joined nor trimmed.
            EXPECT_EQ(c.recorded, in.Resident(lf));
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.cutTo), fixtures::ReadFile(in.Path(lf)));
        } else {
            EXPECT_TRUE(in.Resident(lf).empty());
            // A rejected record takes the file with it, so the download starts from nothing.
            EXPECT_FALSE(Exists(in.Path(lf)));
        }
    }
}

// While a partly written file of the whole size is hashed its record stays, so that a stop then
// loses nothing; cancelled there, the file and its record are left for the next update.
TEST(LooseFileIdentify, ARecordStaysWhileTheFileIsHashedAndACancelKeepsBoth) {
    Install in;
    const fixtures::File& f = in.set.Get("many_small");
    veskLooseFile* lf = in.File(f, "Data/partial.bin");
    lf->action = Action::kVerify;
    Bytes bytes = f.source;
    bytes.back() ^= 0x5a;  // written to the end, the last block not yet over its old bytes
    WriteBytes(in.Path(lf), bytes);
    const std::vector<veskSpan> recorded = {{0, 3000}};
    ASSERT_EQ(veskSuccess, in.storage.ReserveFile(lf->storageKey, f.decodedSize, false));
    ASSERT_EQ(veskSuccess, in.storage.UpdateResidency(lf->storageKey, recorded[0], true));
    const veskAsyncOp op = in.StartIdentify(lf, false);
    ASSERT_TRUE(in.tasks.RunOne());  // opens the file and starts the read
    // The read has been started and the bytes are not yet verified; a process killed at this point
    // must still find its record.
    EXPECT_EQ(recorded, in.Resident(lf));
    // The cancel races with the read, which ends on its own time, so both outcomes below are valid
    // and each is checked in full.
    veskAsyncOpCancel(&in.instance, op);
    const veskResult r = in.Run(op);
    if (r == veskCancelled) {
        EXPECT_EQ(bytes, fixtures::ReadFile(in.Path(lf)));
        EXPECT_EQ(recorded, in.Resident(lf));
    } else {
        // The read had ended before the cancel: the verdict stands, the record kept and the file cut.
        EXPECT_EQ(veskSuccess, r);
        EXPECT_EQ(Action::kResume, lf->action);
        EXPECT_EQ(recorded, in.Resident(lf));
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3000), fixtures::ReadFile(in.Path(lf)));
    }
}

TEST(LooseFileIdentify, ReadOnlyChangesNothing) {
    for (const IdentifyCase& c : IdentifyCases()) {
        SCOPED_TRACE(c.name);
        Install in;
        const fixtures::File& f = in.set.Get(c.fixture);
        veskLooseFile* lf = in.File(f, "Data/Sub/file.bin");
        lf->action = c.incoming;
        c.setup(in, lf, f);
        // Both snapshots are taken after the setup, so what it wrote itself is part of the state
        // to be preserved.
        const auto install = Checksums(in.installDir);
        const auto storage = Checksums(in.storageDir);
        EXPECT_EQ(veskSuccess, in.Identify(lf, true));
        EXPECT_EQ(install, Checksums(in.installDir));
        // The storage folder is compared as well: a read-only run may not record residency or
        // store anything there either.
        EXPECT_EQ(storage, Checksums(in.storageDir));
        EXPECT_TRUE(in.Resident(lf).empty());
        // Without writes only a whole match tells anything; a copy is not made.
        const Action want =
            c.incoming == Action::kInstallSource || c.action == Action::kResume ? Action::kDownload : c.action;
        // The verdict is still put in the record. A target, a patch base and an extractable file
        // are recognized as usual, while the file to resume and the one to copy from the source
        // folder become downloads.
        EXPECT_EQ(want, lf->action);
    }
}

// A file of several read chunks, with blocks that straddle the chunks: the whole-file digest, and
// the block digests carried from one chunk into the next.
TEST(LooseFileIdentify, FilesOfSeveralChunks) {
    Install in;
    // 20 blocks of 1000003 bytes and a last one of 123. The odd block size keeps the block ends
    // away from round chunk sizes.
    fixtures::Bytes data(20 * 1000003 + 123);
    // The shifted term changes the pattern every 4096 bytes. Without it the data would repeat
    // every 256 bytes, and bytes read from a wrong place could go unnoticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i * 131 + (i >> 12));
    void* out = nullptr;
    unsigned outSize = 0;
    veskKey eKey{};
    // The blocks are stored unencoded with a content hash each; the check that contentHashes is
    // not null confirms it before the test relies on them.
    ASSERT_EQ(veskSuccess, veskFileEncode(data.data(), unsigned(data.size()), "b:{ich,1000003*=n}", out, outSize,
                                          eKey, veskFileEncodeFlagNone, nullptr, nullptr));
    fixtures::File f;
    f.eKey = eKey;
    f.decodedSize = unsigned(data.size());
    f.source = data;
    // The encoded bytes are copied before the encoder's buffer is freed on the next line.
    f.encoded.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + outSize);
    veskFileEncodeFree(out);
    unsigned hs = 0;
    veskResult pr;
    veskEncodingHeader* h = veskEncodingHeaderCreate(eKey, 16, f.encoded.data(), outSize, true, hs, &pr);
    ASSERT_NE(nullptr, h);
    ASSERT_NE(nullptr, h->contentHashes);
    // The size is known only after parsing, and StoreHeader needs it to store the header without
    // the blocks.
    f.headerSize = h->HeaderSize();
    veskEncodingHeaderDestroy(h);
    // The header is kept by encoding key, so storing it once serves both files below, which differ
    // in their paths.
    in.StoreHeader(f);
    {
        veskLooseFile* lf = in.File(f, "Data/big.bin");
        WriteBytes(in.Path(lf), data);
        EXPECT_EQ(veskSuccess, in.Identify(lf));
        EXPECT_EQ(Action::kNothing, lf->action);
    }
    {
        // Block 8 holds the first chunk's end; block 20 is the short last one.
        fixtures::Bytes spoilt = data;
        // Block 8 runs from 8000024 up to 9000027, so this byte is inside it; the next one is in
        // the short last block, which starts at 20000060.
        spoilt[8 * 1000003 + 500] ^= 1;
        spoilt[20 * 1000003 + 5] ^= 1;
        veskLooseFile* lf = in.File(f, "Data/big2.bin");
        WriteBytes(in.Path(lf), spoilt);
        EXPECT_EQ(veskSuccess, in.Identify(lf));
        EXPECT_EQ(Action::kResume, lf->action);
        const std::vector<veskSpan> resident = in.Resident(lf);
        // Blocks 0 to 7 and 9 to 19 are good, which gives two runs. The bad last block is cut off
        // and the bad block 8 stays inside the file, unrecorded.
        ASSERT_EQ(2u, resident.size());
        EXPECT_EQ((veskSpan{0, 8 * 1000003}), resident[0]);
        EXPECT_EQ((veskSpan{9 * 1000003, 11 * 1000003}), resident[1]);
        EXPECT_EQ(fixtures::Bytes(spoilt.begin(), spoilt.begin() + 20 * 1000003), fixtures::ReadFile(in.Path(lf)));
    }
}

TEST(LooseFileIdentify, AFileOf4GiBAndMoreNeverMatchesASmallTarget) {
    Install in;
    const fixtures::File& f = in.set.Get("plain_z");
    veskLooseFile* lf = in.File(f, "big.bin");
    WriteBytes(in.Path(lf), f.source);
    // Sparse: the target's bytes, then zeros up to 4 GiB past its size.
    ASSERT_EQ(0, ::truncate(in.Path(lf).c_str(), (off_t(1) << 32) + f.decodedSize));
    EXPECT_EQ(veskSuccess, in.Identify(lf));
    EXPECT_EQ(Action::kDownload, lf->action);
    EXPECT_TRUE(in.Resident(lf).empty());
    EXPECT_FALSE(Exists(in.Path(lf)));
}

TEST(LooseFileIdentify, AFileRemovedBeforeItsCutIsNotRecreatedNorMarked) {
    Install in;
    const fixtures::File& f = in.set.Get("mixed_ich");
    veskLooseFile* lf = in.File(f, "Data/cut.bin");
    // Left alone, this file would end as one to resume, with a cut and two recorded spans. Its
    // removal must turn that into a plain download.
    WriteBytes(in.Path(lf), SpoilBlocks(f));
    in.StoreHeader(f);
    const veskAsyncOp op = in.StartIdentify(lf, false);
    ASSERT_TRUE(in.tasks.RunOne());  // opens the file and starts the read
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The read completes on its own time and then queues the next stage. The test waits for that
    // without running it, so the file is removed after it was read and before it is cut.
    while (in.tasks.Empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(in.tasks.Empty());  // the hashing stage is queued: the file goes now
    // The open descriptor still works after this, so hashing can succeed; a cut by path that
    // created the file, or spans recorded for it, would show in the checks below.
    ASSERT_EQ(0, ::unlink(in.Path(lf).c_str()));
    EXPECT_EQ(veskSuccess, in.Run(op));
    EXPECT_EQ(Action::kDownload, lf->action);
    EXPECT_FALSE(Exists(in.Path(lf)));
    EXPECT_TRUE(in.Resident(lf).empty());
}

// Headers stored from many threads at once, each call answered for its own header: all of them
// read back, and one already stored with another size is stored anew.
TEST(LooseFileOperations, HeadersStoredConcurrentlyAllReadBack) {
    Install in;
    constexpr int kThreads = 8, kEach = 40;
    // The thread number plus one and the index make each of the 320 keys unique, and the first
    // byte is never zero.
    auto keyOf = [](int t, int i) {
        veskKey k{};
        k.bytes[0] = uint8_t(t + 1);
        k.bytes[1] = uint8_t(i);
        k.bytes[15] = 0x5c;
        return k;
    };
    // Sizes run from 20 to 116 bytes. For thread 2 and index 30 it is 20 + 110 % 97 = 33 bytes,
    // filled with 92. Both are computed again when reading back, so nothing has to be shared
    // between threads.
    auto bytesOf = [](int t, int i) { return Bytes(size_t(20 + (t * kEach + i) % 97), uint8_t(t * 31 + i)); };
    const Bytes old(7, 1);
    // Stores 7 bytes under the first key thread 0 will use; that thread then writes 20, and the
    // read below must find the new size.
    ASSERT_EQ(veskSuccess, in.storage.ReserveAndWriteEHeader(keyOf(0, 0), old.data(), uint32_t(old.size())));
    std::vector<std::thread> threads;
    // One counter for each thread, so no lock is needed; they are read after all threads have been
    // joined.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const Bytes b = bytesOf(t, i);
                if (in.storage.ReserveAndWriteEHeader(keyOf(t, i), b.data(), uint32_t(b.size())) != veskSuccess)
                    ++failures[size_t(t)];
            }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, failures[size_t(t)]) << t;
        for (int i = 0; i < kEach; ++i) {
            const Bytes want = bytesOf(t, i);
            uint32_t size = 0;
            ASSERT_EQ(veskSuccess, in.storage.GetEHeaderSize(keyOf(t, i), size)) << t << " " << i;
            ASSERT_EQ(want.size(), size);
            Bytes got(size);
            ASSERT_EQ(veskSuccess, in.storage.ReadEHeader(keyOf(t, i), got.data(), size));
            EXPECT_EQ(want, got) << t << " " << i;
        }
    }
}

// Headers handed over without a wait: each request's done runs once, with its own result, whether a
// posted task or a caller that waits for its own header stores the queue.
TEST(LooseFileOperations, HeadersStoredWithoutWaitingEachCompleteOnce) {
    Install in;
    constexpr int kThreads = 4, kEach = 50;
    // Holds all that a queued write points to. The storage keeps using the key, the bytes and the
    // context after the call has returned, so a request must stay where it is until done has run.
    struct Request {
        veskKey key{};
        Bytes bytes;
        veskEHeaderWrite write;
        std::atomic<int> done{0};
        veskResult result = veskUnknownFailure;
    };
    for (const bool waiterStores : {true, false}) {
        SCOPED_TRACE(waiterStores ? "a waiting caller stores the queue" : "the posted task stores the queue");
        // A deque keeps the earlier requests in place while more are added, and their own
        // addresses are inside their write.
        std::deque<Request> requests;
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kEach; ++i) {
                Request& r = requests.emplace_back();
                // Another first byte for each pass, so headers stored in the first cannot answer
                // for the second.
                r.key.bytes[0] = uint8_t(waiterStores ? 0x40 : 0x80);
                r.key.bytes[1] = uint8_t(t);
                r.key.bytes[2] = uint8_t(i);
                r.bytes = Bytes(size_t(24 + (t * kEach + i) % 61), uint8_t(t * 7 + i));
                r.write = veskEHeaderWrite{&r.key, r.bytes.data(), uint32_t(r.bytes.size()),
                                           [](void* context, veskResult result) {
                                               auto* q = static_cast<Request*>(context);
                                               q->result = result;
                                               // The result is written before the counter is
                                               // raised, so whoever sees the count also finds the
                                               // result.
                                               q->done.fetch_add(1);
                                           },
                                           &r};
            }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    in.storage.ReserveAndWriteEHeaderAsync(requests[size_t(t * kEach + i)].write);
            });
        for (std::thread& th : threads) th.join();
        // Posted tasks run only when this thread pumps them, and it has not yet done so; a count
        // above zero would mean that a caller stored the headers itself.
        for (const Request& r : requests) EXPECT_EQ(0, r.done.load()) << "stored before any writer ran";
        // In this pass a call that waits for its own header finds the queue full and stores it.
        // Its key begins with 0x41, apart from all the requests.
        if (waiterStores) {
            const Bytes own(33, 9);
            veskKey key{};
            key.bytes[0] = 0x41;
            ASSERT_EQ(veskSuccess, in.storage.ReserveAndWriteEHeader(key, own.data(), uint32_t(own.size())));
        }
        // Pumped in both passes. After a waiting caller has emptied the queue the posted task
        // still runs, and it must not complete a request a second time.
        while (in.tasks.RunOne()) {
        }
        for (const Request& r : requests) {
            ASSERT_EQ(1, r.done.load());
            EXPECT_EQ(veskSuccess, r.result);
            uint32_t size = 0;
            ASSERT_EQ(veskSuccess, in.storage.GetEHeaderSize(r.key, size));
            Bytes got(size);
            ASSERT_EQ(veskSuccess, in.storage.ReadEHeader(r.key, got.data(), size));
            EXPECT_EQ(r.bytes, got);
        }
    }
}

// The names climb out at the start, are absolute, or climb out after a subfolder. From the
// installation folder the first and the last lead to escape and b beside it.
TEST(LooseFileOperations, NamesOutsideTheFolderTouchNothing) {
    for (const char* name : {"../escape", "/abs", "a/../../b"}) {
        SCOPED_TRACE(name);
        Install in;
        const fixtures::File& f = in.set.Get("plain_z");
        // The canaries have the right size and wrong bytes, which inside the folder would get them
        // deleted, as in the wrong bytes case above.
        Bytes wrong = f.source;
        wrong[0] ^= 1;
        // Canaries where the names lead, beside the installation and source folders.
        for (const char* c : {"/escape", "/b"}) WriteBytes(in.dir.Path() + c, wrong);
        WriteBytes(in.sourceDir + "/x", f.source);
        // A stored copy gives the extraction something to write, so the name alone can be the
        // reason for its refusal.
        in.Store(f);
        const auto before = Checksums(in.dir.Path());
        for (Action incoming : {Action::kDownload, Action::kInstallSource}) {
            veskLooseFile* lf = in.File(f, name);
            lf->action = incoming;
            EXPECT_EQ(veskInvalidParameter, in.Identify(lf));
            EXPECT_EQ(Action::kDownload, lf->action);
        }
        // Taken before the extraction, so that the comparison below covers the identifications
        // alone.
        const auto afterIdentify = Checksums(in.dir.Path());
        EXPECT_EQ(veskInvalidParameter, in.Extract(in.File(f, name), false));
        EXPECT_TRUE(in.instance.container->IsFileResident(f.eKey));
        for (const char* c : {"/escape", "/b"}) EXPECT_EQ(wrong, fixtures::ReadFile(in.dir.Path() + c));
        // Only the storage's own records may change.
        for (const auto& [path, sum] : before) {
            // True for paths that do not begin with storage/. A file that vanished makes at()
            // throw, which fails the test as well.
            if (path.rfind("storage/", 0) != 0) {
                EXPECT_EQ(sum, afterIdentify.at(path)) << path;
            }
        }
    }
}

// Covers each kind of fixture with the stored copy kept and removed; a new Install each time keeps
// the progress reports apart.
TEST(LooseFileExtract, StoredFilesBecomeTheirDecodedFiles) {
    for (const char* name : {"plain_n", "plain_z", "one_z", "fill_z", "mixed", "mixed_ich", "encrypted_all"}) {
        for (bool keep : {false, true}) {
            SCOPED_TRACE(std::string(name) + (keep ? " kept" : " removed"));
            Install in;
            const fixtures::File& f = in.set.Get(name);
            in.Store(f);
            const veskLooseFile* lf = in.File(f, std::string("Data/x/") + name + ".bin");
            ASSERT_EQ(veskSuccess, in.Extract(lf, keep));
            EXPECT_EQ(f.source, fixtures::ReadFile(in.Path(lf)));
            EXPECT_EQ(keep, in.instance.container->IsFileResident(f.eKey));
            ASSERT_FALSE(in.progress.empty());
            // The first report comes before any work, with 0 done and the full decoded size as
            // total. The total must stay the same in all later ones.
            EXPECT_EQ((std::pair<uint64_t, uint64_t>{0, f.decodedSize}), in.progress.front());
            for (const auto& [done, total] : in.progress) EXPECT_TRUE(done <= total && total == f.decodedSize);
            // A fixture with a header size of 0 has no header to store, so the check applies only
            // to the others.
            if (f.headerSize != 0) {
                EXPECT_TRUE(in.storage.IsEHeaderResident(f.eKey));
            }
        }
    }
}

TEST(LooseFileExtract, AFailedExtractionKeepsTheStoredCopy) {
    Install in;
    const fixtures::File& f = in.set.Get("mixed");
    Bytes spoilt = f.encoded;
    // Past the header, so the header still parses and the failure comes from a block's data.
    spoilt[f.headerSize + 20] ^= 0xff;
    in.Store(f, &spoilt);
    const veskLooseFile* lf = in.File(f, "Data/spoilt.bin");
    // Asked not to keep the stored copy, yet it must survive: it may go only once the decoded file
    // is in place.
    EXPECT_EQ(veskDataError, in.Extract(lf, false));
    EXPECT_TRUE(in.instance.container->IsFileResident(f.eKey));
}

// A re-encoded variant of the content stored in the container (patch kind 2): the file comes from it,
// the variant's stored copy goes, and the header store is left alone.
TEST(LooseFileExtract, AReEncodedVariantIsExtractedInstead) {
    Install in;
    const fixtures::File& f = in.set.Get("mixed_ich");
    void* out = nullptr;
    unsigned outSize = 0;
    veskKey variantKey{};
    ASSERT_EQ(veskSuccess, veskFileEncode(f.source.data(), unsigned(f.source.size()), "b:{4K*=z}", out, outSize,
                                          variantKey, veskFileEncodeFlagNone, nullptr, nullptr));
    // Only the variant is stored. The file's own encoding is not in the container, so a success
    // can come from nothing else.
    ASSERT_EQ(veskSuccess, in.instance.container->ReserveAndWriteFile(variantKey, out, outSize));
    veskFileEncodeFree(out);
    veskLooseFile* lf = in.File(f, "Data/variant.bin");
    lf->replaceable = 1;
    lf->patchKind = 2;
    // Starts as a copy of the file, so content key and decoded size agree. Only the encoding key,
    // encoded size and spec are replaced, as they differ between two encodings of one content.
    lf->baseFile = lf->file;
    lf->baseFile.encodingKey = variantKey;
    lf->baseFile.encodedSize = outSize;
    lf->baseFile.espec = "b:{4K*=z}";
    ASSERT_EQ(veskSuccess, in.Extract(lf, false));
    EXPECT_EQ(f.source, fixtures::ReadFile(in.Path(lf)));
    EXPECT_FALSE(in.instance.container->IsFileResident(variantKey));
    EXPECT_FALSE(in.storage.IsEHeaderResident(variantKey));
    EXPECT_FALSE(in.storage.IsEHeaderResident(f.eKey));
}

TEST(LooseFileExtract, ArgumentsAreChecked) {
    Install in;
    const fixtures::File& f = in.set.Get("plain_z");
    in.Store(f);
    const veskLooseFile* lf = in.File(f, "Data/a.bin");
    // Refused for the missing progress callback, before anything is written or removed: the stored
    // copy is still there and no file has appeared.
    EXPECT_EQ(veskInvalidParameter, in.Extract(lf, false, false));
    EXPECT_TRUE(in.instance.container->IsFileResident(f.eKey));
    EXPECT_FALSE(Exists(in.Path(lf)));
    // Nothing stored: the container's answer.
    const veskLooseFile* missing = in.File(in.set.Get("one_z"), "Data/b.bin");
    // Any failure is accepted here, because the result is passed on from the container.
    EXPECT_NE(veskSuccess, in.Extract(missing, false));
}

}  // namespace
