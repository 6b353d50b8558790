// Trie-directory containers over the loose container index and the trie-directory storage.
#include <qelt/log.h>
#include <qelt/trie_directory.h>

#include "maintenance/loose_files.h"
#include "trie_directory/trie_directory_internal.h"

#include <oc/directory.h>
#include <oc/file.h>
#include <oc/path.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using namespace qel::loose;

// Name of the marker file in the container's root directory. Opening an existing container
// requires it, creating one writes it once storage and index are up, and the exists and delete
// calls hand the same name to the shared helpers.
constexpr char kToken[] = ".trie_directory";

bool IsOpen(const qelTrieDirectoryContainer* c) { return c != nullptr && c->index.IsInitialized(); }
qelResult CheckOpen(const qelTrieDirectoryContainer* c) {
    return IsOpen(c) ? qelResult::Success : qelResult::NotOpened;
}
// An unopened container reports NotOpened before the mode is looked at, so Unsupported always
// means open but read-only.
qelResult CheckWrite(const qelTrieDirectoryContainer* c) {
    if (!IsOpen(c)) return qelResult::NotOpened;
    return c->mode == qelDynamicOpenReadOnly ? qelResult::Unsupported : qelResult::Success;
}

// Counterpart of the placement new in qelTrieDirectoryOpen. The allocator pointer is copied out
// first because the member holding it ends with the destructor, and plain delete would bypass the
// allocator the block came from.
void Destroy(qelTrieDirectoryContainer* c) {
    ocMemoryAllocator* allocator = c->allocator;
    c->~qelTrieDirectoryContainer();
    allocator->Free(c);
}

// Maps a digit of either case to 0..15, so 'b' and 'B' both give 11. Anything else, the
// terminating zero included, gives -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The span must lie inside the key's mapping; an end past 2^64 is refused rather than wrapped.
qelResult CheckBounds(qelTrieDirectoryContainer* c, const qelKey128& key, uint64_t offset, uint32_t size) {
    qelFileSpan64 mapping{};
    const qelResult r = c->index.GetKeyMapping(key, mapping);
    if (r != qelResult::Success) return r;
    // With size 16 and offset 2^64 - 8, the sum would wrap to 8 and pass the test below. The
    // largest offset let through here is 2^64 - 17, which is refused by the mapping test instead.
    if (offset > ~0ull - size) return qelResult::InvalidParam;
    const uint64_t end = mapping.offset + mapping.size;
    if (offset + size > end) return qelResult::InvalidParam;
    return qelResult::Success;
}

}  // namespace

// Parses 32 hex digits into 16 bytes, high digit first: a name starting "3f" gives byte 0 the
// value 3 * 16 + 15 = 63. The digits are checked before any byte is stored, so a refused name
// leaves key untouched. With exact false, text after the 32nd digit is ignored.
bool qelTrieNameToKey(const char* name, bool exact, qelKey128& key) {
    if (name == nullptr) return false;
    // Stops at the first zero or non-hex character, so a name shorter than 32 characters isn't
    // read past its end.
    for (int i = 0; i < 32; ++i)
        if (name[i] == 0 || HexValue(name[i]) < 0) return false;
    if (exact && name[32] != 0) return false;
    for (int i = 0; i < 16; ++i) key.bytes[i] = uint8_t(HexValue(name[2 * i]) << 4 | HexValue(name[2 * i + 1]));
    return true;
}

// Builds "a1/b2/a1b2..." for a key whose hex text starts "a1b2": two folder levels from the first
// two bytes, then the full name. The length is 2 + 1 + 2 + 1 + 32 = 38 without the terminator.
// That length is returned even when nothing was written, so a caller detects a short buffer by
// comparing size with 39.
uint32_t qelKeyToTriePath(char* buffer, uint32_t size, const qelKey128& key) {
    if (buffer == nullptr || size == 0) return 38;
    if (size < 39) {
        buffer[0] = 0;
        return 38;
    }
    char hex[33];
    ocToString(hex, sizeof hex, key);
    std::memcpy(buffer, hex, 2);
    buffer[2] = '/';
    std::memcpy(buffer + 3, hex + 2, 2);
    buffer[5] = '/';
    // Copies 33 bytes so that the terminator of hex also ends the path, filling buffer[6] to
    // buffer[38].
    std::memcpy(buffer + 6, hex, 33);
    return 38;
}

