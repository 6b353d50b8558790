// The drawing layer on real Cairo image surfaces, with PNG fixtures written by python3.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/Drawing.h"
#include "support/Canvas.h"

using drawtest::Canvas;
using drawtest::Fixtures;
using drawtest::Pixel;

namespace {

const platform::Color kBlack{0, 0, 0, 1};

bool Near(Pixel p, int r, int g, int b, int a, int tolerance = 2) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance &&
           std::abs(p.a - a) <= tolerance;
}

TEST(DrawImage, LandsInItsRectangleUprightThroughTheFlip) {
    Fixtures fx;
    fx.Png("halves.png", 10, 10, "halves ff0000ff 0000ffff");
    const platform::Image* image = platform::LoadImage("halves.png");
    ASSERT_NE(image, nullptr);
    Canvas canvas(100, 80);
    // Bottom-left (10, 20), 40 x 20: Cairo rows 80 - 20 - 20 = 40 to 59.
    platform::DrawImage(nullptr, image, 10, 20, 40, 20);
    EXPECT_TRUE(Near(canvas.At(10, 40), 255, 0, 0, 255));  // the image's top row stays on top
    EXPECT_TRUE(Near(canvas.At(49, 46), 255, 0, 0, 255));
    EXPECT_TRUE(Near(canvas.At(10, 53), 0, 0, 255, 255));
    EXPECT_TRUE(Near(canvas.At(49, 59), 0, 0, 255, 255));
    for (auto [x, y] : {std::pair{9, 45}, {50, 45}, {20, 39}, {20, 60}})
        EXPECT_EQ(canvas.At(x, y).a, 0) << x << "," << y;
}

TEST(DrawImage, SourceRectanglesAndPartialImages) {
    Fixtures fx;
    fx.Png("columns.png", 100, 10, "columns");
    fx.Png("halves.png", 10, 10, "halves ff0000ff 0000ffff");
    const platform::Image* columns = platform::LoadImage("columns.png");
    Canvas canvas(200, 50);
    // Columns 30..59 of the image at their own scale at x = 0.
    platform::DrawPartialImage(nullptr, columns, 0, 0, 30, 0, 30, 10, 30, 10);
    EXPECT_EQ(canvas.At(0, 45).r, 30);
    EXPECT_EQ(canvas.At(29, 45).r, 59);
    EXPECT_EQ(canvas.At(30, 45).a, 0);
    // A source rectangle counts from the image's bottom edge: its lower half is the blue one.
    platform::DrawImage(nullptr, platform::LoadImage("halves.png"), 100, 0, 10, 10, 0, 0, 10, 5);
    EXPECT_TRUE(Near(canvas.At(100, 43), 0, 0, 255, 255));
    EXPECT_TRUE(Near(canvas.At(109, 49), 0, 0, 255, 255));
    EXPECT_EQ(canvas.At(105, 39).a, 0);
}

TEST(DrawImage, NothingWithoutImageTargetOrSize) {
    Fixtures fx;
    fx.Png("red.png", 4, 4, "solid ff0000ff");
    const platform::Image* red = platform::LoadImage("red.png");
    platform::DrawImage(nullptr, red, 0, 0, 4, 4);  // no target: nothing, no crash
    Canvas canvas(20, 20);
    platform::DrawImage(nullptr, nullptr, 0, 0, 20, 20);
    platform::DrawImage(nullptr, red, 0, 0, 0, 20);
    platform::DrawImage(nullptr, red, 0, 0, -5, 20);
    platform::DrawPartialImage(nullptr, red, 0, 0, 0, 0, 0, 4, 4, 4);
    int l, t, r, b;
    EXPECT_FALSE(canvas.InkBox(l, t, r, b));
}

