// The user's preferences, one small store per domain (a program's identifier):
// "$XDG_CONFIG_HOME/<domain>/preferences" ($XDG_CONFIG_HOME defaults to ~/.config), with one
// "key = value" a line; lines starting with "#" and blank lines are ignored.
#pragma once

#include <string>

namespace platform::preferences {

// The store's file of a domain; empty when the domain is empty or names no single folder.
std::string StorePath(const std::string& domain);

// A boolean value: "true", "yes", "1" or "false", "no", "0" (in any letter case). False when the
// key is absent or its value is no boolean; value is then left as it was.
bool ReadBool(const std::string& domain, const std::string& key, bool& value);

// A text value, as stored after the "=" (surrounding blanks dropped). False when the key is absent;
// value is then left as it was. The last line of a key counts.
bool ReadString(const std::string& domain, const std::string& key, std::string& value);

// Sets key to value, keeping every other line, by writing the store beside and renaming it into
// place, so that a reader sees the old store or the new one whole. False when the key or value
// cannot be stored as one line, or the store cannot be written.
bool WriteString(const std::string& domain, const std::string& key, const std::string& value);

}  // namespace platform::preferences
