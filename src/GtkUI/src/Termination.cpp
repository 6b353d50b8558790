/*
 * Turns termination signals into callbacks on the GLib main loop. HandOver writes one byte per
 * signal to a non-blocking pipe, and the watch on the read end calls the request once per byte
 * read. The write end is a file-wide atomic because the handler receives no object.
 */
#include "Termination.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>

#include "crashy/crashy.h"

namespace Bootstrapper {
namespace {

std::atomic<int> s_writeEnd{-1};

void HandOver(int signal) {
    const int fd = s_writeEnd.load();
    if (fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
}

}  // namespace

TerminationRequests::TerminationRequests(GSourceFunc request, gpointer self) : m_request(request), m_self(self) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    m_watch = g_unix_fd_add(
        ends[0], G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<TerminationRequests*>(data);
            unsigned char bytes[16];
            const ssize_t n = read(fd, bytes, sizeof bytes);
            for (ssize_t i = 0; i < n; ++i) self->m_request(self->m_self);
            return G_SOURCE_CONTINUE;
        },
        this);
    m_readEnd = ends[0];
    // The pipe is published before the handler is registered, so the first signal already finds
    // it.
    s_writeEnd.store(ends[1]);
    crashy::set_termination_request_handler(HandOver);
}

TerminationRequests::~TerminationRequests() {
    // Teardown runs in reverse: the handler goes first, and the watch is removed before its
    // descriptor is closed.
    crashy::set_termination_request_handler(nullptr);
    const int writeEnd = s_writeEnd.exchange(-1);
    if (m_watch) g_source_remove(m_watch);
    if (m_readEnd >= 0) close(m_readEnd);
    if (writeEnd >= 0) close(writeEnd);
}

}  // namespace Bootstrapper
