/*
 * Wraps the file layer's error state and positional I/O for the streaming sources. The error
 * helpers all work on the record that GetFileError returns: one adds to its chain and publishes
 * the new head, the others set its code or search the chain. Reads and writes of 64-bit length are
 * cut into pieces that fit a 32-bit count, and a size query turns failure into -1.
 */
#include "StreamingInternal.h"

#include <fcntl.h>

#include "Ostrel/ErrorStack.h"

namespace Ostrel {
namespace Storage {

void PushError(int32_t code, const char* text, int32_t category) {
    System_File::FileError* error = System_File::GetFileError();
    if (Ostrel::Debug::ErrorStackRecord* chain =
            Ostrel::Debug::AddErrorToStack(error->stack, code, text ? text : "", category)) {
        Ostrel::File::SetLastErrorStack(chain);
    }
}

void SetLastFileError(int32_t code) {
    System_File::GetFileError()->code = code;
}

bool ErrorStackHasCategory(int32_t category) {
    Ostrel::Debug::ErrorStackRecord* head = System_File::GetFileError()->stack;
    return head && head->FindCategory(category, nullptr, nullptr);
}

namespace {
// The file calls take a 32-bit count, so longer transfers go in pieces of at most 1 GiB: 2.5 GiB
// becomes 1, 1 and 0.5 GiB.
constexpr int64_t k_piece = 1 << 30;
}

bool ReadAll(const Ostrel::File::FileSystemPtr& stack, Ostrel::File::StreamRecord* stream, void* buffer,
             int64_t offset, int64_t size) {
    if (!stream || size < 0 || offset < 0) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const int32_t n = static_cast<int32_t>(size < k_piece ? size : k_piece);
        int32_t moved = n;
        // moved carries the request in and the real count out. A short read fails the whole call,
        // though earlier pieces are already in the buffer.
        if (!Ostrel::File::Read(stack, stream, out, offset, &moved) || moved != n) return false;
        out += n;
        offset += n;
        size -= n;
    }
    return true;
}

bool WriteAll(const Ostrel::File::FileSystemPtr& stack, Ostrel::File::StreamRecord* stream, const void* buffer,
              int64_t offset, int64_t size) {
    if (!stream || size < 0 || offset < 0) return false;
    auto* in = static_cast<const uint8_t*>(buffer);
    while (size > 0) {
        const int32_t n = static_cast<int32_t>(size < k_piece ? size : k_piece);
        int32_t moved = n;
        // Pieces written before a failure stay written; nothing is rolled back.
        if (!Ostrel::File::Write(stack, stream, in, offset, &moved) || moved != n) return false;
        in += n;
        offset += n;
        size -= n;
    }
    return true;
}

void StartWriteBack(Ostrel::File::StreamRecord* stream, int64_t offset, int64_t size) {
    // The flush at close would otherwise find every fetched byte still dirty and write it all at
    // once; started here, the disk writes while later chunks are fetched. Only a hint: the pages
    // go out asynchronously and nothing is waited for.
    if (stream && stream->fd > 0 && size > 0) sync_file_range(stream->fd, offset, size, SYNC_FILE_RANGE_WRITE);
}

int64_t StreamSize(Ostrel::File::StreamRecord* stream) {
    Ostrel::File::FileInfo info{};
    if (!stream || !Ostrel::File::GetFileInfo(stream, &info)) return -1;
    return info.size;
}

}  // namespace Storage
}  // namespace Ostrel
