// Error handlers of stored files and repair on demand: damaged ranges of a streamed archive are
// marked remote, so that the streaming layer fetches them again, and read again; every step goes to
// the repair log and to the optional report callbacks.
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "Ostrel/File.h"
#include "Ostrel/Log.h"
#include "Ostrel/SFileStreaming.h"
#include "Ostrel/SVAGlobals.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StrovaRepair.h"
#include "Ostrel/String.h"

namespace Ostrel::Repair {

namespace {
constexpr const char* k_repairLog = "Logs/repair-on-demand.log";
// These three pointers are shared by the whole program and start out null, which means that nobody
// listens. No lock guards them here.
StartCallback s_start = nullptr;
FailCallback s_fail = nullptr;
SuccessCallback s_success = nullptr;
}  // namespace

// Replaces all three callbacks at once. Passing null for one of them switches that report off and
// leaves the repair log as it is.
void SetRepairReportCallbacks(StartCallback start, FailCallback fail, SuccessCallback success) {
    s_start = start;
    s_fail = fail;
    s_success = success;
}

// The pointer is copied into a local first, so the test and the call use the same value. LogFail
// and LogSuccess work the same way.
void LogDetectedError(const char* name, int64_t position, uint32_t length) {
    if (StartCallback c = s_start) c(name, position, length);
}

void LogFail(const char* name, int64_t position, uint32_t length, const char* reason) {
    if (FailCallback c = s_fail) c(name, position, length, reason);
}

void LogSuccess(const char* name, int64_t position, uint32_t length) {
    if (SuccessCallback c = s_success) c(name, position, length);
}

// The arguments travel on as a va_list, so they must match the format exactly as with printf. This
// is why callers cast int64_t to long long for %lld and pass strings through c_str().
void LogRepair(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Ostrel::Log::VPrintf(0, k_repairLog, format, arguments);
    va_end(arguments);
}

}  // namespace Ostrel::Repair

