/*
 * Turns error codes and exceptions into code texts, messages and the sentence shown on the error
 * screen. InitializeErrors must run first: it builds one namespace per catalogue, and the message
 * lookups go through that shared map until ShutdownErrors empties it. Message finds and fills a
 * catalogue text, falling back to the generic setup message. GetErrorScreenText builds on it,
 * choosing and completing the text until it reads as a finished statement.
 */
#include "Bootstrapper/Errors.h"

#include <boost/format.hpp>
#include <cstdlib>
#include <memory>
#include <regex>

#include "Localization/Localization.h"
#include "Utils/PlatformUtils.h"

namespace Bootstrapper {

namespace {

// The size is held as a pointer and read only when InitializeErrors runs.
struct Registered {
    const char* tag;
    const unsigned char* table;
    const size_t* size;
};

// In registry order, ended by an empty pair.
const Registered k_registry[] = {
    {AgentErrors::ProductName, AgentErrors::ErrorData, &AgentErrors::ErrorDataSize},
    {BootstrapperErrors::ProductName, BootstrapperErrors::ErrorData, &BootstrapperErrors::ErrorDataSize},
    {nullptr, nullptr, nullptr},
};

// Owns the namespaces by product tag. Pointers from FindErrorNamespace are valid only until
// ShutdownErrors or another InitializeErrors replaces them.
std::map<std::string, std::unique_ptr<OstErrors::ErrorNamespace>> g_namespaces;
// The locale active when InitializeErrors ran; SetErrorLocale does not update it.
std::string g_locale;

std::string CodeText(const char* tag, int32_t code) {
    char buffer[18];
    return OstErrors::ErrorNamespace::CreateOSTError("PXN", tag, code, buffer, sizeof buffer) ? std::string(buffer)
                                                                                               : std::string();
}

std::string Message(const char* tag, int32_t code, const ErrorDetails& details) {
    const OstErrors::ErrorNamespace* ns = FindErrorNamespace(tag);
    // Without a registered namespace, as before InitializeErrors, the message is empty rather than
    // the generic one.
    if (!ns) return {};
    const char* text = ns->GetErrorString(code);
    if (!text) {
        // Ends the recursion: the fallback below comes back here with the generic code, and would
        // call itself endlessly if that text were missing too.
        if (std::string(tag) == BootstrapperErrors::ProductName && code == BootstrapperErrors::BTS_ERROR_GENERIC_CODE)
            return {};  // the generic message itself is missing
        // An Agent code without a text also ends in the setup catalogue's generic message, which
        // carries the original number.
        return GetErrorMessage(BootstrapperErrors::BTS_ERROR_GENERIC_CODE, {{"error_code", std::to_string(code)}});
    }
    std::string message = text;
    Localization::FormatString(message, details);
    return message;
}

}  // namespace

void InitializeErrors() {
    g_locale = Localization::GetActiveLocale();
    for (const Registered* r = k_registry; r->tag; ++r) {
        auto ns = std::make_unique<OstErrors::ErrorNamespace>(r->table, *r->size);
        ns->SetLocale(g_locale.c_str());
        g_namespaces[r->tag] = std::move(ns);
    }
}

// Reaches only namespaces that already exist, so a call before InitializeErrors has no effect.
void SetErrorLocale(const char* locale) {
    for (auto& [tag, ns] : g_namespaces) ns->SetLocale(locale);
}

void ShutdownErrors() { g_namespaces.clear(); }

const OstErrors::ErrorNamespace* FindErrorNamespace(const std::string& tag) {
    const auto it = g_namespaces.find(tag);
    return it == g_namespaces.end() ? nullptr : it->second.get();
}

std::string GetOSTErrorCode(BootstrapperErrors::ErrorCode code) {
    return CodeText(BootstrapperErrors::ProductName, code);
}
std::string GetOSTErrorCode(AgentErrors::ErrorCode code) { return CodeText(AgentErrors::ProductName, code); }

std::string GetErrorMessage(BootstrapperErrors::ErrorCode code, const ErrorDetails& details) {
    return Message(BootstrapperErrors::ProductName, code, details);
}

std::string GetErrorMessage(AgentErrors::ErrorCode code, const ErrorDetails& details) {
    return Message(AgentErrors::ProductName, code, details);
}

// The marker in m_code tells that the real code is in m_agentCode. A result of 0 means that this
// is not an Agent error.
AgentErrors::ErrorCode GetAgentErrorCode(const BootstrapperException& exception) {
    return exception.m_code == AgentException::k_agentErrorMarker ? exception.m_agentCode
                                                                   : static_cast<AgentErrors::ErrorCode>(0);
}

namespace {
// The desktop application's name, as the catalogues' own texts write it.
const char* const k_gameName = "Parlon";
const std::regex& Placeholder() {
    static const std::regex r("\\{[A-Za-z_]+\\}");
    return r;
}
}  // namespace

std::string FillErrorText(std::string text) {
    // The name is filled in first, or a bracketed game_name placeholder would be removed by the
    // pattern below.
    Localization::FormatString(text, "game_name", k_gameName);
    // "a file ("{filename}")" reads as "a file" without the name.
    static const std::regex quoted(
        "[ \\t]*(?:\\(|\xEF\xBC\x88)(?:\"|\xE2\x80\x9C|\xE3\x80\x8C)?\\{[A-Za-z_]+\\}"
        "(?:\"|\xE2\x80\x9D|\xE3\x80\x8D)?(?:\\)|\xEF\xBC\x89)");
    return std::regex_replace(text, quoted, "");
}

// Turns down texts that are empty, still hold a placeholder or end in a question, since the error
// screen has no way to take an answer.
bool IsCompleteErrorText(const std::string& text) {
    if (text.empty() || std::regex_search(text, Placeholder())) return false;
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return false;
    // "?" or the full-width "\xEF\xBC\x9F".
    return text[end] != '?' && !(end >= 2 && text.compare(end - 2, 3, "\xEF\xBC\x9F") == 0);
}

namespace {
std::string Detail(const ErrorDetails& details, const char* key) {
    const auto it = details.find(key);
    return it != details.end() ? it->second : std::string();
}

// A text of the install form's table; empty when the table lacks it.
std::string FormText(const char* key) {
    std::string text = Localization::GetUIString(key);
    // A text that starts with a brace is treated as a key that was not found.
    return text.empty() || text.front() == '{' ? std::string() : text;
}

// The two catalogues number their errors separately, so the flag is needed: 12 means a full disk
// only for setup, 801 only for the Agent.
bool IsFullDisk(int32_t code, bool agent) {
    return agent ? code == 801 || code == 2117 || code == 2214 || code == 2230 || code == 2427 : code == 12;
}

// Where the full disk is and what it lacks, in the install form's own texts; for an install folder,
// also that another folder does.
std::string FullDiskAdvice(const ErrorDetails& details, bool agent) {
    // The Agent's details name the place under another key than those of setup.
    const std::string folder = Detail(details, agent ? "filename" : "directory");
    const std::string notice = FormText("Notice_InsufficientSpace");
    if (folder.empty() || notice.empty()) return {};
    std::string text = " " + notice + " (" + folder + ")";
    const std::string required = Detail(details, "required"), available = Detail(details, "available");
    // The sizes are added only when both numbers and the sentence for them are there; otherwise
    // the notice stands alone.
    if (std::string space = FormText("Install_Space_Requirements");
        !required.empty() && !available.empty() && !space.empty()) {
        const auto bytes = [](const std::string& n) {
            return Localization::FormatBytes(std::strtoull(n.c_str(), nullptr, 10), false);
        };
        Localization::FormatString(space, {{"required", bytes(required)}, {"available", bytes(available)}});
        text += " " + space;
    }
    if (agent) text += " " + FillErrorText(GetErrorMessage(AgentErrors::ErrorCode(800)));
    return text;
}

// A folder the update could not write: the Agent catalogue's sentence for the cause names it and
// says what to do.
std::string UnwritableFolderText(const ErrorDetails& details) {
    const std::string cause = Detail(details, "cause"), folder = Detail(details, "directory");
    // Only these two causes have a sentence of their own; for others the empty result sends the
    // caller on to the usual text.
    if (folder.empty() || (cause != "read_only" && cause != "denied")) return {};
    // "read_only" picks Agent text 2123 and "denied" picks 2121, with the folder passed as the
    // file name those texts expect.
    std::string text = FillErrorText(
        GetErrorMessage(AgentErrors::ErrorCode(cause == "read_only" ? 2123 : 2121), {{"filename", folder}}));
    return IsCompleteErrorText(text) ? text : std::string();
}
}  // namespace

// Tries the most specific text first: the unwritable folder, then the full disk, then the
// catalogue's own sentence. A text that is not complete is never shown; the generic message with
// the code number takes its place.
std::string GetErrorScreenText(const BootstrapperException& e) {
    const AgentErrors::ErrorCode agentCode = GetAgentErrorCode(e);
    // The Agent's code takes precedence, as m_code then holds only the marker.
    const int32_t code = int32_t(agentCode) != 0 ? int32_t(agentCode) : int32_t(e.m_code);
    if (int32_t(agentCode) == 0 && code == 50)
        if (std::string text = UnwritableFolderText(e.m_details); !text.empty()) return text;
    std::string text = FillErrorText(int32_t(agentCode) != 0 ? GetErrorMessage(agentCode, e.m_details)
                                                             : GetErrorMessage(e.m_code, e.m_details));
    // Returns here, so the Agent's own words added below do not follow the full-disk advice.
    if (IsCompleteErrorText(text) && IsFullDisk(code, int32_t(agentCode) != 0))
        return text + FullDiskAdvice(e.m_details, int32_t(agentCode) != 0);
    if (IsCompleteErrorText(text)) {
        // The Agent's own words on why it could not start follow the advice.
        if (const auto it = e.m_details.find("reason"); it != e.m_details.end() && !it->second.empty())
            text += " (Parlon Update Agent: " + it->second + ")";
        // So is its account of a failure that the catalogue's text does not already carry.
        else if (const auto said = e.m_details.find("error_message");
                 int32_t(agentCode) != 0 && said != e.m_details.end() && !said->second.empty() &&
                 text.find(said->second) == std::string::npos)
            text += " (Parlon Update Agent: " + said->second + ")";
        return text;
    }
    // "There's already a folder named ... OK?": the folder cannot be used, as the run ends here.
    if (int32_t(agentCode) == 805) {
        // Text 800 takes the place of 805's question, provided it is complete itself.
        std::string folder = FillErrorText(GetErrorMessage(AgentErrors::ErrorCode(800)));
        if (IsCompleteErrorText(folder)) return folder;
    }
    return GetErrorMessage(BootstrapperErrors::BTS_ERROR_GENERIC_CODE, {{"error_code", std::to_string(code)}});
}

std::string GetLinkServiceHost() { return PlatformUtils::GetLinkServiceHost(); }

std::string GetErrorURL(const std::string& locale, const std::string& codeText) {
    return "http://" + GetLinkServiceHost() +
           (boost::format("/App/%s/setup/error/%s") % locale % codeText).str();
}

// Writes the details as {key=value,key=value}, and an empty set as {}.
std::ostream& operator<<(std::ostream& stream, const ErrorDetails& details) {
    stream << "{";
    bool first = true;
    for (const auto& [key, value] : details) {
        if (!first) stream << ",";
        first = false;
        stream << key << "=" << value;
    }
    return stream << "}";
}

std::ostream& operator<<(std::ostream& stream, const BootstrapperException& e) {
    // The marker with an Agent code of 0 is printed as a BootstrapperException, matching
    // GetAgentErrorCode, where 0 means no Agent error.
    if (e.m_code == AgentException::k_agentErrorMarker && e.m_agentCode != 0)
        stream << "AgentException(code=" << e.m_agentCode;
    else
        stream << "BootstrapperException(code=" << e.m_code;
    return stream << ", details=" << e.m_details << ")";
}

}  // namespace Bootstrapper

namespace BootstrapperErrors {
// Streams the formatted code text instead of the bare number.
std::ostream& operator<<(std::ostream& stream, ErrorCode code) { return stream << Bootstrapper::GetOSTErrorCode(code); }
}  // namespace BootstrapperErrors

namespace AgentErrors {
std::ostream& operator<<(std::ostream& stream, ErrorCode code) { return stream << Bootstrapper::GetOSTErrorCode(code); }
}  // namespace AgentErrors
