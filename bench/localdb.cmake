# The local-database and permission benchmark needs the agent kernel, and
# SQLite 3 for its peer statements (left out when SQLite is not found).
if(TARGET localdb_bench AND TARGET kernel_services)
    target_link_libraries(localdb_bench PRIVATE kernel_services)
    find_package(SQLite3 QUIET)
    if(SQLite3_FOUND)
        target_compile_definitions(localdb_bench PRIVATE QOR_BENCH_SQLITE)
        target_link_libraries(localdb_bench PRIVATE SQLite::SQLite3)
    else()
        message(STATUS "localdb_bench runs without its SQLite peer")
    endif()
endif()
