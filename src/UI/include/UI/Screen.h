// One window content: the controls of a layout in drawing order, with mouse dispatch and keyboard
// focus. A screen owns its controls. Main thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "UI/FocusChain.h"
#include "UI/Widgets.h"

namespace ui {

class Screen {
public:
    explicit Screen(std::string name) : m_name(std::move(name)) {}
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void MouseDown(float x, float y);
    void MouseUp(float x, float y);
    void MouseEntered(float x, float y);
    void MouseExited(float x, float y);
    void MouseDragged(float x, float y);
    void KeyDown(int32_t key, uint32_t modifiers);
    void KeyUp(int32_t key, uint32_t modifiers);
    // The focused control; inside a radio-button panel, the panel's focused radio button.
    Layer* GetFocusedControl() const;
    // Whether Tab (Shift+Tab when backward) from the focused control would wrap round to the other
    // end of the screen's order; true too when no control is focused or none can be. A window
    // with controls of its own around the screen's takes the focus to them there.
    bool TabLeaves(bool backward) const;
    // The focus leaves the screen (to the window's own controls): no control shows it.
    void DropFocus();
    // The focus comes back from the window's own controls: to the first visible control of the
    // order, or the last when backward; false when no control can take it. byUser: the user moved it
    // there (Tab), so that Return now presses the focused button or link.
    bool TakeFocus(bool backward, bool byUser = false);
    // Whether Return goes to the default control: while the focus is where the screen put it, or on
    // a control that Return does not press (a text, a check box), when the default can be pressed.
    bool ReturnGoesToDefault() const;
    void Localize();
    // Every visible control in order, then the focus ring around the focused one.
    void Render(platform::Context context);

    // The control of that identifier when it is of that class, else null.
    template <class T>
    T* GetById(const char* id) const {
        auto it = m_controlsById.find(id ? id : "");
        return it == m_controlsById.end() ? nullptr : dynamic_cast<T*>(it->second);
    }

    // The names of the visible controls before the focused one, each followed by " , ".
    std::string Summary() const;
    // Deletes every control (a layout that failed to load).
    void Clear();

    // The button Return presses ("default": true in the layout); null when none.
    Layer* m_defaultControl = nullptr;
    // Set once the user moves the focus with Tab or Shift+Tab.
    bool m_focusMovedByUser = false;
    Layer* m_pressedControl = nullptr;
    Layer* m_hoveredControl = nullptr;
    FocusChain m_focusChain;
    std::vector<Layer*> m_controls;
    std::map<std::string, Layer*> m_controlsById;
    std::string m_name;

private:
    Layer* Candidate(float x, float y) const;
    Layer* m_returnTarget = nullptr;  // the control a Return went down on, for its key up
};

}  // namespace ui
