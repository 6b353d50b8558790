// The bridge on a headless root window: roles, names, children, actions, values and the signals
// a screen reader listens to, recorded by connecting to them.
#include <atk/atk.h>
#include <gtest/gtest.h>

#include <memory>

#include "Accessibility/Accessibility.h"
#include "UI/Layout.h"

namespace {

// Records the signals of the objects it watches as short strings, in the order they arrive, so a
// test can look for one event or compare the whole list.
struct Signals {
    std::vector<std::string> events;
    // One entry per connected handler, and each entry owns a reference to its object. A handler
    // can therefore still be disconnected after the bridge has let the element go.
    std::vector<std::pair<AtkObject*, gulong>> handlers;
    Signals() = default;
    // The handlers keep the address of this recorder as their user data, so it must stay where it
    // is. A copy would also drop the same references a second time.
    Signals(const Signals&) = delete;
    ~Signals() {
        for (auto [o, id] : handlers) {
            // An id that is no longer connected would make GLib log a warning, hence the question
            // first. The reference goes either way, one for each entry made by Watch.
            if (g_signal_handler_is_connected(o, id)) g_signal_handler_disconnect(o, id);
            g_object_unref(o);
        }
    }
    // The sign tells a state gained from a state lost: "state:showing+" when shown,
    // "state:showing-" when hidden.
    static void OnState(AtkObject*, const gchar* name, gboolean value, Signals* s) {
        s->events.push_back(std::string("state:") + name + (value ? "+" : "-"));
    }
    // Keeps the index alone. The handler is connected without a detail, so additions and removals
    // both end up as, for example, "children:0".
    static void OnChildren(AtkObject*, guint index, gpointer, Signals* s) {
        s->events.push_back("children:" + std::to_string(index));
    }
    // std::to_string writes six decimals, so 0.5 is recorded as "value:0.500000". The tests must
    // spell it that way.
    static void OnValue(AtkObject*, gdouble value, gchar*, Signals* s) {
        s->events.push_back("value:" + std::to_string(value));
    }
    static void OnProperty(AtkObject*, AtkPropertyValues* values, Signals* s) {
        s->events.push_back(std::string("property:") + values->property_name);
    }
    void Watch(AtkObject* o) {
        // Takes a new reference for each handler, so a plain object ends up with three from here
        // and a progress bar with four. The destructor gives back the same number.
        auto keep = [&](gulong id) { handlers.emplace_back(ATK_OBJECT(g_object_ref(o)), id); };
        keep(g_signal_connect(o, "state-change", G_CALLBACK(OnState), this));
        keep(g_signal_connect(o, "children-changed", G_CALLBACK(OnChildren), this));
        // The detail narrows this to the name: a changed description leaves no event, so tests
        // read descriptions directly.
        keep(g_signal_connect(o, "property-change::accessible-name", G_CALLBACK(OnProperty), this));
        // The signal belongs to the AtkValue interface. Connecting it on an object without that
        // interface would make GLib complain, so labels and buttons skip it.
        if (ATK_IS_VALUE(o)) keep(g_signal_connect(o, "value-changed", G_CALLBACK(OnValue), this));
    }
    bool Has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

// The order of the entries matters, because children and summaries follow it. It mixes the cases
// the tests need: a hidden label, one outside the focus order, an enabled and a disabled button, a
// bar without a name, and a frame, selector and image that get no element.
const char* kLayout = R"({"screen": [
    {"frame": {"bounds": [0, 0, 400, 300], "tab_order": 0, "id": "frame"}},
    {"label": {"id": "title", "text": "Welcome", "bounds": [10, 10, 200, 20], "tab_order": 1}},
    {"label": {"id": "hidden", "text": "Hidden", "visible": false, "tab_order": 2}},
    {"label": {"id": "untabbed", "text": "Untabbed", "tab_order": -1}},
    {"status": {"id": "status", "text": "Status text", "tab_order": 3}},
    {"button": {"id": "install", "text": "Install", "state": 2, "tab_order": 4, "bounds": [300, 250, 80, 30]}},
    {"button": {"id": "off", "text": "Off", "tab_order": 5}},
    {"checkbox": {"id": "agree", "tab_order": 6, "label": {"text": "I agree"}}},
    {"progress": {"id": "bar", "percent": 0.25, "tab_order": 7}},
    {"link": {"id": "help", "text": "Help", "tab_order": 8, "accessible_name": "Open help"}},
    {"selector": {"id": "g"}},
    {"radiobutton": {"id": "r", "selector": "g", "tab_order": 9, "accessible_name": "Choice"}},
    {"image": {"id": "pic", "tab_order": 10}}]})";

