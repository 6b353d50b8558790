// Layouts into screens: the format's cases, a python3 model's random layouts, the language panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include <pango/pangocairo.h>

#include "Localization/Localization.h"
#include "UI/Layout.h"
#include "platform/bundle.h"
#include "prl/log/Log.h"
#include "prl/log/Sink.h"
#include "test_support/process.h"

namespace {

// The lines logged while it is registered.
struct RecordingSink : prl::log::Sink {
    // Holds message texts alone, without level or source. Tests compare the whole list, so an
    // additional line logged while the sink is registered fails them as well.
    std::vector<std::string> lines;
    RecordingSink() { prl::log::RegisterSink(this); }
    // The log keeps a pointer to this object, so it must be taken out before the object goes away.
    // Tying this to the scope also covers a test that returns early.
    ~RecordingSink() override { prl::log::UnregisterSink(this); }
    void Commit(const prl::log::Entry& entry) override { lines.push_back(entry.message); }
};

// Replaces what the UI code reads from its surroundings with test data. Layouts come from the
// resources map, and localized texts and resource names come back unchanged, so expected values
// can be written as they stand in the layout.
struct Layouts : ::testing::Test {
    std::map<std::string, std::string> resources;
    void SetUp() override {
        ui::SetLocalizationCallback([](const std::string& s) { return s; });
        ui::SetResourceLookupCallback([](const std::string& s) { return s; });
        // A name that isn't in the map reads as an empty string, so an absent layout takes the
        // same path as an empty one. The function captures the fixture and must not stay installed
        // after it.
        ui::SetLayoutReader([this](const std::string& name) {
            auto it = resources.find(name);
            return it == resources.end() ? std::string() : it->second;
        });
    }
    // The reader and the locale source outlive a test, so they are put back here. The two
    // callbacks from SetUp capture nothing and can stay.
    void TearDown() override {
        ui::SetLayoutReader(nullptr);
        ui::SetLocaleSource({});
    }
    // Stores the text under "screen." plus the name, the key LoadScreen asks the reader for when
    // given the bare name. A second call with the same name replaces the text. The caller owns the
    // screen.
    std::unique_ptr<ui::Screen> Load(const std::string& text, const std::string& name = "test") {
        resources["screen." + name] = text;
        return std::unique_ptr<ui::Screen>(ui::LoadScreen(name));
    }
};

TEST_F(Layouts, EmptyAndSkippedEntries) {
    // These reach an empty screen in different ways: text that isn't JSON, a root or "screen" of
    // the wrong kind, entries that are skipped one by one, and a valid entry lost to a comment or
    // to a value of the wrong type.
    const char* texts[] = {"",
                           "not json",
                           "[]",
                           "{\"screen\": {}}",
                           "{\"screen\": []}",
                           "{\"screen\": [1, \"x\", {\"unknown\": {}}, {}, null, []]}",
                           "{\"screen\": [{\"label\": {}}] // comment\n}",
                           "{\"screen\": [{\"label\": {\"id\": 5}}]}",
                           "{\"screen\": [{\"label\": {\"visible\": \"yes\"}}]}"};
    for (const char* text : texts) {
        auto screen = Load(text);
        EXPECT_TRUE(screen->m_controls.empty()) << text;
        EXPECT_EQ(screen->GetFocusedControl(), nullptr);
        EXPECT_EQ(screen->m_name, "screen.test");
        // A screen without controls still has to take mouse and key input, since a failed load
        // gives a usable screen and not null.
        screen->MouseDown(1, 1);
        screen->KeyDown(ui::KEY_TAB, 0);
    }
    auto missing = std::unique_ptr<ui::Screen>(ui::LoadScreen("absent"));
    EXPECT_TRUE(missing->m_controls.empty());
}

TEST_F(Layouts, TypeErrorsAndUnknownSelectorsAreLoggedOnce) {
    RecordingSink sink;
    // The wrong "text" is in the last entry, yet the frame and the label before it are gone too: a
    // type error discards the whole layout, not just its own element.
    auto bad = Load(R"({"screen": [{"frame": {"bounds": [0, 0, 10, 10]}},
                                   {"label": {"id": "ok"}}, {"button": {"text": 12}}]})", "broken");
    EXPECT_TRUE(bad->m_controls.empty());
    EXPECT_EQ(bad->GetById<ui::Label>("ok"), nullptr);
    // An unknown selector costs the reference and nothing more. The check box stays, and the miss
    // is logged.
    auto dangling = Load(R"({"screen": [{"checkbox": {"selector": "nowhere"}}]})");
    EXPECT_EQ(dangling->m_controls.size(), 1u);
    EXPECT_EQ(sink.lines, (std::vector<std::string>{
                              "Layout screen.broken: \"text\": type must be string, but is number",
                              "Reference to undefined selector id: nowhere"}));
}

