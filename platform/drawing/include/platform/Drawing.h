// The thin drawing layer of the custom-drawn window. Rectangles are x, y, width, height in window
// points with the origin at the bottom left; colours are red, green, blue, alpha from 0 to 1.
// Everything draws into the current render target (RenderTarget), set for one render by the
// shell's draw handler or by a test's image surface; without one, drawing does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace platform {

// The graphics context argument of the drawing functions; not used, drawing goes to the current
// render target.
using Context = void*;

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
};
struct Color {
    float r = 0, g = 0, b = 0, a = 0;
};

// A loaded image; owned by the image cache for the life of the process.
struct Image {
    cairo_surface_t* surface = nullptr;
    int width = 0;
    int height = 0;
};

// Sets the current target for its lifetime: a Cairo context whose surface is height points tall
// (the bottom-left coordinates become Cairo's top-left ones by that height). Targets nest; the
// previous one comes back at the end.
class RenderTarget {
public:
    RenderTarget(cairo_t* cr, double height);
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

private:
    cairo_t* m_previous;
    double m_previousHeight;
};

// Text layout flags by position: 0 clip (no wrapping), 1 centre horizontally, 2 centre vertically,
// 3 truncate in the middle. Missing positions are false.
using TextFlags = std::vector<bool>;

struct ParagraphStyle {
    bool clip = false;      // one line, cut at the rectangle's edge
    bool centre = false;    // centred horizontally
    bool truncate = false;  // one line, ellipsized in the middle
};
ParagraphStyle ApplyFormatFlags(const TextFlags& flags);

// The whole image into the rectangle, source-over at full opacity. A null image draws nothing.
void DrawImage(Context, const Image* image, float x, float y, float width, float height);
// The source rectangle (in the image's points, origin at its bottom left) into the rectangle.
void DrawImage(Context, const Image* image, float x, float y, float width, float height,
               float sourceX, float sourceY, float sourceWidth, float sourceHeight);
void DrawPartialImage(Context, const Image* image, float x, float y, float sourceX, float sourceY,
                      float sourceWidth, float sourceHeight, float width, float height);

// Underlined: DrawTextWithUnderline, which ignores the flags; otherwise the full form without
// image and outline.
void DrawText(Context, const std::string& text, const std::string& fontFamily, float size, int32_t weight,
              const Color& color, const Rect& rect, const TextFlags& flags, bool underline);
// The full form: an optional image after the text and an optional outline around both.
void DrawText(Context, const std::string& text, const std::string& fontFamily, float size, int32_t weight,
              const Color& color, const Rect& rect, const TextFlags& flags, const Image* image,
              const Rect& imageRect, const Color* outlineColor);
void DrawTextWithUnderline(Context, const std::string& text, const std::string& fontFamily, float size,
                           int32_t weight, const Color& color, const Rect& rect);
// The outline of a rounded rectangle, the line centred on the rectangle's edge.
void StrokeRoundedRect(Context, const Rect& rect, float radius, float lineWidth, const Color& color);
// The size the text takes in that font with the paragraph settings of the flags (wrapping text
// is measured without a width limit).
void GetTextDimensions(Context, const std::string& text, const std::string& fontFamily, float size,
                       int32_t weight, const TextFlags& flags, float& width, float& height);

// The font family is installed (fontconfig).
bool IsValidFont(const std::string& familyName);
// The Pango weight of a layout weight: 100 to 900 in steps of 100 as they are, others 400.
int MapFontWeight(int32_t weight);

// The image of a bundle resource named "<name>" ("<name without extension>" of type "<extension>"),
// loaded once per process (PNG; other types and missing files give none) and cached, a miss too.
// Any thread.
const Image* LoadImage(const std::string& name);
// Where LoadImage looks for a resource of a name and a type; null restores the default (the main
// bundle's resource, platform/bundle.h). For tools and tests.
using ResourceLocator = std::string (*)(const std::string& name, const std::string& type);
void SetImageResourceLocator(ResourceLocator locator);
// Forgets every cached image (tests only: handles given out before become invalid).
void ResetImageCacheForTesting();

// GDK key values and modifier states to the widget library's keys (-1 for others) and bits.
int32_t ConvertKeyCode(uint32_t keyval);
uint32_t ConvertKeyModifiers(uint32_t state);

// The layout resource name of a known screen name; "screen.error" for every other.
const char* ConvertAssetName(const char* name);

}  // namespace platform
