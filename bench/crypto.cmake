# The crypto interface side by side with OpenSSL: MD5, HMAC-MD5 and the DES-CBC
# text in MB/s, ElGamal signing and verifying next to DSA-1024.
find_package(OpenSSL 3 QUIET)
if(TARGET security_cert AND OpenSSL_FOUND)
    add_executable(crypto_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_compare.cpp)
    target_link_libraries(crypto_bench PRIVATE security_cert benchmark::benchmark OpenSSL::Crypto)
    set_target_properties(crypto_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
    qor_expose(crypto_bench bench PRIVATE)
endif()