// Gives each test an open headless window and, once Load is called, a screen. The signals member
// is destroyed after TearDown, so its references keep the window object alive past the unref
// there.
struct Bridge : ::testing::Test {
    AtkObject* window = nullptr;
    Signals signals;
    std::unique_ptr<ui::Screen> screen;

    void SetUp() override {
        // Both callbacks hand back what they get, so texts read exactly as the layout spells them.
        // They are process-wide; setting them here also undoes what an earlier test put in place.
        ui::SetLocalizationCallback([](const std::string& s) { return s; });
        ui::SetResourceLookupCallback([](const std::string& s) { return s; });
        window = accessibility::CreateHeadlessWindow("Setup", 400, 300);
        // Watched before it is opened, otherwise the "state:showing+" that WindowShownAndHidden
        // looks for would be missed.
        signals.Watch(window);
        accessibility::WindowOpened(window);
    }
    void TearDown() override {
        // The screen goes while the window is still registered, so its controls are destroyed with
        // the bridge in working order. The window is closed after that, and then the reference
        // from CreateHeadlessWindow is given back.
        screen.reset();
        accessibility::WindowClosed(window);
        g_object_unref(window);
        ui::SetLayoutReader(nullptr);
    }
    ui::Screen* Load(const char* text) {
        // Ignores the requested name and returns the given text. The lambda holds just the
        // pointer, so text must live as long as the reader is set; string literals do.
        ui::SetLayoutReader([text](const std::string&) { return std::string(text); });
        // LoadScreen runs before reset lets go of the old screen, so on a second Load both exist
        // for a moment.
        screen.reset(ui::LoadScreen("test"));
        screen->Localize();
        return screen.get();
    }
    // The pointer is borrowed from the cache, so callers don't unref it. A test that uses an
    // element after its control is gone takes a reference of its own first. Null means the control
    // has no element.
    AtkObject* E(const char* id) {
        return accessibility::ElementCache::Get().ElementForControl(screen->GetById<ui::Layer>(id));
    }
    std::vector<std::string> ChildNames(AtkObject* o) {
        std::vector<std::string> names;
        for (int i = 0; i < atk_object_get_n_accessible_children(o); ++i) {
            // ATK returns the child with a new reference, which has to be dropped on each turn of
            // the loop.
            AtkObject* c = atk_object_ref_accessible_child(o, i);
            names.push_back(atk_object_get_name(c));
            g_object_unref(c);
        }
        return names;
    }
    bool State(AtkObject* o, AtkStateType type) {
        // The state set is made for the caller, so it is released once the answer has been copied
        // out.
        AtkStateSet* set = atk_object_ref_state_set(o);
        bool has = atk_state_set_contains_state(set, type);
        g_object_unref(set);
        return has;
    }
};

TEST_F(Bridge, WindowShownAndHidden) {
    EXPECT_TRUE(signals.Has("state:showing+"));
    EXPECT_TRUE(State(window, ATK_STATE_SHOWING));
    accessibility::WindowClosed(window);
    EXPECT_TRUE(signals.Has("state:showing-"));
    EXPECT_EQ(accessibility::ElementCache::Get().GetWindow(), nullptr);
    EXPECT_FALSE(State(window, ATK_STATE_SHOWING));
    // TearDown closes the window again, so the test leaves it open as SetUp did.
    accessibility::WindowOpened(window);
}