TEST_F(Layouts, CoordinatesTurnByTheFrameHeight) {
    auto screen = Load(R"({"screen": [
        {"frame": {"bounds": [0, 0, 800, 600.7], "box": [0, 0, 600, 40]}},
        {"label": {"bounds": [10, 20, 100, 30], "id": "l"}},
        {"label": {"bounds": [5, 6], "id": "short"}},
        {"link": {"bounds": [0, 100, 50, 20], "image_box": [4, 3, 10, 12], "id": "link"}},
        {"status": {"bounds": [0, 200, 50, 20], "image_box": [0, 2, 16, 16], "id": "status"}}]})");
    ASSERT_EQ(screen->m_controls.size(), 5u);
    auto* frame = static_cast<ui::Frame*>(screen->m_controls[0]);
    // Two heights are at work. The controls turn by 600, the whole part of the frame's 600.7,
    // while the box inside the frame turns by the full 600.7.
    EXPECT_EQ(frame->m_bounds.height, 600.7f);  // the frame keeps its own rectangle
    EXPECT_EQ(frame->m_box.y, 600.7f - 40);
    auto* l = screen->GetById<ui::Label>("l");
    // The turned y is the frame height minus the old y and the control's own height: 600 - 20 - 30
    // = 550.
    EXPECT_EQ(l->m_bounds.y, 550);
    // Two numbers are enough for a position. The missing width and height count as 0, so nothing
    // but y is taken off the 600.
    auto* s = screen->GetById<ui::Label>("short");
    EXPECT_EQ(s->m_bounds.x, 5);
    EXPECT_EQ(s->m_bounds.y, 600 - 6);
    EXPECT_EQ(s->m_bounds.width, 0);
    // A link's image box is relative to the link and turns by the link's height: 20 - 3 - 12 = 5.
    // A status keeps its image box as written, so its y stays 2.
    EXPECT_EQ(screen->GetById<ui::Link>("link")->m_imageBox.y, 20 - 3 - 12);
    EXPECT_EQ(screen->GetById<ui::Status>("status")->m_imageBox.y, 2);
    // The wrong class finds nothing.
    EXPECT_EQ(screen->GetById<ui::Button>("l"), nullptr);
}

