# The dictionary select-by-key benchmark with an SQLite point query beside it;
# built only when SQLite 3 is found (dict_bench runs the rest without it).
find_package(SQLite3 QUIET)
if(SQLite3_FOUND)
    add_executable(dict_sqlite_bench ${CMAKE_CURRENT_LIST_DIR}/dict_bench.cpp)
    target_compile_definitions(dict_sqlite_bench PRIVATE QOR_BENCH_SQLITE)
    target_link_libraries(dict_sqlite_bench PRIVATE foundation benchmark::benchmark SQLite::SQLite3)
    set_target_properties(dict_sqlite_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
else()
    message(STATUS "dict_sqlite_bench skipped: needs SQLite 3")
endif()
