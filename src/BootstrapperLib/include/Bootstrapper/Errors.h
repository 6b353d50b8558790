// The two error catalogues of the setup program (setup "BTS", Agent "AGT"), the code texts users
// see, localized messages with their placeholders filled, help links, and the two exceptions of
// the state machine.
#pragma once

#include <exception>
#include <map>
#include <ostream>
#include <string>

#include "OstErrors/AgentErrors.h"
#include "OstErrors/BootstrapperErrors.h"
#include "OstErrors/ErrorNamespace.h"

namespace Bootstrapper {

using ErrorDetails = std::map<std::string, std::string>;

class BootstrapperException : public std::exception {
public:
    explicit BootstrapperException(BootstrapperErrors::ErrorCode code, ErrorDetails details = {})
        : m_code(code), m_details(std::move(details)) {}

    BootstrapperErrors::ErrorCode m_code;
    AgentErrors::ErrorCode m_agentCode = static_cast<AgentErrors::ErrorCode>(0);
    ErrorDetails m_details;
    bool m_fatal = false;
};

class AgentException : public BootstrapperException {
public:
    explicit AgentException(AgentErrors::ErrorCode code, ErrorDetails details = {})
        : BootstrapperException(static_cast<BootstrapperErrors::ErrorCode>(k_agentErrorMarker), std::move(details)) {
        m_agentCode = code;
    }

    // The setup code that marks an Agent error.
    static constexpr int32_t k_agentErrorMarker = 1000;
};

// Builds both catalogues in the active locale; called once by the bootstrap.
void InitializeErrors();
// Every catalogue that has the locale switches to it; the others keep their language.
void SetErrorLocale(const char* locale);
void ShutdownErrors();
// The catalogue of a tag ("BTS", "AGT"); null before InitializeErrors.
const OstErrors::ErrorNamespace* FindErrorNamespace(const std::string& tag);

std::string GetOSTErrorCode(BootstrapperErrors::ErrorCode code);
std::string GetOSTErrorCode(AgentErrors::ErrorCode code);
// The message in the catalogue's locale with each "{name}" of details filled; a code the catalogue
// lacks gives the message of setup code 1001 with the code in "{error_code}"; no catalogue, "".
std::string GetErrorMessage(BootstrapperErrors::ErrorCode code, const ErrorDetails& details = {});
std::string GetErrorMessage(AgentErrors::ErrorCode code, const ErrorDetails& details = {});
AgentErrors::ErrorCode GetAgentErrorCode(const BootstrapperException& exception);
// What a screen shows for a message: "{game_name}" filled with the desktop application's name, a
// placeholder in parentheses left out with them. Complete when no placeholder is left and the
// text asks no question (a screen whose only button is Quit cannot answer one).
std::string FillErrorText(std::string text);
bool IsCompleteErrorText(const std::string& text);
// The error screen's text of an exception: its message when complete, else one that is: the
// Agent's unusable-folder text (800) for its question about an existing folder (805), the general
// setup text with the code (1001) for the rest.
std::string GetErrorScreenText(const BootstrapperException& exception);
// "http://<link service>/App/<locale>/setup/error/<code text>".
std::string GetErrorURL(const std::string& locale, const std::string& codeText);
// The link service's host (a setting of the product).
std::string GetLinkServiceHost();

std::ostream& operator<<(std::ostream& stream, const ErrorDetails& details);
std::ostream& operator<<(std::ostream& stream, const BootstrapperException& exception);

}  // namespace Bootstrapper

// A code prints as its code text; beside the enumerations, so that every caller finds them.
namespace BootstrapperErrors {
std::ostream& operator<<(std::ostream& stream, ErrorCode code);
}
namespace AgentErrors {
std::ostream& operator<<(std::ostream& stream, ErrorCode code);
}
