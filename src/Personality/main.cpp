// The setup and launcher program. The file-creation mask stays the user's: what the program and
// its children create is not made writable by everybody.
#include "GtkUI/Application.h"

int main(int argc, char** argv) {
    // The bootstrap state machine is not part of this build yet: without it the window shows its
    // first screen until the user quits.
    const Bootstrapper::BootstrapFactory machine;
    return Bootstrapper::RunApplication(argc, argv, machine);
}
