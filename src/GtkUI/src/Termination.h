// Termination requests (SIGTERM, SIGINT) reach the main loop through a pipe: crash capture hands
// them over from a signal handler or its own thread, where a write is all that is safe.
#pragma once

#include <glib.h>

namespace Bootstrapper {

class TerminationRequests {
public:
    // request runs on the main loop, once per request handed over.
    TerminationRequests(GSourceFunc request, gpointer self);
    ~TerminationRequests();
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;

private:
    guint m_watch = 0;
    int m_readEnd = -1;
    GSourceFunc m_request;
    gpointer m_self;
};

}  // namespace Bootstrapper
