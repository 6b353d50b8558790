// The storage container as the format readers see it: whether a file is held in full.
#pragma once

#include <vesk/key.h>

class veskContainer {
public:
    virtual ~veskContainer() = default;

    // True when the container holds the whole file of that encoding key.
    virtual bool IsFileResident(const veskKey& eKey) = 0;
};
