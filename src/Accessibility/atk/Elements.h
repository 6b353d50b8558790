// Inside the bridge: making and retiring the element of a control.
#pragma once

#include <atk/atk.h>

namespace ui {
class Layer;
class Screen;
}  // namespace ui

namespace accessibility {
// A new element (one reference) for the control's class, or null for classes without one.
AtkObject* CreateElement(ui::Layer* control, ui::Screen* screen);
// The element forgets its control: it reads as defunct from then on.
void RetireElement(AtkObject* element);
ui::Layer* ControlOfElement(AtkObject* element);
// Tells the reader of a state of the element and remembers it as told.
void AnnounceState(AtkObject* element, AtkStateType type, bool on);
// Tells the reader of a progress bar's value and remembers it as told.
void AnnounceValue(AtkObject* element);
// Tells the reader of what changed in the control since the last refresh (name, states, value);
// without announce, or at the element's first refresh, only remembers them.
void RefreshElement(AtkObject* element, bool announce = true);
}  // namespace accessibility
