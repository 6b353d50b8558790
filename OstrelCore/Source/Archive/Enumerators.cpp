// Enumerating an open archive's names below a subpath: archive files from their listfile (in name
// or block order, directories made up from the names' components), directory archives from disk.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"
#include "Ostrel/PathString.h"
#include "Ostrel/SFileInfo.h"
#include "Ostrel/String.h"

using System_SFile::ARCHIVEREC;

namespace Ostrel::Strova {

namespace {

constexpr size_t k_subpathChars = 1024;

// Copies at most size - 1 characters and terminates.
void CopyName(char* buffer, uint32_t size, const std::string& name) {
    if (buffer && size) Ostrel::String::Copy(buffer, name.c_str(), size);
}

std::string ForDisk(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

Enumerator::Enumerator(uint64_t handle, const char* path, uint32_t enumFlags)
    : archive(System_SFile::GetArchivePtr(handle, true)), flags(enumFlags) {
    SetSubpath(path);
}

Enumerator::~Enumerator() {
    if (archive) archive->RemoveInternalArchiveRef();
}

bool Enumerator::Reset(const char*) { return false; }

void Enumerator::SetSubpath(const char* path) {
    subpath.assign(path ? path : "");
    if (subpath.size() > k_subpathChars) subpath.resize(k_subpathChars);
    std::replace(subpath.begin(), subpath.end(), '/', '\\');
    if (!subpath.empty() && subpath.back() != '\\') subpath.push_back('\\');
}

// Archive files.

SVAEnumerator::SVAEnumerator(uint64_t handle, const char* path, uint32_t enumFlags)
    : Enumerator(handle, path, enumFlags), reported(8) {
    reported.max_load_factor(1.0f);
    Reset(subpath.c_str());
}

SVAEnumerator::~SVAEnumerator() {
    if (archive && complete) {
        Ostrel::Lock::MutexEnter(archive->lock);
        archive->ReleaseListfile();
        Ostrel::Lock::MutexLeave(archive->lock);
    }
}

bool SVAEnumerator::Initialize() {
    if (!archive) return false;
    Ostrel::Lock::MutexEnter(archive->lock);
    complete = archive->AcquireListfile();
    // An incomplete listfile gives its use back at once: the enumerator is not handed out.
    if (!complete) archive->ReleaseListfile();
    Ostrel::Lock::MutexLeave(archive->lock);
    cursor = 0;
    return complete;
}

bool SVAEnumerator::Reset(const char* path) {
    reported.clear();
    cursor = 0;
    std::string root(path ? path : "");
    if (!root.empty() && (root.back() == '\\')) root.pop_back();
    reported.insert(root);
    return true;
}

std::string SVAEnumerator::SynthesizeDirectories(const char* name) {
    const char* last = std::strrchr(name, '\\');
    if (!last) return {};
    std::string current(name, static_cast<size_t>(last - name));
    if (reported.count(current)) return {};
    for (;;) {
        const size_t at = current.rfind('\\');
        const std::string parent = at == std::string::npos ? std::string() : current.substr(0, at);
        // The set is asked before the walk ends, so the empty directory counts as the reported root
        // of an empty subpath and top-level directories are listed.
        if (reported.count(parent)) {
            reported.insert(current);
            return current;
        }
        if (parent.empty()) return {};
        current = parent;
    }
}

int32_t SVAEnumerator::Consider(const char* name, uint32_t lookupFlags, char* buffer, uint32_t size, bool& stay) {
    stay = false;
    const size_t skip = subpath.size();
    if (skip && strncasecmp(name, subpath.c_str(), skip) != 0) return -1;
    if (flags & k_enumDirectories) {
        const std::string d = SynthesizeDirectories(name);
        if (!d.empty()) {
            const std::string relative = d.size() > skip ? d.substr(skip) : std::string();
            if (relative.size() >= size) return kEnumTooLong;
            if (!(flags & k_enumRecursive) && relative.find('\\') != std::string::npos) return -1;
            CopyName(buffer, size, relative);
            stay = true;
            return kEnumDirectory;
        }
    }
    if (!(flags & (k_enumFiles | k_enumDeleted))) return -1;
    const std::string relative(name + skip);
    if (!(flags & k_enumRecursive) && relative.find('\\') != std::string::npos) return -1;
    ARCHIVEREC* found = nullptr;
    uint64_t foundHandle = 0;
    uint32_t index = 0;
    char diskPath[1024] = {};
    const int32_t where = System_SFile::GetFileBlockEntry(archive->handle, name, Ostrel::Util::Digest<16>{},
                                                          lookupFlags, &foundHandle, &found, &index, diskPath, -1);
    if (found) found->RemoveInternalArchiveRef();
    int32_t result = kEnumFile;
    if (where == 4) {
        if (!(flags & k_enumDeleted)) return -1;
        result = kEnumDeletedFile;
    }
    if (buffer && size) CopyName(buffer, size, relative);
    return relative.size() < size ? result : kEnumTooLong;
}

int32_t SVAEnumerator::Enumerate(char* buffer, uint32_t size) {
    if (!archive) return kEnumEnd;
    const std::vector<System_SFile::ListfileEntry>& entries = archive->listfileEntries;
    while (cursor < entries.size()) {
        const System_SFile::ListfileEntry& e = entries[cursor];
        if (e.blockIndex == 0xFFFFFFFFu || !e.name) {
            ++cursor;
            continue;
        }
        bool stay = false;
        const int32_t r = Consider(e.name, 0x10, buffer, size, stay);
        if (r < 0) {
            ++cursor;
            continue;
        }
        if (r == kEnumTooLong) cursor = entries.size();
        else if (!stay) ++cursor;
        return r;
    }
    return kEnumEnd;
}

bool SVAEnumeratorBlockOrder::Initialize() {
    if (!SVAEnumerator::Initialize()) return false;
    list.clear();
    for (const System_SFile::ListfileEntry& e : archive->listfileEntries) {
        if (e.blockIndex != 0xFFFFFFFFu && e.name) list.emplace_back(e.blockIndex, e.name);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const BlockToList& a, const BlockToList& b) { return a.first < b.first; });
    listCursor = 0;
    return true;
}

int32_t SVAEnumeratorBlockOrder::Enumerate(char* buffer, uint32_t size) {
    if (!archive) return kEnumEnd;
    while (listCursor < list.size()) {
        bool stay = false;
        const int32_t r = Consider(list[listCursor].second, 0, buffer, size, stay);
        if (r < 0) {
            ++listCursor;
            continue;
        }
        if (r == kEnumTooLong) listCursor = list.size();
        else if (!stay) ++listCursor;
        return r;
    }
    return kEnumEnd;
}

bool SVAEnumeratorBlockOrder::Reset(const char* path) {
    listCursor = 0;
    return SVAEnumerator::Reset(path);
}

// Directory archives.

OnDiskEnumerator::OnDiskEnumerator(uint64_t handle, const char* path, uint32_t enumFlags)
    : Enumerator(handle, path, enumFlags) {}

void OnDiskEnumerator::CancelParse() {
    files.clear();
    directories.clear();
}

bool OnDiskEnumerator::DoGlobCallback(const Ostrel::File::ProcessDirParms& entry) {
    auto* self = static_cast<OnDiskEnumerator*>(entry.userData);
    std::string path(entry.dir ? entry.dir : "");
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path += entry.name ? entry.name : "";
    (entry.isDirectory ? self->directories : self->files).push_back(path);
    return true;
}

bool OnDiskEnumerator::DoGlob(const std::string& path, bool* grew) {
    const size_t before = directories.size();
    const bool ok = Ostrel::File::ProcessDirFast(ForDisk(path).c_str(), this, &DoGlobCallback, true);
    if (grew) *grew = directories.size() > before;
    return ok;
}

bool OnDiskEnumerator::Initialize() {
    if (Ostrel::File::Exists(ForDisk(subpath).c_str()) != 2) return false;
    return DoGlob(subpath, nullptr);
}

int32_t OnDiskEnumerator::Enumerate(char* buffer, uint32_t size) {
    const size_t skip = subpath.size();
    for (;;) {
        if (!files.empty()) {
            const std::string path = files.front();
            if (flags & k_enumFiles) {
                const std::string relative = path.size() > skip ? path.substr(skip) : std::string();
                if (relative.size() >= size) {
                    CancelParse();
                    return kEnumTooLong;
                }
                if (buffer && size) CopyName(buffer, size, relative);
                files.erase(files.begin());
                return kEnumFile;
            }
            files.erase(files.begin());
            continue;
        }
        if (directories.empty()) return kEnumEnd;
        const std::string path = directories.front();
        if (flags & k_enumRecursive) {
            bool grew = false;
            DoGlob(path + "/", &grew);
            if (grew) std::sort(directories.begin() + 1, directories.end());
        }
        if (flags & k_enumDirectories) {
            const std::string relative = path.size() > skip ? path.substr(skip) : std::string();
            if (relative.size() >= size) {
                CancelParse();
                return kEnumTooLong;
            }
            if (buffer && size) CopyName(buffer, size, relative);
            directories.erase(directories.begin());
            return kEnumDirectory;
        }
        directories.erase(directories.begin());
    }
}

}  // namespace Ostrel::Strova

using namespace Ostrel::Strova;

bool SFileOpenArchiveEnumerator(uint64_t handle, const char* subpath, uint32_t flags, Enumerator** out) {
    if (out) *out = nullptr;
    System_SFile::ArchivePtr a(handle);
    if (!a || !out) return false;
    char path[1024];
    Ostrel::String::JoinPath(path, sizeof path, a->viewName, subpath ? subpath : "");
    if (a->parentHandle) return SFileOpenArchiveEnumerator(a->parentHandle, path, flags, out);
    if (!(flags & (k_enumFiles | k_enumDirectories))) {
        System_SFile::ReportError(SFILE_ERROR_INVALID_PARAMETER, true,
                                  "SFileOpenArchiveEnumerator- SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    Enumerator* e = nullptr;
    if (a->archiveFile) {
        if (flags & k_enumBlockOrder) e = new SVAEnumeratorBlockOrder(handle, path, flags);
        else e = new SVAEnumerator(handle, path, flags);
    } else {
        e = new OnDiskEnumerator(handle, path, flags);
    }
    if (!e->Initialize()) {
        delete e;
        return false;
    }
    *out = e;
    return true;
}

int32_t SFileEnumerateArchive(Enumerator* enumerator, char* buffer, uint32_t size) {
    return enumerator ? enumerator->Enumerate(buffer, size) : kEnumEnd;
}

bool SFileResetArchiveEnumerator(Enumerator* enumerator, const char* subpath) {
    if (!enumerator || !enumerator->Reset(subpath)) return false;
    enumerator->SetSubpath(subpath);
    return true;
}

bool SFileCloseArchiveEnumerator(Enumerator* enumerator) {
    delete enumerator;
    return true;
}

bool SFileArchiveCanEnumerate(uint64_t handle) {
    System_SFile::ArchivePtr a(handle);
    if (!a) return false;
    return a->parentHandle || (a->header.HashEntries() > 0 && a->header.BlockEntries() > 0);
}
