// Path slots of the POSIX layer: absolute paths, root characters and the working directory.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Ostrel/Memory.h"
#include "Ostrel/String.h"
#include "PosixInternal.h"

namespace Ostrel {
namespace StringConversion_Passthrough {

ToNative::ToNative(const char* text) : m_size(1), m_text(m_inline) {
    m_inline[0] = '\0';
    if (!text) return;
    const size_t length = std::strlen(text);
    if (length + 1 > sizeof m_inline) {
        char* heap = static_cast<char*>(Ostrel::Memory::Allocate(static_cast<uint32_t>(length + 1)));
        if (!heap) return;
        m_text = heap;
    }
    std::memcpy(m_text, text, length + 1);
    m_size = length + 1;
}

ToNative::~ToNative() {
    if (m_text != m_inline) Ostrel::Memory::Free(m_text);
}

}  // namespace StringConversion_Passthrough
}  // namespace Ostrel

namespace System_File {

using namespace Ostrel::File;
using Stacked::BoundedPath;

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// A text buffer of a request's output size: inline up to 1024 characters, on the heap beyond.
class WorkBuffer {
public:
    explicit WorkBuffer(int32_t size) : m_text(m_inline), m_size(size > 0 ? size : 1) {
        if (m_size > static_cast<int32_t>(sizeof m_inline)) {
            m_text = static_cast<char*>(Ostrel::Memory::Allocate(static_cast<uint32_t>(m_size)));
            if (!m_text) {
                m_text = m_inline;
                m_size = sizeof m_inline;
            }
        }
        m_text[0] = '\0';
    }
    ~WorkBuffer() {
        if (m_text != m_inline) Ostrel::Memory::Free(m_text);
    }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    char* Text() { return m_text; }
    int32_t Size() const { return m_size; }

private:
    char* m_text;
    int32_t m_size;
    char m_inline[1024];
};

// Removes `count` characters at `at` from a NUL-terminated text.
void RemoveChars(char* text, size_t at, size_t count) {
    std::memmove(text + at, text + at + count, std::strlen(text + at + count) + 1);
}

void RemoveDotSegments(char* text, size_t size) {
    size_t cursor = 0;
    for (;;) {
        const size_t length = std::strlen(text);
        size_t s = cursor + 1;
        while (s < length && s < size && text[s] != '/') ++s;
        if (s >= length || s >= size) return;
        const char* after = text + s + 1;
        if (after[0] == '.' && after[1] == '/') {
            RemoveChars(text, s + 1, 2);
        } else if (after[0] == '.' && after[1] == '.' && after[2] == '/') {
            RemoveChars(text, cursor + 1, s + 4 - (cursor + 1));
        } else if (s == cursor + 1 && cursor != 0) {
            RemoveChars(text, s, 1);
        } else {
            cursor = s;
        }
    }
}

// Replaces each existing prefix of the path by its real path; what does not exist stays literal.
void ResolveLinks(char* normal, int32_t size) {
    WorkBuffer resolved(size);
    char* third = resolved.Text();
    const size_t capacity = static_cast<size_t>(size);
    const size_t length = std::strlen(normal);
    size_t write = 0;
    size_t copyFrom = 0;
    size_t componentStart = 0;
    while (componentStart < length) {
        size_t end = componentStart;
        while (end < length && normal[end] != '/') ++end;
        const bool endsWithSlash = end < length;
        const size_t copyEnd = endsWithSlash ? end + 1 : end;
        size_t n = copyEnd - copyFrom;
        if (write + n > capacity - 1) n = capacity - 1 - write;
        std::memcpy(third + write, normal + copyFrom, n);
        third[write + n] = '\0';
        if (char* real = realpath(third, nullptr)) {
            Ostrel::String::Copy(third, real, capacity);
            std::free(real);
            size_t realLength = std::strlen(third);
            if ((endsWithSlash || (copyEnd == length && length > 0 && normal[length - 1] == '/')) &&
                (realLength == 0 || third[realLength - 1] != '/') && realLength + 1 < capacity) {
                third[realLength++] = '/';
                third[realLength] = '\0';
            }
            write = realLength;
        } else {
            write += n;
        }
        if (!endsWithSlash) break;
        componentStart = copyFrom = end + 1;
    }
    Ostrel::String::Copy(normal, third, capacity);
}

}  // namespace

