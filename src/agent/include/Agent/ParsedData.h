// JSON bodies of the Agent client and the typed getters every record reader uses (the plain ones
// from prl::json, the record ones here). A member that is absent or of another JSON type reads as
// absent (the getter returns false and leaves the output as it was); nothing here throws.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "prl/json/Getters.h"

namespace Agent {

using Json = prl::json::Json;
using prl::json::ConvertNumber;
using prl::json::NumberFit;

// Deepest nesting a parsed body may have; deeper text is not taken as JSON.
inline constexpr size_t k_maxJsonDepth = 64;

// Record readers: one overload per record type (Agent/Records.h), found by the getters below.
// Declared here for the map of texts, which the getters serve directly.
bool InitClassFromJsonObject(const Json& object, std::map<std::string, std::string>& out);

class ParsedData : public prl::json::Getters {
public:
    Json value;                 // null until something is set or parsed
    std::vector<std::string> keys;  // top-level member names (indices for an array)

    // Strict parse of a reply: text that is not one JSON value, not valid UTF-8, or nested deeper
    // than k_maxJsonDepth leaves value null and returns false. Never throws.
    bool Parse(const char* data, size_t size);
    bool Parse(const std::string& text) { return Parse(text.data(), text.size()); }

    void InitKeys();
    // Compact JSON, members in name order, non-ASCII as it is. Bytes that are not UTF-8 become
    // U+FFFD (logged once per call).
    void FormatOutputString(std::string& out) const;

    bool GetString(const std::string& name, std::string& out) const { return GetString(value, name, out); }
    using Getters::GetString;  // the static form beside it
    bool GetBoolean(const std::string& name, bool& out) const { return GetTrivial(value, name, out); }
    bool GetUInt32(const std::string& name, unsigned& out) const { return GetNumeric(value, name, out); }
    bool GetDouble(const std::string& name, double& out) const { return GetNumeric(value, name, out); }
    // out = the text member "link" of the object member name.
    bool GetLink(const std::string& name, std::string& out) const;
    template <class T>
    bool GetObjectList(const std::string& name, std::vector<T>& out) const {
        return GetObjectList(value, name, out);
    }

    void SetString(const std::string& name, const std::string& v);
    void SetBoolean(const std::string& name, bool v);
    void SetUInt32(const std::string& name, unsigned v);
    // NaN is written as 0, infinities as the largest finite doubles (JSON has neither).
    void SetDouble(const std::string& name, double v);

    // An object member read by its record's InitClassFromJsonObject.
    template <class T>
    static bool GetObject(const Json& object, const std::string& name, T& out) {
        const Json* v = Find(object, name);
        return v && v->is_object() && InitClassFromJsonObject(*v, out);
    }
    // Absent: the record reset and true; an object: its reader's result; anything else: false.
    template <class T>
    static bool GetOptionalObject(const Json& object, const std::string& name, T& out) {
        const Json* v = Find(object, name);
        if (!v) {
            out = T();
            return true;
        }
        return v->is_object() && InitClassFromJsonObject(*v, out);
    }
    // An object of objects, one map entry per member in name order; stops (false) at the first
    // member that is not an object. The map is not cleared first.
    template <class V>
    static bool GetDictionaryComplex(const Json& object, const std::string& name, std::map<std::string, V>& out) {
        const Json* v = Find(object, name);
        if (!v || !v->is_object()) return false;
        for (auto it = v->begin(); it != v->end(); ++it) {
            if (!it->is_object()) return false;
            InitClassFromJsonObject(*it, out[it.key()]);
        }
        return true;
    }
    // Every element that is an object and reads successfully; true for an empty array or when
    // something was taken.
    template <class T>
    static bool GetObjectList(const Json& object, const std::string& name, std::vector<T>& out) {
        return GetList(object, name, out,
                       [](const Json& e, T& item) { return e.is_object() && InitClassFromJsonObject(e, item); });
    }

private:
    void AddKey(const std::string& name);
    Json& Slot(const std::string& name);
};

// Replaces target by source unless both hold the same entries; true when it replaced.
template <class V>
bool test_and_set(std::map<std::string, V>& target, const std::map<std::string, V>& source) {
    if (target == source) return false;
    target = source;
    return true;
}

// Compact JSON text of a value (as FormatOutputString).
std::string FormatJson(const Json& value);

}  // namespace Agent
