// One ATK object class per kind of control. The objects read their control when asked, so a
// screen reader always sees the current state; a control that goes away leaves its object defunct.
#include <atk/atk.h>

#include <iterator>
#include <string>

#include "Accessibility/Accessibility.h"
#include "Elements.h"
#include "UI/Screen.h"
#include "UI/Selectable.h"

namespace accessibility {
namespace {

// Switched on by ScreenChanged just before it announces the focused control, and off by
// FocusChanged at the next focus move. GetDescription consults it, so the summary is offered only
// for the focus that came with the screen.
bool s_shouldReadSummary = false;

// What a screen reader was last told of an element, so that only changes are announced.
struct Announced {
    std::string name;
    // Bit i stands for k_trackedStates[i], so StateBits, AnnounceState and RefreshElement must all
    // index the same array, and it can hold at most 32 states.
    uint32_t states = 0;  // bits of k_trackedStates
    double value = 0;
    bool known = false;  // nothing announced yet: the first refresh only records
};

// The instance behind every control's element. GObject allocates it as raw memory and runs no C++
// constructors, so the C++ members are pointers that control_element_init creates and
// ControlElementFinalize deletes. The parent must stay the first field, since the casts between
// AtkObject and ControlElement rely on the shared address.
struct ControlElement {
    AtkObject parent;
    // Borrowed, as is the screen. Both become null in RetireElement, while a reader may still hold
    // the object, so every callback has to cope with a null control.
    ui::Layer* control;
    ui::Screen* screen;
    std::string* name;         // the name last handed out
    std::string* description;  // likewise the description
    std::string* text;         // likewise the text
    Announced* announced;
};
struct ControlElementClass {
    AtkObjectClass parent_class;
};

GType control_element_get_type();
// An unchecked cast: it must only be given objects made by CreateElement. The registered window is
// an AtkObject too, but not a ControlElement.
#define CONTROL_ELEMENT(o) (reinterpret_cast<ControlElement*>(o))

ui::Layer* ControlOf(AtkObject* o) {
    return CONTROL_ELEMENT(o)->control;
}

// The screen's height: the first control's, by which the loader turned the layout over.
float ScreenHeight(const ui::Screen* screen) {
    // Without a screen or controls the height is 0, and GetExtents then gives positions measured
    // from 0.
    return screen && !screen->m_controls.empty() ? screen->m_controls.front()->m_bounds.height : 0;
}

// Frames in the control's own (bottom-left) window coordinates, per element class.
ui::Rect FrameInParentSpace(AtkObject* o) {
    ui::Layer* c = ControlOf(o);
    if (!c) return {};
    switch (c->Type()) {
        case ui::TYPE_CHECKBOX: {
            auto* box = static_cast<ui::Checkbox*>(c);
            ui::Label* label = box->m_label;
            if (!label) break;
            float w = 0, h = 0;
            // The frame covers the box and its caption. The width is the text's width plus the
            // distance from the image to the label: with the image at x 10, the label at 30 and a
            // text 100 wide, it is 100 + 30 - 10 = 120. A checkbox without a label keeps its plain
            // bounds.
            platform::GetTextDimensions(nullptr, label->m_localizedText, label->m_fontFace, label->m_size,
                                        label->m_weight, label->m_layout, w, h);
            return {c->m_bounds.x, c->m_bounds.y, w + label->m_bounds.x - box->m_imageBounds.x,
                    std::max(box->m_imageBounds.height, h)};
        }
        case ui::TYPE_LINK: {
            auto* link = static_cast<ui::Link*>(c);
            float w = 0, h = 0;
            platform::GetTextDimensions(nullptr, link->m_localizedText, link->m_fontFace, link->m_size,
                                        link->m_weight, link->m_layout, w, h);
            if (link->m_image) {
                w += link->m_imageBox.width;
                h = std::max(h, link->m_imageBox.height);
            }
            // The frame is wider than the text by 8 on either side and taller by 8 in all. A link
            // at (100, 50) with a text of 80 by 16 and no image gives x 92, y 54, width 96 and
            // height 24.
            return {c->m_bounds.x - 8, c->m_bounds.y + 4, w + 16, h + 8};
        }
        case ui::TYPE_RADIOBUTTONPANEL: {
            auto* panel = static_cast<ui::RadioButtonPanel*>(c);
            // The panel is framed by its focused button, and by its own bounds when it has none.
            if (ui::Layer* f = panel->FocusedButton()) return f->m_bounds;
            break;
        }
        default: break;
    }
    return c->m_bounds;
}

// The control's own name; the screen's summary is the description of its focused control
// right after the screen was shown, so a reader can say what the screen holds before it.
const gchar* GetName(AtkObject* o) {
    ControlElement* e = CONTROL_ELEMENT(o);
    if (!e->control) return "";
    *e->name = e->control->AccessibleName();
    // The caller gets a pointer into the element's own string, not a copy to free. It holds until
    // the next GetName on this element or until the element is finalized, which is why the text is
    // kept in the element and not in a local.
    return e->name->c_str();
}

// Uses the screen's summary only while the flag is set and this control has the key focus;
// otherwise, or when the summary comes out empty, the control's own description. A retired element
// yields an empty string. The pointer returned has the same lifetime as GetName's.
const gchar* GetDescription(AtkObject* o) {
    ControlElement* e = CONTROL_ELEMENT(o);
    e->description->clear();
    if (e->control && e->screen && s_shouldReadSummary && e->control->HasKeyFocus()) {
        *e->description = e->screen->Summary();
        // The summary ends with its separator, which reads as noise on its own.
        const std::string separator = " , ";
        // Only one trailing separator is cut: "A , B , " becomes "A , B". The size test comes
        // first because the subtraction would wrap around for a shorter string.
        if (e->description->size() >= separator.size() &&
            e->description->compare(e->description->size() - separator.size(), separator.size(), separator) == 0)
            e->description->resize(e->description->size() - separator.size());
    }
    if (e->description->empty() && e->control) *e->description = e->control->m_accessibleDescription;
    return e->description->c_str();
}

// A radio button belongs to its panel if that panel has an element; everything else, retired
// elements included, belongs to the window. This has to agree with ScreenChanged, which leaves a
// panel's buttons out of the window's children. The result carries no new reference and is null
// while no window is registered.
AtkObject* ElementParent(AtkObject* o) {
    ui::Layer* c = ControlOf(o);
    if (c && c->Type() == ui::TYPE_RADIOBUTTON) {
        if (ui::RadioButtonPanel* panel = static_cast<ui::RadioButton*>(c)->m_panel)
            if (AtkObject* p = ElementCache::Get().ElementForControl(panel)) return p;
    }
    return ElementCache::Get().GetWindow();
}

std::vector<AtkObject*> Children(AtkObject* o);

// Searches the same lists that the parents hand out children from, so an index found here fits
// ref_child on the parent. The result is -1 without a parent, and also for an element left out of
// the list, such as that of a hidden control.
gint IndexInParent(AtkObject* o) {
    AtkObject* parent = ElementParent(o);
    if (!parent) return -1;
    // The window has to be told apart first: Children reads its argument as a ControlElement,
    // which the window is not.
    std::vector<AtkObject*> siblings =
        parent == ElementCache::Get().GetWindow() ? ElementCache::Get().WindowChildren() : Children(parent);
    for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i] == o) return gint(i);
    return -1;
}

