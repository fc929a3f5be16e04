#include "ui/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "app/controller.hpp"
#include "ui/illustration/illustration.hpp"
#include "ui/tray/popup.hpp"
#include "ui/tray/tray.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"
#include "ui/window_role.hpp"

namespace quillotone::ui {

namespace {

constexpr float window_width = 488;  // points
constexpr float min_width = 390, min_height = 230;
// How long a start at sign-in waits for the panel's tray before it shows an ordinary window.
constexpr auto panel_grace = std::chrono::seconds(5);

std::string& glfw_error() {
    static std::string text;
    return text;
}

// GLFW and its window, closed in reverse order.
struct Shell {
    GLFWwindow* window = nullptr;
    bool imgui = false, glfw_backend = false, gl_backend = false;
    GLuint picture = 0;
    ~Shell() {
        if (picture) glDeleteTextures(1, &picture);
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (window) glfwDestroyWindow(window);
        glfwTerminate();
    }
};

// Set by any input the window receives; a frame without input and with an unchanged snapshot
// draws nothing new, so it is not drawn (a software renderer spends milliseconds on each).
bool input_seen = true;

void note_input(GLFWwindow* window) {
    (void)window;
    input_seen = true;
}

// Installed before the toolkit's own handlers, which call them on.
void watch_input(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { note_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_input(w); });
}

// The clicks on the tray icon, from the D-Bus thread to the frame loop.
struct Clicks {
    std::mutex mutex;
    std::vector<std::pair<int, int>> points;
};

// Every monitor's work area, in screen pixels.
std::vector<WorkArea> work_areas() {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<WorkArea> areas;
    for (int i = 0; i < count; ++i) {
        WorkArea a{};
        glfwGetMonitorWorkarea(monitors[i], &a.x, &a.y, &a.width, &a.height);
        areas.push_back(a);
    }
    return areas;
}

// Where the popup opens without a click: the right end of the primary monitor's panel edge, in
// screen pixels.
Anchor tray_end() {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return anchor_for_click(0, 0, {});
    WorkArea screen{0, 0, mode->width, mode->height}, work{};
    glfwGetMonitorPos(monitor, &screen.x, &screen.y);
    glfwGetMonitorWorkarea(monitor, &work.x, &work.y, &work.width, &work.height);
    if (work.width <= 0 || work.height <= 0) work = screen;
    return anchor_at_tray_end(screen, work);
}

// The anchor in points for a click in pixels.
Anchor in_points(Anchor a, float scale) {
    return {a.left / scale, a.top / scale, a.right / scale, a.bottom / scale, a.x / scale, a.y / scale};
}

// The window, hidden, with its OpenGL context current and Dear ImGui set up on it; `scale` is the
// monitor's content scale.
Status open_window(Shell& shell, float height, bool started_at_sign_in, float& scale) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUSED, started_at_sign_in ? GLFW_FALSE : GLFW_TRUE);
    // Shown once its role is known: the window manager reads the role's hints when it maps a window.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    shell.window = glfwCreateWindow(static_cast<int>(window_width), static_cast<int>(height), "Quillotone", nullptr, nullptr);
    if (!shell.window) return Error("Cannot open a window: " + glfw_error());
    GLFWwindow* window = shell.window;
    float unused = 1.0f;
    glfwGetWindowContentScale(window, &scale, &unused);
    if (!(scale > 0)) scale = 1.0f;
    glfwSetWindowSizeLimits(window, static_cast<int>(min_width * scale), static_cast<int>(min_height * scale),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);

    watch_input(window);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    shell.imgui = true;
    ImGui::GetIO().IniFilename = nullptr;
    shell.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, true);
    shell.gl_backend = ImGui_ImplOpenGL3_Init("#version 330");
    if (!shell.glfw_backend || !shell.gl_backend) return Error("Cannot open a window: no OpenGL 3.3");
    return {};
}

// The illustration, decoded once into the "routes" texture.
Status load_picture(Shell& shell) {
    auto picture = decode_png(illustration_png());
    if (!picture) return picture.error();
    glGenTextures(1, &shell.picture);
    glBindTexture(GL_TEXTURE_2D, shell.picture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture->width, picture->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 picture->rgba.data());
    return {};
}

