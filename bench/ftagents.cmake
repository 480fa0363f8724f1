# Two agent processes (the test build of the agent, with the file-transfer
# client) and DES-CBC on the same bytes.
if(TARGET ftagents_bench AND TARGET gdagent)
    target_link_libraries(ftagents_bench PRIVATE security_crypto)
    qor_expose(ftagents_bench tests/support PRIVATE)
    target_compile_definitions(ftagents_bench PRIVATE
        QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QOR_GDAGENT="$<TARGET_FILE:gdagent>"
        QOR_RUN_INI="${PROJECT_SOURCE_DIR}/run/agent.ini")
    add_dependencies(ftagents_bench gdagent loftin tobrel)
endif()
