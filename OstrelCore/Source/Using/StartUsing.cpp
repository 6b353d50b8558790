/*
 * Adds one use to a module's record, creating it if needed.
 */
#include "Ostrel/Module.h"

namespace Ostrel::Using {

System_Using::use* StartUsing(const char* name) {
    System_Using::use* u = System_Using::Intern(name);
    if (u) ++u->count;
    return u;
}

}  // namespace Ostrel::Using