// The tray icon, its clicks queued for the window's loop; null when the session bus refuses it,
// and `unavailable` then says why.
std::unique_ptr<Tray> make_tray(const std::shared_ptr<Clicks>& clicks, std::string& unavailable) {
    auto made = Tray::create(
        [clicks](int x, int y) {
            {
                std::lock_guard lock(clicks->mutex);
                clicks->points.emplace_back(x, y);
            }
            glfwPostEmptyEvent();
        },
        [] { glfwPostEmptyEvent(); }, installed_icon_name());
    if (!made) {
        unavailable += made.error().message();
        return nullptr;
    }
    unavailable += Tray::no_watcher_text;
    return std::move(*made);
}

// What Escape did in a frame.
struct Escape {
    bool pressed = false;
    bool closed_dropdown = false;  // it closed a drop-down or the address input, and nothing else
};

// One frame of the central panel, drawn and shown; the intents of what the user did in it.
Escape draw_frame(GLFWwindow* window, const app::Snapshot& snapshot, const Theme& theme, GLuint picture,
                  std::vector<app::Intent>& intents) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // Escape closes the innermost open thing: a drop-down when one is open (the toolkit's keyboard
    // navigation, which would close it, is off), else the popup window (the caller's part).
    Escape escape;
    escape.pressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    escape.closed_dropdown =
        escape.pressed && ImGui::IsPopupOpen(ImGuiID{0}, ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    if (escape.closed_dropdown) ImGui::ClosePopupToLevel(0, true);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour::window);
    ImGui::Begin("##central", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    intents.clear();
    Frame frame{theme, reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(picture)), intents};
    central_panel(snapshot, frame);
    // The address input is inner too: Escape closed it, and the popup stays.
    if (std::any_of(intents.begin(), intents.end(),
                    [](const app::Intent& i) { return std::holds_alternative<app::CloseAddress>(i); }))
        escape.closed_dropdown = true;
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::Render();
    int fb_width = 0, fb_height = 0;
    glfwGetFramebufferSize(window, &fb_width, &fb_height);
    glViewport(0, 0, fb_width, fb_height);
    glClearColor(7 / 255.0f, 8 / 255.0f, 11 / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    return escape;
}

// Keeps the window's height in step with its content, and within the popup's area while it is one.
void fit_height(GLFWwindow* window, float content_height, const std::optional<Anchor>& anchor, float scale) {
    int width_px = 0, height_px = 0;
    glfwGetWindowSize(window, &width_px, &height_px);
    float wanted = content_height;
    if (anchor) wanted = std::min(wanted, std::max(anchor->bottom - anchor->top - 12, min_height));
    if (std::fabs(static_cast<float>(height_px) - wanted * scale) < scale) return;
    glfwSetWindowSize(window, width_px, static_cast<int>(std::lround(wanted * scale)));
    if (anchor) {
        const auto at = anchor->origin(static_cast<float>(width_px) / scale, wanted);
        glfwSetWindowPos(window, static_cast<int>(std::lround(at.x * scale)), static_cast<int>(std::lround(at.y * scale)));
    }
}

}  // namespace

void wake() { glfwPostEmptyEvent(); }

namespace {

// The window's role. While a panel shows the tray icon, the window is its popup: hidden (unmapped)
// until a click, out of the task list. Without a panel (none, or not yet at sign-in, or gone) the
// window is an ordinary one whose close button quits, and it joins the panel when one appears.
class Roles {
public:
    Roles(GLFWwindow* window, app::App& app, std::shared_ptr<Clicks> clicks, std::string unavailable, bool at_sign_in,
          bool tray, float scale)
        : window_(window),
          app_(app),
          clicks_(std::move(clicks)),
          unavailable_(std::move(unavailable)),
          at_sign_in_(at_sign_in),
          // At sign-in the panel usually starts beside us: give its watcher a moment before the
          // window shows as an ordinary one.
          panel_grace_end_(std::chrono::steady_clock::now() + (at_sign_in && tray ? panel_grace : std::chrono::seconds(0))),
          scale_(scale) {}

