// Locality of files inside streamed archives: a file's physical span is its stored bytes plus the
// chunk MD5 list behind them, in the archive's own (streamed) file. A patch is local only when every
// link of its chain is.
#include "Ostrel/SFileLocality.h"

#include <algorithm>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/Manifest.h"
#include "Ostrel/PartialFile.h"
#include "Ostrel/StorageUnit.h"
#include "Ostrel/StrovaDelta.h"
#include "Ostrel/Streaming.h"

namespace Ostrel::Streaming {

using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;

namespace {

Ostrel::File::StreamRecord* ArchiveStream(const ARCHIVEREC* rec) {
    return rec && rec->archiveFile && rec->archiveFile->get() ? rec->archiveFile->get()->stream : nullptr;
}

int64_t ArchiveBase(const ARCHIVEREC* rec) {
    return rec && rec->archiveFile && rec->archiveFile->get() ? rec->archiveFile->get()->userDataOffset : 0;
}

void FillFromRecord(FileDetails& d, const ARCHIVEREC* rec) {
    d.archiveStream = ArchiveStream(rec);
    d.archiveBase = ArchiveBase(rec);
    d.md5ChunkSize = rec ? static_cast<int32_t>(rec->header.MD5ChunkSize()) : 0;
}

uint32_t BlockCount(const ARCHIVEREC* rec) {
    return rec->packedBlocks ? rec->packedBlocks->entryCount : static_cast<uint32_t>(rec->blocks.size());
}

long long SpanLength(const FileDetails& d) { return PhysicalSpanLength(d.Span()); }

}  // namespace

StoredFileSpan FileDetails::Span() const {
    StoredFileSpan s;
    s.position = entry.position + archiveBase;
    s.storedSize = static_cast<int64_t>(entry.compressedSize);
    s.md5ChunkSize = md5ChunkSize;
    return s;
}

bool GetFileDetails(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, unsigned flags,
                    FileDetails& details) {
    ARCHIVEREC* rec = nullptr;
    uint64_t handle = 0;
    if (!name || !SFileGetFileDetails(archive, name, md5, flags, &handle, &rec, &details.entry) || !rec) return false;
    details.archive = handle ? handle : rec->handle;
    FillFromRecord(details, rec);
    rec->RemoveInternalArchiveRef();
    return true;
}

int NextLinkInPatchChain(FileDetails& details, const char* name) {
    if (!details.entry.isDelta) return 0;
    HSFILERecord* file = nullptr;
    Ostrel::Util::Digest<16> md5;
    std::memcpy(md5.bytes, details.entry.md5, 16);
    if (!SFileOpenFileEx(details.archive, name, md5, 0x2000, &file) || !file || !file->get()) {
        if (file) SFileCloseFile(file);
        return 2;
    }
    Ostrel::Util::Digest<16> source{}, patched{};
    const bool chained = Ostrel::Strova::GetPatchChainInfo(file, &source, &patched);
    SFileCloseFile(file);
    if (!chained || source == patched) return 2;
    ARCHIVEREC* rec = nullptr;
    uint64_t handle = 0;
    if (!SFileGetFileDetails(details.archive, name, source, 0x1000, &handle, &rec, &details.entry) || !rec) return 2;
    details.archive = handle ? handle : rec->handle;
    FillFromRecord(details, rec);
    rec->RemoveInternalArchiveRef();
    return 1;
}

namespace {

// Step 2 of a whole-file question: every link of the chain must be local.
int ChainLocality(FileDetails& d, const char* name) {
    for (;;) {
        if (IsLocal(d.archiveStream, d.Span().position, SpanLength(d)) == 0) return 0;
        if (!d.entry.isDelta) return 1;
        if (NextLinkInPatchChain(d, name) != 1) return -1;
    }
}

int GetFileLocality(uint64_t archive, const char* name) {
    FileDetails d;
    if (!GetFileDetails(archive, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return -1;
    return ChainLocality(d, name);
}

class DeltaCompletionCallback : public CompletionCallback {
public:
    DeltaCompletionCallback(const FileDetails& details, const char* name, CompletionCallback* inner, void* userData,
                            bool takeReference)
        : m_details(details), m_name(name), m_inner(inner), m_userData(userData) {
        if (m_inner && takeReference) m_inner->Acquire();
    }

    void Callback() override {
        const bool r = m_result;
        if (m_inner) m_inner->m_result = r;
        if (!m_inner && !r) {
            delete this;
            return;
        }
        if (r && NextLinkInPatchChain(m_details, m_name.c_str()) == 1) {
            // The chain's reference of the inner callback moves on to the next link.
            auto* next = new DeltaCompletionCallback(m_details, m_name.c_str(), m_inner, m_userData, false);
            const StoredFileSpan s = m_details.Span();
            MakeLocal(m_details.archiveStream, s.position, PhysicalSpanLength(s), next, m_userData);
            delete this;
            return;
        }
        if (m_inner) m_inner->Release();
        delete this;
    }

private:
    FileDetails m_details;
    std::string m_name;
    CompletionCallback* m_inner;
    void* m_userData;
};

bool DoMakeLocal(bool blocking, FileDetails& d, const char* name, MakeLocalParams* params,
                 CompletionCallback* callback, void* userData) {
    if (blocking) {
        int link;
        do {
            const bool r = MakeLocalBlocking(d.archiveStream, d.Span().position, SpanLength(d), params, userData);
            if (!r || (params && params->result == 1)) return r;
            link = NextLinkInPatchChain(d, name);
        } while (link == 1);
        return link == 0;
    }
    auto* chain = new DeltaCompletionCallback(d, name, callback, userData, true);
    return MakeLocal(d.archiveStream, d.Span().position, SpanLength(d), chain, userData);
}

// The details of an open file, as its record knows them.
bool DetailsOfRecord(HSFILERecord* file, FileDetails& d) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r) return false;
    d.archive = r->archiveHandle ? r->archiveHandle : (r->archive ? r->archive->handle : 0);
    d.entry = r->block;
    if (r->archive) {
        FillFromRecord(d, r->archive);
        if (!d.archiveStream) d.archiveStream = r->stream;
    } else {
        d.archiveStream = r->stream;
    }
    return true;
}

void CountWhole(Ostrel::File::StreamRecord* stream, const StoredFileSpan& s, long long& local, long long& total) {
    const long long n = PhysicalSpanLength(s);
    local += IsStreamedFile(stream) ? GetIsLocalAmount(stream, s.position, n) : n;
    total += n;
}

}  // namespace

bool IsArchiveComplete(uint64_t archive) {
    ARCHIVEREC* rec = System_SFile::GetArchivePtr(archive, true);
    if (!rec) return false;
    int64_t size = -1;
    Ostrel::Strova::SvaHandleRecord* file = rec->archiveFile ? rec->archiveFile->get() : nullptr;
    if (!file || !System_Strova::GetFileSize(file, &size)) size = -1;
    const int64_t base = ArchiveBase(rec);
    const int64_t a = static_cast<int64_t>(rec->header.Version() >= 2 ? rec->header.ArchiveSize64()
                                                                       : rec->header.U32(0x08));
    bool complete = false;
    if (size >= 0 && size == base + a) {
        complete = true;
    } else if (size > base + a) {
        // The file runs on past the archive into a partial-file tail that must say all is present.
        complete = Ostrel::Storage::PartialFile::FileIsCompletePartialFile(file->stream, base + a, size);
    }
    rec->RemoveInternalArchiveRef();
    return complete;
}

}  // namespace Ostrel::Streaming

