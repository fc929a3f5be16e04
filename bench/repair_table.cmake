# repair_table: loss repair in virtual time, every case of the repair simulation for 30 s
# (docs/performance.md, "Lossy links"); the test suite runs a few of them briefly.
add_executable(repair_table ${CMAKE_SOURCE_DIR}/tests/net/repair_simulation_test.cpp)
target_compile_definitions(repair_table PRIVATE QUILLOTONE_REPAIR_TABLE=1)
target_link_libraries(repair_table PRIVATE quillotone_net quillotone_sim GTest::gtest_main quillotone_warnings)
