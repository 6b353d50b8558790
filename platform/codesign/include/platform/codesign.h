// Code signatures of programs: a detached CMS (PKCS#7) signature over a manifest that lists the
// SHA-256 of every file of the program.
//
// A program is either an application bundle (a folder; its signature lies at
// "Contents/_CodeSignature/signature.p7s") or a plain file (its signature lies beside it, at
// "<file>.p7s"). The manifest has one line per file, "<64 lower-case hex digits>  <path>\n", sorted
// bytewise by path. Paths are relative to the bundle folder, without a leading "./"; the files of
// "Contents/_CodeSignature/" are not listed. A symbolic link is listed with the SHA-256 of the text
// it points to (it is not followed). A plain file's manifest is its one line, with its file name.
// The signature is DER or PEM.
#pragma once

#include <string>

namespace platform::codesign {

enum class Status {
    Valid,      // the manifest matches and the signer chains to an anchor
    Unsigned,   // there is no signature file
    Invalid,    // the signature is unreadable or does not sign this program's files
    Untrusted,  // the signature is sound but its signer does not chain to an anchor
    Error,      // the program is missing or cannot be read, or no check could be made
};

struct Verification {
    Status status = Status::Error;
    bool hasOrganization = false;  // set only for Valid
    std::string organization;      // the signer certificate's subject O, as UTF-8
};

// Where the signature of the program at path is kept.
std::string SignaturePath(const std::string& program);

// The manifest of the program; false when it cannot be read or a file name cannot be listed.
bool BuildManifest(const std::string& program, std::string& manifest);

// Verifies the program's signature against the anchor certificates in anchors (a PEM file of one or
// more certificates, or a folder of hashed certificates; empty: no anchor, so nothing is trusted).
// Every file is hashed again.
Verification Verify(const std::string& program, const std::string& anchors);

}  // namespace platform::codesign
