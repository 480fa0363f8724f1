# The network benchmark needs the agent kernel beside the foundation.
if(TARGET route_bench AND TARGET kernel_services)
    target_link_libraries(route_bench PRIVATE kernel_services)
endif()
