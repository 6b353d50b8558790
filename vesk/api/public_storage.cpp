/*
 * Passes the container directory check to qelDynamicCanCreateAt and returns its answer unchanged.
 */
#include <qelt/dynamic_container.h>
#include <vesk/vesk.h>

bool veskContainerCanCreateAt(const char* directory) {
    return qelDynamicCanCreateAt(directory);
}
