/*
 * Tests file modes against a requested access and sets modes on single paths or whole trees. Walk
 * resolves the top path, opens its parent and passes the name to a Walker: One examines an entry,
 * asks the visitor, repairs and reports, and Folder calls One again for the names in an opened
 * folder. The single-path functions gather facts with PathFacts, judge them with Test and share
 * RepairEntry with the walk. The registry functions apply the same repair to the preference
 * folders. Nothing is kept between calls, and the invoking user is worked out anew for each
 * repaired entry.
 */
#include "Permissions/Permissions.h"

#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Permissions {

namespace {

// The immutable attribute of the entry name in dirfd, without following a link.
bool ReadImmutable(int dirfd, const char* name, bool& immutable) {
    struct statx sx;
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return false;
    // The mask tells whether the filesystem reports this attribute at all. Where it does not, the
    // entry counts as not immutable and the call still succeeds.
    immutable = (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (sx.stx_attributes & STATX_ATTR_IMMUTABLE);
    return true;
}

// Clears the immutable flag of a regular file or folder through a descriptor opened without
// following links.
bool ClearImmutable(int dirfd, const char* name, bool isFolder) {
    // O_NONBLOCK keeps the open from hanging should the name have become a pipe since it was
    // examined, and O_DIRECTORY makes it fail if a folder was replaced by something else.
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok && (flags & FS_IMMUTABLE_FL)) {
        // Only this bit is taken out of the flags just read, so the entry's other attributes are
        // written back as they were.
        flags &= ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// All classes asked about must hold a bit, not just one of them. Mode 0755 passes read and execute
// for everyone, but fails write because 0755 & 0222 is 0200, not 0222; for the owner alone it
// passes. An access of 0 passes for any mode.
bool Test(const struct stat& st, bool immutable, int32_t access, bool everyone) {
    const mode_t r = everyone ? 0444 : 0400, w = everyone ? 0222 : 0200, x = everyone ? 0111 : 0100;
    if ((access & ACCESS_READ) && (st.st_mode & r) != r) return false;
    if ((access & ACCESS_WRITE) && ((st.st_mode & w) != w || immutable)) return false;
    if ((access & ACCESS_EXECUTE) && (st.st_mode & x) != x) return false;
    return true;
}

// Uses lstat, so for a path that ends in a link the facts are those of the link. On false, st and
// immutable may be unset and must not be used.
bool PathFacts(const char* path, struct stat& st, bool& immutable) {
    if (!path || lstat(path, &st) != 0) return false;
    return ReadImmutable(AT_FDCWD, path, immutable);
}

// Gives one entry its mode (and hands it back to the invoking user of an elevated run).
bool RepairEntry(int dirfd, const char* name, const struct stat& st, bool immutable, mode_t mode) {
    const bool isFolder = S_ISDIR(st.st_mode);
    // Has to come first: the kernel refuses changes of mode or owner while the flag is set, even
    // to root.
    if (immutable && !ClearImmutable(dirfd, name, isFolder)) return false;
    // AT_SYMLINK_NOFOLLOW: an entry swapped for a link since it was examined is refused, not followed.
    if ((st.st_mode & 07777) != mode && fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const uid_t user = InvokingUser();
    // The owner changes only in an elevated run with a known user, and a group of -1 leaves the
    // group alone.
    if (user != static_cast<uid_t>(-1) && st.st_uid != user &&
        fchownat(dirfd, name, user, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return true;
}

struct Walker {
    const Visitor& visit;
    const Repaired& repaired;

    // The entries of the folder open as fd (owned here).
    void Folder(int fd, const std::string& path, int depth) {
        DIR* dir = fdopendir(fd);
        if (!dir) {
            // fdopendir takes over the descriptor only when it succeeds; after that closedir
            // closes it, and closing it here as well would be a double close.
            close(fd);
            return;
        }
        // The names are gathered before any entry is handled, so repairs do not change the folder
        // while it is being read. The stream stays open until its entries are done, because they
        // are addressed through its descriptor; a walk thus holds one open folder per level.
        std::vector<std::string> names;
        while (const dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        }
        for (const std::string& name : names) One(dirfd(dir), name.c_str(), path + "/" + name, depth);
        closedir(dir);
    }

    void One(int dirfd, const char* name, const std::string& path, int depth, bool top = false) {
        struct stat st;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
        // Links and anything but plain files and folders are neither repaired nor descended.
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
        bool immutable = false;
        if (!ReadImmutable(dirfd, name, immutable)) return;
        // Entry refers to this call's locals, so a visitor must not keep it.
        const Entry entry{dirfd, name, path, st, immutable, top};
        Decision d = visit(entry, depth);
        if (d.skip) return;
        // The repair precedes the descent, so a folder its owner could not read is 0755 by the
        // time it is opened below. The callback gets fresh facts and may still switch off the
        // descent through d.
        if (d.repair) {
            const bool ok = RepairEntry(dirfd, name, st, immutable,
                                        RepairedMode(st.st_mode | (d.executable ? S_IXUSR : 0), S_ISDIR(st.st_mode)));
            struct stat now = st;
            if (ok) fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW);
            bool nowImmutable = false;
            ReadImmutable(dirfd, name, nowImmutable);
            repaired(Entry{dirfd, name, path, now, nowImmutable, top}, ok, d);
        }
        if (d.descend && S_ISDIR(st.st_mode)) {
            // Opened relative to the parent and without following links: if the folder has been
            // swapped for a link meanwhile, the open fails and the branch is left out.
            const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) Folder(fd, path, d.depth);
        }
    }
};

}  // namespace

uid_t InvokingUser() {
    if (geteuid() != 0) return static_cast<uid_t>(-1);
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text) return static_cast<uid_t>(-1);
    char* end = nullptr;
    // strtoul reports overflow only through errno, so an older error has to be cleared first.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // The whole text must be a number: "1000" gives 1000, "1000x" is refused. Root is refused too,
    // as is UINT_MAX, which as a uid_t equals the -1 that stands for no user.
    if (errno || *end || value == 0 || value >= UINT_MAX) return static_cast<uid_t>(-1);
    return static_cast<uid_t>(value);
}

mode_t RepairedMode(mode_t mode, bool isFolder) {
    if (isFolder || (mode & 0111)) return 0755;
    return 0644;
}

bool EveryoneHasAccessToPath(const char* path, int32_t access) {
    struct stat st;
    bool immutable = false;
    return PathFacts(path, st, immutable) && Test(st, immutable, access, true);
}

bool CurrentProcessHasAccessToPath(const char* path, int32_t access) {
    struct stat st;
    bool immutable = false;
    return PathFacts(path, st, immutable) && Test(st, immutable, access, false);
}

bool RepairPermissions(const char* path, uint16_t mode, int32_t access) {
    struct stat st;
    bool immutable = false;
    if (!PathFacts(path, st, immutable)) return false;
    // Sufficient access ends the call without touching the entry, even if its mode differs from
    // the one passed.
    if (Test(st, immutable, access, true)) return true;
    if (S_ISLNK(st.st_mode)) return false;
    if (!RepairEntry(AT_FDCWD, path, st, immutable, mode)) return false;
    // Judged again from new facts, as the given mode need not grant the access: 0755 with
    // ACCESS_WRITE is set and still gives false.
    return PathFacts(path, st, immutable) && Test(st, immutable, access, true);
}

bool RepairAttributes(const char* path) {
    struct stat st;
    bool immutable = false;
    if (!PathFacts(path, st, immutable)) return false;
    return !immutable || ClearImmutable(AT_FDCWD, path, S_ISDIR(st.st_mode));
}

bool IsCurrentProcessRunningAsAdmin() { return geteuid() == 0; }

bool Walk(const std::string& path, int depth, const Visitor& visit, const Repaired& repaired) {
    // The top path is resolved once; what lies below it is never followed.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return false;
    const std::string top = resolved;
    free(resolved);
    // Splits the top into parent and name so that One can treat it like any other entry. "/data"
    // gives "/" and "data"; "/" itself has no name and is examined as "." in itself.
    const size_t slash = top.rfind('/');
    const std::string parent = slash == 0 ? "/" : top.substr(0, slash);
    const std::string name = slash == 0 && top.size() == 1 ? "." : top.substr(slash + 1);
    const int parentfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentfd < 0) return false;
    Walker{visit, repaired}.One(parentfd, name.c_str(), top, depth, true);
    close(parentfd);
    return true;
}

bool GrantAllUsersAccessToPath(const char* path, bool isFolder) {
    (void)isFolder;  // the entry's own type decides
    bool result = true;
    Walk(
        path ? path : "", 10,
        [](const Entry& e, int depth) {
            Decision d;
            d.skip = std::strcmp(e.name, ".DS_Store") == 0;
            const bool folder = S_ISDIR(e.st.st_mode);
            const mode_t want = RepairedMode(e.st.st_mode, folder);
            // The mode must match exactly, so surplus bits are removed as well: a folder at 0775
            // or 02755 is brought to 0755. The owner plays no part in this choice.
            d.repair = (e.st.st_mode & want) != want || e.immutable || (e.st.st_mode & 07777) != want;
            // The top has depth 10 and its entries 9. Those ten levels down have depth 0: they are
            // still repaired, but not entered.
            d.descend = folder && depth > 0;
            d.depth = depth - 1;
            return d;
        },
        [&result](const Entry&, bool ok, Decision&) { result = result && ok; });
    return result;
}

std::string GetUserRegistryPath() { return platform::folders::Find(platform::folders::Kind::Preferences, false); }

std::string GetGlobalRegistryPath() { return "/home/Shared/Ostrel"; }

std::string GetRegistryPath(bool user) { return user ? GetUserRegistryPath() : GetGlobalRegistryPath(); }

bool GrantAllUsersAccessToRegistry(bool user, const char* name) {
    (void)name;
    const std::string path = GetRegistryPath(user);
    if (path.empty()) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return GrantAllUsersAccessToPath(path.c_str(), S_ISDIR(st.st_mode));
    // Created with its parents, 0755 whatever the mask.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/') continue;
        // For "/home/Shared/Ostrel" the prefixes are "/home", "/home/Shared" and the full path.
        // Starting at 1 skips the leading slash, which would give an empty name.
        const std::string prefix = path.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // mkdir subtracts the umask and chmod does not: under umask 077 the folder is created 0700 and
    // becomes 0755 here.
    return chmod(path.c_str(), 0755) == 0;
}

bool CurrentProcessHasAccessToRegistry(bool user, const char* name, int32_t access) {
    (void)name;
    (void)access;
    const std::string path = GetRegistryPath(user);
    struct stat st;
    // Unlike the checks by path, this uses stat, so a link to a folder is accepted.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRUSR);
}

}  // namespace Permissions