// Only a button can be disabled here; other kinds of control count as enabled. The control must
// not be null.
bool Enabled(ui::Layer* c) {
    return !(c->Type() == ui::TYPE_BUTTON && static_cast<ui::Button*>(c)->m_state == ui::BUTTONSTATE_DISABLED);
}

// The states that change while a screen is shown, in the order their bits are kept.
constexpr AtkStateType k_trackedStates[] = {ATK_STATE_ENABLED, ATK_STATE_SENSITIVE, ATK_STATE_VISIBLE,
                                            ATK_STATE_SHOWING, ATK_STATE_FOCUSED,   ATK_STATE_CHECKED,
                                            ATK_STATE_INVALID_ENTRY};

bool Focusable(ui::Layer* c) {
    // A panel's radio buttons are reached through the panel.
    return c->m_tabOrder >= 0 || (c->Type() == ui::TYPE_RADIOBUTTON && static_cast<ui::RadioButton*>(c)->m_panel);
}

// The one place where a control's condition is turned into ATK states. RefStateSet answers readers
// from it and StateBits feeds the change announcements, so the two cannot disagree. The control
// must not be null.
bool HasState(ui::Layer* c, AtkStateType type) {
    switch (type) {
        case ATK_STATE_ENABLED:
        case ATK_STATE_SENSITIVE: return Enabled(c);
        case ATK_STATE_VISIBLE:
        case ATK_STATE_SHOWING: return c->m_visible;
        case ATK_STATE_FOCUSED: return c->HasKeyFocus();
        case ATK_STATE_CHECKED:
            // The type test guards the cast: only these two kinds are read as Selectable.
            return (c->Type() == ui::TYPE_CHECKBOX || c->Type() == ui::TYPE_RADIOBUTTON) &&
                   static_cast<ui::Selectable*>(c)->m_selected;
        // A status in its alternate look reports a problem with what it shows.
        case ATK_STATE_INVALID_ENTRY: return c->Type() == ui::TYPE_STATUS && static_cast<ui::Status*>(c)->m_alternate;
        default: return false;
    }
}

