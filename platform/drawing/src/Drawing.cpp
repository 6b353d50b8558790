// Images and text through Cairo and Pango. The layer's bottom-left coordinates turn into Cairo's
// top-left ones in one place, FlipY, by the height of the current target.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "platform/Drawing.h"

namespace platform {
namespace {

// The target and its height belong together, and RenderTarget changes both at once. They are plain
// globals without a lock, so rendering has to stay on one thread.
cairo_t* g_target = nullptr;
double g_targetHeight = 0;

// Returns the box's top edge counted from the top. In a space 100 high, a box at y 10 with height
// 20 gives 100 - 10 - 20 = 70. The same sum serves targets and images.
double FlipY(double y, double height, double spaceHeight) {
    return spaceHeight - y - height;
}

bool Flag(const TextFlags& flags, size_t i) {
    return i < flags.size() && flags[i];
}

// A context for measuring outside a render: a 1x1 image surface, made on first use.
cairo_t* MeasuringContext() {
    static cairo_t* cr = [] {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* c = cairo_create(s);
        // The context holds its own reference to the surface, so this one can go.
        cairo_surface_destroy(s);
        return c;
    }();
    return cr;
}

// The caller frees the description.
PangoFontDescription* MakeFont(const std::string& family, float size, int32_t weight) {
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(MapFontWeight(weight)));
    // A size that is zero, negative, infinite or NaN becomes 1, and a large one stops at 4096, so
    // Pango gets a usable number.
    double pixels = std::isfinite(size) && size > 0 ? std::min<double>(size, 4096) : 1;
    // An absolute size is not scaled by the font resolution: 12 becomes 12 * 1024 = 12288 Pango
    // units, which is 12 units in the context's space.
    pango_font_description_set_absolute_size(desc, pixels * PANGO_SCALE);
    return desc;
}

// Ascent plus descent of the font, in points; kept per font, as fontconfig's answer does not change
// while the program runs.
double LineHeight(PangoContext* context, const PangoFontDescription* desc, const std::string& family,
                  float size, int32_t weight) {
    using Key = std::tuple<std::string, float, int>;
    static std::map<Key, double> cache;
    // The mapped weight is the key, so weights that end up as the same font, such as 350 and 400,
    // share an entry.
    Key key{family, size, MapFontWeight(weight)};
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
    double h = double(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) /
               PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    // Keeps the cache bounded when many sizes are used. Emptying it costs only new measurements,
    // as callers receive the height by value.
    if (cache.size() > 256) cache.clear();
    cache.emplace(key, h);
    return h;
}

// One Pango layout for one call. width < 0: no width, the text's natural extent.
struct TextLayout {
    PangoLayout* layout = nullptr;
    double lineHeight = 0;

