# A fleet of agent processes: the fleet's test build of the agent, tobrel and
# loftin, run from the build tree.
if(TARGET fleet_bench AND TARGET fleetagent)
    qor_expose(fleet_bench tests/support PRIVATE)
    qor_expose(fleet_bench tests/fleet PRIVATE)
    target_compile_definitions(fleet_bench PRIVATE
        QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QOR_FLEETAGENT="$<TARGET_FILE:fleetagent>"
        QOR_RUN_INI="${PROJECT_SOURCE_DIR}/run/agent.ini"
        QOR_RUN_FOLDER_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/make-run-folder.sh")
    add_dependencies(fleet_bench fleetagent loftin tobrel)
endif()
# The same number of librelp clients sending to one librelp server over TLS,
# in the same run where librelp is installed (librelp-dev, a benchmark peer
# only).
if(TARGET fleet_bench)
    qor_expose(fleet_bench bench PRIVATE)
    qor_bench_optional_peer(fleet_bench relp QOR_HAVE_RELP)
endif()
