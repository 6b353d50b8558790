/*
 * Checks the module registry at both ends of a process's life. Registrations are examined in the
 * test process itself, where they must exist before main runs. Shutdown happens at exit, so a
 * helper program is run to its end and judged by its exit code, its error output and the log it
 * leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "DebugChild.h"
#include "Ostrel/FileSystem.h"
#include "Ostrel/Module.h"
#include "Ostrel/System.h"

namespace {

System_Using::use* Module(const char* name) {
    return System_Using::Find(name);
}

}  // namespace

TEST(Startup, RegistrationsAreMadeBeforeMain) {
    for (const char* name : {"Ostrel::File", "Ostrel::Memory", "Ostrel::Thread", "Ostrel::ThreadLocalStorage",
                             "Ostrel::Log", "Ostrel::Strova", "Ostrel::Using::GlobalUse"}) {
        SCOPED_TRACE(name);
        System_Using::use* u = Module(name);
        ASSERT_NE(u, nullptr);
        // A lower bound, because other code linked into the program may add uses of its own.
        EXPECT_GE(u->count, 1);
        EXPECT_NE(u->shutdown, nullptr);  // nothing has shut down yet
    }
    // Two uses of the streaming side, the file system's own, and those of its dependants.
    EXPECT_GE(Module("Ostrel::File")->count, 3);
    EXPECT_EQ(Ostrel::URL::s_userAgent, "Ostrel Web Client");
    // The read-only file layer refuses writes from the start.
    using namespace System_File::Stacked;
    // Writes have a handler in this stack, while the read slot is left null.
    EXPECT_NE(s_readonly_stack.slots[kWrite], nullptr);
    EXPECT_EQ(s_readonly_stack.slots[kRead], nullptr);
}

TEST(Startup, ExitShutsEveryModuleDownAfterItsDependants) {
    char dir[] = "/tmp/ostrel_startup_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string program = std::string(PARLON_BINARY_DIR) + "/tools/ostrel_startup_child/ostrel_startup_child";
    const std::string errorsPath = std::string(dir) + "/stderr.txt";
    const int status = std::system(("'" + program + "' '" + dir + "' 2> '" + errorsPath + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string errors = ReadWholeFile(errorsPath);
    EXPECT_EQ(errors.find("LeakSanitizer"), std::string::npos) << errors;
    const std::string log = ReadWholeFile(std::string(dir) + "/probe.log");
    // The probe writes this line during its own shutdown, so it also shows that the main thread's
    // record was still there at that point.
    EXPECT_NE(log.find("probe shut down; main thread record present\n"), std::string::npos) << log;
    std::system((std::string("rm -rf ") + dir).c_str());
}
