#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <aio/aio.h>
#include <cerrno>
#include <oc/applog.h>

#include <string>

namespace {

// Where the process's lookup of the bridge lands: what the content libraries' calls bind to.
std::string ObjectDefiningTheBridge() {
    void* handler = dlsym(RTLD_DEFAULT, "_ZN12Bootstrapper15OcAppLogHandlerEPKc10ocLogLevelS1_jS1_z");
    Dl_info info{};
    if (!handler || !dladdr(handler, &info) || !info.dli_fname) return "";
    char path[PATH_MAX];
    return realpath(info.dli_fname, path) ? path : info.dli_fname;
}

std::string ThisProgram() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

TEST(AppLogDefault, AProgramWithoutTheApplicationTakesTheDefault) {
    EXPECT_EQ(ObjectDefiningTheBridge(), ThisProgram());
    // The content stack's own logging goes through it and returns, long messages included.
    aioLogOcError(ocPosixResult(ENOENT), std::string(4000, 'x').c_str());
    aioLogOcError(ocPosixResult(EIO), nullptr);
    Bootstrapper::OcAppLogHandler("vesk", ocLogLevelInfo, __FILE__, __LINE__, "%s %d %u", "text", -1, 7u);
}

}  // namespace
