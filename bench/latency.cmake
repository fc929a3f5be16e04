# End-to-end latency probe for bench/e2e_latency.sh: records a monitor on each of two sound servers and
# pairs click onsets. A measuring tool, so it talks to libpulse directly.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
add_executable(latency_probe ${CMAKE_CURRENT_LIST_DIR}/latency/probe.cpp)
target_link_libraries(latency_probe PRIVATE PkgConfig::PULSE Threads::Threads quillotone_test_stall quillotone_warnings)