TEST_F(Layouts, FocusOrderSelectorsAndSelection) {
    // Mixes cases that depend on each other: references before and after their selector, two
    // selectors with one id, equal tab orders, a negative one and missing ones. Changing one entry
    // can shift the expected results of several checks below.
    auto screen = Load(R"({"screen": [
        {"frame": {"bounds": [0, 0, 400, 300]}},
        {"radiobutton": {"id": "r1", "selector": "group", "selected": true, "tab_order": 2}},
        {"selector": {"id": "group"}},
        {"radiobutton": {"id": "r2", "selector": "group", "selected": true, "tab_order": 2}},
        {"checkbox": {"id": "c", "selected": true, "tab_order": -5}},
        {"checkbox": {"id": "d", "checked": true, "selector": "missing", "tab_order": 0}},
        {"listitem": {"id": "li", "selector": "group", "selected": true,
                      "label": {"color": [1, 0, 0, 1]}, "selected_color": [0, 0, 1, 1]}},
        {"selector": {"id": "group", "multiselect": true}},
        {"button": {"id": "b", "state": 2, "tab_order": 1}}]})");
    ASSERT_EQ(screen->m_controls.size(), 9u);
    auto* r1 = screen->GetById<ui::RadioButton>("r1");
    auto* r2 = screen->GetById<ui::RadioButton>("r2");
    auto* later = screen->GetById<ui::Selector>("group");
    // References are resolved once the whole list has been read, so r1 can name a selector that
    // comes after it, and both radio buttons end up at control 7 instead of the nearer control 2.
    EXPECT_EQ(later, screen->m_controls[7]);  // the later selector of an id takes the references
    EXPECT_EQ(r1->m_selector, later);
    EXPECT_EQ(r2->m_selector, later);
    EXPECT_TRUE(r1->m_selected && r2->m_selected);  // it selects several
    // For a check box the key is "checked"; "selected" has no effect. That is why c stays clear
    // while d is set.
    EXPECT_FALSE(screen->GetById<ui::Checkbox>("c")->m_selected);
    EXPECT_TRUE(screen->GetById<ui::Checkbox>("d")->m_selected);
    EXPECT_EQ(screen->GetById<ui::Checkbox>("d")->m_selector, nullptr);
    auto* li = screen->GetById<ui::ListItem>("li");
    EXPECT_EQ(li->m_selector, nullptr);  // list items never join
    // The label takes "selected_color" in place of its own colour, since the item is loaded as
    // selected. Deselecting returns it to the red from the label's "color".
    EXPECT_EQ(li->m_label->m_color.b, 1);
    li->SetSelected(false);
    EXPECT_EQ(li->m_label->m_color.r, 1);
    // Orders 0, 1, 2 (r2 before r1); c stays out. The first takes the focus.
    std::vector<std::string> order;
    // The radio buttons are in the screen's chain although they have a selector; only buttons made
    // by a panel are kept out of it. Entries without a "tab_order", such as the list item, are not
    // in the chain either.
    for (const auto& e : screen->m_focusChain.Entries()) order.push_back(e.control->m_id);
    EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "r2", "r1"}));
    EXPECT_EQ(screen->GetFocusedControl(), screen->GetById<ui::Layer>("d"));
    EXPECT_EQ(screen->GetById<ui::Button>("b")->m_state, ui::BUTTONSTATE_UP);
}

TEST_F(Layouts, SingleSelectionAndSelectableBounds) {
    auto screen = Load(R"({"screen": [
        {"frame": {"bounds": [0, 0, 400, 300]}},
        {"selector": {"id": "g"}},
        {"radiobutton": {"id": "a", "selector": "g", "selected": true,
                         "bounds": [100, 200, 10, 10], "image_bounds": [0, 0, 20, 20],
                         "label": {"bounds": [25, 0, 80, 20]}}},
        {"radiobutton": {"id": "b", "selector": "g", "selected": true}}]})");
    auto* a = screen->GetById<ui::RadioButton>("a");
    // Both ask to be selected, but the selector allows one. The members join in layout order and a
    // later selected one displaces the earlier, so b wins.
    EXPECT_FALSE(a->m_selected);
    EXPECT_TRUE(screen->GetById<ui::RadioButton>("b")->m_selected);
    EXPECT_EQ(a->m_bounds.x, 100);
    EXPECT_EQ(a->m_bounds.width, 105);
    EXPECT_EQ(a->m_bounds.height, 20);
    // The box is grown over its image and label before it is turned, so the height taken off is 20
    // and y is 80. Turning first, with the written height of 10, would give 90.
    EXPECT_EQ(a->m_bounds.y, 300 - 200 - 20);
    EXPECT_EQ(a->m_imageBounds.y, 300 - 200 - 20);
    EXPECT_EQ(a->m_label->m_bounds.x, 125);
}