void qelTrieDirectoryGetPath(char* buffer, uint32_t size, const char* root, const qelKey128& key) {
    char trie[39];
    qelKeyToTriePath(trie, sizeof trie, key);
    ocConcatPath(buffer, size, root, trie);
}

// Checks that the root leaves space for trie paths, then writes it out, putting the current
// directory in front of a relative one. PathTooLong means the path breaks the fixed limits
// whatever the buffer; InvalidParam means a null argument or that the caller's buffer is too
// small.
qelResult qelTrieDirectoryNormalizeRootPath(char* out, uint32_t size, const char* root) {
    if (out == nullptr || root == nullptr) return qelResult::InvalidParam;
    // The scan is capped, so an overlong root yields n = 1024 and is turned down by the 1024 test
    // below.
    const size_t n = strnlen(root, 1024);
    const bool trailing = n > 0 && (root[n - 1] == '/' || root[n - 1] == '\\');
    // Bytes needed with a trailing separator and the terminator: "cache" needs 5 + 2 = 7, while
    // "cache/" needs 6 + 1 = 7.
    const size_t room = trailing ? n + 1 : n + 2;
    if (room >= 1024) return qelResult::PathTooLong;
    if (room > size) return qelResult::InvalidParam;
    if (ocIsRootPath(root)) {
        // A root taking 986 bytes plus the 38 characters of a trie path makes 1024, so a key's
        // path still fits the limit tested above.
        if (room > 986) return qelResult::PathTooLong;
        ocNormalizePath(out, size, root);
        return qelResult::Success;
    }
    char cwd[1024];
    const ocResult got = ocGetCurrentDirectory(cwd, sizeof cwd);
    if (got != ocResult::Success) {
        char text[256];
        ResultText(text, got);
        QEL_LOG_ERROR("Failed to get current working directory. Error (%u): %s", got.Value(), text);
        // A current directory that overflows cwd is a length problem, not an I/O failure, and is
        // reported like the other overlong paths.
        return got == ocInternalResult(ocInternalCode::ResultTooLarge) || got == ocPosixResult(ERANGE)
                   ? qelResult::PathTooLong
                   : qelResult::IOError;
    }
    // The extra byte is the separator between the two parts. With "/srv/data" and "cache", c is 10
    // and room is 7, and the 17 bytes hold "/srv/data/cache/" and its terminator.
    const size_t c = std::strlen(cwd) + 1;
    if (c + room > 986) return qelResult::PathTooLong;
    if (c + room > size) return qelResult::InvalidParam;
    ocConcatPath(out, size, cwd, root);
    return qelResult::Success;
}

