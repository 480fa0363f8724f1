# The record store side by side with GNU gdbm and SQLite; built only when both
# comparison libraries are found.
find_path(GDBM_INCLUDE_DIR gdbm.h)
find_library(GDBM_LIBRARY gdbm)
find_package(SQLite3 QUIET)
if(GDBM_INCLUDE_DIR AND GDBM_LIBRARY AND SQLite3_FOUND)
    add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_compare.cpp)
    target_include_directories(store_bench PRIVATE ${GDBM_INCLUDE_DIR})
    target_link_libraries(store_bench PRIVATE foundation benchmark::benchmark ${GDBM_LIBRARY}
                          SQLite::SQLite3)
    set_target_properties(store_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench-bin)
else()
    message(STATUS "store_bench skipped: needs gdbm and SQLite 3")
endif()
