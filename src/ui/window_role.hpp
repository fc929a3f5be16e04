// How the desktop treats the window: an ordinary application window (in the task list, the pager,
// with the window manager's usual placement), or the tray's popup (a utility window that neither
// the task list nor the pager shows). X11 (or XWayland) window-manager hints; main thread.
#pragma once

struct GLFWwindow;

namespace quillotone::ui {

enum class WindowRole { ordinary, popup };

// Sets the role's hints. The window type takes effect at the next map, so change roles while the
// window is hidden (glfwHideWindow); call it again right after glfwShowWindow, which makes the task
// list's part hold also when the window manager was slow to let go of the hidden window.
void set_role(GLFWwindow* window, WindowRole role);

}  // namespace quillotone::ui
