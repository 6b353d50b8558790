// Turns the process's arguments into registered options and writes them back out as a list. The
// raw entries are first cleaned and, where needed, split by BuildArgumentList; ParseArguments then
// matches each against one pattern and lets the registered formatter convert the value. Formatters
// that accept their value become active, refused values are recorded, and whatever is not a
// registered option is passed through unchanged. FormatArguments rebuilds a list from the active
// formatters and the passed-through entries. The code unit width must be defined before pcre2.h is
// included, as the header picks its 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Bootstrapper/CommandLine.h"

#include <pcre2.h>

#include <climits>

#include "Ostrel/Process.h"
#include "prl/log/Log.h"

namespace Bootstrapper {

namespace {

// The double quote counts as blank, so quotes around a name or value are trimmed along with the
// spaces.
constexpr const char* k_blank = "\t\n\v\f\r \"";

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(k_blank);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(k_blank);
    return text.substr(first, last - first + 1);
}

// Splits at the first equals sign and trims both sides: --path = "/My Games" becomes --path=/My
// Games. Later equals signs stay part of the value, and blanks inside it are kept.
std::string SanitizeArgument(const std::string& text) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos) return Trim(text);
    return Trim(text.substr(0, equals)) + "=" + Trim(text.substr(equals + 1));
}

// The option pattern, compiled once per process; null when it cannot be compiled.
const pcre2_code* OptionPattern() {
    static pcre2_code* const s_code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // Names consist of letters, hyphens and underscores in either case, so "--x2" does not
        // match and is passed through. The second group is unset when there is no equals sign.
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^--([a-z_-]+)(?:=(.*))?$"), PCRE2_ZERO_TERMINATED,
                             PCRE2_CASELESS, &error, &offset, nullptr);
    }();
    return s_code;
}

}  // namespace

// Text made up only of characters in m_trim gives an empty string, which the ParseValue versions
// below rely on to tell a missing value.
void ArgumentFormatterBase::TrimArg(const std::string& in, std::string& out) const {
    const size_t first = in.find_first_not_of(m_trim);
    if (first == std::string::npos) {
        out.clear();
        return;
    }
    out = in.substr(first, in.find_last_not_of(m_trim) - first + 1);
}

void ArgumentFormatterBase::ToArgumentString(const std::string& name, const std::string& value,
                                             std::string& out) const {
    out = "--" + name + "=" + value;
}

void ArgumentFormatterBase::ToArgumentString(const std::string& name, int value, std::string& out) const {
    out = "--" + name + "=" + std::to_string(value);
}

// A false flag leaves out untouched, as a flag is expressed by its presence alone.
void ArgumentFormatterBase::ToArgumentString(const std::string& name, bool value, std::string& out) const {
    if (value) out = "--" + name;
}

// Accepts an optional sign followed by digits only, within the range of a 32-bit int. On failure
// target keeps its former value.
bool ArgumentFormatterBase::ValueFromString(int& target, const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    // The negative side reaches one further: "-2147483648" is accepted but "2147483648" is not.
    // Checking against the limit after each digit also keeps the 64-bit value from overflowing on
    // long input.
    const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > limit) return false;
    }
    // Negated in 64 bits, because 2147483648 does not fit an int before the sign is applied.
    target = negative ? static_cast<int>(-static_cast<int64_t>(value)) : static_cast<int>(value);
    return true;
}

// A text option needs a value: "--name" and "--name=" both fail, and the target stays as it was.
template <>
bool ArgumentFormatter<std::string>::ParseValue(const std::string& value) {
    std::string trimmed;
    TrimArg(value, trimmed);
    if (trimmed.empty()) return false;
    m_target = trimmed;
    return true;
}

template <>
bool ArgumentFormatter<int>::ParseValue(const std::string& value) {
    std::string trimmed;
    TrimArg(value, trimmed);
    return ValueFromString(m_target, trimmed);
}

// A flag must come without a value: "--name" and "--name=" set it, while "--name=1" is refused.
template <>
bool ArgumentFormatter<bool>::ParseValue(const std::string& value) {
    std::string trimmed;
    TrimArg(value, trimmed);
    if (!trimmed.empty()) return false;
    m_target = true;
    return true;
}

