// Layout texts of any shape: loaded as the language screen (so the panel is filled), then fed
// keys and mouse events. Type errors are the loader's answer, not a failure.
#include <cstddef>
#include <cstdint>
#include <string>

#include "UI/Layout.h"

namespace {

// Text of the current run; the reader installed by Setup returns it for any resource name.
std::string g_text;

// Installs the callbacks on the first call only, through the static's initializer. They must be in
// place before a layout names an image, as the lookup throws std::bad_function_call until then.
void Setup() {
    static bool done = [] {
        ui::SetLocalizationCallback([](const std::string& s) { return s; });
        ui::SetResourceLookupCallback([](const std::string& s) { return s; });
        ui::SetLayoutReader([](const std::string&) { return g_text; });
        ui::SetLocaleSource({[] { return std::string("enUS"); }, [](const std::string&) { return std::string(); },
                             [] { return std::vector<std::string>{"enUS", "deDE", "jaJP"}; },
                             [] {
                                 // Only one of the three supported locales has names, so the panel
                                 // also meets locales that the map lacks.
                                 return std::map<std::string, std::pair<std::string, std::string>>{
                                     {"deDE", {"Deutsch", "German"}}};
                             }});
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        // Parse is called directly here, so a type error reaches this catch; LoadScreen below
        // catches it itself.
        ui::Screen screen("screen.fuzz");
        try {
            ui::Parse(&screen, text);
        } catch (const ui::LayoutTypeError&) {
        }
    }
    // Must be set before LoadScreen, which fetches its text through the reader.
    g_text = std::move(text);
    ui::Screen* screen = ui::LoadScreen("language");
    screen->Localize();
    const int32_t keys[] = {ui::KEY_TAB, ui::KEY_RIGHT, ui::KEY_DOWN, ui::KEY_RETURN, ui::KEY_SPACE, ui::KEY_LEFT};
    for (int32_t key : keys) {
        screen->KeyDown(key, key == ui::KEY_LEFT ? ui::MODIFIER_SHIFT : 0);
        screen->KeyUp(key, 0);
    }
    for (float p : {0.0f, 10.0f, 100.0f, 300.0f}) {
        screen->MouseEntered(p, p);
        screen->MouseDown(p, p);
        screen->MouseDragged(p + 1, p);
        screen->MouseUp(p, p + 1);
        screen->MouseExited(p, p);
    }
    (void)screen->Summary();
    // LoadScreen hands over ownership, also of a screen left without controls.
    delete screen;
    return 0;
}
