# Every function that reads bytes from the network or from a reply, under libFuzzer with ASan and
# UBSan. Seeds live in corpus/<name>/.
set(net_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
quillotone_fuzz(ack SOURCES ${net_fuzz_dir}/ack.cpp LIBS quillotone_net)
quillotone_fuzz(audio SOURCES ${net_fuzz_dir}/audio.cpp LIBS quillotone_net)
quillotone_fuzz(request SOURCES ${net_fuzz_dir}/request.cpp LIBS quillotone_control)
quillotone_fuzz(reply SOURCES ${net_fuzz_dir}/reply.cpp LIBS quillotone_control)
quillotone_fuzz(announcement SOURCES ${net_fuzz_dir}/announcement.cpp LIBS quillotone_nearby)
quillotone_fuzz(receiver_dispatch SOURCES ${net_fuzz_dir}/receiver_dispatch.cpp LIBS quillotone_net)
quillotone_fuzz(extension SOURCES ${net_fuzz_dir}/extension.cpp LIBS quillotone_net)