// Packs the tracked states into one word for comparison. A visible, enabled control without focus
// sets bits 0 to 3, which is 15; gaining the focus adds bit 4 and makes it 31.
uint32_t StateBits(ui::Layer* c) {
    uint32_t bits = 0;
    for (size_t i = 0; i < std::size(k_trackedStates); ++i)
        if (HasState(c, k_trackedStates[i])) bits |= 1u << i;
    return bits;
}

// The caller owns the new set. A retired element reports defunct and nothing else, as there is no
// control left to ask.
AtkStateSet* RefStateSet(AtkObject* o) {
    AtkStateSet* set = atk_state_set_new();
    ui::Layer* c = ControlOf(o);
    if (!c) {
        atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
        return set;
    }
    for (AtkStateType type : k_trackedStates)
        if (HasState(c, type)) atk_state_set_add_state(set, type);
    // Focusable and checkable are added here and not tracked, so a change in them is visible to a
    // reader that asks but is not announced.
    if (Focusable(c)) atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
    if (c->Type() == ui::TYPE_CHECKBOX || c->Type() == ui::TYPE_RADIOBUTTON)
        atk_state_set_add_state(set, ATK_STATE_CHECKABLE);
    return set;
}

// Only a radio button panel has children: its visible buttons with a tab order of 0 or more that
// have an element. The list is built anew on each call, so indices shift when a button is hidden.
// The pointers are borrowed.
std::vector<AtkObject*> Children(AtkObject* o) {
    std::vector<AtkObject*> out;
    ui::Layer* c = ControlOf(o);
    if (!c || c->Type() != ui::TYPE_RADIOBUTTONPANEL) return out;
    for (ui::Selectable* m : static_cast<ui::RadioButtonPanel*>(c)->m_selector.GetSelectables()) {
        if (!m->m_visible || m->m_tabOrder < 0) continue;
        if (AtkObject* e = ElementCache::Get().ElementForControl(m)) out.push_back(e);
    }
    return out;
}

gint NChildren(AtkObject* o) {
    return gint(Children(o).size());
}

AtkObject* RefChild(AtkObject* o, gint i) {
    std::vector<AtkObject*> children = Children(o);
    // The count may have changed since the reader asked for it, so an index out of range gets
    // null. The child returned carries a reference for the caller to release.
    if (i < 0 || size_t(i) >= children.size()) return nullptr;
    return ATK_OBJECT(g_object_ref(children[size_t(i)]));
}

