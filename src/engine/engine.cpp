#include "engine/engine.hpp"

#include <algorithm>

namespace quillotone::engine {

// Placeholder until the jitter buffer lands: plays silence.
Engine::Engine() = default;
void Engine::push(std::uint32_t, std::span<const std::uint8_t>, Instant) {}
void Engine::render(std::span<float> out, std::uint32_t) { std::fill(out.begin(), out.end(), 0.0f); }
void Engine::set_volume(std::uint16_t percent) { volume_ = static_cast<float>(std::min<std::uint16_t>(percent, 200)) / 100.0f; }
std::string Engine::report() { return {}; }
float Engine::volume() const { return volume_; }
void Engine::restore_volume(float volume) { volume_ = gain_ = volume; }

}  // namespace quillotone::engine
