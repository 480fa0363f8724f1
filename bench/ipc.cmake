# The real agent with two IPC children (the test child program), and socat
# when it is installed.
if(TARGET ipc_bench AND TARGET ipcchild)
    qor_expose(ipc_bench tests/support PRIVATE)
    target_link_libraries(ipc_bench PRIVATE kernel_connect)
    target_compile_definitions(ipc_bench PRIVATE
        QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        QOR_IPC_CHILD="$<TARGET_FILE:ipcchild>"
        QOR_RUN_INI="${PROJECT_SOURCE_DIR}/run/agent.ini"
        QOR_RUN_FOLDER_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/make-run-folder.sh")
    add_dependencies(ipc_bench agent loftin tobrel ipcchild)
endif()
