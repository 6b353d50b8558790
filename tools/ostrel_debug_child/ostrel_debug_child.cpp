// ostrel_debug_child <mode>: "continue" raises one assertion that continues, "nested" one whose
// handler raises another, "abort" one that ends the process.
#include <cstring>

#include "Ostrel/Debug.h"

namespace {

void NestingHandler(const char* expression, const char* message, const char* file, uint32_t line) {
    Ostrel::Debug::DefaultCallback(expression, message, file, line);
    Ostrel::Debug::VAssert("inner", "raised by the handler", "Source/Inner.cpp", 3);
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "continue") == 0) {
        System_Debug::s_AssertContinues = true;
        Ostrel::Debug::Assert("x > 0", "Source/File.cpp", 12);
        return 0;
    }
    if (std::strcmp(mode, "nested") == 0) {
        System_Debug::s_AssertContinues = true;
        Ostrel::Debug::SetAssertHandler(NestingHandler);
        Ostrel::Debug::VAssert("outer", "first", "Source/Outer.cpp", 7);
        return 0;
    }
    if (std::strcmp(mode, "abort") == 0) {
        Ostrel::Debug::Assert("y != 0", "Source/File.cpp", 40);
        return 0;  // not reached
    }
    return 2;
}
