# Level-16 messages (the certificate manager's signing and verifying through
# the encryption layer) next to OpenSSL's DSA-1024 sign plus verify.
find_package(OpenSSL 3 QUIET)
if(TARGET security_lcm AND OpenSSL_FOUND)
    add_executable(signed_bench ${CMAKE_CURRENT_LIST_DIR}/signed_compare.cpp)
    target_link_libraries(signed_bench PRIVATE security_lcm benchmark::benchmark OpenSSL::Crypto)
    set_target_properties(signed_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
    qor_expose(signed_bench bench PRIVATE)
endif()