namespace Stacked {

bool GetWorkingDirectory(FileParms* p) {
    if (!p->outBuffer || p->outSize <= 0) return false;
    p->outBuffer[0] = '\0';
    return getcwd(p->outBuffer, static_cast<size_t>(p->outSize)) != nullptr;
}

bool SetWorkingDirectory(FileParms* p) {
    BoundedPath path(p->name);
    return chdir(path) == 0;
}

bool MakeAbsolutePath(FileParms* p) {
    const int32_t size = p->outSize;
    if (!p->outBuffer || size <= 0) return false;
    WorkBuffer workBuffer(size);
    char* work = workBuffer.Text();
    if (!Ostrel::File::IsAbsolutePath(p->name ? p->name : "")) {
        Ostrel::File::GetWorkingDirectory(work, size);
        if (size >= 2) Ostrel::String::ForceTrailingSeparator(work, size, '/');
    }
    if (p->name) Ostrel::String::Append(work, p->name, static_cast<size_t>(size));
    WorkBuffer normalBuffer(size);
    char* normal = normalBuffer.Text();
    Ostrel::String::MakeNativePath(work, normal, size);
    RemoveDotSegments(normal, static_cast<size_t>(size));
    size_t length = std::strlen(normal);
    if (length > 2 && normal[length - 2] == '/' && normal[length - 1] == '.') normal[length - 1] = '\0';
    if (p->resolveLinks) ResolveLinks(normal, size);
    Ostrel::String::Copy(p->outBuffer, normal, static_cast<size_t>(size));
    return p->outBuffer[0] != '\0';
}

}  // namespace Stacked

bool IsAbsolutePath(const FileSystemPtr&, FileParms* p) {
    return p->name && IsSeparator(p->name[0]);
}

bool GetRootChars(const FileSystemPtr&, FileParms* p) {
    const char* path = p->name ? p->name : "";
    int64_t root = 0;
    if (IsSeparator(path[0])) {
        root = 1;
        if (Ostrel::String::EqualI(path + 1, "Volumes", 7) && IsSeparator(path[8])) {
            size_t i = 9;
            while (path[i] && !IsSeparator(path[i])) ++i;
            root = static_cast<int64_t>(i) + 1;
        }
    }
    p->offset = root;
    return true;
}

bool GetWorkingDirectory(const FileSystemPtr&, FileParms* p) {
    if (!p->outBuffer || p->outSize <= 0) {
        SetError(k_errorFailure, "Posix GetWorkingDirectory - no buffer");
        return false;
    }
    return Stacked::GetWorkingDirectory(p);
}

bool SetWorkingDirectory(const FileSystemPtr&, FileParms* p) {
    if (!p->name) {
        SetError(k_errorFailure, "Posix SetWorkingDirectory - no path");
        return false;
    }
    return Stacked::SetWorkingDirectory(p);
}

bool MakeAbsolutePath(const FileSystemPtr&, FileParms* p) {
    return Stacked::MakeAbsolutePath(p);
}

CoreString GetLocalPath(const CoreString& path) {
    char buffer[1024];
    if (!Ostrel::File::MakeAbsolutePath(path.c_str(), buffer, sizeof buffer, false)) return CoreString();
    for (char* c = buffer; *c; ++c) {
        if (*c == '\\') *c = '/';
    }
    return CoreString(buffer);
}

}  // namespace System_File

namespace Ostrel {
namespace File {

using System_File::Stacked::Execute;
using System_File::Stacked::FileParms;
using System_File::Stacked::GetDefault;
using System_File::Stacked::MakeParms;

bool IsAbsolutePath(const char* path) {
    FileParms p = MakeParms(System_File::Stacked::kIsAbsolutePath);
    p.name = path;
    return Execute(GetDefault(), &p);
}

bool MakeAbsolutePath(const char* path, char* out, int32_t size, bool resolveLinks) {
    FileParms p = MakeParms(System_File::Stacked::kMakeAbsolutePath);
    p.name = path;
    p.outBuffer = out;
    p.outSize = size;
    p.resolveLinks = resolveLinks;
    return Execute(GetDefault(), &p);
}

bool GetWorkingDirectory(char* buffer, int32_t size) {
    if (buffer) buffer[0] = '\0';
    FileParms p = MakeParms(System_File::Stacked::kGetWorkingDirectory);
    p.outBuffer = buffer;
    p.outSize = size;
    return Execute(GetDefault(), &p);
}

bool SetWorkingDirectory(const char* path) {
    FileParms p = MakeParms(System_File::Stacked::kSetWorkingDirectory);
    p.name = path;
    return Execute(GetDefault(), &p);
}

}  // namespace File
}  // namespace Ostrel
