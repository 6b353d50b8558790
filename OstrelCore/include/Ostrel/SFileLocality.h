// Locality of files stored inside streamed archives: whether their bytes (stored data and chunk MD5
// records) are on the local disk, how much of them is, and fetching them ahead of reading.
#pragma once

#include <cstdint>
#include <string>

#include "Ostrel/SFile.h"
#include "Ostrel/Strova.h"
#include "Ostrel/StoredSpans.h"

namespace Ostrel::Streaming {

// Both types are handled here only through pointers, so bare declarations are enough;
// StorageUnit.h defines them, and code that creates either one must include it.
class CompletionCallback;
struct MakeLocalParams;

// GetFileDetails fills this and NextLinkInPatchChain then overwrites it in place, so one object
// walks a whole patch chain. Copy it first if an earlier link is still needed.
struct FileDetails {
    uint64_t archive = 0;
    // A plain pointer in a struct without a destructor: copying or dropping the details neither
    // takes nor gives back a reference to the stream.
    Ostrel::File::StreamRecord* archiveStream = nullptr;
    System_SFile::BLOCKENTRY entry{};
    // Where the archive starts in its file, and its MD5 chunk size.
    int64_t archiveBase = 0;
    int32_t md5ChunkSize = 0;

    // Ask again after each step along a patch chain, since a span obtained earlier belongs to the
    // previous link.
    StoredFileSpan Span() const;
};

// Starts a chain walk. Go on with NextLinkInPatchChain only while it returns exactly 1: a plain
// truth test would also accept 2, a broken chain, as another link.
bool GetFileDetails(uint64_t archive, const char* name, const Ostrel::Util::Digest<16>& md5, unsigned flags,
                    FileDetails& details);
// 0 the chain ends here, 1 the details are now the next link, 2 the next link cannot be found.
int NextLinkInPatchChain(FileDetails& details, const char* name);
bool IsArchiveComplete(uint64_t archive);

}  // namespace Ostrel::Streaming

// 1 local, 0 not local, -1 not found (or a patch chain that cannot be followed).
int SFileFileIsLocal(const char* name);
// Compare the result with 1, because -1 also converts to true and a missing file would pass for a
// local one. A literal 0 as the archive does not compile, as it fits the archivePath overload
// equally well.
int SFileFileIsLocal(uint64_t archive, const char* name);
int SFileFileIsLocal(const char* archivePath, const char* name);
// A literal 0 for the block index is ambiguous with a null name; write 0u or pass an unsigned
// variable.
int SFileFileIsLocal(uint64_t archive, unsigned blockIndex);
int SFileFileIsLocal(HSFILERecord* file, bool singleLink);
// Unlike the int forms, the return value has no third state, so false alone does not tell a
// missing file from one whose range is not local.
bool SFileFileIsLocal(uint64_t archive, const char* name, long long offset, long long length);
bool SFileLogicalFileIsLocal(uint64_t archive, const char* name, long long offset, long long length);

// The last four arguments share one type, so swapping local with total, or offset with length,
// still compiles. Nothing is returned to signal failure.
void SFileGetIsLocalAmount(uint64_t archive, const char* name, long long offset, long long length, long long& local,
                           long long& total);
// The entry is taken by non-const reference, so a temporary or const entry cannot be passed.
void SFileGetIsLocalAmount(System_SFile::ARCHIVEREC* archive, System_SFile::BLOCKENTRY& entry, long long& local,
                           long long& total);
void SFileGetIsLocalAmount(const char* name, long long& local, long long& total);
void SFileGetIsLocalAmount(uint64_t archive, const char* name, long long& local, long long& total);
void SFileGetIsLocalAmount(HSFILERecord* file, long long& local, long long& total);
void SFileGetIsLogicalLocalAmount(uint64_t archive, const char* name, long long offset, long long length,
                                  long long& local, long long& total);
void SFileGetIsLogicalLocalAmount(HSFILERecord* file, long long offset, long long length, long long& local,
                                  long long& total);
void SFileGetTotalIsLocalAmount(long long& local, long long& total);
bool SFileIsStreamingPart(const char* path);
bool SFileIsPatched(HSFILERecord* file);

bool SFileMakeFileRemote(const char* name);
bool SFileMakeFileRemote(uint64_t archive, const char* name);
// MakeLocalParams starts with result 0, which also means made local, so check the returned bool as
// well. Callback() takes no arguments, so userData does not reach it as a parameter.
bool SFileMakeFileLocal(const char* name, bool blocking, Ostrel::Streaming::MakeLocalParams* params,
                        Ostrel::Streaming::CompletionCallback* callback, void* userData);
bool SFileMakeFileLocal(const char* archivePath, const char* name, bool blocking,
                        Ostrel::Streaming::MakeLocalParams* params, Ostrel::Streaming::CompletionCallback* callback,
                        void* userData);
bool SFileMakeFileLocal(HSFILERecord* file, bool blocking, Ostrel::Streaming::MakeLocalParams* params,
                        Ostrel::Streaming::CompletionCallback* callback, void* userData);
// With no params or callback here, a non-blocking caller has to poll; the query by block index
// covers the file as a whole, not this range.
bool SFileMakeFileLocal(uint64_t archive, unsigned blockIndex, long long offset, long long length, bool blocking);
bool SFileMakeFileLocal(uint64_t archive, const char* name, long long offset, long long length, bool blocking,
                        Ostrel::Streaming::MakeLocalParams* params, Ostrel::Streaming::CompletionCallback* callback,
                        void* userData);
bool SFileMakeFileLocalPartial(HSFILERecord* file, long long offset, long long length, bool blocking,
                               Ostrel::Streaming::MakeLocalParams* params,
                               Ostrel::Streaming::CompletionCallback* callback, void* userData);
bool SFileMakeLogicalFileLocal(uint64_t archive, const char* name, long long offset, long long length, bool blocking,
                               Ostrel::Streaming::MakeLocalParams* params,
                               Ostrel::Streaming::CompletionCallback* callback, void* userData);
bool SFileMakeLogicalFileLocal(HSFILERecord* file, long long offset, long long length, bool blocking,
                               Ostrel::Streaming::MakeLocalParams* params,
                               Ostrel::Streaming::CompletionCallback* callback, void* userData);
bool SFileRegisterLocalPart(const char* path);