TEST_F(Bridge, RolesPerControlClass) {
    Load(kLayout);
    const std::pair<const char*, AtkRole> roles[] = {
        {"title", ATK_ROLE_LABEL},       {"status", ATK_ROLE_LABEL},         {"install", ATK_ROLE_PUSH_BUTTON},
        {"agree", ATK_ROLE_CHECK_BOX},   {"bar", ATK_ROLE_PROGRESS_BAR},     {"help", ATK_ROLE_LINK},
        {"r", ATK_ROLE_RADIO_BUTTON}};
    for (auto [id, role] : roles) {
        AtkObject* e = E(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_EQ(atk_object_get_role(e), role) << id;
    }
    // The frame, the selector and the image get no element, so the cache answers null for them.
    for (const char* none : {"frame", "g", "pic"}) EXPECT_EQ(E(none), nullptr) << none;
    EXPECT_NE(E("untabbed"), nullptr);  // an element, but no child of the window
    EXPECT_EQ(atk_object_get_role(window), ATK_ROLE_FRAME);
}

TEST_F(Bridge, ScreenChangedSetsChildrenAndOffersTheSummary) {
    Load(kLayout);
    // The focus is set before ScreenChanged, which takes the description from the control focused
    // at that moment.
    screen->m_focusChain.Focus(screen->GetById<ui::Layer>("install"));
    // Drops what opening the window recorded, so "children:0" below can come from ScreenChanged
    // alone.
    signals.events.clear();
    accessibility::ScreenChanged(screen.get());
    EXPECT_TRUE(signals.Has("children:0"));
    EXPECT_TRUE(accessibility::ShouldReadSummary());
    // Each control keeps its own name; the focused one describes what comes before it.
    EXPECT_STREQ(atk_object_get_name(E("install")), "Install");
    // Walks the layout up to Install: the frame adds no name, "Welcome" counts, the hidden label
    // is skipped, then "Untabbed" and "Status text". The separator stands between the names but
    // not after the last one.
    EXPECT_STREQ(atk_object_get_description(E("install")), "Welcome , Untabbed , Status text");
    EXPECT_STREQ(atk_object_get_description(E("off")), "");
    // Every shown text and control, in the focus order or not.
    EXPECT_EQ(ChildNames(window), (std::vector<std::string>{"Welcome", "Untabbed", "Status text", "Install", "Off",
                                                             "I agree", "", "Open help", "Choice"}));
    EXPECT_TRUE(State(E("install"), ATK_STATE_FOCUSED));
    // A focus move reads the control alone and unfocuses the one before.
    Signals moved, left;
    // Connected after ScreenChanged, so these two record the focus move and nothing from the
    // screen's first report.
    moved.Watch(E("off"));
    left.Watch(E("install"));
    // Tab goes from Install (tab order 4) to Off (5), which takes the focus although it is
    // disabled.
    screen->KeyDown(ui::KEY_TAB, 0);
    EXPECT_TRUE(moved.Has("state:focused+"));
    EXPECT_TRUE(left.Has("state:focused-"));
    // The move takes back the offer made by ScreenChanged, so the summary is not read again with
    // the next control.
    EXPECT_FALSE(accessibility::ShouldReadSummary());
    EXPECT_STREQ(atk_object_get_description(E("off")), "");
    // Hidden later: no longer a child, not showing.
    screen->GetById<ui::Layer>("status")->m_visible = false;
    // No ScreenUpdated is needed for this: visibility is looked at when the children are asked
    // for, so the nine become eight at once.
    EXPECT_EQ(ChildNames(window).size(), 8u);
    EXPECT_FALSE(State(E("status"), ATK_STATE_SHOWING));
    EXPECT_TRUE(State(E("title"), ATK_STATE_SHOWING));
    // Unlike ref_accessible_child, get_parent gives no reference to the caller, so there is
    // nothing to release.
    AtkObject* parent = atk_object_get_parent(E("title"));
    EXPECT_EQ(parent, window);
    EXPECT_EQ(atk_object_get_index_in_parent(E("title")), 0);
}

// The window's own accessible (GTK's, for the drawing area) hands the focus it gets and loses to
// the focused control's element and reports none of its own.
TEST_F(Bridge, TheWindowHandsItsFocusToTheFocusedControl) {
    Load(kLayout);
    screen->m_focusChain.Focus(screen->GetById<ui::Layer>("install"));
    accessibility::ScreenChanged(screen.get());
    EXPECT_EQ(g_object_get_data(G_OBJECT(window), "gail-focus-object"), E("install"));
    screen->KeyDown(ui::KEY_TAB, 0);
    EXPECT_EQ(g_object_get_data(G_OBJECT(window), "gail-focus-object"), E("off"));
    // Kept while its control goes, read as defunct.
    AtkObject* off = E("off");
    screen.reset();
    EXPECT_EQ(g_object_get_data(G_OBJECT(window), "gail-focus-object"), off);
    EXPECT_TRUE(State(off, ATK_STATE_DEFUNCT));
}

// A reader's text of a control is its caption as drawn, whatever name the layout gives it.
TEST_F(Bridge, TextsAreTheCaptionsShown) {
    Load(kLayout);
    // The first entry names std::pair so the list has an element type; the others convert to it.
    // The radio button has an accessible name but no caption, hence the empty text.
    for (auto [id, text] : {std::pair{"title", "Welcome"}, {"install", "Install"}, {"agree", "I agree"},
                            {"help", "Help"}, {"r", ""}}) {
        AtkObject* e = E(id);
        ASSERT_TRUE(ATK_IS_TEXT(e)) << id;
        // An end of -1 means up to the end of the text. The returned string belongs to the caller.
        gchar* shown = atk_text_get_text(ATK_TEXT(e), 0, -1);
        EXPECT_STREQ(shown, text) << id;
        g_free(shown);
    }
    EXPECT_STREQ(atk_object_get_name(E("help")), "Open help");
    EXPECT_FALSE(ATK_IS_TEXT(E("bar")));
}

TEST_F(Bridge, AFocusedControlWithoutElementPostsNoFocus) {
    Load(kLayout);  // the frame, which has no element, starts focused
    // The flag is shared by the whole process and may be left over from another test. Cleared
    // first, it proves below that ScreenChanged did not raise it.
    accessibility::SetShouldReadSummary(false);
    signals.events.clear();
    accessibility::ScreenChanged(screen.get());
    EXPECT_FALSE(accessibility::ShouldReadSummary());
    // The children are set even though no focus is reported.
    EXPECT_FALSE(ChildNames(window).empty());
}

// The click is made once the reader's request is answered: a click that opens a dialog running
// until the user closes it must not hold the reader's request (and the reader) that long.
void RunPending() {
    // Passing false means the call does not wait: it returns false once no source is ready, which
    // ends the loop.
    while (g_main_context_iteration(nullptr, false)) {
    }
}

TEST_F(Bridge, ClickPressesButtonsLinksCheckBoxesAndRadioButtons) {
    Load(kLayout);
    int installs = 0, links = 0;
    screen->GetById<ui::Button>("install")->m_onClick = [&](ui::Button*) { ++installs; };
    // The disabled button shares the counter with Install, so a press that got through would show
    // up in installs.
    screen->GetById<ui::Button>("off")->m_onClick = [&](ui::Button*) { ++installs; };
    screen->GetById<ui::Link>("help")->m_onClick = [&](ui::Link*) { ++links; };
    for (const char* id : {"install", "help", "agree", "r"}) {
        AtkAction* action = ATK_ACTION(E(id));
        ASSERT_EQ(atk_action_get_n_actions(action), 1) << id;
        EXPECT_STREQ(atk_action_get_name(action, 0), "click");
        EXPECT_TRUE(atk_action_do_action(action, 0)) << id;
        // There is one action, at index 0, so index 1 is refused.
        EXPECT_FALSE(atk_action_do_action(action, 1)) << id;
    }
    EXPECT_EQ(installs + links, 0);  // not yet: the request is answered first
    RunPending();
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(links, 1);
    EXPECT_TRUE(screen->GetById<ui::Checkbox>("agree")->m_selected);
    EXPECT_TRUE(State(E("agree"), ATK_STATE_CHECKED));
    EXPECT_TRUE(screen->GetById<ui::RadioButton>("r")->m_selected);
    EXPECT_TRUE(State(E("r"), ATK_STATE_CHECKED));
    // A disabled button is not enabled and does not press.
    EXPECT_FALSE(State(E("off"), ATK_STATE_ENABLED));
    EXPECT_TRUE(State(E("install"), ATK_STATE_ENABLED));
    // The refusal comes at once, in the return value. Running the loop afterwards shows that
    // nothing was queued either.
    EXPECT_FALSE(atk_action_do_action(ATK_ACTION(E("off")), 0));
    RunPending();
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(ATK_IS_ACTION(E("title")));
    // A control gone before its click is made is not clicked, nor is its element's memory read.
    AtkObject* install = E("install");
    // Keeps the element's memory valid for the test itself once the screen has been destroyed.
    g_object_ref(install);
    // Accepted, because the control still exists. The click is now waiting while the screen is
    // destroyed, and the count must stay at 1.
    EXPECT_TRUE(atk_action_do_action(ATK_ACTION(install), 0));
    screen.reset();
    RunPending();
    EXPECT_EQ(installs, 1);
    g_object_unref(install);
}

TEST_F(Bridge, CheckedAndValueSignals) {
    Load(kLayout);
    Signals box, bar;
    box.Watch(E("agree"));
    bar.Watch(E("bar"));
    screen->GetById<ui::Checkbox>("agree")->OnClick();
    screen->GetById<ui::Checkbox>("agree")->OnClick();
    // Comparing the whole list also shows that the two clicks sent nothing else, such as a changed
    // name.
    EXPECT_EQ(box.events, (std::vector<std::string>{"state:checked+", "state:checked-"}));
    auto* progress = screen->GetById<ui::Progress>("bar");
    gdouble value = -1;
    // The null says that the text form of the value is not wanted.
    atk_value_get_value_and_text(ATK_VALUE(E("bar")), &value, nullptr);
    EXPECT_EQ(value, 0.25);
    // The field is written directly, so the test sends the notification itself, as the widgets do.
    progress->m_percent = 0.5;
    accessibility::ProgressUpdated(progress);
    EXPECT_TRUE(bar.Has("value:0.500000"));
    atk_value_get_value_and_text(ATK_VALUE(E("bar")), &value, nullptr);
    EXPECT_EQ(value, 0.5);
    // The range is a copy owned by the caller. Its upper limit of 1 fits m_percent, which is a
    // fraction: 0.5 is half way.
    AtkRange* range = atk_value_get_range(ATK_VALUE(E("bar")));
    EXPECT_EQ(atk_range_get_upper_limit(range), 1);
    atk_range_free(range);
}

// What the controller writes into a shown screen reaches a reader at the next update, once.
TEST_F(Bridge, ScreenUpdatedReportsWhatChanged) {
    Load(kLayout);
    // Sets the starting point: children and states now count as told, so the first ScreenUpdated
    // below has nothing to report.
    accessibility::ScreenChanged(screen.get());
    Signals title, install, status, bar;
    title.Watch(E("title"));
    install.Watch(E("install"));
    status.Watch(E("status"));
    bar.Watch(E("bar"));
    signals.events.clear();
    accessibility::ScreenUpdated(screen.get());
    EXPECT_TRUE(title.events.empty() && install.events.empty() && status.events.empty() && bar.events.empty() &&
                signals.events.empty());

    // One change of each kind before a single update: a name, an enabled state, an error state, a
    // value and a child that appears.
    screen->GetById<ui::Label>("title")->m_localizedText = "Installing…";
    screen->GetById<ui::Button>("install")->m_state = ui::BUTTONSTATE_DISABLED;
    screen->GetById<ui::Status>("status")->m_alternate = true;
    screen->GetById<ui::Progress>("bar")->m_percent = 0.75;
    screen->GetById<ui::Layer>("hidden")->m_visible = true;
    accessibility::ScreenUpdated(screen.get());
    EXPECT_EQ(title.events, (std::vector<std::string>{"property:accessible-name"}));
    EXPECT_STREQ(atk_object_get_name(E("title")), "Installing…");
    gchar* text = atk_text_get_text(ATK_TEXT(E("title")), 0, -1);
    EXPECT_STREQ(text, "Installing…");
    g_free(text);
    // Ten letters and the ellipsis. The count is in characters, not bytes: in UTF-8 the ellipsis
    // takes three bytes, which would give 13.
    EXPECT_EQ(atk_text_get_character_count(ATK_TEXT(E("title"))), 11);
    EXPECT_TRUE(install.Has("state:enabled-"));
    EXPECT_TRUE(status.Has("state:invalid-entry+"));
    EXPECT_TRUE(bar.Has("value:0.750000"));
    // The label shown later joins the window's children.
    EXPECT_TRUE(signals.Has("children:1"));
    // The label comes right after the title in the layout, so it is inserted at index 1 and not
    // added at the end.
    EXPECT_EQ(ChildNames(window)[1], "Hidden");

    title.events.clear(), install.events.clear(), signals.events.clear();
    // What the last update told is remembered, so a second one without new changes stays silent.
    accessibility::ScreenUpdated(screen.get());
    EXPECT_TRUE(title.events.empty() && install.events.empty() && signals.events.empty());
}

// A layout may name a control by a string key; the name is then localized like a text.
TEST_F(Bridge, AccessibleNamesFromStringKeys) {
    // Replaces the callback from SetUp and translates one exact key. "Literal {name}" has braces
    // too but is no such key, so it comes out unchanged.
    ui::SetLocalizationCallback([](const std::string& s) { return s == "{Progress_Name}" ? "Progress" : s; });
    Load(R"({"screen": [{"frame": {"bounds": [0, 0, 100, 100]}},
        {"progress": {"id": "bar", "accessible_name": "{Progress_Name}"}},
        {"progress": {"id": "plain", "accessible_name": "Literal {name}"}}]})");
    EXPECT_STREQ(atk_object_get_name(E("bar")), "Progress");
    EXPECT_STREQ(atk_object_get_name(E("plain")), "Literal {name}");
}

