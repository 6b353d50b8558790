// The setup and launcher program. The file-creation mask stays the user's: what the program and
// its children create is not made writable by everybody.
#include "Bootstrapper/Bootstrap.h"
#include "GtkUI/Application.h"

int main(int argc, char** argv) {
    const Bootstrapper::BootstrapFactory machine = [](Bootstrapper::GuiController* controller) {
        return std::make_shared<Bootstrapper::Bootstrap>(controller);
    };
    return Bootstrapper::RunApplication(argc, argv, machine);
}
