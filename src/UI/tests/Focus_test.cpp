// Focus chains, key routing, selectors and the radio-button panel.
#include <gtest/gtest.h>

#include "UI/Screen.h"
#include "UI/Selectable.h"

namespace {

// Records its focus calls: "+" gained, "-" lost.
struct Recording : ui::Layer {
    // Points at the fixture's string, so several controls write into one log and the order of
    // their calls can be compared. The string has to outlive the control.
    std::string* log;
    std::string name;
    int clicks = 0;
    Recording(std::string* l, std::string n) : log(l), name(std::move(n)) {}
    // The base call comes first because it does the real work, such as setting m_focused, which
    // tests read directly. Leaving it out would still fill the log while the control's state went
    // stale.
    void SetFocus(bool focus) override {
        ui::Layer::SetFocus(focus);
        *log += (focus ? "+" : "-") + name;
    }
    void OnClick() override { ++clicks; }
};

// Holds a screen whose controls are put together by hand, without a layout. The log is declared
// before the screen, so it is destroyed after it and is still there for any call a control makes
// while the screen goes away.
struct Chain : ::testing::Test {
    std::string log;
    ui::Screen screen{"screen.test"};
    // Does by hand the steps that make a control tabbable: it gets its order, joins the screen's
    // controls and is entered in the focus chain under the same order. The pointer comes from new
    // and stays with the screen; tests use it but don't delete it.
    Recording* Add(const char* name, int order) {
        auto* c = new Recording(&log, name);
        c->m_tabOrder = order;
        screen.m_controls.push_back(c);
        screen.m_focusChain.Insert(order, c);
        return c;
    }
    // Joins the names in chain order, which need not be the order of the Add calls. The cast holds
    // only while all entries came from Add, so a test that also inserts plain buttons can't use
    // this.
    std::string Order() const {
        std::string s;
        for (const auto& e : screen.m_focusChain.Entries()) s += static_cast<Recording*>(e.control)->name;
        return s;
    }
};

TEST_F(Chain, InsertionOrdersEqualOrdersLatestFirst) {
    Add("c", 3);
    Recording* a = Add("a", 1);
    Add("b", 2);
    Add("B", 2);
    // Inserted as c3, a1, b2, B2. The second control of order 2 goes in front of the first one, so
    // the chain reads a, B, b, c.
    EXPECT_EQ(Order(), "aBbc");
    // At looks up a tab order, not a position. Position 2 in "aBbc" would be "b", but the first
    // entry of order 2 is "B". An order that no entry has, such as 7, gives null.
    EXPECT_EQ(screen.m_focusChain.At(2)->m_tabOrder, 2);
    EXPECT_EQ(static_cast<Recording*>(screen.m_focusChain.At(2))->name, "B");
    EXPECT_EQ(screen.m_focusChain.At(7), nullptr);
    EXPECT_EQ(screen.m_focusChain.FocusedIndex(), -1);
    EXPECT_EQ(screen.m_focusChain.First(), a);
    EXPECT_EQ(screen.m_focusChain.Size(), 4);
}

TEST_F(Chain, TabWrapsAndSkipsInvisibleControls) {
    Recording* a = Add("a", 1);
    Recording* b = Add("b", 2);
    Recording* c = Add("c", 3);
    // Adding controls focuses none of them; the first focus comes from this call, and the log
    // shows a single gain with no loss before it.
    screen.m_focusChain.ResetFocus();
    EXPECT_EQ(log, "+a");
    b->m_visible = false;
    screen.KeyDown(ui::KEY_TAB, 0);
    EXPECT_EQ(screen.GetFocusedControl(), c);
    // From c, the last entry, Tab goes round to a; Shift+Tab then goes round the other way, back
    // to c.
    screen.KeyDown(ui::KEY_TAB, 0);
    EXPECT_EQ(screen.GetFocusedControl(), a);
    screen.KeyDown(ui::KEY_TAB, ui::MODIFIER_SHIFT);
    EXPECT_EQ(screen.GetFocusedControl(), c);
    // FocusedIndex reports the tab order too: c is at position 2 of the chain, but its order is 3.
    // With nothing focused it is -1.
    EXPECT_EQ(screen.m_focusChain.FocusedIndex(), 3);
    // Every other control hidden: the focus stays, still dropped and taken again.
    a->m_visible = false;
    log.clear();
    screen.KeyDown(ui::KEY_TAB, 0);
    EXPECT_EQ(screen.GetFocusedControl(), c);
    EXPECT_EQ(log, "-c+c");
}

// Return presses the screen's default button while the focus is where the screen put it, or on a
// text or check box; a button or link the user tabbed to takes Return itself. Space stays with the
// focused control.
TEST_F(Chain, ReturnPressesTheDefaultUnlessTheUserTabbedToAButton) {
    // Builds real buttons rather than Recordings, since the Return rule depends on the kind of
    // control that has the focus. Each click writes its id to the log. The id is captured as a
    // pointer, which is enough for the string literals passed here.
    auto button = [this](const char* id, int order) {
        auto* b = new ui::Button;
        b->m_id = id;
        b->m_state = ui::BUTTONSTATE_UP;
        b->m_tabOrder = order;
        b->m_onClick = [this, id](ui::Button*) { log += std::string("click ") + id + ";"; };
        screen.m_controls.push_back(b);
        screen.m_focusChain.Insert(order, b);
        return b;
    };
    ui::Button* change = button("change", 0);
    Recording* box = Add("box", 1);
    ui::Button* install = button("install", 2);
    screen.m_defaultControl = install;
    screen.m_focusChain.ResetFocus();
    log.clear();
    // Sends both halves of a key press, as a user would. Clicks come with the release: elsewhere
    // in these tests a KeyUp alone clicks the focused control.
    const auto press = [this](int32_t key) {
        screen.KeyDown(key, 0);
        screen.KeyUp(key, 0);
    };
    press(ui::KEY_RETURN);  // focus on "change", put there by the screen
    EXPECT_EQ(log, "click install;");
    press(ui::KEY_SPACE);
    EXPECT_EQ(log, "click install;click change;");
    log.clear();
    // The chain is change 0, box 1, install 2, so three steps back go install, box, change and end
    // where they began. The focused control is the same as before; what differs is that the user
    // moved the focus there, and this decides who gets Return.
    screen.KeyDown(ui::KEY_TAB, ui::MODIFIER_SHIFT);  // the user goes round to "install", then "change"
    screen.KeyDown(ui::KEY_TAB, ui::MODIFIER_SHIFT);
    screen.KeyDown(ui::KEY_TAB, ui::MODIFIER_SHIFT);
    ASSERT_EQ(screen.GetFocusedControl(), change);
    // Passing over the box has logged its gain and loss of focus, which would otherwise stand in
    // front of the click compared below.
    log.clear();
    press(ui::KEY_RETURN);
    EXPECT_EQ(log, "click change;");
    screen.KeyDown(ui::KEY_TAB, 0);  // the check box: Return is the default's, Space its own
    ASSERT_EQ(screen.GetFocusedControl(), box);
    log.clear();
    press(ui::KEY_RETURN);
    EXPECT_EQ(log, "click install;");
    EXPECT_EQ(box->clicks, 0);
    press(ui::KEY_SPACE);
    EXPECT_EQ(box->clicks, 1);
    // A disabled or hidden default leaves Return to the focused control.
    install->m_state = ui::BUTTONSTATE_DISABLED;
    log.clear();
    // With the default disabled, the box takes the press itself: its count goes from 1 to 2 and no
    // button logs a click. Hiding the default instead, with its state back at UP, has the same
    // effect and brings the count to 3.
    press(ui::KEY_RETURN);
    EXPECT_EQ(log, "");
    EXPECT_EQ(box->clicks, 2);
    install->m_state = ui::BUTTONSTATE_UP;
    install->m_visible = false;
    press(ui::KEY_RETURN);
    EXPECT_EQ(box->clicks, 3);
}

TEST_F(Chain, ResetFocusTakesTheFirstEvenWhenHidden) {
    Recording* a = Add("a", 0);
    Add("b", 1);
    a->m_visible = false;
    // ResetFocus does not look at visibility, unlike Tab, which passes over hidden controls. A
    // screen whose first control is hidden therefore starts with the focus on that control.
    screen.m_focusChain.ResetFocus();
    EXPECT_EQ(screen.GetFocusedControl(), a);
    EXPECT_TRUE(a->m_focused);
    screen.m_focusChain.Focus(nullptr);  // nothing changes
    EXPECT_EQ(screen.GetFocusedControl(), a);
    // This control never joins the chain. Focusing it must leave the focus on a, so Focus has to
    // look the control up before it drops the former one.
    Recording stranger(&log, "x");
    screen.m_focusChain.Focus(&stranger);
    EXPECT_EQ(screen.GetFocusedControl(), a);
}

TEST_F(Chain, KeysReachTheFocusedControlOnly) {
    Recording* a = Add("a", 0);
    screen.KeyDown(ui::KEY_TAB, 0);  // nothing focused yet: nothing happens
    screen.KeyUp(ui::KEY_RETURN, 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(a->clicks, 0);
    screen.m_focusChain.ResetFocus();
    // The release alone is enough for a click, with no KeyDown before it.
    screen.KeyUp(ui::KEY_SPACE, 0);
    EXPECT_EQ(a->clicks, 1);
    // A chain without entries has to accept a reset, Tab and Return, and still report no focused
    // control.
    ui::Screen empty("screen.empty");
    empty.m_focusChain.ResetFocus();
    empty.KeyDown(ui::KEY_TAB, 0);
    empty.KeyDown(ui::KEY_RETURN, 0);
    empty.KeyUp(ui::KEY_RETURN, 0);
    EXPECT_EQ(empty.GetFocusedControl(), nullptr);
}

// Selectors

struct Selection : ::testing::Test {
    // The selector has a focus chain of its own, separate from a screen's. The tests check both
    // its selection and this chain, which follows the clicked member.
    ui::Selector selector;
    std::vector<std::string> events;
    void SetUp() override {
        // Turns each change into a short mark, such as "a+" for selected and "a-" for deselected,
        // so that a test can compare the order of the changes as well as the final state.
        selector.m_onSelectionChanged = [this](ui::Selectable* s) {
            events.push_back(s->m_value + (s->m_selected ? "+" : "-"));
        };
    }
    template <class T>
    std::unique_ptr<T> Member(const char* value) {
        auto m = std::make_unique<T>();
        m->m_value = value;
        // Sets the value before joining, so that a change reported while joining would already
        // carry the right name.
        m->SetSelector(&selector);
        return m;
    }
};

TEST_F(Selection, SingleSelectionDeselectsTheFormerAndMovesTheFocus) {
    auto a = Member<ui::RadioButton>("a");
    auto b = Member<ui::RadioButton>("b");
    events.clear();
    a->OnClick();
    EXPECT_EQ(selector.m_focusChain.Focused(), a.get());
    b->OnClick();
    // The former member's deselection is reported before the new member's selection. A handler
    // that takes the latest "+" as the current choice ends up with b.
    EXPECT_EQ(events, (std::vector<std::string>{"a+", "a-", "b+"}));
    EXPECT_FALSE(a->m_selected);
    EXPECT_EQ(selector.GetSelection(), std::vector<ui::Selectable*>{b.get()});
    EXPECT_EQ(selector.m_focusChain.Focused(), b.get());
    events.clear();
    b->OnClick();  // a click never deselects a radio button
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(b->m_selected);
}

TEST_F(Selection, MultipleSelectionAddsAndRemovesOnlyThatMember) {
    // Set before the members join and are clicked, because the mode decides whether selecting one
    // member clears the others.
    selector.m_multiSelect = true;
    auto a = Member<ui::Checkbox>("a");
    auto b = Member<ui::Checkbox>("b");
    a->OnClick();
    b->OnClick();
    EXPECT_EQ(selector.GetSelection(), (std::vector<ui::Selectable*>{a.get(), b.get()}));
    a->OnClick();  // a selected check box clears
    EXPECT_FALSE(a->m_selected);
    EXPECT_EQ(selector.GetSelection(), std::vector<ui::Selectable*>{b.get()});
}

TEST_F(Selection, JoiningSelectedAndJoiningTwice) {
    auto a = Member<ui::RadioButton>("a");
    a->SetSelected(true);
    auto b = std::make_unique<ui::RadioButton>();
    b->m_value = "b";
    // b is selected before it has a selector, so the conflict with a arises only on joining. The
    // newcomer wins: a is deselected and the selection is b alone.
    b->SetSelected(true);
    b->SetSelector(&selector);
    EXPECT_FALSE(a->m_selected);
    EXPECT_EQ(selector.GetSelection(), std::vector<ui::Selectable*>{b.get()});
    // Adding a member again must not list it twice, neither among the selectables nor in the focus
    // chain; both stay at two.
    selector.AddSelectable(b.get());
    selector.AddSelectable(a.get());
    EXPECT_EQ(selector.GetSelectables().size(), 2u);
    EXPECT_EQ(selector.m_focusChain.Size(), 2);
}

TEST_F(Selection, ListItemsClickOnceAndRecolourTheirLabel) {
    auto item = Member<ui::ListItem>("a");
    item->m_label = new ui::Label;
    item->m_normalColor = {1, 0, 0, 1};
    item->m_selectedColor = {0, 1, 0, 1};
    // Selecting swaps the label's colour to the green m_selectedColor, and deselecting brings back
    // the red m_normalColor. The second click in between changes nothing and reports nothing, as
    // with a radio button.
    item->OnClick();
    EXPECT_EQ(item->m_label->m_color.g, 1);
    events.clear();
    item->OnClick();
    EXPECT_TRUE(events.empty());
    item->SetSelected(false);
    EXPECT_EQ(item->m_label->m_color.r, 1);
}

// The window's own controls sit around the screen's: Tab leaves the screen at its last visible
// control (Shift+Tab at its first) and comes back at the other end.
TEST_F(Chain, TabLeavesAtTheEndsAndComesBack) {
    // The chain is h0, a1, b2, c3, z4 with both ends hidden. The ends that count for leaving are
    // thus a and c, not the first and last entries.
    Recording* hidden = Add("h", 0);
    Recording* a = Add("a", 1);
    Add("b", 2);
    Recording* c = Add("c", 3);
    Add("z", 4)->m_visible = false;
    hidden->m_visible = false;
    EXPECT_TRUE(screen.TabLeaves(false));  // nothing focused
    EXPECT_EQ(screen.m_focusChain.FirstVisible(), a);
    EXPECT_EQ(screen.m_focusChain.LastVisible(), c);
    // The argument is the direction, true for backwards. Coming in forwards lands on a, and coming
    // in backwards, as further down, lands on c.
    ASSERT_TRUE(screen.TakeFocus(false));
    EXPECT_EQ(screen.m_focusChain.Focused(), a);
    EXPECT_TRUE(screen.TabLeaves(true));
    EXPECT_FALSE(screen.TabLeaves(false));
    screen.KeyDown(ui::KEY_TAB, 0);
    EXPECT_FALSE(screen.TabLeaves(false));
    EXPECT_FALSE(screen.TabLeaves(true));
    screen.KeyDown(ui::KEY_TAB, 0);
    EXPECT_TRUE(screen.TabLeaves(false));  // at c: the hidden z does not count
    log.clear();
    // Unlike a Tab press, this leaves no control of the screen focused. The control is told of the
    // loss, so its own m_focused is cleared along with the chain's focus.
    screen.DropFocus();
    EXPECT_EQ(log, "-c");
    EXPECT_EQ(screen.m_focusChain.Focused(), nullptr);
    EXPECT_FALSE(c->m_focused);
    ASSERT_TRUE(screen.TakeFocus(true));
    EXPECT_EQ(screen.m_focusChain.Focused(), c);
    for (ui::Layer* l : screen.m_controls) l->m_visible = false;
    EXPECT_FALSE(screen.TakeFocus(false));  // nothing can take it: the window keeps it
}

TEST(Selectable, LooksFollowHoverAndFocus) {
    ui::Checkbox box;
    // Hover outranks focus: the focused box shows HOVER once the mouse enters, and losing the
    // focus meanwhile changes nothing visible. When the mouse leaves, the look is worked out again
    // from the flags that remain.
    box.SetFocus(true);
    EXPECT_EQ(box.m_state, ui::SELECTSTATE_FOCUSED);
    box.OnMouseEntered(0, 0);
    EXPECT_EQ(box.m_state, ui::SELECTSTATE_HOVER);
    box.SetFocus(false);
    EXPECT_EQ(box.m_state, ui::SELECTSTATE_HOVER);
    box.OnMouseExited(0, 0);
    EXPECT_EQ(box.m_state, ui::SELECTSTATE_NORMAL);
    EXPECT_EQ(box.DetermineState(), ui::SELECTSTATE_NORMAL);
}

// The panel of four 100 x 30 buttons, padding (10, 5), 210 wide at (20, 40) in a 300 high screen.
struct Panel : ::testing::Test {
    ui::Screen screen{"screen.language"};
    ui::RadioButtonPanel* panel = new ui::RadioButtonPanel;
    std::vector<std::string> selected;

    // Each test has to call this first, since until then the panel belongs to no screen. The
    // selection callback, the template and the geometry are set before SetItemSource, which lays
    // out one button per item from them. Only "a" gets a name pair, so the other items show what
    // happens without one.
    void Build(const std::vector<std::string>& items) {
        panel->m_bounds = {20, 40, 210, 100};
        panel->m_padding[0] = 10;
        panel->m_padding[1] = 5;
        panel->m_tabOrder = 0;
        panel->m_itemTemplate = {
            {"bounds", {0, 0, 100, 30}}, {"tab_order", 0}, {"label", {{"bounds", {30, 5, 60, 20}}}}};
        panel->m_selector.m_onSelectionChanged = [this](ui::Selectable* s) {
            // Deselections are left out, so the list reads as the sequence of choices.
            if (s->m_selected) selected.push_back(s->m_value);
        };
        screen.m_controls.push_back(panel);
        screen.m_focusChain.Insert(0, panel);
        panel->SetItemSource(&screen, items, {{"a", {"Alpha", "Alpha language"}}});
    }
    ui::RadioButton* Button(const char* id) { return screen.GetById<ui::RadioButton>(id); }
};

TEST_F(Panel, GridBeforeTheCoordinatesTurn) {
    Build({"a", "b", "c", "d"});
    // Two buttons and one gap fill the width exactly: 100 + 10 + 100 = 210. The third starts a new
    // row at y = 40 + 30 + 5 = 75, and the second column is at x = 20 + 100 + 10 = 130.
    const std::pair<float, float> places[] = {{20, 40}, {130, 40}, {20, 75}, {130, 75}};
    const char* ids[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
        ui::RadioButton* b = Button(ids[i]);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_bounds.x, places[i].first) << ids[i];
        EXPECT_EQ(b->m_bounds.y, places[i].second) << ids[i];
        EXPECT_EQ(b->m_label->m_bounds.x, places[i].first + 30) << ids[i];
        EXPECT_EQ(b->m_panel, panel);
    }
    EXPECT_EQ(Button("a")->m_label->m_text, "Alpha");
    EXPECT_EQ(Button("a")->m_accessibleName, "Alpha language");
    EXPECT_EQ(Button("b")->m_label->m_text, "b");
    EXPECT_EQ(Button("b")->m_accessibleName, "b");
    // The panel itself and its four buttons are all controls of the screen, so GetById finds the
    // buttons even though the focus chain doesn't hold them.
    EXPECT_EQ(screen.m_controls.size(), 5u);
    EXPECT_EQ(screen.m_focusChain.Size(), 1);  // the buttons are reached through the panel
}

TEST_F(Panel, ArrowsMoveTheSelectionAndWrap) {
    Build({"a", "b", "c", "d"});
    // Turns y to count from the bottom: the upper row goes from 40 to 300 - 40 - 30 = 230 and the
    // lower one from 75 to 195. Arrow keys are tested after this, so Down has to go to the smaller
    // y.
    for (ui::Layer* c : screen.m_controls) c->FixCoordinates(300);
    screen.m_focusChain.ResetFocus();
    screen.KeyDown(ui::KEY_RIGHT, 0);  // nothing focused in the panel: the first is clicked
    EXPECT_EQ(screen.GetFocusedControl(), Button("a"));
    // The grid is a b over c d. Left and Right wrap within the row, so Right from b gives a. Up
    // and Down wrap within the column, so Down from d gives b.
    const std::pair<int32_t, const char*> moves[] = {
        {ui::KEY_RIGHT, "b"}, {ui::KEY_RIGHT, "a"}, {ui::KEY_DOWN, "c"}, {ui::KEY_UP, "a"},
        {ui::KEY_LEFT, "b"},  {ui::KEY_DOWN, "d"},  {ui::KEY_DOWN, "b"}};
    for (auto [key, expected] : moves) {
        screen.KeyDown(key, 0);
        EXPECT_EQ(screen.GetFocusedControl(), Button(expected)) << key << " to " << expected;
    }
    // Eight entries: the first click on a, then one for each of the seven moves. An arrow selects
    // as it moves; no Space or Return is needed.
    EXPECT_EQ(selected, (std::vector<std::string>{"a", "b", "a", "c", "a", "b", "d", "b"}));
    EXPECT_TRUE(Button("b")->m_selected);
    EXPECT_FALSE(Button("a")->m_selected);
}

// The panel's order keeps its button focused while the screen's focus is on another control:
// the button has the keyboard, and shows it, only while its panel is focused.
TEST_F(Panel, ButtonsHaveTheKeyboardOnlyThroughTheirFocusedPanel) {
    Build({"a", "b"});
    auto* after = new ui::Button;
    after->m_tabOrder = 1;
    screen.m_controls.push_back(after);
    screen.m_focusChain.Insert(1, after);
    screen.m_focusChain.ResetFocus();
    // The click moves the focus inside the panel's own chain, while the screen's chain stays on
    // the panel. HasKeyFocus needs both, which is why the Tab below turns it false for b although
    // b's m_focused stays true.
    Button("b")->OnClick();
    ASSERT_TRUE(Button("b")->m_focused);
    EXPECT_TRUE(Button("b")->HasKeyFocus());
    EXPECT_FALSE(Button("a")->HasKeyFocus());
    screen.KeyDown(ui::KEY_TAB, 0);
    EXPECT_EQ(screen.GetFocusedControl(), after);
    EXPECT_TRUE(Button("b")->m_focused);
    EXPECT_FALSE(Button("b")->HasKeyFocus());
    EXPECT_TRUE(after->HasKeyFocus());
}

TEST_F(Panel, ReturnMovesTheFocusOnAndEmptyPanelsIgnoreArrows) {
    Build({});
    auto* after = new ui::Button;
    after->m_tabOrder = 1;
    screen.m_controls.push_back(after);
    screen.m_focusChain.Insert(1, after);
    screen.m_focusChain.ResetFocus();
    screen.KeyDown(ui::KEY_DOWN, 0);
    EXPECT_TRUE(selected.empty());
    // GetFocusedControl looks through a focused panel to the button inside, so with no button it
    // gives null even though the screen's chain has the panel focused.
    EXPECT_EQ(screen.GetFocusedControl(), nullptr);  // the panel focused, none of its buttons
    // Return on the panel acts on KeyDown and moves the focus to the next control, as Tab would.
    // Here the panel has nothing to select, and that must not hold the focus back.
    screen.KeyDown(ui::KEY_RETURN, 0);
    EXPECT_EQ(screen.GetFocusedControl(), after);
}

TEST(Bounds, CalculateBoundsReachesImageAndLabel) {
    ui::Checkbox box;
    box.m_bounds = {100, 200, 10, 10};
    box.m_imageBounds = {0, 0, 20, 20};
    box.m_label = new ui::Label;
    box.m_label->m_bounds = {25, 0, 80, 20};
    // The image and label start relative to the box and are moved by its origin, so the label goes
    // to x = 100 + 25. The box then grows to cover both: the right edge is 125 + 80 = 205, which
    // makes the width 105, and the height comes from the 20 high parts instead of its own 10.
    box.CalculateBounds();
    EXPECT_EQ(box.m_imageBounds.x, 100);
    EXPECT_EQ(box.m_imageBounds.y, 200);
    EXPECT_EQ(box.m_label->m_bounds.x, 125);
    EXPECT_EQ(box.m_label->m_bounds.y, 200);
    EXPECT_EQ(box.m_bounds.width, 105);
    EXPECT_EQ(box.m_bounds.height, 20);
}

}  // namespace
