// Keyboard focus order: controls in ascending order, one of them focused. Controls are not owned;
// entries are never removed. Main thread.
#pragma once

#include <cstdint>
#include <list>

namespace ui {

class Layer;

class FocusChain {
public:
    struct Entry {
        int32_t order;
        Layer* control;
    };
    using Position = std::list<Entry>::iterator;

    FocusChain() : m_focusedEntry(m_entries.end()) {}
    FocusChain(const FocusChain&) = delete;
    FocusChain& operator=(const FocusChain&) = delete;

    // Before the first entry of an equal or greater order: the latest of equal orders comes first.
    Position Insert(int32_t order, Layer* control);
    Layer* First() const;
    Layer* Last() const;
    Layer* Focused() const;
    int32_t FocusedIndex() const;  // the focused entry's order, -1 when none
    Layer* At(int32_t order) const;
    int32_t Size() const { return int32_t(m_entries.size()); }
    // The next (previous) visible control after the focused one, wrapping; the focused control
    // itself when no other is visible; null when nothing is focused.
    Layer* Next() const;
    Layer* Prev() const;
    // The first (last) visible control, null when none: where Tab enters the chain from outside.
    Layer* FirstVisible() const;
    Layer* LastVisible() const;
    // Moves the focus to the control's entry and reports it to the accessibility bridge.
    void Focus(Layer* control);
    // Moves the focus without reporting; end() for none.
    void UpdateFocus(Position entry);
    void ResetFocus();
    // Nothing focused, without reporting (the focus went outside the chain).
    void ClearFocus() { UpdateFocus(m_entries.end()); }
    const std::list<Entry>& Entries() const { return m_entries; }
    // Forgets every entry (their controls are going away).
    void Clear() {
        m_entries.clear();
        m_focusedEntry = m_entries.end();
    }

private:
    std::list<Entry> m_entries;
    Position m_focusedEntry;
};

}  // namespace ui
