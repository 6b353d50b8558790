// Inode numbers, handed out from 0 in the order new local files are first seen; never reused.
#include "Ostrel/InodeTracker.h"

#include <cctype>
#include <cstring>

#include "Ostrel/File.h"

namespace Ostrel {
namespace Streaming {

namespace {
// Two tables do the work: m_names binds a name as given to its local path, and m_inodes binds a
// local path to its number. A lookup takes m_mutex, goes from name to path to number, and on a
// miss takes the current size of m_inodes as the new number. Identifiers carry a 64-bit FNV-1a
// hash that ignores letter case next to their text.
constexpr uint64_t k_fnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t k_fnvPrime = 0x100000001b3ull;
}  // namespace

// Xor comes before the multiply, as FNV-1a requires. Bytes are upper-cased first, so "Data/A" and
// "data/a" hash alike; null text gives the bare offset value.
uint64_t InodeTracker::InodeIdentifier::Hash(const char* text, size_t length) {
    uint64_t hash = k_fnvOffset;
    for (size_t i = 0; text && i < length; ++i) {
        hash ^= static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(text[i])));
        hash *= k_fnvPrime;
    }
    return hash;
}

InodeTracker::InodeIdentifier::InodeIdentifier(const std::string& t) : hash(Hash(t.data(), t.size())), text(t) {}

InodeTracker::InodeIdentifier::InodeIdentifier(const char* t)
    : hash(Hash(t, t ? std::strlen(t) : 0)), text(t ? t : "") {}

int32_t InodeTracker::GetInode(const char* name, const char* localPath) {
    const InodeIdentifier nameId(name);
    std::string local(localPath ? localPath : "");
    if (local.size() > 1023) local.resize(1023);
    for (char& c : local) {
        if (c == '\\') c = '/';
    }
    const InodeIdentifier localId(local);

    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    auto known = m_names.find(nameId);
    if (known != m_names.end()) {
        // A name stays bound to its first local path: asking again with a path of another hash
        // gets -1, not a rebinding.
        if (known->second.hash != localId.hash) return -1;
        auto inode = m_inodes.find(known->second);
        return inode == m_inodes.end() ? -1 : inode->second;
    }
    // Bound before the path lookup, so a second name for a known path becomes an alias of the same
    // number.
    m_names.emplace(nameId, localId);
    auto inode = m_inodes.find(localId);
    if (inode != m_inodes.end()) return inode->second;
    // The size is read before the insert: with three paths known, the new one gets 3.
    const int32_t number = static_cast<int32_t>(m_inodes.size());
    m_inodes.emplace(localId, number);
    return number;
}

int32_t InodeTracker::GetInode(const char* name) {
    const InodeIdentifier nameId(name);
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    auto inode = m_inodes.find(nameId);
    if (inode != m_inodes.end()) return inode->second;
    auto known = m_names.find(nameId);
    if (known != m_names.end()) {
        auto target = m_inodes.find(known->second);
        return target == m_inodes.end() ? -1 : target->second;
    }
    return InsertAbsolutePath(nameId);
}

// Runs under the m_mutex taken by GetInode and takes no lock itself.
int32_t InodeTracker::InsertAbsolutePath(const InodeIdentifier& identifier) {
    char absolute[1024];
    if (identifier.text.empty() ||
        !Ostrel::File::MakeAbsolutePath(identifier.text.c_str(), absolute, sizeof absolute, false))
        return -1;
    std::string path(absolute);
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const InodeIdentifier pathId(path);

    auto inode = m_inodes.find(pathId);
    if (inode != m_inodes.end()) {
        m_names.emplace(identifier, pathId);
        return inode->second;
    }
    // Once frozen, unknown paths get no number, while the branch above still resolves known ones
    // and records their alias.
    if (m_frozen) return -1;
    const int32_t number = static_cast<int32_t>(m_inodes.size());
    m_inodes.emplace(pathId, number);
    m_names.emplace(identifier, pathId);
    return number;
}

}  // namespace Streaming
}  // namespace Ostrel
