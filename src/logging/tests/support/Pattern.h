// A POSIX extended regular expression, compiled once, matched against whole texts.
#pragma once

#include <regex.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace logtest {

class Pattern {
public:
    explicit Pattern(const std::string& expression) {
        if (regcomp(&m_re, ("^(" + expression + ")$").c_str(), REG_EXTENDED) != 0)
            throw std::invalid_argument("bad pattern: " + expression);
    }
    ~Pattern() { regfree(&m_re); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // True when the whole text matches; groups receives the expression's groups from 1 on.
    bool Match(const std::string& text, std::vector<std::string>* groups = nullptr) const {
        regmatch_t found[10];
        if (regexec(&m_re, text.c_str(), 10, found, 0) != 0) return false;
        if (groups) {
            groups->clear();
            for (size_t i = 2; i < 10 && found[i].rm_so >= 0; ++i)
                groups->push_back(text.substr(found[i].rm_so, found[i].rm_eo - found[i].rm_so));
        }
        return true;
    }

private:
    regex_t m_re;
};

}  // namespace logtest