using namespace Ostrel::Streaming;
using System_SFile::ARCHIVEREC;

int SFileFileIsLocal(const char* name) { return SFileFileIsLocal(uint64_t(0), name); }

int SFileFileIsLocal(uint64_t archive, const char* name) {
    if (!s_streamingReady) return 1;
    return GetFileLocality(archive, name);
}

int SFileFileIsLocal(const char* archivePath, const char* name) {
    if (!s_streamingReady) return 1;
    const uint64_t h = archivePath ? SFileGetArchiveHandle(archivePath) : 0;
    if (!h) return 1;
    return GetFileLocality(h, name);
}

int SFileFileIsLocal(uint64_t archive, unsigned blockIndex) {
    ARCHIVEREC* rec = System_SFile::GetArchivePtr(archive, true);
    if (!rec) return 1;
    // A view's tables are those of the archive it was opened on.
    while (rec->parentHandle) {
        ARCHIVEREC* parent = System_SFile::GetArchivePtr(rec->parentHandle, true);
        if (!parent) break;
        rec->RemoveInternalArchiveRef();
        rec = parent;
    }
    int result = -1;
    if (blockIndex < BlockCount(rec)) {
        FileDetails d;
        d.entry = rec->GetBlockEntry(blockIndex);
        FillFromRecord(d, rec);
        result = IsLocal(d.archiveStream, d.Span().position, PhysicalSpanLength(d.Span()));
    }
    rec->RemoveInternalArchiveRef();
    return result;
}