// Checks path and mode, clears old index files for a create, then brings up storage, index and
// write-backs in that order. The two modes for existing containers insist on the directory and its
// token file; the other modes accepted here do without them. Until both storage and index are up,
// out stays null and a failure destroys the half-built container.
qelResult qelTrieDirectoryOpen(qelTrieDirectoryContainer*& out, const char* path, qelOpenMode mode,
                               const qelTrieDirectoryOpenConfig& config) {
    out = nullptr;
    if (path == nullptr) return qelResult::InvalidParam;
    if (mode == qelDynamicOpenToolReadWrite) return qelResult::Unsupported;
    if (!qelLooseContainerIndex::CanCreateAt(path, mode)) {
        QEL_LOG_ERROR("Drive containing path '%s' is of unsupported type and cannot house trie-directory containers.",
                      path);
        return qelResult::InvalidDriveType;
    }
    char token[kPathSize];
    if (ocConcatPathChecked(token, sizeof token, path, kToken) != ocResult::Success) return qelResult::PathTooLong;
    const bool directoryExists = ocDirectoryExists(path);
    if (mode == qelDynamicOpenReadOnly || mode == qelDynamicOpenReadWrite) {
        if (!directoryExists) {
            QEL_LOG_ERROR("missing directory '%s' for existing container", path);
            return qelResult::NoIndexFound;
        }
        if (!ocFileExists(token)) {
            QEL_LOG_ERROR("Missing '.trie_directory' token file for existing container at '%s'.", path);
            return qelResult::NoIndexFound;
        }
    }
    ocMemoryAllocator& allocator = config.allocator ? *config.allocator : ocGetDefaultAllocator();
    if (mode == qelDynamicOpenCreate && directoryExists) {
        // Creating over an existing directory discards the old index. The filter picks names with
        // the extension .idx or the stem shmem; a file named by bare hex digits matches neither.
        const qelResult r = RemoveMatching(path, allocator, true, [](const char* name) {
            return std::strcmp(ExtensionOf(name), ".idx") == 0 || StemIs(name, "shmem");
        });
        if (r != qelResult::Success) {
            QEL_LOG_ERROR("Error truncating existing container at '%s'.", path);
            return r;
        }
    }

    // Size and alignment are passed on because the object is constructed in place; Destroy must
    // release it through the same allocator.
    void* block = allocator.Alloc(sizeof(qelTrieDirectoryContainer), alignof(qelTrieDirectoryContainer));
    if (block == nullptr) return qelResult::UnspecifiedError;
    qelTrieDirectoryContainer* c = ::new (block) qelTrieDirectoryContainer(allocator, mode, config.cacheCapacity);
    c->metrics.SetReportMetricFunc(config.metricCallback, config.metricContext);
    c->metrics.SetReportTelemetryFunc(config.telemetryCallback, config.telemetryContext);
    c->root.Assign(path, uint32_t(std::strlen(path)));

    char text[256];
    const qelResult stored = c->storage.Initialize(path, mode == qelDynamicOpenReadOnly, config.aio);
    if (stored != qelResult::Success) {
        ResultText(text, stored);
        QEL_LOG_ERROR("failed to initialize Container storage at '%s': %d (%s)", path, int(stored), text);
        Destroy(c);
        return stored;
    }
    // This pointer comes back as the container argument of completions, where WriteCompletion
    // casts it to the container type, so it must be set before any asynchronous call is issued.
    c->storage.SetAsyncCallbackContainer(c);
    const qelResult bound = c->index.Initialize(path, mode);
    if (bound != qelResult::Success) {
        ResultText(text, bound);
        QEL_LOG_ERROR("failed to bind Container index at '%s': %d (%s)", path, int(bound), text);
        Destroy(c);
        return bound;
    }
    // Started after the index is bound, since the write-backs work on that index.
    c->index.StartWriteBacks(config.aio);
    out = c;
    // Made last, so a creation that fails in storage or index adds no token that a later open of
    // an existing container would accept. A token already present is left as it is.
    if (mode != qelDynamicOpenReadOnly && mode != qelDynamicOpenReadWrite && !ocFileExists(token)) {
        ocFile file;
        const ocResult made = ocOpenFile(file, token, ocFileWriteTruncate);
        if (made != ocResult::Success) {
            ResultText(text, made);
            QEL_LOG_ERROR("Error creating '.trie_directory' token file for new container at '%s'. Error(%u): %s",
                          path, made.Value(), text);
            return qelResult::IOError;
        }
        ocCloseFile(file);
    }
    return qelResult::Success;
}

// A null or uninitialized container is ignored. The caller's pointer is cleared, which makes a
// second close through the same variable do nothing.
void qelTrieDirectoryClose(qelTrieDirectoryContainer*& container) {
    if (!IsOpen(container)) return;
    // A compaction still walking would use the container after it is freed.
    if (container->compactor != nullptr) {
        qelTrieDirectoryCompactCancel(container);
        qelTrieDirectoryCompactGetResult(container);
    }
    Destroy(container);
    container = nullptr;
}

