# Shared build helpers.

# Collect the library sources of a folder: every .cpp but unit tests and fuzz targets.
function(qor_sources out)
    set(result)
    foreach(dir ${ARGN})
        file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
        foreach(f ${found})
            if(NOT f MATCHES "_test\\.cpp$" AND NOT f MATCHES "_fuzz\\.cpp$")
                list(APPEND result ${f})
            endif()
        endforeach()
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# One test program per <unit>_test.cpp found in the given folders, linked to lib.
function(qor_unit_tests lib)
    foreach(dir ${ARGN})
        file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
        foreach(t ${tests})
            get_filename_component(name ${t} NAME_WE)
            add_executable(${name} ${t})
            target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
            target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
            set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
            gtest_discover_tests(${name}
                WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                PROPERTIES ENVIRONMENT "QOR_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
                    # The catalogue the build makes, found by rank 8.
                    ENVIRONMENT_MODIFICATION "defaultMSGDir=set:${CMAKE_BINARY_DIR}/bin/appmsg.msg"
                DISCOVERY_TIMEOUT 60)
        endforeach()
    endforeach()
endfunction()

# One libFuzzer program per <name>_fuzz.cpp found in the given folders, linked
# to lib and built by the target "fuzz" (configure with QOR_FUZZ=ON and clang).
function(qor_fuzz_targets lib)
    if(NOT TARGET fuzz)
        add_custom_target(fuzz)
    endif()
    foreach(dir ${ARGN})
        file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_fuzz.cpp)
        foreach(f ${targets})
            get_filename_component(name ${f} NAME_WE)
            add_executable(${name} EXCLUDE_FROM_ALL ${f})
            target_link_libraries(${name} PRIVATE ${lib})
            target_link_options(${name} PRIVATE -fsanitize=fuzzer)
            set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
            add_dependencies(fuzz ${name})
        endforeach()
    endforeach()
endfunction()
