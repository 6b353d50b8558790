/*
 * Runs fixture writer scripts, caches their output in the build tree, and decodes the text fields
 * they write. WriterDir names a cache folder after the script's hash and the count, takes a file
 * named done inside it as the sign that it is complete, and otherwise fills it while holding a
 * lock file shared by the test processes.
 */
#include "support/manifest_fixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/fixtures.h"

namespace mfix {

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find(sep, start);
        // At the last field bar is npos, and substr cuts the oversized length at the end of the
        // line. Empty fields stay: "a||b" gives three parts and an empty line gives one.
        parts.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 1;
    }
}

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const veskKey& key) {
    char text[33];
    ocToString(text, sizeof text, key);
    return text;
}

std::string DirFrom(const char* sourceDir, const char* binaryDir, unsigned bigCount) {
    return WriterDir(sourceDir, binaryDir, "tools/manifest_fixtures/manifest_fixtures.py", "manifests", bigCount);
}

std::string WriterDir(const char* sourceDir, const char* binaryDir, const char* scriptPath, const char* name,
                      unsigned bigCount) {
    const std::string script = std::string(sourceDir) + "/" + scriptPath;
    fixtures::Bytes text = fixtures::ReadFile(script);
    if (text.empty()) throw std::runtime_error("no fixture writer at " + script);
    char tag[33];
    ocToString(tag, sizeof tag, fixtures::Md5(text.data(), text.size()));
    const std::string root = std::string(binaryDir) + "/test_fixtures";
    ::mkdir(root.c_str(), 0755);
    // Editing the script changes the tag and with it the folder, which makes the writer run again.
    const std::string dir = root + "/" + name + "_" + std::string(tag, 12) + "_" + std::to_string(bigCount);
    struct stat st;
    if (::stat((dir + "/done").c_str(), &st) == 0) return dir;

    // One writer at a time: the others wait and then find its output.
    const std::string lockPath = root + "/" + name + ".lock";
    // O_CLOEXEC keeps the descriptor out of the shell and the Python process started below, which
    // would otherwise share the lock.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Closing the descriptor releases the lock on each way out, the throws included.
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lock};
    // Another process may have finished the folder during the wait for the lock.
    if (::stat((dir + "/done").c_str(), &st) == 0) return dir;

    // Written aside and renamed, so that a killed run never leaves a half-written folder.
    const std::string tmp = dir + ".tmp." + std::to_string(::getpid());
    // Output of earlier versions of the writer goes first.
    std::string cmd = "rm -rf '" + root + "'/" + name + "_????????????_" + std::to_string(bigCount) + " '" + tmp +
                      "' && mkdir -p '" + tmp + "' && /usr/bin/python3 '" + script + "' '" + tmp + "'" +
                      (bigCount ? " " + std::to_string(bigCount) : std::string()) + " && touch '" + tmp + "/done'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture writer failed: " + cmd);
    // The rename fails when a non-empty folder already stands at dir; this run's copy is then
    // dropped, and the check for done below decides.
    if (::rename(tmp.c_str(), dir.c_str()) != 0) {
        std::string rm = "rm -rf '" + tmp + "'";
        if (std::system(rm.c_str()) != 0) {
        }
    }
    if (::stat((dir + "/done").c_str(), &st) != 0) throw std::runtime_error("no fixtures in " + dir);
    return dir;
}

}  // namespace mfix
