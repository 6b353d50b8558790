#include "plx/analytics/ProgramVersion.h"

#include <cstdlib>
#include <regex>

#include "plx/analytics/BuildSettings.h"

namespace plx::analytics {
namespace {

std::string& Text() {
    static std::string text = PLX_VERSION_TEXT;
    return text;
}

}  // namespace

void SetProgramVersion(const char* text) {
    static const std::regex k_quad("[0-9]{1,9}\\.[0-9]{1,9}\\.[0-9]{1,9}\\.[0-9]{1,9}");
    if (text && std::regex_match(text, k_quad)) Text() = text;
}

const std::string& ProgramVersionText() { return Text(); }

int ProgramBuildNumber() {
    const std::string& text = Text();
    return std::atoi(text.c_str() + text.rfind('.') + 1);
}

}  // namespace plx::analytics
