#include "qelt_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qeltest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qelt-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    if (made) m_path = made;
}

TempDir::~TempDir() {
    if (!m_path.empty()) {
        const std::string cmd = "rm -rf '" + m_path + "'";
        (void)!std::system(cmd.c_str());
    }
}

bool RunPythonIn(const char* sourceDir, const std::string& script, const std::string& args, std::string& output, const std::string& input) {
    output.clear();
    std::string inputFile;
    std::string cmd = std::string("/usr/bin/python3 ") + sourceDir + "/tools/qelt_storage/" + script + " " + args;
    if (!input.empty()) {
        char name[] = "/tmp/qelt-py-input-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return false;
        (void)!write(fd, input.data(), input.size());
        close(fd);
        inputFile = name;
        cmd += " < " + inputFile;
    }
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = pclose(p);
    if (!inputFile.empty()) unlink(inputFile.c_str());
    return status == 0;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

unsigned FileMode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return ~0u;
    return st.st_mode & 07777;
}

}  // namespace qeltest
