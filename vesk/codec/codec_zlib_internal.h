// zlib streams of the codec layer allocate through the library's allocation callback.
#pragma once

#include <zlib.h>

void _veskOverrideZLibAllocations(z_stream& stream);
