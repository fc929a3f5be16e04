#include "ui/window_role.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quillotone::ui {

void set_role(GLFWwindow* window, WindowRole role) {
    Display* display = glfwGetX11Display();
    const Window x = glfwGetX11Window(window);
    if (!display || !x) return;
    auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    const bool popup = role == WindowRole::popup;

    Atom type = atom(popup ? "_NET_WM_WINDOW_TYPE_UTILITY" : "_NET_WM_WINDOW_TYPE_NORMAL");
    XChangeProperty(display, x, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);

    // The state both ways: unmapped, the property, which a window manager reads when it maps the
    // window; the request, which it honours for a window it manages (the property is then its own).
    // A window manager erases the property when it lets go of an unmapped window, which it may do
    // after we wrote it: the request, sent again after the map, wins that race.
    const Atom state = atom("_NET_WM_STATE");
    Atom skips[] = {atom("_NET_WM_STATE_SKIP_TASKBAR"), atom("_NET_WM_STATE_SKIP_PAGER")};
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, x, &attributes) && attributes.map_state == IsUnmapped)
        XChangeProperty(display, x, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(skips),
                        popup ? 2 : 0);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = x;
    e.xclient.message_type = state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = popup ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
    e.xclient.data.l[1] = static_cast<long>(skips[0]);
    e.xclient.data.l[2] = static_cast<long>(skips[1]);
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display);
}

}  // namespace quillotone::ui