int SFileFileIsLocal(HSFILERecord* file, bool singleLink) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r) return 1;
    if (!singleLink && r->block.isDelta) {
        const uint64_t archive = r->archiveHandle ? r->archiveHandle : (r->archive ? r->archive->handle : 0);
        FileDetails d;
        if (!GetFileDetails(archive, r->Name(), Ostrel::Util::Digest<16>::k_invalid, 0, d)) return -1;
        return ChainLocality(d, r->Name());
    }
    const int64_t position = r->block.position;
    const int64_t stored = static_cast<int64_t>(r->block.compressedSize);
    Ostrel::File::StreamRecord* archiveStream = ArchiveStream(r->archive);
    if (archiveStream && archiveStream->streamUnit) {
        StoredFileSpan s{position + ArchiveBase(r->archive), stored,
                         static_cast<int32_t>(r->archive->header.MD5ChunkSize())};
        return IsLocal(archiveStream, s.position, PhysicalSpanLength(s));
    }
    if (r->stream && r->stream->streamUnit) return IsLocal(r->stream, position, stored);
    return 1;
}

bool SFileFileIsLocal(uint64_t archive, const char* name, long long offset, long long length) {
    long long local = 0, total = 0;
    SFileGetIsLocalAmount(archive, name, offset, length, local, total);
    return local >= total;
}