// AtkComponent: ATK's top-left coordinates, within the window or on the screen.
void GetExtents(AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType type) {
    AtkObject* o = ATK_OBJECT(component);
    *x = *y = *width = *height = 0;
    AtkObject* window = ElementCache::Get().GetWindow();
    ControlElement* e = CONTROL_ELEMENT(o);
    // The extents were zeroed above, so a retired element, or any element while no window is
    // registered, reports an empty rectangle at the origin.
    if (!window || !e->control) return;
    // The frame counts y upwards from the bottom, ATK downwards from the top, so the top edge is
    // the height less y less the frame's own height. In a screen 400 high, a frame at y 50 that is
    // 20 high starts at 400 - 50 - 20 = 330.
    ui::Rect r = FrameInParentSpace(o);
    gint wx = 0, wy = 0;
    // The window's position is added for screen coordinates only; for other coordinate types the
    // offset stays 0 and the result is relative to the window.
    if (type == ATK_XY_SCREEN && ATK_IS_COMPONENT(window)) {
        gint ww, wh;
        atk_component_get_extents(ATK_COMPONENT(window), &wx, &wy, &ww, &wh, ATK_XY_SCREEN);
    }
    *x = wx + gint(r.x);
    *y = wy + gint(ScreenHeight(e->screen) - r.y - r.height);
    *width = gint(r.width);
    *height = gint(r.height);
}

void ComponentInit(AtkComponentIface* iface) {
    iface->get_extents = GetExtents;
}

// Defines control_element_get_type and control_element_parent_class, and expects the init
// functions below under exactly these names. The component interface sits on this base type, so
// every element class derived from it has extents.
G_DEFINE_TYPE_WITH_CODE(ControlElement, control_element, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, ComponentInit))

void control_element_init(ControlElement* e) {
    // CreateElement fills in the control and screen after construction; until then the object
    // behaves like a retired one.
    e->control = nullptr;
    e->screen = nullptr;
    e->name = new std::string;
    e->description = new std::string;
    e->text = new std::string;
    e->announced = new Announced;
    ATK_OBJECT(e)->role = ATK_ROLE_UNKNOWN;
}

// Runs when the last reference goes, which can be long after the control went if a reader kept
// one. The control and screen are not owned and are left alone.
void ControlElementFinalize(GObject* o) {
    ControlElement* e = CONTROL_ELEMENT(o);
    delete e->name;
    delete e->description;
    delete e->text;
    delete e->announced;
    // The parent's finalize must come last, once this type's own strings are gone.
    G_OBJECT_CLASS(control_element_parent_class)->finalize(o);
}

// The derived classes start from a copy of this table and override nothing in it, so these
// functions serve every kind of control.
void control_element_class_init(ControlElementClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = ControlElementFinalize;
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = GetName;
    atk->get_description = GetDescription;
    atk->get_parent = ElementParent;
    atk->get_index_in_parent = IndexInParent;
    atk->ref_state_set = RefStateSet;
    atk->get_n_children = NChildren;
    atk->ref_child = RefChild;
}

// AtkAction "click": the control's click, as a mouse click would make it. It is made once the
// reader's request has been answered: a click may open a dialog that runs until the user closes
// it, and the reader would wait for its answer all that time, the dialog unread.
gboolean DoAction(AtkAction* action, gint i) {
    ui::Layer* c = ControlOf(ATK_OBJECT(action));
    // Action 0 is the only one. The check here gives the reader an immediate refusal; it is
    // repeated in the idle callback because the control can change in between.
    if (i != 0 || !c || !Enabled(c)) return FALSE;
    // The idle source holds its own reference, dropped by g_object_unref when the source is
    // removed, so the element outlives the wait even if its control is destroyed. The callback
    // runs once.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer element) -> gboolean {
            // Unless the control went meanwhile (its element is retired then) or can no longer be pressed.
            ui::Layer* control = ControlOf(ATK_OBJECT(element));
            if (control && Enabled(control)) control->OnClick();
            return G_SOURCE_REMOVE;
        },
        g_object_ref(action), g_object_unref);
    // TRUE means that the click has been queued, not that it has happened.
    return TRUE;
}
gint NActions(AtkAction*) {
    return 1;
}
const gchar* ActionName(AtkAction*, gint i) {
    return i == 0 ? "click" : nullptr;
}
void ActionInit(AtkActionIface* iface) {
    iface->do_action = DoAction;
    iface->get_n_actions = NActions;
    iface->get_name = ActionName;
}

