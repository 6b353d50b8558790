// Check boxes, list items and radio buttons, their selection groups and the radio-button panel
// that generates its buttons from a list of items. Main thread.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "UI/FocusChain.h"
#include "UI/Widgets.h"

namespace ui {

class Screen;
class Selector;
class RadioButtonPanel;

enum SelectState : int32_t {
    SELECTSTATE_NORMAL = 1,
    SELECTSTATE_HOVER = 2,
    SELECTSTATE_FOCUSED = 4,
};

class Selectable : public Layer {
public:
    ~Selectable() override;
    std::string Text() const override;
    void Render(platform::Context context) override;
    void Localize() override;
    void OnMouseEntered(float x, float y) override;
    void OnMouseExited(float x, float y) override;
    bool Track() const override { return true; }
    void FixCoordinates(int height) override;
    void SetFocus(bool focus) override;
    // The image and the label's text.
    Rect FocusBounds() const override;
    virtual void SetSelected(bool selected);

    // Joins the selector (kept in an earlier one's lists).
    void SetSelector(Selector* selector);
    // Image rectangle and label from offsets to window places; grows to contain both.
    void CalculateBounds();
    // Grows the rectangle to reach the far corners of the image rectangle and the label.
    void GrowToContents();
    int32_t DetermineState() const;

    std::string m_value;
    std::string m_selectorId;
    Rect m_imageBounds;
    std::function<void(Selectable*)> m_onSelectedChanged;
    Selector* m_selector = nullptr;
    int32_t m_state = SELECTSTATE_NORMAL;
    ImageRef m_bgImage = nullptr;
    ImageRef m_bgHoverImage = nullptr;
    ImageRef m_bgFocusedImage = nullptr;
    ImageRef m_selectedImage = nullptr;
    Label* m_label = nullptr;  // owned
    bool m_selected = false;
};

class Checkbox : public Selectable {
public:
    int32_t Type() const override { return TYPE_CHECKBOX; }
    void OnClick() override { SetSelected(!m_selected); }
    void SetSelected(bool selected) override;
};

class ListItem : public Selectable {
public:
    int32_t Type() const override { return TYPE_LISTITEM; }
    void OnClick() override;
    void SetSelected(bool selected) override;

    Color m_normalColor;
    Color m_selectedColor;
};

class RadioButton : public Selectable {
public:
    int32_t Type() const override { return TYPE_RADIOBUTTON; }
    void OnClick() override;
    // A panel's button stays focused in the panel's order while the focus is elsewhere on the
    // screen: the keyboard reaches it only while the panel has the focus.
    bool HasKeyFocus() const override;

    RadioButtonPanel* m_panel = nullptr;
};

// A group of selectables, never drawn; its focus follows the selection.
class Selector : public Layer {
public:
    int32_t Type() const override { return TYPE_SELECTOR; }
    void AddSelectable(Selectable* selectable);
    void SelectableSelectedChanged(Selectable* selectable);
    std::vector<Selectable*> GetSelectables() const { return m_selectables; }
    std::vector<Selectable*> GetSelection() const { return m_selection; }

    std::function<void(Selectable*)> m_onSelectionChanged;
    FocusChain m_focusChain;
    bool m_multiSelect = false;
    std::vector<Selectable*> m_selectables;
    std::vector<Selectable*> m_selection;
};

class RadioButtonPanel : public Layer {
public:
    ~RadioButtonPanel() override;
    int32_t Type() const override { return TYPE_RADIOBUTTONPANEL; }
    std::string Text() const override;
    void Render(platform::Context context) override;
    void Localize() override;
    bool Mouse() const override { return false; }
    void FixCoordinates(int height) override;
    void OnKeyDown(int32_t key, uint32_t modifiers) override;
    void OnKeyUp(int32_t key, uint32_t modifiers) override;

    // One radio button per item, built from the template, appended to the screen and laid out in a
    // grid. names: item to (text shown, accessible name).
    void SetItemSource(Screen* screen, const std::vector<std::string>& items,
                       const std::map<std::string, std::pair<std::string, std::string>>& names);
    // Selects the nearest button in the direction (window coordinates, y up), wrapping.
    void MoveFocus(int dx, int dy);
    // The radio button focused in the selector, or null.
    RadioButton* FocusedButton() const;

    nlohmann::json m_itemTemplate;
    Label* m_label = nullptr;  // owned
    Selector m_selector;
    float m_padding[2] = {0, 0};
};

}  // namespace ui
