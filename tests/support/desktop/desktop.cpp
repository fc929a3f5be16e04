#include "desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.hpp"

namespace quillotone::testing {

namespace {

using namespace std::chrono_literals;

// Runs one tool against the given display. DISPLAY is passed in the options of that one process,
// so several desktops can be used side by side.
ProcessResult x_tool(const std::string& display, std::vector<std::string> argv, const std::string& input = "") {
    ProcessOptions o;
    o.env["DISPLAY"] = display;
    o.input = input;
    o.timeout = 20s;
    return run_process(argv, o);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares channel by channel, and a difference equal to the tolerance still counts as near.
bool near(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

}  // namespace

// Pixels lie row by row, three bytes each: in a picture 1280 wide, (10, 2) starts at 3 * (2 * 1280
// + 10) = 7710. There is no range check, so callers must clip first.
Rgb Screenshot::at(int x, int y) const {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x));
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Raw RGB has no header, so the size and depth must be given on the command line before the input.
// The crop area is written as width x height + x + y, for example 40x20+100+50.
void Screenshot::save_png(const std::string& path, std::optional<Rect> area) const {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> argv = {"/usr/bin/convert", "-size", size, "-depth", "8", "rgb:-"};
    if (area) {
        argv.push_back("-crop");
        argv.push_back(std::to_string(area->w) + "x" + std::to_string(area->h) + "+" + std::to_string(area->x) + "+" +
                       std::to_string(area->y));
        // Without this the PNG would keep the crop's offset within the full picture.
        argv.push_back("+repage");
    }
    argv.push_back(path);
    run_process(argv, ProcessOptions{{}, std::string(rgb.begin(), rgb.end()), 20s});
}

// Finds connected patches of the given colours by flood fill and returns their bounding boxes.
// Pixels join through their four direct neighbours, not diagonally, and neighbours that match
// different colours of the list still belong to one patch. The area is clipped to the picture
// first, and the fill does not leave it, so a patch crossing the edge is cut off there.
std::vector<Rect> Screenshot::regions(const Rect& area, const std::vector<Rgb>& colours, int tolerance, int min_w,
                                      int min_h) const {
    const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
    const int x1 = std::min(area.x + area.w, width), y1 = std::min(area.y + area.h, height);
    std::vector<int> seen(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    auto matches = [&](int x, int y) {
        const Rgb c = at(x, y);
        return std::any_of(colours.begin(), colours.end(), [&](Rgb k) { return near(c, k, tolerance); });
    };
    std::vector<Rect> found;
    // An explicit stack instead of recursion, as a large patch could nest calls as deep as it has
    // pixels.
    std::vector<std::pair<int, int>> stack;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            auto& mark = seen[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
            if (mark || !matches(x, y)) continue;
            int lx = x, ly = y, hx = x, hy = y;
            // Pixels are marked when pushed, not when popped, so none is put on the stack twice.
            mark = 1;
            stack.push_back({x, y});
            while (!stack.empty()) {
                auto [px, py] = stack.back();
                stack.pop_back();
                lx = std::min(lx, px), hx = std::max(hx, px), ly = std::min(ly, py), hy = std::max(hy, py);
                const int dx[] = {1, -1, 0, 0}, dy[] = {0, 0, 1, -1};
                for (int k = 0; k < 4; ++k) {
                    const int nx = px + dx[k], ny = py + dy[k];
                    if (nx < x0 || ny < y0 || nx >= x1 || ny >= y1) continue;
                    auto& m = seen[static_cast<std::size_t>(ny) * static_cast<std::size_t>(width) + static_cast<std::size_t>(nx)];
                    if (m || !matches(nx, ny)) continue;
                    m = 1;
                    stack.push_back({nx, ny});
                }
            }
            // Both edges are inclusive, hence the + 1: from 10 to 14 is 5 wide. Patches below the
            // minimum size are dropped, but stay marked and are not visited again.
            if (hx - lx + 1 >= min_w && hy - ly + 1 >= min_h) found.push_back({lx, ly, hx - lx + 1, hy - ly + 1});
        }
    }
    // Patches are found by their first pixel, not by their left edge. One met at x = 50 may reach
    // left to 5 further down and then belongs before one met earlier at x = 20 in the same row.
    std::sort(found.begin(), found.end(), [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return found;
}

// Counts the pixels that clearly differ from the background, meaning by more than 60 in at least
// one channel. On white, a grey of 200 is 55 away and not counted, while 190 is 65 away and
// counted. An area outside the picture gives 0.
int Screenshot::ink(const Rect& area, Rgb background) const {
    int n = 0;
    for (int y = std::max(area.y, 0); y < std::min(area.y + area.h, height); ++y)
        for (int x = std::max(area.x, 0); x < std::min(area.x + area.w, width); ++x)
            if (!near(at(x, y), background, 60)) ++n;
    return n;
}

Desktop::Desktop() {
    // A display number of our own: free of sockets and locks.
    static int made = 0;
    // The process id spreads test processes over 200 to 699 and the counter sets desktops of one
    // process 7 apart: process 1234 tries 434 first, then 441. The loop below moves on past
    // numbers in use.
    int n = 200 + static_cast<int>(::getpid() % 500) + 7 * made++;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        ++n;
    // Appended rather than ":" + text: GCC 12 at -O3 sees an overlapping copy in that insertion that
    // cannot happen (a false -Wrestrict).
    display_ = ":";
    display_ += std::to_string(n);
    // The screen size must match the one assumed in screenshot(). With -noreset the server does
    // not start afresh when its last client leaves, which would otherwise happen after each single
    // tool run before the window manager is there.
    xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"});
    // Up once it answers; the first start of a machine compiles its keymaps and takes a while.
    const auto answers = [&] { return x_tool(display_, {"/usr/bin/xprop", "-root"}).exit_code == 0; };
    if (!eventually(answers, 30s)) throw std::runtime_error("Xvfb did not start on " + display_);
    // The display number in the name keeps the logs of several desktops apart; the text is quoted
    // in the exception if openbox does not come up.
    wm_log_ = (std::filesystem::temp_directory_path() / ("openbox-" + std::to_string(n) + ".log")).string();
    wm_.emplace(std::vector<std::string>{"/usr/bin/openbox"}, Child::Env{{"DISPLAY", display_}}, wm_log_, wm_log_);
    // openbox is up once it has claimed the screen.
    const auto managed = [&] {
        // The window manager sets this property on the root window. Until then xprop reports it as
        // not found, without a window id.
        return x_tool(display_, {"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
               std::string::npos;
    };
    if (!eventually(managed, 30s))
        throw std::runtime_error("openbox did not start on " + display_ + ": " + read_file(wm_log_));
}

Desktop::~Desktop() {
    // The window manager is a client of the display, so it goes first.
    wm_.reset();
    xvfb_.reset();
}

// Takes the picture in two steps: xwd dumps the root window, and convert turns the dump into plain
// RGB bytes.
Screenshot Desktop::screenshot() const {
    auto xwd = x_tool(display_, {"/usr/bin/xwd", "-root", "-silent"});
    ProcessOptions o;
    o.input = xwd.out;
    o.timeout = 20s;
    auto raw = run_process({"/usr/bin/convert", "xwd:-", "-depth", "8", "rgb:-"}, o);
    Screenshot s;
    s.width = 1280;
    s.height = 900;
    s.rgb.assign(raw.out.begin(), raw.out.end());
    // If either tool failed, the length is wrong. A black picture of the full 3,456,000 bytes then
    // stands in, so that at() stays within the data.
    if (s.rgb.size() != 3u * 1280u * 900u) s.rgb.assign(3u * 1280u * 900u, 0);
    return s;
}

// The title goes into a regular expression as it is, anchored at both ends to match the whole
// name; characters special to such patterns keep that meaning. If several windows match, the first
// one listed is used.
std::optional<Rect> Desktop::window(const std::string& title) const {
    auto found = x_tool(display_, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::istringstream ids(found.out);
    std::string id;
    if (!(ids >> id)) return std::nullopt;
    // xwininfo's absolute position is the client area's own; xdotool's is off by the window
    // manager's frame for a decorated window.
    auto info = x_tool(display_, {"/usr/bin/xwininfo", "-id", id});
    Rect r;
    std::istringstream in(info.out);
    for (std::string line; std::getline(in, line);) {
        // Lines look like "  Width: 640": the key is what precedes the colon, without its
        // indentation, and atoi skips the blanks before the number.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon);
        k.erase(0, k.find_first_not_of(' '));
        const int v = std::atoi(line.c_str() + colon + 1);
        if (k == "Absolute upper-left X") r.x = v;
        else if (k == "Absolute upper-left Y") r.y = v;
        else if (k == "Width") r.w = v;
        else if (k == "Height") r.h = v;
    }
    // No width was read, for instance because the window closed between the two tool runs.
    if (r.w == 0) return std::nullopt;
    return r;
}

// Lists the titles a taskbar would show, in the order of the window manager's client list. Windows
// that ask to be left out of taskbars are skipped, and so are those without a UTF-8 title.
std::vector<std::string> Desktop::task_list() const {
    // _NET_CLIENT_LIST(WINDOW): window id # 0x200007, 0x400001
    auto listed = x_tool(display_, {"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST"});
    std::vector<std::string> titles;
    const auto hash = listed.out.find('#');
    if (hash == std::string::npos) return titles;
    std::istringstream ids(listed.out.substr(hash + 1));
    for (std::string id; std::getline(ids, id, ',');) {
        id.erase(0, id.find_first_not_of(' '));
        // The last id still carries the newline that ends xprop's output.
        id.erase(id.find_last_not_of(" \n") + 1);
        auto props = x_tool(display_, {"/usr/bin/xprop", "-id", id, "_NET_WM_STATE", "_NET_WM_NAME"});
        if (props.out.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos) continue;
        const auto open = props.out.find("_NET_WM_NAME(UTF8_STRING) = \"");
        if (open == std::string::npos) continue;
        const auto from = open + std::string_view("_NET_WM_NAME(UTF8_STRING) = \"").size();
        titles.push_back(props.out.substr(from, props.out.find('"', from) - from));
    }
    return titles;
}

void Desktop::click(int x, int y) const {
    x_tool(display_, {"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
    std::this_thread::sleep_for(100ms);  // a frame sees the hover before the press
    x_tool(display_, {"/usr/bin/xdotool", "click", "1"});
}

// The name is in xdotool's notation, such as Return or ctrl+a. With no window given, the key goes
// to whichever window has the focus.
void Desktop::key(const std::string& name) const { x_tool(display_, {"/usr/bin/xdotool", "key", name}); }

bool XfcePanel::installed() { return std::filesystem::exists("/usr/bin/xfce4-panel"); }

XfcePanel::XfcePanel(const std::string& display, const std::string& bus, const Options& options) {
    // Process id and clock reading together keep the folders of panels from different tests apart.
    home_ = (std::filesystem::temp_directory_path() / ("xfce-panel-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                .string();
    // The default layout copied in place skips the panel's first-start question.
    const auto config = std::filesystem::path(home_) / ".config/xfce4/xfconf/xfce-perchannel-xml";
    std::filesystem::create_directories(config);
    std::string layout = read_file("/etc/xdg/xfce4/panel/default.xml");
    if (options.light) {
        // The exact text is replaced, so a layout that does not contain this setting stays as it
        // is.
        const std::string dark = R"(name="dark-mode" type="bool" value="true")";
        if (auto at = layout.find(dark); at != std::string::npos)
            layout.replace(at, dark.size(), R"(name="dark-mode" type="bool" value="false")");
    }
    std::ofstream(config / "xfce4-panel.xml") << layout;
    // The XDG folders get no value, so that the panel falls back to those under its private home
    // instead of using the ones of the person running the tests.
    Child::Env env{{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", bus}, {"HOME", home_},
                   {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}};
    if (!options.data_home.empty()) env["XDG_DATA_HOME"] = options.data_home;
    // The panel reads its layout through xfconfd, which the bus would start with the bus's own
    // environment (another HOME): started here in the panel's, it is the one the panel finds.
    const std::string xfconfd = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";
    if (std::filesystem::exists(xfconfd)) {
        settings_.emplace(std::vector<std::string>{xfconfd}, env, home_ + "/xfconfd.log", home_ + "/xfconfd.log");
        // On the bus before the panel asks for it.
        const auto owned = [&] {
            // Asking the bus whether the name is owned does not start the service, whereas a call
            // to xfconfd itself could make the bus launch its own.
            return run_process({"/usr/bin/dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.xfce.Xfconf"},
                               ProcessOptions{{}, "", 5s})
                       .out.find("boolean true") != std::string::npos;
        };
        eventually(owned, 5s);
    }
    panel_.emplace(std::vector<std::string>{"/usr/bin/xfce4-panel"}, env, home_ + "/panel.log", home_ + "/panel.log");
}

XfcePanel::~XfcePanel() {
    // Both processes keep their files in the home folder, so they are released before it is
    // removed. The error code overload keeps a failed removal from throwing out of the destructor.
    panel_.reset();
    settings_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
}

std::optional<Rect> XfcePanel::icon(const Screenshot& s, bool light_panel) {
    constexpr int tall = 8;
    std::vector<int> columns;
    for (int x = 0; x < s.width; ++x) {
        int run = 0, longest = 0;
        for (int y = 0; y < strip && y < s.height; ++y) {
            const Rgb p = s.at(x, y);
            const int brightest = std::max({p.r, p.g, p.b});
            run = (light_panel ? brightest < 110 : brightest > 120) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        if (longest >= tall) columns.push_back(x);
    }
    // Columns within a few pixels of each other belong to one group; the icon's has four or more.
    std::optional<Rect> found;
    for (std::size_t i = 0; i < columns.size();) {
        std::size_t j = i;
        while (j + 1 < columns.size() && columns[j + 1] - columns[j] <= 4) ++j;
        if (j - i + 1 >= 4) {
            if (found) return std::nullopt;  // two candidates: none is sure
            found = Rect{columns[i], 0, columns[j] - columns[i] + 1, strip};
        }
        i = j + 1;
    }
    return found;
}

}  // namespace quillotone::testing
