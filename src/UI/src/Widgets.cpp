/*
 * Implements the basic controls, such as labels, buttons and links, and the text, font and link
 * services they share. Localizing resolves a control's text and font face and stores them;
 * rendering draws what is stored. So the text callback and the current font face must be set
 * before controls are localized, and a change to either shows only after localizing again. Buttons
 * and links keep flags for hover, press and focus, from which they derive the state that picks an
 * image or colour. Links that could not be opened collect under a mutex until TakeUnopenedLinks
 * empties the list.
 */
#include "UI/Widgets.h"

#include <boost/format.hpp>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "Accessibility/Accessibility.h"
#include "Localization/Localization.h"
#include "Ostrel/System.h"
#include "prl/log/Log.h"

namespace ui {
namespace {

TextCallback s_localizationCallback;
TextCallback s_resourceLookupCallback;
std::string s_currentFontFace = "Noto Sans";

// Links no opener could show, until the window takes them; the opener ends on a thread of its own.
std::mutex s_unopenedMutex;
std::vector<std::string> s_unopened;

void NoteUnopened(const std::string& url) {
    std::lock_guard lock(s_unopenedMutex);
    s_unopened.push_back(url);
}

void Draw(const Layer& layer, ImageRef image) {
    const Rect& b = layer.m_bounds;
    platform::DrawImage(nullptr, image, b.x, b.y, b.width, b.height);
}

}  // namespace

const std::string s_defaultFontFace = "Noto Sans";
const Color s_focusRingColor{0.56f, 0.78f, 1.0f, 1.0f};

void DrawFocusRing(platform::Context context, const Rect& around) {
    // The line's middle 5 points out: 2 points of ring with 4 clear, so that it never touches glyphs.
    constexpr float kOut = 5, kWidth = 2, kRadius = 6;
    // Bounds of 80 by 20 at (100, 50) give a ring line of 90 by 30 at (95, 45).
    platform::StrokeRoundedRect(context,
                                {around.x - kOut, around.y - kOut, around.width + 2 * kOut, around.height + 2 * kOut},
                                kRadius, kWidth, s_focusRingColor);
}

bool OpenLink(const std::string& url) {
    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Info) << "Opening the link " << url;
    // A true result means only that the opener started; a failure reported later reaches the
    // window through s_unopened. The url is captured by value, since OpenLink may have returned by
    // then.
    const bool started = Ostrel::URL::LaunchURL(url.c_str(), [url](int status) {
        if (status == 0) return;
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
            << "The link " << url << " could not be opened: xdg-open ended with status " << status;
        NoteUnopened(url);
    });
    if (!started) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error)
            << "The link " << url << " could not be opened: "
            << (url.empty() ? "it has no address" : "no opener (xdg-open) could be started for it");
        if (!url.empty()) NoteUnopened(url);
    }
    return started;
}

std::vector<std::string> TakeUnopenedLinks() {
    std::lock_guard lock(s_unopenedMutex);
    return std::exchange(s_unopened, {});
}

void SetLocalizationCallback(TextCallback callback) {
    s_localizationCallback = std::move(callback);
}

void SetResourceLookupCallback(TextCallback callback) {
    s_resourceLookupCallback = std::move(callback);
}

std::string Localize(const std::string& text) {
    return s_localizationCallback(text);
}

std::string LookUpResource(const std::string& name) {
    return s_resourceLookupCallback(name);
}

const std::string& CurrentFontFace() {
    return s_currentFontFace;
}

LocaleSource& Locales() {
    static LocaleSource source;
    return source;
}

void SetLocaleSource(LocaleSource source) {
    namespace L = Bootstrapper::Localization;
    // A caller may set just some of the functions; each one left empty gets its default from the
    // localization library.
    if (!source.activeLocale) source.activeLocale = [] { return L::GetActiveLocale(); };
    if (!source.preferredFont)
        source.preferredFont = [](const std::string& locale) { return L::GetPreferredFont(locale); };
    if (!source.supportedLocales) source.supportedLocales = [] { return L::GetOfferedLocales(); };
    if (!source.localeNames) source.localeNames = [] { return L::GetLocaleNames(); };
    Locales() = std::move(source);
}

const LocaleSource& GetLocaleSource() {
    static bool defaults = [] {
        // Runs once, on the first call. A source set earlier already has activeLocale and is kept
        // as it is.
        if (!Locales().activeLocale) SetLocaleSource(std::move(Locales()));
        return true;
    }();
    (void)defaults;
    return Locales();
}

