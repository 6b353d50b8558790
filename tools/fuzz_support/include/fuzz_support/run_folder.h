// A fuzzer run's own temporary folder, removed with what the inputs left in it when the fuzzer exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzsupport {

struct Folder {
    std::string path;
    bool made = false;
    // prefix names the folder in /tmp; mkdtemp adds six characters of its own.
    explicit Folder(const char* prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        made = mkdtemp(tmpl.data()) != nullptr;
        path = made ? tmpl : "/tmp";
    }
    ~Folder() {
        std::error_code ignored;
        if (made) std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace fuzzsupport
