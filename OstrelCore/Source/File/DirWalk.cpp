// Directory walks, emptiness, removal of a directory's contents, and wildcard matching.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Ostrel/String.h"
#include "PosixInternal.h"

namespace System_File {

using namespace Ostrel::File;
using Ostrel::String::QuickFormat;

namespace Stacked {

namespace {

// The entry's full path, cut at 1023 characters. Returns whether it had to be cut.
bool BuildFullPath(const char* dir, const char* name, char (&out)[1024]) {
    size_t length = std::strlen(dir);
    bool cut = false;
    if (length > 1023) {
        length = 1023;
        cut = true;
    }
    std::memcpy(out, dir, length);
    if (length < 1023 && (length == 0 || out[length - 1] != '/')) out[length++] = '/';
    const size_t nameLength = std::strlen(name);
    size_t n = nameLength;
    if (length + n > 1023) {
        n = 1023 - length;
        cut = true;
    }
    std::memcpy(out + length, name, n);
    out[length + n] = '\0';
    return cut;
}

}  // namespace

int ClassifyEntry(const char* fullPath, bool pathWasCut, unsigned char type, bool dontFollowLinks) {
    switch (type) {
        case DT_DIR:
            return 1;
        case DT_REG:
            return 0;
        case DT_LNK: {
            if (dontFollowLinks) return 0;
            if (pathWasCut) return -1;
            char* real = realpath(fullPath, nullptr);
            if (!real) return -1;
            const int32_t kind = Ostrel::File::Exists(real);
            std::free(real);
            return kind == 2 ? 1 : kind == 1 ? 0 : -1;
        }
        case DT_UNKNOWN: {
            if (pathWasCut) {
                errno = ENAMETOOLONG;
                return -2;
            }
            struct stat stats;
            // Without following links a link must not pass for its target: a walk that removes
            // what it finds would otherwise descend into the target.
            const int r = dontFollowLinks ? lstat(fullPath, &stats) : stat(fullPath, &stats);
            if (r != 0) return -2;
            if (S_ISLNK(stats.st_mode)) return 0;
            if (S_ISDIR(stats.st_mode)) return 1;
            if (S_ISREG(stats.st_mode)) return 0;
            return -1;
        }
        default:
            return -1;
    }
}

bool ProcessDirFast(FileParms* p) {
    BoundedPath path(p->name);
    DIR* dir = opendir(path);
    if (!dir) {
        const int error = errno;
        SetSystemError(k_errorSystem + error, error,
                       QuickFormat<1024>("Posix ProcessDirFast (%d) - %s", error, path.c_str()));
        return false;
    }
    bool result = true;
    const bool dontFollow = p->mode != 0;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        char full[1024];
        full[0] = '\0';
        bool cut = false;
        if (entry->d_type != DT_DIR && entry->d_type != DT_REG) cut = BuildFullPath(path, name, full);
        const int kind = ClassifyEntry(full, cut, entry->d_type, dontFollow);
        if (kind == -1) continue;
        if (kind == -2) {
            const int error = errno;
            SetSystemError(k_errorSystem + error, error,
                           QuickFormat<1024>("Posix ProcessDirFast (%d) - %s", error, full));
            result = false;
            break;
        }
        ProcessDirParms parms{path.c_str(), name, p->userData, static_cast<uint8_t>(kind)};
        if (!p->callback || !p->callback(parms)) {
            result = false;
            break;
        }
    }
    closedir(dir);
    return result;
}

}  // namespace Stacked

bool ProcessDirFast(const FileSystemPtr&, FileParms* p) {
    return Stacked::ProcessDirFast(p);
}

}  // namespace System_File