TEST(LoadImage, CachesHitsAndMissesForTheLifeOfTheProcess) {
    Fixtures fx;
    EXPECT_EQ(platform::LoadImage("late.png"), nullptr);
    fx.Png("late.png", 2, 2, "solid 00ff00ff");
    EXPECT_EQ(platform::LoadImage("late.png"), nullptr);  // a miss stays a miss
    fx.Png("here.png", 3, 2, "solid 00ff00ff");
    const platform::Image* here = platform::LoadImage("here.png");
    ASSERT_NE(here, nullptr);
    EXPECT_EQ(here->width, 3);
    EXPECT_EQ(here->height, 2);
    std::filesystem::remove(fx.Folder() + "/here.png");
    EXPECT_EQ(platform::LoadImage("here.png"), here);
    // No extension: a resource without a type.
    fx.Png("plain", 2, 2, "solid 00ff00ff");
    EXPECT_NE(platform::LoadImage("plain"), nullptr);
    // Not PNG data: none.
    std::ofstream(fx.Folder() + "/bad.png") << "not an image";
    EXPECT_EQ(platform::LoadImage("bad.png"), nullptr);
}

// Text: ink of black text on a transparent surface.
struct Ink {
    int left, top, right, bottom;
};

Ink InkOf(Canvas& canvas) {
    Ink ink{};
    EXPECT_TRUE(canvas.InkBox(ink.left, ink.top, ink.right, ink.bottom, 40));
    return ink;
}

TEST(DrawText, InkedInsideItsRectangleAndCentred) {
    platform::Rect rect{20, 10, 200, 40};  // Cairo rows 100 - 10 - 40 = 50 to 89
    {
        Canvas canvas(300, 100);
        platform::DrawText(nullptr, "Wide words", "Noto Sans", 16, 400, kBlack, rect, {}, false);
        Ink ink = InkOf(canvas);
        EXPECT_GE(ink.left, 20);
        EXPECT_LE(ink.right, 219);
        EXPECT_GE(ink.top, 50);
        EXPECT_LE(ink.bottom, 89);
        EXPECT_LT(ink.top, 50 + 10);  // drawn from the rectangle's top
    }
    for (const platform::TextFlags& flags : {platform::TextFlags{false, true}, platform::TextFlags{true, true},
                                             platform::TextFlags{false, true, true}}) {
        Canvas canvas(300, 100);
        platform::DrawText(nullptr, "Centred", "Noto Sans", 16, 400, kBlack, rect, flags, false);
        Ink ink = InkOf(canvas);
        float middle = (ink.left + ink.right + 1) / 2.0f;
        EXPECT_NEAR(middle, 20 + 100, 1.0) << flags.size();
        if (flags.size() > 2) {
            // Vertically: the line box sits in the middle of the rectangle.
            float lineMiddle = (ink.top + ink.bottom + 1) / 2.0f;
            EXPECT_NEAR(lineMiddle, 50 + 20, 4);
        }
    }
}

TEST(DrawText, ClipTruncateAndWrap) {
    const std::string text = "alpha beta gamma delta epsilon zeta eta theta iota kappa";
    platform::Rect rect{0, 0, 120, 100};
    auto draw = [&](platform::TextFlags flags) {
        Canvas canvas(200, 100);
        platform::DrawText(nullptr, text, "Noto Sans", 14, 400, kBlack, rect, flags, false);
        return InkOf(canvas);
    };
    Ink clipped = draw({true});
    Ink truncated = draw({false, false, false, true});
    Ink both = draw({true, false, false, true});
    Ink wrapped = draw({});
    EXPECT_LE(clipped.right, 119);
    EXPECT_LE(truncated.right, 119);
    EXPECT_LT(clipped.bottom - clipped.top, 25);  // one line
    EXPECT_LT(truncated.bottom - truncated.top, 25);
    EXPECT_GT(wrapped.bottom - wrapped.top, 40);  // several lines
    // The middle is cut: the truncated line ends with the text's last word, short of the edge or
    // at it, while the clipped one runs into the edge mid-word. Flag 3 wins over flag 0.
    EXPECT_EQ(both.right, truncated.right);
    EXPECT_EQ(both.bottom, truncated.bottom);
    platform::ParagraphStyle style = platform::ApplyFormatFlags({true, false, false, true});
    EXPECT_TRUE(style.truncate);
    EXPECT_FALSE(style.clip);
}

