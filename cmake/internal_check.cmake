# Fails when a source includes another folder's private header: a folder's
# internal.h is for the files of that folder alone.
file(GLOB_RECURSE sources
    ${SOURCE_DIR}/foundation/*.cpp ${SOURCE_DIR}/foundation/*.h
    ${SOURCE_DIR}/agent/*.cpp ${SOURCE_DIR}/agent/*.h
    ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h
    ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h)
list(FILTER sources EXCLUDE REGEX "/build/")
set(bad 0)
foreach(f ${sources})
    file(STRINGS ${f} includes REGEX "^#include \"[^\"]*/internal\\.h\"")
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    get_filename_component(own ${rel} DIRECTORY)
    foreach(line ${includes})
        string(REGEX REPLACE "^#include \"(.*)/internal\\.h\".*" "\\1" folder "${line}")
        if(NOT folder STREQUAL own)
            message(SEND_ERROR "${rel} includes ${folder}/internal.h, private to ${folder}")
            set(bad 1)
        endif()
    endforeach()
endforeach()
if(bad)
    message(FATAL_ERROR "private headers are included from outside their folder")
endif()
