// Controls of the widget library: mouse dispatch, looks by state, keys, drawing of progress and
// status controls on real image surfaces, zone messages.
#include <gtest/gtest.h>

#include <cmath>

#include "UI/Layout.h"
#include "UI/Screen.h"
#include "UI/Widgets.h"
#include "support/Canvas.h"

using drawtest::Canvas;
using drawtest::Fixtures;

namespace {

// Runs before each test that uses this fixture. The localization hook wraps its argument in angle
// brackets, so a test can tell localized text from raw text; the lookup hook hands names back
// unchanged. Because both are set anew each time, a test may replace one without affecting the
// next.
struct Hooks : ::testing::Test {
    void SetUp() override {
        ui::SetLocalizationCallback([](const std::string& s) { return "<" + s + ">"; });
        ui::SetResourceLookupCallback([](const std::string& s) { return s; });
    }
};

// Overrides only OnClick, so the count shows when the base layer's own mouse and key handling
// decides that a click happened.
struct Counting : ui::Layer {
    int clicks = 0;
    void OnClick() override { ++clicks; }
};

// Appends to the end of the screen's list, and the order matters: of two visible controls under
// the pointer, the one added later gets the mouse. The list holds the same raw pointer that is
// returned, so the tests do not delete it.
template <class T>
T* Add(ui::Screen& screen, ui::Rect bounds) {
    auto* c = new T;
    c->m_bounds = bounds;
    screen.m_controls.push_back(c);
    return c;
}

using WidgetTest = Hooks;

TEST_F(WidgetTest, MouseGoesToTheTopmostVisibleControl) {
    ui::Screen screen("screen.test");
    auto* under = Add<Counting>(screen, {0, 0, 100, 100});
    auto* over = Add<Counting>(screen, {50, 50, 100, 100});
    // Added last and covering each point used below, this control would take all the presses if
    // hit testing ignored m_visible.
    auto* hidden = Add<Counting>(screen, {0, 0, 200, 200});
    hidden->m_visible = false;
    // The point lies in both visible controls, 0 to 100 and 50 to 150, so only the order in the
    // list decides.
    screen.MouseDown(60, 60);
    screen.MouseUp(60, 60);
    EXPECT_EQ(over->clicks, 1);
    EXPECT_EQ(under->clicks, 0);
    screen.MouseDown(10, 10);
    screen.MouseUp(10, 10);
    EXPECT_EQ(under->clicks, 1);
    // Right and top edges are outside.
    screen.MouseDown(150, 60);
    // 150 = 50 + 100 is the first x beyond the upper control, and the lower one ends at 100. A
    // press that hits nothing leaves the pressed control as it was, so the null pointer also shows
    // that the last MouseUp let go of it.
    EXPECT_EQ(screen.m_pressedControl, nullptr);
    EXPECT_EQ(hidden->clicks, 0);
}

TEST_F(WidgetTest, TheFrameIsDraggedByItsBoxOnly) {
    ui::Screen screen("screen.test");
    auto* frame = Add<ui::Frame>(screen, {0, 0, 400, 300});
    // The box covers y 260 to 300, the top strip of the frame, as y grows upward. A press at y 100
    // is inside the frame's bounds and still must not start a drag.
    frame->m_box = {0, 260, 400, 40};
    std::vector<std::pair<float, float>> drags;
    frame->m_onDrag = [&](float x, float y) { drags.emplace_back(x, y); };
    screen.MouseDown(10, 100);  // below the box: no hit
    screen.MouseDragged(20, 100);
    EXPECT_TRUE(drags.empty());
    screen.MouseDown(10, 270);
    // The callback gets the pointer's position, not the distance moved: the press at (10, 270)
    // followed by this drag gives (30, 280), not (20, 10).
    screen.MouseDragged(30, 280);
    screen.MouseDragged(500, 500);  // the pressed control follows outside its bounds
    screen.MouseUp(500, 500);
    screen.MouseDragged(40, 280);  // released: no more drags
    EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{30, 280}, {500, 500}}));
}

