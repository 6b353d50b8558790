// The Agent client's log source and the helpers its readers share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "Agent/ParsedData.h"
#include "prl/log/Log.h"

namespace Agent {

// The Agent client logs on the program's default source.
inline const prl::log::Source& logAgent = prl::log::g_defaultSource;

// A name or text from outside, quoted and escaped for a log line (control bytes and bytes that are
// not UTF-8 cannot reach the log), cut to a readable length.
std::string Quote(const std::string& text);

// Reads the members of one record from a JSON object. Mistyped or out-of-range members are logged
// with the record's kind and read as absent; members outside `known` are logged once per kind.
class RecordReader {
public:
    RecordReader(const Json& object, const char* kind, std::initializer_list<std::string_view> known);

    const Json& Object() const { return m_object; }
    const Json* Member(const char* name) const { return ParsedData::Find(m_object, name); }

    bool Text(const char* name, std::string& out) const;
    bool Flag(const char* name, bool& out) const;
    bool TextList(const char* name, std::vector<std::string>& out) const;
    template <class T>
    bool Number(const char* name, T& out) const {
        const Json* v = Member(name);
        if (!v) return false;
        T converted{};
        switch (ConvertNumber(*v, converted)) {
            case NumberFit::Exact:
                out = converted;
                return true;
            case NumberFit::Clamped:
                Warn(name, "is out of range");
                return false;
            case NumberFit::NotNumber:
                break;
        }
        Warn(name, "is not a number");
        return false;
    }
    // A present member that cannot be used.
    void Warn(const char* name, const char* what) const;

private:
    const Json& m_object;
    const char* m_kind;
};

}  // namespace Agent
