/*
 * Creates, scans, empties, renames and removes directories, and reports the drives behind a root
 * path. Scanning runs through ocDirectoryScanner, which owns the open stream;
 * ocRemoveDirectoryContents uses it to clear a tree depth first. ocGetDriveInfo finds the mount
 * for the path's device, handles network and memory file systems at once, and otherwise follows
 * sysfs down to the disks.
 */
#include "oc/directory.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oc/file.h"
#include "oc/multitostring.h"
#include "oc/path.h"

namespace {

const ocResult kInvalidArgument = ocInternalResult(ocInternalCode::InvalidArgument);

bool isDirectory(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 when made, or already there as a directory; else the error number.
int makeOne(const char* path) {
    // Creating first and checking afterwards means a directory made meanwhile by another process
    // still counts as success.
    if (mkdir(path, 0777) == 0) return 0;
    // Saved because the stat call in isDirectory can overwrite errno.
    const int err = errno;
    if (err == EEXIST && isDirectory(path)) return 0;
    return err;
}

// An entry name from the directory stream is one component whatever characters it holds: it is
// appended as it stands, never normalised (a name like "..\x" must not climb out of the tree).
bool joinEntry(char* out, size_t size, const char* dir, const char* name) {
    const size_t d = strlen(dir), n = strlen(name);
    const bool slash = d && dir[d - 1] == '/';
    // Room for both parts, a slash if needed and the terminator: "/a" and "b" take 2 + 1 + 1 + 1 =
    // 5. Nothing is written when it does not fit.
    if (d + (slash ? 0 : 1) + n + 1 > size) return false;
    memcpy(out, dir, d);
    size_t at = d;
    if (!slash) out[at++] = '/';
    memcpy(out + at, name, n + 1);
    return true;
}

}  // namespace

ocDirectoryScanner::~ocDirectoryScanner() {
    // Also covers callers that return in the middle of a scan.
    ocCloseDirectory(*this);
}

ocResult ocOpenDirectory(ocDirectoryScanner& scanner, const char* path, ocMemoryAllocator&) {
    // Closes a stream left from an earlier scan, so a scanner can be reused.
    ocCloseDirectory(scanner);
    scanner.dir = opendir(path);
    return scanner.dir ? ocResult::Success : ocErrnoResult();
}

bool ocNextDirectoryEntry(ocDirectoryScanner& scanner, ocDirectoryEntry& entry) {
    if (!scanner.dir) return false;
    while (dirent* e = readdir(scanner.dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        entry.name = e->d_name;
        // False is not proof of a plain file: d_type may be DT_UNKNOWN, and a symbolic link has a
        // type of its own.
        entry.isDirectory = e->d_type == DT_DIR;
        return true;
    }
    return false;
}

void ocCloseDirectory(ocDirectoryScanner& scanner) {
    if (scanner.dir) closedir(scanner.dir);
    // Cleared so that a second close, such as the one in the destructor, does nothing.
    scanner.dir = nullptr;
}

bool ocDirectoryExists(const char* path) {
    return path && isDirectory(path);
}

ocResult ocCreateDirectory(const char* path, bool withParents) {
    // The whole path is tried first, so the walk is needed only when this fails.
    const int first = makeOne(path);
    if (first == 0) return ocResult::Success;
    if (!withParents) return ocPosixResult(first);

    // The walk works in a 1024-character buffer; a longer path would be cut and name another folder.
    if (strlen(path) >= 1024) return ocPosixResult(ENAMETOOLONG);
    char buf[1024];
    ocNormalizePath(buf, sizeof buf, path);
    size_t len = strlen(buf);
    // A trailing slash would make the first cut name the same directory again.
    if (len && buf[len - 1] == '/') buf[--len] = 0;
    // Nothing above to create: the first failure stands (the root itself succeeded above).
    if (len < 2) return ocPosixResult(first);

    // Back from the end until a prefix exists or can be made.
    std::vector<size_t> cuts;
    // For "/a/b/c/d" where just "/a" exists: the cut at 6 leaves "/a/b/c", which fails with ENOENT
    // and is remembered. The cut at 4 leaves "/a/b", which is made, its slash is restored and the
    // walk stops. The forward pass then makes "/a/b/c", and the last call makes the full path.
    size_t i = len;
    while (i > 1) {
        --i;
        if (buf[i] != '/') continue;
        buf[i] = 0;
        const int err = makeOne(buf);
        if (err == 0) {
            buf[i] = '/';
            break;
        }
        // ENOENT means a parent is missing, which going further up can cure. Other errors, such as
        // denied access, end the walk.
        if (err != ENOENT) return ocPosixResult(err);
        cuts.push_back(i);
    }
    // Forward again: the text now ends at the shallowest cut; make it, restore the cut, go deeper.
    while (!cuts.empty()) {
        const int err = makeOne(buf);
        buf[cuts.back()] = '/';
        cuts.pop_back();
        if (err) return ocPosixResult(err);
    }
    // The cuts cover just the parents; the full path is made here.
    const int err = makeOne(buf);
    return err ? ocPosixResult(err) : ocResult::Success;
}

ocResult ocRemoveDirectory(const char* path) {
    return rmdir(path) == 0 ? ocResult::Success : ocErrnoResult();
}

ocResult ocRenameDirectory(const char* oldPath, const char* newPath) {
    return rename(oldPath, newPath) == 0 ? ocResult::Success : ocErrnoResult();
}

ocResult ocRemoveDirectoryContents(const char* path, ocMemoryAllocator& allocator) {
    // A missing directory counts as already empty.
    if (!ocDirectoryExists(path)) return ocResult::Success;
    ocDirectoryScanner scanner;
    const ocResult opened = ocOpenDirectory(scanner, path, allocator);
    if (!(opened == ocResult::Success)) return opened;
    ocDirectoryEntry entry;
    // Each level of recursion has its own path buffer and holds its own stream open.
    char child[1024];
    while (ocNextDirectoryEntry(scanner, entry)) {
        // Early returns leave the closing to the scanner's destructor. Entries removed so far stay
        // removed.
        if (!joinEntry(child, sizeof child, path, entry.name)) return ocPosixResult(ENAMETOOLONG);
        ocResult r;
        bool asDirectory = entry.isDirectory;
        // Symbolic links take this branch too, so a link to a directory goes to ocRemoveFile and
        // its target is not entered.
        if (!asDirectory) {
            r = ocRemoveFile(child);
            // File systems that do not report entry types: a folder refuses unlink.
            if (r == ocPosixResult(EISDIR) || r == ocPosixResult(EPERM)) {
                struct stat st;
                // lstat looks at the entry itself, so a link is never taken for a directory.
                asDirectory = lstat(child, &st) == 0 && S_ISDIR(st.st_mode);
            }
        }
        if (asDirectory) {
            // rmdir works only on an empty directory, so the contents go first.
            r = ocRemoveDirectoryContents(child, allocator);
            if (!(r == ocResult::Success)) return r;
            r = ocRemoveDirectory(child);
        }
        // Another process may have removed the entry meanwhile.
        if (!(r == ocResult::Success) && ocGetFileResult(r) != ocFileResultNotFound) return r;
    }
    ocCloseDirectory(scanner);
    return ocResult::Success;
}

ocResult ocGetCurrentDirectory(char* buffer, size_t size) {
    return getcwd(buffer, size) ? ocResult::Success : ocErrnoResult();
}

ocResult ocSetCurrentDirectory(const char* path) {
    return chdir(path) == 0 ? ocResult::Success : ocErrnoResult();
}

ocResult ocGetUniqueDirectory(char* buffer, size_t size, const char* parent, const char* prefix) {
    char path[1024];
    ocConcatPath(path, sizeof path, parent, prefix);
    const size_t len = strlen(path);
    // mkdtemp needs the name to end in six X characters and replaces them in place.
    ocStrCopy(path + len, sizeof path - len, "XXXXXX");
    // Six characters and the terminator follow the prefix: a length of 10 needs 17 bytes. Checking
    // before mkdtemp avoids leaving a directory whose name cannot be returned.
    if (len + 7 > size) return ocInternalResult(ocInternalCode::ResultTooLarge);
    if (!mkdtemp(path)) return ocErrnoResult();
    ocStrCopy(buffer, size, path);
    return ocResult::Success;
}

// Drive facts from sysfs: the block device under the path's mount, through partitions and
// device-mapper or md layers down to the disks.
namespace {

bool readText(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    char buf[4096];
    // Takes at most 4095 bytes; longer content is cut.
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    out.assign(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return true;
}

bool readUnsigned(const std::string& path, uint64_t& v) {
    std::string s;
    if (!readText(path, s) || s.empty()) return false;
    char* end;
    v = strtoull(s.c_str(), &end, 10);
    // Text after the digits makes the read fail, though v may have changed by then.
    return *end == 0;
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    // An empty string stands for a path that cannot be resolved.
    return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

struct MountEntry {
    std::string fsType;
    std::string source;
    dev_t device;
    bool found;
};

// Unescapes the octal escapes of mountinfo fields.
std::string unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank. Testing s[2] and s[3] keeps a cut-off
        // escape from reading past the end.
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '7' && s[2] && s[3]) {
            out += char((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

// The mount whose device is dev.
MountEntry findMount(dev_t dev) {
    MountEntry m{{}, {}, dev, false};
    FILE* f = fopen("/proc/self/mountinfo", "re");
    if (!f) return m;
    char line[8192];
    while (fgets(line, sizeof line, f)) {
        unsigned maj, mnr;
        // The third field is the device as major:minor; the two before it are skipped.
        if (sscanf(line, "%*s %*s %u:%u", &maj, &mnr) != 2) continue;
        if (makedev(maj, mnr) != dev) continue;
        // A varying number of optional fields comes before this separator, so type and source are
        // found from it and not by counting.
        const char* sep = strstr(line, " - ");
        if (!sep) continue;
        // The scan widths are one less than the array sizes, leaving room for the terminator.
        char type[256], source[4096];
        if (sscanf(sep + 3, "%255s %4095s", type, source) != 2) continue;
        m.fsType = unescape(type);
        m.source = unescape(source);
        m.found = true;
        break;
    }
    fclose(f);
    return m;
}

bool isNetworkFs(const std::string& t, long magic) {
    static const char* const kTypes[] = {"nfs",    "nfs4",       "cifs",  "smb3",       "smbfs",
                                         "ncpfs",  "afs",        "ceph",  "9p",         "glusterfs",
                                         "lustre", "fuse.sshfs", "davfs", "fuse.rclone"};
    // Names are compared whole. The magic number still decides when no mount entry was found and
    // the name is empty.
    for (const char* k : kTypes)
        if (t == k) return true;
    switch (magic) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
        case 0x5346414F:  // AFS
        case 0x00C36400:  // CEPH
        case 0x01021997:  // 9P
            return true;
        default:
            return false;
    }
}

bool isMemoryFs(const std::string& t, long magic) {
    return t == "tmpfs" || t == "ramfs" || magic == 0x01021994 || magic == 0x858458F6;
}

// The disks (leaves) below a sysfs block device directory, in the order found.
void collectDisks(const std::string& sysDir, std::vector<std::string>& disks, int depth) {
    // Bounds the recursion through stacked devices.
    if (depth > 16) return;
    std::string dir = sysDir;
    // A partition's directory lies inside its disk's, so dropping the last component turns
    // ".../sda/sda1" into ".../sda".
    if (access((dir + "/partition").c_str(), F_OK) == 0) dir = dir.substr(0, dir.rfind('/'));
    std::vector<std::string> slaves;
    // The slaves directory lists the devices a mapped or md device is built on; without entries
    // the device is a disk itself.
    if (DIR* d = opendir((dir + "/slaves").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') slaves.push_back(e->d_name);
        closedir(d);
    }
    if (slaves.empty()) {
        // Two partitions of one disk in the same array lead here twice but must give one record.
        for (const auto& have : disks)
            if (have == dir) return;
        disks.push_back(dir);
        return;
    }
    for (const auto& s : slaves) {
        // Resolved to the real device directory, so that dropping a partition's last component and
        // comparing for duplicates both work.
        const std::string p = realPath("/sys/class/block/" + s);
        if (!p.empty()) collectDisks(p, disks, depth + 1);
    }
}

uint32_t busOf(const std::string& sysPath) {
    // The first match wins, so a path holding both "/usb" and "/ata" counts as USB.
    if (sysPath.find("/usb") != std::string::npos) return ocBusUsb;
    if (sysPath.find("/mmc") != std::string::npos) return ocBusSdCard;
    if (sysPath.find("/nvme") != std::string::npos) return ocBusPciExpress;
    if (sysPath.find("/ata") != std::string::npos) return ocBusSata;
    if (sysPath.find("/sas") != std::string::npos || sysPath.find("/end_device") != std::string::npos)
        return ocBusSata;
    return ocBusUnknown;
}

void addRecord(ocDriveInfo* records, uint32_t capacity, uint32_t& count, const ocDriveInfo& r) {
    // count grows even when there is no room: three disks with capacity 1 store one record and
    // leave count at 3, which tells the caller the size needed.
    const uint32_t index = count++;
    if (index < capacity && records) records[index] = r;
}

ocDriveInfo describeDisk(const std::string& dir) {
    ocDriveInfo r{ocDriveUnknown, ocBusUnknown, 512, 512};
    uint64_t v;
    if (readUnsigned(dir + "/queue/rotational", v)) r.driveType = v ? ocDriveRotating : ocDriveSolidState;
    // An unreadable or zero size keeps the 512 default.
    if (readUnsigned(dir + "/queue/logical_block_size", v) && v) r.logicalBlockSize = uint32_t(v);
    if (readUnsigned(dir + "/queue/physical_block_size", v) && v) r.physicalBlockSize = uint32_t(v);
    r.busType = busOf(dir);
    return r;
}

}  // namespace

ocResult ocGetDriveInfo(const char* path, ocDriveInfo* records, uint32_t capacity, uint32_t& count) {
    if (!path || !ocIsRootPath(path)) return kInvalidArgument;
    // Reset after the argument check, so a rejected path leaves count as it was.
    count = 0;
    struct statfs fs;
    if (statfs(path, &fs) != 0) return ocErrnoResult();
    struct stat st;
    if (stat(path, &st) != 0) return ocErrnoResult();
    const MountEntry mount = findMount(st.st_dev);
    const long magic = long(fs.f_type);
    // Network and memory file systems have no block device, so they must be answered before the
    // sysfs lookup.
    if (isNetworkFs(mount.fsType, magic)) {
        addRecord(records, capacity, count, {ocDriveNetwork, ocBusUnknown, 0, 0});
        return ocResult::Success;
    }
    if (isMemoryFs(mount.fsType, magic)) {
        addRecord(records, capacity, count, {ocDriveSolidState, ocBusUnknown, 512, 512});
        return ocResult::Success;
    }
    // File systems that report an anonymous device (btrfs, for one) name their block device as the
    // mount source.
    dev_t dev = st.st_dev;
    // Major number 0 marks an anonymous device with no sysfs block entry.
    if (major(dev) == 0) {
        struct stat src;
        if (!mount.found || mount.source.rfind("/dev/", 0) != 0 || stat(mount.source.c_str(), &src) != 0 ||
            !S_ISBLK(src.st_mode))
            return kInvalidArgument;
        // st_rdev is the device that the node stands for; its st_dev would be the file system
        // holding the node.
        dev = src.st_rdev;
    }
    char link[64];
    // For device 8:1 this is "/sys/dev/block/8:1", a link to the device's directory in sysfs.
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    const std::string sysDir = realPath(link);
    if (sysDir.empty()) return kInvalidArgument;
    std::vector<std::string> disks;
    collectDisks(sysDir, disks, 0);
    for (const auto& d : disks) addRecord(records, capacity, count, describeDisk(d));
    // Success depends on disks found, not stored, so it is also returned when capacity was too
    // small.
    return count ? ocResult::Success : kInvalidArgument;
}
