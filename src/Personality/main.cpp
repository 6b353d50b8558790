// The setup and launcher program. The file-creation mask stays the user's: what the program and
// its children create is not made writable by everybody.
#include "Bootstrapper/Bootstrap.h"
#include "GtkUI/Application.h"
#include "plx/analytics/ProgramVersion.h"

int main(int argc, char** argv) {
    // The version this executable was built as (the libraries may serve programs of other builds).
    plx::analytics::SetProgramVersion(PLX_VERSION_TEXT);
    const Bootstrapper::BootstrapFactory machine = [](Bootstrapper::GuiController* controller) {
        return std::make_shared<Bootstrapper::Bootstrap>(controller);
    };
    return Bootstrapper::RunApplication(argc, argv, machine);
}
