// The running program's version text and build number (the text's last component). The executable
// sets them from its own build setting before anything reads them, so that two programs built from
// the same libraries as different versions each report their own; until then they are this build's.
#pragma once

#include <string>

namespace plx::analytics {

// Ignored unless the text is four numbers joined by dots.
void SetProgramVersion(const char* text);
const std::string& ProgramVersionText();
int ProgramBuildNumber();

}  // namespace plx::analytics
