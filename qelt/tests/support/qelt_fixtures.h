// Helpers shared by the storage tests: temporary folders, running the python3 peers in
// tools/qelt_storage, and forked children that report back over a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

// A fresh folder under the test's temporary area, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return m_path; }
    std::string Join(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs python3 on a script of tools/qelt_storage with the arguments; gives its standard output and
// fails the test (through the returned status) when it does not exit 0.
bool RunPythonIn(const char* sourceDir, const std::string& script, const std::string& args, std::string& output,
                 const std::string& input = "");
#ifdef PARLON_SOURCE_DIR
inline bool RunPython(const std::string& script, const std::string& args, std::string& output,
                      const std::string& input = "") {
    return RunPythonIn(PARLON_SOURCE_DIR, script, args, output, input);
}
#endif

std::vector<std::string> SplitLines(const std::string& text);

// The MD5 of n bytes as 32 lower-case hex digits, as python3's hexdigest writes it.
std::string Md5Hex(const void* data, size_t n);

// Mode bits of a path (without the file type).
unsigned FileMode(const std::string& path);

}  // namespace qeltest

#include <functional>

#include "test_support/process.h"

namespace qeltest {

// A forked child running body(fromParent, toParent); its exit code is body's result. The parent
// side talks to it over the two pipes. The child is owned: killed and reaped when this goes.
struct Child {
    int pid = -1;
    int toChild = -1;
    int fromChild = -1;

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    bool Send(const std::string& line) const;
    // One line (without the line feed); empty at end of file.
    std::string Receive() const;
    // The exit status as waitpid gives it; a child still running at the tests' deadline is killed.
    int Wait();
    void Kill(int signal);

private:
    friend Child Fork(const std::function<int(int, int)>& body);
    void ClosePipes();
    test_support::Process m_process;
};

Child Fork(const std::function<int(int fromParent, int toParent)>& body);

// Line helpers for the child side.
bool WriteLine(int fd, const std::string& line);
std::string ReadLine(int fd);

}  // namespace qeltest
