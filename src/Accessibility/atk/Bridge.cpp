// The bridge's notifications as ATK signals: children-changed and a focus state change when a
// screen is shown, state changes for focus moves, check boxes and the window, value changes for
// progress bars, defunct for retired elements.
#include <atk/atk.h>

#include <string>

#include "Accessibility/Accessibility.h"
#include "Elements.h"
#include "UI/Screen.h"
#include "UI/Selectable.h"

namespace accessibility {
namespace {

// The element last reported focused; a move reports it unfocused first.
AtkObject* s_focused = nullptr;

// GTK's widget accessibles hand the focus they get and lose to the object under this key, and
// report no focus of their own while it is set: the window's focus is the focused control's.
constexpr char k_focusObjectKey[] = "gail-focus-object";

void NotifyFocused(AtkObject* element) {
    if (s_focused && s_focused != element) {
        ui::Layer* previous = ControlOfElement(s_focused);
        if (!previous || !previous->HasKeyFocus()) AnnounceState(s_focused, ATK_STATE_FOCUSED, false);
    }
    s_focused = element;
    // The window keeps a reference: its control may go before it does.
    if (AtkObject* window = ElementCache::Get().GetWindow())
        g_object_set_data_full(G_OBJECT(window), k_focusObjectKey, g_object_ref(element), g_object_unref);
    AnnounceState(element, ATK_STATE_FOCUSED, true);
}

// Reports the difference between the children the window had and those it has now.
void AnnounceChildren(const std::vector<AtkObject*>& before, const std::vector<AtkObject*>& after) {
    AtkObject* window = ElementCache::Get().GetWindow();
    if (!window || before == after) return;
    for (size_t i = before.size(); i-- > 0;)
        g_signal_emit_by_name(window, "children-changed::remove", guint(i), before[i]);
    for (size_t i = 0; i < after.size(); ++i)
        g_signal_emit_by_name(window, "children-changed::add", guint(i), after[i]);
}

// The elements of a screen's controls that a reader sees: the window's children and a panel's.
template <class F>
void ForEachElement(ui::Screen* screen, F&& f) {
    ElementCache& cache = ElementCache::Get();
    for (ui::Layer* c : screen->m_controls)
        if (AtkObject* e = cache.ElementForControl(c)) f(e);
}

// The window's children for the bridge: what ScreenChanged set that is still shown.
gint WindowNChildren(AtkObject*) {
    return gint(ElementCache::Get().WindowChildren().size());
}

AtkObject* WindowRefChild(AtkObject*, gint i) {
    std::vector<AtkObject*> children = ElementCache::Get().WindowChildren();
    if (i < 0 || size_t(i) >= children.size()) return nullptr;
    return ATK_OBJECT(g_object_ref(children[size_t(i)]));
}

struct HeadlessWindow {
    AtkObject parent;
    gint width;
    gint height;
};
struct HeadlessWindowClass {
    AtkObjectClass parent_class;
};
GType headless_window_get_type();

void WindowExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType) {
    auto* w = reinterpret_cast<HeadlessWindow*>(component);
    *x = *y = 0;
    *width = w->width;
    *height = w->height;
}

void WindowComponentInit(AtkComponentIface* iface) {
    iface->get_extents = WindowExtents;
}

void WindowInterfaceInit(AtkWindowIface*) {}

AtkStateSet* WindowStateSet(AtkObject* o) {
    AtkStateSet* set = atk_state_set_new();
    if (ElementCache::Get().GetWindow() == o) {
        atk_state_set_add_state(set, ATK_STATE_VISIBLE);
        atk_state_set_add_state(set, ATK_STATE_SHOWING);
        atk_state_set_add_state(set, ATK_STATE_ACTIVE);
    }
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    return set;
}

G_DEFINE_TYPE_WITH_CODE(HeadlessWindow, headless_window, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, WindowComponentInit)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_WINDOW, WindowInterfaceInit))

void headless_window_init(HeadlessWindow* w) {
    ATK_OBJECT(w)->role = ATK_ROLE_FRAME;
    w->width = w->height = 0;
}

void headless_window_class_init(HeadlessWindowClass* klass) {
    InstallWindowChildren(ATK_OBJECT_CLASS(klass));
    ATK_OBJECT_CLASS(klass)->ref_state_set = WindowStateSet;
}

}  // namespace

ElementCache& ElementCache::Get() {
    static ElementCache* cache = new ElementCache;
    return *cache;
}

ElementCache::~ElementCache() {
    ClearControls();
    ClearWindow();
}

void ElementCache::RegisterControl(ui::Layer* control, AtkObject* element) {
    ClearControl(control);
    m_elements[control] = element;
}

void ElementCache::ClearControl(ui::Layer* control) {
    auto it = m_elements.find(control);
    if (it == m_elements.end()) return;
    AtkObject* element = it->second;
    m_elements.erase(it);
    std::erase(m_children, element);
    std::erase(m_shown, element);
    if (s_focused == element) s_focused = nullptr;
    RetireElement(element);
    atk_object_notify_state_change(element, ATK_STATE_DEFUNCT, TRUE);
    g_object_unref(element);
}

