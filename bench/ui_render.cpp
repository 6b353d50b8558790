// The splash layout rendered headless through the widget library, against the same images and
// texts drawn with bare Cairo and Pango calls; and a 200-element layout loaded against parsing
// its text alone.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "UI/Layout.h"
#include "platform/Drawing.h"

namespace {

// Set once by Setup and read by WriteImage, Locate and the bare benchmark, which build each image
// path as this folder, a slash and a file name. It has to hold the folder before the first
// WriteImage call.
std::string g_folder;
// The splash layout as JSON text. Setup fills it, and the layout reader in BM_SplashThroughWidgets
// hands it out for whatever name is asked.
std::string g_layout;

// Name and type arrive apart here, while WriteImage takes the whole file name: "logo" with "png"
// gives the path that WriteImage made for "logo.png".
std::string Locate(const std::string& name, const std::string& type) {
    return g_folder + "/" + name + "." + type;
}

void WriteImage(const std::string& name, int w, int h, double r, double g, double b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, r, g, b, 1);
    cairo_paint(cr);
    // The context holds its own reference to the surface and is dropped once drawing is over; the
    // surface lives on until the destroy after the PNG is written.
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, (g_folder + "/" + name).c_str());
    cairo_surface_destroy(s);
}

// The images and texts of the splash screen, as the bare drawing repeats them.
struct Text {
    const char* text;
    double x, y, w, h, size;
};
// Setup walks this table by index beside its list of kinds, so the order matters: entries 0 to 2
// become labels, 3 the button and 4 the link. A text added here needs a kind there too.
const Text kTexts[] = {{"Parlon Setup", 40, 140, 720, 40, 28},
                       {"Everything you need is downloaded and kept up to date for you.", 40, 190, 720, 24, 15},
                       {"Install location: ~/Applications", 40, 420, 500, 20, 13},
                       {"Install", 600, 500, 160, 44, 17},
                       {"Terms of use", 40, 560, 200, 20, 13}};
struct Picture {
    const char* name;
    double x, y, w, h;
};
// Painted in this order, so the background must come first or it would cover the others. The last
// picture is 360 wide though its image is 720: the clip cuts it in half, which matches the
// layout's percent of 0.5.
const Picture kPictures[] = {{"background.png", 0, 0, 800, 600}, {"logo.png", 40, 40, 80, 80},
                             {"button.png", 600, 500, 160, 44}, {"bar_empty.png", 40, 460, 720, 12},
                             {"bar_full.png", 40, 460, 360, 12}};

// The work sits in the initializer of a function static, so it runs once per process however many
// benchmarks call this. Callers do so before their timed loop, which keeps the file writes out of
// the figures.
void Setup() {
    static bool done = [] {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/parlon-bench-ui-XXXXXX";
        g_folder = mkdtemp(tmpl);
        WriteImage("background.png", 800, 600, 0.1, 0.12, 0.15);
        WriteImage("logo.png", 80, 80, 0.9, 0.4, 0.1);
        WriteImage("button.png", 160, 44, 0.1, 0.5, 0.9);
        WriteImage("bar_empty.png", 720, 12, 0.3, 0.3, 0.3);
        WriteImage("bar_full.png", 720, 12, 0.2, 0.8, 0.3);
        platform::SetImageResourceLocator(Locate);
        // Both callbacks return the string unchanged, so no translation table or resource list is
        // needed. They stay set for BM_LoadScreen200 as well.
        ui::SetLocalizationCallback([](const std::string& s) { return s; });
        ui::SetResourceLookupCallback([](const std::string& s) { return s; });
        nlohmann::json screen = nlohmann::json::array();
        auto bounds = [](double x, double y, double w, double h) { return nlohmann::json{x, y, w, h}; };
        // nlohmann turns a brace list into an object when each element is a pair that starts with
        // a string, and into an array otherwise. The doubled braces thus make one object with the
        // single key "frame", while the four numbers of bounds stay an array.
        screen.push_back({{"frame", {{"bounds", bounds(0, 0, 800, 600)}, {"asset", "background.png"}}}});
        screen.push_back({{"image", {{"bounds", bounds(40, 40, 80, 80)}, {"asset", "logo.png"}}}});
        const char* kinds[] = {"label", "label", "label", "button", "link"};
        for (int i = 0; i < 5; ++i) {
            const Text& t = kTexts[i];
            nlohmann::json p = {{"bounds", bounds(t.x, t.y, t.w, t.h)}, {"text", t.text}, {"size", t.size},
                                {"color", {1, 1, 1, 1}}, {"face", "Noto Sans"}, {"tab_order", i}};
            // The button's properties replace the common ones instead of extending them, since its
            // colour goes under text_color_up and it also needs a state and an image.
            if (i == 3) p = {{"bounds", bounds(t.x, t.y, t.w, t.h)}, {"text", t.text}, {"size", t.size},
                             {"face", "Noto Sans"}, {"state", 2}, {"image_up", "button.png"},
                             {"text_color_up", {1, 1, 1, 1}}};
            screen.push_back({{kinds[i], p}});
        }
        screen.push_back({{"progress", {{"bounds", bounds(40, 460, 720, 12)}, {"image_progress_empty", "bar_empty.png"},
                                        {"image_progress_full", "bar_full.png"}, {"percent", 0.5},
                                        {"bar_range", {0, 0, 720, 0}}}}});
        g_layout = nlohmann::json{{"screen", screen}}.dump();
        return true;
    }();
    (void)done;
}

