// The stack of file-system layers that every file operation of the application stack runs through.
//
// A layer is a table of 32 operation handlers; a request goes to the topmost layer whose slot for its
// operation is set, and that handler may serve it, change it and pass it on, or refuse it.
#pragma once

#include <cstdint>
#include <map>

#include "Ostrel/Lock.h"
#include "Ostrel/Module.h"

namespace Ostrel {
namespace File {

// Facts about a file, by path or of an open file.
struct FileInfo {
    const char* name;  // the open file's path; null for facts asked by path
    int64_t size;
    int64_t storedSize;
    int32_t attributes;  // 0x40 directory, 0x20 anything else; 0x1 read-only when applied
    int64_t time;        // Ostrel::Time values
    int64_t modifyTime;
    int64_t extraTime;
    int32_t type;  // 0 does not exist, 1 file, 2 directory
    uint8_t isRegular;
};

// An open file; the POSIX layer allocates it together with its path text.
struct StreamRecord {
    int32_t fd;
    int32_t mode;
    uint8_t infoValid;
    FileInfo info;
    void* streamUnit;  // the streaming layer's per-file data; null for a plain file
    char* path;
};

// What a directory-walk callback receives per entry; valid only during the call.
struct ProcessDirParms {
    const char* dir;
    const char* name;
    void* userData;
    uint8_t isDirectory;
};

using ProcessDirCallback = bool (*)(const ProcessDirParms& entry);

// A preallocation request, supplied and owned by the caller.
struct PreallocParms {
    PreallocParms();

    int64_t size;
    int32_t state;  // 1 nothing done, 2 created plainly, 3 zero-filled, 4 by the system, 5 cancelled
    bool (*progress)(int64_t bytesDone, void* userData);
    void* userData;
    int32_t chunkSize;
    uint8_t flag;
};

class FileSystem;

// Reference-counted pointer to one layer; a stack is named by the pointer to its top layer.
class FileSystemPtr {
public:
    FileSystemPtr() = default;
    FileSystemPtr(FileSystem* layer);  // NOLINT: layers convert implicitly, as raw pointers do
    FileSystemPtr(const FileSystemPtr& other);
    FileSystemPtr(FileSystemPtr&& other) noexcept : m_layer(other.m_layer) { other.m_layer = nullptr; }
    ~FileSystemPtr();
    FileSystemPtr& operator=(const FileSystemPtr& other);
    FileSystemPtr& operator=(FileSystemPtr&& other) noexcept;
    FileSystemPtr& operator=(FileSystem* layer);
    void Swap(FileSystem* layer) { *this = layer; }
    void Swap(FileSystemPtr& other) noexcept {
        FileSystem* t = m_layer;
        m_layer = other.m_layer;
        other.m_layer = t;
    }

    FileSystem* Get() const { return m_layer; }
    FileSystem* operator->() const { return m_layer; }
    FileSystem& operator*() const { return *m_layer; }
    explicit operator bool() const { return m_layer != nullptr; }
    bool operator==(const FileSystemPtr& other) const { return m_layer == other.m_layer; }

private:
    FileSystem* m_layer = nullptr;
};

}  // namespace File
}  // namespace Ostrel

namespace System_File {
namespace Stacked {

struct FileParms;

// Operation slots, in table order.
enum Operation : int64_t {
    kCheckSparseFileSupport = 0,
    kSetWorkingDirectory = 1,
    kClose = 2,
    kCreate = 3,
    kGetWorkingDirectory = 4,
    kProcessDirFast = 5,
    kExists = 6,
    kFlush = 7,
    kGetFileInfo = 8,
    kGetFreeSpace = 9,
    kGetPos = 10,
    kGetRootChars = 11,
    kIsAbsolutePath = 12,
    kIsReadOnly = 13,
    kMakeAbsolutePath = 14,
    kCreateDirectory = 15,
    kMove = 16,
    kCopy = 17,
    kOpen = 18,
    kRead = 19,
    kReadP = 20,
    kRemoveDirectory = 21,
    kSetCacheMode = 22,
    kSetEOF = 23,
    kSetAttributes = 24,
    kSetPos = 25,
    kSetSparseFile = 26,
    kSetSparseRange = 27,
    kDelete = 28,
    kWrite = 29,
    kWriteP = 30,
    kShutdown = 31,
};
constexpr int k_slotCount = 32;

}  // namespace Stacked
}  // namespace System_File

