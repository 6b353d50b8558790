// Facts and services of the platform, for the setup program.
#pragma once

#include <string>

namespace PlatformUtils {

// The per-user device identifier: "UserUUID" of the error reporter's preferences when it holds at
// least 36 characters, otherwise a new upper-case UUID, stored there first. Never fails.
std::string GetUserUUID();

}  // namespace PlatformUtils
