# Chunk-log member writing next to gzip -6 (the program) on the same bytes.
add_executable(chunklog_bench ${CMAKE_CURRENT_LIST_DIR}/chunklog_compare.cpp)
target_link_libraries(chunklog_bench PRIVATE zefa_core benchmark::benchmark)
set_target_properties(chunklog_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
