# Seal and unseal through two encryption layers next to OpenSSL's DES-CBC and
# HMAC-MD5 on the same bytes.
find_package(OpenSSL 3 QUIET)
if(TARGET kernel_crypt AND OpenSSL_FOUND)
    add_executable(seal_bench ${CMAKE_CURRENT_LIST_DIR}/seal_compare.cpp)
    target_link_libraries(seal_bench PRIVATE kernel_crypt benchmark::benchmark OpenSSL::Crypto)
    set_target_properties(seal_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
endif()
