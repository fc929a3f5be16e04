# The audio layer's figures against private servers (docs/performance-audio.md). The stream
# measurements open PulseAudio streams as the backend does, through its own pieces.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
add_executable(audio_figures ${CMAKE_CURRENT_SOURCE_DIR}/audio_figures.cpp ${CMAKE_CURRENT_SOURCE_DIR}/pulse_figures.cpp)
target_link_libraries(audio_figures PRIVATE quillotone_activity quillotone_test_sound quillotone_warnings PkgConfig::PULSE)
