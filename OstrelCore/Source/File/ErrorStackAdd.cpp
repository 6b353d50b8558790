#include "Ostrel/ErrorStack.h"
#include "Ostrel/File.h"

namespace Ostrel::File {

void AddToLastErrorStack(int32_t code, const char* text, int32_t category) {
    System_File::FileError* error = System_File::GetFileError();
    if (Ostrel::Debug::ErrorStackRecord* chain =
            Ostrel::Debug::AddErrorToStack(error->stack, code, text ? text : "", category)) {
        SetLastErrorStack(chain);
    }
}

}  // namespace Ostrel::File
