# Sealing and opening of audio packets, and the input adapter's capture, per packet and per frame.
add_executable(bench_net ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
target_link_libraries(bench_net PRIVATE quillotone_net benchmark::benchmark quillotone_warnings)
