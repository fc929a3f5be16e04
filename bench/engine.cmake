# bench_engine: Engine::render per output frame beside speexdsp and libsamplerate on the same
# 48 -> 44.1 kHz stereo conversion, with THD+N of a 1 kHz sine through each.
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
add_executable(bench_engine ${CMAKE_CURRENT_LIST_DIR}/engine_render.cpp)
target_link_libraries(bench_engine PRIVATE
  quillotone_engine quillotone_sim benchmark::benchmark PkgConfig::SPEEXDSP PkgConfig::SAMPLERATE
  quillotone_warnings)