void SFileGetIsLocalAmount(uint64_t archive, const char* name, long long offset, long long length, long long& local,
                           long long& total) {
    FileDetails d;
    if (!GetFileDetails(archive, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return;
    // The stored range with the MD5 records of its chunks, in the list behind the stored bytes.
    GetStoredRangeLocalAmount(d.archiveStream, d.Span(), offset, length, local, total);
}

void SFileGetIsLocalAmount(ARCHIVEREC* archive, System_SFile::BLOCKENTRY& entry, long long& local, long long& total) {
    if (!archive) return;
    FileDetails d;
    d.entry = entry;
    FillFromRecord(d, archive);
    CountWhole(d.archiveStream, d.Span(), local, total);
}

void SFileGetIsLocalAmount(const char* name, long long& local, long long& total) {
    SFileGetIsLocalAmount(uint64_t(0), name, local, total);
}

void SFileGetIsLocalAmount(uint64_t archive, const char* name, long long& local, long long& total) {
    FileDetails d;
    if (!GetFileDetails(archive, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return;
    CountWhole(d.archiveStream, d.Span(), local, total);
}

void SFileGetIsLocalAmount(HSFILERecord* file, long long& local, long long& total) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r || !r->archive) return;
    if (r->blockIndex >= BlockCount(r->archive)) return;
    System_SFile::BLOCKENTRY entry = r->archive->GetBlockEntry(r->blockIndex);
    SFileGetIsLocalAmount(r->archive, entry, local, total);
}

void SFileGetTotalIsLocalAmount(long long& local, long long& total) {
    ManifestInfo* manifest = ManifestInfo::Get();
    if (!manifest) return;
    int64_t l = 0, t = 0;
    manifest->m_storageTracker.GetTotalIsLocalAmount(l, t);
    local = l;
    total = t;
}

bool SFileIsStreamingPart(const char* path) {
    Ostrel::File::StreamRecord* stream = nullptr;
    if (!path || !Ostrel::File::Open(path, 0x1005, stream)) return false;
    const bool part = Ostrel::Storage::PartialFile::FileHasPartHeader(stream);
    Ostrel::File::Close(stream);
    return part;
}

bool SFileIsPatched(HSFILERecord* file) { return file && file->get() && file->get()->block.isDelta; }

bool SFileMakeFileRemote(const char* name) { return SFileMakeFileRemote(uint64_t(0), name); }

bool SFileMakeFileRemote(uint64_t archive, const char* name) {
    FileDetails d;
    if (!GetFileDetails(archive, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return false;
    return MakeRemote(d.archiveStream, d.Span().position, PhysicalSpanLength(d.Span()));
}

bool SFileMakeFileLocal(const char* name, bool blocking, MakeLocalParams* params, CompletionCallback* callback,
                        void* userData) {
    FileDetails d;
    if (!GetFileDetails(0, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return false;
    return DoMakeLocal(blocking, d, name, params, callback, userData);
}

bool SFileMakeFileLocal(const char* archivePath, const char* name, bool blocking, MakeLocalParams* params,
                        CompletionCallback* callback, void* userData) {
    const uint64_t h = archivePath ? SFileGetArchiveHandle(archivePath) : 0;
    FileDetails d;
    if (!h || !GetFileDetails(h, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return false;
    return DoMakeLocal(blocking, d, name, params, callback, userData);
}

bool SFileMakeFileLocal(HSFILERecord* file, bool blocking, MakeLocalParams* params, CompletionCallback* callback,
                        void* userData) {
    if (!file) return false;
    FileDetails d;
    if (!DetailsOfRecord(file, d) || !d.archiveStream || d.entry.compressedSize == 0) return true;
    return DoMakeLocal(blocking, d, file->get()->Name(), params, callback, userData);
}

bool SFileMakeFileLocal(uint64_t archive, unsigned blockIndex, long long offset, long long length, bool blocking) {
    ARCHIVEREC* rec = System_SFile::GetArchivePtr(archive, true);
    if (!rec) return true;
    bool ok = false;
    if (blockIndex < BlockCount(rec)) {
        FileDetails d;
        d.entry = rec->GetBlockEntry(blockIndex);
        FillFromRecord(d, rec);
        const StoredFileSpan s = d.Span();
        const long long n = std::min<long long>(length, PhysicalSpanLength(s));
        ok = blocking ? MakeLocalBlocking(d.archiveStream, s.position + offset, n, nullptr, nullptr)
                      : MakeLocal(d.archiveStream, s.position + offset, n, nullptr, nullptr);
    }
    rec->RemoveInternalArchiveRef();
    return ok;
}

bool SFileMakeFileLocal(uint64_t archive, const char* name, long long offset, long long length, bool blocking,
                        MakeLocalParams* params, CompletionCallback* callback, void* userData) {
    ARCHIVEREC* rec = System_SFile::GetArchivePtr(archive, true);
    if (archive && !rec) return false;
    if (rec) rec->RemoveInternalArchiveRef();
    FileDetails d;
    if (!GetFileDetails(archive, name, Ostrel::Util::Digest<16>::k_invalid, 0, d)) return false;
    if (d.entry.isDelta) return DoMakeLocal(blocking, d, name, params, callback, userData);
    // Past the stored bytes there is nothing to fetch: the callback runs now with result true.
    return MakeStoredRangeLocal(d.archiveStream, d.Span(), offset, length, blocking, params, callback, userData);
}

bool SFileMakeFileLocalPartial(HSFILERecord* file, long long offset, long long length, bool blocking,
                               MakeLocalParams* params, CompletionCallback* callback, void* userData) {
    Ostrel::Strova::SvaHandleRecord* r = file ? file->get() : nullptr;
    if (!r || r->block.compressedSize == 0) return false;
    Ostrel::File::StreamRecord* stream = ArchiveStream(r->archive);
    const long long start = r->block.position + ArchiveBase(r->archive) + offset;
    const long long n = std::min<long long>(static_cast<long long>(r->block.compressedSize) - offset, length);
    return blocking ? MakeLocalBlocking(stream, start, n, params, userData)
                    : MakeLocal(stream, start, n, callback, userData);
}

bool SFileRegisterLocalPart(const char* path) { return RegisterLocalPart(path, nullptr, nullptr, nullptr); }
