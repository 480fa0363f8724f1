# Shared build helpers.

# The libraries in the order they may link each other, lowest first: a library
# links only libraries before it. The adapter tier is one step: its members
# reach each other only downward or through callbacks that agent/app wires.
# The tools' libraries are not listed; they sit on the foundation.
set(QOR_LAYER_ORDER
    foundation_runtime foundation_values foundation_store foundation
    agent_unix security_crypto security_cert
    kernel_message kernel_engine kernel_connect kernel_route kernel_crypt kernel_delivery
    kernel_dispatch kernel_services
    ADAPTER_TIER
    agent_app)
set(QOR_ADAPTER_TIER security_keyexch security_lcm security_ca adapters_ipc adapters_ui
    adapters_depot)

# Position of a library in QOR_LAYER_ORDER (the tier's members share one), or -1.
function(qor_layer_rank target out)
    list(FIND QOR_ADAPTER_TIER ${target} tier)
    if(tier GREATER -1)
        list(FIND QOR_LAYER_ORDER ADAPTER_TIER rank)
    else()
        list(FIND QOR_LAYER_ORDER ${target} rank)
    endif()
    set(${out} ${rank} PARENT_SCOPE)
endfunction()

# Stops configuring when a library links one that is not before it in the
# order, or an unlisted library (a tool's) links any library above the
# foundation. Run once every library is defined.
function(qor_check_layers)
    get_property(targets GLOBAL PROPERTY QOR_LAYERS)
    list(FIND QOR_LAYER_ORDER foundation foundation_rank)
    foreach(t ${targets})
        qor_layer_rank(${t} rank)
        get_target_property(links ${t} LINK_LIBRARIES)
        get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
        foreach(l ${links} ${ilinks})
            if(NOT TARGET ${l})
                continue()
            endif()
            qor_layer_rank(${l} lower)
            if(lower EQUAL -1)
                continue()
            endif()
            if(rank EQUAL -1)
                if(lower GREATER foundation_rank)
                    message(FATAL_ERROR "${t} links ${l}: a library outside the agent sits on the foundation only")
                endif()
            elseif(NOT lower LESS rank)
                message(FATAL_ERROR "${t} links ${l}, which is not below it in QOR_LAYER_ORDER (cmake/qor.cmake)")
            endif()
        endforeach()
    endforeach()
endfunction()

# Unit test programs that kill children or fill disks many times over carry
# the label "slow" in place of "unit", so "ctest -L unit" stays short.
set(QOR_SLOW_UNIT_TESTS iodbapi_test bbs_test)

# One test program per <unit>_test.cpp found in the given folders (paths from
# the repository root), linked to lib; CTest label "unit" (or "slow").
function(qor_unit_tests lib)
    foreach(dir ${ARGN})
        file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
        foreach(t ${tests})
            get_filename_component(name ${t} NAME_WE)
            add_executable(${name} ${t})
            target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
            qor_expose(${name} tests/support PRIVATE)
            set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
            set(labels unit)
            if(name IN_LIST QOR_SLOW_UNIT_TESTS)
                set(labels slow)
            endif()
            gtest_discover_tests(${name}
                WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                PROPERTIES ENVIRONMENT "QOR_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
                    # The catalogue the build makes, found by rank 8.
                    ENVIRONMENT_MODIFICATION "defaultMSGDir=set:${CMAKE_BINARY_DIR}/bin/appmsg.msg"
                DISCOVERY_TIMEOUT 60)
            qor_label_tests(${name} ${labels})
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
    set_property(GLOBAL APPEND PROPERTY QOR_LAYERS ${target})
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

# A whole-program test: the test program <name> made of SOURCES, linked to
# LIBS and GoogleTest, seeing tests/support and the FOLDERS given, with
# QOR_BIN_DIR and the DEFINES given, built after the programs it DEPENDS on.
# Its tests get the scratch root QOR_TEST_TMP and the CTest labels "program"
# and the LABELS given ("network", "slow").
function(qor_program_test name)
    cmake_parse_arguments(PT "" "" "SOURCES;LIBS;FOLDERS;DEFINES;DEPENDS;LABELS;PROPERTIES" ${ARGN})
    add_executable(${name} ${PT_SOURCES})
    target_link_libraries(${name} PRIVATE ${PT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    qor_expose(${name} tests/support PRIVATE)
    foreach(folder ${PT_FOLDERS})
        qor_expose(${name} ${folder} PRIVATE)
    endforeach()
    target_compile_definitions(${name} PRIVATE QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin" ${PT_DEFINES})
    foreach(dependency ${PT_DEPENDS})
        if(TARGET ${dependency})
            add_dependencies(${name} ${dependency})
        endif()
    endforeach()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        PROPERTIES ENVIRONMENT "QOR_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp" ${PT_PROPERTIES}
        DISCOVERY_TIMEOUT 60)
    qor_label_tests(${name} program ${PT_LABELS})
endfunction()

# Gives every test that gtest_discover_tests finds in program <name> the
# labels: a script ctest reads after the discovered tests.
function(qor_label_tests name)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script}
        "foreach(t IN LISTS ${name}_TESTS)\n"
        "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARGN}\")\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