    TextLayout(cairo_t* cr, const std::string& text, const std::string& family, float size, int32_t weight) {
        layout = pango_cairo_create_layout(cr);
        PangoFontDescription* desc = MakeFont(family, size, weight);
        pango_layout_set_font_description(layout, desc);
        // This is the height of one line of the font, whatever the text holds; Size gives the
        // height of the whole text.
        lineHeight = LineHeight(pango_layout_get_context(layout), desc, family, size, weight);
        // The layout keeps its own copy of the description.
        pango_font_description_free(desc);
        pango_layout_set_text(layout, text.data(), int(std::min<size_t>(text.size(), INT32_MAX)));
        // A word broken across lines is mostly a path: a hyphen at the break would read as part of it.
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(false));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    ~TextLayout() { g_object_unref(layout); }
    // The destructor drops the one reference held, so a copy would drop it twice.
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // Measures the layout as it is now: once ApplyStyle has set a width, the result includes
    // wrapping or ellipsis.
    void Size(double& w, double& h) const {
        int pw = 0, ph = 0;
        pango_layout_get_size(layout, &pw, &ph);
        w = double(pw) / PANGO_SCALE;
        h = double(ph) / PANGO_SCALE;
    }
};

void SetSource(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

bool Drawable(const Image* image, float width, float height) {
    return g_target && image && image->surface && width > 0 && height > 0 && std::isfinite(width) &&
           std::isfinite(height);
}

void Paint(const Image* image, Rect dst, Rect src, double alpha) {
    // Written as !(x > 0) so that NaN is refused along with zero and negative sizes. The source
    // size is a divisor below.
    if (!Drawable(image, dst.width, dst.height) || !(src.width > 0) || !(src.height > 0)) return;
    cairo_t* cr = g_target;
    double dy = FlipY(dst.y, dst.height, g_targetHeight);
    // Source rectangles count from the image's bottom edge, as destinations from the target's.
    double sy = FlipY(src.y, src.height, image->height);
    cairo_save(cr);
    // Painting fills the whole clip, so this rectangle is what confines the image to its
    // destination. The restore at the end removes the clip, the scale and the source again.
    cairo_rectangle(cr, dst.x, dy, dst.width, dst.height);
    cairo_clip(cr);
    bool scaled = dst.width != src.width || dst.height != src.height;
    if (scaled) {
        cairo_translate(cr, dst.x, dy);
        cairo_scale(cr, dst.width / src.width, dst.height / src.height);
        // After the move and the scale, one unit is one source pixel, and the offset puts the
        // source's top left corner on the destination's. A 50 wide source in a 100 wide
        // destination is scaled by 2.
        cairo_set_source_surface(cr, image->surface, -src.x, -sy);
        // Border pixels are repeated only if the source lies fully within the image. Otherwise the
        // part beyond the image would be smeared with them instead of staying transparent.
        bool inside = src.x >= 0 && sy >= 0 && src.x + src.width <= image->width && sy + src.height <= image->height;
        // Scaled edges take the border pixels rather than fading into transparency.
        if (inside) cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    } else {
        // At equal size no scale is needed: the image is shifted so that the source corner falls
        // on the destination corner.
        cairo_set_source_surface(cr, image->surface, dst.x - src.x, dy - sy);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (alpha >= 1)
        cairo_paint(cr);
    else
        cairo_paint_with_alpha(cr, std::max(0.0, alpha));
    cairo_restore(cr);
}

// Applies the paragraph style to the layout for a rectangle of the width; returns the horizontal
// offset Cairo must add (centring of unwrapped text is done here, as Pango centres only within a
// width it wraps to).
double ApplyStyle(TextLayout& t, const ParagraphStyle& style, float width) {
    PangoLayout* layout = t.layout;
    // Without flags text wraps, so a width is set for both wrapping and truncating; only clip
    // alone leaves the layout unlimited.
    if (style.truncate || !style.clip) {
        // Pango takes a width of -1 as no limit, so an unusable width becomes 0 and never a
        // negative number.
        pango_layout_set_width(layout, width > 0 && std::isfinite(width) ? int(width * PANGO_SCALE) : 0);
        if (style.truncate) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
        else
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);  // a long path breaks too
        if (style.centre) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        return 0;
    }
    if (!style.centre) return 0;
    double w, h;
    t.Size(w, h);
    // Text 150 wide in a width of 200 starts 25 in. Text 240 wide gives -20, so ShowText's clip
    // cuts it equally at both ends.
    return (width - w) / 2;
}

void ShowText(TextLayout& t, const ParagraphStyle& style, const Color& color, const Rect& rect) {
    cairo_t* cr = g_target;
    // Has to come before the text is shown, since it sets the layout's width, wrapping and
    // alignment.
    double offset = ApplyStyle(t, style, rect.width);
    double top = FlipY(rect.y, rect.height, g_targetHeight);
    cairo_save(cr);
    // Text beyond the rectangle is cut here whatever the style, including wrapped lines that run
    // past its bottom.
    cairo_rectangle(cr, rect.x, top, rect.width, rect.height);
    cairo_clip(cr);
    SetSource(cr, color);
    cairo_move_to(cr, rect.x + offset, top);
    pango_cairo_show_layout(cr, t.layout);
    cairo_restore(cr);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // A radius over half the shorter side would make the corners overlap: 8 in a box 10 wide
    // becomes 5.
    r = std::min({r, w / 2, h / 2});
    // Starts without a current point; otherwise the first arc would be joined by a line to
    // whatever was drawn before. The arcs then run clockwise from the top right, and Cairo adds
    // the straight sides between them.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

// The outer target is kept in this object, so nested targets must end in reverse order, as scoped
// objects do.
RenderTarget::RenderTarget(cairo_t* cr, double height) : m_previous(g_target), m_previousHeight(g_targetHeight) {
    g_target = cr;
    g_targetHeight = height;
}

RenderTarget::~RenderTarget() {
    g_target = m_previous;
    g_targetHeight = m_previousHeight;
}

ParagraphStyle ApplyFormatFlags(const TextFlags& flags) {
    ParagraphStyle style;
    style.truncate = Flag(flags, 3);
    // Truncation wins if both are set, so clip and truncate are never true together. Flag 2 has no
    // field here; DrawText reads it itself.
    style.clip = Flag(flags, 0) && !style.truncate;
    style.centre = Flag(flags, 1);
    return style;
}

int MapFontWeight(int32_t weight) {
    // For example 700 stays 700, while 350 and 950 both become 400.
    return weight >= 100 && weight <= 900 && weight % 100 == 0 ? weight : 400;
}

void DrawImage(Context, const Image* image, float x, float y, float width, float height) {
    // Needed before Paint's own check, because the image's size is read in the call below.
    if (!image) return;
    Paint(image, {x, y, width, height}, {0, 0, float(image->width), float(image->height)}, 1);
}

void DrawImage(Context, const Image* image, float x, float y, float width, float height, float sourceX,
               float sourceY, float sourceWidth, float sourceHeight) {
    Paint(image, {x, y, width, height}, {sourceX, sourceY, sourceWidth, sourceHeight}, 1);
}

void DrawPartialImage(Context context, const Image* image, float x, float y, float sourceX, float sourceY,
                      float sourceWidth, float sourceHeight, float width, float height) {
    DrawImage(context, image, x, y, width, height, sourceX, sourceY, sourceWidth, sourceHeight);
}

void DrawText(Context context, const std::string& text, const std::string& fontFamily, float size, int32_t weight,
              const Color& color, const Rect& rect, const TextFlags& flags, bool underline) {
    if (underline)
        DrawTextWithUnderline(context, text, fontFamily, size, weight, color, rect);
    else
        DrawText(context, text, fontFamily, size, weight, color, rect, flags, nullptr, Rect{}, nullptr);
}

void DrawText(Context context, const std::string& text, const std::string& fontFamily, float size, int32_t weight,
              const Color& color, const Rect& rect, const TextFlags& flags, const Image* image,
              const Rect& imageRect, const Color* outlineColor) {
    if (!g_target) return;
    ParagraphStyle style = ApplyFormatFlags(flags);
    TextLayout t(g_target, text, fontFamily, size, weight);
    Rect textRect = rect;
    float tw = 0, th = 0;
    bool measured = false;
    if (Flag(flags, 2)) {
        // Measured on a separate layout, as ShowText is about to put its width on t.
        GetTextDimensions(context, text, fontFamily, size, weight, flags, tw, th);
        measured = true;
        // Centres by the font's line height: in a rectangle 30 high with a line of 16, the text's
        // box moves up by 7. rect itself stays as given, as the image is placed from it.
        textRect.y += float((rect.height - t.lineHeight) / 2);
        textRect.height = th;
    }
    if (!text.empty()) ShowText(t, style, color, textRect);
    if (!image && !outlineColor) return;
    if (!measured) GetTextDimensions(context, text, fontFamily, size, weight, flags, tw, th);
    float contentWidth = tw, contentHeight = th;
    if (image) {
        // The image starts at the text's right edge, plus its own offset. Centred text 60 wide in
        // a width of 200 ends at (60 + 200) / 2 = 130; otherwise it ends at 60.
        float left = rect.x + imageRect.x + (style.centre ? (tw + rect.width) / 2 : tw);
        // The image fades with the text, as the text colour's alpha is its opacity.
        Paint(image, {left, rect.y + imageRect.y, imageRect.width, imageRect.height},
              {0, 0, float(image->width), float(image->height)}, color.a);
        // From the rectangle's left edge to the image's right edge, so the outline takes in both
        // and the gap between them.
        contentWidth = left - rect.x + imageRect.width;
        contentHeight = std::max<float>(imageRect.height, float(t.lineHeight));
    }
    if (outlineColor) {
        double h = contentHeight + 2;
        cairo_t* cr = g_target;
        cairo_save(cr);
        // The outline leaves 4 points on each side: with rect.x 10 and content 100 wide it runs
        // from 6 to 114.
        RoundedRect(cr, rect.x - 4, FlipY(textRect.y + 4, h, g_targetHeight), contentWidth + 8, h, 2);
        SetSource(cr, *outlineColor);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
}

void StrokeRoundedRect(Context, const Rect& rect, float radius, float lineWidth, const Color& color) {
    if (!g_target || !(rect.width > 0) || !(rect.height > 0)) return;
    cairo_t* cr = g_target;
    cairo_save(cr);
    // RoundedRect limits the radius, so a large one gives fully round ends.
    RoundedRect(cr, rect.x, FlipY(rect.y, rect.height, g_targetHeight), rect.width, rect.height, radius);
    SetSource(cr, color);
    cairo_set_line_width(cr, lineWidth);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void DrawTextWithUnderline(Context, const std::string& text, const std::string& fontFamily, float size,
                           int32_t weight, const Color& color, const Rect& rect) {
    if (!g_target || text.empty()) return;
    TextLayout t(g_target, text, fontFamily, size, weight);
    // Beside the layout's own attributes, which keep a broken word free of hyphens.
    PangoAttrList* attrs = pango_attr_list_copy(pango_layout_get_attributes(t.layout));
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(t.layout, attrs);
    pango_attr_list_unref(attrs);
    // The default style wraps the text to the rectangle's width, aligned left.
    ShowText(t, ParagraphStyle{}, color, rect);
}

void GetTextDimensions(Context, const std::string& text, const std::string& fontFamily, float size, int32_t weight,
                       const TextFlags&, float& width, float& height) {
    // Works outside a render too, through the measuring context. ApplyStyle is not called, so
    // lines break only where the text itself has line breaks.
    TextLayout t(g_target ? g_target : MeasuringContext(), text, fontFamily, size, weight);
    double w, h;
    t.Size(w, h);
    width = float(w);
    height = float(h);
}

}  // namespace platform
