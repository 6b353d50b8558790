// Paths below an installation folder, each reached from the folder without following a link below
// it: whatever links are planted inside, nothing outside the folder is created, written, truncated,
// renamed or deleted through them. The installation folder itself may be a link.
#pragma once

#include <aio/aio.h>
#include <vesk/result.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// What an operation below the installation folder failed on: the path (the folder's text and the
// path below it), the operating system's error (0 for a refusal of the engine's own, as a path that
// leaves the folder) and the result the caller was given.
struct veskInstallFailure {
    veskResult result = veskSuccess;
    int error = 0;
    char path[1024] = {};
};

// The installation folder of one update, opened once: every path below it is reached from its
// descriptor, never from its text again, so that the folder renamed or replaced meanwhile is not
// met halfway. The folder itself may be a link (followed once, at its open). A folder not there
// yet is opened when an operation first makes something in it. Every method may run on any thread.
class veskInstallFolder {
public:
    veskInstallFolder() = default;
    ~veskInstallFolder();
    veskInstallFolder(const veskInstallFolder&) = delete;
    veskInstallFolder& operator=(const veskInstallFolder&) = delete;

    // Keeps the text (null or empty: the working folder) and opens the folder when it is there.
    // veskInvalidParameter for a text too long; a missing folder is no failure.
    veskResult Open(const char* text);
    void Close();
    const char* Text() const { return m_text; }
    // Which open of a folder this is, unique in the process: what a cache of folders below keys on.
    uint64_t Serial() const { return m_serial; }
    // The folder's descriptor (O_PATH), which stays the folder's; with make, the folder is made first
    // when it is missing. -1 with the result when it is not there (veskNotFound without make).
    int Descriptor(bool make, veskResult& result) const;

    // open(2) of a path below the folder; O_NOFOLLOW and O_CLOEXEC are added. With O_CREAT the folders
    // on the way are made and a link at the name is removed first (a new file replaces it); without it
    // a link at the name gives veskNotFound. An open for writing never writes through to another
    // name: a regular file with more than one link is first given a file of its own under this name
    // (a copy renamed over it, or for O_TRUNC a new file), the other names keep theirs. The descriptor
    // is the caller's to close.
    veskResult OpenFile(const char* relative, int flags, int& fd) const;
    // The same for the asynchronous file I/O, in its open modes.
    veskResult OpenAio(aioInstance* aio, const char* relative, aioFileOpenMode mode, aioFile& file) const;
    // The path's own status (a link is not followed); veskNotFound when it is not there.
    veskResult Stat(const char* relative, struct stat& st) const;
    // Deletes the file (or link) at the path; success when nothing is there, veskPathConflict for a
    // folder.
    veskResult Remove(const char* relative) const;
    // Renames within the folder, replacing what the target name holds unless it is a folder.
    veskResult Rename(const char* from, const char* to) const;
    // Copies a file below this folder to a path below target (this folder or another) through a
    // temporary name beside the target, so that a crash never leaves half a copy under the real name:
    // the copy's bytes are synced before the rename, and its folder after it, so that a power loss
    // too leaves the old file or the whole copy.
    veskResult CopyTo(const char* from, const veskInstallFolder& target, const char* to) const;
    // Makes every folder of the path (the last name included) a real folder.
    veskResult MakeFolders(const char* relative) const;
    // Deletes every entry below the folder that is no folder and whose name matches, through every
    // folder below, never through a link; veskNotFound when the folder is not there.
    veskResult RemoveMatching(bool (*matches)(const char* name)) const;

    // Keeps the failure of an operation on the path below the folder, when it is the first of its
    // result since Open; returns result. Under a veskInstallFailureHold of this thread it is given to
    // the hold instead.
    veskResult Fail(const char* relative, int error, veskResult result) const;
    // The first failure kept since Open; false when there was none.
    bool FirstFailure(veskInstallFailure& failure) const;
    // The first failure kept since Open whose result is the given one; false when there was none.
    bool FailureFor(veskResult result, veskInstallFailure& failure) const;

private:
    friend class veskInstallFailureHold;
    veskResult SyncFolderOf(const char* relative) const;
    void Keep(const veskInstallFailure& failure) const;

    mutable std::atomic<int> m_fd{-1};
    char* m_text = nullptr;
    uint64_t m_serial = 0;
    // The first failure of each result, in the order met: a failure of another kind that came first
    // (a file in use) never stands for the one that ended the update (a full disk).
    static constexpr uint32_t kKeptFailures = 8;
    mutable std::mutex m_failureLock;
    mutable uint32_t m_failed = 0;
    mutable veskInstallFailure m_failures[kKeptFailures];
};