void UpdateCurrentFontFace() {
    const LocaleSource& l = GetLocaleSource();
    std::string face = l.preferredFont ? l.preferredFont(l.activeLocale ? l.activeLocale() : std::string()) : "";
    s_currentFontFace = face.empty() ? s_defaultFontFace : face;
}

std::string FormatZoneMessage(const std::string& format, float fraction) {
    float percent = fraction * 100.0f;
    // A value that does not fit an int32 (or NaN) would make the conversion undefined.
    int32_t whole = std::isnan(percent) ? 0 : percent >= 2147483520.0f ? INT32_MAX
                                          : percent <= -2147483648.0f ? INT32_MIN
                                                                      : int32_t(percent);
    boost::format f;
    // With the error bits off, a format with no placeholder or with too many yields text instead
    // of throwing.
    f.exceptions(boost::io::no_error_bits);
    f.parse(format);
    f % whole;
    return f.str();
}

// Layer

Layer::~Layer() {
    accessibility::ControlDestroyed(this);
}

std::string Layer::AccessibleName() const {
    if (m_accessibleName.empty()) return Text();
    // A layout may name a control by a string key, as it gives its texts.
    const bool key = m_accessibleName.size() >= 3 && m_accessibleName.front() == '{' && m_accessibleName.back() == '}';
    return key && s_localizationCallback ? s_localizationCallback(m_accessibleName) : m_accessibleName;
}

bool Contains(const Rect& r, float x, float y) {
    // The right and far edges are excluded, so a point on the line between two touching rectangles
    // hits just one of them.
    return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
}

void FlipRect(Rect& rect, int height) {
    // In a height of 600, a rectangle 50 high at y 100 moves to 450. A second flip would bring it
    // back to 100, so a rectangle must be flipped only once.
    rect.y = float(height) - rect.y - rect.height;
}

bool Layer::Hit(float x, float y) const {
    return Contains(m_bounds, x, y);
}

void Layer::OnMouseDown(float, float) {
    if (Mouse()) m_pressed = true;
}

void Layer::OnMouseUp(float x, float y) {
    // A click needs the press and the release on the same control; a release outside clears the
    // press without a click.
    if (Mouse() && Hit(x, y) && m_pressed) OnClick();
    m_pressed = false;
}

void Layer::OnMouseEntered(float, float) {
    if (Mouse()) m_hovered = true;
}

void Layer::OnMouseExited(float, float) {
    m_hovered = false;
}

void Layer::FixCoordinates(int height) {
    FlipRect(m_bounds, height);
}

void Layer::OnKeyUp(int32_t key, uint32_t) {
    if (key == KEY_RETURN || key == KEY_SPACE) OnClick();
}

// Image and frame

void Image::Render(platform::Context) {
    Draw(*this, m_image);
}

bool Frame::Hit(float x, float y) const {
    return Contains(m_bounds, x, y) && Contains(m_box, x, y);
}

void Frame::Render(platform::Context) {
    Draw(*this, m_image);
}

void Frame::OnMouseDrag(float x, float y) {
    if (m_onDrag) m_onDrag(x, y);
}

// Label and status

void Label::Localize() {
    // An empty m_text leaves the shown text alone, so text set directly, as by
    // SetTextShortenedInMiddle, survives localizing.
    if (!m_text.empty()) m_localizedText = ui::Localize(m_text);
    m_fontFace = m_face.empty() ? s_currentFontFace : m_face;
}

void Label::DrawIn(const Color& color, const Rect& rect) {
    platform::DrawText(nullptr, m_localizedText, m_fontFace, m_size, m_weight, color, rect, m_layout, false);
}