// Loading and localizing happen once before the loop, so only drawing and the flush are timed.
void BM_SplashThroughWidgets(benchmark::State& state) {
    Setup();
    // The reader is a global setting that the 200-element benchmark also changes, so each
    // benchmark installs its own just before it loads.
    ui::SetLayoutReader([](const std::string&) { return g_layout; });
    std::unique_ptr<ui::Screen> screen(ui::LoadScreen("splash"));
    screen->Localize();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 600);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state) {
        // Made anew in each pass and never handed to Render, so it has to be alive while Render
        // runs. The 600 is the height of the surface.
        platform::RenderTarget target(cr, 600);
        screen->Render(nullptr);
        // Completes any pending drawing inside the timed part; the bare version ends its pass the
        // same way.
        cairo_surface_flush(surface);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_SplashThroughWidgets)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_SplashBareCairoPango(benchmark::State& state) {
    Setup();
    // The PNG files are decoded once here, so the loop measures painting and not decoding.
    cairo_surface_t* images[5];
    for (int i = 0; i < 5; ++i)
        images[i] = cairo_image_surface_create_from_png((g_folder + "/" + kPictures[i].name).c_str());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 600);
    cairo_t* cr = cairo_create(surface);
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            const Picture& p = kPictures[i];
            // Clips only ever shrink within a saved state. Without the save and restore, the
            // logo's 80 by 80 clip would still hold for the button, which lies outside it, and
            // nothing of the button would show.
            cairo_save(cr);
            cairo_rectangle(cr, p.x, p.y, p.w, p.h);
            cairo_clip(cr);
            // The offset puts the image's top left corner at the picture's position; by default it
            // would sit at the origin of the surface.
            cairo_set_source_surface(cr, images[i], p.x, p.y);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        for (const Text& t : kTexts) {
            // A new layout for each text in each pass, so that its setup and shaping are part of
            // the measured cost.
            PangoLayout* layout = pango_cairo_create_layout(cr);
            PangoFontDescription* desc = pango_font_description_new();
            pango_font_description_set_family(desc, "Noto Sans");
            // An absolute size is in device units, not points, so the screen resolution has no
            // say. Size 28 becomes 28 * 1024 = 28672 Pango units.
            pango_font_description_set_absolute_size(desc, t.size * PANGO_SCALE);
            pango_layout_set_font_description(layout, desc);
            // The layout keeps its own copy of the description, so this one can be freed at once.
            pango_font_description_free(desc);
            pango_layout_set_width(layout, int(t.w * PANGO_SCALE));
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
            pango_layout_set_text(layout, t.text, -1);
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
            cairo_move_to(cr, t.x, t.y);
            pango_cairo_show_layout(cr, layout);
            g_object_unref(layout);
        }
        cairo_surface_flush(surface);
    }
    for (cairo_surface_t* i : images) cairo_surface_destroy(i);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
BENCHMARK(BM_SplashBareCairoPango)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// 200 elements of every common kind.
std::string BigLayout() {
    nlohmann::json screen = nlohmann::json::array();
    // The frame and the selector are two elements and the loop adds 198, which makes 200.
    screen.push_back({{"frame", {{"bounds", {0, 0, 800, 600}}, {"box", {0, 0, 800, 40}}}}});
    screen.push_back({{"selector", {{"id", "group"}}}});
    for (int i = 1; i < 199; ++i) {
        // Places the controls on a grid of 40 columns, 20 apart, with rows 30 apart: i = 45 gives
        // column 5 and row 1, so x = 100 and y = 30.
        nlohmann::json common = {{"bounds", {i % 40 * 20, i / 40 * 30, 100, 24}}, {"id", "c" + std::to_string(i)},
                                 {"tab_order", i}, {"accessible_name", "Control " + std::to_string(i)}};
        switch (i % 5) {
            case 0:
                common["text"] = "{Key" + std::to_string(i) + "}";
                common["color"] = {1, 1, 1, 1};
                common["layout"] = {false, true, true};
                screen.push_back({{"label", common}});
                break;
            case 1:
                common["state"] = 2;
                common["text"] = "{Button}";
                common["text_color_up"] = {1, 1, 1, 1};
                screen.push_back({{"button", common}});
                break;
            case 2:
                // Names the selector pushed before the loop by its id, so the two strings must
                // stay equal.
                common["selector"] = "group";
                common["label"] = {{"bounds", {24, 0, 80, 20}}, {"text", "{Option}"}};
                common["image_bounds"] = {0, 0, 20, 20};
                screen.push_back({{"radiobutton", common}});
                break;
            case 3:
                common["url"] = "{HelpUrl}";
                common["text"] = "{Help}";
                common["hilight_color"] = {1, 1, 0, 1};
                screen.push_back({{"link", common}});
                break;
            default:
                common["bar_range"] = {2, 0, 96, 0};
                common["percent"] = 0.3;
                screen.push_back({{"progress", common}});
        }
    }
    return nlohmann::json{{"screen", screen}}.dump();
}

void BM_LoadScreen200(benchmark::State& state) {
    Setup();
    // Static, so the lambda can use it without a capture and the reader that stays installed never
    // refers to a dead string.
    static const std::string text = BigLayout();
    ui::SetLayoutReader([](const std::string&) { return text; });
    for (auto _ : state) {
        // The screen is destroyed at the end of each pass, so the time covers freeing the controls
        // as well as making them.
        std::unique_ptr<ui::Screen> screen(ui::LoadScreen("big"));
        benchmark::DoNotOptimize(screen->m_controls.size());
    }
    state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_LoadScreen200)->Unit(benchmark::kMicrosecond);

// Needs no Setup, as nothing of the widget library runs. BigLayout gives the same text on every
// call, so this time can be set against BM_LoadScreen200.
void BM_ParseJson200(benchmark::State& state) {
    static const std::string text = BigLayout();
    for (auto _ : state) {
        nlohmann::json j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j.size());
    }
}
BENCHMARK(BM_ParseJson200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
