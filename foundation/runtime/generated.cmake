# Generated parts of the runtime, included from foundation/CMakeLists.txt.
#
# Message catalogue: messages.tsv is the one source of the message numbers,
# descriptor names, parameter types and texts. msgcat_build (a host tool, not
# shipped) turns it into the descriptor table compiled into `foundation_runtime` and
# into appmsg.msg beside the programs, where they find it from any folder.
set(QOR_MSG_SOURCE ${CMAKE_CURRENT_LIST_DIR}/messages.tsv)
set(QOR_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(QOR_MSGCAT_FILE ${CMAKE_BINARY_DIR}/bin/appmsg.msg)
set(QOR_MSGCAT_FILE ${QOR_MSGCAT_FILE} PARENT_SCOPE)

add_executable(msgcat_build ${CMAKE_CURRENT_LIST_DIR}/gen/msgcat_build.cpp)
set_target_properties(msgcat_build PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host-bin)
qor_expose(msgcat_build foundation/runtime PRIVATE)

add_custom_command(
    OUTPUT ${QOR_GEN_DIR}/foundation/runtime/qormsgids.h ${QOR_GEN_DIR}/qormsgids.cpp ${QOR_MSGCAT_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_GEN_DIR}/foundation/runtime ${CMAKE_BINARY_DIR}/bin
    COMMAND msgcat_build ${QOR_MSG_SOURCE} ${QOR_GEN_DIR}/foundation/runtime/qormsgids.h
            ${QOR_GEN_DIR}/qormsgids.cpp ${QOR_MSGCAT_FILE}
    DEPENDS msgcat_build ${QOR_MSG_SOURCE}
    COMMENT "Generating the message catalogue"
    VERBATIM)
add_custom_target(qor_msgcat ALL
    DEPENDS ${QOR_GEN_DIR}/foundation/runtime/qormsgids.h ${QOR_GEN_DIR}/qormsgids.cpp ${QOR_MSGCAT_FILE})

target_sources(foundation_runtime PRIVATE ${QOR_GEN_DIR}/qormsgids.cpp)
target_include_directories(foundation_runtime PUBLIC ${QOR_GEN_DIR})
# Everything that links foundation is built after the catalogue, so programs
# and tests always find a current appmsg.msg.
add_dependencies(foundation_runtime qor_msgcat)
# Programs look for the catalogue in their own folder.
install(FILES ${QOR_MSGCAT_FILE} DESTINATION bin)