TEST_F(Layouts, PropertiesOfEveryKind) {
    // Puts valid values next to odd ones. Unlike the type errors of the earlier tests, the odd
    // values here, such as a "size" given as a string or an "asset" given as a number, are ignored
    // one at a time and the layout still loads.
    auto screen = Load(R"({"screen": [
        {"frame": {"bounds": [0, 0, 400, 300]}},
        {"label": {"id": "l", "text": "{Title}", "color": [0.5, 0.25, 1, 1], "face": "Mono", "size": 13.5,
                   "weight": 700.9, "layout": [true, 1, false, "x", true], "accessible_name": "Title",
                   "action": "act", "visible": false}},
        {"label": {"id": "m", "color": [1, 1, 1], "size": "12", "weight": true, "layout": "yes"}},
        {"progress": {"id": "p", "percent": 0.25, "bar_range": [3, 0, 90, 0, 7]}},
        {"progress": {"id": "q", "bar_range": [3, 0, 90]}},
        {"link": {"id": "k", "url": "{Help}", "state": 4, "visited": true, "border_color": [0, 1, 0, 1]}},
        {"radiobuttonpanel": {"id": "panel", "padding": [4], "radiobutton": {"bounds": [0, 0, 9, 9]},
                              "label": {"text": "Languages"}}},
        {"selector": {"id": "s", "multiselect": {}}},
        {"image": {"id": "i", "asset": 5}}]})");
    auto* l = screen->GetById<ui::Label>("l");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->m_text, "{Title}");
    EXPECT_EQ(l->m_color.g, 0.25f);
    EXPECT_EQ(l->m_face, "Mono");
    EXPECT_EQ(l->m_size, 13.5f);
    // A fractional weight is cut, not rounded: 700.9 gives 700.
    EXPECT_EQ(l->m_weight, 700);
    // Elements that aren't booleans are dropped, and the rest close up. Five entries become three,
    // so positions in the result don't match positions in the layout.
    EXPECT_EQ(l->m_layout, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(l->m_action, "act");
    EXPECT_FALSE(l->m_visible);
    auto* m = screen->GetById<ui::Label>("m");
    EXPECT_EQ(m->m_color.r, 0);  // fewer than four numbers: ignored
    EXPECT_EQ(m->m_size, 0);
    EXPECT_TRUE(m->m_layout.empty());
    auto* p = screen->GetById<ui::Progress>("p");
    EXPECT_EQ(p->m_percent, 0.25);
    // Of five numbers the first four are used. With three the list is ignored as a whole, which is
    // why q's first value stays 0 instead of 3.
    EXPECT_EQ(p->m_barRange[2], 90);
    EXPECT_EQ(screen->GetById<ui::Progress>("q")->m_barRange[0], 0);
    auto* k = screen->GetById<ui::Link>("k");
    EXPECT_EQ(k->m_url, "{Help}");
    EXPECT_EQ(k->m_state, ui::LINKSTATE_HILIGHT);
    EXPECT_TRUE(k->m_visited);
    EXPECT_EQ(k->m_borderColor.g, 1);
    auto* panel = screen->GetById<ui::RadioButtonPanel>("panel");
    EXPECT_EQ(panel->m_padding[0], 4);
    EXPECT_EQ(panel->m_padding[1], 0);  // a missing padding number is 0
    // The "radiobutton" object is kept as JSON, not built into a control, since it is the pattern
    // the panel makes its buttons from later.
    EXPECT_EQ(panel->m_itemTemplate["bounds"][2], 9);
    // The panel's label text isn't available from loading alone; Text gives it once Localize has
    // run.
    EXPECT_EQ(panel->Text(), "");
    screen->Localize();
    EXPECT_EQ(panel->Text(), "Languages");
    EXPECT_FALSE(screen->GetById<ui::Selector>("s")->m_multiSelect);
    EXPECT_EQ(screen->GetById<ui::Image>("i")->m_image, nullptr);
}