TEST_F(WidgetTest, MouseUpOutsideReachesThePressedButtonWithoutClicking) {
    ui::Screen screen("screen.test");
    auto* button = Add<ui::Button>(screen, {10, 10, 50, 20});
    // A new button starts out disabled and would ignore the mouse, so it has to be enabled first.
    button->m_state = ui::BUTTONSTATE_UP;
    int clicks = 0;
    button->m_onClick = [&](ui::Button*) { ++clicks; };
    screen.MouseEntered(20, 20);
    EXPECT_EQ(button->m_state, ui::BUTTONSTATE_HOVER);
    screen.MouseDown(20, 20);
    EXPECT_EQ(button->m_state, ui::BUTTONSTATE_DOWN);
    screen.MouseDown(300, 300);  // outside everything: the pressed control stays
    EXPECT_EQ(screen.m_pressedControl, button);
    // The release goes to the pressed button although the pointer is elsewhere. Without that the
    // button would stay down; the click is left out because the point is outside its bounds.
    screen.MouseUp(300, 300);
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(button->m_pressed);
    // Hovering ends only with the exit event, not with a release outside, so the button goes back
    // to HOVER here and reaches UP after MouseExited.
    EXPECT_EQ(button->m_state, ui::BUTTONSTATE_HOVER);
    screen.MouseExited(300, 300);
    EXPECT_EQ(button->m_state, ui::BUTTONSTATE_UP);
    // No MouseEntered comes before this press, so the button is not hovered and the release takes
    // it to UP rather than HOVER.
    screen.MouseDown(20, 20);
    screen.MouseUp(20, 20);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(button->m_state, ui::BUTTONSTATE_UP);
}

// The state is never set here: the test relies on a new button being disabled. Mouse and key
// events must neither click it nor change its state, while focus is still accepted and picks
// another image.
TEST_F(WidgetTest, DisabledButtonsIgnoreInputButShowFocus) {
    ui::Button button;
    int clicks = 0;
    button.m_onClick = [&](ui::Button*) { ++clicks; };
    button.m_bounds = {0, 0, 10, 10};
    button.OnMouseEntered(1, 1);
    EXPECT_FALSE(button.m_hovered);
    // Set by hand because a disabled button refuses to become hovered. It gives OnMouseExited
    // something to clear, which must work in the disabled state too, or a button disabled under
    // the pointer would stay hovered.
    button.m_hovered = true;
    button.OnMouseDown(1, 1);
    button.OnMouseUp(1, 1);
    button.OnKeyDown(ui::KEY_RETURN, 0);
    button.OnKeyUp(ui::KEY_RETURN, 0);
    button.SetFocus(true);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button.m_state, ui::BUTTONSTATE_DISABLED);
    EXPECT_FALSE(button.m_pressed);
    button.OnMouseExited(20, 20);
    EXPECT_FALSE(button.m_hovered);
    // Focused and unfocused disabled looks differ.
    Fixtures fx;
    fx.Png("disabled.png", 4, 4, "solid ff0000ff");
    fx.Png("disabled_focused.png", 4, 4, "solid 00ff00ff");
    button.m_images[ui::Button::IMAGE_DISABLED] = platform::LoadImage("disabled.png");
    button.m_images[ui::Button::IMAGE_DISABLED_FOCUSED] = platform::LoadImage("disabled_focused.png");
    // Each pass draws on a fresh canvas, so the first look cannot show through in the second. Red
    // alone means the plain disabled image, green alone the focused one.
    for (bool focused : {false, true}) {
        Canvas canvas(10, 10);
        button.m_focused = focused;
        button.Render(nullptr);
        EXPECT_EQ(canvas.At(5, 5).r, focused ? 0 : 255);
        EXPECT_EQ(canvas.At(5, 5).g, focused ? 255 : 0);
    }
}

TEST_F(WidgetTest, AClickThatDisablesTheButtonKeepsItDisabled) {
    ui::Button button;
    button.m_bounds = {0, 0, 10, 10};
    button.m_state = ui::BUTTONSTATE_UP;
    // The handler runs inside OnMouseUp while the button is still hovered. If OnMouseUp set the
    // state from the hover flag after the call, the result would be HOVER and the handler's change
    // would be lost.
    button.m_onClick = [](ui::Button* b) { b->m_state = ui::BUTTONSTATE_DISABLED; };
    button.OnMouseEntered(1, 1);
    button.OnMouseDown(1, 1);
    button.OnMouseUp(1, 1);
    EXPECT_EQ(button.m_state, ui::BUTTONSTATE_DISABLED);
}

