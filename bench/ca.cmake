# The certificate authority: installations (272) and renewals (NCP3) per
# second, next to OpenSSL's DSA-1024 sign plus verify.
find_package(OpenSSL 3 QUIET)
if(TARGET security_ca AND OpenSSL_FOUND)
    add_executable(ca_bench ${CMAKE_CURRENT_LIST_DIR}/ca_compare.cpp)
    target_link_libraries(ca_bench PRIVATE security_ca benchmark::benchmark OpenSSL::Crypto)
    set_target_properties(ca_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
    qor_expose(ca_bench bench PRIVATE)
endif()
