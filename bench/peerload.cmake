# Requests of raw peers to the real agent, beside a plain TCP echo.
if(TARGET peerload_bench AND TARGET agent)
    qor_expose(peerload_bench tests/support PRIVATE)
    target_link_libraries(peerload_bench PRIVATE kernel_delivery)
    target_compile_definitions(peerload_bench PRIVATE
        QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QOR_RUN_INI="${PROJECT_SOURCE_DIR}/run/agent.ini")
    add_dependencies(peerload_bench agent loftin tobrel)
endif()