    // Not shown yet: no role chosen.
    bool waiting() const { return waiting_; }
    // The ordinary window's close button quits.
    bool closed() const { return !in_tray_ && !waiting_ && glfwWindowShouldClose(window_); }
    // Where the popup stands, in points, while it is up.
    const std::optional<Anchor>& anchor() const { return anchor_; }
    bool clicks_waiting() const {
        std::lock_guard lock(clicks_->mutex);
        return !clicks_->points.empty();
    }

    // Joins the panel that shows the tray, or leaves the one that went away.
    void follow_panel(bool panel) {
        if (panel && !in_tray_) join_tray();
        if (!panel && (in_tray_ || (waiting_ && std::chrono::steady_clock::now() >= panel_grace_end_))) leave_tray();
    }

    // The popup under the tray icon, after a frame: shown at a click, hidden when it loses the
    // focus, is closed or Escape was pressed.
    void step_popup(bool escape, bool dropdown_open) {
        if (!in_tray_) return;
        PopupFrame seen;
        {
            std::lock_guard lock(clicks_->mutex);
            if (!clicks_->points.empty()) {
                const auto [x, y] = clicks_->points.back();
                seen.anchor = in_points(anchor_for_click(x, y, work_areas()), scale_);
            }
            clicks_->points.clear();
        }
        seen.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE;
        seen.close_requested = glfwWindowShouldClose(window_);
        seen.escape = escape;
        seen.dropdown_open = dropdown_open;
        const PopupStep step = popup_step(popup_, seen);
        popup_ = step.popup;
        const PopupActions& act = step.actions;
        if (act.cancel_close) glfwSetWindowShouldClose(window_, GLFW_FALSE);
        if (act.show) show_popup(*act.show);
        if (act.hide) {
            app_.apply(app::HideRemote{});
            if (act.restore) {
                anchor_.reset();
                glfwSetWindowAttrib(window_, GLFW_DECORATED, GLFW_TRUE);
            }
            glfwHideWindow(window_);
        }
        if (act.show || act.hide) glfwPostEmptyEvent();
    }

private:
    void show_as(WindowRole role) {
        set_role(window_, role);
        glfwShowWindow(window_);
        set_role(window_, role);
    }
    // Hidden and reset, ready to be shown in `role`: a close asked of the other role is no quit.
    void recast(WindowRole role) {
        glfwHideWindow(window_);
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        set_role(window_, role);
        glfwSetWindowAttrib(window_, GLFW_DECORATED, GLFW_TRUE);
        popup_ = Popup::Hidden;
        anchor_.reset();
    }
    // Into the tray: hidden at sign-in (and when it was waiting for the panel there); else, opened
    // from the desktop's menu or a terminal, shown as the popup that a click on the icon opens,
    // which hides when the focus goes elsewhere.
    void join_tray() {
        recast(WindowRole::popup);
        if (app_.snapshot().message == unavailable_) app_.set_message("");
        if (!at_sign_in_) {
            show_popup(in_points(tray_end(), scale_));
            popup_ = Popup::Shown;
        }
        in_tray_ = true;
        waiting_ = false;
    }
    void leave_tray() {
        recast(WindowRole::ordinary);
        app_.apply(app::HideRemote{});
        app_.set_message(unavailable_);
        show_as(WindowRole::ordinary);
        in_tray_ = false;
        waiting_ = false;
    }
    void show_popup(const Anchor& anchor) {
        anchor_ = anchor;
        const PopupSize size = popup_size(anchor, app_.snapshot().height);
        const auto at = anchor.origin(size.width, size.height);
        glfwSetWindowAttrib(window_, GLFW_DECORATED, GLFW_FALSE);
        glfwSetWindowSize(window_, static_cast<int>(std::lround(size.width * scale_)),
                          static_cast<int>(std::lround(size.height * scale_)));
        glfwSetWindowPos(window_, static_cast<int>(std::lround(at.x * scale_)), static_cast<int>(std::lround(at.y * scale_)));
        show_as(WindowRole::popup);
        glfwFocusWindow(window_);
    }

