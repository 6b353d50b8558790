// The newest versioned copy of an application in a folder of side-by-side builds: folders named
// like the application, a dot, an optional kind ("beta.", "ptr.") and a number, each holding the
// application bundle.
#pragma once

#include <memory>
#include <string>

class Switcher {
public:
    enum SearchFlags : unsigned {
        SEARCH_VERSIONED = 1,  // "<name>.<n>"
        SEARCH_BETA = 2,       // "<name>.beta.<n>"
        SEARCH_PTR = 4,        // "<name>.ptr.<n>"
    };

    explicit Switcher(unsigned flags);
    ~Switcher();
    Switcher(const Switcher&) = delete;
    Switcher& operator=(const Switcher&) = delete;

    // Searches the folder that holds path; the application is path's file name without extension.
    void FindBestOption(const std::string& path);
    int GetVersion() const;
    // The best copy's bundle ("<folder>/<entry>/<name>.app"); empty when none.
    const std::string& GetPath() const;
    bool IsValid() const { return GetVersion() >= 0; }

    struct State;  // opaque

private:
    std::unique_ptr<State> m_state;
};