bool qelTrieDirectoryIsOpen(const qelTrieDirectoryContainer* container) { return IsOpen(container); }

bool qelTrieDirectoryExistsAt(const char* path, ocMemoryAllocator* allocator) {
    return TokenFileExistsAt(path, allocator, kToken);
}

qelResult qelTrieDirectoryDeleteAt(const char* path, ocMemoryAllocator* allocator) {
    return RemoveContainerFilesAt(path, allocator, kToken);
}

qelResult qelTrieDirectoryReserveFile(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t size) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    return container->index.AllocateKeyMapping(key, size);
}

qelResult qelTrieDirectoryReserveBatch(qelTrieDirectoryContainer* container, uint32_t expectedCount,
                                       qelTrieDirectoryKeyGenerator generator, void* context, bool replace) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    if (generator == nullptr) return qelResult::InvalidParam;
    return ReserveGeneratedKeys(container->index, expectedCount, generator, context, replace);
}

// Changes the index alone and writes no data. It is the second half of a write made with
// qelWriteFlagSkipResidency, whose span stays unmarked until it is reported here.
qelResult qelTrieDirectoryMarkFileSpanResident(qelTrieDirectoryContainer* container, const qelKey128& key,
                                               const qelFileSpan64& span) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.UpdateResidency(key, span, true);
    if (r != qelResult::Success) LogResidencyFailure(key, r);
    return r;
}

qelResult qelTrieDirectoryRemoveFileSpan(qelTrieDirectoryContainer* container, const qelKey128& key,
                                         const qelFileSpan64& span) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.UpdateResidency(key, span, false);
    // The span is already absent in both cases, so removing it twice, or removing it from an
    // unreserved key, counts as success.
    if (r == qelResult::NotReserved || r == qelResult::NotResident) return qelResult::Success;
    return r;
}

// The lookup's result code is the answer; the mapping itself is thrown away.
qelResult qelTrieDirectoryIsFileReserved(qelTrieDirectoryContainer* container, const qelKey128& key) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    qelFileSpan64 mapping{};
    return container->index.GetKeyMapping(key, mapping);
}

qelResult qelTrieDirectoryGetFileSize(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t& size) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    qelFileSpan64 mapping{};
    const qelResult r = container->index.GetKeyMapping(key, mapping);
    // On failure size keeps the caller's value.
    if (r == qelResult::Success) size = mapping.size;
    return r;
}

qelResult qelTrieDirectoryIsFileResident(qelTrieDirectoryContainer* container, const qelKey128& key) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    // The span from 0 with the largest length stands for the whole file, which saves looking up
    // the size first. The hard link checks below use the same span.
    return container->index.CheckResidency(key, {0, ~0ull});
}

qelResult qelTrieDirectoryIsFileSpanResident(qelTrieDirectoryContainer* container, const qelKey128& key,
                                             const qelFileSpan64& span) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->index.CheckResidency(key, span);
}

qelResult qelTrieDirectoryGetResidentFileSpans(qelTrieDirectoryContainer* container, const qelKey128& key,
                                               qelFileSpan64* spans, uint32_t capacity, uint32_t& count,
                                               const qelFileSpan64& range) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    // Cleared after the open check, so a NotOpened result leaves count as the caller had it.
    count = 0;
    return container->index.GetResidencySpans(key, true, spans, capacity, count, range);
}

qelResult qelTrieDirectoryGetNonResidentFileSpans(qelTrieDirectoryContainer* container, const qelKey128& key,
                                                  qelFileSpan64* spans, uint32_t capacity, uint32_t& count,
                                                  const qelFileSpan64& range) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    count = 0;
    // The false argument selects the gaps; otherwise this is the same query as for resident spans.
    return container->index.GetResidencySpans(key, false, spans, capacity, count, range);
}

