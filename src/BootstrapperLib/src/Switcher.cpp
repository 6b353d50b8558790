#define PCRE2_CODE_UNIT_WIDTH 8
#include "Bootstrapper/Switcher.h"

#include <dirent.h>
#include <pcre2.h>
#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <vector>

struct Switcher::State {
    std::string name;  // at most 1024 bytes
    unsigned flags = SEARCH_VERSIONED;
    int bestVersion = -1;
    std::string bestPath;
};

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool StartsWithI(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

void Search(Switcher::State& s, const std::string& folder, unsigned flags) {
    // The name goes into the pattern as it is, as the folder names are matched by it.
    const std::string pattern = "^" + s.name + "\\.(?:\\w+\\.)?(\\d*)$";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_CASELESS,
                                     &error, &offset, nullptr);
    if (!code) return;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    DIR* dir = match ? opendir(folder.c_str()) : nullptr;
    if (dir) {
        while (const dirent* e = readdir(dir)) {
            const std::string entry = e->d_name;
            unsigned kind;
            if (StartsWithI(entry, s.name + ".beta.")) kind = Switcher::SEARCH_BETA;
            else if (StartsWithI(entry, s.name + ".ptr.")) kind = Switcher::SEARCH_PTR;
            else if (StartsWithI(entry, s.name + ".")) kind = Switcher::SEARCH_VERSIONED;
            else continue;
            if (!(kind & flags)) continue;
            const std::string entryPath = folder + "/" + entry;
            if (!IsDirectory(entryPath)) continue;
            const std::string bundle = entryPath + "/" + s.name + ".app";
            if (!IsDirectory(bundle)) continue;
            if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(entry.data()), entry.size(), 0, 0, match, nullptr) < 1)
                continue;
            const PCRE2_SIZE* v = pcre2_get_ovector_pointer(match);
            int64_t number = 0;
            bool fits = true;
            for (PCRE2_SIZE i = v[2]; v[2] != PCRE2_UNSET && i < v[3]; ++i) {
                number = number * 10 + (entry[i] - '0');
                if (number > INT_MAX) {
                    fits = false;
                    break;
                }
            }
            if (!fits || bundle.size() > 1022 || number <= s.bestVersion) continue;
            s.bestVersion = static_cast<int>(number);
            s.bestPath = bundle;
        }
        closedir(dir);
    }
    if (match) pcre2_match_data_free(match);
    pcre2_code_free(code);
}

}  // namespace

Switcher::Switcher(unsigned flags) : m_state(std::make_unique<State>()) {
    m_state->flags = flags ? flags : static_cast<unsigned>(SEARCH_VERSIONED);
}

Switcher::~Switcher() = default;

void Switcher::FindBestOption(const std::string& path) {
    State& s = *m_state;
    s.bestVersion = -1;
    s.bestPath.clear();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    std::string file = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    const size_t dot = file.rfind('.');
    if (dot != std::string::npos && dot > 0) file.resize(dot);
    if (file.size() > 1023) file.resize(1023);
    s.name = file;
    if (s.name.empty()) return;
    Search(s, folder, s.flags);
    if (s.bestVersion < 0) Search(s, folder, SEARCH_VERSIONED | SEARCH_BETA | SEARCH_PTR);
}

int Switcher::GetVersion() const { return m_state->bestVersion; }
const std::string& Switcher::GetPath() const { return m_state->bestPath; }
