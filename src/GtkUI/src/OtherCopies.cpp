/*
 * Tells whether a window of this program's class, owned by another process, stands at a given
 * point of the screen. OtherCopyAt goes through the root window's direct children, finds the
 * classed window inside each viewable one with ClientWindow, passes over this process's own by
 * WindowPid, and compares class and corner until the first match.
 */
#include "OtherCopies.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace Bootstrapper {

namespace {

// The first window at or below w that carries a class: a desktop's frame holds the program's own.
Window ClientWindow(Display* display, Window w, int depth) {
    XClassHint hint{};
    if (XGetClassHint(display, w, &hint)) {
        XFree(hint.res_name);
        XFree(hint.res_class);
        return w;
    }
    // With the depth of 2 that OtherCopyAt gives, the search covers a frame, its children and
    // their children.
    if (depth == 0) return 0;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, w, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) found = ClientWindow(display, children[i], depth - 1);
        if (children) XFree(children);
    }
    return found;
}

long WindowPid(Display* display, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, rest = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    // Xlib delivers format 32 items as an array of long, even where long has 64 bits, hence the
    // cast below. The result stays 0 for a window without the property.
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &items, &rest, &data) == Success &&
        data && format == 32 && items == 1)
        pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

}  // namespace

bool OtherCopyAt(GdkDisplay* gdkDisplay, int x, int y) {
    if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return false;
    Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
    const Window root = DefaultRootWindow(display);
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return false;
    const char* name = g_get_prgname();
    const char* programClass = gdk_get_program_class();
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        const Window client = ClientWindow(display, children[i], 2);
        // A window that states no process has pid 0 and so counts as another process's.
        if (!client || WindowPid(display, client) == long(getpid())) continue;
        XClassHint hint{};
        if (!XGetClassHint(display, client, &hint)) continue;
        const bool copy = name && programClass && hint.res_name && hint.res_class &&
                          std::strcmp(hint.res_name, name) == 0 && std::strcmp(hint.res_class, programClass) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        int at[2] = {0, 0};
        Window child = 0;
        // The corner is translated to root coordinates because a client's own position is relative
        // to its frame. With x at 100, corners from 98 to 102 match.
        if (copy && XTranslateCoordinates(display, client, root, 0, 0, &at[0], &at[1], &child))
            found = std::abs(at[0] - x) <= 2 && std::abs(at[1] - y) <= 2;
    }
    if (children) XFree(children);
    return found;
}

}  // namespace Bootstrapper
