/*
 * Copies a program and its non-system libraries to a folder open to all users, and builds the
 * command prefix under which another user runs it. ProgramCopy asks ldd, through Capture, what the
 * program loads, and copies into one folder, which LibraryPath then names. AsNobody only assembles
 * arguments: the caller appends the program and its arguments and starts the whole.
 */
#include "test_support/another_user.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "test_support/process.h"

namespace test_support {

namespace {

namespace fs = std::filesystem;

bool IsSystemLibrary(const std::string& path) {
    for (const char* folder : {"/lib/", "/lib32/", "/lib64/", "/libx32/", "/usr/lib/", "/usr/lib32/", "/usr/lib64/",
                               "/usr/libx32/"})
        if (path.rfind(folder, 0) == 0) return true;
    return false;
}

// The libraries the loader finds for the program ("name => /path (0x...)" lines of ldd).
std::vector<std::string> LoadedLibraries(const std::string& program) {
    std::vector<std::string> out;
    std::istringstream lines(Capture({"ldd", program}));
    for (std::string line; std::getline(lines, line);) {
        // For "libx.so => /opt/libx.so (0x7f00)" the match starts at "=", so three characters on
        // is the slash and the path ends before " (". Lines without a resolved path are skipped.
        const size_t arrow = line.find("=> /");
        if (arrow == std::string::npos) continue;
        const size_t start = arrow + 3;
        const size_t end = line.find(" (", start);
        out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

bool CopyReadable(const std::string& from, const std::string& to) {
    std::error_code e;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
    return !e && chmod(to.c_str(), 0755) == 0;
}

}  // namespace

ProgramCopy::ProgramCopy(const std::string& program) {
    char pattern[] = "/tmp/test_support_copy_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    m_dir = pattern;
    // mkdtemp makes the folder with mode 0700, which would keep the other user out.
    if (chmod(m_dir.c_str(), 0755) != 0) return;
    m_path = m_dir + "/" + fs::path(program).filename().string();
    if (!CopyReadable(program, m_path)) return;
    for (const std::string& library : LoadedLibraries(program))
        if (!IsSystemLibrary(library) && !CopyReadable(library, m_dir + "/" + fs::path(library).filename().string()))
            return;
    // Reached only when every copy succeeded. An early return still leaves a constructed object,
    // so the destructor removes a half-filled folder.
    m_ok = true;
}

ProgramCopy::~ProgramCopy() {
    std::error_code e;
    if (!m_dir.empty()) fs::remove_all(m_dir, e);
}

std::vector<std::string> AsNobody(const std::vector<std::string>& hidden) {
    // Tried once per test process, by really making a mount namespace; the answer is kept for
    // later calls.
    static const bool namespaces = [] {
        int status = -1;
        Capture({"unshare", "--mount", "true"}, &status);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    // Only the outermost folders: one inside another is gone once the outer one is covered.
    std::vector<std::string> folders;
    if (namespaces) {
        for (const std::string& h : hidden) {
            std::error_code e;
            const std::string folder = fs::weakly_canonical(h, e).string();
            if (e || folder.empty() || folder == "/") continue;
            bool covered = false;
            for (const std::string& other : hidden) {
                const std::string o = fs::weakly_canonical(other, e).string();
                // The added slash compares whole path components: "/a/bc" is not inside "/a/b",
                // but "/a/b/c" is.
                covered |= !e && o != folder && o != "/" && folder.rfind(o + "/", 0) == 0;
            }
            bool seen = false;
            for (const std::string& f : folders) seen |= f == folder;
            if (!covered && !seen) folders.push_back(folder);
        }
    }
    std::vector<std::string> prefix;
    if (namespaces) prefix = {"unshare", "--mount", "--"};
    // The last "sh" becomes $0. The script mounts an empty tmpfs over each argument up to the
    // first "--", then runs the rest. Mounting comes before setpriv because it needs the
    // privileges setpriv gives up.
    prefix.insert(prefix.end(),
                  {"/bin/sh", "-c",
                   "while [ \"$1\" != -- ]; do mount -t tmpfs -o size=64k,mode=0755 hidden \"$1\" || exit 125; shift; "
                   "done; shift; cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- \"$@\"",
                   "sh"});
    prefix.insert(prefix.end(), folders.begin(), folders.end());
    prefix.push_back("--");
    return prefix;
}

}  // namespace test_support
