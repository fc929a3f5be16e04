# flood: what a stranger can send to port 48100, as fast as one core sends, counting the answers
# (bench/flood.sh runs it from a namespace of its own).
add_executable(flood ${CMAKE_CURRENT_LIST_DIR}/flood.cpp)
target_link_libraries(flood PRIVATE quillotone_wire quillotone_warnings)
