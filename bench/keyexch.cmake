# A whole key exchange between two exchange adapters in one process, with its
# Diffie-Hellman steps next to OpenSSL's BN_mod_exp_mont on the same sizes.
find_package(OpenSSL 3 QUIET)
if(TARGET security_keyexch AND OpenSSL_FOUND)
    add_executable(keyexch_bench ${CMAKE_CURRENT_LIST_DIR}/keyexch_compare.cpp)
    target_link_libraries(keyexch_bench PRIVATE security_keyexch benchmark::benchmark
                                                OpenSSL::Crypto)
    set_target_properties(keyexch_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
    qor_expose(keyexch_bench tests/support PRIVATE)
endif()
