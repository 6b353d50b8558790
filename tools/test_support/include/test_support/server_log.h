// Counting a server's requests in its access log. nginx writes a request's line once the response's
// last byte has gone, so a client can hold a whole reply before its line is there. A server that
// handles requests one at a time in one process logs them in that order: once a request sent now
// shows in the log, every request answered before it is there too.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// Sends a marker request to address:port (plain HTTP) and waits until the log file holds it: then
// the log holds every request the server answered before. False when it never shows.
bool SettleServerLog(const std::string& address, uint16_t port, const std::string& log);

// The line is one of a marker request, which counts as no request of the test.
bool IsLogMarker(const std::string& line);

}  // namespace test_support
