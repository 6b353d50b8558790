// Registers each argument as a folder the run must change and prints whether the run needs
// administrator rights ("elevate" or "no"), for the elevation tests run as another user.
#include <cstdio>

#include "Utils/PlatformUtils.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) PlatformUtils::RegisterFolderToChange(argv[i]);
    std::printf("%s\n", PlatformUtils::NeedsToElevate() ? "elevate" : "no");
    return 0;
}