// A word too long for its line (a path) breaks between its characters and nothing is added at the
// break: a reader copying the path by eye must not meet a hyphen that is not in it.
TEST(DrawText, AWordBrokenAcrossLinesGainsNoHyphen) {
    // Only "I": every line ends with the top of a letter, where a hyphen would end it with a dash
    // at mid-height.
    const std::string text(90, 'I');
    const platform::Rect rect{0, 0, 100, 200};
    Canvas plain(200, 200), underlined(200, 200);  // the last one made is the target
    platform::DrawText(nullptr, text, "Noto Sans", 16, 400, kBlack, rect, {}, true);
    {
        platform::RenderTarget t(plain.Cairo(), 200);
        platform::DrawText(nullptr, text, "Noto Sans", 16, 400, kBlack, rect, {}, false);
    }
    auto inked = [](Canvas& c, int x, int y) { return c.At(x, y).a > 40; };
    std::vector<std::pair<int, int>> lines;  // the rows of each line, top to bottom
    for (int y = 0; y < plain.Height(); ++y) {
        bool any = false;
        for (int x = 0; x < plain.Width() && !any; ++x) any = inked(plain, x, y);
        if (!any) continue;
        if (!lines.empty() && lines.back().second == y - 1)
            lines.back().second = y;
        else
            lines.emplace_back(y, y);
    }
    ASSERT_GE(lines.size(), 3u);  // wrapped
    for (auto [top, bottom] : lines) {
        int right = -1;
        for (int x = 0; x < plain.Width(); ++x)
            for (int y = top; y <= bottom; ++y)
                if (inked(plain, x, y)) right = x;
        bool reachesTop = false;
        for (int y = top; y <= top + (bottom - top) / 4; ++y) reachesTop = reachesTop || inked(plain, right, y);
        EXPECT_TRUE(reachesTop) << "the line at row " << top << " ends low, at column " << right;
        // Underlined, the line ends where it ends plain: no hyphen after it either.
        int underlinedRight = -1;
        for (int x = 0; x < underlined.Width(); ++x)
            for (int y = top; y <= bottom + 4 && y < underlined.Height(); ++y)
                if (inked(underlined, x, y)) underlinedRight = x;
        EXPECT_LE(underlinedRight, right + 1) << "the line at row " << top;
    }
}

TEST(DrawText, EllipsizedMiddleKeepsBothEnds) {
    // "I" at both ends and "W" in the middle: the ends survive truncation, ink reaches both sides.
    const std::string text = "IIII" + std::string(80, 'W') + "IIII";
    Canvas canvas(200, 40);
    platform::DrawText(nullptr, text, "Noto Sans", 14, 400, kBlack, {0, 0, 150, 40}, {false, false, false, true},
                       false);
    Ink ink = InkOf(canvas);
    EXPECT_LE(ink.left, 4);
    EXPECT_GE(ink.right, 150 - 30);
    EXPECT_LE(ink.right, 149);
}

TEST(DrawText, UnderlineAddsARowBelowTheGlyphs) {
    platform::Rect rect{0, 0, 200, 40};
    Canvas plain(200, 40), underlined(200, 40);
    {
        platform::RenderTarget t(plain.Cairo(), 40);
        platform::DrawText(nullptr, "acemnorsuvwxz", "Noto Sans", 16, 400, kBlack, rect, {}, false);
    }
    {
        platform::RenderTarget t(underlined.Cairo(), 40);
        platform::DrawText(nullptr, "acemnorsuvwxz", "Noto Sans", 16, 400, kBlack, rect, {}, true);
    }
    Ink a = InkOf(plain), b = InkOf(underlined);
    EXPECT_GT(b.bottom, a.bottom);
    // The line runs under the whole word.
    int row = b.bottom;
    int inked = 0;
    for (int x = a.left; x <= a.right; ++x) inked += underlined.At(x, row).a > 40;
    EXPECT_GE(inked, (a.right - a.left) * 9 / 10);
}