// AtkValue of a progress bar: the fraction, 0 to 1.
double Fraction(AtkValue* value) {
    // A retired bar reads as 0, the same as one that has not started.
    ui::Layer* c = ControlOf(ATK_OBJECT(value));
    return c && c->Type() == ui::TYPE_PROGRESS ? static_cast<ui::Progress*>(c)->m_percent : 0;
}
void GetCurrentValue(AtkValue* value, GValue* out) {
    // The value is initialised here, so the caller has to pass a zero-filled GValue; g_value_init
    // refuses one that already has a type.
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, Fraction(value));
}
void GetMinimumValue(AtkValue*, GValue* out) {
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, 0);
}
void GetMaximumValue(AtkValue*, GValue* out) {
    g_value_init(out, G_TYPE_DOUBLE);
    g_value_set_double(out, 1);
}
void GetValueAndText(AtkValue* value, gdouble* current, gchar** text) {
    // Either output may be null. The bar has no wording of its own for its value, so the text is
    // set to null.
    if (current) *current = Fraction(value);
    if (text) *text = nullptr;
}
AtkRange* GetRange(AtkValue*) {
    // A newly allocated range, which the caller frees.
    return atk_range_new(0, 1, nullptr);
}
void ValueInit(AtkValueIface* iface) {
    iface->get_current_value = GetCurrentValue;
    iface->get_minimum_value = GetMinimumValue;
    iface->get_maximum_value = GetMaximumValue;
    iface->get_value_and_text = GetValueAndText;
    iface->get_range = GetRange;
}

// AtkText of every control with a caption: the text it shows (which its name should be), read only.
gchar* GetText(AtkText* t, gint start, gint end) {
    // Offsets count characters, not bytes, so they are turned into pointers before copying. For
    // "é1", two characters in three bytes, start 1 and end -1 become 1 and 2, which are bytes 2
    // and 3, and the copy is "1". The caller frees it.
    ui::Layer* c = ControlOf(ATK_OBJECT(t));
    const std::string text = c ? c->Text() : std::string();
    const glong count = g_utf8_strlen(text.c_str(), glong(text.size()));
    // A negative or too large offset means the end of the text, for the start as well as the end.
    // An end before the start gives an empty string, never a negative length.
    if (start < 0 || start > count) start = gint(count);
    if (end < 0 || end > count) end = gint(count);
    if (end < start) end = start;
    const char* from = g_utf8_offset_to_pointer(text.c_str(), start);
    const char* to = g_utf8_offset_to_pointer(text.c_str(), end);
    return g_strndup(from, gsize(to - from));
}
gint GetCharacterCount(AtkText* t) {
    ui::Layer* c = ControlOf(ATK_OBJECT(t));
    if (!c) return 0;
    const std::string text = c->Text();
    return gint(g_utf8_strlen(text.c_str(), glong(text.size())));
}
gunichar GetCharacterAtOffset(AtkText* t, gint offset) {
    // At the end of the text GetText clamps both offsets and returns an empty string, which
    // becomes character 0 here.
    gchar* one = GetText(t, offset, offset + 1);
    const gunichar c = *one ? g_utf8_get_char(one) : 0;
    g_free(one);
    return c;
}
gint GetCaretOffset(AtkText*) {
    return -1;  // read-only text without a caret
}
void TextInit(AtkTextIface* iface) {
    iface->get_text = GetText;
    iface->get_character_count = GetCharacterCount;
    iface->get_character_at_offset = GetCharacterAtOffset;
    iface->get_caret_offset = GetCaretOffset;
}

