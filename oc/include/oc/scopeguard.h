// Runs a clean-up on every exit path of a scope unless dismissed.
#pragma once

#include <utility>

template <class F>
class ocScopeGuard {
public:
    explicit ocScopeGuard(F f) : m_f(std::move(f)) {}
    ocScopeGuard(ocScopeGuard&& other) : m_f(std::move(other.m_f)), m_active(other.m_active) {
        other.m_active = false;
    }
    ocScopeGuard(const ocScopeGuard&) = delete;
    ocScopeGuard& operator=(const ocScopeGuard&) = delete;
    ~ocScopeGuard() {
        if (m_active) m_f();
    }

    void Dismiss() { m_active = false; }

private:
    F m_f;
    bool m_active = true;
};

template <class F>
ocScopeGuard<F> ocMakeScopeGuard(F f) {
    return ocScopeGuard<F>(std::move(f));
}