void Label::SetTextShortenedInMiddle(const std::string& text, float room) {
    // Measured in the face it will be drawn in, also before the screen was first localized.
    const std::string face = !m_fontFace.empty() ? m_fontFace : m_face.empty() ? s_currentFontFace : m_face;
    const auto width = [&](const std::string& t) {
        float w = 0, h = 0;
        platform::GetTextDimensions(nullptr, t, face, m_size, m_weight, m_layout, w, h);
        return w;
    };
    m_localizedText = text;
    m_accessibleDescription.clear();
    if (room <= 0 || width(text) <= room) return;
    std::vector<size_t> starts;  // of the text's characters
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so starts holds just the offsets
    // where the text can be cut without splitting one.
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    const auto shortened = [&](size_t kept) {
        // Of 10 characters, keeping 5 leaves 2 at the head and 3 at the tail: abcdefghij becomes
        // ab…hij. A tail of 0 is handled apart because starts has no entry at the index of its own
        // size.
        const size_t head = kept / 2, tail = kept - head;
        return text.substr(0, starts[head]) + "\u2026" + (tail ? text.substr(starts[starts.size() - tail]) : "");
    };
    // The most characters that fit; none fits leaves the ellipsis between nothing.
    size_t low = 0, high = starts.size() - 1;
    while (low < high) {
        // Rounds up so that low = mid makes progress: with low 3 and high 4, rounding down would
        // give 3 again and the loop would not end.
        const size_t mid = (low + high + 1) / 2;
        if (width(shortened(mid)) <= room)
            low = mid;
        else
            high = mid - 1;
    }
    m_localizedText = shortened(low);
    m_accessibleDescription = text;
}

void Label::Render(platform::Context) {
    DrawIn(m_color, m_bounds);
}

void Status::Render(platform::Context context) {
    if (!m_alternate) return Label::Render(context);
    Rect text = m_bounds;
    if (m_image) {
        float w = m_imageBox.width;
        platform::DrawImage(nullptr, m_image, m_bounds.x, m_bounds.y + m_imageBox.y, w, m_imageBox.height);
        // The text moves right and narrows by the same amount, so its right edge stays: 200 points
        // with an image 16 wide leave 177.
        text.x += w + 7;
        text.width -= w + 7;
    }
    DrawIn(m_altColor, text);
}

void Status::FixCoordinates(int height) {
    Label::FixCoordinates(height);
    // The image box is relative to the label, so it flips within the label's height, not the
    // screen's: in a label 20 high, a box 12 high at 2 goes to 6.
    m_imageBox.y = m_bounds.height - m_imageBox.y - m_imageBox.height;
}

// Progress

void Progress::Render(platform::Context) {
    Draw(*this, m_emptyImage);
    if (!(m_percent > 0)) return;
    // With m_barRange[0] at 4 and m_barRange[2] at 2, an m_percent of 50 fills 104 points, or the
    // whole width if that is less.
    float filled = std::min(float(m_percent) * m_barRange[2] + m_barRange[0], m_bounds.width);
    const Rect& b = m_bounds;
    platform::DrawPartialImage(nullptr, m_fullImage, b.x, b.y, 0, 0, filled, b.height, filled, b.height);
}

// Button

void Button::DetermineState() {
    // Disabled is held in m_state itself rather than in a flag, so deriving the state from the
    // flags would lose it.
    if (m_state == BUTTONSTATE_DISABLED) return;
    m_state = m_pressed ? BUTTONSTATE_DOWN : m_hovered ? BUTTONSTATE_HOVER : BUTTONSTATE_UP;
}

void Button::OnClick() {
    if (m_onClick) m_onClick(this);
}

void Button::OnMouseDown(float, float) {
    if (m_state == BUTTONSTATE_DISABLED) return;
    m_pressed = true;
    m_state = BUTTONSTATE_DOWN;
}

void Button::OnMouseUp(float x, float y) {
    if (m_state == BUTTONSTATE_DISABLED) return;
    Layer::OnMouseUp(x, y);
    // Tested again because the click handler may have disabled the button, which must not be
    // undone here.
    if (m_state != BUTTONSTATE_DISABLED) m_state = m_hovered ? BUTTONSTATE_HOVER : BUTTONSTATE_UP;
}

void Button::OnMouseEntered(float, float) {
    if (m_state == BUTTONSTATE_DISABLED) return;
    m_hovered = true;
    m_state = BUTTONSTATE_HOVER;
}

void Button::OnMouseExited(float, float) {
    m_hovered = false;
    if (m_state != BUTTONSTATE_DISABLED) m_state = m_pressed ? BUTTONSTATE_DOWN : BUTTONSTATE_UP;
}

void Button::SetFocus(bool focus) {
    m_focused = focus;
    DetermineState();
}

void Button::OnKeyDown(int32_t key, uint32_t) {
    // Shows the press only; the click comes with the release. m_pressed is not set, so
    // DetermineState in OnKeyUp can end the pressed look.
    if ((key == KEY_RETURN || key == KEY_SPACE) && m_state != BUTTONSTATE_DISABLED) m_state = BUTTONSTATE_DOWN;
}

