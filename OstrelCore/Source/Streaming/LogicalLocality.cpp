// Locality of logical byte ranges of files inside streamed archives: a range of a compressed file is
// mapped onto the stored bytes that hold it through the file's I/O stack, then asked or fetched with
// the chunk MD5 records that cover it. When the mapping needs a sector table that is not local yet,
// an asynchronous fetch brings the table in first and finishes in its callback.
#include <algorithm>
#include <memory>

#include "Ostrel/SFileLocality.h"
#include "Ostrel/StorageUnit.h"
#include "Ostrel/Streaming.h"

namespace Ostrel::Streaming {

namespace {
// Answers, counts or fetches a logical range of a file by turning it into a stored range. Each
// public function wraps its file, given by path or by open handle, in a Source and runs a helper
// over it. LocalityHelper::Execute picks the case (patch, whole file, mapped range or plain range)
// and the derived helper supplies the action. The helper owns its Source, except when an
// asynchronous fetch first needs the sector table: then Source and range move to a callback
// object, which maps the range again once the table is in.
int FileLocality(uint64_t archive, const char* name) {
    return archive || name ? SFileFileIsLocal(archive, name) : -1;
}
}  // namespace

// Derived classes fill in the cases; Execute alone decides which one applies. m_entry points into
// the source, so it is valid only as long as the source lives.
class LocalityHelper {
public:
    // Hides whether the file was named by path or by an open handle. A null block entry means the
    // file was not found and makes Execute return false.
    class Source {
    public:
        virtual ~Source() = default;
        // On success replaces a logical offset and length by the stored ones; on failure leaves
        // both as they were.
        virtual bool AdjustForPhysicalAddressSpan(long long& offset, long long& length) = 0;
        virtual const char* GetFilePath() = 0;
        virtual uint64_t GetArchive() = 0;
        virtual const System_SFile::BLOCKENTRY* GetBlockEntry() = 0;
        virtual FileDetails* GetDetails() = 0;
        virtual Ostrel::File::StreamRecord* GetArchiveFileHandle() = 0;
        virtual Ostrel::File::StreamRecord* GetFileHandle() = 0;

        // Handed to GetPhysicalAddressSpan as its check argument. Blocking fetches clear it before
        // the helper runs.
        uint8_t checkLocality = 1;

    protected:
        // Works on local copies and writes back only on success. The retry after the sector table
        // has arrived depends on that, because it starts from the same logical range.
        static bool Span(HSFILERecord* record, bool check, long long& offset, long long& length) {
            if (!record || !record->get() || !record->get()->stack) return false;
            int64_t start = offset;
            // The span call takes a 32-bit count, so the length is capped at 0x7FFFFFFF before the
            // cast; a plain cast of a larger value could turn negative.
            int32_t count = static_cast<int32_t>(std::min<long long>(length, 0x7FFFFFFF));
            if (!record->GetPhysicalAddressSpan(&start, &count, check)) return false;
            offset = start;
            length = count;
            return true;
        }
    };

    // Looks up the details at once but opens the file only when a range has to be mapped, since
    // only the mapping needs the I/O stack of an open file.
    class PathSource : public Source {
    public:
        PathSource(uint64_t archive, const char* path) : m_archive(archive), m_path(path ? path : "") {
            m_found = GetFileDetails(archive, path, Ostrel::Util::Digest<16>::k_invalid, 0, m_details);
        }
        ~PathSource() override {
            // Only a file opened by this source is closed, and only when the source dies, so
            // repeated mappings share one open.
            if (m_open) SFileCloseFile(m_open);
        }
        bool AdjustForPhysicalAddressSpan(long long& offset, long long& length) override {
            if (!m_open &&
                !SFileOpenFileEx(m_archive, m_path.c_str(), Ostrel::Util::Digest<16>::k_invalid, 0, &m_open)) {
                // Reset after a failed open, so the destructor has nothing to close and a later
                // call tries the open again.
                m_open = nullptr;
                return false;
            }
            return Span(m_open, checkLocality != 0, offset, length);
        }
        const char* GetFilePath() override { return m_path.c_str(); }
        uint64_t GetArchive() override { return m_archive; }
        const System_SFile::BLOCKENTRY* GetBlockEntry() override { return m_found ? &m_details.entry : nullptr; }
        FileDetails* GetDetails() override { return &m_details; }
        Ostrel::File::StreamRecord* GetArchiveFileHandle() override { return m_details.archiveStream; }
        // A path source knows just the archive's stream; helpers that ask for the file's own
        // stream get null and take their next branch.
        Ostrel::File::StreamRecord* GetFileHandle() override { return nullptr; }

