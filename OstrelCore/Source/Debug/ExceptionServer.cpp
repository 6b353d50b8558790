#include "Ostrel/CrashReport.h"

namespace Ostrel {
namespace Debug {

void InitializeExceptionHandler() {}

}  // namespace Debug
}  // namespace Ostrel
