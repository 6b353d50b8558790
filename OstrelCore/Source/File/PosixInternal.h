// Shared helpers of the POSIX layer's sources.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Ostrel/File.h"
#include "Ostrel/PathString.h"

namespace System_File {
namespace Stacked {

// A path in the system's form, cut at 1023 characters. A null path is the empty text.
class BoundedPath {
public:
    explicit BoundedPath(const char* path) : m_cut(path && std::strlen(path) > 1023) {
        Ostrel::String::MakeNativePath(path ? path : "", m_text, sizeof m_text);
    }
    const char* c_str() const { return m_text; }
    operator const char*() const { return m_text; }
    // The path did not fit: it names some other entry.
    bool WasCut() const { return m_cut; }

private:
    char m_text[1024];
    bool m_cut;
};

// A path in the system's form, of any length.
class UnboundedPath {
public:
    explicit UnboundedPath(const char* path);
    ~UnboundedPath();
    UnboundedPath(const UnboundedPath&) = delete;
    UnboundedPath& operator=(const UnboundedPath&) = delete;
    const char* c_str() const { return m_text; }
    operator const char*() const { return m_text; }
    size_t Length() const { return m_length; }

private:
    char* m_text;
    size_t m_length;
    char m_inline[1024];
};

// System time in seconds to Ostrel::Time, and back with the 32-bit clamps.
int64_t TimeFromSeconds(int64_t seconds);
int64_t SecondsFromTime(int64_t time);

void FillFromStats(Ostrel::File::StreamRecord* record, const struct stat& stats);

}  // namespace Stacked

// The POSIX read and write loops on an open record; offset -1 is the current position.
bool Read(Ostrel::File::StreamRecord* record, void* buffer, int64_t offset, int32_t* count);
bool Write(Ostrel::File::StreamRecord* record, const void* data, int64_t offset, int32_t* count);

void s_UpdateFileInfo(Ostrel::File::StreamRecord* record);
void s_UpdateFileInfoWithStats(Ostrel::File::StreamRecord* record, const struct stat& stats);

// Slot handlers of the POSIX layer.
using Ostrel::File::FileSystemPtr;
using Stacked::FileParms;
bool CheckSparseFileSupport(const FileSystemPtr& self, FileParms* p);
bool SetWorkingDirectory(const FileSystemPtr& self, FileParms* p);
bool Close(const FileSystemPtr& self, FileParms* p);
bool Create(const FileSystemPtr& self, FileParms* p);
bool GetWorkingDirectory(const FileSystemPtr& self, FileParms* p);
bool ProcessDirFast(const FileSystemPtr& self, FileParms* p);
bool Exists(const FileSystemPtr& self, FileParms* p);
bool Flush(const FileSystemPtr& self, FileParms* p);
bool GetFileInfo(const FileSystemPtr& self, FileParms* p);
bool GetFreeSpace(const FileSystemPtr& self, FileParms* p);
bool GetPos(const FileSystemPtr& self, FileParms* p);
bool GetRootChars(const FileSystemPtr& self, FileParms* p);
bool IsAbsolutePath(const FileSystemPtr& self, FileParms* p);
bool IsReadOnly(const FileSystemPtr& self, FileParms* p);
bool MakeAbsolutePath(const FileSystemPtr& self, FileParms* p);
bool CreateDirectory(const FileSystemPtr& self, FileParms* p);
bool Move(const FileSystemPtr& self, FileParms* p);
bool Copy(const FileSystemPtr& self, FileParms* p);
bool Open(const FileSystemPtr& self, FileParms* p);
bool Read(const FileSystemPtr& self, FileParms* p);
bool ReadP(const FileSystemPtr& self, FileParms* p);
bool RemoveDirectory(const FileSystemPtr& self, FileParms* p);
bool SetCacheMode(const FileSystemPtr& self, FileParms* p);
bool SetEOF(const FileSystemPtr& self, FileParms* p);
bool SetAttributes(const FileSystemPtr& self, FileParms* p);
bool SetPos(const FileSystemPtr& self, FileParms* p);
bool SetSparseFile(const FileSystemPtr& self, FileParms* p);
bool SetSparseRange(const FileSystemPtr& self, FileParms* p);
bool Delete(const FileSystemPtr& self, FileParms* p);
bool Write(const FileSystemPtr& self, FileParms* p);
bool WriteP(const FileSystemPtr& self, FileParms* p);
bool Shutdown(const FileSystemPtr& self, FileParms* p);

}  // namespace System_File
