// The standard folders, one function for every kind.
#pragma once

#include <string>

namespace platform::folders {

enum class Kind {
    Temporary,           // $TMPDIR, else /tmp
    Caches,              // $XDG_CACHE_HOME, else ~/.cache
    ApplicationSupport,  // $XDG_DATA_HOME, else ~/.local/share
    SharedData,          // the same folder: data this user's programs share
    UserLibrary,         // ~/.local
    Applications,        // ~/Applications
    Desktop,             // XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop
    Documents,           // XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents
    Preferences,         // $XDG_CONFIG_HOME, else ~/.config
};

// The folder's absolute path without a trailing slash, created (with its parents) when create is
// set and it is missing; empty when it cannot be found or made.
std::string Find(Kind kind, bool create);

}  // namespace platform::folders
