// Lines logged through the stub log bridge, as "channel|level|message".
#pragma once

#include <string>
#include <vector>

namespace testlog {
void Clear();
std::vector<std::string> Lines();
bool Contains(const std::string& part);
}  // namespace testlog
