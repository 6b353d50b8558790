// What the operations share: the texts of their bodies and error reports.
#pragma once

#include <string>

namespace Agent {

// Trimmed of leading and trailing white space (as the default locale classifies it).
std::string Trim(const std::string& text);

// The body that names the game alone: {"uid":uid}.
std::string UidBody(const std::string& uid);

}  // namespace Agent
