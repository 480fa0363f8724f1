# Two agent processes: the test build of the agent and loftin, run from the
# build tree.
if(TARGET twoagents_bench AND TARGET gdagent)
    qor_expose(twoagents_bench tests/support PRIVATE)
    target_compile_definitions(twoagents_bench PRIVATE
        QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QOR_GDAGENT="$<TARGET_FILE:gdagent>"
        QOR_RUN_INI="${PROJECT_SOURCE_DIR}/run/agent.ini")
    add_dependencies(twoagents_bench gdagent loftin tobrel)
endif()
# RELP between a librelp client and server, plain and over TLS, in the same
# run where librelp is installed (librelp-dev, a benchmark peer only).
if(TARGET twoagents_bench)
    qor_expose(twoagents_bench bench PRIVATE)
    qor_bench_optional_peer(twoagents_bench relp QOR_HAVE_RELP)
endif()