    GLFWwindow* window_;
    app::App& app_;
    std::shared_ptr<Clicks> clicks_;
    const std::string unavailable_;
    const bool at_sign_in_;
    const std::chrono::steady_clock::time_point panel_grace_end_;
    const float scale_;
    Popup popup_ = Popup::Hidden;
    std::optional<Anchor> anchor_;
    bool in_tray_ = false;  // the role the window has now
    bool waiting_ = true;
};

// The window until it closes; the installed program to start in this one's place, if the user
// installed it.
Result<std::optional<std::filesystem::path>> run_window(const std::filesystem::path& home, bool started_at_sign_in,
                                                        const std::atomic<bool>& stop) {
    glfwSetErrorCallback([](int, const char* text) { glfw_error() = text ? text : ""; });
    if (!glfwInit()) return Error("Cannot open a window: " + glfw_error());
    Shell shell;

    auto opened = app::App::open(home, started_at_sign_in, true);
    if (!opened) return opened.error();
    std::unique_ptr<app::App> app = std::move(*opened);

    float scale = 1.0f;
    if (auto s = open_window(shell, app->snapshot().height, started_at_sign_in, scale); !s) return s.error();
    GLFWwindow* window = shell.window;
    auto theme = Theme::load(scale);
    if (!theme) return theme.error();
    if (auto s = load_picture(shell); !s) return s.error();

    auto clicks = std::make_shared<Clicks>();
    std::string unavailable = "Quillotone menu unavailable · ";
    std::unique_ptr<Tray> tray = make_tray(clicks, unavailable);
    const bool at_sign_in = app->start_minimized();
    app->minimized();
    Roles roles(window, *app, clicks, unavailable, at_sign_in, tray != nullptr, scale);
    if (tray && tray->in_panel()) roles.follow_panel(true);

    app->set_wake([] { glfwPostEmptyEvent(); });
    std::vector<app::Intent> intents;
    app::Snapshot drawn;
    int settle = 3;
    while (!stop) {
        const auto shown = [&] {
            return glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_FALSE &&
                   glfwGetWindowAttrib(window, GLFW_VISIBLE) == GLFW_TRUE;
        };
        // Redrawn at least every 200 ms while shown, so that the activity's status shows; while
        // waiting for the panel, woken in time to stop waiting.
        glfwWaitEventsTimeout(shown() || roles.waiting() ? 0.2 : 1.0);
        if (roles.closed()) break;
        roles.follow_panel(tray && tray->in_panel());
        app->collect();
        const app::Snapshot snapshot = app->snapshot();
        // A few frames after any change let hover and layout settle.
        if (input_seen || !(snapshot == drawn)) settle = 3;
        input_seen = false;
        if ((settle == 0 || !shown()) && !roles.clicks_waiting() && !glfwWindowShouldClose(window)) continue;
        if (settle > 0) --settle;
        drawn = snapshot;

        const Escape escape = draw_frame(window, snapshot, *theme, shell.picture, intents);
        for (const auto& intent : intents) app->apply(intent);
        if (!intents.empty()) glfwPostEmptyEvent();  // show the outcome at once
        if (app->quitting()) break;

        fit_height(window, app->snapshot().height, roles.anchor(), scale);
        roles.step_popup(escape.pressed, escape.closed_dropdown);
    }
    app->set_wake({});
    tray.reset();  // the icon leaves the panel
    std::optional<std::filesystem::path> restart = app->restart_into();
    app.reset();   // teardown before the window goes
    return restart;
}

}  // namespace

Status show(const std::filesystem::path& home, bool started_at_sign_in, const std::atomic<bool>& stop) {
    auto restart = run_window(home, started_at_sign_in, stop);
    if (!restart) return restart.error();
    if (!*restart) return {};
    // The installed copy takes this process's place, with every window and connection of ours
    // closed and no signal left blocked.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const std::string program = (*restart)->string();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("app"), nullptr};
    ::execv(program.c_str(), argv);
    return Error("Cannot start the installed Quillotone", Error::from_errno(errno));
}

}  // namespace quillotone::ui
