#include "drawn.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace quillotone::testing {

namespace {

// Every glyph of every font in the atlas by its place in the atlas texture.
std::map<std::pair<float, float>, ImWchar> glyphs_by_uv(const ImFontAtlas& atlas) {
    std::map<std::pair<float, float>, ImWchar> by_uv;
    for (const ImFont* font : atlas.Fonts)
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible) by_uv[{g.U0, g.V0}] = static_cast<ImWchar>(g.Codepoint);
    return by_uv;
}

// The glyphs and shapes of a frame's draw data: triangles that share vertices make one primitive
// (the toolkit gives each rectangle, glyph or polygon vertices of its own).
void read_shapes(const ImDrawData& data, const ImFontAtlas& atlas, Drawn& drawn) {
    const auto by_uv = glyphs_by_uv(atlas);
    const ImVec2 white = atlas.TexUvWhitePixel;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        std::vector<int> parent(static_cast<std::size_t>(list.VtxBuffer.Size));
        std::iota(parent.begin(), parent.end(), 0);
        const auto up = [&](int v) -> int& { return parent[static_cast<std::size_t>(v)]; };
        const auto root = [&](int v) {
            while (up(v) != v) v = up(v) = up(up(v));
            return v;
        };
        // Each primitive's vertices and the clip rectangle it was drawn in, in drawing order.
        std::vector<int> order;
        std::map<int, ImVec4> clip_of;
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback) continue;
            for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
                int v[3];
                for (int k = 0; k < 3; ++k)
                    v[k] = static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i) + k]);
                for (int k = 1; k < 3; ++k) parent[static_cast<std::size_t>(root(v[k]))] = root(v[0]);
                order.push_back(v[0]);
                clip_of[v[0]] = cmd.ClipRect;
            }
        }
        std::map<int, std::vector<int>> members;
        for (int v = 0; v < list.VtxBuffer.Size; ++v) members[root(v)].push_back(v);
        std::vector<int> done;
        for (const int first : order) {
            const int r = root(first);
            if (std::find(done.begin(), done.end(), r) != done.end()) continue;
            done.push_back(r);
            const ImVec4 clip = clip_of[first];
            const auto& vs = members[r];
            Box box{1e9f, 1e9f, -1e9f, -1e9f};
            bool untextured = true;
            ImU32 colour = 0;
            float u0 = 1e9f, v0 = 1e9f;
            for (const int v : vs) {
                const ImDrawVert& p = list.VtxBuffer[v];
                untextured = untextured && p.uv.x == white.x && p.uv.y == white.y;
                u0 = std::min(u0, p.uv.x), v0 = std::min(v0, p.uv.y);
                if ((p.col >> IM_COL32_A_SHIFT) == 0) continue;  // the fringe
                colour = p.col;
                box = {std::min(box.x0, p.pos.x), std::min(box.y0, p.pos.y), std::max(box.x1, p.pos.x),
                       std::max(box.y1, p.pos.y)};
            }
            if (box.x0 > box.x1) continue;
            if (untextured) {
                const std::uint32_t rgb = ((colour >> IM_COL32_R_SHIFT) & 0xFF) << 16 |
                                          ((colour >> IM_COL32_G_SHIFT) & 0xFF) << 8 | ((colour >> IM_COL32_B_SHIFT) & 0xFF);
                drawn.fills.push_back({rgb, box});
                continue;
            }
            const auto glyph = by_uv.find({u0, v0});
            if (vs.size() != 4 || glyph == by_uv.end()) continue;
            if (box.x0 < clip.x || box.y0 < clip.y || box.x1 > clip.z || box.y1 > clip.w) continue;
            drawn.glyphs.push_back({glyph->second, box});
        }
    }
}

}  // namespace

std::optional<Box> Drawn::find(std::string_view wanted) const {
    std::u32string letters;
    for (std::size_t i = 0; i < wanted.size();) {
        unsigned c = 0;
        i += static_cast<std::size_t>(ImTextCharFromUtf8(&c, wanted.data() + i, wanted.data() + wanted.size()));
        if (c != ' ') letters.push_back(static_cast<char32_t>(c));
    }
    if (letters.empty()) return std::nullopt;
    for (std::size_t start = 0; start + letters.size() <= glyphs.size(); ++start) {
        bool same = true;
        for (std::size_t k = 0; k < letters.size() && same; ++k) same = glyphs[start + k].c == letters[k];
        if (!same) continue;
        Box box = glyphs[start].box;
        for (std::size_t k = 1; k < letters.size(); ++k) {
            const Box& g = glyphs[start + k].box;
            box = {std::min(box.x0, g.x0), std::min(box.y0, g.y0), std::max(box.x1, g.x1), std::max(box.y1, g.y1)};
        }
        return box;
    }
    return std::nullopt;
}

std::vector<Box> Drawn::filled(std::uint32_t rgb) const {
    std::vector<Box> boxes;
    for (const Fill& f : fills)
        if (f.rgb == rgb) boxes.push_back(f.box);
    return boxes;
}

Drawn draw_central(const app::Snapshot& s, const std::vector<Pointer>& pointer, const std::vector<Keys>& keys) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    // Key indices of our own, as a platform backend gives them.
    constexpr int enter = 1, escape = 2;
    io.KeyMap[ImGuiKey_Enter] = enter;
    io.KeyMap[ImGuiKey_Escape] = escape;
    io.DisplaySize = ImVec2(420, s.height);
    io.DeltaTime = 1.0f / 60;
    auto theme = ui::Theme::load(1.0f);
    if (!theme) {
        ImGui::DestroyContext(context);
        throw std::runtime_error(theme.error().report());
    }
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    Drawn drawn;
    const int frames = 2 + static_cast<int>(std::max(pointer.size(), keys.size()));
    for (int frame = 0; frame < frames; ++frame) {
        const bool last = frame == frames - 1;
        const auto step = static_cast<std::size_t>(frame - 2);
        if (frame >= 2 && step < pointer.size()) {
            const Pointer& p = pointer[step];
            io.MousePos = ImVec2(p.x, p.y);
            io.MouseDown[0] = p.down;
        }
        const Keys k = frame >= 2 && step < keys.size() ? keys[step] : Keys{};
        io.KeysDown[enter] = k.enter;
        io.KeysDown[escape] = k.escape;
        if (!k.typed.empty()) io.AddInputCharactersUTF8(k.typed.c_str());
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        if (last) ImGui::LogToBuffer();
        drawn.intents.clear();
        ui::Frame f{*theme, nullptr, drawn.intents};
        ui::central_panel(s, f);
        if (last) {
            drawn.text = context->LogBuffer.c_str();
            ImGui::LogFinish();
        }
        ImGui::End();
        ImGui::Render();
        if (frame >= 2) drawn.per_pointer.push_back(drawn.intents);
        if (last) read_shapes(*ImGui::GetDrawData(), *io.Fonts, drawn);
    }
    ImGui::DestroyContext(context);
    return drawn;
}

}  // namespace quillotone::testing