// The model's layouts, every element type and JSON kind; selectors named before and after.
TEST_F(Layouts, GeneratedLayoutsMatchTheModel) {
    // Starts at -1, so a run that never reports a status can't pass for a success.
    int status = -1;
    const std::string out = test_support::Capture({"python3", PARLON_TEST_DIR "/layout_model.py", "7", "400"}, &status);
    ASSERT_EQ(status, 0);
    size_t cases = 0, empty = 0;
    std::istringstream lines(out);
    std::string line;
    // Each line is one JSON object with the layout as a string and the expected screen. The layout
    // stays a string so that texts which aren't valid JSON can be carried too.
    while (std::getline(lines, line)) {
        auto c = nlohmann::json::parse(line);
        const auto& expected = c["expected"];
        auto screen = Load(c["layout"].get<std::string>());
        SCOPED_TRACE("case " + std::to_string(cases) + ": " + c["layout"].get<std::string>());
        ++cases;
        const auto& controls = expected["controls"];
        empty += controls.empty();
        // Must stop the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(screen->m_controls.size(), controls.size());
        for (size_t i = 0; i < controls.size(); ++i) {
            const ui::Layer* got = screen->m_controls[i];
            const auto& want = controls[i];
            EXPECT_EQ(got->Type(), want["type"].get<int>()) << i;
            EXPECT_EQ(got->m_id, want["id"].get<std::string>()) << i;
            EXPECT_EQ(got->m_tabOrder, want["tab"].get<int>()) << i;
            EXPECT_EQ(got->m_visible, want["visible"].get<bool>()) << i;
            // Reads the four bounds through a pointer to the first, so it relies on x, y, width
            // and height being floats next to each other in this order.
            const float* b = &got->m_bounds.x;
            for (int k = 0; k < 4; ++k) EXPECT_EQ(b[k], want["bounds"][k].get<float>()) << i << " bounds " << k;
            // Pointers can't be compared with the model's output, so a selector is expressed as
            // its position among the controls, with -1 for none. Controls that aren't selectable
            // keep -1 and unselected.
            int selector = -1, selected = 0;
            if (auto* s = dynamic_cast<const ui::Selectable*>(got)) {
                for (size_t j = 0; j < screen->m_controls.size(); ++j)
                    if (screen->m_controls[j] == s->m_selector) selector = int(j);
                selected = s->m_selected;
            }
            EXPECT_EQ(selector, want["selector"].get<int>()) << i;
            EXPECT_EQ(bool(selected), want["selected"].get<bool>()) << i;
        }
        std::vector<int> focus;
        for (const auto& e : screen->m_focusChain.Entries())
            for (size_t j = 0; j < screen->m_controls.size(); ++j)
                if (screen->m_controls[j] == e.control) focus.push_back(int(j));
        EXPECT_EQ(focus, expected["focus"].get<std::vector<int>>());
        // The focus is expressed as a position as well, and -1 stands for a screen with nothing
        // focused.
        int focused = -1;
        for (size_t j = 0; j < screen->m_controls.size(); ++j)
            if (screen->m_controls[j] == screen->m_focusChain.Focused()) focused = int(j);
        EXPECT_EQ(focused, expected["focused"].get<int>());
        // One wrong rule tends to fail many layouts, so the run ends at the first one, whose text
        // the trace prints. The count check after the loop then fails as well.
        if (HasFailure()) break;
    }
    EXPECT_EQ(cases, 400u);
    // Guards the test itself: if the model stopped producing layouts that load as empty, the
    // comparison would still pass but cover less.
    EXPECT_GT(empty, 10u);  // poisoned layouts are among them
}

TEST_F(Layouts, LanguagePanelHoldsTheLocalesInTheirFonts) {
    // Four functions in a fixed order: the active locale, the font of a locale, the locales to
    // offer, and their names. deDE has neither a font nor a name, so it shows both fallbacks.
    ui::SetLocaleSource({
        [] { return std::string("deDE"); },
        [](const std::string& locale) {
            return locale == "thTH" ? "Noto Sans Thai" : locale == "deDE" ? "" : "Noto Serif";
        },
        [] {
            return std::vector<std::string>{"enUS", "deDE", "thTH"};
        },
        [] {
            return std::map<std::string, std::pair<std::string, std::string>>{
                {"enUS", {"English (US)", "English"}}, {"thTH", {"\u0e44\u0e17\u0e22", "Thai"}}};
        },
    });
    std::string layout = R"({"screen": [
        {"frame": {"bounds": [0, 0, 400, 300]}},
        {"radiobuttonpanel": {"id": "panel", "bounds": [20, 40, 210, 100], "padding": [10, 5], "tab_order": 0,
                              "radiobutton": {"bounds": [0, 0, 100, 30], "tab_order": 0,
                                              "label": {"bounds": [20, 0, 80, 30]}}}}]})";
    auto screen = Load(layout, "language");
    // The frame, the panel and one button for each of the three locales.
    ASSERT_EQ(screen->m_controls.size(), 5u);
    // An empty font name falls back to "Noto Sans", as deDE shows. The buttons take their locale
    // code as both id and value, which is how they are found here.
    const std::pair<const char*, const char*> expected[] = {
        {"enUS", "Noto Serif"}, {"deDE", "Noto Sans"}, {"thTH", "Noto Sans Thai"}};
    for (auto [locale, face] : expected) {
        auto* b = screen->GetById<ui::RadioButton>(locale);
        ASSERT_NE(b, nullptr) << locale;
        EXPECT_EQ(b->m_label->m_face, face) << locale;
        EXPECT_EQ(b->m_value, locale);
    }
    EXPECT_EQ(screen->GetById<ui::RadioButton>("thTH")->m_accessibleName, "Thai");
    EXPECT_EQ(screen->GetById<ui::RadioButton>("deDE")->m_label->m_text, "deDE");
    // Converted after the grid: the first button at (20, 300 - 40 - 30).
    auto* en = screen->GetById<ui::RadioButton>("enUS");
    EXPECT_EQ(en->m_bounds.x, 20);
    EXPECT_EQ(en->m_bounds.y, 230);
    // Two buttons fit in a row, so the third locale is in the second row at 40 + 30 + 5 = 75
    // before the turn, and at 195 after it.
    EXPECT_EQ(screen->GetById<ui::RadioButton>("thTH")->m_bounds.y, 300 - 75 - 30);
    // The same layout under another name gets no buttons.
    EXPECT_EQ(Load(layout, "other")->m_controls.size(), 2u);
    // The current font follows the active locale.
    ui::UpdateCurrentFontFace();
    // The active locale is deDE, whose font is empty, so the fallback applies to the current face
    // just as it does to the button.
    EXPECT_EQ(ui::CurrentFontFace(), "Noto Sans");
}

