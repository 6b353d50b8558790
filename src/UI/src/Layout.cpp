/*
 * Turns a layout's JSON text into the controls of a screen. LoadScreen fetches the text from the
 * installed reader; Parse checks its nesting, builds the controls through a table of makers and
 * files them in the screen's lists. The makers use InitClassFromJsonObject overloads that follow
 * the class hierarchy and rest on the small member readers. Groups are joined once all controls
 * exist, and coordinates are flipped last, when the panel's buttons are there too. A
 * LayoutTypeError travels from the readers up to LoadScreen, which empties the screen.
 */
#include "UI/Layout.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "Accessibility/Accessibility.h"
#include "LayoutReader.h"
#include "platform/resources.h"
#include "prl/json/Getters.h"
#include "prl/log/Log.h"

namespace ui {
namespace {

// The main bundle's layout resources unless a reader is installed.
std::string ReadBundleLayout(const std::string& name) {
    std::string text;
    platform::LoadJsonResource(name, text);
    return text;
}

// The function-local static is built on first use, so the order in which other files' statics are
// initialized does not matter.
LayoutReader& Reader() {
    static LayoutReader reader = ReadBundleLayout;
    return reader;
}

// Deeper nesting than any layout needs is refused before parsing, as copying such a value (a
// panel's template) would recurse once a level.
constexpr int kMaxDepth = 128;

// Counts open brackets outside strings without recursing. With a limit of 128, the 129th bracket
// open at once is refused. Unbalanced text is left for the parser to reject.
bool NestingWithin(const std::string& text, int limit) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the character after a backslash, so that an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Gives null for an element that is no object, so callers may pass any JSON value. A member
// holding a JSON null still gives a pointer. The pointer leads into the element and lasts no
// longer than it.
const Json* Member(const Json& element, const char* key) {
    if (!element.is_object()) return nullptr;
    auto it = element.find(key);
    return it == element.end() ? nullptr : &*it;
}

[[noreturn]] void TypeError(const char* key, const char* kind, const Json& v) {
    throw LayoutTypeError(key, std::string("type must be ") + kind + ", but is " + v.type_name());
}

// The number entries of an array member (cleared first); false when it is no array.
bool Numbers(const Json& element, const char* key, std::vector<float>& out) {
    const Json* v = Member(element, key);
    if (!v || !v->is_array()) return false;
    prl::json::Getters::GetNumericList(element, key, out);
    return true;
}

void ReadBox(const Json& element, const char* key, Rect& box) {
    // Writes four floats from box.x onward, so it relies on Rect keeping its four floats side by
    // side. With fewer than four numbers the box stays untouched.
    Load(element, {{key, &box.x}});
}

// Class levels, each reading its base's properties first.

void InitClassFromJsonObject(const Json& e, Layer& c) {
    // Each reader here leaves its field alone when the member is absent, so the class defaults
    // stand: visible, and tab order -1, which keeps the control out of the focus chain.
    Load(e, "bounds", {&c.m_bounds.x, &c.m_bounds.y, &c.m_bounds.width, &c.m_bounds.height});
    ReadString(e, "id", c.m_id);
    ReadString(e, "action", c.m_action);
    ReadBoolean(e, "visible", c.m_visible);
    ReadInteger(e, "tab_order", c.m_tabOrder);
    ReadString(e, "accessible_name", c.m_accessibleName);
}

void InitClassFromJsonObject(const Json& e, Label& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    ReadString(e, "text", c.m_text);
    ReadColor(e, "color", c.m_color);
    ReadString(e, "face", c.m_face);
    ReadNumber(e, "size", c.m_size);
    ReadInteger(e, "weight", c.m_weight);
    prl::json::Getters::GetTrivialList(e, "layout", c.m_layout);
}

void InitClassFromJsonObject(const Json& e, Status& c) {
    InitClassFromJsonObject(e, static_cast<Label&>(c));
    ReadColor(e, "alt_color", c.m_altColor);
    c.m_image = GetImageFromJson(e, "image");
    ReadBox(e, "image_box", c.m_imageBox);
}

void InitClassFromJsonObject(const Json& e, Link& c) {
    InitClassFromJsonObject(e, static_cast<Label&>(c));
    // Each pointer is the start of four consecutive floats, so this relies on the layout of Color
    // beginning at r.
    Load(e, {{"hilight_color", &c.m_hilightColor.r},
             {"down_color", &c.m_downColor.r},
             {"visited_color", &c.m_visitedColor.r},
             {"border_color", &c.m_borderColor.r}});
    ReadInteger(e, "state", c.m_state);
    ReadBoolean(e, "visited", c.m_visited);
    c.m_image = GetImageFromJson(e, "image");
    ReadBox(e, "image_box", c.m_imageBox);
    ReadString(e, "url", c.m_url);
}

void InitClassFromJsonObject(const Json& e, Frame& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    c.m_image = GetImageFromJson(e, "asset");
    Load(e, "box", {&c.m_box.x, &c.m_box.y, &c.m_box.width, &c.m_box.height});
}

void InitClassFromJsonObject(const Json& e, Image& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    c.m_image = GetImageFromJson(e, "asset");
}

void InitClassFromJsonObject(const Json& e, Progress& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    c.m_emptyImage = GetImageFromJson(e, "image_progress_empty");
    c.m_fullImage = GetImageFromJson(e, "image_progress_full");
    prl::json::Getters::GetNumeric(e, "percent", c.m_percent);
    Load(e, {{"bar_range", c.m_barRange}});
}

void InitClassFromJsonObject(const Json& e, Button& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    // The order must match Button's IMAGE_ indexes, where hover comes before down. The colour
    // names below follow the COLOR_ indexes, where down comes before hover.
    static const char* const images[6] = {"image_up",      "image_hover",   "image_down",
                                          "image_disabled", "image_focused", "image_disabled_focused"};
    for (int i = 0; i < 6; ++i) c.m_images[i] = GetImageFromJson(e, images[i]);
    ReadInteger(e, "state", c.m_state);
    ReadString(e, "text", c.m_text);
    ReadString(e, "face", c.m_face);
    ReadNumber(e, "size", c.m_size);
    ReadInteger(e, "weight", c.m_weight);
    prl::json::Getters::GetTrivialList(e, "layout", c.m_layout);
    static const char* const colors[6] = {"text_color_up",       "text_color_down",    "text_color_hover",
                                          "text_color_disabled", "text_color_focused", "text_color_disabled_focused"};
    for (int i = 0; i < 6; ++i) ReadColor(e, colors[i], c.m_textColors[i]);
}

void InitClassFromJsonObject(const Json& e, Selector& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    ReadBoolean(e, "multiselect", c.m_multiSelect);
}

// The new label belongs to the caller. While it is being read the unique_ptr holds it, so a type
// error frees it. A member that is present but no object gives a label with default values.
Label* ReadLabel(const Json& e, const char* key) {
    const Json* v = Member(e, key);
    if (!v) return nullptr;
    auto label = std::make_unique<Label>();
    InitClassFromJsonObject(*v, *label);
    return label.release();
}

void InitClassFromJsonObject(const Json& e, Selectable& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    c.m_label = ReadLabel(e, "label");
    Load(e, "image_bounds", {&c.m_imageBounds.x, &c.m_imageBounds.y, &c.m_imageBounds.width, &c.m_imageBounds.height});
    // Has to follow the bounds, the label and the image rectangle, which it turns from offsets
    // into window places.
    c.CalculateBounds();
    c.m_bgImage = GetImageFromJson(e, "image_bg");
    c.m_bgHoverImage = GetImageFromJson(e, "image_bg_hover");
    c.m_bgFocusedImage = GetImageFromJson(e, "image_bg_focused");
    c.m_selectedImage = GetImageFromJson(e, "image_selected");
    ReadString(e, "selector", c.m_selectorId);
    ReadString(e, "value", c.m_value);
}

void InitClassFromJsonObject(const Json& e, RadioButtonPanel& c) {
    InitClassFromJsonObject(e, static_cast<Layer&>(c));
    c.m_label = ReadLabel(e, "label");
    Load(e, "padding", {&c.m_padding[0], &c.m_padding[1]});
    // Copied because the parsed tree is gone once Parse returns, while the panel builds its
    // buttons from the template after that.
    GetObject(e, "radiobutton", c.m_itemTemplate);
}

template <class T>
std::unique_ptr<Layer> Init(const Json& e) {
    // Held by a unique_ptr so that a type error thrown during reading frees the half-filled
    // control. T selects the overload.
    auto control = std::make_unique<T>();
    InitClassFromJsonObject(e, *control);
    return control;
}

std::unique_ptr<Layer> InitCheckbox(const Json& e) {
    auto c = std::make_unique<Checkbox>();
    InitClassFromJsonObject(e, static_cast<Selectable&>(*c));
    bool checked = false;
    ReadBoolean(e, "checked", checked);
    // Called even when unchecked, and before the control has a selector, as Parse joins the groups
    // only after making every control.
    c->SetSelected(checked);
    return c;
}

std::unique_ptr<Layer> InitListItem(const Json& e) {
    auto c = std::make_unique<ListItem>();
    InitClassFromJsonObject(e, static_cast<Selectable&>(*c));
    // The label's own colour serves as the unselected one. Both colours are set before SetSelected
    // is called; without a label the normal colour keeps its default.
    if (c->m_label) c->m_normalColor = c->m_label->m_color;
    ReadColor(e, "selected_color", c->m_selectedColor);
    bool selected = false;
    ReadBoolean(e, "selected", selected);
    c->SetSelected(selected);
    return c;
}

std::unique_ptr<RadioButton> InitRadioButton(const Json& e) {
    auto c = std::make_unique<RadioButton>();
    InitClassFromJsonObject(e, static_cast<Selectable&>(*c));
    bool selected = false;
    ReadBoolean(e, "selected", selected);
    c->SetSelected(selected);
    return c;
}

using Maker = std::unique_ptr<Layer> (*)(const Json&);

Maker MakerOf(const std::string& type) {
    // The radio button needs a wrapper because its maker returns a unique_ptr<RadioButton>, and a
    // function of that type does not convert to Maker.
    static const std::map<std::string, Maker> makers = {
        {"frame", Init<Frame>},
        {"image", Init<Image>},
        {"layer", Init<Layer>},
        {"label", Init<Label>},
        {"status", Init<Status>},
        {"link", Init<Link>},
        {"progress", Init<Progress>},
        {"button", Init<Button>},
        {"checkbox", InitCheckbox},
        {"listitem", InitListItem},
        {"radiobutton", [](const Json& e) -> std::unique_ptr<Layer> { return InitRadioButton(e); }},
        {"radiobuttonpanel", Init<RadioButtonPanel>},
        {"selector", Init<Selector>},
    };
    auto it = makers.find(type);
    return it == makers.end() ? nullptr : it->second;
}

// Takes the first control's height as the screen's. The first control keeps its bounds and, if it
// is a frame, only its box is flipped: with a height of 400, a box at y 10 and 30 high moves to
// 400 - 10 - 30 = 360.
void ConvertCoordinates(Screen& screen) {
    if (screen.m_controls.empty()) return;
    Layer* first = screen.m_controls.front();
    float frameHeight = first->m_bounds.height;
    // Converting a float outside the range of int is undefined, so a height that is infinite, not
    // a number or too large counts as 0. A fraction is cut: 400.5 gives 400.
    int height = std::isfinite(frameHeight) && std::fabs(frameHeight) < 2147483520.0f ? int(frameHeight) : 0;
    if (auto* frame = dynamic_cast<Frame*>(first))
        frame->m_box.y = frame->m_bounds.height - frame->m_box.y - frame->m_box.height;
    for (size_t i = 1; i < screen.m_controls.size(); ++i) screen.m_controls[i]->FixCoordinates(height);
}

void FillLanguagePanel(Screen& screen) {
    const LocaleSource& source = GetLocaleSource();
    std::vector<std::string> locales = source.supportedLocales ? source.supportedLocales() : std::vector<std::string>();
    auto names = source.localeNames ? source.localeNames()
                                    : std::map<std::string, std::pair<std::string, std::string>>();
    // Comes before the loop below, which looks up controls by locale, because the panel appends
    // its buttons to the screen here.
    if (auto* panel = screen.GetById<RadioButtonPanel>("panel")) panel->SetItemSource(&screen, locales, names);
    for (const std::string& locale : locales) {
        auto* button = screen.GetById<Selectable>(locale.c_str());
        if (!button || !button->m_label) continue;
        std::string font = source.preferredFont ? source.preferredFont(locale) : std::string();
        // The label gets the font of the locale it names, not that of the active locale.
        button->m_label->m_face = font.empty() ? s_defaultFontFace : font;
    }
}

}  // namespace

// The caller owns the button, which is on no screen and in no selector yet. A property of the
// wrong kind throws LayoutTypeError.
RadioButton* ReadRadioButton(const Json& element) {
    return InitRadioButton(element).release();
}

void SetLayoutReader(LayoutReader reader) {
    // An empty function brings back the bundle reader, so Reader() can be called at any time.
    Reader() = reader ? std::move(reader) : LayoutReader(ReadBundleLayout);
}

ImageRef GetImageFromJson(const Json& element, const char* key) {
    const Json* v = Member(element, key);
    // An image name of another kind is passed over quietly, whereas ReadString throws for a number
    // or a null.
    if (!v || !v->is_string()) return nullptr;
    return platform::LoadImage(LookUpResource(v->get<std::string>()));
}

bool GetObject(const Json& element, const char* key, Json& out) {
    const Json* v = Member(element, key);
    if (!v) return false;
    out = *v;
    return true;
}

void Load(const Json& element, const char* key, std::initializer_list<float*> destinations) {
    std::vector<float> values;
    if (!Numbers(element, key, values)) return;
    size_t i = 0;
    for (float* d : destinations) {
        // Destinations beyond the array's end keep their values: three numbers for a rectangle set
        // x, y and width and leave the height. Extra numbers are ignored.
        if (i == values.size()) break;
        *d = values[i++];
    }
}

void Load(const Json& element, std::initializer_list<std::pair<const char*, float*>> keys) {
    std::vector<float> values;
    for (const auto& [key, out] : keys) {
        // All four or none, and a key that fails does not stop the ones after it.
        if (!Numbers(element, key, values) || values.size() < 4) continue;
        for (int i = 0; i < 4; ++i) out[i] = values[i];
    }
}

void Load(const Json& element, std::initializer_list<const char*> keys, float* destinations) {
    for (const char* key : keys) {
        ReadNumber(element, key, *destinations);
        // Advances even when the key was absent, so every key keeps its own place: with the second
        // of three missing, the third still goes to destinations[2].
        ++destinations;
    }
}

bool ReadString(const Json& element, const char* key, std::string& out) {
    const Json* v = Member(element, key);
    // An object or array counts as absent, but any other wrong kind throws, JSON null included: []
    // is ignored and 7 is an error. The output changes only on success.
    if (!v || v->is_object() || v->is_array()) return false;
    if (!v->is_string()) TypeError(key, "string", *v);
    out = v->get<std::string>();
    return true;
}

bool ReadBoolean(const Json& element, const char* key, bool& out) {
    const Json* v = Member(element, key);
    if (!v || v->is_object() || v->is_array()) return false;
    if (!v->is_boolean()) TypeError(key, "boolean", *v);
    out = v->get<bool>();
    return true;
}

bool ReadNumber(const Json& element, const char* key, float& out) {
    return prl::json::Getters::GetNumeric(element, key, out);
}

bool ReadInteger(const Json& element, const char* key, int32_t& out) {
    return prl::json::Getters::GetNumeric(element, key, out);
}

bool ReadColor(const Json& element, const char* key, Color& out) {
    std::vector<float> values;
    if (!Numbers(element, key, values) || values.size() < 4) return false;
    out = Color{values[0], values[1], values[2], values[3]};
    return true;
}

void Parse(Screen* screen, const std::string& text) {
    // Text nested too deeply, like text that is not JSON, leaves the screen empty without a log
    // entry.
    if (!NestingWithin(text, kMaxDepth)) return;
    Json root;
    try {
        // The arguments mean no callback, exceptions on errors, and comments in the text treated
        // as errors.
        root = Json::parse(text, nullptr, true, false);
    } catch (const Json::exception&) {
        return;
    }
    const Json* elements = Member(root, "screen");
    if (!elements || !elements->is_array()) return;
    // Joining waits until the loop is over, because a control may name a selector that stands
    // later in the array.
    std::vector<Selectable*> joining;
    std::map<std::string, Selector*> selectors;
    for (const Json& entry : *elements) {
        if (!entry.is_object() || entry.empty()) continue;
        // The JSON library keeps an object's members sorted by key, so with several members the
        // first in that order decides: of "label" and "button", the button is made.
        auto first = entry.begin();
        Maker make = MakerOf(first.key());
        if (!make) continue;
        std::unique_ptr<Layer> made = make(first.value());
        Layer* control = made.get();
        int32_t type = control->Type();
        if (type == TYPE_CHECKBOX || type == TYPE_RADIOBUTTON) joining.push_back(static_cast<Selectable*>(control));
        if (type == TYPE_SELECTOR) selectors[control->m_id] = static_cast<Selector*>(control);
        // From here the screen owns the control, so an error thrown by a later read, such as that
        // of "default", leaves it for the screen to delete.
        screen->m_controls.push_back(made.release());
        // A repeated id leads lookups to the later control; the earlier one stays in m_controls.
        // Likewise the last control marked as default wins.
        if (!control->m_id.empty()) screen->m_controlsById[control->m_id] = control;
        if (control->m_tabOrder >= 0) screen->m_focusChain.Insert(control->m_tabOrder, control);
        bool isDefault = false;
        ReadBoolean(first.value(), "default", isDefault);
        if (isDefault) screen->m_defaultControl = control;
        accessibility::ControlCreated(control, screen);
    }
    for (Selectable* s : joining) {
        if (s->m_selectorId.empty()) continue;
        auto it = selectors.find(s->m_selectorId);
        if (it == selectors.end()) {
            PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
                << "Reference to undefined selector id: " << s->m_selectorId;
            // The control stays on the screen, merely without a group.
            continue;
        }
        if (s->m_selector != it->second) {
            s->m_selector = it->second;
            it->second->AddSelectable(s);
        }
    }
    // Done once all entries are in, so the focus starts at the lowest tab order. This is not
    // reported to the accessibility bridge.
    screen->m_focusChain.ResetFocus();
}

Screen* LoadScreen(const std::string& name) {
    std::string resource = "screen." + name;
    std::string text = Reader()(resource);
    auto* screen = new Screen(resource);
    try {
        Parse(screen, text);
        // Inside the try as well, since the panel's template is turned into buttons only here and
        // may hold a property of the wrong kind.
        if (name == "language") FillLanguagePanel(*screen);
    } catch (const LayoutTypeError& e) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
            << "Layout " << resource << ": \"" << e.Key() << "\": " << e.what();
        // Parse may have added controls before it threw, so a failed layout shows none rather than
        // some of them.
        screen->Clear();
    }
    // Runs after the panel is filled, so that the buttons it appended are flipped too.
    ConvertCoordinates(*screen);
    return screen;
}

}  // namespace ui
