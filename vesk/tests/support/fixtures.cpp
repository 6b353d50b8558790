/*
 * Runs a Python writer into a temporary folder, loads the files and keys that its manifest lists
 * into one Set in memory, and deletes the folder. Tests reach the Set through KrneFrom, find a
 * file by name with Get, and pass the Set as the context pointer of KeyGetter, which looks keys up
 * by their id in hex.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <oc/md5.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fixtures {

// A path that cannot be opened gives an empty result instead of an error, so a caller that needs
// the file must check for that.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

veskKey KeyFromHex(const std::string& hex) {
    veskKey k{};
    bool overflow;
    ocFromChars(hex.c_str(), hex.size(), k, overflow);
    return k;
}

veskKey Md5(const void* data, size_t size) {
    ocMD5 md5;
    md5.Data(data, size);
    ocHash128 h;
    md5.Done(h);
    veskKey k;
    std::memcpy(k.bytes, h.bytes, 16);
    return k;
}

const File& Set::Get(const std::string& name) const {
    for (const auto& f : files)
        if (f.name == name) return f;
    throw std::runtime_error("no fixture " + name);
}

namespace {
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) parts.push_back(part);
    // getline gives no field after a final separator, so "a|b|" would yield two parts; the added
    // one makes it three, and a record with an empty last column still passes the field counts in
    // Make.
    if (!line.empty() && line.back() == '|') parts.push_back("");
    return parts;
}

Set Make(const char* sourceDir) {
    Set set;
    char tmpl[] = "/tmp/vesk_krne_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    set.dir = tmpl;
    // Debian's interpreter, which has the packages the writer needs.
    std::string cmd =
        std::string("/usr/bin/python3 ") + sourceDir + "/tools/krne_fixtures/krne_fixtures.py " + set.dir;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture writer failed: " + cmd);
    std::ifstream manifest(set.dir + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        auto p = Split(line);
        if (p.size() == 6 && p[0] == "file") {
            File f;
            f.name = p[1];
            f.espec = p[2];
            f.eKey = KeyFromHex(p[3]);
            f.decodedSize = unsigned(std::stoul(p[4]));
            f.headerSize = unsigned(std::stoul(p[5]));
            f.source = ReadFile(set.dir + "/" + f.name + ".src");
            f.encoded = ReadFile(set.dir + "/" + f.name + ".enc");
            set.files.push_back(std::move(f));
        } else if (p.size() == 3 && p[0] == "key") {
            veskEncryptionKey key;
            bool overflow;
            ocFromChars(p[2].c_str(), p[2].size(), key, overflow);
            set.keys[p[1]] = key;
        }
    }
    std::system(("rm -rf " + set.dir).c_str());
    return set;
}
}  // namespace

const Set& KrneFrom(const char* sourceDir) {
    // The first call's sourceDir decides the Set for the whole process; a throw from Make leaves
    // it unset, and the next call tries again.
    static const Set set = Make(sourceDir);
    return set;
}

bool KeyGetter(void* context, const veskEncryptionKeyId& id, veskEncryptionKey& key) {
    const Set* set = static_cast<const Set*>(context);
    // Room for 16 digits and the terminator; the text has to match the manifest's spelling of the
    // id, since the map compares strings.
    char hex[17];
    ocToString(hex, sizeof hex, id);
    auto it = set->keys.find(hex);
    if (it == set->keys.end()) return false;
    key = it->second;
    return true;
}

}  // namespace fixtures
