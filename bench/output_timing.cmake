# When rendered frames sound and captured frames were heard, as the backends predict them, against
# a recording of the sinks' monitors (docs/performance.md, "When frames sound"). Starts its own servers.
add_executable(output_timing ${CMAKE_CURRENT_SOURCE_DIR}/output_timing.cpp)
target_link_libraries(output_timing PRIVATE quillotone_platform quillotone_test_sound quillotone_warnings PkgConfig::PULSE)