// The bundle's own string table: every locale it offers a radio button, named from the table and
// drawn in the first of its fonts that is installed; the locales it does not translate throughout
// have none.
TEST_F(Layouts, LanguagePanelFromTheBundlesStringTable) {
    // Has to come before anything that reads the string table, since the table is found through
    // the bundle path.
    platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
    // With no functions given, the locales, names and fonts come from the bundle's localization
    // instead of a test's own data.
    ui::SetLocaleSource({});
    ASSERT_TRUE(Bootstrapper::Localization::Manager().HasTable());
    // The expected values are read from the table's JSON source, not through the code under test,
    // so an error in loading the table can't hide itself.
    std::ifstream in(STRINGS_SOURCE);
    auto source = nlohmann::json::parse(in);
    auto screen = Load(R"({"screen": [
        {"frame": {"bounds": [0, 0, 800, 600]}},
        {"radiobuttonpanel": {"id": "panel", "bounds": [40, 100, 720, 400], "padding": [8, 8], "tab_order": 0,
                              "radiobutton": {"bounds": [0, 0, 170, 40], "tab_order": 0,
                                              "label": {"bounds": [30, 0, 140, 40]}}}}]})",
                       "language");
    const auto& locales = source["locales"];
    const std::vector<std::string> offered = Bootstrapper::Localization::GetOfferedLocales();
    ASSERT_EQ(screen->m_controls.size(), 2 + offered.size());
    // Goes over all locales of the source, not just the offered ones, so that a button for a
    // locale that shouldn't be offered is noticed.
    for (const auto& locale : locales) {
        std::string code = locale["code"];
        auto* button = screen->GetById<ui::RadioButton>(code.c_str());
        if (std::find(offered.begin(), offered.end(), code) == offered.end()) {
            EXPECT_EQ(button, nullptr) << code;
            continue;
        }
        ASSERT_NE(button, nullptr) << code;
        // Works out the expected face anew: the fonts are tried in the order listed and the first
        // installed one counts, with "Noto Sans" if there is none. The result therefore depends on
        // the fonts of the machine.
        std::string face = "Noto Sans";
        for (const auto& f : locale["fonts"])
            if (platform::IsValidFont(f.get<std::string>())) {
                face = f;
                break;
            }
        EXPECT_EQ(button->m_label->m_face, face) << code;
        EXPECT_EQ(button->m_label->m_text, locale["name"].get<std::string>()) << code;
        // A reader says what the button shows.
        EXPECT_EQ(button->m_accessibleName, button->m_label->m_text) << code;
    }
    EXPECT_EQ(screen->GetById<ui::RadioButton>("jaJP"), nullptr);
    // The bundle path is shared by the whole process and TearDown doesn't touch it, so the test
    // clears it itself.
    platform::bundle::SetMainBundlePath("");
}

