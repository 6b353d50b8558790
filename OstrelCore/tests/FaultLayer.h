// A layer of the file-system stack that fails one operation on the files whose path ends so, while
// a `faultlayer::Fault` lives.
#pragma once

#include <cstdint>
#include <string>

#include "Ostrel/File.h"
#include "Ostrel/FileSystem.h"

namespace faultlayer {

inline int64_t s_failOperation = -1;
inline std::string s_failSuffix;

inline bool FailOrPass(const Ostrel::File::FileSystemPtr& self, System_File::Stacked::FileParms* p) {
    const char* named = p->stream && p->stream->path ? p->stream->path : p->name;
    if (p->operation == s_failOperation && named) {
        const std::string path = named;
        if (path.size() >= s_failSuffix.size() &&
            path.compare(path.size() - s_failSuffix.size(), s_failSuffix.size(), s_failSuffix) == 0) {
            return false;
        }
    }
    return self->next && System_File::Stacked::Execute(self->next, p);
}

inline System_File::Stacked::Functions MakeFaults() {
    System_File::Stacked::Functions f{};
    for (auto& slot : f.slots) slot = FailOrPass;
    return f;
}
inline const System_File::Stacked::Functions s_faults = MakeFaults();

class Fault {
public:
    Fault(int64_t operation, const std::string& suffix) {
        Ostrel::File::Exists("/");  // the default stack exists before a layer goes on it
        s_failOperation = operation;
        s_failSuffix = suffix;
        System_File::Stacked::Push(s_faults);
    }
    ~Fault() {
        System_File::Stacked::Pop(s_faults);
        s_failOperation = -1;
    }
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;
};

}  // namespace faultlayer
