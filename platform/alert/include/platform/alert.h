// A modal alert with up to three buttons and an optional check box.
#pragma once

namespace platform {

enum class AlertChoice {
    Default,    // the default button (first label)
    Alternate,  // the second label
    Other,      // the third label
    Failed,     // the alert could not be shown
};

struct AlertRequest {
    const char* title;
    const char* body;
    const char* defaultButton;
    const char* alternateButton;
    const char* otherButton;
    const char* checkBox;  // null: no check box
};

struct AlertResponse {
    AlertChoice choice;
    bool checked;  // the check box was ticked
};

// Shows the alert and waits for the answer.
using AlertHook = AlertResponse (*)(const AlertRequest& request);

// Installs a hook (null restores the default) and returns the one it replaced.
AlertHook SetAlertHook(AlertHook hook);
AlertResponse ShowAlert(const AlertRequest& request);

// Writes the alert as one line to standard error and answers with the default button.
AlertResponse DefaultAlert(const AlertRequest& request);

}  // namespace platform