namespace Ostrel {
namespace File {

using System_File::Stacked::Execute;
using System_File::Stacked::FileParms;
using System_File::Stacked::GetDefault;
using System_File::Stacked::MakeParms;

bool ProcessDirFast(const FileSystemPtr& stack, const char* path, void* userData, ProcessDirCallback callback,
                    bool dontFollowLinks) {
    FileParms p = MakeParms(System_File::Stacked::kProcessDirFast);
    p.name = path;
    p.userData = userData;
    p.callback = callback;
    p.mode = dontFollowLinks ? 1 : 0;
    p.walkFlag = 0;
    return Execute(stack, &p);
}

bool ProcessDirFast(const char* path, void* userData, ProcessDirCallback callback, bool dontFollowLinks) {
    return ProcessDirFast(GetDefault(), path, userData, callback, dontFollowLinks);
}

namespace ProcessDirInternal {

using CoreString = System_File::CoreString;

struct Internal {
    std::vector<CoreString, Ostrel::Memory::AllocSTL<CoreString>> directories;
    ProcessDirParms parms;
    ProcessDirCallback callback;
};

bool FilesFirst(const ProcessDirParms& entry) {
    auto* internal = static_cast<Internal*>(entry.userData);
    if (entry.isDirectory) {
        internal->directories.emplace_back(entry.name);
        return true;
    }
    internal->parms.name = entry.name;
    return internal->callback(internal->parms);
}

}  // namespace ProcessDirInternal

bool ProcessDir(const FileSystemPtr& stack, const char* path, void* userData, ProcessDirCallback callback,
                bool dontFollowLinks) {
    if (!callback) return false;
    ProcessDirInternal::Internal internal{{}, {path, nullptr, userData, 0}, callback};
    if (!ProcessDirFast(stack, path, &internal, ProcessDirInternal::FilesFirst, dontFollowLinks))
        return false;
    internal.parms.isDirectory = 1;
    for (const auto& name : internal.directories) {
        internal.parms.name = name.c_str();
        if (!callback(internal.parms)) return false;
    }
    return true;
}

bool ProcessDir(const char* path, void* userData, ProcessDirCallback callback, bool dontFollowLinks) {
    return ProcessDir(GetDefault(), path, userData, callback, dontFollowLinks);
}

namespace {

bool StopWhenItemFound(const ProcessDirParms&) {
    return false;
}

struct RemoveState {
    bool ok;
    bool clearReadOnly;
};

bool RemoveCallback(const ProcessDirParms& entry) {
    auto* state = static_cast<RemoveState*>(entry.userData);
    char path[1024];
    if (entry.isDirectory) {
        // A cut path names another entry: leave this one in place.
        if (Ostrel::String::Format(path, sizeof path, "%s%s/", entry.dir, entry.name) >=
            static_cast<int>(sizeof path)) {
            state->ok = false;
            return true;
        }
        ProcessDirFast(path, state, RemoveCallback, true);
        if (!RemoveDirectory(path)) state->ok = false;
    } else {
        if (Ostrel::String::Format(path, sizeof path, "%s%s", entry.dir, entry.name) >=
            static_cast<int>(sizeof path)) {
            state->ok = false;
            return true;
        }
        if (state->clearReadOnly) SetAttributes(path, ATTRIBUTE_NORMAL);
        if (!Delete(path)) state->ok = false;
    }
    return true;
}

}  // namespace

bool IsDirectoryEmpty(const FileSystemPtr& stack, const char* path) {
    return ProcessDirFast(stack, path, nullptr, StopWhenItemFound, true);
}

bool IsDirectoryEmpty(const char* path) {
    return IsDirectoryEmpty(GetDefault(), path);
}

bool RemoveDirectoryContents(const char* path, bool clearReadOnly) {
    if (Exists(path) != 2) return false;
    const size_t length = std::strlen(path);
    const bool hasSeparator = length > 0 && (path[length - 1] == '/' || path[length - 1] == '\\');
    // A path that does not fit would be cut and name some other directory.
    if (length + (hasSeparator ? 0 : 1) > 1023) return false;
    char buffer[1024];
    Ostrel::String::Copy(buffer, path, sizeof buffer);
    Ostrel::String::ForceTrailingSeparator(buffer, sizeof buffer, 0);
    RemoveState state{true, clearReadOnly};
    const bool walked = ProcessDirFast(buffer, &state, RemoveCallback, true);
    return walked && state.ok;
}

bool RemoveDirectoryAndContents(const char* path, bool clearReadOnly) {
    if (!RemoveDirectoryContents(path, clearReadOnly)) return false;
    return RemoveDirectory(path);
}

namespace {

bool SameLowered(char a, char b) {
    return a == b ||
           std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool Glob(const char* text, const char* pattern) {
    for (;;) {
        if (!*pattern) return !*text;
        if (!*text && *pattern != '*') return false;
        if (*pattern == '?') {
            ++text;
            ++pattern;
            continue;
        }
        if (*pattern == '*') break;
        char literal = *pattern;
        if (literal == '\\' && pattern[1]) literal = *++pattern;
        if (!SameLowered(literal, *text)) return false;
        ++text;
        ++pattern;
    }
    while (*pattern == '*') ++pattern;
    if (!*pattern) return true;
    if (*pattern != '?' && *pattern != '\\') {
        if (!*text) return false;
        while (!SameLowered(*pattern, *text)) {
            if (!*++text) return false;
        }
    }
    if (!*text) return false;
    for (; *text; ++text) {
        if (Glob(text, pattern)) return true;
    }
    return false;
}

}  // namespace

bool SimpleGlob(const char* text, const char* pattern) {
    if (!text || !pattern) return false;
    return Glob(text, pattern);
}

}  // namespace File
}  // namespace Ostrel