// Reads a span the index reports as resident. A short read still returns Success: the caller must
// compare bytesRead with size. The index is then corrected, so that later residency checks no
// longer promise the missing tail.
qelResult qelTrieDirectoryReadFile(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                   void* buffer, uint32_t size, uint32_t& bytesRead) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    bytesRead = 0;
    if (size == 0) return qelResult::Success;
    // Keeps offset + size within 64 bits before the pair is used as a span.
    if (offset > ~0ull - size) return qelResult::InvalidParam;
    qelResult r = container->index.CheckResidency(key, {offset, size});
    if (r != qelResult::Success) return r;
    r = container->storage.Read(key, buffer, size, offset, bytesRead);
    if (r != qelResult::Success) return r;
    if (bytesRead < size) {
        container->metrics.Report(qelMetricCounter, "trie_directory_container.read_truncated.count", 1, 1.0f);
        char hex[33];
        ocToString(hex, sizeof hex, key);
        QEL_LOG_ERROR("Truncated read for key '%s'. Requested: %u Read: %u.", hex, size, bytesRead);
        qelFileSpan64 mapping{};
        if (container->index.GetKeyMapping(key, mapping) != qelResult::Success) {
            QEL_LOG_ERROR("Failed to get allocated span after truncated read.");
        } else {
            // Residency is dropped from the first missing byte to the end of the file, not just to
            // the end of the request. With offset 100, size 50, 20 bytes read and a 400-byte file,
            // the span is 120 with length 280.
            const uint64_t from = offset + bytesRead;
            const uint64_t end = mapping.size;
            // Without from < end, the unsigned subtraction would wrap to a huge length when the
            // read stopped at or past the mapped size.
            if (from < end &&
                container->index.UpdateResidency(key, {from, end - from}, false) != qelResult::Success)
                QEL_LOG_ERROR("Failed to update residency after truncated read.");
        }
    }
    return qelResult::Success;
}

// An op of 0 means nothing was started. That holds for errors and also for a zero-size read, which
// returns Success without calling the callback. The storage invokes the callback directly, with no
// wrapper as for writes, and the byte count is collected through qelTrieDirectoryAsyncOpGetResult.
qelResult qelTrieDirectoryReadFileAsync(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                        void* buffer, uint32_t size, qelAsyncOp& op, qelTrieDirectoryCallback callback,
                                        void* context) {
    op = 0;
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    if (size == 0) return qelResult::Success;
    if (offset > ~0ull - size) return qelResult::InvalidParam;
    qelResult r = container->index.CheckResidency(key, {offset, size});
    if (r != qelResult::Success) return r;
    // The token is chosen before the call because the storage files the operation under it. Its
    // type bits later steer the result query to the storage.
    op = qelNextToken(qelAsyncOpRead);
    r = container->storage.ReadAsync(key, buffer, size, offset, op, callback, context);
    if (r != qelResult::Success) op = 0;
    return r;
}

// Stores the bytes first and marks the span resident second, so readers aren't told of data that
// hasn't been written. If the marking fails, its error is returned although the bytes are already
// stored.
qelResult qelTrieDirectoryWriteFile(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                    const void* data, uint32_t size, qelWriteFlag flags) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    qelResult r = CheckBounds(container, key, offset, size);
    if (r != qelResult::Success) return r;
    // Tested after the bounds, so an empty write still fails for an unreserved key or an offset
    // beyond the mapping.
    if (size == 0) return qelResult::Success;
    char hex[33], text[256];
    r = container->storage.Write(key, data, size, offset);
    if (r != qelResult::Success) {
        ocToString(hex, sizeof hex, key);
        ResultText(text, r);
        QEL_LOG_ERROR("Failed to write file data for key '%s' to storage. Error (%u): %s", hex, unsigned(r), text);
        return r;
    }
    if ((flags & qelWriteFlagSkipResidency) == 0) {
        r = container->index.UpdateResidency(key, {offset, size}, true);
        if (r != qelResult::Success) LogResidencyFailure(key, r);
    }
    return r;
}

