# A production run of Zefa's "osevents" tool next to gzip -6 on the same member
# text, and the chunk-log reader next to zcat | wc -l.
add_executable(zefa_bench ${CMAKE_CURRENT_LIST_DIR}/zefa_compare.cpp)
target_link_libraries(zefa_bench PRIVATE zefa_core benchmark::benchmark)
set_target_properties(zefa_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