TEST_F(Bridge, ASecondElementRetiresTheFirst) {
    Load(kLayout);
    ui::Layer* title = screen->GetById<ui::Layer>("title");
    AtkObject* first = E("title");
    // Registering a second element drops the cache's reference to this one. Without its own
    // reference the test could not ask it anything afterwards.
    g_object_ref(first);
    Signals old;
    old.Watch(first);
    // Called for a control that already has an element, so the cache must retire the old one
    // before it takes the new one.
    accessibility::ControlCreated(title, screen.get());
    EXPECT_TRUE(old.Has("state:defunct+"));
    EXPECT_NE(E("title"), first);
    EXPECT_TRUE(State(first, ATK_STATE_DEFUNCT));
    EXPECT_STREQ(atk_object_get_name(first), "");
    g_object_unref(first);
    // A destroyed control leaves its element defunct, safe to ask.
    AtkObject* kept = E("install");
    g_object_ref(kept);
    screen.reset();
    EXPECT_TRUE(State(kept, ATK_STATE_DEFUNCT));
    gint x, y, w, h;
    // The element still answers, but with an empty rectangle, since there is no control left to
    // measure.
    atk_component_get_extents(ATK_COMPONENT(kept), &x, &y, &w, &h, ATK_XY_WINDOW);
    EXPECT_EQ(w, 0);
    g_object_unref(kept);
}