namespace {

// Runs when the storage finishes an asynchronous write. It collects the storage's own result,
// marks the span resident unless told not to, stores the outcome in the request, calls the user
// and finally releases whoever waits in qelTrieDirectoryAsyncOpGetResult.
void WriteCompletion(void* context, void* container, qelAsyncOp op) {
    auto* request = static_cast<qelTrieDirectoryContainer::PendingWrite*>(context);
    auto* c = static_cast<qelTrieDirectoryContainer*>(container);
    uint32_t bytes = 0;
    // This uses up the storage-side result, which is why callers get theirs from the pending table
    // instead.
    qelResult r = c->storage.AsyncOpGetResult(op, bytes);
    if (r == qelResult::Success && (request->flags & qelWriteFlagSkipResidency) == 0) {
        r = c->index.UpdateResidency(request->key, request->span, true);
        if (r != qelResult::Success) LogResidencyFailure(request->key, r);
    }
    qelTrieDirectoryCallback callback = request->callback;
    void* callbackContext = request->context;
    {
        std::lock_guard<std::mutex> guard(request->mutex);
        request->result = r;
        request->bytes = bytes;
    }
    // Called without the request's mutex held. The outcome is already stored, but done is not yet
    // set, so a collector on another thread keeps waiting until the callback has returned.
    if (callback) callback(callbackContext, c, op);
    std::lock_guard<std::mutex> guard(request->mutex);
    request->done = true;
    // Notified with the mutex still held: once a collector can take it and see done, it frees the
    // request together with this condition variable.
    request->cv.notify_all();
}

}  // namespace

// Puts a request in the pending table and lends the storage a raw pointer to it. The table owns
// the request until qelTrieDirectoryAsyncOpGetResult takes it, so each started write has to be
// collected, with or without a callback; otherwise its entry stays until the container is
// destroyed.
qelResult qelTrieDirectoryWriteFileAsync(qelTrieDirectoryContainer* container, const qelKey128& key, uint64_t offset,
                                         const void* data, uint32_t size, qelAsyncOp& op,
                                         qelTrieDirectoryCallback callback, void* context, qelWriteFlag flags) {
    op = 0;
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    qelResult r = CheckBounds(container, key, offset, size);
    if (r != qelResult::Success) return r;
    auto request = std::make_unique<qelTrieDirectoryContainer::PendingWrite>();
    request->key = key;
    request->span = {offset, size};
    request->callback = callback;
    request->context = context;
    request->flags = flags;
    auto* raw = request.get();
    op = qelNextToken(qelAsyncOpWrite);
    {
        std::lock_guard<std::mutex> guard(container->pendingMutex);
        // Entered before the write starts, because the completion may run, and the caller's
        // callback learn the op, before WriteAsync returns.
        container->pending.emplace(op, std::move(request));
    }
    r = container->storage.WriteAsync(key, data, size, offset, op, &WriteCompletion, raw);
    if (r != qelResult::Success) {
        std::lock_guard<std::mutex> guard(container->pendingMutex);
        // No write was started, so the request is dropped and op goes back to 0.
        container->pending.erase(op);
        op = 0;
    }
    return r;
}

// Collects one operation. Writes wait on their pending request, since their result includes the
// residency update; other types are answered by the storage. An unknown or already collected write
// gives InvalidParam.
qelResult qelTrieDirectoryAsyncOpGetResult(qelTrieDirectoryContainer* container, qelAsyncOp op, uint32_t& bytes) {
    bytes = 0;
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    if (qelGetAsyncOpType(op) != qelAsyncOpWrite) return container->storage.AsyncOpGetResult(op, bytes);
    std::unique_ptr<qelTrieDirectoryContainer::PendingWrite> request;
    {
        // Taken out of the table at once, so that a second collector is refused instead of waiting.
        std::lock_guard<std::mutex> guard(container->pendingMutex);
        auto it = container->pending.find(op);
        if (it == container->pending.end()) return qelResult::InvalidParam;
        request = std::move(it->second);
        container->pending.erase(it);
    }
    // Declared after request, so the lock is released before the request and its mutex are
    // destroyed on return.
    std::unique_lock<std::mutex> lock(request->mutex);
    // The predicate covers both a write that finished before this call and spurious wake-ups.
    request->cv.wait(lock, [&] { return request->done; });
    bytes = request->bytes;
    return request->result;
}

