// Inside the bridge: making and retiring the element of a control.
#pragma once

typedef struct _AtkObject AtkObject;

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
}  // namespace accessibility
