// Facts and services of the platform, for the setup program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PlatformUtils {

// The per-user device identifier: "UserUUID" of the error reporter's preferences when it holds at
// least 36 characters, otherwise a new upper-case UUID, stored there first. Never fails.
std::string GetUserUUID();

// Fixed platform codes.
inline const char* GetPlatformComponentName() { return "Mac"; }
inline const char* GetCode() { return "PPC-OSX"; }
inline const char* OS() { return "OSX"; }
inline const char* Extension() { return "app"; }  // of application bundles
inline const char* Platform() { return "PPC"; }

enum SpecialFolder : int32_t {
    FOLDER_APPLICATIONS = 1,    // ~/Applications/
    FOLDER_DESKTOP = 2,         // the desktop folder (user-dirs.dirs)
    FOLDER_DOCUMENTS = 3,       // the documents folder (user-dirs.dirs), created
    FOLDER_PREFERENCES = 4,     // $XDG_CONFIG_HOME, created
    FOLDER_SHARED_DATA = 5,     // $XDG_DATA_HOME, created
    FOLDER_TEMPORARY_ITEMS = 6, // $TMPDIR, created
};

// The folder's path ("/"-terminated for FOLDER_APPLICATIONS); empty when it cannot be found or
// made. A value outside the table gives the documents folder.
void GetSpecialFolderPath(SpecialFolder kind, std::string& out);
// The lookup domain, folder type code and create flag of values 2 to 6; other values leave the
// outputs untouched.
void SpecialFolderToFindFolderInfo(SpecialFolder kind, int16_t& domain, uint32_t& type, uint8_t& create);

// The resource folder of the main bundle (or of the bundle at bundlePath) joined with name.
std::string GetEmbeddedSVAPath(const std::string& name);
std::string GetEmbeddedSVAPath(const std::string& bundlePath, const std::string& name);

// Administrator rights: the effective user is root.
bool IsProcessRunningAsAdmin();
bool IsUserAnAdmin();
// True only when the process is not root and a folder registered with RegisterFolderToChange is
// not writable by the effective user (a missing one by its nearest existing parent). A user-level
// setup never needs it.
bool NeedsToElevate();
bool CanElevate();
// Folders the run must change (the platform data, Agent and Setup folders, the install folder).
void RegisterFolderToChange(const std::string& path);
// Whether the effective user may change path, or create it when it is missing.
bool IsWritableByEffectiveUser(const std::string& path);
inline bool IsSecondLoginEnabled() { return true; }
inline bool FixImageFileExecutionOptions() { return true; }

// UUIDs: random (version 4), text form upper case with hyphens (36 characters).
void GenerateUUID(uint8_t out[16]);
// Writes 36 characters and a zero byte when size is more than 36; otherwise nothing.
void GenerateUUIDString(char* out, uint32_t size);
bool UUIDToString(char* out, uint32_t size, const uint8_t uuid[16]);
bool StringToUUID(uint8_t out[16], const char* text);

// The case-folding 64-bit FNV-1a hash of a new UUID's text form; the second form writes it as
// unsigned decimal, cut to the buffer and terminated.
uint64_t GenerateSessionHash();
void GenerateSessionHash(char* out, uint32_t size);

// The main bundle's resource "embeddeddata" (no type) as UTF-8; empty when missing or unreadable.
std::string GetEmbeddedExecutableJson();
// The real user id as decimal text.
std::string GetCurrentProcessOwner();

// A string store in the product's preferences: section and name joined into one key.
std::string GetNormalizedKey(const std::string& section, const std::string& name);
void WriteStringToRegistry(const std::string& section, const std::string& name, const std::string& value);
// value is left as it was when the key is absent.
void ReadStringFromRegistry(const std::string& section, const std::string& name, std::string& value);

// Settings of the implementation: a key of the product's preferences when it holds a host
// ("name" or "name:port" of letters, digits, '.', '-'), else the built-in value.
std::string GetLinkServiceHost();
std::string GetVersionServiceDomain();
// An "https://" address.
std::string GetVersionServiceRegionalAddress();
// Preference "TrustedCertificatesFile": an absolute path to PEM certificates that https peers may
// chain to besides the system's (a test world's CA); empty when unset or not absolute.
std::string GetTrustedCertificatesFile();

}  // namespace PlatformUtils
