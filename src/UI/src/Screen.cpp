/*
 * Routes mouse and keyboard input to the controls a screen owns, draws them and moves the focus
 * among them. Mouse events go through a hit test over m_controls, and the control that took the
 * press then receives the drags and the release wherever the pointer is. Keys go to the control
 * focused in m_focusChain, except that Tab moves the focus and Return may go to the default
 * control. The destructor calls Clear, which deletes the controls, so pointers to them must not be
 * used after it.
 */
#include "UI/Screen.h"

#include "UI/Selectable.h"

namespace ui {

Screen::~Screen() {
    Clear();
}

void Screen::Clear() {
    // The screen's own pointers to the controls are dropped before the first delete, and the list
    // is swapped into a local one, so code run by a control's destructor finds an empty screen.
    m_focusChain.Clear();
    m_defaultControl = m_returnTarget = nullptr;
    m_controlsById.clear();
    m_pressedControl = m_hoveredControl = nullptr;
    std::vector<Layer*> controls;
    controls.swap(m_controls);
    for (Layer* c : controls) delete c;
}

Layer* Screen::Candidate(float x, float y) const {
    // Render draws from the front of the list to the back, so the search runs from the back: where
    // two controls overlap, the one drawn last gets the event.
    for (auto it = m_controls.rbegin(); it != m_controls.rend(); ++it) {
        Layer* c = *it;
        if (c->m_visible && c->Mouse() && c->Hit(x, y)) return c;
    }
    return nullptr;
}

void Screen::MouseDown(float x, float y) {
    if (Layer* c = Candidate(x, y)) {
        m_pressedControl = c;
        c->OnMouseDown(x, y);
    }
}

void Screen::MouseUp(float x, float y) {
    if (Layer* c = m_pressedControl) {
        m_pressedControl = nullptr;
        c->OnMouseUp(x, y);
    } else if (Layer* hit = Candidate(x, y)) {
        hit->OnMouseUp(x, y);
    }
}

void Screen::MouseEntered(float x, float y) {
    if (Layer* c = Candidate(x, y)) {
        m_hoveredControl = c;
        c->OnMouseEntered(x, y);
    }
}

void Screen::MouseExited(float x, float y) {
    if (Layer* c = m_hoveredControl) {
        m_hoveredControl = nullptr;
        c->OnMouseExited(x, y);
    }
}

void Screen::MouseDragged(float x, float y) {
    if (m_pressedControl) m_pressedControl->OnMouseDrag(x, y);
}

void Screen::KeyDown(int32_t key, uint32_t modifiers) {
    Layer* focused = m_focusChain.Focused();
    if (key == KEY_TAB) {
        m_focusChain.Focus(modifiers & MODIFIER_SHIFT ? m_focusChain.Prev() : m_focusChain.Next());
        m_focusMovedByUser = m_focusMovedByUser || m_focusChain.Focused();
    } else if (key == KEY_RETURN && focused && focused->Type() == TYPE_RADIOBUTTONPANEL) {
        m_focusChain.Focus(m_focusChain.Next());
    } else if (key == KEY_RETURN && ReturnGoesToDefault()) {
        // Remembered so that KeyUp sends the release to the control that got the press.
        m_returnTarget = m_defaultControl;
        m_defaultControl->OnKeyDown(key, modifiers);
    } else if (focused) {
        if (key == KEY_RETURN) m_returnTarget = focused;
        focused->OnKeyDown(key, modifiers);
    }
}

void Screen::KeyUp(int32_t key, uint32_t modifiers) {
    if (key == KEY_RETURN && m_returnTarget) {
        Layer* target = m_returnTarget;
        m_returnTarget = nullptr;
        // If the press moved the focus away, its target may be neither default nor focused; the
        // release is then swallowed rather than given to the newly focused control.
        if (target == m_defaultControl || target == m_focusChain.Focused()) target->OnKeyUp(key, modifiers);
        return;
    }
    if (Layer* focused = m_focusChain.Focused()) focused->OnKeyUp(key, modifiers);
}

bool Screen::ReturnGoesToDefault() const {
    if (!m_defaultControl || !m_defaultControl->m_visible) return false;
    if (m_defaultControl->Type() == TYPE_BUTTON &&
        static_cast<const Button*>(m_defaultControl)->m_state == BUTTONSTATE_DISABLED)
        return false;
    const Layer* focused = m_focusChain.Focused();
    // Until the user has moved the focus, the default control takes Return even if a button or
    // link holds the focus.
    if (!focused || !m_focusMovedByUser) return true;
    return focused->Type() != TYPE_BUTTON && focused->Type() != TYPE_LINK;
}

Layer* Screen::GetFocusedControl() const {
    Layer* focused = m_focusChain.Focused();
    if (focused && focused->Type() == TYPE_RADIOBUTTONPANEL)
        return static_cast<RadioButtonPanel*>(focused)->m_selector.m_focusChain.Focused();
    return focused;
}

bool Screen::TabLeaves(bool backward) const {
    Layer* focused = m_focusChain.Focused();
    return !focused || focused == (backward ? m_focusChain.FirstVisible() : m_focusChain.LastVisible());
}

void Screen::DropFocus() {
    m_focusChain.ClearFocus();
}

bool Screen::TakeFocus(bool backward, bool byUser) {
    Layer* target = backward ? m_focusChain.LastVisible() : m_focusChain.FirstVisible();
    if (!target) return false;
    m_focusChain.Focus(target);
    m_focusMovedByUser = m_focusMovedByUser || byUser;
    return true;
}

void Screen::Localize() {
    for (Layer* c : m_controls) c->Localize();
}

void Screen::Render(platform::Context context) {
    for (Layer* c : m_controls)
        if (c->m_visible) c->Render(context);
    Layer* focused = GetFocusedControl();
    if (focused && focused->m_visible && focused->HasKeyFocus()) DrawFocusRing(context, focused->FocusBounds());
}

std::string Screen::Summary() const {
    std::string summary;
    for (Layer* c : m_controls) {
        // Only names before the focused control are collected; its own name is left out.
        if (c->m_focused) return summary;
        if (!c->m_visible) continue;
        std::string name = c->AccessibleName();
        if (!name.empty()) summary += name + " , ";
    }
    // No control is focused: the walk never stopped.
    return summary;
}

}  // namespace ui