void ElementCache::ClearControls() {
    while (!m_elements.empty()) ClearControl(const_cast<ui::Layer*>(m_elements.begin()->first));
}

AtkObject* ElementCache::ElementForControl(const ui::Layer* control) const {
    auto it = m_elements.find(control);
    return it == m_elements.end() ? nullptr : it->second;
}

std::vector<AtkObject*> ElementCache::WindowChildren() const {
    std::vector<AtkObject*> shown;
    for (AtkObject* e : m_children) {
        ui::Layer* c = ControlOfElement(e);
        if (c && c->m_visible) shown.push_back(e);
    }
    return shown;
}

void WindowOpened(Window window) {
    ElementCache::Get().RegisterWindow(window);
    if (!window) return;
    atk_object_notify_state_change(window, ATK_STATE_SHOWING, TRUE);
    if (ATK_IS_WINDOW(window)) g_signal_emit_by_name(window, "activate");
}

void WindowClosed(Window window) {
    ElementCache& cache = ElementCache::Get();
    Window registered = cache.GetWindow();
    cache.ClearWindow();
    if (!window) window = registered;
    if (!window) return;
    g_object_set_data(G_OBJECT(window), k_focusObjectKey, nullptr);
    atk_object_notify_state_change(window, ATK_STATE_SHOWING, FALSE);
    if (ATK_IS_WINDOW(window)) g_signal_emit_by_name(window, "deactivate");
}

void ScreenChanged(ui::Screen* screen) {
    if (!screen) return;
    ElementCache& cache = ElementCache::Get();
    // Every text and control of the screen, in screen order, whatever its place in the focus order:
    // a reader must find the progress screens' texts and bar too. Which are shown is decided when
    // asked, so a control shown later appears.
    std::vector<AtkObject*> children;
    for (ui::Layer* c : screen->m_controls) {
        // A panel's radio buttons are its children; an ATK object has one parent.
        if (c->Type() == ui::TYPE_RADIOBUTTON && static_cast<ui::RadioButton*>(c)->m_panel) continue;
        if (AtkObject* e = cache.ElementForControl(c)) children.push_back(e);
    }
    const std::vector<AtkObject*> before = cache.AnnouncedChildren();
    cache.SetWindowChildren(children);
    cache.SetAnnouncedChildren(cache.WindowChildren());
    AnnounceChildren(before, cache.AnnouncedChildren());
    ForEachElement(screen, [](AtkObject* e) { RefreshElement(e, false); });
    if (AtkObject* focused = cache.ElementForControl(screen->GetFocusedControl())) {
        SetShouldReadSummary(true);
        NotifyFocused(focused);
    }
}

void ScreenUpdated(ui::Screen* screen) {
    if (!screen) return;
    ElementCache& cache = ElementCache::Get();
    const std::vector<AtkObject*> before = cache.AnnouncedChildren();
    std::vector<AtkObject*> now = cache.WindowChildren();
    if (now != before) {
        cache.SetAnnouncedChildren(now);
        AnnounceChildren(before, now);
    }
    ForEachElement(screen, [](AtkObject* e) { RefreshElement(e); });
}

void ControlCreated(ui::Layer* control, ui::Screen* screen) {
    if (AtkObject* element = CreateElement(control, screen)) ElementCache::Get().RegisterControl(control, element);
}

void ControlDestroyed(ui::Layer* control) {
    ElementCache::Get().ClearControl(control);
}

void FocusChanged(ui::Layer* control) {
    if (control && control->Type() == ui::TYPE_RADIOBUTTONPANEL)
        control = static_cast<ui::RadioButtonPanel*>(control)->FocusedButton();
    // A panel's button chosen with the mouse while the focus is elsewhere does not take it.
    if (control && !control->HasKeyFocus()) return;
    if (AtkObject* element = ElementCache::Get().ElementForControl(control)) {
        SetShouldReadSummary(false);
        NotifyFocused(element);
    }
}

void ProgressUpdated(ui::Progress* progress) {
    if (AtkObject* element = ElementCache::Get().ElementForControl(progress)) AnnounceValue(element);
}

void CheckboxToggled(ui::Checkbox* checkbox) {
    if (AtkObject* element = ElementCache::Get().ElementForControl(checkbox))
        AnnounceState(element, ATK_STATE_CHECKED, checkbox->m_selected);
}

AtkObject* CreateHeadlessWindow(const char* name, int width, int height) {
    auto* w = static_cast<HeadlessWindow*>(g_object_new(headless_window_get_type(), nullptr));
    w->width = width;
    w->height = height;
    atk_object_set_name(ATK_OBJECT(w), name ? name : "");
    return ATK_OBJECT(w);
}

void InstallWindowChildren(AtkObjectClass* klass) {
    klass->get_n_children = WindowNChildren;
    klass->ref_child = WindowRefChild;
}

}  // namespace accessibility
