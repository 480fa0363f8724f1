# A fleet of agent processes installed through a certificate authority: the
# fleet's and the authority's test builds of the agent, tobrel, loftin and
# mkcaroot, run from the build tree.
if(TARGET fleet_bench AND TARGET fleetagent AND TARGET caagent)
    qor_expose(fleet_bench tests/support PRIVATE)
    qor_expose(fleet_bench tests/fleet PRIVATE)
    target_compile_definitions(fleet_bench PRIVATE
        QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QOR_FLEETAGENT="$<TARGET_FILE:fleetagent>"
        QOR_CAAGENT="$<TARGET_FILE:caagent>"
        QOR_RUN_INI="${PROJECT_SOURCE_DIR}/run/agent.ini"
        QOR_RUN_FOLDER_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/make-run-folder.sh")
    add_dependencies(fleet_bench fleetagent caagent loftin tobrel mkcaroot)
endif()
# The same number of librelp clients sending to one librelp server over TLS,
# in the same run where librelp is installed (librelp-dev, a benchmark peer
# only).
if(TARGET fleet_bench)
    qor_expose(fleet_bench bench PRIVATE)
    qor_bench_optional_peer(fleet_bench relp QOR_HAVE_RELP)
endif()