void Button::OnKeyUp(int32_t key, uint32_t) {
    if ((key != KEY_RETURN && key != KEY_SPACE) || m_state == BUTTONSTATE_DISABLED) return;
    // Comes before the click so that a state set by the handler, such as disabled, is not
    // overwritten.
    DetermineState();
    OnClick();
}

void Button::Localize() {
    if (!m_text.empty()) m_localizedText = ui::Localize(m_text);
    m_fontFace = m_face.empty() ? s_currentFontFace : m_face;
}

void Button::Render(platform::Context) {
    int image, color;
    switch (m_state) {
        case BUTTONSTATE_HOVER: image = IMAGE_HOVER, color = COLOR_HOVER; break;
        case BUTTONSTATE_DOWN: image = IMAGE_DOWN, color = COLOR_DOWN; break;
        case BUTTONSTATE_UP:
            image = m_focused ? IMAGE_FOCUSED : IMAGE_UP;
            color = m_focused ? COLOR_FOCUSED : COLOR_UP;
            break;
        // Takes disabled and any other value, so image and color are set on every path.
        default:
            image = m_focused ? IMAGE_DISABLED_FOCUSED : IMAGE_DISABLED;
            color = m_focused ? COLOR_DISABLED_FOCUSED : COLOR_DISABLED;
    }
    Draw(*this, m_images[image]);
    if (!m_localizedText.empty())
        platform::DrawText(nullptr, m_localizedText, m_fontFace, m_size, m_weight, m_textColors[color], m_bounds,
                           m_layout, false);
}

// Link

void Link::DetermineState() {
    m_state = m_hovered || m_focused ? LINKSTATE_HILIGHT : LINKSTATE_NORMAL;
}

void Link::OnMouseDown(float, float) {
    m_pressed = true;
    m_state = LINKSTATE_DOWN;
}

void Link::OnMouseUp(float x, float y) {
    Layer::OnMouseUp(x, y);
    // Runs after the click, so the link keeps its pressed state while the handler runs.
    DetermineState();
}

void Link::OnMouseEntered(float, float) {
    m_hovered = true;
    m_state = LINKSTATE_HILIGHT;
}

void Link::OnMouseExited(float, float) {
    m_hovered = false;
    DetermineState();
}

void Link::SetFocus(bool focus) {
    m_focused = focus;
    DetermineState();
}

Rect Link::FocusBounds() const {
    float w = 0, h = 0;
    platform::GetTextDimensions(nullptr, m_localizedText, m_fontFace, m_size, m_weight, m_layout, w, h);
    if (m_image) w += m_imageBox.x + m_imageBox.width;
    // The text's advance ends at its glyphs: the ring keeps its gap beyond them.
    constexpr float kSide = 2;
    // Text wider than the link counts only up to the link's width: at x 40 and 80 wide, with 90
    // points of text, the result starts at 38 and is 84 wide.
    return {m_bounds.x - kSide, m_bounds.y, std::min(w, m_bounds.width) + 2 * kSide, m_bounds.height};
}

void Link::OnKeyDown(int32_t key, uint32_t) {
    if (key == KEY_RETURN || key == KEY_SPACE) OnClick();
}

void Link::OnClick() {
    if (m_onClick)
        m_onClick(this);
    else
        OpenLink(m_localizedUrl);
}

void Link::Localize() {
    Label::Localize();
    if (!m_url.empty()) m_localizedUrl = ui::Localize(m_url);
}

void Link::FixCoordinates(int height) {
    Label::FixCoordinates(height);
    m_imageBox.y = m_bounds.height - m_imageBox.y - m_imageBox.height;
}

void Link::Render(platform::Context context) {
    // Highlight and press come before visited, so a visited link still changes colour under the
    // pointer.
    const Color& color = m_state == LINKSTATE_HILIGHT ? m_hilightColor
                         : m_state == LINKSTATE_DOWN  ? m_downColor
                         : m_visited                  ? m_visitedColor
                                                      : m_color;
    Render(context, color);
}

void Link::Render(platform::Context context, const Color& color) {
    platform::DrawText(context, m_localizedText, m_fontFace, m_size, m_weight, color, m_bounds, m_layout, m_image,
                       m_imageBox, m_focused ? &m_borderColor : nullptr);
}

}  // namespace ui
