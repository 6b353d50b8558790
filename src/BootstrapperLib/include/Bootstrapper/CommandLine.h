// The option engine behind the setup program's command line and the desktop application's
// argument list: "--name=value" options and "--name" flags, each bound to a variable of the
// owning command line's record, everything unrecognised kept in arrival order.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Bootstrapper {

class ArgumentFormatterBase {
public:
    ArgumentFormatterBase(std::string name, std::string trimCharacters)
        : m_name(std::move(name)), m_trim(std::move(trimCharacters)) {}
    virtual ~ArgumentFormatterBase() = default;

    // Takes the value (trim characters stripped first); false leaves the target unchanged.
    virtual bool ParseValue(const std::string& value) = 0;
    // The option as written back; empty for a flag that is not set.
    virtual void FormatArgument(std::string& out) const = 0;

    const std::string& GetName() const { return m_name; }

    void TrimArg(const std::string& in, std::string& out) const;
    void ToArgumentString(const std::string& name, const std::string& value, std::string& out) const;
    void ToArgumentString(const std::string& name, int value, std::string& out) const;
    void ToArgumentString(const std::string& name, bool value, std::string& out) const;
    // An optional single sign and decimal digits that fit a signed 32-bit integer.
    static bool ValueFromString(int& target, const std::string& text);

private:
    std::string m_name;
    std::string m_trim;
};

template <class T>
class ArgumentFormatter : public ArgumentFormatterBase {
public:
    ArgumentFormatter(const std::string& name, T& target) : ArgumentFormatterBase(name, "\""), m_target(target) {}
    bool ParseValue(const std::string& value) override;
    void FormatArgument(std::string& out) const override { ToArgumentString(GetName(), m_target, out); }
    T& Target() const { return m_target; }

private:
    T& m_target;
};

template <>
bool ArgumentFormatter<std::string>::ParseValue(const std::string& value);
template <>
bool ArgumentFormatter<int>::ParseValue(const std::string& value);
template <>
bool ArgumentFormatter<bool>::ParseValue(const std::string& value);

class CommandLine {
public:
    virtual ~CommandLine() = default;

    // Reads the process's own arguments (Ostrel::Process::Arguments) and parses them.
    void ParseCommandLine();
    // The cleaned process arguments.
    void BuildCommandLineArgumentList(std::vector<std::string>& out) const;
    // The same for a given argument list (program path left out): a single entry that begins with
    // "--elevated --" carries every option of an elevated restart and is cut at each "--".
    static void BuildArgumentList(const std::vector<std::string>& entries, std::vector<std::string>& out);
    // Matches each string against the registered options; the others pass through.
    void ParseArguments(const std::vector<std::string>& args);
    // The active options in ascending name order, then the pass-through arguments, after what out holds.
    void FormatArguments(std::vector<std::string>& out) const;
    // Removes trailing tabs, spaces and backslashes.
    static void EscapeValue(std::string& value);

    const std::map<std::string, std::shared_ptr<ArgumentFormatterBase>>& GetActiveArguments() const {
        return m_active;
    }
    const std::vector<std::string>& GetPassThroughArguments() const { return m_passThrough; }
    // Options of this command line whose value could not be taken (none where one is needed, or
    // one it cannot read), as name and value, in arrival order; they are not active.
    struct Rejected {
        std::string name;
        std::string value;
    };
    const std::vector<Rejected>& GetRejectedArguments() const { return m_rejected; }

protected:
    CommandLine() = default;
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // A formatter of the option name bound to target, kept by the owner to set it later.
    template <class T>
    static std::shared_ptr<ArgumentFormatter<T>> Member(const char* name, T& target) {
        return std::make_shared<ArgumentFormatter<T>>(name, target);
    }
    template <class T>
    void RegisterArgument(const char* name, T& target) {
        Register(std::make_shared<ArgumentFormatter<T>>(name, target));
    }
    void Register(const std::shared_ptr<ArgumentFormatterBase>& formatter) {
        m_registered[formatter->GetName()] = formatter;
    }
    template <class T>
    void SetValue(const std::shared_ptr<ArgumentFormatter<T>>& formatter, const T& value) {
        formatter->Target() = value;
        m_active[formatter->GetName()] = formatter;
    }
    // For copies: the same names active with this command line's own formatters, and the same
    // pass-through arguments.
    void CopyStateFrom(const CommandLine& source);

private:
    std::map<std::string, std::shared_ptr<ArgumentFormatterBase>> m_registered;
    std::map<std::string, std::shared_ptr<ArgumentFormatterBase>> m_active;
    std::vector<std::string> m_passThrough;
    std::vector<Rejected> m_rejected;
};

}  // namespace Bootstrapper