qelResult qelTrieDirectoryRemoveFile(qelTrieDirectoryContainer* container, const qelKey128& key) {
    return qelTrieDirectoryRemoveFiles(container, &key, 1);
}

// Removes the keys whose files have fewer than two hard links. Files still linked elsewhere are
// skipped silently and the call succeeds, so Success doesn't mean that every key is gone. For link
// counts 1, 3 and 0, the first and third keys are removed.
qelResult qelTrieDirectoryRemoveFiles(qelTrieDirectoryContainer* container, const qelKey128* keys, uint32_t count) {
    const qelResult check = CheckWrite(container);
    if (check != qelResult::Success) return check;
    if (count == 0) return qelResult::Success;
    if (keys == nullptr) return qelResult::InvalidParam;
    std::vector<qelKey128> removal;
    removal.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t links = 0;
        const qelResult r = container->storage.GetFileHardLinkCount(keys[i], links);
        // Link counts are gathered for the whole list before anything is deleted, so a failure
        // here leaves index and files unchanged.
        if (r != qelResult::Success && r != qelResult::Unsupported) {
            QEL_LOG_ERROR("Failed to remove file from trie directory container. Could not determine hard link count.");
            return r;
        }
        // Where links can't be counted, the file is treated as unshared and is removed.
        if (r == qelResult::Unsupported) links = 0;
        if (links < 2) removal.push_back(keys[i]);
    }
    if (removal.empty()) return qelResult::Success;
    // Index entries go before the files. If a file removal fails later, a file is left without an
    // entry rather than an entry promising a missing file; the files after it in the list are left
    // too.
    qelResult r = container->index.DeleteKeys(removal.data(), uint32_t(removal.size()));
    if (r != qelResult::Success) {
        char text[256];
        ResultText(text, r);
        QEL_LOG_ERROR("Failed to delete keys. Error (%u): %s", unsigned(r), text);
        return r;
    }
    for (const qelKey128& key : removal) {
        r = container->storage.RemoveFile(key);
        if (r != qelResult::Success) return r;
    }
    return qelResult::Success;
}

// A sorted copy of keys and sizes with a read position. It keeps no reference to the container, so
// later changes there don't show up in a running scan.
struct qelTrieDirectoryContainerScanner {
    std::vector<std::pair<qelKey128, unsigned long long>> entries;
    size_t position = 0;
};

