# lossy_links: lost blocks end to end through the impairment relay, Quillotone (with and without
# concealment) beside PipeWire's RTP modules (docs/performance.md, "Lossy links").
add_executable(lossy_links ${CMAKE_CURRENT_LIST_DIR}/lossy_links.cpp)
target_link_libraries(lossy_links PRIVATE
  quillotone_sim quillotone_test_sound quillotone_test_netns quillotone_test_relay quillotone_warnings)
target_compile_definitions(lossy_links PRIVATE QUILLOTONE_EXE="$<TARGET_FILE:quillotone>")
add_dependencies(lossy_links quillotone)