// While one lives on a thread, the failures that the thread's operations on any folder meet are
// logged as ever but given to it, not kept on the folder: for a caller that tries again, or that
// goes on without what failed. Keep() keeps the last one on its folder, once the caller knows it
// was final. Holds nest: an inner one's Keep gives its failure to the outer one, not to the folder.
class veskInstallFailureHold {
public:
    veskInstallFailureHold();
    ~veskInstallFailureHold();
    veskInstallFailureHold(const veskInstallFailureHold&) = delete;
    veskInstallFailureHold& operator=(const veskInstallFailureHold&) = delete;

    bool Failed() const { return m_folder != nullptr; }
    const veskInstallFailure& Last() const { return m_last; }
    // Forgets what the last tries met, for the next try.
    void Clear() { m_folder = nullptr; }
    // Keeps the last failure on the folder it was met on (nothing when none); returns result.
    veskResult Keep(veskResult result) const;

private:
    friend class veskInstallFolder;
    veskInstallFailureHold* m_outer;
    const veskInstallFolder* m_folder = nullptr;
    veskInstallFailure m_last;
};

// The folder of an update made and ended in the content stack's way; null when the text is too long.
veskInstallFolder* veskInstallFolderCreate(const char* text);
void veskInstallFolderDestroy(veskInstallFolder* folder);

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
    veskResult Resolve(const veskInstallFolder& folder, const char* relative, bool make);
    // The same, keeping the folders the last calls opened while they are of this open of the
    // folder: one thread that walks many files of a few folders in turn opens each folder once.
    veskResult ResolveNext(const veskInstallFolder& folder, const char* relative, bool make);
    // The same from a folder's text, for a caller with no folder open: the folder is opened again
    // unless the text is the last call's.
    veskResult Resolve(const char* root, const char* relative, bool make);
    veskResult ResolveNext(const char* root, const char* relative, bool make);
    // Gives up every folder it holds.
    void Close();
    int Dir() const { return m_dir; }
    const char* Name() const { return m_name; }
    // The operating system's error of the last failed call (0: none, or a refusal of the path).
    int Error() const { return m_error; }

private:
    // Resolve after the path was split: path holds its components, its name from last on (the
    // folders are cut off from it).
    veskResult ResolveComponents(const veskInstallFolder& folder, const char* relative, char* path, size_t last,
                                 bool make);
    veskResult SetName(const char* name);
    const veskInstallFolder* FolderOf(const char* root);
    // Gives up the folder of the last call unless ResolveNext keeps it.
    void Release();
    void Keep(const char* folders, size_t length);

    int m_dir = -1;
    bool m_ownsDir = false;  // false while m_dir is the installation folder's own descriptor
    int m_error = 0;
    char m_name[256] = {};
    // The folders ResolveNext opened below the folder's open m_serial, the least recently used
    // given up first.
    static constexpr uint32_t kKeptFolders = 32;
    struct KeptFolder {
        int dir = -1;
        size_t length = 0;
        char* folders = nullptr;
        uint64_t used = 0;
    };
    KeptFolder m_kept[kKeptFolders];
    uint64_t m_serial = 0;
    uint64_t m_uses = 0;
    veskInstallFolder* m_own = nullptr;  // the folder of the text forms
};

// The result that names an operating-system failure of a path: disk full, access denied, a conflict
// (veskPathConflict), not found, path too long, else unknown failure.
veskResult veskInstallPathErrno(int error);

// The operating system's error behind a failed asynchronous write or read, which gives its kind
// alone: ENOSPC for a full disk, EACCES, ENOENT, EINVAL, else EIO.
int veskAioResultErrno(aioResult result);

// Which of an update's folders share the file system of path (or of its nearest folder that is
// there), for a full disk's message: "the <installLabel> '...'", "the storage '...'", or both joined
// by " and "; empty when neither does. A null or empty folder is left out.
void veskFoldersOnFileSystemOf(char* out, size_t size, const char* path, const char* installLabel, const char* install,
                               const char* storage);

// Logs why a path of the build is refused below the installation folder, once where it is found:
// one that leaves it (absolute, or climbing above it), one with a ".." component that stays inside
// (refused all the same: no path of the build takes one), an empty one, or one too long.
void veskInstallPathLogRefusal(const char* relative);

// The folder's operations for a caller with one path to reach and no folder open: each opens the
// folder from its text for the one call.
veskResult veskInstallOpen(const char* root, const char* relative, int flags, int& fd);
veskResult veskInstallOpenAio(aioInstance* aio, const char* root, const char* relative, aioFileOpenMode mode,
                              aioFile& file);
veskResult veskInstallStat(const char* root, const char* relative, struct stat& st);
veskResult veskInstallRemove(const char* root, const char* relative);
veskResult veskInstallRename(const char* root, const char* from, const char* to);
veskResult veskInstallCopy(const char* fromRoot, const char* from, const char* toRoot, const char* to);
veskResult veskInstallMakeFolders(const char* root, const char* relative);
veskResult veskInstallRemoveMatching(const char* root, bool (*matches)(const char* name));
