# several_rooms: one sender, several receivers, each in a namespace with its own sound server, timed at the
# speakers by party_probe (docs/performance.md, "Several rooms").
add_executable(several_rooms ${CMAKE_CURRENT_LIST_DIR}/several_rooms.cpp)
target_link_libraries(several_rooms PRIVATE
  quillotone_test_sound quillotone_test_netns quillotone_test_relay quillotone_test_process quillotone_warnings)
target_compile_definitions(several_rooms PRIVATE QUILLOTONE_EXE="$<TARGET_FILE:quillotone>"
  PARTY_PROBE="$<TARGET_FILE:party_probe>")
add_dependencies(several_rooms quillotone party_probe)
