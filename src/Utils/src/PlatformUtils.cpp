#include "Utils/PlatformUtils.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

#include "platform/preferences.h"

namespace PlatformUtils {

namespace {

std::string newUUIDString() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof b) {
        std::random_device rd;
        for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
    char text[37];
    snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace

std::string GetUserUUID() {
    std::string stored;
    if (platform::preferences::ReadString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", stored) && stored.size() >= 36)
        return stored;
    const std::string fresh = newUUIDString();
    platform::preferences::WriteString(PLX_ERROR_REPORTER_DOMAIN, "UserUUID", fresh);
    return fresh;
}

}  // namespace PlatformUtils
