/*
 * Runs the panel through a throwaway ImGui context with no renderer behind it, so Render's output
 * is dropped and only the text log and the intents are kept.
 */
#include "drawn.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <stdexcept>

#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace quillotone::testing {

Drawn draw_central(const app::Snapshot& s) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(420, s.height);
    io.DeltaTime = 1.0f / 60;
    auto theme = ui::Theme::load(1.0f);
    if (!theme) {
        ImGui::DestroyContext(context);
        throw std::runtime_error(theme.error().report());
    }
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Asking for the pixels builds the font atlas, which a renderer backend would otherwise do
    // before the first NewFrame; the pixels go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    Drawn drawn;
    for (int frame = 0; frame < 2; ++frame) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        if (frame == 1) ImGui::LogToBuffer();
        // Emptied on both passes, so the layout frame's intents don't mix with the second frame's.
        drawn.intents.clear();
        ui::Frame f{*theme, nullptr, drawn.intents};
        ui::central_panel(s, f);
        if (frame == 1) {
            // Copied before LogFinish, which clears the buffer.
            drawn.text = context->LogBuffer.c_str();
            ImGui::LogFinish();
        }
        ImGui::End();
        ImGui::Render();
    }
    ImGui::DestroyContext(context);
    return drawn;
}

}  // namespace quillotone::testing