// The bundle's screens: Tab goes in the order a reader meets the controls (the layout's), starting
// at the first, and every screen has a control to focus, the progress screens their bar.
TEST_F(Layouts, TheBundlesScreensAreTabbedInReadingOrder) {
    platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
    // Removes the fixture's reader, so that LoadScreen gets the bundle's layouts instead of
    // looking in the empty resources map.
    ui::SetLayoutReader(nullptr);
    for (const char* name : {"splash", "interstitial", "bootstrap", "install", "error", "language"}) {
        std::unique_ptr<ui::Screen> screen(ui::LoadScreen(name));
        std::vector<ui::Layer*> reading, tabbing;
        // Collects the controls that take part in tabbing, in layout order. Buttons made by a
        // panel are left out although they can have a tab order, because they are reached through
        // the panel and aren't in the screen's chain.
        for (ui::Layer* c : screen->m_controls)
            if (c->m_tabOrder >= 0 && !(c->Type() == ui::TYPE_RADIOBUTTON && static_cast<ui::RadioButton*>(c)->m_panel))
                reading.push_back(c);
        for (const auto& e : screen->m_focusChain.Entries()) tabbing.push_back(e.control);
        // Two controls with the same tab order fail this too: the later one would come first in
        // the chain, the reverse of the layout.
        EXPECT_EQ(tabbing, reading) << name;
        // Must end the test when the chain is empty, because front() below needs an element.
        ASSERT_FALSE(tabbing.empty()) << name;
        EXPECT_EQ(screen->m_focusChain.Focused(), tabbing.front()) << name;
    }
    for (const char* name : {"bootstrap", "install"}) {
        std::unique_ptr<ui::Screen> screen(ui::LoadScreen(name));
        ASSERT_NE(screen->m_focusChain.Focused(), nullptr) << name;
        EXPECT_EQ(screen->m_focusChain.Focused()->Type(), ui::TYPE_PROGRESS) << name;
    }
    platform::bundle::SetMainBundlePath("");
}

// On a machine set up by the scripts every locale the bundle offers has one of its fonts, and its
// name and texts draw without a missing glyph (no boxes).
TEST_F(Layouts, EveryLocaleOfTheBundleDrawsInAnInstalledFont) {
    platform::bundle::SetMainBundlePath(PARLON_SETUP_BUNDLE);
    namespace L = Bootstrapper::Localization;
    ASSERT_TRUE(L::Manager().HasTable());
    // The loop changes the active locale for the whole process, so it is remembered here and put
    // back at the end.
    const std::string before = L::GetActiveLocale();
    // Nothing is drawn on this surface. It exists because a Pango layout made through cairo needs
    // a context, and the size doesn't matter for counting glyphs.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
    cairo_t* cr = cairo_create(surface);
    for (const std::string& code : L::GetSupportedLocales()) {
        SCOPED_TRACE(code);
        const std::string font = L::GetPreferredFont(code);
        EXPECT_FALSE(font.empty()) << "none of the locale's fonts is installed";
        // Comes before the texts are fetched, because GetUIString takes no locale and answers in
        // the active one. The locale's name is looked up by its code and doesn't depend on this.
        L::SetActiveLocale(code);
        const std::string texts[] = {L::GetLocaleNames().at(code).first, L::GetUIString("Select_Language"),
                                     L::GetUIString("Installing_Client"), L::GetUIString("Install_Button")};
        for (const std::string& text : texts) {
            PangoLayout* layout = pango_cairo_create_layout(cr);
            PangoFontDescription* desc =
                pango_font_description_from_string((font.empty() ? "Noto Sans" : font).c_str());
            pango_font_description_set_absolute_size(desc, 14 * PANGO_SCALE);
            pango_layout_set_font_description(layout, desc);
            pango_layout_set_text(layout, text.c_str(), -1);
            // Pango counts characters for which it found no glyph even after trying other fonts.
            // Zero therefore means the text can be shown on this machine, not that the preferred
            // font covers it alone.
            EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0) << text;
            pango_font_description_free(desc);
            g_object_unref(layout);
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    L::SetActiveLocale(before);
    platform::bundle::SetMainBundlePath("");
}

}  // namespace