// Asks the index for the number of mappings, sizes the arrays and fetches them in a second call.
// Failures of either call, or of the scanner's allocation, are reported as NotOpened. bucketCount
// is filled in even then.
qelResult qelTrieDirectoryOpenScanner(qelTrieDirectoryContainer* container, qelTrieDirectoryContainerScanner*& out,
                                      uint32_t* bucketCount) {
    if (bucketCount) *bucketCount = 16;
    out = nullptr;
    if (!IsOpen(container)) return qelResult::NotOpened;
    uint32_t counted = 0;
    qelResult r = container->index.GetAllKeyMappings(nullptr, nullptr, 0, counted);
    if (r != qelResult::Success) return qelResult::NotOpened;
    std::vector<qelKey128> keys(counted);
    std::vector<qelFileSpan64> spans(counted);
    uint32_t delivered = 0;
    r = container->index.GetAllKeyMappings(keys.data(), spans.data(), counted, delivered);
    if (r != qelResult::Success) return qelResult::NotOpened;
    if (delivered < counted) QEL_LOG_DEBUG("Short scan due to another process.");
    auto* s = new (std::nothrow) qelTrieDirectoryContainerScanner;
    if (s == nullptr) return qelResult::NotOpened;
    // Another process may change the index between the two calls. The smaller count keeps the loop
    // within both the arrays and the entries actually delivered.
    for (uint32_t i = 0; i < std::min(delivered, counted); ++i)
        if (spans[i].offset != ~0ull) s->entries.emplace_back(keys[i], spans[i].size);
    // Sorting by key makes the order independent of how the index stores its entries.
    std::sort(s->entries.begin(), s->entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out = s;
    return qelResult::Success;
}

// At the end of the list, or for a null scanner, it returns false and leaves key and size
// unchanged.
bool qelTrieDirectoryNextScannerFile(qelTrieDirectoryContainerScanner* scanner, qelKey128& key,
                                     unsigned long long& size) {
    if (scanner == nullptr || scanner->position >= scanner->entries.size()) return false;
    key = scanner->entries[scanner->position].first;
    size = scanner->entries[scanner->position].second;
    ++scanner->position;
    return true;
}

void qelTrieDirectoryCloseScanner(qelTrieDirectoryContainerScanner*& scanner) {
    delete scanner;
    scanner = nullptr;
}

qelResult qelTrieDirectoryAreHardLinksSupported(const char* containerDirectory, const char* targetDirectory) {
    // The helper takes the target first, so the two directories change places here.
    return qelHardLinkSupported(targetDirectory, containerDirectory);
}

qelResult qelTrieDirectoryCreateHardLink(qelTrieDirectoryContainer* container, const char* linkPath,
                                         const qelKey128& key, bool replace) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    return container->storage.CreateFileHardLink(key, linkPath, replace);
}

// Asks about a single path by wrapping it in arrays of one. False covers both a missing link and
// any failure, with failures logged; a caller that must tell them apart needs
// qelTrieDirectoryHardLinksExist.
bool qelTrieDirectoryHardLinkExists(qelTrieDirectoryContainer* container, const qelKey128& key, const char* linkPath) {
    if (!IsOpen(container)) return false;
    char text[256];
    qelResult r = container->index.CheckResidency(key, {0, ~0ull});
    if (r == qelResult::Success) {
        const char* paths[1] = {linkPath};
        bool found[1] = {false};
        r = container->storage.HardLinksExist(key, nullptr, paths, found, 1);
        if (r == qelResult::Success) return found[0];
    } else if (r != qelResult::NotReserved && r != qelResult::NotResident) {
        ResultText(text, r);
        QEL_LOG_ERROR("Failed to check hard links. Error(%u): %s", unsigned(r), text);
    }
    ResultText(text, r);
    QEL_LOG_ERROR("Failed to check hard link at path %s. Error(%u): %s", linkPath ? linkPath : "", unsigned(r), text);
    return false;
}

qelResult qelTrieDirectoryHardLinksExist(qelTrieDirectoryContainer* container, const qelKey128& key,
                                         const char* directory, const char** paths, bool* found, uint32_t count) {
    const qelResult check = CheckOpen(container);
    if (check != qelResult::Success) return check;
    const qelResult r = container->index.CheckResidency(key, {0, ~0ull});
    if (r == qelResult::Success) return container->storage.HardLinksExist(key, directory, paths, found, count);
    // Missing or partly resident files are returned to the caller without logging, and found is
    // not filled in.
    if (r != qelResult::NotReserved && r != qelResult::NotResident) {
        char text[256];
        ResultText(text, r);
        QEL_LOG_ERROR("Failed to check hard links. Error(%u): %s", unsigned(r), text);
    }
    return r;
}

qelResult qelTrieDirectoryOpenFileForRepair(qelTrieDirectoryContainer* container, const qelKey128& key, ocFile& file) {
    // Tests for null alone, not for an initialized index, because the call goes to the storage and
    // doesn't consult the index.
    if (container == nullptr) return qelResult::InvalidParam;
    return container->storage.OpenFileForRepair(key, file);
}