// Declares the instance and class structs that the G_DEFINE_TYPE macros need. Each holds just its
// ControlElement counterpart, so CONTROL_ELEMENT works on every derived object.
#define ELEMENT_TYPES(Name, name)                                                                   \
    struct Name {                                                                                   \
        ControlElement parent;                                                                      \
    };                                                                                              \
    struct Name##Class {                                                                            \
        ControlElementClass parent_class;                                                           \
    };                                                                                              \
    GType name##_get_type();

// GObject runs the base type's init first, so the role set here replaces ATK_ROLE_UNKNOWN. The
// class init is empty because the inherited functions look at the control's type themselves.
#define ELEMENT_INIT(Name, name, ROLE)                                                              \
    void name##_init(Name* e) {                                                                     \
        ATK_OBJECT(e)->role = ROLE;                                                                 \
    }                                                                                               \
    void name##_class_init(Name##Class*) {}

#define ELEMENT_CLASS_PLAIN(Name, name, ROLE)                                                       \
    ELEMENT_TYPES(Name, name)                                                                       \
    G_DEFINE_TYPE(Name, name, control_element_get_type())                                           \
    ELEMENT_INIT(Name, name, ROLE)

// For a kind with one interface besides the inherited component one.
#define ELEMENT_CLASS(Name, name, ROLE, ITYPE, IINIT)                                               \
    ELEMENT_TYPES(Name, name)                                                                       \
    G_DEFINE_TYPE_WITH_CODE(Name, name, control_element_get_type(), G_IMPLEMENT_INTERFACE(ITYPE, IINIT)) \
    ELEMENT_INIT(Name, name, ROLE)

// Pressable and captioned.
#define CAPTIONED_CLASS(Name, name, ROLE)                                                           \
    ELEMENT_TYPES(Name, name)                                                                       \
    G_DEFINE_TYPE_WITH_CODE(Name, name, control_element_get_type(),                                 \
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, ActionInit)                      \
                                G_IMPLEMENT_INTERFACE(ATK_TYPE_TEXT, TextInit))                     \
    ELEMENT_INIT(Name, name, ROLE)

// Which interfaces a kind gets decides what readers can do with it: only the captioned classes can
// be clicked, and only the progress bar has a value. A new kind needs a line here and a case in
// CreateElement.
ELEMENT_CLASS(LabelElement, label_element, ATK_ROLE_LABEL, ATK_TYPE_TEXT, TextInit)
CAPTIONED_CLASS(ButtonElement, button_element, ATK_ROLE_PUSH_BUTTON)
CAPTIONED_CLASS(CheckboxElement, checkbox_element, ATK_ROLE_CHECK_BOX)
ELEMENT_CLASS(ProgressElement, progress_element, ATK_ROLE_PROGRESS_BAR, ATK_TYPE_VALUE, ValueInit)
CAPTIONED_CLASS(LinkElement, link_element, ATK_ROLE_LINK)
CAPTIONED_CLASS(RadioButtonElement, radio_button_element, ATK_ROLE_RADIO_BUTTON)
ELEMENT_CLASS_PLAIN(RadioButtonPanelElement, radio_button_panel_element, ATK_ROLE_GROUPING)

}  // namespace

bool ShouldReadSummary() {
    return s_shouldReadSummary;
}

void SetShouldReadSummary(bool value) {
    s_shouldReadSummary = value;
}

// The caller receives the only reference; ControlCreated hands it to the cache, which drops it in
// ClearControl. Null means that the control's type has no element, and such a control is then not
// registered.
AtkObject* CreateElement(ui::Layer* control, ui::Screen* screen) {
    GType type;
    switch (control->Type()) {
        case ui::TYPE_LABEL:
        // A status shares the label's class and role; what sets it apart is the invalid entry
        // state that HasState derives from its alternate look.
        case ui::TYPE_STATUS: type = label_element_get_type(); break;
        case ui::TYPE_BUTTON: type = button_element_get_type(); break;
        case ui::TYPE_CHECKBOX: type = checkbox_element_get_type(); break;
        case ui::TYPE_PROGRESS: type = progress_element_get_type(); break;
        case ui::TYPE_LINK: type = link_element_get_type(); break;
        case ui::TYPE_RADIOBUTTON: type = radio_button_element_get_type(); break;
        case ui::TYPE_RADIOBUTTONPANEL: type = radio_button_panel_element_get_type(); break;
        default: return nullptr;
    }
    auto* e = static_cast<ControlElement*>(g_object_new(type, nullptr));
    e->control = control;
    e->screen = screen;
    return ATK_OBJECT(e);
}