// The three kinds answer at different moments: a button goes down with the key and clicks on its
// release, a link clicks as soon as the key goes down, and a plain layer clicks on release.
TEST_F(WidgetTest, ReturnAndSpacePressButtonsLinksAndLayers) {
    for (int32_t key : {ui::KEY_RETURN, ui::KEY_SPACE}) {
        ui::Button button;
        button.m_state = ui::BUTTONSTATE_UP;
        int buttonClicks = 0;
        button.m_onClick = [&](ui::Button*) { ++buttonClicks; };
        button.OnKeyDown(key, 0);
        EXPECT_EQ(button.m_state, ui::BUTTONSTATE_DOWN);
        EXPECT_EQ(buttonClicks, 0);
        button.OnKeyUp(key, 0);
        EXPECT_EQ(buttonClicks, 1);
        EXPECT_EQ(button.m_state, ui::BUTTONSTATE_UP);

        ui::Link link;
        int linkClicks = 0;
        link.m_onClick = [&](ui::Link*) { ++linkClicks; };
        link.OnKeyDown(key, 0);
        EXPECT_EQ(linkClicks, 1);
        link.OnKeyUp(key, 0);
        // The count must stay at 1: a link that also answered the release would open twice for one
        // key stroke.
        EXPECT_EQ(linkClicks, 1);

        Counting layer;
        layer.OnKeyDown(key, 0);
        EXPECT_EQ(layer.clicks, 0);
        layer.OnKeyUp(key, 0);
        EXPECT_EQ(layer.clicks, 1);
    }
    // Key codes other than return and space, a negative one included, must not count as a click.
    Counting layer;
    layer.OnKeyUp(ui::KEY_TAB, 0);
    layer.OnKeyUp(-1, 0);
    EXPECT_EQ(layer.clicks, 0);
}

// HILIGHT has two sources, the pointer over the link and the focus. The link falls back to NORMAL
// only when neither holds.
TEST_F(WidgetTest, LinkStatesFollowMouseAndFocus) {
    ui::Link link;
    link.m_bounds = {0, 0, 50, 10};
    int clicks = 0;
    link.m_onClick = [&](ui::Link*) { ++clicks; };
    link.OnMouseEntered(1, 1);
    EXPECT_EQ(link.m_state, ui::LINKSTATE_HILIGHT);
    link.OnMouseDown(1, 1);
    EXPECT_EQ(link.m_state, ui::LINKSTATE_DOWN);
    link.OnMouseUp(1, 1);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(link.m_state, ui::LINKSTATE_HILIGHT);
    link.OnMouseExited(100, 100);
    EXPECT_EQ(link.m_state, ui::LINKSTATE_NORMAL);
    // The pointer has left by now, so the highlight comes from the focus alone.
    link.SetFocus(true);
    EXPECT_EQ(link.m_state, ui::LINKSTATE_HILIGHT);
    link.OnMouseDown(1, 1);
    // x 90 is beyond the width of 50. The press ends without a click, and the state returns to
    // HILIGHT, not NORMAL, because the link still has the focus.
    link.OnMouseUp(90, 1);  // outside: no click
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(link.m_state, ui::LINKSTATE_HILIGHT);
    // The click counted above does not by itself mark the link as visited.
    EXPECT_FALSE(link.m_visited);
}

// A label with an empty m_text may get its text at run time, so a later Localize must not wipe it.
// The face follows a similar rule: an empty m_face takes the current font face, a set one wins.
TEST_F(WidgetTest, LocalizeKeepsWrittenTextForAnEmptyLayoutText) {
    ui::Label label;
    label.m_localizedText = "written by the controller";
    label.Localize();
    EXPECT_EQ(label.m_localizedText, "written by the controller");
    EXPECT_EQ(label.m_fontFace, ui::CurrentFontFace());
    label.m_text = "{Key}";
    label.m_face = "Serif Face";
    label.Localize();
    // The hook receives the text with its braces; Localize does not strip them.
    EXPECT_EQ(label.m_localizedText, "<{Key}>");
    EXPECT_EQ(label.m_fontFace, "Serif Face");
    ui::Link link;
    link.m_url = "{HelpUrl}";
    link.Localize();
    EXPECT_EQ(link.m_localizedUrl, "<{HelpUrl}>");
}