    private:
        FileDetails m_details;
        bool m_found = false;
        HSFILERecord* m_open = nullptr;
        uint64_t m_archive;
        std::string m_path;
    };

    // Borrows the caller's record and never closes it. In an asynchronous fetch the source can
    // outlive the call that made it, so the file has to stay open until the callback has run.
    class HSFileSource : public Source {
    public:
        explicit HSFileSource(HSFILERecord* record) : m_record(record) {
            Ostrel::Strova::SvaHandleRecord* r = record ? record->get() : nullptr;
            // With no record the details keep their defaults and GetBlockEntry returns null, which
            // ends Execute early.
            if (!r) return;
            // The handle stored in the file record wins; the archive's own handle is the fallback,
            // and 0 means the file has no archive.
            m_details.archive = r->archiveHandle ? r->archiveHandle : (r->archive ? r->archive->handle : 0);
            m_details.entry = r->block;
            if (r->archive && r->archive->archiveFile && r->archive->archiveFile->get()) {
                m_details.archiveStream = r->archive->archiveFile->get()->stream;
                m_details.archiveBase = r->archive->archiveFile->get()->userDataOffset;
            }
            if (r->archive) m_details.md5ChunkSize = static_cast<int32_t>(r->archive->header.MD5ChunkSize());
        }
        bool AdjustForPhysicalAddressSpan(long long& offset, long long& length) override {
            return Span(m_record, checkLocality != 0, offset, length);
        }
        const char* GetFilePath() override { return m_record && m_record->get() ? m_record->get()->Name() : ""; }
        uint64_t GetArchive() override { return m_details.archive; }
        const System_SFile::BLOCKENTRY* GetBlockEntry() override {
            return m_record && m_record->get() ? &m_details.entry : nullptr;
        }
        FileDetails* GetDetails() override { return &m_details; }
        Ostrel::File::StreamRecord* GetArchiveFileHandle() override { return m_details.archiveStream; }
        // The stream of the file itself, which the helpers try when there is no archive stream.
        Ostrel::File::StreamRecord* GetFileHandle() override {
            return m_record && m_record->get() ? m_record->get()->stream : nullptr;
        }

    private:
        HSFILERecord* m_record;
        FileDetails m_details;
    };

    LocalityHelper(Source* source, long long offset, long long length)
        : m_source(source), m_entry(source ? source->GetBlockEntry() : nullptr), m_offset(offset), m_length(length) {}
    // Deletes the source; after TakeOver the pointer is null and this does nothing.
    virtual ~LocalityHelper() { delete m_source; }

    virtual bool HandleDeltaFile() = 0;
    virtual bool HandleFullFileRange() = 0;
    virtual bool HandleOffsetOutOfRange() = 0;
    virtual bool HandlePhysicalAddressSpanFailure() { return false; }
    virtual bool PerformPrimaryOperation() = 0;

    // The order of the tests matters: a patch is handled before its sizes are looked at, and a
    // request for the whole file skips the mapping, so it needs no sector table.
    virtual bool Execute() {
        if (!m_source || !m_entry) return false;
        if (m_entry->isDelta) return HandleDeltaFile();
        if (m_offset == 0 && m_length == static_cast<long long>(m_entry->fileSize)) return HandleFullFileRange();
        // With any of these flag bits set, logical and stored offsets differ and the range must be
        // mapped. Without them the logical range is used as the stored one.
        if (m_entry->flags & 0x0000FF00u) {
            if (m_source->AdjustForPhysicalAddressSpan(m_offset, m_length)) return PerformPrimaryOperation();
            // A handler that returns true lets the primary operation run after all; the default
            // returns false and ends here.
            return HandlePhysicalAddressSpanFailure() && PerformPrimaryOperation();
        }
        const long long rest = static_cast<long long>(m_entry->fileSize) - m_offset;
        if (rest <= 0) return HandleOffsetOutOfRange();
        // Clips to the end of the file: offset 900 and length 300 in a file of 1000 bytes leave
        // 100, while offset 1000 leaves nothing and went to HandleOffsetOutOfRange.
        m_length = std::min(m_length, rest);
        return PerformPrimaryOperation();
    }

protected:
    StoredFileSpan Span() const { return m_source->GetDetails()->Span(); }

