# The file-transfer adapter's chunk protocol between two adapters in one
# process, next to DES-CBC on the same bytes and a plain TCP copy (socat).
if(TARGET adapters_depot AND TARGET security_cert)
    add_executable(filetransfer_bench ${CMAKE_CURRENT_LIST_DIR}/filetransfer_compare.cpp)
    target_link_libraries(filetransfer_bench PRIVATE adapters_depot security_cert
                          benchmark::benchmark)
    set_target_properties(filetransfer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/bench-bin)
endif()
