// The accessibility bridge: an ATK object for each control a user reads or operates, a cache from
// controls to those objects, and the notifications that the widgets, the loader and the controller
// send. The window is an AtkObject: the drawing area's accessible in the shell, a root object of
// our own when headless. Main thread.
#pragma once

#include <map>
#include <vector>

typedef struct _AtkObject AtkObject;
typedef struct _AtkObjectClass AtkObjectClass;

namespace ui {
class Layer;
class Screen;
class Progress;
class Checkbox;
}  // namespace ui

namespace accessibility {

using Window = AtkObject*;

// Registers the window and reports it shown / clears it and reports it hidden.
void WindowOpened(Window window);
void WindowClosed(Window window);
// The screen's controls that have an element become the window's children (those shown, when
// asked); its focused control is reported focused, the screen's summary as its description.
void ScreenChanged(ui::Screen* screen);
// After the controller or the user changed the shown screen: reports what a reader would see
// differently (children shown or hidden, names, states such as enabled, checked or focused, values).
void ScreenUpdated(ui::Screen* screen);
void ControlCreated(ui::Layer* control, ui::Screen* screen);
void ControlDestroyed(ui::Layer* control);
void FocusChanged(ui::Layer* control);
void ProgressUpdated(ui::Progress* progress);
void CheckboxToggled(ui::Checkbox* checkbox);

class ElementCache {
public:
    static ElementCache& Get();

    void RegisterWindow(Window window) { m_window = window; }
    void ClearWindow() { m_window = nullptr; }
    Window GetWindow() const { return m_window; }
    // Retires an older element of the control, then takes over the creator's reference.
    void RegisterControl(ui::Layer* control, AtkObject* element);
    void ClearControl(ui::Layer* control);
    void ClearControls();
    AtkObject* ElementForControl(const ui::Layer* control) const;

    // The window's children as last set by ScreenChanged (shown ones only).
    std::vector<AtkObject*> WindowChildren() const;
    void SetWindowChildren(std::vector<AtkObject*> children) { m_children = std::move(children); }
    // The shown children as last reported to readers.
    const std::vector<AtkObject*>& AnnouncedChildren() const { return m_shown; }
    void SetAnnouncedChildren(std::vector<AtkObject*> children) { m_shown = std::move(children); }

private:
    ElementCache() = default;
    ~ElementCache();

    std::map<const ui::Layer*, AtkObject*> m_elements;
    std::vector<AtkObject*> m_children;
    std::vector<AtkObject*> m_shown;
    Window m_window = nullptr;
};

// A root object standing for the window when there is no display: role frame, the given name,
// its children the bridge's window children, its extents (0, 0, width, height). One reference is
// the caller's.
AtkObject* CreateHeadlessWindow(const char* name, int width, int height);
// Makes an accessible class answer its children from the bridge (for the shell's drawing area).
void InstallWindowChildren(AtkObjectClass* klass);

// Whether the next title read starts with the screen's summary.
bool ShouldReadSummary();
void SetShouldReadSummary(bool value);

}  // namespace accessibility
