# The Integer arithmetic and the random generator side by side with OpenSSL's
# BN and RAND and with GMP; built only when GMP is found.
find_path(GMP_INCLUDE_DIR gmp.h)
find_library(GMP_LIBRARY gmp)
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(TARGET security_cert AND GMP_INCLUDE_DIR AND GMP_LIBRARY AND OpenSSL_FOUND)
    add_executable(integer_bench ${CMAKE_CURRENT_LIST_DIR}/integer_compare.cpp)
    target_include_directories(integer_bench PRIVATE ${GMP_INCLUDE_DIR})
    target_link_libraries(integer_bench PRIVATE security_cert benchmark::benchmark OpenSSL::Crypto
                          ${GMP_LIBRARY})
    set_target_properties(integer_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
else()
    message(STATUS "integer_bench skipped: needs the crypto library, OpenSSL and GMP")
endif()