TEST_F(WidgetTest, MissingCallbacksAreAProgrammingError) {
    ui::SetLocalizationCallback(nullptr);
    ui::Label label;
    // The text must not be empty, so that Localize really has to call the callback. Calling an
    // empty std::function throws std::bad_function_call.
    label.m_text = "x";
    EXPECT_THROW(label.Localize(), std::bad_function_call);
}

// The focused control is ringed 2 to 4 points outside its bounds, and nothing is drawn when the
// focus is elsewhere (a button without images or caption draws nothing itself).
TEST_F(WidgetTest, TheFocusedControlIsRingedOutsideItsBounds) {
    ui::Screen screen{"screen.test"};
    auto* button = Add<ui::Button>(screen, {20, 20, 40, 20});
    // Being in the focus chain does not give a control the focus, so the first rendering must stay
    // blank. ResetFocus below moves the focus to the button.
    screen.m_focusChain.Insert(0, button);
    int l, t, r, b;
    {
        Canvas canvas(100, 60);
        screen.Render(nullptr);
        EXPECT_FALSE(canvas.InkBox(l, t, r, b));
    }
    screen.m_focusChain.ResetFocus();
    {
        Canvas canvas(100, 60);
        screen.Render(nullptr);
        ASSERT_TRUE(canvas.InkBox(l, t, r, b));
        // The bounds in top-left pixels: x 20 to 60, y 20 to 40.
        EXPECT_NEAR(l, 14, 1);
        // InkBox reports inclusive pixels. The ring's outer edge is 6 points from the bounds: 20 -
        // 6 = 14 at the left and top, 60 + 6 - 1 = 65 at the right, 40 + 6 - 1 = 45 at the bottom,
        // each give or take one pixel.
        EXPECT_NEAR(t, 14, 1);
        EXPECT_NEAR(r, 65, 1);
        EXPECT_NEAR(b, 45, 1);
        // Row 15 crosses the ring above the button, five rows over its top row 20. Rows 17, 20 and
        // 30 of the same column must stay clear, which shows a ring and not a filled box.
        const drawtest::Pixel ring = canvas.At(40, 15);
        EXPECT_GT(ring.a, 200);
        EXPECT_GT(ring.b, ring.r);  // light blue
        EXPECT_EQ(canvas.At(40, 30).a, 0);
        EXPECT_EQ(canvas.At(40, 20).a, 0);  // 4 points clear of the bounds, so of the glyphs in them
        EXPECT_EQ(canvas.At(40, 17).a, 0);
    }
    screen.DropFocus();
    Canvas canvas(100, 60);
    screen.Render(nullptr);
    EXPECT_FALSE(canvas.InkBox(l, t, r, b));
}

// A text wider than its room keeps its start and end around "…"; the reader gets the whole text.
TEST_F(WidgetTest, ALongTextIsShortenedInItsMiddle) {
    ui::Label label;
    label.m_size = 15;
    label.m_fontFace = "Noto Sans";
    // Measures with the label's own face, size and layout, so the result can be compared with the
    // room the label was given.
    const auto width = [&](const std::string& text) {
        float w = 0, h = 0;
        platform::GetTextDimensions(nullptr, text, label.m_fontFace, label.m_size, 0, label.m_layout, w, h);
        return w;
    };
    // 115 characters but 116 bytes, as the "ü" takes two in UTF-8. A cut made by bytes could split
    // it.
    const std::string path =
        "/home/user/" + std::string(40, 'a') + "/Spiele für alle/" + std::string(40, 'b') + "/Parlon";
    // A text that fits is kept as it is, and the description stays empty because nothing is hidden
    // from the reader.
    label.SetTextShortenedInMiddle("/tmp/Parlon", 200);
    EXPECT_EQ(label.m_localizedText, "/tmp/Parlon");
    EXPECT_EQ(label.m_accessibleDescription, "");
    for (float room : {200.f, 320.f, 520.f}) {
        label.SetTextShortenedInMiddle(path, room);
        const std::string& shown = label.m_localizedText;
        const size_t cut = shown.find("\u2026");
        ASSERT_NE(cut, std::string::npos) << shown;
        EXPECT_LE(width(shown), room);
        // The lower bound matters as much as the upper one: a label showing just "…" would pass
        // all the other checks in this loop.
        EXPECT_GT(width(shown), room - 30) << shown;  // no more cut than it takes
        EXPECT_EQ(path.compare(0, cut, shown, 0, cut), 0) << shown;
        // "…" is three bytes long in UTF-8, so the kept end begins at cut + 3. It must match the
        // last bytes of the path.
        const std::string tail = shown.substr(cut + 3);
        EXPECT_EQ(path.substr(path.size() - tail.size()), tail) << shown;
        EXPECT_EQ(label.m_accessibleDescription, path);
        EXPECT_EQ(label.AccessibleName(), shown);
    }
    // The dots stay even where they are wider than the room, so a shortened text never becomes
    // empty.
    label.SetTextShortenedInMiddle(path, 1);  // no character fits
    EXPECT_EQ(label.m_localizedText, "\u2026");
}

