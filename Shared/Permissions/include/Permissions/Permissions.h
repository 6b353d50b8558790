// Checks and repairs of the access rights of the platform's shared folders and the files in them.
//
// Below the top path nothing is followed: entries are examined without following links, links are
// neither repaired nor descended into, folders are walked through descriptors opened O_NOFOLLOW,
// and every change is made relative to them, so a link planted in a tree never turns a repair
// onto a file outside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Permissions {

enum Access : int32_t {
    ACCESS_READ = 1,
    ACCESS_WRITE = 2,
    ACCESS_EXECUTE = 4,
};

// Owner, group and others all hold every requested access (write also needs no immutable flag).
bool EveryoneHasAccessToPath(const char* path, int32_t access);
// The owner bits hold every requested access (write also needs no immutable flag).
bool CurrentProcessHasAccessToPath(const char* path, int32_t access);
// Makes everybody hold access, setting mode (and clearing the immutable flag) when needed.
bool RepairPermissions(const char* path, uint16_t mode, int32_t access);
// Clears the immutable flag.
bool RepairAttributes(const char* path);

bool IsCurrentProcessRunningAsAdmin();
inline bool CanLaunchProcessAsAdmin() { return true; }

// The user an elevated run works for ($PKEXEC_UID of a pkexec start); -1 when there is none or
// the process is not root. What a repair changes is handed back to that user.
uid_t InvokingUser();

// The modes a repair gives: folders 0755, files 0644, executables (any execute bit) 0755; entries
// stay writable only by their owner.
mode_t RepairedMode(mode_t mode, bool isFolder);

// One entry of a walk, examined without following links.
struct Entry {
    int dirfd;               // the folder's descriptor
    const char* name;        // the entry's name in it
    const std::string& path; // the entry's full path, for logs
    const struct stat& st;   // its facts (lstat)
    bool immutable;          // the immutable attribute is set
    bool top;                // the walk's own path
};

// What the visitor decides for an entry.
struct Decision {
    bool skip = false;     // leave it alone and do not descend
    bool repair = false;   // give it RepairedMode (clearing the immutable flag)
    bool executable = false;  // a file repaired as an executable (RepairedMode with an execute bit)
    bool descend = false;  // for a folder: walk its entries
    int depth = 0;         // the depth handed to the entries' decisions
};

using Visitor = std::function<Decision(const Entry& entry, int depth)>;
// After an entry was repaired: its facts then and success; may change the descent of the decision.
using Repaired = std::function<void(const Entry& entry, bool ok, Decision& decision)>;

// Walks path (resolved once) and what lies below it as the visitor decides. False when path
// cannot be resolved.
bool Walk(const std::string& path, int depth, const Visitor& visit, const Repaired& repaired);

// Repairs a path and the tree below it (10 levels) to RepairedMode; false when a repair failed.
bool GrantAllUsersAccessToPath(const char* path, bool isFolder);

// Preference folders: the user's ($XDG_CONFIG_HOME, else ~/.config; "" when neither is known) and
// the machine's ("/home/Shared/Ostrel", beside the users' homes). The name arguments are not used.
std::string GetUserRegistryPath();
std::string GetGlobalRegistryPath();
std::string GetRegistryPath(bool user);
// Repairs the folder as GrantAllUsersAccessToPath does when it exists, else creates it with its
// parents; false when either fails.
bool GrantAllUsersAccessToRegistry(bool user, const char* name);
// The folder exists and its owner may read it.
bool CurrentProcessHasAccessToRegistry(bool user, const char* name, int32_t access);

}  // namespace Permissions
