// JSON bodies of the Agent client and the typed getters every record reader uses. A member that is
// absent or of another JSON type reads as absent (the getter returns false and leaves the output as
// it was); nothing here throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace Agent {

using Json = nlohmann::json;

// Deepest nesting a parsed body may have; deeper text is not taken as JSON.
inline constexpr size_t k_maxJsonDepth = 64;

// Record readers: one overload per record type (Agent/Records.h), found by the getters below.
// Declared here for the map of texts, which the getters serve directly.
bool InitClassFromJsonObject(const Json& object, std::map<std::string, std::string>& out);

// How a JSON number fits an output type.
enum class NumberFit { Exact, Clamped, NotNumber };

// Converts a number to T: fractions cut toward zero for integer outputs, values beyond the type's
// range clamped (Clamped), anything that is not a number left alone (NotNumber).
template <class T>
NumberFit ConvertNumber(const Json& v, T& out) {
    if (!v.is_number()) return NumberFit::NotNumber;
    if constexpr (std::is_floating_point_v<T>) {
        const double d = v.get<double>();
        if constexpr (std::is_same_v<T, float>) {
            if (d > std::numeric_limits<float>::max()) {
                out = std::numeric_limits<float>::max();
                return NumberFit::Clamped;
            }
            if (d < -std::numeric_limits<float>::max()) {
                out = -std::numeric_limits<float>::max();
                return NumberFit::Clamped;
            }
        }
        out = static_cast<T>(d);
        return NumberFit::Exact;
    } else {
        constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
        if (v.is_number_unsigned()) {
            const uint64_t u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(hi)) {
                out = hi;
                return NumberFit::Clamped;
            }
            out = static_cast<T>(u);
            return NumberFit::Exact;
        }
        if (v.is_number_integer()) {
            const int64_t i = v.get<int64_t>();
            if constexpr (std::is_signed_v<T>) {
                if (i < static_cast<int64_t>(lo)) {
                    out = lo;
                    return NumberFit::Clamped;
                }
            } else if (i < 0) {
                out = 0;
                return NumberFit::Clamped;
            }
            if (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(hi)) {
                out = hi;
                return NumberFit::Clamped;
            }
            out = static_cast<T>(i);
            return NumberFit::Exact;
        }
        const double d = v.get<double>();
        if (d != d) {  // NaN
            out = 0;
            return NumberFit::Clamped;
        }
        // Both bounds are powers of two, exact in a double; inside them the cut is defined.
        const double below = std::is_signed_v<T> ? -std::ldexp(1.0, std::numeric_limits<T>::digits) : 0.0;
        const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
        if (d < below) {
            out = lo;
            return NumberFit::Clamped;
        }
        if (d >= above) {
            out = hi;
            return NumberFit::Clamped;
        }
        out = static_cast<T>(d);
        return NumberFit::Exact;
    }
}

class ParsedData {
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

    // The member name of object, or null when object is not an object or lacks it.
    static const Json* Find(const Json& object, const std::string& name) {
        if (!object.is_object()) return nullptr;
        const auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    }

    // Text, flag or double of exactly the member's JSON type (a number for double).
    template <class T>
    static bool GetTrivial(const Json& object, const std::string& name, T& out) {
        const Json* v = Find(object, name);
        return v && TakeTrivial(*v, out);
    }
    // Any number, converted (cut toward zero, clamped to the type's range).
    template <class T>
    static bool GetNumeric(const Json& object, const std::string& name, T& out) {
        const Json* v = Find(object, name);
        return v && ConvertNumber(*v, out) != NumberFit::NotNumber;
    }
    static bool GetString(const Json& object, const std::string& name, std::string& out) {
        return GetTrivial(object, name, out);
    }
    // Elements of the element type's JSON type, in order; others skipped. True for an empty array or
    // when something was taken; the list is cleared once the member is an array.
    template <class T>
    static bool GetTrivialList(const Json& object, const std::string& name, std::vector<T>& out) {
        const Json* v = Find(object, name);
        if (!v || !v->is_array()) return false;
        out.clear();
        for (const Json& e : *v) {
            T item{};
            if (TakeTrivial(e, item)) out.push_back(std::move(item));
        }
        return v->empty() || !out.empty();
    }
    template <class T>
    static bool GetNumericList(const Json& object, const std::string& name, std::vector<T>& out) {
        const Json* v = Find(object, name);
        if (!v || !v->is_array()) return false;
        out.clear();
        for (const Json& e : *v) {
            T item{};
            if (ConvertNumber(e, item) != NumberFit::NotNumber) out.push_back(item);
        }
        return v->empty() || !out.empty();
    }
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
        const Json* v = Find(object, name);
        if (!v || !v->is_array()) return false;
        out.clear();
        for (const Json& e : *v) {
            if (!e.is_object()) continue;
            T item{};
            if (InitClassFromJsonObject(e, item)) out.push_back(std::move(item));
        }
        return v->empty() || !out.empty();
    }

private:
    static bool TakeTrivial(const Json& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get_ref<const std::string&>();
        return true;
    }
    static bool TakeTrivial(const Json& v, bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    }
    static bool TakeTrivial(const Json& v, double& out) {
        if (!v.is_number()) return false;
        out = v.get<double>();
        return true;
    }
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
