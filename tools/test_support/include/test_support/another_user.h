// Running programs as another user (nobody), who may be unable to enter the checkout: a clone in a
// 0700 temporary folder, or one under /root. What that user runs is copied out first.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// A copy of a program, with the libraries it loads from outside the system's library folders (the
// project's own shared objects), in a fresh folder under /tmp that every user may enter and read.
// Removed with the object.
class ProgramCopy {
public:
    explicit ProgramCopy(const std::string& program);
    ~ProgramCopy();
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Path() const { return m_path; }
    // "LD_LIBRARY_PATH=<folder>", for the copy's environment: its libraries are found there first.
    std::string LibraryPath() const { return "LD_LIBRARY_PATH=" + m_dir; }

private:
    std::string m_dir, m_path;
    bool m_ok = false;
};

// The command prefix that runs what follows as nobody (group nogroup, no other groups) from "/".
// Where the machine allows a private mount namespace, the folders given are hidden from it as well,
// so that a program still run from the checkout fails wherever the checkout lies, not only from a
// clone no other user can enter. Needs root.
std::vector<std::string> AsNobody(const std::vector<std::string>& hidden);

#if defined(PARLON_SOURCE_DIR) && defined(PARLON_BINARY_DIR)
// ... with the checkout and the build tree hidden.
inline std::vector<std::string> AsNobody() { return AsNobody({PARLON_SOURCE_DIR, PARLON_BINARY_DIR}); }
#endif

}  // namespace test_support
