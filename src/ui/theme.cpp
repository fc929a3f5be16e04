#include "ui/theme.hpp"

#include <imgui_freetype.h>

#include <filesystem>

namespace quillotone::ui {

namespace {

// One entry for each `Size` before `count`, in the same order: `body` has index 3 and so is 15
// points.
constexpr float sizes[] = {12, 13, 14, 15, 16, 20, 26};

// Latin-1 and the typographic marks of the program's texts (’ “ ” … and the like).
const ImWchar glyphs[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2039, 0x203A, 0x2212, 0x2212, 0};

const char* first_existing(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (std::filesystem::exists(p)) return p;
    return nullptr;
}

}  // namespace

Result<Theme> Theme::load(float scale) {
    Theme theme;
    // Zero, negative and NaN scales all fail the comparison and become 1.
    theme.scale_ = scale > 0 ? scale : 1.0f;
    const char* regular = first_existing({"/usr/share/fonts/opentype/inter/Inter-Regular.otf",
                                          "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
    const char* bold = first_existing({"/usr/share/fonts/opentype/inter/Inter-SemiBold.otf",
                                       "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"});
    if (!regular) return Error("No font found (install fonts-inter or fonts-dejavu-core)");
    // With no bold file, both weights use the regular one, so every slot of `fonts_` is still
    // filled.
    if (!bold) bold = regular;

    ImGuiIO& io = ImGui::GetIO();
    // This frees the fonts of an earlier load, so pointers held by an older `Theme` must not be
    // used after it.
    io.Fonts->Clear();
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.Fonts->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    for (int i = 0; i < static_cast<int>(Size::count); ++i) {
        for (int b = 0; b < 2; ++b) {
            ImFontConfig config;
            config.OversampleH = config.OversampleV = 1;
            // The atlas keeps the pointer to `glyphs` until it is built, so that array must
            // outlive this call; it is static. Sizes are in pixels: 13 points at scale 2 load as
            // 26.
            ImFont* f = io.Fonts->AddFontFromFileTTF(b ? bold : regular, sizes[i] * theme.scale_, &config, glyphs);
            if (!f) return Error(std::string("Cannot load the font ") + (b ? bold : regular));
            theme.fonts_[i][b] = f;
        }
    }
    if (!io.Fonts->Build()) return Error("Cannot build the font atlas");
    // Text drawn with no pushed font uses this one.
    io.FontDefault = theme.font(Size::body);

    // Sets every colour, so it has to precede the ones below.
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(colour::text);
    style.Colors[ImGuiCol_TextSelectedBg] = ImGui::ColorConvertU32ToFloat4(colour::rgb(101, 53, 34));
    style.Colors[ImGuiCol_NavHighlight] = ImGui::ColorConvertU32ToFloat4(colour::accent);
    style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(colour::window);
    style.Colors[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    style.Colors[ImGuiCol_Border] = ImGui::ColorConvertU32ToFloat4(colour::pill_outline);
    style.Colors[ImGuiCol_CheckMark] = ImGui::ColorConvertU32ToFloat4(colour::accent);
    style.Colors[ImGuiCol_SliderGrab] = ImGui::ColorConvertU32ToFloat4(colour::accent);
    style.Colors[ImGuiCol_SliderGrabActive] = ImGui::ColorConvertU32ToFloat4(colour::accent);
    // Neutral greys for frames and buttons, so that only the accent carries colour.
    const auto grey = [](int v, int a = 255) { return ImGui::ColorConvertU32ToFloat4(colour::rgb(v, v, v + 6, a)); };
    // Blue is six above red and green: `grey(38)` is (38, 38, 44). Higher values mark hovering,
    // then pressing.
    style.Colors[ImGuiCol_Button] = grey(38);
    style.Colors[ImGuiCol_ButtonHovered] = grey(56);
    style.Colors[ImGuiCol_ButtonActive] = grey(72);
    style.Colors[ImGuiCol_FrameBg] = grey(30);
    style.Colors[ImGuiCol_FrameBgHovered] = grey(44);
    style.Colors[ImGuiCol_FrameBgActive] = grey(56);
    style.Colors[ImGuiCol_Header] = grey(44);
    style.Colors[ImGuiCol_HeaderHovered] = grey(56);
    style.Colors[ImGuiCol_HeaderActive] = grey(72);
    style.Colors[ImGuiCol_PopupBg] = ImGui::ColorConvertU32ToFloat4(colour::card);
    style.Colors[ImGuiCol_Separator] = grey(48);
    style.Colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    // Lengths are turned into pixels once, here; another scale needs another `load`.
    style.WindowPadding = ImVec2(theme.px(24), theme.px(24));
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.FrameRounding = theme.px(6);
    style.GrabRounding = theme.px(6);
    style.PopupRounding = theme.px(8);
    style.ScrollbarSize = theme.px(10);
    style.ItemSpacing = ImVec2(theme.px(8), theme.px(10));
    style.FramePadding = ImVec2(theme.px(12), theme.px(7));
    return theme;
}

}  // namespace quillotone::ui