// ClearControl calls this before it announces the defunct state, so a reader that asks in response
// already finds the element retired. The object itself lives on until its last reference is
// dropped.
void RetireElement(AtkObject* element) {
    CONTROL_ELEMENT(element)->control = nullptr;
    CONTROL_ELEMENT(element)->screen = nullptr;
}

ui::Layer* ControlOfElement(AtkObject* element) {
    return ControlOf(element);
}

// Announces without comparing, and records the state first so that the next RefreshElement does
// not report it again. For the focused state, bit 4, on sets 16 in the record and off clears it. A
// state outside k_trackedStates is announced but not recorded.
void AnnounceState(AtkObject* element, AtkStateType type, bool on) {
    ControlElement* e = CONTROL_ELEMENT(element);
    for (size_t i = 0; i < std::size(k_trackedStates); ++i)
        if (k_trackedStates[i] == type) e->announced->states = (e->announced->states & ~(1u << i)) | (on ? 1u << i : 0);
    atk_object_notify_state_change(element, type, on);
}

void AnnounceValue(AtkObject* element) {
    ControlElement* e = CONTROL_ELEMENT(element);
    ui::Layer* c = e->control;
    if (!c || c->Type() != ui::TYPE_PROGRESS) return;
    // Recorded before the signals, so that a refresh after ProgressUpdated finds no difference and
    // stays silent.
    e->announced->value = static_cast<ui::Progress*>(c)->m_percent;
    // The change goes out twice, as the AtkValue signal and as the older property notification,
    // for listeners of either.
    g_signal_emit_by_name(element, "value-changed", e->announced->value, nullptr);
    g_object_notify(G_OBJECT(element), "accessible-value");
}

// Compares the control with what was last announced and reports the differences. ScreenUpdated
// calls it to announce; ScreenChanged passes false to record a starting point, since a newly shown
// screen is announced through its children and its focus.
void RefreshElement(AtkObject* element, bool announce) {
    ControlElement* e = CONTROL_ELEMENT(element);
    ui::Layer* c = e->control;
    if (!c) return;
    Announced& a = *e->announced;
    const std::string name = c->AccessibleName();
    const uint32_t states = StateBits(c);
    const double value = c->Type() == ui::TYPE_PROGRESS ? static_cast<ui::Progress*>(c)->m_percent : 0;
    // An element seen for the first time is only recorded, even when asked to announce: there is
    // no earlier state to differ from.
    if (!a.known || !announce) {
        a = {name, states, value, true};
        return;
    }
    if (name != a.name) {
        a.name = name;
        g_object_notify(G_OBJECT(element), "accessible-name");
        // The name usually follows the caption, so elements with a text interface also tell
        // readers to read the text again.
        if (ATK_IS_TEXT(element)) g_signal_emit_by_name(element, "visible-data-changed");
    }
    // The exclusive or leaves just the bits that differ: from 15 to 31 it is 16, so only the
    // focused state is announced. It is worked out before the loop because AnnounceState rewrites
    // a.states as it goes.
    if (const uint32_t changed = states ^ a.states) {
        for (size_t i = 0; i < std::size(k_trackedStates); ++i)
            if (changed & (1u << i)) AnnounceState(element, k_trackedStates[i], states & (1u << i));
    }
    // For anything but a progress bar both values are 0, so this never fires.
    if (value != a.value) AnnounceValue(element);
}

}  // namespace accessibility
