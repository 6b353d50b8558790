/*
 * Keeps a sorted list of controls and an iterator to the focused entry, with the list's end
 * standing for no focus. The visible searches walk the list from that entry or from either end and
 * change nothing. A change of focus switches the old control off, moves the iterator, then
 * switches the new control on; Focus alone also reports it.
 */
#include "UI/FocusChain.h"

#include "Accessibility/Accessibility.h"
#include "UI/Widgets.h"

namespace ui {

FocusChain::Position FocusChain::Insert(int32_t order, Layer* control) {
    auto it = m_entries.begin();
    while (it != m_entries.end() && it->order < order) ++it;
    // Inserting into a list leaves m_focusedEntry valid, so the focus stays on its entry.
    return m_entries.insert(it, Entry{order, control});
}

Layer* FocusChain::First() const {
    return m_entries.empty() ? nullptr : m_entries.front().control;
}

Layer* FocusChain::Last() const {
    return m_entries.empty() ? nullptr : m_entries.back().control;
}

Layer* FocusChain::Focused() const {
    return m_focusedEntry == m_entries.end() ? nullptr : m_focusedEntry->control;
}

int32_t FocusChain::FocusedIndex() const {
    return m_focusedEntry == m_entries.end() ? -1 : m_focusedEntry->order;
}

Layer* FocusChain::At(int32_t order) const {
    for (const Entry& e : m_entries)
        if (e.order == order) return e.control;
    return nullptr;
}

Layer* FocusChain::Next() const {
    if (m_focusedEntry == m_entries.end()) return nullptr;
    std::list<Entry>::const_iterator it = m_focusedEntry;
    // Stepping before testing makes the loop end on the focused entry at the latest, and that
    // entry is returned even if it is invisible.
    do {
        if (++it == m_entries.end()) it = m_entries.begin();
    } while (it != m_focusedEntry && !it->control->m_visible);
    return it->control;
}

Layer* FocusChain::Prev() const {
    if (m_focusedEntry == m_entries.end()) return nullptr;
    std::list<Entry>::const_iterator it = m_focusedEntry;
    do {
        // The first entry cannot be decremented, so going to the end first makes the step land on
        // the last one.
        if (it == m_entries.begin()) it = m_entries.end();
        --it;
    } while (it != m_focusedEntry && !it->control->m_visible);
    return it->control;
}

Layer* FocusChain::FirstVisible() const {
    for (const Entry& e : m_entries)
        if (e.control->m_visible) return e.control;
    return nullptr;
}

Layer* FocusChain::LastVisible() const {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        if (it->control->m_visible) return it->control;
    return nullptr;
}

void FocusChain::Focus(Layer* control) {
    if (!control) return;
    auto it = m_entries.begin();
    while (it != m_entries.end() && it->control != control) ++it;
    // An unknown control leaves the present focus as it is, since nothing has been switched off
    // yet.
    if (it == m_entries.end()) return;
    if (Layer* previous = Focused()) previous->SetFocus(false);
    m_focusedEntry = it;
    control->SetFocus(true);
    accessibility::FocusChanged(control);
}

void FocusChain::UpdateFocus(Position entry) {
    if (Layer* previous = Focused()) previous->SetFocus(false);
    m_focusedEntry = entry;
    if (entry != m_entries.end()) entry->control->SetFocus(true);
}

void FocusChain::ResetFocus() {
    // Takes the first entry whether visible or not; in an empty list begin equals end, so nothing
    // is focused.
    UpdateFocus(m_entries.begin());
}

}  // namespace ui