    Source* m_source;
    const System_SFile::BLOCKENTRY* m_entry;
    long long m_offset;
    long long m_length;
};

namespace {

// Answers yes or no without starting a fetch. Only a locality of exactly 1 counts as local, so the
// -1 for a request with neither archive nor name is a no.
class IsLogicalLocalHelper : public LocalityHelper {
public:
    using LocalityHelper::LocalityHelper;
    bool HandleDeltaFile() override { return FileLocality(m_source->GetArchive(), m_source->GetFilePath()) == 1; }
    bool HandleFullFileRange() override {
        if (m_source->GetArchiveFileHandle()) return FileLocality(m_source->GetArchive(), m_source->GetFilePath()) == 1;
        if (Ostrel::File::StreamRecord* own = m_source->GetFileHandle()) return IsLocal(own, m_offset, m_length) == 1;
        return false;
    }
    // A range past the end holds no bytes that could be missing.
    bool HandleOffsetOutOfRange() override { return true; }
    bool PerformPrimaryOperation() override {
        if (Ostrel::File::StreamRecord* s = m_source->GetArchiveFileHandle())
            return IsStoredRangeLocal(s, Span(), m_offset, m_length);
        if (Ostrel::File::StreamRecord* own = m_source->GetFileHandle()) return IsLocal(own, m_offset, m_length) == 1;
        return true;
    }
};

// Adds to the caller's two counters and does not clear them, so several files can be summed; the
// caller sets the starting values. If Execute fails early, both stay as they were.
class GetIsLogicalLocalAmountHelper : public LocalityHelper {
public:
    GetIsLogicalLocalAmountHelper(Source* source, long long offset, long long length, long long* local,
                                  long long* total)
        : LocalityHelper(source, offset, length), m_local(local), m_total(total) {}
    bool HandleDeltaFile() override { return CountWholeFile(); }
    bool HandleFullFileRange() override { return CountWholeFile(); }
    bool HandleOffsetOutOfRange() override { return true; }
    bool PerformPrimaryOperation() override {
        // Only a stream with a streamUnit can lack bytes; without one the whole range counts as
        // local. For a mapped range the amounts are stored bytes, so the total can differ from the
        // length asked for.
        if (Ostrel::File::StreamRecord* s = m_source->GetArchiveFileHandle(); s && s->streamUnit) {
            GetStoredRangeLocalAmount(s, Span(), m_offset, m_length, *m_local, *m_total);
        } else if (Ostrel::File::StreamRecord* own = m_source->GetFileHandle(); own && own->streamUnit) {
            *m_local += GetIsLocalAmount(own, m_offset, m_length);
            *m_total += m_length;
        } else {
            *m_local += m_length;
            *m_total += m_length;
        }
        return true;
    }

private:
    // The whole file and patch cases count the content's range, without the MD5 list.
    bool CountWholeFile() {
        const long long length = static_cast<long long>(m_entry->fileSize);
        // Starts as fully local and is replaced only if a streamed source can give a real amount.
        long long a = length;
        if (Ostrel::File::StreamRecord* s = m_source->GetArchiveFileHandle(); s && s->streamUnit) {
            a = GetIsLocalAmount(s, Span().position, length);
        } else if (Ostrel::File::StreamRecord* own = m_source->GetFileHandle(); own && own->streamUnit) {
            a = GetIsLocalAmount(own, 0, length);
        }
        *m_local += a;
        *m_total += length;
        return true;
    }
    long long* m_local;
    long long* m_total;
};

}  // namespace

// Fetches the range, blocking or with a callback. If an asynchronous request cannot be mapped yet,
// the work moves to a copy of this helper held by MakeLogicalLocalCallback.
class MakeLogicalLocalHelper : public LocalityHelper {
public:
    MakeLogicalLocalHelper(Source* source, long long offset, long long length, bool blocking, MakeLocalParams* params,
                           CompletionCallback* callback, void* userData)
        : LocalityHelper(source, offset, length), m_blocking(blocking), m_params(params), m_callback(callback),
          m_userData(userData) {}

