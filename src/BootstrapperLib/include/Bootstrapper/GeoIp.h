// Where the user is, asked once of the link service: one GET of "/geoip" whose 204 reply names the
// country and the region in two headers. The answer is kept for the rest of the process.
#pragma once

#include <cstddef>
#include <string>

namespace plx {

struct GeoIpInfo {
    std::string region;
    std::string country;
};

// A copy of the kept answer, asked for when none is kept. Never fails: on any failure region "US"
// and an empty country, and the next call asks again.
GeoIpInfo GetGeoIpInfo();

// The header function of the request; user is the GeoIpInfo being filled. A NUL byte, or a
// country or region that is not 2 or 3 ASCII letters, aborts the transfer (returns 0).
size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user);

}  // namespace plx
