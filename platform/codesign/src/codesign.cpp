/*
 * Checks a program against its detached CMS signature by rebuilding the signed manifest from what
 * is on disk. BuildManifest walks the folder, sorts the paths and hashes each entry, or hashes the
 * single file of a plain program. Verify then hands that text to OpenSSL twice: once to see
 * whether the signature matches these bytes, and once more with the anchors to see whether the
 * signer is trusted. The step that stops the check decides the status, so the order of the steps
 * is part of the result.
 */
#include "platform/codesign.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// pem.h first: cms.h declares its PEM readers only when it has been seen.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace platform::codesign {

namespace {

constexpr const char* k_bundleSignature = "Contents/_CodeSignature/signature.p7s";
// ListFiles compares relative paths with this text exactly. It must stay the folder part of
// k_bundleSignature, or the signature file would be listed in the manifest it signs.
constexpr const char* k_signatureFolder = "Contents/_CodeSignature";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// stat follows links, so a link to a folder counts as a folder; a path that cannot be examined
// counts as not being one.
bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends two digits per byte, high half first: 0xAF adds "af". The signature covers the
// manifest's exact bytes, so the lower case matters.
void AppendHex(std::string& out, const unsigned char* bytes, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
}

bool HashBytes(const void* data, size_t size, std::string& hex) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr)) return false;
    AppendHex(hex, md, n);
    return true;
}

bool HashFile(const std::string& path, std::string& hex) {
    // O_NOFOLLOW makes open fail if the last part of the path is a link; HashEntry hashes links by
    // their target text instead.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is repeated. Otherwise 0 is the end of the file and
        // leaves ok true, while a negative count fails the hash.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!ok || !EVP_DigestFinal_ex(ctx.get(), md, &size)) return false;
    AppendHex(hex, md, size);
    return true;
}

// The hash of one entry: a regular file's bytes, or the target text of a symbolic link.
bool HashEntry(const std::string& path, const struct stat& st, std::string& hex) {
    if (S_ISLNK(st.st_mode)) {
        // One byte more than lstat reported, because readlink cuts a long target without an error.
        // With st_size 5 the buffer holds 6: a result of 5 is complete, a result of 6 may have
        // been cut and is refused.
        std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
        return HashBytes(target.data(), static_cast<size_t>(n), hex);
    }
    return HashFile(path, hex);
}

// Collects the relative paths of every file and link below root/relative.
bool ListFiles(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on failure. errno tells the two apart, so it
        // has to be cleared before the call.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A newline would make the manifest ambiguous.
        if (name.find('\n') != std::string::npos) {
            ok = false;
            break;
        }
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat shows a link as a link, so a linked folder is listed as one entry and not entered.
        // That also keeps link cycles from recursing forever.
        if (lstat((root + "/" + rel).c_str(), &st) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // Compared with the whole relative path: a folder of the same name elsewhere in the
            // tree is still listed.
            if (rel == k_signatureFolder) continue;
            // A failure below ends this loop through ok. out may then hold part of the list, so it
            // is of use only after true.
            ok = ListFiles(root, rel, out);
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            out.push_back(rel);
        }
    }
    closedir(dir);
    return ok;
}

bool ReadWhole(const std::string& path, std::string& data) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[16384];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

CMS_ContentInfo* ParseSignature(const std::string& blob) {
    std::unique_ptr<BIO, BioFree> der(BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size())));
    if (!der) return nullptr;
    if (CMS_ContentInfo* cms = d2i_CMS_bio(der.get(), nullptr)) return cms;
    // The DER attempt has consumed bytes from its BIO, so PEM starts with a fresh one over the
    // same blob.
    std::unique_ptr<BIO, BioFree> pem(BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size())));
    return pem ? PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr) : nullptr;
}

X509_STORE* LoadAnchors(const std::string& anchors) {
    // The new store holds no system roots; what is loaded below is all that a signer can chain to.
    // The caller owns the returned store.
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    if (!anchors.empty()) {
        const bool loaded = IsDirectory(anchors) ? X509_STORE_load_path(store, anchors.c_str())
                                                 : X509_STORE_load_file(store, anchors.c_str());
        if (!loaded) {
            X509_STORE_free(store);
            return nullptr;
        }
    }
    // Any purpose: the anchors are the program maker's own, not S/MIME mail roots.
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    return store;
}