TEST_F(WidgetTest, ProgressFillsItsColumns) {
    Fixtures fx;
    fx.Png("empty.png", 100, 10, "solid 0000ffff");
    // In this image the red value of column i is i, as the check below expects. A pixel therefore
    // tells which column of the full image it came from, and a full image squeezed into the filled
    // part would fail.
    fx.Png("full.png", 100, 10, "columns");
    ui::Progress bar;
    bar.m_bounds = {10, 10, 100, 10};
    bar.m_emptyImage = platform::LoadImage("empty.png");
    bar.m_fullImage = platform::LoadImage("full.png");
    bar.m_barRange[0] = 5;
    bar.m_barRange[2] = 80;
    // Filled columns: min(p x 80 + 5, 100); none for 0.
    for (auto [p, filled] : {std::pair{0.0, 0}, {0.5, 45}, {0.25, 25}, {1.0, 85}, {2.0, 100}, {-1.0, 0}}) {
        Canvas canvas(120, 30);
        bar.m_percent = p;
        bar.Render(nullptr);
        // Row 30 - 10 - 10 = 10 to 19; column 10 + i shows the full image's column i.
        for (int i = 0; i < 100; ++i) {
            drawtest::Pixel px = canvas.At(10 + i, 15);
            if (i < filled)
                ASSERT_EQ(px.r, i) << p << " column " << i;
            else
                ASSERT_EQ(px.b, 255) << p << " column " << i;
        }
    }
}

// Without layout flags the caption sits at the bounds' top left, as a label would; the layouts
// centre it with the label flags.
TEST_F(WidgetTest, ButtonCaptionFollowsItsLayoutFlags) {
    ui::Screen screen("screen.t");
    ui::Parse(&screen, R"({"screen": [
        {"button": {"id": "plain", "bounds": [20, 20, 180, 40], "state": 2, "text": "Install", "size": 15,
                    "text_color_up": [0, 0, 0, 1]}},
        {"button": {"id": "centred", "bounds": [20, 20, 180, 40], "state": 2, "text": "Install", "size": 15,
                    "text_color_up": [0, 0, 0, 1], "layout": [true, true, true, false]}}]})");
    for (ui::Layer* c : screen.m_controls) c->Localize();
    struct Case {
        const char* id;
        bool centred;
    };
    // Both buttons have the same bounds, so each is drawn alone on its own canvas; rendering the
    // whole screen would put one caption over the other.
    for (const Case& k : {Case{"plain", false}, Case{"centred", true}}) {
        SCOPED_TRACE(k.id);
        Canvas canvas(220, 80);
        screen.GetById<ui::Button>(k.id)->Render(nullptr);
        int l, t, r, b;
        ASSERT_TRUE(canvas.InkBox(l, t, r, b, 40));
        // The button spans columns 20 to 199 and rows 20 to 59 of the canvas.
        const int inkCentreX = (l + r) / 2, inkCentreY = (t + b) / 2;
        // The centre of the bounds is 20 + 180 / 2 = 110 across and 20 + 40 / 2 = 40 down. The
        // tolerance of 3 allows for the glyphs not filling their text box evenly.
        if (k.centred) {
            EXPECT_NEAR(inkCentreX, 110, 3);
            EXPECT_NEAR(inkCentreY, 40, 3);
        } else {
            EXPECT_LT(l, 24);
            EXPECT_LT(inkCentreY, 36);  // the text box starts at the top edge
        }
    }
}

