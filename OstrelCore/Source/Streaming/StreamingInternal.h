// Helpers shared by the streaming storage sources.
#pragma once

#include <cstdint>
#include <string>

#include "Ostrel/File.h"

namespace Ostrel {
namespace Storage {

// Adds a record to the calling thread's error chain (the newest record is its last error).
void PushError(int32_t code, const char* text, int32_t category);
void SetLastFileError(int32_t code);
// True when the calling thread's error chain holds a record of the category.
bool ErrorStackHasCategory(int32_t category);

// Positional reads and writes of any length; true only when every byte moved.
bool ReadAll(const Ostrel::File::FileSystemPtr& stack, Ostrel::File::StreamRecord* stream, void* buffer,
             int64_t offset, int64_t size);
bool WriteAll(const Ostrel::File::FileSystemPtr& stack, Ostrel::File::StreamRecord* stream, const void* buffer,
              int64_t offset, int64_t size);
// Starts the disk write of bytes just written, without waiting for it.
void StartWriteBack(Ostrel::File::StreamRecord* stream, int64_t offset, int64_t size);
// Backslashes made slashes, cut at 1024 characters.
std::string NormalisedPath(const char* name);
// The stream's current size, -1 when it cannot be had.
int64_t StreamSize(Ostrel::File::StreamRecord* stream);

}  // namespace Storage
}  // namespace Ostrel