void CommandLine::ParseCommandLine() {
    std::vector<std::string> args;
    BuildCommandLineArgumentList(args);
    ParseArguments(args);
}

void CommandLine::BuildCommandLineArgumentList(std::vector<std::string>& out) const {
    const Ostrel::Process::Arguments arguments;
    std::vector<std::string> entries;
    // Copied into strings because the pointers belong to the arguments object; null entries are
    // skipped.
    for (const char* a : arguments.argv)
        if (a) entries.emplace_back(a);
    BuildArgumentList(entries, out);
}

void CommandLine::BuildArgumentList(const std::vector<std::string>& entries, std::vector<std::string>& out) {
    // A lone entry that starts like this holds a whole command line in one string. It is cut at
    // each "--", so "--elevated --lang=enUS" gives "--elevated" and "--lang=enUS".
    if (entries.size() == 1 && entries[0].rfind("--elevated --", 0) == 0) {
        const std::string& text = entries[0];
        size_t position = 0;
        while (position < text.size()) {
            // Searching from one past the start skips the dashes that open the current piece.
            const size_t next = text.find("--", position + 1);
            const std::string piece = SanitizeArgument(
                text.substr(position, next == std::string::npos ? std::string::npos : next - position));
            // Drops a piece that is nothing but the two dashes.
            if (piece.size() > 2) out.push_back(piece);
            if (next == std::string::npos) break;
            position = next;
        }
        return;
    }
    for (const std::string& e : entries) out.push_back(SanitizeArgument(e));
}

// Each argument ends up in one of three places: m_active when its formatter takes the value,
// m_rejected when it does not, and m_passThrough when it is no registered option.
void CommandLine::ParseArguments(const std::vector<std::string>& args) {
    const pcre2_code* pattern = OptionPattern();
    if (!pattern) {
        PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Error) << "Failed to compile command line argument regex!";
        return;
    }
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
    if (!match) return;
    for (const std::string& arg : args) {
        const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(arg.data()), arg.size(), 0, 0, match, nullptr);
        // The result is one more than the highest group that matched: 2 for "--name", 3 for
        // "--name=value". Anything lower is no option at all.
        if (rc >= 2) {
            const PCRE2_SIZE* v = pcre2_get_ovector_pointer(match);
            const std::string name = arg.substr(v[2], v[3] - v[2]);
            const auto it = m_registered.find(name);
            if (it != m_registered.end()) {
                PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Debug)
                    << "Found known command line argument: " << name;
                const std::string value =
                    rc >= 3 && v[4] != PCRE2_UNSET ? arg.substr(v[4], v[5] - v[4]) : std::string();
                if (it->second->ParseValue(value)) {
                    m_active[name] = it->second;
                } else {
                    PRL_LOG(prl::log::g_defaultSource, prl::log::Level::Warning)
                        << "Failed to parse command line argument \"" << name << "\" with value \"" << value << "\"";
                    m_rejected.push_back({name, value});
                }
                continue;
            }
        }
        m_passThrough.push_back(arg);
    }
    pcre2_match_data_free(match);
}

// Active options come first, then the passed-through entries in their original order. Rejected
// ones are not written out.
void CommandLine::FormatArguments(std::vector<std::string>& out) const {
    for (const auto& [name, formatter] : m_active) {
        std::string text;
        formatter->FormatArgument(text);
        if (!text.empty()) out.push_back(std::move(text));
    }
    out.insert(out.end(), m_passThrough.begin(), m_passThrough.end());
}

// Cuts tabs, spaces and backslashes off the end only; a value made up of nothing else becomes
// empty.
void CommandLine::EscapeValue(std::string& value) {
    const size_t last = value.find_last_not_of("\t \\");
    value.resize(last == std::string::npos ? 0 : last + 1);
}

// Activates this object's own formatter for each name active in the source, and skips names not
// registered here. The pass-through list is replaced, not extended.
void CommandLine::CopyStateFrom(const CommandLine& source) {
    for (const auto& [name, formatter] : source.m_active) {
        const auto it = m_registered.find(name);
        if (it != m_registered.end()) m_active[name] = it->second;
    }
    m_passThrough = source.m_passThrough;
}

}  // namespace Bootstrapper
