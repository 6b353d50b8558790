#include "Bootstrapper/PermissionRepair.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "Permissions/Permissions.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

namespace {

// A file of a bundle's "Contents/MacOS" folder is one of its programs. Downloads keep no mode bits,
// so the repair after one is what makes a fresh bundle's programs executable.
bool BundleProgram(const Permissions::Entry& e) {
    static const std::string folder = "/Contents/MacOS/";
    const size_t at = e.path.rfind(folder);
    return S_ISREG(e.st.st_mode) && at != std::string::npos && at + folder.size() < e.path.size() &&
           e.path.find('/', at + folder.size()) == std::string::npos;
}

// What a repair gives (see Permissions::RepairedMode) is what counts as accessible; in an elevated
// run the entry must also belong to the invoking user.
bool Accessible(const Permissions::Entry& e) {
    const mode_t want =
        Permissions::RepairedMode(e.st.st_mode | (BundleProgram(e) ? S_IXUSR : 0), S_ISDIR(e.st.st_mode));
    const uid_t user = Permissions::InvokingUser();
    return (e.st.st_mode & want) == want && !e.immutable && (user == static_cast<uid_t>(-1) || e.st.st_uid == user);
}

void FixFileAttributes(const Permissions::Entry& e, bool& result) {
    if (e.st.st_mode & S_IWUSR) return;
    // A read-only file: its owner gets write access.
    if (fchmodat(e.dirfd, e.name, (e.st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info)
            << "Successfully set the file attributes of '" << e.path << "'";
    } else {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
            << "Failed to set the file attributes of '" << e.path << "'";
        result = false;
    }
}

}  // namespace

bool ShouldFileBeExcluded(const char* name) {
    if (!name) return false;
    const char* dot = std::strrchr(name, '.');
    if (!dot) return false;
    // "lock" files are excluded only while the streaming file layer runs, never in this program.
    return strcasecmp(dot + 1, "DS_Store") == 0 || strcasecmp(dot + 1, "log") == 0;
}

bool RepairFileOrFolderPermissions(const std::string& path, int depth, bool force, ExcludeFunction exclude) {
    if (!exclude) exclude = ShouldFileBeExcluded;
    bool result = true;
    const auto visit = [&](const Permissions::Entry& e, int d) {
        Permissions::Decision decision;
        const bool folder = S_ISDIR(e.st.st_mode);
        if (!folder && !e.top && exclude(e.name)) {
            decision.skip = true;
            return decision;
        }
        decision.repair = force || !Accessible(e);
        decision.executable = BundleProgram(e);
        if (folder) {
            // Depth 0 stops here unless the folder gets repaired (then its whole tree is checked).
            decision.descend = d != 0;
            decision.depth = d == -1 ? -1 : d - 1;
        }
        return decision;
    };
    const auto repaired = [&](const Permissions::Entry& e, bool ok, Permissions::Decision& decision) {
        const bool folder = S_ISDIR(e.st.st_mode);
        if (ok && Accessible(e)) {
            PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info)
                << (folder ? "Successfully repaired the folder permissions of '"
                           : "Successfully repaired the file permissions of '")
                << e.path << "'";
            if (folder) {
                decision.descend = true;
                decision.depth = -1;
            }
        } else {
            PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
                << (folder ? "Failed to fix the folder permissions of '" : "Failed to fix the file permissions of '")
                << e.path << "'";
            result = false;
        }
        if (!folder) FixFileAttributes(e, result);
    };
    Permissions::Walk(path, depth, visit, repaired);
    return result;
}

}  // namespace Bootstrapper