TEST_F(Bridge, ExtentsInTopLeftCoordinates) {
    Load(kLayout);
    gint x, y, w, h;
    atk_component_get_extents(ATK_COMPONENT(E("install")), &x, &y, &w, &h, ATK_XY_WINDOW);
    // Bottom-left (300, 300 - 250 - 30 = 20) in the layer; top-left 250 again.
    EXPECT_EQ(x, 300);
    EXPECT_EQ(y, 250);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 30);
    accessibility::WindowClosed(window);
    atk_component_get_extents(ATK_COMPONENT(E("install")), &x, &y, &w, &h, ATK_XY_SCREEN);
    EXPECT_EQ(w, 0);  // no window: the zero rectangle
    accessibility::WindowOpened(window);
}

TEST_F(Bridge, PanelsAnnounceTheirFocusedRadioButton) {
    // Supplies two locales. The panel makes a radio button for each, with the locale as its id and
    // the second string of the pair as its accessible name.
    ui::SetLocaleSource({nullptr, nullptr, [] { return std::vector<std::string>{"enUS", "frFR"}; },
                         [] {
                             return std::map<std::string, std::pair<std::string, std::string>>{
                                 {"enUS", {"English", "English language"}}, {"frFR", {"Fran\u00e7ais", "French"}}};
                         }});
    ui::SetLayoutReader([](const std::string&) {
        return std::string(R"({"screen": [
            {"frame": {"bounds": [0, 0, 400, 300]}},
            {"radiobuttonpanel": {"id": "panel", "bounds": [20, 40, 300, 100], "tab_order": 0,
                                  "radiobutton": {"bounds": [0, 0, 100, 30], "tab_order": 0, "label": {}}}},
            {"button": {"id": "next", "tab_order": 1, "state": 2, "text": "Next"}}]})");
    });
    screen.reset(ui::LoadScreen("language"));
    // The source is process-wide and was needed just for loading. Clearing it here keeps it from
    // later tests, while the buttons already made remain.
    ui::SetLocaleSource({});
    screen->Localize();
    AtkObject* panel = E("panel");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(atk_object_get_role(panel), ATK_ROLE_GROUPING);
    EXPECT_EQ(ChildNames(panel), (std::vector<std::string>{"English language", "French"}));
    AtkObject* fr = E("frFR");
    // The radio buttons hang below the panel, not directly below the window, so parent and index
    // are counted within the panel.
    EXPECT_EQ(atk_object_get_parent(fr), panel);
    EXPECT_EQ(atk_object_get_index_in_parent(fr), 1);
    Signals french;
    french.Watch(fr);
    screen->GetById<ui::RadioButton>("frFR")->OnClick();  // selects and focuses it in the panel
    // Moves the focus out and back in, so that the panel gains it with French as its focused
    // button.
    screen->m_focusChain.Focus(screen->GetById<ui::Layer>("next"));
    screen->m_focusChain.Focus(screen->GetById<ui::Layer>("panel"));
    EXPECT_TRUE(french.Has("state:focused+"));
    // On the button that follows, the panel's focused button no longer reads as focused.
    screen->m_focusChain.Focus(screen->GetById<ui::Layer>("next"));
    EXPECT_FALSE(State(fr, ATK_STATE_FOCUSED));
    EXPECT_TRUE(State(E("next"), ATK_STATE_FOCUSED));
    // Chosen with the mouse meanwhile, English is selected but the focus stays on the button.
    Signals english;
    english.Watch(E("enUS"));
    screen->GetById<ui::RadioButton>("enUS")->OnClick();
    EXPECT_FALSE(english.Has("state:focused+"));
    EXPECT_EQ(g_object_get_data(G_OBJECT(window), "gail-focus-object"), E("next"));
    // Selects French again while the focus is still on Next, so the panel's focus lands on it in
    // the next step.
    screen->GetById<ui::RadioButton>("frFR")->OnClick();
    screen->m_focusChain.Focus(screen->GetById<ui::Layer>("panel"));
    EXPECT_TRUE(State(fr, ATK_STATE_FOCUSED));
    // The panel's frame is its focused button's.
    gint x, y, w, h;
    atk_component_get_extents(ATK_COMPONENT(panel), &x, &y, &w, &h, ATK_XY_WINDOW);
    // The panel starts at 20 and the English button before this one is 100 wide: 20 + 100 = 120.
    // The buttons stand in a row, so y stays at the panel's 40.
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 40);
    accessibility::ScreenChanged(screen.get());
    // The panel has no name of its own, and its radio buttons are not repeated among the window's
    // children.
    EXPECT_EQ(ChildNames(window), (std::vector<std::string>{"", "Next"}));
}

// Needs no window or bridge, so it runs without the fixture and builds its screen by hand.
TEST(Summary, NamesBeforeTheFocusedControl) {
    ui::Screen screen("screen.s");
    const char* names[] = {"one", "two", "three", "four", "five"};
    for (const char* n : names) {
        auto* l = new ui::Label;
        l->m_localizedText = n;
        screen.m_controls.push_back(l);
    }
    screen.m_controls[1]->m_visible = false;
    screen.m_controls[3]->m_focused = true;
    // "one" counts, "two" is hidden, "three" counts, and the walk stops at the focused "four".
    // Each name brings its separator, so unlike the element's description this string ends with
    // one.
    EXPECT_EQ(screen.Summary(), "one , three , ");
    screen.m_controls[3]->m_focused = false;
    screen.m_controls[0]->m_focused = true;
    // Nothing stands before the first control, so the result is empty and has no separator.
    EXPECT_EQ(screen.Summary(), "");
}

}  // namespace
