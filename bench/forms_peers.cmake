# The value forms' peers beside forms_bench: libtirpc's XDR, msgpack-c and
# RapidJSON, each a benchmark-only package; built in only when all are found.
find_path(TIRPC_INCLUDE_DIR rpc/xdr.h PATH_SUFFIXES tirpc)
find_library(TIRPC_LIBRARY tirpc)
find_path(MSGPACK_INCLUDE_DIR msgpack.h)
find_library(MSGPACK_LIBRARY msgpackc)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
if(TARGET forms_bench AND TIRPC_INCLUDE_DIR AND TIRPC_LIBRARY AND MSGPACK_INCLUDE_DIR
   AND MSGPACK_LIBRARY AND RAPIDJSON_INCLUDE_DIR)
    target_compile_definitions(forms_bench PRIVATE QOR_BENCH_PEERS)
    target_include_directories(forms_bench SYSTEM PRIVATE ${TIRPC_INCLUDE_DIR} ${MSGPACK_INCLUDE_DIR}
                               ${RAPIDJSON_INCLUDE_DIR})
    target_link_libraries(forms_bench PRIVATE ${TIRPC_LIBRARY} ${MSGPACK_LIBRARY})
else()
    message(STATUS "forms_bench without its peers: needs libtirpc, msgpack-c and RapidJSON")
endif()