TEST(DrawText, ImageAfterTheTextAndTheOutline) {
    Fixtures fx;
    fx.Png("dot.png", 6, 6, "solid ff0000ff");
    const platform::Image* dot = platform::LoadImage("dot.png");
    float tw = 0, th = 0;
    platform::GetTextDimensions(nullptr, "Help", "Noto Sans", 16, 400, {}, tw, th);
    ASSERT_GT(tw, 10);
    platform::Rect rect{20, 20, 200, 30};
    platform::Color border{0, 0.5, 0, 1};
    for (bool centred : {false, true}) {
        Canvas canvas(300, 100);
        platform::TextFlags flags{false, centred};
        platform::DrawText(nullptr, "Help", "Noto Sans", 16, 400, kBlack, rect, flags, dot, {5, 2, 6, 6}, &border);
        float left = 20 + 5 + (centred ? (tw + 200) / 2 : tw);
        int x = int(std::ceil(left)) + 1;
        // Bottom 20 + 2 = 22: Cairo rows 100 - 22 - 6 = 72 to 77.
        EXPECT_TRUE(Near(canvas.At(x, 74), 255, 0, 0, 255, 40)) << centred;
        EXPECT_EQ(canvas.At(int(left) - 2, 74).r, 0) << centred;
        // The outline's left edge at x = 16 and its bottom at y = text rect y + 4 = 24 (row 76).
        Pixel edge = canvas.At(16, 70);
        EXPECT_GT(edge.a, 60) << centred;
        EXPECT_GT(edge.g, 60) << centred;
        EXPECT_GT(canvas.At(30, 76).a, 60) << centred;
        EXPECT_EQ(canvas.At(30, 79).a, 0) << centred;
    }
}

TEST(Fonts, ValidFamiliesAndWeights) {
    EXPECT_TRUE(platform::IsValidFont("Noto Sans"));
    EXPECT_FALSE(platform::IsValidFont("Quillmoor Gothic Nonexistent"));
    EXPECT_FALSE(platform::IsValidFont(""));
    for (auto [in, out] : {std::pair{100, 100}, {400, 400}, {450, 400}, {900, 900}, {1000, 400}, {0, 400}, {-100, 400}})
        EXPECT_EQ(platform::MapFontWeight(in), out) << in;
}

TEST(Keys, MapsOfKeysAndModifiers) {
    const std::pair<uint32_t, int32_t> keys[] = {
        {GDK_KEY_Escape, 0}, {GDK_KEY_Tab, 1},  {GDK_KEY_ISO_Left_Tab, 1}, {GDK_KEY_Return, 2}, {GDK_KEY_KP_Enter, 2},
        {GDK_KEY_space, 3},  {GDK_KEY_Up, 4},   {GDK_KEY_Left, 5},         {GDK_KEY_Down, 6},   {GDK_KEY_Right, 7},
        {GDK_KEY_F1, -1},    {GDK_KEY_a, -1},   {0, -1}};
    for (auto [in, out] : keys) EXPECT_EQ(platform::ConvertKeyCode(in), out) << in;
    EXPECT_EQ(platform::ConvertKeyModifiers(GDK_SHIFT_MASK | GDK_SUPER_MASK), 3u);
    EXPECT_EQ(platform::ConvertKeyModifiers(GDK_LOCK_MASK), 0u);
    EXPECT_EQ(platform::ConvertKeyModifiers(GDK_MOD1_MASK | GDK_CONTROL_MASK | GDK_BUTTON1_MASK), 12u);
}

TEST(AssetNames, KnownScreensAndTheRest) {
    const std::pair<const char*, const char*> names[] = {
        {"bootstrap", "screen.bootstrap"}, {"install", "screen.install"}, {"splash", "screen.splash"},
        {"interstitial", "screen.interstitial"}, {"options", "screen.options"}, {"language", "screen.error"},
        {"", "screen.error"}, {"Splash", "screen.error"}};
    for (auto [in, out] : names) EXPECT_STREQ(platform::ConvertAssetName(in), out) << in;
    EXPECT_STREQ(platform::ConvertAssetName(nullptr), "screen.error");
}

}  // namespace
