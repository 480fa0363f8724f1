# Shared build helpers.

# One test program per <unit>_test.cpp found in the given folders (paths from
# the repository root), linked to lib.
function(qor_unit_tests lib)
    foreach(dir ${ARGN})
        file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
        foreach(t ${tests})
            get_filename_component(name ${t} NAME_WE)
            add_executable(${name} ${t})
            target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
            qor_expose(${name} tests/support PRIVATE)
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
        file(GLOB targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_fuzz.cpp)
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

# A library of one source folder (such as foundation/values), linked to the
# layers below it. Its headers are included by their path from the repository
# root, but each library sees only its own folder and those it links: the
# folder is exposed through a link of its own under the build tree, so an
# include that runs up the layers fails to compile.
function(qor_layer target folder)
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    set(sources)
    foreach(f ${found})
        if(NOT f MATCHES "_test\\.cpp$" AND NOT f MATCHES "_fuzz\\.cpp$" AND NOT f MATCHES "_main\\.cpp$")
            list(APPEND sources ${f})
        endif()
    endforeach()
    add_library(${target} STATIC ${sources})
    qor_expose(${target} ${folder} PUBLIC)
    target_link_libraries(${target} PUBLIC ${ARGN})
endfunction()

# Makes <folder>'s headers includable as "<folder>/name.h" for target.
function(qor_expose target folder scope)
    string(REPLACE "/" "_" key ${folder})
    set(root ${CMAKE_BINARY_DIR}/include/${key})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${folder})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
endfunction()

# A command-line program of the system, built into bin/ beside the catalogue.
function(qor_program name)
    add_executable(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    install(TARGETS ${name} DESTINATION bin)
endfunction()