TEST_F(WidgetTest, StatusAlternateLookPutsTextSevenPointsRightOfItsImage) {
    Fixtures fx;
    fx.Png("alert.png", 10, 10, "solid ff0000ff");
    ui::Status status;
    status.m_bounds = {20, 20, 200, 20};
    // Text and face are written directly in place of a Localize call, so the hook adds no brackets
    // and the text's left edge is that of the "C".
    status.m_localizedText = "Check the disk";
    status.m_fontFace = "Noto Sans";
    status.m_size = 14;
    status.m_color = {0, 0, 0, 1};
    status.m_altColor = {0, 0, 1, 1};
    status.m_imageBox = {99, 5, 10, 10};  // x unused
    // Uses EXPECT_TRUE because the ASSERT macros return without a value, which does not compile in
    // a lambda that returns an int.
    auto inkLeft = [](Canvas& c) {
        int l, t, r, b;
        EXPECT_TRUE(c.InkBox(l, t, r, b, 40));
        return l;
    };
    {
        Canvas canvas(300, 60);
        status.Render(nullptr);
        EXPECT_LT(inkLeft(canvas), 24);  // the plain look: text at the bounds
    }
    status.m_alternate = true;
    {
        Canvas canvas(300, 60);
        status.Render(nullptr);  // no image: alternate colour at full bounds
        EXPECT_LT(inkLeft(canvas), 24);
        int l, t, r, b;
        canvas.InkBox(l, t, r, b, 40);
        // One strong blue pixel is enough: the plain colour is black and would leave the blue
        // channel at 0, while the softened edges of glyphs may not reach 200.
        bool blue = false;
        for (int x = l; x <= r && !blue; ++x)
            for (int y = t; y <= b && !blue; ++y) blue = canvas.At(x, y).a > 200 && canvas.At(x, y).b > 200;
        EXPECT_TRUE(blue);
    }
    status.m_image = platform::LoadImage("alert.png");
    {
        Canvas canvas(300, 60);
        status.Render(nullptr);
        // Image at (20, 25) bottom-up: Cairo rows 60 - 25 - 10 = 25 to 34, columns 20 to 29.
        EXPECT_EQ(canvas.At(20, 25).r, 255);
        // Together with the pixel before it this checks opposite corners of the image, and so its
        // place and its full 10 by 10 size.
        EXPECT_EQ(canvas.At(29, 34).r, 255);
        // Text starts at 20 + 10 + 7 = 37 or a little right of it, by the glyph's side bearing.
        int textLeft = 300;
        // The search starts right after the image's last column, 29, whose red would count as ink.
        // The break leaves only the row loop; the test on textLeft then ends the column loop.
        for (int x = 30; x < 300 && textLeft == 300; ++x)
            for (int y = 0; y < 60; ++y)
                if (canvas.At(x, y).a > 40) {
                    textLeft = x;
                    break;
                }
        EXPECT_GE(textLeft, 37);
        EXPECT_LE(textLeft, 40);
    }
}

// The percentage is cut, not rounded: 0.999 gives 99 and 0.005 gives 0. A second placeholder has
// no value left and becomes empty, and a lone "%" stays. NaN gives 0 and huge values stop at the
// limits of a 32-bit int, since a plain cast of them would be undefined.
TEST(FormatZoneMessage, PercentagesAndFormatsWithoutErrors) {
    struct Case {
        const char* format;
        float fraction;
        const char* expected;
    } cases[] = {
        {"%1%", 0.999f, "99"},
        {"%1%", 1.0f, "100"},
        {"%1%", 0.005f, "0"},
        {"Downloading %d%%", 0.55f, "Downloading 55%"},
        {"Ready", 0.5f, "Ready"},
        {"%1% and %2%", 0.5f, "50 and "},
        {"%1%", NAN, "0"},
        {"%1%", 1e30f, "2147483647"},
        {"%1%", -1e30f, "-2147483648"},
        {"", 0.5f, ""},
        {"50%", 0.5f, "50%"},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::FormatZoneMessage(c.format, c.fraction), c.expected) << c.format;
}

}  // namespace
