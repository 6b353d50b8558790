// The widget library of the custom-drawn window: the control base ui::Layer, the library's hooks
// (localization, resource lookup, current font, progress messages) and the non-selectable
// controls. Coordinates are window points, origin at the bottom left, after loading. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Drawing.h"

namespace ui {

using Rect = platform::Rect;
using Color = platform::Color;
using ImageRef = const platform::Image*;

enum KeyCode : int32_t {
    KEY_ESCAPE = 0,
    KEY_TAB = 1,
    KEY_RETURN = 2,
    KEY_SPACE = 3,
    KEY_UP = 4,
    KEY_LEFT = 5,
    KEY_DOWN = 6,
    KEY_RIGHT = 7,
};

enum KeyModifier : uint32_t {
    MODIFIER_SHIFT = 1,
    MODIFIER_COMMAND = 2,
    MODIFIER_OPTION = 4,
    MODIFIER_CONTROL = 8,
};

// Type codes of the control classes.
enum ControlType : int32_t {
    TYPE_LAYER = 0,
    TYPE_LABEL = 1,
    TYPE_SELECTOR = 2,
    TYPE_IMAGE = 3,
    TYPE_BUTTON = 4,
    TYPE_CHECKBOX = 5,
    TYPE_LISTITEM = 6,
    TYPE_FRAME = 7,
    TYPE_PROGRESS = 8,
    TYPE_STATUS = 9,
    TYPE_LINK = 10,
    TYPE_RADIOBUTTON = 11,
    TYPE_RADIOBUTTONPANEL = 12,
};

using TextCallback = std::function<std::string(const std::string&)>;

// Turns a layout text or link target into what is shown; the controller installs it.
void SetLocalizationCallback(TextCallback callback);
// Turns a layout image name into the resource name handed to platform::LoadImage.
void SetResourceLookupCallback(TextCallback callback);
// Calling either before it is installed throws std::bad_function_call.
std::string Localize(const std::string& text);
std::string LookUpResource(const std::string& name);

// What the library asks of the localization: the active locale, a locale's preferred font, and
// for the language panel the supported locales and their (display, accessible) names. A member
// left empty is answered by the process's localization (Localization/Localization.h).
struct LocaleSource {
    std::function<std::string()> activeLocale;
    std::function<std::string(const std::string& locale)> preferredFont;
    std::function<std::vector<std::string>()> supportedLocales;
    std::function<std::map<std::string, std::pair<std::string, std::string>>()> localeNames;
};
void SetLocaleSource(LocaleSource source);
const LocaleSource& GetLocaleSource();

extern const std::string s_defaultFontFace;  // "Noto Sans"
const std::string& CurrentFontFace();
// The active locale's preferred font, else the default face.
void UpdateCurrentFontFace();

// The format with the whole percentage of the fraction (x 100 in single precision, cut toward
// zero) as its one argument. Format errors are not raised: a format without a directive shows as
// it stands, a missing argument is empty.
std::string FormatZoneMessage(const std::string& format, float fraction);

// Opens a link in the user's browser through xdg-open; a link that cannot be opened (no opener,
// a refused address, the opener's failure) is logged. False when no opener was started.
bool OpenLink(const std::string& url);
// The addresses of links that no opener could show since the last call (any thread), oldest first,
// so that the window can tell the user and give the address.
std::vector<std::string> TakeUnopenedLinks();

// The keyboard focus's ring around a rectangle: 2 points wide and 2 points clear of it, in a light
// blue that stands out of the window's dark background by more than 3:1.
extern const Color s_focusRingColor;
void DrawFocusRing(platform::Context context, const Rect& around);

class Layer {
public:
    Layer() = default;
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    virtual int32_t Type() const { return TYPE_LAYER; }
    virtual std::string Text() const { return {}; }
    virtual std::string AccessibleName() const;
    virtual bool Hit(float x, float y) const;
    virtual void Render(platform::Context) {}
    virtual void Localize() {}
    virtual bool Mouse() const { return true; }
    virtual void OnClick() {}
    virtual void OnMouseDown(float x, float y);
    virtual void OnMouseUp(float x, float y);
    virtual void OnMouseDrag(float, float) {}
    virtual void OnMouseEntered(float x, float y);
    virtual void OnMouseExited(float x, float y);
    // Whether the window tracks the mouse entering and leaving this control.
    virtual bool Track() const { return false; }
    // From the layout's top-down coordinates for a screen of that height.
    virtual void FixCoordinates(int height);
    virtual void SetFocus(bool focus) { m_focused = focus; }
    // Whether the keyboard acts on this control now: it is focused where its own order reaches.
    virtual bool HasKeyFocus() const { return m_focused; }
    // What the focus ring surrounds: the control as the user sees it.
    virtual Rect FocusBounds() const { return m_bounds; }
    virtual void OnKeyDown(int32_t, uint32_t) {}
    virtual void OnKeyUp(int32_t key, uint32_t modifiers);

    Rect m_bounds;
    bool m_visible = true;
    bool m_focused = false;
    std::string m_id;
    std::string m_action;
    std::string m_accessibleName;
    // What a reader says after the name; "" for none (a focused control's screen summary comes first).
    std::string m_accessibleDescription;
    int32_t m_tabOrder = -1;
    bool m_pressed = false;
    bool m_hovered = false;
};

// y = height - y - h
void FlipRect(Rect& rect, int height);
bool Contains(const Rect& rect, float x, float y);

class Image : public Layer {
public:
    int32_t Type() const override { return TYPE_IMAGE; }
    void Render(platform::Context context) override;
    bool Mouse() const override { return false; }

