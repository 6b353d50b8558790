// Paths below an installation folder, each reached from the folder without following a link below
// it: whatever links are planted inside, nothing outside the folder is created, written, truncated,
// renamed or deleted through them. The installation folder itself may be a link.
#pragma once

#include <aio/aio.h>
#include <vesk/result.h>

#include <sys/stat.h>

// The open folder that holds a path below the installation folder, and the path's last name.
class veskInstallPath {
public:
    veskInstallPath() = default;
    ~veskInstallPath();
    veskInstallPath(const veskInstallPath&) = delete;
    veskInstallPath& operator=(const veskInstallPath&) = delete;

    // Without make, a folder on the way that is missing, a link or no folder gives veskNotFound.
    // With make, missing folders are made and a link where a folder belongs is replaced by a real
    // folder (the link removed, its target untouched); a file there is a conflict, veskPathConflict.
    // Names that leave the folder ("..", absolute) give veskInvalidParameter.
    veskResult Resolve(const char* root, const char* relative, bool make);
    // The same, keeping the folder the last call opened when this root's text and this path's folders
    // are that call's: one thread that walks many files of a folder opens the folder once.
    veskResult ResolveNext(const char* root, const char* relative, bool make);
    void Close();
    int Dir() const { return m_dir; }
    const char* Name() const { return m_name; }

private:
    // Resolve after the path was split: path holds its components, its name from last on (the
    // folders are cut off from it).
    veskResult ResolveComponents(const char* root, const char* relative, char* path, size_t last, bool make);
    veskResult SetName(const char* name);

    int m_dir = -1;
    char m_name[256] = {};
    // The root's text and the folders below it of the last ResolveNext, while m_cached; the text, not
    // the caller's pointer, as a caller may reuse one buffer for another root.
    bool m_cached = false;
    size_t m_foldersLength = 0;
    char* m_folders = nullptr;
    char* m_rootText = nullptr;
};

// The result that names an operating-system failure of a path: disk full, access denied, a conflict
// (veskPathConflict), not found, path too long, else unknown failure.
veskResult veskInstallPathErrno(int error);

// Logs why a path of the build is refused below the installation folder, once where it is found:
// one that leaves it (absolute, or climbing above it), one with a ".." component that stays inside
// (refused all the same: no path of the build takes one), an empty one, or one too long.
void veskInstallPathLogRefusal(const char* relative);

// open(2) of a path below the folder; O_NOFOLLOW and O_CLOEXEC are added. With O_CREAT the folders on
// the way are made and a link at the name is removed first (a new file replaces it); without it a link
// at the name gives veskNotFound. An open for writing never writes through to another name: a
// regular file with more than one link is first given a file of its own under this name (a copy
// renamed over it, or for O_TRUNC a new file), the other names keep theirs. The descriptor is the
// caller's to close.
veskResult veskInstallOpen(const char* root, const char* relative, int flags, int& fd);
// The same for the asynchronous file I/O, in its open modes.
veskResult veskInstallOpenAio(aioInstance* aio, const char* root, const char* relative, aioFileOpenMode mode,
                              aioFile& file);
// The path's own status (a link is not followed); veskNotFound when it is not there.
veskResult veskInstallStat(const char* root, const char* relative, struct stat& st);
// Deletes the file (or link) at the path; success when nothing is there, veskPathConflict for a folder.
veskResult veskInstallRemove(const char* root, const char* relative);
// Renames within the folder, replacing what the target name holds unless it is a folder.
veskResult veskInstallRename(const char* root, const char* from, const char* to);
// Copies a file below one folder to a path below another (the same or not) through a temporary name
// beside the target, so that a crash never leaves half a copy under the real name: the copy's bytes
// are synced before the rename, and its folder after it, so that a power loss too leaves the old
// file or the whole copy.
veskResult veskInstallCopy(const char* fromRoot, const char* from, const char* toRoot, const char* to);
// Makes every folder of the path (the last name included) a real folder.
veskResult veskInstallMakeFolders(const char* root, const char* relative);
// Deletes every entry below the folder that is no folder and whose name matches, through every
// folder below, never through a link; veskNotFound when the folder is not there.
veskResult veskInstallRemoveMatching(const char* root, bool (*matches)(const char* name));
