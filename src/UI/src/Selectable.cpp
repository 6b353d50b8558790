/*
 * Implements the controls that can be selected, the selector that groups them and the panel that
 * lays out radio buttons and moves among them. SetSelected stores the new value and reports it to
 * the Selector, which, unless it allows several selections, deselects the previous control through
 * that control's own SetSelected. Selecting also focuses the control in the selector's focus
 * chain, which is separate from the screen's. The panel reads its buttons from a template and
 * hands them to the screen, which owns and draws them. Arrow keys move by clicking a neighbour, so
 * selection and focus change together.
 */
#include "UI/Selectable.h"

#include <algorithm>
#include <climits>

#include "Accessibility/Accessibility.h"
#include "LayoutReader.h"
#include "UI/Screen.h"

namespace ui {

// Selectable

Selectable::~Selectable() {
    delete m_label;
}

std::string Selectable::Text() const {
    return m_label ? m_label->m_localizedText : std::string();
}

void Selectable::Render(platform::Context context) {
    ImageRef bg = m_state == SELECTSTATE_HOVER                      ? m_bgHoverImage
                  : m_state == SELECTSTATE_FOCUSED && HasKeyFocus() ? m_bgFocusedImage
                                                                    : m_bgImage;
    const Rect& r = m_imageBounds;
    platform::DrawImage(context, bg, r.x, r.y, r.width, r.height);
    if (m_selected) platform::DrawImage(context, m_selectedImage, r.x, r.y, r.width, r.height);
    if (m_label) m_label->Render(context);
}

void Selectable::Localize() {
    if (m_label) m_label->Localize();
}

void Selectable::OnMouseEntered(float, float) {
    m_hovered = Mouse();
    m_state = SELECTSTATE_HOVER;
}

void Selectable::OnMouseExited(float, float) {
    m_hovered = false;
    m_state = m_focused ? SELECTSTATE_FOCUSED : SELECTSTATE_NORMAL;
}

void Selectable::FixCoordinates(int height) {
    Layer::FixCoordinates(height);
    FlipRect(m_imageBounds, height);
    if (m_label) m_label->FixCoordinates(height);
}

void Selectable::SetFocus(bool focus) {
    m_focused = focus;
    m_state = m_hovered ? SELECTSTATE_HOVER : focus ? SELECTSTATE_FOCUSED : SELECTSTATE_NORMAL;
}

Rect Selectable::FocusBounds() const {
    Rect r = m_imageBounds;
    if (!m_label || m_label->m_localizedText.empty()) return r;
    const Label& l = *m_label;
    float w = 0, h = 0;
    platform::GetTextDimensions(nullptr, l.m_localizedText, l.m_fontFace, l.m_size, l.m_weight, l.m_layout, w, h);
    // Text narrower than its label counts with its measured width: an image from x 10 to 30 and a
    // label at 36 with 50 points of text give a right edge of 86 and a width of 76, even if the
    // label is 200 wide.
    const float right = std::max(r.x + r.width, l.m_bounds.x + std::min(w, l.m_bounds.width));
    const float top = std::max(r.y + r.height, l.m_bounds.y + l.m_bounds.height);
    r.x = std::min(r.x, l.m_bounds.x);
    r.y = std::min(r.y, l.m_bounds.y);
    r.width = right - r.x;
    r.height = top - r.y;
    return r;
}

int32_t Selectable::DetermineState() const {
    return m_hovered ? SELECTSTATE_HOVER : m_focused ? SELECTSTATE_FOCUSED : SELECTSTATE_NORMAL;
}

void Selectable::SetSelected(bool selected) {
    if (selected == m_selected) return;
    m_selected = selected;
    if (m_onSelectedChanged) m_onSelectedChanged(this);
    if (m_selector) m_selector->SelectableSelectedChanged(this);
}

void Selectable::SetSelector(Selector* selector) {
    if (selector == m_selector) return;
    m_selector = selector;
    if (selector) selector->AddSelectable(this);
}

void Selectable::CalculateBounds() {
    // The image and label come in as offsets from the control and leave as absolute positions, so
    // a second call would add the corner again.
    m_imageBounds.x += m_bounds.x;
    m_imageBounds.y += m_bounds.y;
    if (m_label) {
        m_label->m_bounds.x += m_bounds.x;
        m_label->m_bounds.y += m_bounds.y;
    }
    GrowToContents();
}

void Selectable::GrowToContents() {
    Rect& b = m_bounds;
    // Only the right and far edges move; x and y stay. With b.x 100 and width 10, a label from 125
    // to 185 gives a width of 85.
    float right = std::max(b.x + b.width, m_imageBounds.x + m_imageBounds.width);
    float far = std::max(b.y + b.height, m_imageBounds.y + m_imageBounds.height);
    if (m_label) {
        const Rect& l = m_label->m_bounds;
        right = std::max(right, l.x + l.width);
        far = std::max(far, l.y + l.height);
    }
    b.width = right - b.x;
    b.height = far - b.y;
}

void Checkbox::SetSelected(bool selected) {
    // Tested here as well, since the base returns silently and accessibility would otherwise hear
    // of a toggle that did not happen.
    if (selected == m_selected) return;
    Selectable::SetSelected(selected);
    accessibility::CheckboxToggled(this);
}

void ListItem::OnClick() {
    if (!m_selected) SetSelected(true);
}

void ListItem::SetSelected(bool selected) {
    if (selected == m_selected) return;
    Selectable::SetSelected(selected);
    // Reads m_selected rather than the argument, as a callback run by the base may have changed
    // the selection again.
    if (m_label) m_label->m_color = m_selected ? m_selectedColor : m_normalColor;
}

void RadioButton::OnClick() {
    if (!m_selected) SetSelected(true);
}

bool RadioButton::HasKeyFocus() const {
    // The selector's chain can keep its focused button while the screen's focus is elsewhere, so
    // the panel must be focused too.
    return m_focused && (!m_panel || m_panel->m_focused);
}

// Selector

void Selector::AddSelectable(Selectable* s) {
    if (std::find(m_selectables.begin(), m_selectables.end(), s) != m_selectables.end()) return;
    m_selectables.push_back(s);
    // Keys run from 1 in the order of adding, and MoveFocus counts through them.
    m_focusChain.Insert(int32_t(m_selectables.size()), s);
    SelectableSelectedChanged(s);
}

void Selector::SelectableSelectedChanged(Selectable* s) {
    if (s->m_selected) {
        if (!m_multiSelect) {
            // The previous control is popped before it is deselected, so its nested call to this
            // method finds nothing to erase. Going from A to B reports A to m_onSelectionChanged
            // first, then B.
            while (!m_selection.empty()) {
                Selectable* last = m_selection.back();
                m_selection.pop_back();
                last->SetSelected(false);
            }
        }
        m_selection.push_back(s);
        m_focusChain.Focus(s);
    } else {
        auto it = std::find(m_selection.begin(), m_selection.end(), s);
        if (it != m_selection.end()) m_selection.erase(it);
    }
    if (m_onSelectionChanged) m_onSelectionChanged(s);
}

// Radio-button panel

RadioButtonPanel::~RadioButtonPanel() {
    delete m_label;
}

std::string RadioButtonPanel::Text() const {
    return m_label ? m_label->Text() : std::string();
}

void RadioButtonPanel::Render(platform::Context context) {
    if (m_label) m_label->Render(context);
}

void RadioButtonPanel::Localize() {
    if (m_label) m_label->Localize();
}

void RadioButtonPanel::FixCoordinates(int height) {
    Layer::FixCoordinates(height);
    if (m_label) m_label->FixCoordinates(height);
}

RadioButton* RadioButtonPanel::FocusedButton() const {
    return static_cast<RadioButton*>(m_selector.m_focusChain.Focused());
}

void RadioButtonPanel::OnKeyDown(int32_t key, uint32_t modifiers) {
    switch (key) {
        // Up is the direction of growing y, as the bounds are after FixCoordinates has flipped
        // them.
        case KEY_UP: return MoveFocus(0, 1);
        case KEY_DOWN: return MoveFocus(0, -1);
        case KEY_LEFT: return MoveFocus(-1, 0);
        case KEY_RIGHT: return MoveFocus(1, 0);
        default:
            if (RadioButton* f = FocusedButton()) f->OnKeyDown(key, modifiers);
    }
}

void RadioButtonPanel::OnKeyUp(int32_t key, uint32_t modifiers) {
    if (RadioButton* f = FocusedButton()) f->OnKeyUp(key, modifiers);
}

void RadioButtonPanel::MoveFocus(int dx, int dy) {
    const FocusChain& chain = m_selector.m_focusChain;
    Layer* f = chain.Focused();
    if (!f) {
        if (Layer* first = chain.First()) first->OnClick();
        return;
    }
    Layer* ahead = nullptr;
    Layer* behind = nullptr;
    float best = 0, worst = 0;
    for (int32_t key = 1; key <= chain.Size(); ++key) {
        Layer* m = chain.At(key);
        if (!m || m == f) continue;
        float ddx = m->m_bounds.x - f->m_bounds.x;
        float ddy = m->m_bounds.y - f->m_bounds.y;
        if (dy == 0 && std::abs(ddy) > 1) continue;
        if (dx == 0 && std::abs(ddx) > 1) continue;
        float p = ddx * float(dx) + ddy * float(dy);
        // p is the distance in the asked direction. The nearest button ahead wins; with none
        // ahead, the farthest one behind does, which wraps round. In a row at x 0, 100 and 200,
        // Right from 200 finds -200 and -100 and goes to 0.
        if (p > 0 && (!ahead || p < best)) ahead = m, best = p;
        if (p < 0 && (!behind || p < worst)) behind = m, worst = p;
    }
    if (Layer* target = ahead ? ahead : behind) target->OnClick();
}

void RadioButtonPanel::SetItemSource(Screen* screen, const std::vector<std::string>& items,
                                     const std::map<std::string, std::pair<std::string, std::string>>& names) {
    std::vector<RadioButton*> buttons;
    for (const std::string& item : items) {
        RadioButton* button = ReadRadioButton(m_itemTemplate);
        button->m_panel = this;
        button->SetSelector(&m_selector);
        button->m_value = item;
        auto name = names.find(item);
        if (button->m_label) button->m_label->m_text = name != names.end() ? name->second.first : item;
        button->m_accessibleName = name != names.end() ? name->second.second : item;
        screen->m_controls.push_back(button);
        // A repeated item makes a second button, and the id then leads to the later one.
        screen->m_controlsById[item] = button;
        accessibility::ControlCreated(button, screen);
        buttons.push_back(button);
    }
    if (buttons.empty()) return;
    float w = buttons[0]->m_bounds.width, h = buttons[0]->m_bounds.height;
    float cell = w + m_padding[0];
    float fit = cell > 0 ? (m_bounds.width + m_padding[0]) / cell : 0;
    // The last column needs no padding after it, hence the padding added to the width: 320 wide,
    // padding 10 and buttons 100 wide give 330 / 110 = 3 columns. The range test keeps the cast to
    // long defined; 0 puts each button on a row of its own.
    long columns = fit >= 1 && fit < float(LONG_MAX) ? long(fit) : 0;
    float x = m_bounds.x, y = m_bounds.y;
    long column = 0;
    for (RadioButton* b : buttons) {
        // The image rectangle and label hold offsets from the button at this point (with the
        // template's own position in them); they move by the cell's corner.
        b->m_bounds.x = x;
        b->m_bounds.y = y;
        b->m_imageBounds.x += x;
        b->m_imageBounds.y += y;
        if (b->m_label) {
            b->m_label->m_bounds.x += x;
            b->m_label->m_bounds.y += y;
        }
        b->GrowToContents();
        if (++column < columns) {
            x += cell;
        } else {
            column = 0;
            x = m_bounds.x;
            y += h + m_padding[1];
        }
    }
}

}  // namespace ui
