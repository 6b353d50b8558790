// The resources of the setup program's main bundle (see platform/bundle.h): resource "n" of type
// "t" is Contents/Resources/n.t. The readers only read the bundle and may be called on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace platform {

// The bundle has a resource of that name with the type "json".
bool HasJsonResource(const std::string& name);

// The text of the resource of that name with the type "json", read as UTF-8; empty when the
// resource is missing, unreadable or not UTF-8.
void LoadJsonResource(const std::string& name, std::string& text);

// The bytes of the resource "Strings" with the type "bin" (the string table), read on the first
// call and kept for the life of the process; empty (null data) when missing.
std::span<const uint8_t> LoadStrings();

// The text of the resource "Settings" with the type "json", read as UTF-8 (the product settings);
// false, with text untouched, when the resource is missing, unreadable or not UTF-8.
bool LoadSettings(std::string& text);

}  // namespace platform