namespace Ostrel {
namespace File {

class FileSystem {
public:
    using Handler = bool (*)(const FileSystemPtr& self, System_File::Stacked::FileParms* p);
    struct Functions {
        Handler slots[System_File::Stacked::k_slotCount];
    };

    static FileSystem* CreateFromTemplate(const Functions& source);

    FileSystemPtr next;
    Functions functions;
    const Functions* source;
    int32_t refCount;
};

using Functions = FileSystem::Functions;

}  // namespace File
}  // namespace Ostrel

namespace System_File {
namespace Stacked {

using Ostrel::File::FileInfo;
using Ostrel::File::FileSystem;
using Ostrel::File::FileSystemPtr;
using Ostrel::File::Functions;

// One request; lives on the caller's stack and is never shared between threads.
struct FileParms {
    int64_t operation;
    const char* name;
    const char* newName;
    Ostrel::File::StreamRecord* stream;
    FileInfo* info;
    FileInfo infoStorage;
    int32_t infoMask;
    int32_t infoAux;
    int32_t mode;
    void* buffer;
    int32_t count;
    int64_t offset;
    int64_t length;
    int32_t whence;
    char* outBuffer;
    int32_t outSize;
    uint8_t recursive;
    uint8_t resolveLinks;
    void* userData;
    Ostrel::File::ProcessDirCallback callback;
    Ostrel::File::PreallocParms* prealloc;
    uint8_t walkFlag;
    uint8_t overwrite;
    uint8_t openPermissions;
    uint8_t sparse;
    uint8_t sparseSupported;
    int32_t ioHint;
};

// A zeroed request for one operation.
inline FileParms MakeParms(Operation operation) {
    FileParms p{};
    p.operation = operation;
    return p;
}

// Template tables.
extern const Functions s_fileinit;
extern const Functions s_basestack;
extern const Functions s_nullstack;
extern const Functions s_latencystack;
extern Functions s_readonly_stack;
void FillReadOnlyStack();
extern const Functions s_streamstack;

bool Execute(const FileSystemPtr& stack, FileParms* p);

// The default stack: made on first use as a single first-use layer.
FileSystemPtr& GetStack();
// A reference to the default stack's top, taken safely against concurrent replacement.
FileSystemPtr GetDefault();
void Reset();

void Push(FileSystemPtr& stack, const Functions& source);
void Push(const Functions& source);
bool Pop(FileSystemPtr& stack, const Functions& source);
bool Pop(const Functions& source);
FileSystemPtr Find(const FileSystemPtr& stack, const Functions& source);
FileSystemPtr Find(const Functions& source);
void Hoist(const FileSystemPtr& stack, int slot);
void HoistAll(const FileSystemPtr& stack);
void SwitchOne(const FileSystemPtr& stack, const Functions& from, const Functions& to, int slot);
void SwitchAll(const FileSystemPtr& stack, const Functions& from, const Functions& to);
void Switch(const FileSystemPtr& stack, const Functions& from, const Functions& to);
void Switch(const Functions& from, const Functions& to);
FileSystemPtr& CopyStack(const FileSystemPtr& from, FileSystemPtr& to);
FileSystemPtr& SetStack(FileSystemPtr& stack);

bool file_init(const FileSystemPtr& self, FileParms* p);

// Latency layer settings and its delay.
extern int32_t s_ReadAccessTimeMs;
extern int64_t s_bytesPerSecond;
extern int64_t s_ReadTimeAccumulatorNs;
void DoReadLatency(int64_t bytes, int64_t elapsedNs);

// The streaming layer's lock and per-file map.
struct LockAndMap {
    Ostrel::Lock::Mutex mutex;
    std::map<int32_t, void*> map;

    static LockAndMap* Get();
    static void Release();
};

}  // namespace Stacked

void Shutdown();

// The file module's use of the module registry.
class UsingFile : public Ostrel::Using::ScopedUse {
public:
    UsingFile(const char* name, void (*shutdown)());
};
extern UsingFile s_usingFile;

}  // namespace System_File

namespace Ostrel {
namespace File {

// The default stack, without the streaming layer and what stands above it when <true>.
template <bool SkipStreaming>
FileSystemPtr GetFilesystem();
template <>
FileSystemPtr GetFilesystem<true>();
template <>
FileSystemPtr GetFilesystem<false>();

}  // namespace File
}  // namespace Ostrel
