// Screens from their JSON layouts: the layout resource "screen.<name>" of type "json", a root
// object whose "screen" array lists one element a control, each an object with one member named
// for the element type. Layouts are written top-down; the loader turns them bottom-up.
#pragma once

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "UI/Screen.h"
#include "UI/Selectable.h"

namespace ui {

// A new screen of the layout "screen.<name>". A layout that is missing, not JSON, or holds a
// string or boolean property of another kind gives a screen without controls (the last logged
// with the layout and the key). The "language" screen's "panel" gets the supported locales.
Screen* LoadScreen(const std::string& name);

// Fills an empty screen from a layout text. Throws LayoutTypeError for a string or boolean
// property holding a null, a number, a boolean or a string of the other kind.
void Parse(Screen* screen, const std::string& text);

// Where LoadScreen reads a layout's text, by resource name ("screen.splash"); empty when missing.
using LayoutReader = std::function<std::string(const std::string& resourceName)>;
void SetLayoutReader(LayoutReader reader);

class LayoutTypeError : public std::runtime_error {
public:
    LayoutTypeError(std::string key, const std::string& message)
        : std::runtime_error(message), m_key(std::move(key)) {}
    const std::string& Key() const { return m_key; }

private:
    std::string m_key;
};

using Json = nlohmann::json;

// The image the string member names (through the resource lookup callback), else null.
ImageRef GetImageFromJson(const Json& element, const char* key);
// A copy of the member, whatever its kind; false when absent.
bool GetObject(const Json& element, const char* key, Json& out);
// The number entries of the array member into the destinations, as many as both have.
void Load(const Json& element, const char* key, std::initializer_list<float*> destinations);
// Four numbers per key (colours, boxes); a member with fewer is ignored.
void Load(const Json& element, std::initializer_list<std::pair<const char*, float*>> keys);
// One number per key into consecutive floats.
void Load(const Json& element, std::initializer_list<const char*> keys, float* destinations);

// Member readers of the kinds a layout uses; false when the member was absent or ignored.
bool ReadString(const Json& element, const char* key, std::string& out);
bool ReadBoolean(const Json& element, const char* key, bool& out);
bool ReadNumber(const Json& element, const char* key, float& out);
bool ReadInteger(const Json& element, const char* key, int32_t& out);
bool ReadColor(const Json& element, const char* key, Color& out);

}  // namespace ui
