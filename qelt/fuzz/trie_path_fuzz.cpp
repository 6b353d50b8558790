// Root normalisation, trie paths and the name-to-key parse on arbitrary bytes: a root either is
// refused or leaves room for a trie path within 1024, and every parsed name writes back to itself.
#include <qelt/trie_directory.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2100) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* root = text.c_str();

    const uint32_t sizes[] = {0, 1, 38, 39, 64, 1024};
    for (uint32_t outSize : sizes) {
        char out[1024];
        std::memset(out, 0x7f, sizeof out);
        const qelResult r = qelTrieDirectoryNormalizeRootPath(outSize ? out : nullptr, outSize, root);
        if (r != qelResult::Success) continue;
        const size_t n = strnlen(out, sizeof out);
        if (n == sizeof out) abort();
        if (n + 1 + 38 + 1 > 1024) abort();
        qelKey128 key{};
        std::memcpy(key.bytes, data, size < 16 ? size : 16);
        char path[1024];
        qelTrieDirectoryGetPath(path, sizeof path, out, key);
        if (std::strlen(path) < 38) abort();
    }

    qelKey128 key;
    for (bool exact : {false, true}) {
        if (!qelTrieNameToKey(root, exact, key)) continue;
        char trie[39];
        if (qelKeyToTriePath(trie, sizeof trie, key) != 38 || std::strlen(trie) != 38) abort();
        for (int i = 0; i < 32; ++i) {
            char c = root[i];
            if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
            if (trie[6 + i] != c) abort();
        }
        if (exact && root[32] != 0) abort();
    }
    char small[38];
    if (qelKeyToTriePath(small, sizeof small, key) != 38 || small[0] != 0) abort();
    return 0;
}
