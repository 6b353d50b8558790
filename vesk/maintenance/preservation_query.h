// The one question the build update's patch queue asks of a preservation set, without the set's
// header: whether a build to keep still needs a stored file.
#pragma once

#include <vesk/key.h>

class veskBuildPreservationSet;

// The set's IsKeyPreserved; false without a set.
bool veskBuildPreservationSetKeepsKey(const veskBuildPreservationSet* set, const veskKey& key);
