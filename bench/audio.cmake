# The audio layer's figures against private servers (docs/performance-audio.md).
add_executable(audio_figures ${CMAKE_CURRENT_SOURCE_DIR}/audio_figures.cpp)
target_link_libraries(audio_figures PRIVATE quillotone_activity quillotone_test_sound quillotone_warnings)