    ImageRef m_image = nullptr;
};

// The window's background and its draggable box; always the first control of a screen.
class Frame : public Layer {
public:
    int32_t Type() const override { return TYPE_FRAME; }
    bool Hit(float x, float y) const override;
    void Render(platform::Context context) override;
    void OnMouseDrag(float x, float y) override;

    ImageRef m_image = nullptr;
    Rect m_box;
    std::function<void(float, float)> m_onDrag;
};

class Label : public Layer {
public:
    int32_t Type() const override { return TYPE_LABEL; }
    std::string Text() const override { return m_localizedText; }
    void Render(platform::Context context) override;
    void Localize() override;
    bool Mouse() const override { return false; }
    // Shows the text, shortened in its middle with "…" when it is wider than the width (a long
    // folder keeps its start and its end); the whole text is then the accessible description.
    void SetTextShortenedInMiddle(const std::string& text, float width);

    std::string m_text;
    std::string m_localizedText;
    Color m_color;
    std::string m_face;
    std::string m_fontFace;
    float m_size = 0;
    int32_t m_weight = 0;
    std::vector<bool> m_layout;

protected:
    void DrawIn(const Color& color, const Rect& rect);
};

// A text with an optional leading image; the alternate look serves as an alert.
class Status : public Label {
public:
    int32_t Type() const override { return TYPE_STATUS; }
    void Render(platform::Context context) override;
    void FixCoordinates(int height) override;

    bool m_alternate = false;
    ImageRef m_image = nullptr;
    Color m_altColor;
    Rect m_imageBox;  // y, width and height of the image, relative to the control; x unused
};

class Progress : public Layer {
public:
    int32_t Type() const override { return TYPE_PROGRESS; }
    void Render(platform::Context context) override;

    double m_percent = 0;
    float m_barRange[4] = {0, 0, 0, 0};  // [0] always shown, [2] the length the fraction fills
    ImageRef m_emptyImage = nullptr;
    ImageRef m_fullImage = nullptr;
};

enum ButtonState : int32_t {
    BUTTONSTATE_DISABLED = 1,
    BUTTONSTATE_UP = 2,
    BUTTONSTATE_DOWN = 4,
    BUTTONSTATE_HOVER = 8,
};

class Button : public Layer {
public:
    int32_t Type() const override { return TYPE_BUTTON; }
    std::string Text() const override { return m_localizedText; }
    void Render(platform::Context context) override;
    void Localize() override;
    void OnClick() override;
    void OnMouseDown(float x, float y) override;
    void OnMouseUp(float x, float y) override;
    void OnMouseEntered(float x, float y) override;
    void OnMouseExited(float x, float y) override;
    bool Track() const override { return true; }
    void SetFocus(bool focus) override;
    void OnKeyDown(int32_t key, uint32_t modifiers) override;
    void OnKeyUp(int32_t key, uint32_t modifiers) override;
    // Down when pressed, else hover when hovered, else up; a disabled button stays disabled.
    void DetermineState();

    // Indexes of m_textColors and m_images.
    enum { COLOR_UP, COLOR_DOWN, COLOR_HOVER, COLOR_DISABLED, COLOR_FOCUSED, COLOR_DISABLED_FOCUSED };
    enum { IMAGE_UP, IMAGE_HOVER, IMAGE_DOWN, IMAGE_DISABLED, IMAGE_FOCUSED, IMAGE_DISABLED_FOCUSED };

    int32_t m_state = BUTTONSTATE_DISABLED;
    std::function<void(Button*)> m_onClick;
    std::string m_text;
    std::string m_localizedText;
    std::string m_face;
    std::string m_fontFace;
    float m_size = 0;
    int32_t m_weight = 0;
    // Where the caption sits in the bounds, as a label's layout flags; the layout may centre it.
    std::vector<bool> m_layout{false, false, false};
    Color m_textColors[6];
    ImageRef m_images[6] = {};
};

enum LinkState : int32_t {
    LINKSTATE_NORMAL = 1,
    LINKSTATE_DOWN = 2,
    LINKSTATE_HILIGHT = 4,
};

class Link : public Label {
public:
    int32_t Type() const override { return TYPE_LINK; }
    void Render(platform::Context context) override;
    void Render(platform::Context context, const Color& color);
    void Localize() override;
    void OnClick() override;
    void OnMouseDown(float x, float y) override;
    void OnMouseUp(float x, float y) override;
    void OnMouseEntered(float x, float y) override;
    void OnMouseExited(float x, float y) override;
    bool Mouse() const override { return true; }
    bool Track() const override { return true; }
    void FixCoordinates(int height) override;
    void SetFocus(bool focus) override;
    Rect FocusBounds() const override;
    void OnKeyDown(int32_t key, uint32_t modifiers) override;
    void OnKeyUp(int32_t, uint32_t) override {}
    // Hilight when hovered or focused, else normal.
    void DetermineState();

    Color m_hilightColor;
    Color m_downColor;
    Color m_visitedColor;
    Color m_borderColor;
    int32_t m_state = LINKSTATE_NORMAL;
    bool m_visited = false;
    std::function<void(Link*)> m_onClick;
    ImageRef m_image = nullptr;
    Rect m_imageBox;  // gap after the text, y from the link's y, width, height
    std::string m_url;
    std::string m_localizedUrl;
};

}  // namespace ui
