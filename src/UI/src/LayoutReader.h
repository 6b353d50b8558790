// Inside the library: the panel builds its radio buttons as the loader reads one.
#pragma once

#include <nlohmann/json.hpp>

namespace ui {
class RadioButton;
RadioButton* ReadRadioButton(const nlohmann::json& element);
}  // namespace ui