    bool Execute() override {
        // The caller's callback is held for the whole call, so it cannot complete while requests
        // are still being issued. A failure is written to m_result before the hold is given back.
        if (m_callback) m_callback->Acquire();
        const bool r = LocalityHelper::Execute();
        if (m_callback) {
            if (!r) m_callback->m_result = false;
            m_callback->Release();
        }
        return r;
    }
    bool HandleDeltaFile() override {
        // A patch ignores the requested range and fetches its whole chain.
        return DoMakeLocalChain(m_blocking, *m_source->GetDetails(), m_source->GetFilePath(), m_params, m_callback,
                                m_userData);
    }
    bool HandleFullFileRange() override {
        // The offset is 0 here, so the stored size is enough: a file of 1000 bytes stored in 400
        // fetches stored bytes 0 to 399 without any mapping.
        m_length = static_cast<long long>(m_entry->compressedSize);
        return PerformPrimaryOperation();
    }
    bool HandleOffsetOutOfRange() override { return true; }
    bool HandlePhysicalAddressSpanFailure() override;
    bool PerformPrimaryOperation() override {
        // The source is null after TakeOver; the callback object has the work now, and this helper
        // reports success without touching m_entry.
        if (!m_source) return true;
        if (Ostrel::File::StreamRecord* s = m_source->GetArchiveFileHandle()) {
            return MakeStoredRangeLocal(s, Span(), m_offset, m_length, m_blocking, m_params, m_callback, m_userData);
        }
        Ostrel::File::StreamRecord* own = m_source->GetFileHandle();
        // The blocking form finishes before it returns and gets no callback; the asynchronous one
        // gets no params.
        return m_blocking ? MakeLocalBlocking(own, m_offset, m_length, m_params, m_userData)
                          : MakeLocal(own, m_offset, m_length, m_callback, m_userData);
    }

    // The whole-chain fetch of a patch lives with the whole-file functions.
    static bool DoMakeLocalChain(bool blocking, FileDetails& d, const char* name, MakeLocalParams* params,
                                 CompletionCallback* callback, void* userData) {
        return SFileMakeFileLocal(d.archive, name, 0, static_cast<long long>(d.entry.compressedSize), blocking, params,
                                  callback, userData);
    }

    // A copy that takes over the source, for the callback that finishes after the table came in.
    MakeLogicalLocalHelper* TakeOver(CompletionCallback* callback) {
        // Takes the current m_offset and m_length, which are still logical because the mapping
        // failed without changing them.
        auto* copy = new MakeLogicalLocalHelper(m_source, m_offset, m_length, false, nullptr, callback, m_userData);
        // Clearing the pointer leaves one owner; otherwise both destructors would delete the
        // source.
        m_source = nullptr;
        return copy;
    }

    bool m_blocking;
    MakeLocalParams* m_params;
    CompletionCallback* m_callback;
    void* m_userData;
    friend class MakeLogicalLocalCallback;
};

// Waits for the sector table, then maps the range and starts the real fetch. It deletes itself at
// the end of Callback, so it must come from new and must not be touched after its last hold is
// released.
class MakeLogicalLocalCallback : public CompletionCallback {
public:
    explicit MakeLogicalLocalCallback(CompletionCallback* inner) : m_inner(inner) {
        // Keeps the caller's callback pending until the second stage has been started; Callback
        // gives this hold back.
        if (m_inner) m_inner->Acquire();
    }
    // The helper owns the source, so a file opened for the mapping is closed here as well.
    ~MakeLogicalLocalCallback() override { delete m_helper; }

    void Callback() override {
        bool r = m_result;
        if (m_inner) m_inner->m_result = r;
        if (!m_inner && !r) {
            delete this;
            return;
        }
        if (r) {
            // The same mapping that failed before is tried again now that the table is in, and the
            // fetch then uses the stored range. PerformPrimaryOperation is called directly, not
            // through Execute, as the hold on m_inner already covers it.
            r = m_helper->m_source &&
                m_helper->m_source->AdjustForPhysicalAddressSpan(m_helper->m_offset, m_helper->m_length) &&
                m_helper->PerformPrimaryOperation();
            if (!m_inner) {
                delete this;
                return;
            }
            if (!r) m_inner->m_result = false;
        }
        // Released only after the data fetch was started, so the caller's callback cannot complete
        // between the two stages.
        m_inner->Release();
        delete this;
    }

