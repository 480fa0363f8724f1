# The tool benchmarks run the programs of bin/ (braxile beside GNU sort) or
# link a tool's library (Ferno).
if(TARGET braxile_bench AND TARGET braxile)
    target_compile_definitions(braxile_bench PRIVATE QOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    add_dependencies(braxile_bench braxile)
endif()
if(TARGET ferno_bench AND TARGET ferno_lib)
    target_link_libraries(ferno_bench PRIVATE ferno_lib)
endif()