bool OrganizationOf(X509* cert, std::string& organization) {
    X509_NAME* subject = X509_get_subject_name(cert);
    // Starting from -1 finds the first organization entry of the subject.
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_organizationName, -1) : -1;
    if (index < 0) return false;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    // OpenSSL converts the entry's string type and allocates the result, which must go back
    // through OPENSSL_free. The length comes from n, not from a terminator.
    const int n = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    if (n < 0) return false;
    organization.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return true;
}

}  // namespace

std::string SignaturePath(const std::string& program) {
    if (IsDirectory(program)) return program + "/" + k_bundleSignature;
    return program + ".p7s";
}

bool BuildManifest(const std::string& program, std::string& manifest) {
    manifest.clear();
    struct stat st;
    if (program.empty() || stat(program.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        std::string hex;
        if (!S_ISREG(st.st_mode) || !HashFile(program, hex)) return false;
        const size_t slash = program.find_last_of('/');
        const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
        if (name.find('\n') != std::string::npos) return false;
        manifest = hex + "  " + name + "\n";
        return true;
    }
    std::string root = program;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::vector<std::string> files;
    if (!ListFiles(root, "", files)) return false;
    // readdir promises no order, so sorting is what makes the same files give the same manifest.
    // The comparison is by byte: "Z.txt" comes before "a.txt".
    std::sort(files.begin(), files.end());
    for (const std::string& rel : files) {
        struct stat entry;
        std::string hex;
        const std::string path = root + "/" + rel;
        // If this fails partway, manifest keeps the lines built so far and must not be used.
        if (lstat(path.c_str(), &entry) != 0 || !HashEntry(path, entry, hex)) return false;
        manifest += hex;
        manifest += "  ";
        manifest += rel;
        manifest += '\n';
    }
    return true;
}

Verification Verify(const std::string& program, const std::string& anchors) {
    Verification result;
    struct stat st;
    // result starts as Error, so the bare returns in this function report that no check could be
    // made.
    if (program.empty() || stat(program.c_str(), &st) != 0) return result;

    std::string blob;
    const std::string signature = SignaturePath(program);
    if (access(signature.c_str(), F_OK) != 0) {
        // errno still comes from access above. A missing file or folder means Unsigned; another
        // cause, such as denied access, stays an Error rather than passing for an absent
        // signature.
        result.status = errno == ENOENT || errno == ENOTDIR ? Status::Unsigned : Status::Error;
        return result;
    }
    if (!ReadWhole(signature, blob)) return result;

    std::string manifest;
    if (!BuildManifest(program, manifest)) return result;

    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(ParseSignature(blob));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) {
        ERR_clear_error();
        result.status = Status::Invalid;
        return result;
    }

    // First the signature over this program's files alone, then the signer's chain: a tampered
    // program is reported as such whoever signed it.
    auto content = [&] {
        // CMS_verify reads its input to the end, so each of the two calls needs a new BIO. The BIO
        // points into manifest without copying it, so manifest must stay unchanged meanwhile.
        return std::unique_ptr<BIO, BioFree>(
            BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    };
    {
        auto data = content();
        // CMS_BINARY takes the manifest bytes as they are; without it line ends would be converted
        // as for mail text.
        if (!data || !CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY)) {
            ERR_clear_error();
            result.status = data ? Status::Invalid : Status::Error;
            return result;
        }
    }
    std::unique_ptr<X509_STORE, StoreFree> store(LoadAnchors(anchors));
    // Anchors that cannot be loaded give Untrusted, as the signature itself has already matched.
    if (!store) {
        ERR_clear_error();
        result.status = Status::Untrusted;
        return result;
    }
    auto data = content();
    if (!data) return result;
    if (!CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY)) {
        ERR_clear_error();
        result.status = Status::Untrusted;
        return result;
    }

    // Set before the organization is looked up: a signer without one is still Valid, with
    // hasOrganization false.
    result.status = Status::Valid;
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (signers && sk_X509_num(signers) > 0) {
        result.hasOrganization = OrganizationOf(sk_X509_value(signers, 0), result.organization);
    }
    // The stack is ours to free but its certificates belong to cms, so only the stack is released.
    sk_X509_free(signers);
    // A success can leave errors queued too, for instance from the DER attempt on a PEM signature.
    // They are dropped so that later OpenSSL calls on this thread do not take them for their own.
    ERR_clear_error();
    return result;
}

}  // namespace platform::codesign
