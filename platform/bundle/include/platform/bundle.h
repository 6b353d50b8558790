// Application bundles kept as folders: "X.app/Contents/Info.plist" (an XML property list),
// "Contents/MacOS/<executable>", "Contents/Resources/<name>.<type>".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform::bundle {

// The main bundle: the X.app folder around the running executable (X.app/Contents/MacOS/x), else
// the executable's own folder. A path set with SetMainBundlePath replaces it (empty: back to the
// executable's), for tools and tests that serve a bundle of their own.
std::string MainBundlePath();
void SetMainBundlePath(const std::string& path);

// "<bundle>/Contents/Resources/<name>.<type>", or "<name>" alone when the type is empty.
std::string ResourcePath(const std::string& bundle, const std::string& name, const std::string& type);

// The top-level dictionary of an XML property list: every key whose value is a <string>, an
// <integer> or a <real>, with its text (entities decoded); <true/> and <false/> as "true" and
// "false". Arrays and dictionaries below the top are skipped. False, with out cleared, when the
// text is no property list holding a dictionary.
bool ParsePropertyList(std::string_view text, std::map<std::string, std::string>& out);

// ParsePropertyList of "<bundle>/Contents/Info.plist" (at most 1 MiB is read).
bool ReadInfoDictionary(const std::string& bundle, std::map<std::string, std::string>& out);

// Whole small file; false when it cannot be read or is larger than limit bytes.
bool ReadFile(const std::string& path, size_t limit, std::string& out);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace platform::bundle