namespace Ostrel::Strova {

namespace {

using Ostrel::Repair::LogRepair;

void Push(const char* text) { Ostrel::File::AddToLastErrorStack(1006, text, 4); }

// Yields an empty string instead of null for a missing record or archive, so that the result can
// go straight into a %s. The pointer still belongs to the archive record.
const char* ArchivePath(const SvaHandleRecord* record) {
    return record && record->archive ? record->archive->path : "";
}

// Builds the name under which the report callbacks see a file. Kind "S-A-", archive "Data/a.sva"
// and file "b.txt" give "S-A-Data/a.sva;F-b.txt;", and a null record gives "S-A-;F-;". The text is
// copied into the returned string before the temporary format buffer goes away.
std::string ReportName(const char* kind, const SvaHandleRecord* record) {
    return Ostrel::String::QuickFormat<1024>("%s%s;F-%s;", kind, ArchivePath(record), record ? record->Name() : "")
        .c_str();
}

// A result other than null also proves that record and record->ioHandler are set. StreamPosition
// and the handlers rely on this and do not test them again.
SvaHandleRecord* ArchiveFileOf(const SvaHandleRecord* record) {
    return record && record->ioHandler ? record->ioHandler->archiveFile : nullptr;
}

// Writability is judged by the presence of a stream unit, not by an open flag. True also
// guarantees that archiveFile->stream is not null.
bool StorageWritable(const SvaHandleRecord* archiveFile) {
    return archiveFile && archiveFile->stream && archiveFile->stream->streamUnit;
}

// A stored range of the file as the archive file's stream counts it.
int64_t StreamPosition(const SvaHandleRecord* record, int64_t position) {
    const SvaHandleRecord* file = ArchiveFileOf(record);
    return record->ioHandler->baseOffset + position + (file ? file->userDataOffset : 0);
}

// The file's MD5 list, or nothing when the archive keeps none.
bool MarkMD5ListRemote(const SvaHandleRecord* record) {
    const int32_t chunk = static_cast<int32_t>(record->archive->header.MD5ChunkSize());
    if (chunk <= 0) return true;
    // A compressed size of 0 falls back to the plain file size as the stored length. The MD5 list
    // begins directly behind these bytes.
    const uint64_t stored = record->block.compressedSize ? record->block.compressedSize : record->block.fileSize;
    // One 16-byte MD5 for each started chunk, hence the rounding up. For 100000 stored bytes and
    // chunks of 65536 that is 2 chunks and 32 bytes.
    const uint64_t bytes = (stored + chunk - 1) / chunk * 16;
    return Ostrel::Streaming::MakeRemote(ArchiveFileOf(record)->stream,
                                         StreamPosition(record, static_cast<int64_t>(stored)),
                                         static_cast<int64_t>(bytes));
}

}  // namespace

// A null record gets a visible placeholder, so log lines stay readable and callers need not test
// first. The overload for HSFILERecord returns an empty string in that case.
std::string GetNameWithArchive(const SvaHandleRecord* record) {
    if (!record) return "<invalid handle>";
    if (record->archive) return std::string(record->archive->path) + " # " + record->Name();
    return record->Name();
}

std::string GetNameWithArchive(const HSFILERecord& file) {
    const SvaHandleRecord* record = file.get();
    if (!record) return "";
    if (!record->archive) return record->Name();
    char path[1024] = {};
    // The archive is looked up again by handle instead of following record->archive to its path.
    // An archiveHandle of 0 falls back to the archive's own handle. If the lookup finds nothing,
    // path keeps its zero fill and the name becomes " # " plus the file name.
    const uint64_t handle = record->archiveHandle ? record->archiveHandle : record->archive->handle;
    if (System_SFile::ARCHIVEREC* archive = System_SFile::GetArchivePtr(handle, false)) {
        Ostrel::String::Copy(path, archive->path, sizeof path);
    }
    return std::string(path) + " # " + record->Name();
}

// Leaves a trace on the error stack for handlers that do no repair. A null record is allowed,
// because GetNameWithArchive turns it into a placeholder.
void gDefaultErrorHandler(SvaHandleRecord* record, const char* operation) {
    Ostrel::File::AddToLastErrorStack(
        104,
        Ostrel::String::QuickFormat<1024>("'%s' error handler disabled for '%s'.", operation,
                                          GetNameWithArchive(record).c_str()),
        4);
}

// The plain handler.

bool SvaErrorHandler::HandleInitSectorTableError(SvaHandleRecord* record, void*, int64_t, uint32_t) {
    gDefaultErrorHandler(record, "HandleInitSectorTableError");
    return false;
}

bool SvaErrorHandler::HandleReadChecksumError(SvaHandleRecord* record) {
    gDefaultErrorHandler(record, "HandleReadChecksumError");
    return false;
}

// Unlike its neighbours this one adds nothing to the error stack, as it is given a sector number
// but no record to name.
bool SvaErrorHandler::HandleDecompressSectorError(uint32_t) { return false; }

bool SvaErrorHandler::HandleReadSVAFileError(SvaHandleRecord* record, void*, int64_t, int32_t) {
    gDefaultErrorHandler(record, "HandleReadSVAFileError");
    return false;
}

bool SvaErrorHandler::HandleWriteFileError(SvaHandleRecord* record, const void*, int64_t) {
    gDefaultErrorHandler(record, "HandleWriteFileError");
    return false;
}

bool SvaErrorHandler::HandleMD5BlockError(SvaHandleRecord* record, void*, int64_t, uint32_t, int32_t, uint32_t, void*) {
    gDefaultErrorHandler(record, "HandleMD5BlockError");
    return false;
}

bool SvaErrorHandler::HandleNonStreamableFileError(SvaHandleRecord* record, void*, int64_t, uint32_t) {
    gDefaultErrorHandler(record, "HandleNonStreamableFileError");
    return false;
}

// False tells the caller that no list is kept, and the vector is left untouched.
bool SvaErrorHandler::GetBadSectorList(std::vector<uint32_t>&) { return false; }

// The stand-alone repair handler.

bool SvaStandaloneRepairErrorHandler::HandleDecompressSectorError(uint32_t sector) {
    badSectors.push_back(sector);
    return true;
}

// Overwrites whatever out held. The handler keeps its own list, so a later call returns the
// earlier sectors as well.
bool SvaStandaloneRepairErrorHandler::GetBadSectorList(std::vector<uint32_t>& out) {
    out = badSectors;
    return true;
}

// Repair on demand.

bool RepairChunk(HSFILERecord* file, int64_t position, int32_t length) {
    SvaHandleRecord* record = file ? file->get() : nullptr;
    const std::string name = GetNameWithArchive(record);
    const uint32_t amount = static_cast<uint32_t>(length);
    LogRepair("Detected bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(position), length);
    Ostrel::Repair::LogDetectedError("Section_corrupted", position, amount);
    const std::string report = ReportName("S-A-", record);
    if (record && Ostrel::Streaming::MakeRemote(record->stream, position, length)) {
        LogRepair("Repaired bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
                  static_cast<long long>(position), length);
        Ostrel::Repair::LogSuccess(report.c_str(), position, amount);
        return true;
    }
    LogRepair("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(position), length);
    Ostrel::Repair::LogFail(report.c_str(), position, amount, "make_remote_error");
    Push(Ostrel::String::QuickFormat<1024>("%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                                           "RepairChunk", name.c_str(), static_cast<long long>(position), length));
    return false;
}

// Takes a position relative to the file's stored data and logs the translated one, so the offsets
// in the log are those of the archive file's stream. The report callbacks are left to the caller,
// which knows what the range stands for. Without a stream it returns false and logs nothing.
bool MarkOffsetRemote(SvaHandleRecord* record, int64_t position, uint32_t length) {
    SvaHandleRecord* file = ArchiveFileOf(record);
    if (!file || !file->stream) return false;
    const std::string name = GetNameWithArchive(record);
    const int64_t at = StreamPosition(record, position);
    if (Ostrel::Streaming::MakeRemote(file->stream, at, length)) {
        LogRepair("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", name.c_str(),
                  static_cast<long long>(at), static_cast<int>(length));
        return true;
    }
    LogRepair("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", name.c_str(),
              static_cast<long long>(at), static_cast<int>(length));
    Push(Ostrel::String::QuickFormat<1024>("%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                                           "MarkOffsetRemote", name.c_str(), static_cast<long long>(at),
                                           static_cast<int>(length)));
    return false;
}

// Repairs by replacement: the file is deleted from its archive, opened again by name, and the
// requested bytes are read into buffer. True therefore means that the caller's read has been
// served.
bool RepairCacheFile(SvaHandleRecord* record, void* buffer, int64_t position, uint32_t length) {
    if (!record || !record->archive) return false;
    const std::string logName = GetNameWithArchive(record);
    const char* name = record->Name();
    const std::string report = ReportName("A-", record);
    const bool deleted = SFileDeleteFile(record->archive->handle, name, 0);
    const size_t n = std::strlen(name);
    // The length test keeps name + n - 4 from pointing before the start of a short name. The
    // comparison ignores case, so "a.WAV" matches too. Such files are deleted but not loaded
    // again, so the result is false even when the deletion worked, and no callback is called.
    if (n >= 4 && strcasecmp(name + n - 4, ".wav") == 0) {
        if (!deleted) {
            Push(Ostrel::String::QuickFormat<1024>("%s -  Failed to delete %s", "RepairCacheFile", logName.c_str()));
        } else {
            LogRepair("Deleted and skipped reloading cached WAV file %s\n", logName.c_str());
        }
        return false;
    }
    if (!deleted) {
        LogRepair("Failed to delete %s\n", logName.c_str());
        Ostrel::Repair::LogFail(report.c_str(), position, length, "delete_file_error");
        Push(Ostrel::String::QuickFormat<1024>("%s -  Error in deleting %s", "RepairCacheFile", logName.c_str()));
        return false;
    }
    LogRepair("Successfully deleted %s\n", logName.c_str());
    HSFILERecord* reopened = nullptr;
    if (!SFileOpenFileEx(0, name, Ostrel::Util::Digest<16>{}, 0, &reopened)) {
        LogRepair("Failed to reopen %s\n", logName.c_str());
        Ostrel::Repair::LogFail(report.c_str(), position, length, "open_file_error");
        return false;
    }
    // A negative position reads from the start of the file, while the reports below still carry
    // the position as it was passed in.
    SFileSetFilePointer(reopened, position < 0 ? 0 : position, 0);
    uint32_t read = 0;
    const bool ok = SFileReadFile(reopened, buffer, length, &read, nullptr);
    SFileCloseFile(reopened);
    if (ok) {
        LogRepair("Successfully reloaded %s\n", logName.c_str());
        Ostrel::Repair::LogSuccess(report.c_str(), position, length);
    } else {
        LogRepair("Failed to reload %s\n", logName.c_str());
        Ostrel::Repair::LogFail(report.c_str(), position, length, "read_file_error");
    }
    return ok;
}

// This case bypasses range marking altogether and replaces the file as a whole.
bool SvaRepairOnDemandErrorHandler::HandleNonStreamableFileError(SvaHandleRecord* record, void* buffer,
                                                                 int64_t position, uint32_t length) {
    return RepairCacheFile(record, buffer, position, length);
}

bool SvaRepairOnDemandErrorHandler::HandleInitSectorTableError(SvaHandleRecord* record, void* buffer,
                                                               int64_t position, uint32_t length) {
    const std::string name = GetNameWithArchive(record);
    const long long at = static_cast<long long>(position);
    const int amount = static_cast<int>(length);
    LogRepair("Detected SVA sector table error: file = %s, offset = %lld, length = %d\n", name.c_str(), at, amount);
    SvaHandleRecord* file = ArchiveFileOf(record);
    // The test of file also covers the ioHandler that is used further down. Archives that keep
    // chunk MD5s are turned away here; HandleMD5BlockError is the handler that works with those
    // lists.
    if (!record || !record->archive || !record->archive->archiveFile || !file ||
        record->archive->header.MD5ChunkSize() != 0) {
        return false;
    }
    // This comes before the detection callback, so a read-only storage file leaves lines in the
    // log but no report.
    if (!StorageWritable(file)) {
        LogRepair("Could not repair because the storage file (\"%s\") is readonly.\n", name.c_str());
        return false;
    }
    LogRepair("Detected corruption of %s in section: offset = %lld, length = %d\n", name.c_str(), at, amount);
    Ostrel::Repair::LogDetectedError("Section_corrupted", position, length);
    const std::string report = ReportName("S-A-", record);
    // Shared by the first try and the retries, so that both mark the same ranges. The MD5 list is
    // touched only after the data range has been marked.
    auto mark = [&] {
        return Ostrel::Streaming::MakeRemote(file->stream, StreamPosition(record, position), length) &&
               MarkMD5ListRemote(record);
    };
    if (!mark()) {
        LogRepair("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", name.c_str(), at,
                  amount);
        Push(Ostrel::String::QuickFormat<1024>("%s - Failed to make remote the section: file = %s, offset = %lld, "
                                               "length = %d",
                                               "RepairFile", name.c_str(), at, amount));
        // When the range cannot be marked, replacing the whole file is the remaining way, and its
        // result becomes the result of this handler.
        return RepairCacheFile(record, buffer, position, length);
    }
    LogRepair("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", name.c_str(), at,
              amount);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Set anew for each attempt, because Read receives its address and the value is compared
        // afterwards. A short read counts as a failure.
        int32_t count = amount;
        // The user-data offset is not added here, since the archive file's I/O stack already
        // counts from it. Only the streaming calls need it, through StreamPosition.
        if (System_Strova::Read(file, buffer, position + record->ioHandler->baseOffset, &count) && count == amount) {
            LogRepair("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", name.c_str(), at,
                      amount);
            Ostrel::Repair::LogSuccess(report.c_str(), position, length);
            return true;
        }
        Push(Ostrel::String::QuickFormat<1024>("%s - Failed to re-read the bad section: file = %s, offset = %lld, "
                                               "length = %d",
                                               "RepairFile", name.c_str(), at, amount));
        LogRepair("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", name.c_str(), at,
                  amount);
        // The range is marked again before the next attempt, as otherwise that attempt could meet
        // the same bad bytes. If marking fails, further reads are pointless and the loop ends.
        if (!mark()) break;
    }
    Ostrel::Repair::LogFail(report.c_str(), position, length, "read_error");
    return false;
}

// Works in two stages, first the data chunk and then its MD5, each marked remote before it is read
// again. True means that both reads succeeded; the new data is not hashed here. Detection, marking
// and the data success report the block number as position, while failed reads report a byte
// offset.
bool SvaRepairOnDemandErrorHandler::HandleMD5BlockError(SvaHandleRecord* record, void* data, int64_t listPosition,
                                                        uint32_t block, int32_t chunkSize, uint32_t amount, void* md5) {
    const std::string name = GetNameWithArchive(record);
    LogRepair("Detected corruption in %s for MD5 block #%d, amount = %d\n", name.c_str(), static_cast<int>(block),
              static_cast<int>(amount));
    Ostrel::Repair::LogDetectedError("MD5block_corrupted", block, amount);
    SvaHandleRecord* file = ArchiveFileOf(record);
    if (!record || !file || !file->stream || !StorageWritable(file) || !record->readFunction) return false;
    const std::string report = ReportName("M-A-", record);
    // Widened before the multiplication, since 32 bits would wrap in large files: block 70000 with
    // chunks of 65536 starts at 4587520000.
    const int64_t offset = int64_t(block) * chunkSize;
    if (!MarkOffsetRemote(record, offset, amount)) {
        LogRepair("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                  name.c_str(), static_cast<int>(block), static_cast<int>(amount));
        Ostrel::Repair::LogFail(report.c_str(), block, amount, "make_remote_error");
        Push(Ostrel::String::QuickFormat<1024>("%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                                               "HandleMD5BlockError", name.c_str(), static_cast<int>(block),
                                               static_cast<int>(amount)));
        return false;
    }
    int32_t count = static_cast<int32_t>(amount);
    // Takes the offset relative to the file, unlike the stream position that MarkOffsetRemote
    // computes from the same value.
    if (!record->readFunction(record->ioHandler, data, offset, &count)) {
        LogRepair("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", name.c_str(),
                  static_cast<long long>(offset), amount);
        Ostrel::Repair::LogFail(report.c_str(), offset, amount, "read_data_error");
        Push(Ostrel::String::QuickFormat<1024>("%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                                               "HandleMD5BlockError", name.c_str(), static_cast<long long>(offset),
                                               amount));
        return false;
    }
    LogRepair("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", name.c_str(),
              static_cast<long long>(offset), amount);
    // The data stage is reported on its own, so a success here can still be followed by a failure
    // for the MD5.
    Ostrel::Repair::LogSuccess(report.c_str(), block, amount);
    // Each block has one 16-byte entry in the list. With the list at 200000, the MD5 of block 3
    // lies at 200048.
    const int64_t p = listPosition + 16 * int64_t(block);
    if (!MarkOffsetRemote(record, p, 16)) {
        LogRepair("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                  name.c_str(), static_cast<int>(block), 16);
        Ostrel::Repair::LogFail(report.c_str(), block, 16, "make_remote_error");
        Push(Ostrel::String::QuickFormat<1024>(
            "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)", "HandleMD5BlockError",
            name.c_str(), static_cast<int>(block), 16));
        return false;
    }
    // The variable still holds the count of the data read, so it must be set to the size of one
    // MD5.
    count = 16;
    if (!record->readFunction(record->ioHandler, md5, p, &count)) {
        LogRepair("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", name.c_str(),
                  static_cast<long long>(p), 16u);
        Ostrel::Repair::LogFail(report.c_str(), p, 16, "read_md5_error");
        Push(Ostrel::String::QuickFormat<1024>("%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                                               "HandleMD5BlockError", name.c_str(), static_cast<long long>(p), 16u));
        return false;
    }
    LogRepair("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", name.c_str(),
              static_cast<long long>(p), 16u);
    Ostrel::Repair::LogSuccess("MD5block_repaired", block, 16);
    return true;
}

}  // namespace Ostrel::Strova
