// The typed getters of JSON values. A member is looked up by name in an object, its JSON type
// decides whether it can be read, and a member that is absent or of another type reads as absent
// (the getter returns false and leaves the output as it was); nothing here throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace prl::json {

using Json = nlohmann::json;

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

// The getters of single members and of lists of plain values. When the value looked in is not an
// object, every member counts as absent.
class Getters {
public:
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
        return GetList(object, name, out, [](const Json& e, T& item) { return TakeTrivial(e, item); });
    }
    template <class T>
    static bool GetNumericList(const Json& object, const std::string& name, std::vector<T>& out) {
        return GetList(object, name, out,
                       [](const Json& e, T& item) { return ConvertNumber(e, item) != NumberFit::NotNumber; });
    }

protected:
    // The array member read element by element: each element that take reads is appended. True for
    // an empty array or when something was taken; the list is cleared once the member is an array.
    template <class T, class Take>
    static bool GetList(const Json& object, const std::string& name, std::vector<T>& out, Take take) {
        const Json* v = Find(object, name);
        if (!v || !v->is_array()) return false;
        out.clear();
        for (const Json& e : *v) {
            T item{};
            if (take(e, item)) out.push_back(std::move(item));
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
};

}  // namespace prl::json