    MakeLogicalLocalHelper* m_helper = nullptr;
    CompletionCallback* m_inner;
};

bool MakeLogicalLocalHelper::HandlePhysicalAddressSpanFailure() {
    // A blocking request was already allowed to read the table during the mapping, so a second
    // attempt would gain nothing.
    if (m_blocking) return false;
    Ostrel::File::StreamRecord* s = m_source->GetArchiveFileHandle();
    const System_SFile::BLOCKENTRY& e = *m_entry;
    const uint64_t archive = m_source->GetArchive();
    System_SFile::ARCHIVEREC* rec = System_SFile::GetArchivePtr(archive, true);
    const uint32_t sectorSize = rec ? rec->sectorSize : 0;
    // Gives back the reference taken by GetArchivePtr; sectorSize was copied before that, as the
    // record may go away afterwards.
    if (rec) rec->RemoveInternalArchiveRef();
    if (!s || sectorSize == 0) return false;
    // Computed before TakeOver, because e refers to an entry inside the source, which the callback
    // may delete later.
    const long long n = static_cast<long long>(e.fileSize / sectorSize);
    auto* callback = new MakeLogicalLocalCallback(m_callback);
    // An extra hold while the request is being issued: without it the callback could run and
    // delete itself before m_helper is set or the call returns.
    callback->Acquire();
    callback->m_helper = TakeOver(m_callback);
    // The table (n + 3 words) with the MD5 records that cover it.
    const bool ok = MakeStoredRangeLocal(s, callback->m_helper->Span(), 0, 4 * n + 12, false, nullptr, callback,
                                         m_userData);
    // The callback may be gone after this line, which is why the result was saved in ok first.
    callback->Release();
    // This helper keeps no source: its primary operation answers true and the callback finishes.
    return ok;
}

}  // namespace Ostrel::Streaming

using Ostrel::Streaming::CompletionCallback;
using Ostrel::Streaming::LocalityHelper;
using Ostrel::Streaming::MakeLocalParams;
using Ostrel::Streaming::MakeLogicalLocalHelper;

bool SFileLogicalFileIsLocal(uint64_t archive, const char* name, long long offset, long long length) {
    // Until streaming is ready, every file is reported as local.
    if (!Ostrel::Streaming::s_streamingReady) return true;
    Ostrel::Streaming::IsLogicalLocalHelper helper(new LocalityHelper::PathSource(archive, name), offset, length);
    return helper.Execute();
}

bool SFileMakeLogicalFileLocal(uint64_t archive, const char* name, long long offset, long long length, bool blocking,
                               MakeLocalParams* params, CompletionCallback* callback, void* userData) {
    auto* source = new LocalityHelper::PathSource(archive, name);
    // A blocking fetch may read the sector table, and so fetch it, to map the range.
    if (blocking) source->checkLocality = 0;
    // Lives on the stack even for an asynchronous fetch: what has to survive the call was moved
    // out by TakeOver.
    MakeLogicalLocalHelper helper(source, offset, length, blocking, params, callback, userData);
    return helper.Execute();
}

bool SFileMakeLogicalFileLocal(HSFILERecord* file, long long offset, long long length, bool blocking,
                               MakeLocalParams* params, CompletionCallback* callback, void* userData) {
    // Returns before the callback is acquired, so for a null or closed file the false result is
    // the only notice.
    if (!file || !file->get()) return false;
    auto* source = new LocalityHelper::HSFileSource(file);
    if (blocking) source->checkLocality = 0;
    MakeLogicalLocalHelper helper(source, offset, length, blocking, params, callback, userData);
    return helper.Execute();
}

void SFileGetIsLogicalLocalAmount(uint64_t archive, const char* name, long long offset, long long length,
                                  long long& local, long long& total) {
    Ostrel::Streaming::GetIsLogicalLocalAmountHelper helper(new LocalityHelper::PathSource(archive, name), offset,
                                                            length, &local, &total);
    // The result is dropped; a file that is not found leaves both counters unchanged.
    helper.Execute();
}

void SFileGetIsLogicalLocalAmount(HSFILERecord* file, long long offset, long long length, long long& local,
                                  long long& total) {
    // Without an open file nothing is added to either counter.
    if (!file || !file->get()) return;
    Ostrel::Streaming::GetIsLogicalLocalAmountHelper helper(new LocalityHelper::HSFileSource(file), offset, length,
                                                            &local, &total);
    helper.Execute();
}
