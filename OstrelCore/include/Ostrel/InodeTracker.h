// Inode numbers of streamed files: every manifest file gets a small number, and the many forms of
// its name (relative or absolute, either separator, any letter case) map to it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Ostrel {
namespace Streaming {

class InodeTracker {
public:
    // Compared by hash alone, so letter case never tells names apart.
    struct InodeIdentifier {
        explicit InodeIdentifier(const std::string& text);
        explicit InodeIdentifier(const char* text);
        static uint64_t Hash(const char* text, size_t length);

        bool operator<(const InodeIdentifier& other) const { return hash < other.hash; }
        bool operator==(const InodeIdentifier& other) const { return hash == other.hash; }

        uint64_t hash;
        std::string text;
    };

    InodeTracker() = default;
    InodeTracker(const InodeTracker&) = delete;
    InodeTracker& operator=(const InodeTracker&) = delete;

    // The number of a file the manifest declares; -1 when the name already stands for another.
    int32_t GetInode(const char* name, const char* localPath);
    // The number of a name that is asked for; -1 when there is none.
    int32_t GetInode(const char* name);
    // Numbers a name by its absolute path; the caller holds the mutex.
    int32_t InsertAbsolutePath(const InodeIdentifier& identifier);

    void SetFrozen(bool frozen) {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        m_frozen = frozen;
    }
    std::recursive_mutex& Mutex() { return m_mutex; }
    size_t InodeCount() {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        return m_inodes.size();
    }
    size_t NameCount() {
        std::lock_guard<std::recursive_mutex> hold(m_mutex);
        return m_names.size();
    }

private:
    std::recursive_mutex m_mutex;
    std::map<InodeIdentifier, InodeIdentifier> m_names;
    std::map<InodeIdentifier, int32_t> m_inodes;
    bool m_frozen = false;
};

}  // namespace Streaming
}  // namespace Ostrel
